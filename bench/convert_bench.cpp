// Whole conversions of one 258x258 tile. The import of an edited image
// (every pixel moved off the colormap, as after a blur in an image editor)
// goes through the nearest-colour search for every pixel; the unchanged
// image of the same tile is its baseline.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>

#include "driver/command_line.h"
#include "png/png_image.h"
#include "png/png_import.h"
#include "tile/tile_export.h"
#include "tools/sample_tree.h"

namespace {

namespace fs = std::filesystem;
using namespace morvet;

struct Fixture {
  fs::path folder;
  std::string unchanged[2];  // by type: 16-bit, 8-bit
  std::string edited[2];
  ColourLuts luts = build_colour_luts();

  Fixture() {
    folder = fs::temp_directory_path() / ("morvet-bench-" + std::to_string(std::random_device {}()));
    fs::create_directories(folder);
    for (int kind = 0; kind < 2; ++kind) {
      sample::TileSpec spec;
      spec.type = kind == 0 ? tile_type_int16 : 8;
      const ElevationTile tile = sample::make_sample_tile(spec);
      RunSettings settings;
      settings.metadata_mode = 1;
      unchanged[kind] = (folder / (std::to_string(kind) + "-unchanged.png")).string();
      edited[kind] = (folder / (std::to_string(kind) + "-edited.png")).string();
      export_tile_to_png(settings, tile.header, tile.data, unchanged[kind]);
      write_edited_copy(unchanged[kind], edited[kind]);
    }
  }
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  // Moves every channel a few units, as a soft filter in an editor would.
  static void write_edited_copy(const std::string& from, const std::string& to) {
    PngImageInfo info;
    PngRows rows;
    std::string comment;
    read_png_image(from, info, rows, comment);
    const int shift[3] = {2, -1, 1};
    for (auto& row : rows)
      for (std::uint32_t i = 0; i < info.row_bytes; ++i)
        row[i] = static_cast<std::uint8_t>(std::clamp(row[i] + shift[i % 3], 0, 255));
    write_png_image(to, info, std::move(rows), comment);
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void import_image(benchmark::State& state, bool edited) {
  Fixture& f = fixture();
  const int kind = static_cast<int>(state.range(0));
  const std::string& png = edited ? f.edited[kind] : f.unchanged[kind];
  RunSettings settings;
  settings.metadata_mode = 1;
  settings.dry_run = true;  // decoding, not disk writes, is under test
  const OutputRequest output = [&](std::string_view) -> std::optional<std::string> { return png + ".elv"; };
  for (auto _ : state) benchmark::DoNotOptimize(import_png_to_tile(png, "/05/000000/000000.png", settings, f.luts, output));
  state.SetItemsProcessed(state.iterations() * 258 * 258);
}

void BM_ImportUnchanged(benchmark::State& state) { import_image(state, false); }
void BM_ImportEdited(benchmark::State& state) { import_image(state, true); }

void BM_ExportTile(benchmark::State& state) {
  Fixture& f = fixture();
  sample::TileSpec spec;
  spec.type = state.range(0) == 0 ? tile_type_int16 : 8;
  const ElevationTile tile = sample::make_sample_tile(spec);
  RunSettings settings;
  settings.metadata_mode = 1;
  const std::string png = (f.folder / "export.png").string();
  for (auto _ : state) benchmark::DoNotOptimize(export_tile_to_png(settings, tile.header, tile.data, png));
  state.SetItemsProcessed(state.iterations() * 258 * 258);
}

// Argument: 0 for a 16-bit tile (16-bit hue/value colormap), 1 for an 8-bit tile (10-bit hue colormap).
BENCHMARK(BM_ImportUnchanged)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportEdited)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportTile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
