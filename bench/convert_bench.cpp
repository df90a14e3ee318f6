// Whole conversions of one 258x258 tile, in memory. The import of an edited
// image (every pixel moved off the colormap, as after a blur in an image
// editor) goes through the nearest-colour search for every pixel; the
// unchanged image of the same tile is its baseline.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "colormap/colour_lut.h"
#include "convert/export.h"
#include "convert/import.h"
#include "png/png_image.h"
#include "tools/sample_tree.h"

namespace {

using namespace morvet;

ExportOptions comment_only() {
  ExportOptions options;
  options.metadata_mode = MetadataMode::comment_only;
  return options;
}

// The PNG file an export of `tile` gives, deflated in memory.
std::vector<std::uint8_t> exported_file(const ElevationTile& tile, const ExportOptions& options) {
  const ExportedImage image = export_tile(tile, options);
  std::vector<std::uint8_t> file;
  PngMessages messages;
  encode_png_image(image.info, image.rows, image.comment, -1, file, messages);
  return file;
}

// Moves every channel a few units, as a soft filter in an editor would.
std::vector<std::uint8_t> edited_copy(const std::vector<std::uint8_t>& file) {
  PngImage image;
  PngMessages messages;
  decode_png_image(file, image, messages);
  const int shift[3] = {2, -1, 1};
  for (auto& row : image.rows)
    for (std::uint32_t i = 0; i < image.info.row_bytes; ++i)
      row[i] = static_cast<std::uint8_t>(std::clamp(row[i] + shift[i % 3], 0, 255));
  std::vector<std::uint8_t> edited;
  encode_png_image(image.info, image.rows, image.comment, -1, edited, messages);
  return edited;
}

ElevationTile sample_tile(int kind) {
  sample::TileSpec spec;
  spec.type = kind == 0 ? tile_type_int16 : 8;
  return sample::make_sample_tile(spec);
}

struct Fixture {
  std::vector<std::uint8_t> unchanged[2];  // by type: 16-bit, 8-bit
  std::vector<std::uint8_t> edited[2];
  ColourLuts luts = build_colour_luts();

  Fixture() {
    for (int kind = 0; kind < 2; ++kind) {
      unchanged[kind] = exported_file(sample_tile(kind), comment_only());
      edited[kind] = edited_copy(unchanged[kind]);
    }
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void import_image(benchmark::State& state, bool edited) {
  Fixture& f = fixture();
  const int kind = static_cast<int>(state.range(0));
  const std::vector<std::uint8_t>& file = edited ? f.edited[kind] : f.unchanged[kind];
  for (auto _ : state) {
    PngImage image;
    PngMessages messages;
    decode_png_image(file, image, messages);
    const MetadataLookup lookup =
        load_tile_metadata(MetadataMode::comment_only, image.comment, "x.png", "/05/000000/000000.png", 0);
    ImportedTile imported = import_png(image, *lookup.record, f.luts, false, RecordOrigin::stored);
    benchmark::DoNotOptimize(imported.tile.data.data());
  }
  state.SetItemsProcessed(state.iterations() * 258 * 258);
}

void BM_ImportUnchanged(benchmark::State& state) { import_image(state, false); }
void BM_ImportEdited(benchmark::State& state) { import_image(state, true); }

void BM_ExportTile(benchmark::State& state) {
  const ElevationTile tile = sample_tile(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(exported_file(tile, comment_only()).data());
  state.SetItemsProcessed(state.iterations() * 258 * 258);
}

// Argument: 0 for a 16-bit tile (16-bit hue/value colormap), 1 for an 8-bit tile (10-bit hue colormap).
BENCHMARK(BM_ImportUnchanged)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportEdited)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportTile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
