// morvet-sample-tree <root> [seed] [tiles-per-side] [tile-size] [geometry] [whole]:
// the command line of the sample-tree library (samples/), for the demo, the
// benchmarks and anyone who wants a tree to try the tool on.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "samples/sample_tree.h"

namespace {

// Reads the positional arguments into a TreeSpec, checks them and hands the result to
// write_sample_tree, which does the generating. Arguments left out keep the TreeSpec defaults, and
// since they go by position, a later one can be given only with all those before it. Errors go to
// standard output; the exit code is 2 for unusable arguments, 1 for a failed write and 0 on
// success.
void print_usage() {
  std::printf(
      "usage: morvet-sample-tree <root> [seed] [tiles-per-side] [tile-size] [plain|apart|shared|padded] [whole]\n"
      "  geometry, how neighbouring tiles meet (plain when not given):\n"
      "    plain   from longitude column 0; columns share their edge, rows do not meet\n"
      "    apart   no sample held twice (overlap 0)\n"
      "    shared  neighbours share their edge column and row (overlap 1)\n"
      "    padded  each padding holds the neighbour's first inner sample (overlap 2)\n"
      "  apart, shared and padded place the columns across the last longitude\n"
      "  column to column 0, and need a tile-size of at least twice the overlap\n"
      "  whole: each row holds every longitude column of its level (with two tiles\n"
      "  a side, the 16-bit tiles are the whole of level 5)\n");
}

}  // namespace

int main(int argc, char** argv) {
  // The dash test sends any option-like first argument, such as a request for help, to the usage
  // text, so a root cannot begin with a dash.
  if (argc < 2 || argc > 7 || argv[1][0] == '-') {
    print_usage();
    return 2;
  }
  morvet::sample::TreeSpec spec;
  spec.root = argv[1];
  // Text that is not a number reads as seed 0 without an error, while for the two atoi values
  // below the resulting 0 fails the range check.
  if (argc > 2) spec.seed = std::strtoull(argv[2], nullptr, 10);
  if (argc > 3) spec.tiles_per_side = std::atoi(argv[3]);
  if (argc > 4) spec.tile_size = std::atoi(argv[4]);
  if (argc > 5) {
    const std::optional<morvet::sample::Geometry> geometry = morvet::sample::geometry_named(argv[5]);
    if (!geometry) {
      std::printf("error: unknown geometry %s\n", argv[5]);
      print_usage();
      return 2;
    }
    spec.geometry = *geometry;
  }
  if (argc > 6) {
    if (std::strcmp(argv[6], "whole") != 0) {
      std::printf("error: unknown option %s\n", argv[6]);
      print_usage();
      return 2;
    }
    spec.whole_rows = true;
  }
  if (spec.tiles_per_side < 1 || spec.tiles_per_side > 64 || spec.tile_size < 2 || spec.tile_size > 4096) {
    std::printf("error: tiles-per-side must be 1..64 and tile-size 2..4096\n");
    return 2;
  }
  // Below twice the overlap, tiles two apart would overlap as well.
  if (spec.tile_size < 2 * morvet::sample::geometry_overlap(spec.geometry)) {
    // Reached for example by padded, with overlap 2, and a tile-size of 3: the range check lets
    // that through, but 2 * 2 = 4 is needed.
    std::printf("error: geometry %s needs a tile-size of at least %d\n", morvet::sample::geometry_name(spec.geometry),
                2 * morvet::sample::geometry_overlap(spec.geometry));
    return 2;
  }
  if (const morvet::sample::Written written = morvet::sample::write_sample_tree(spec); !written) {
    std::printf("error: %s\n", written.failure.c_str());
    return 1;
  }
  std::printf("wrote sample tree %s (Elev, Elev_mod; lists Elev.list, Elev_mod.list)\n", spec.root.c_str());
  return 0;
}
