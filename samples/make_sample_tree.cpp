// morvet-sample-tree <root> [seed] [tiles-per-side] [tile-size]
#include <cstdio>
#include <cstdlib>

#include "samples/sample_tree.h"

// Turns the command line into a TreeSpec, whose defaults stand for arguments left out, and has
// write_sample_tree write it. Exits with 2 for bad arguments and 1 for a failed write.
int main(int argc, char** argv) {
  if (argc < 2 || argc > 5 || argv[1][0] == '-') {
    std::printf("usage: morvet-sample-tree <root> [seed] [tiles-per-side] [tile-size]\n");
    return 2;
  }
  morvet::sample::TreeSpec spec;
  spec.root = argv[1];
  if (argc > 2) spec.seed = std::strtoull(argv[2], nullptr, 10);
  if (argc > 3) spec.tiles_per_side = std::atoi(argv[3]);
  if (argc > 4) spec.tile_size = std::atoi(argv[4]);
  // atoi gives 0 for text that is not a number, so such arguments are turned away here too.
  if (spec.tiles_per_side < 1 || spec.tiles_per_side > 64 || spec.tile_size < 2 || spec.tile_size > 4096) {
    std::printf("error: tiles-per-side must be 1..64 and tile-size 2..4096\n");
    return 2;
  }
  if (!morvet::sample::write_sample_tree(spec)) return 1;
  std::printf("wrote sample tree %s (Elev, Elev_mod; lists Elev.list, Elev_mod.list)\n", spec.root.c_str());
  return 0;
}
