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
#include "platform/platform.h"
#include "png/png_image.h"
#include "samples/sample_tree.h"

namespace {

using namespace morvet;

ExportOptions comment_only() {
  ExportOptions options;
  options.metadata_mode = MetadataMode::comment_only;
  return options;
}

// The PNG file an export of `tile` gives, deflated in memory.
std::vector<std::uint8_t> exported_file(const ElevationTile& tile, const ExportOptions& options,
                                        const ColourLuts& luts) {
  ExportedImage image = export_tile(tile, options, luts);
  std::vector<std::uint8_t> file;
  PngMessages messages;
  encode_png_image(image.info, std::move(image.rows), image.comment, {png_default_deflate_level, image.filter}, file,
                   messages);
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
  encode_png_image(image.info, std::move(image.rows), image.comment, {}, edited, messages);
  return edited;
}

// Kind 2: a 16-bit tile whose samples take every value, the most a count
// of returned samples can meet.
ElevationTile sample_tile(int kind) {
  sample::TileSpec spec;
  spec.type = kind == 1 ? 8 : tile_type_int16;
  ElevationTile tile = sample::make_sample_tile(spec);
  if (kind == 2) {
    for (std::size_t i = 0; i + 1 < tile.data.size(); i += 2) {
      const auto bits = static_cast<std::uint16_t>(i / 2 * 40503);
      tile.data[i] = static_cast<std::uint8_t>(bits & 0xFF);
      tile.data[i + 1] = static_cast<std::uint8_t>(bits >> 8);
    }
  }
  return tile;
}

struct Fixture {
  std::vector<std::uint8_t> unchanged[3];  // 16-bit tile in colour, 8-bit tile in colour, 16-bit tile in gray
  std::vector<std::uint8_t> edited[3];
  ColourLuts luts;

  Fixture() {
    // As the tool itself runs: freed blocks stay with the process.
    platform::keep_freed_memory();
    ExportOptions gray = comment_only();
    gray.grayscale = true;
    for (int kind = 0; kind < 3; ++kind) {
      unchanged[kind] = exported_file(sample_tile(kind == 1 ? 1 : 0), kind == 2 ? gray : comment_only(), luts);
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
        load_tile_metadata(MetadataMode::comment_only, image.comment, "x.png", "/05/000000/000000.png",
                           {image.info.width, image.info.height});
    ImportedTile imported = import_png(image, *lookup.record, f.luts, false, RecordOrigin::stored);
    benchmark::DoNotOptimize(imported.tile.data.data());
  }
  state.SetItemsProcessed(state.iterations() * 258 * 258);
}

// The PNG decoding alone: the floor under every import.
void BM_DecodeOnly(benchmark::State& state) {
  const std::vector<std::uint8_t>& file = fixture().unchanged[state.range(0)];
  for (auto _ : state) {
    PngImage image;
    PngMessages messages;
    decode_png_image(file, image, messages);
    benchmark::DoNotOptimize(image.rows.data());
  }
  state.SetItemsProcessed(state.iterations() * 258 * 258);
}

void BM_ImportUnchanged(benchmark::State& state) { import_image(state, false); }
void BM_ImportEdited(benchmark::State& state) { import_image(state, true); }

void BM_ExportTile(benchmark::State& state) {
  const ElevationTile tile = sample_tile(static_cast<int>(state.range(0)));
  const ColourLuts& luts = fixture().luts;
  for (auto _ : state) benchmark::DoNotOptimize(exported_file(tile, comment_only(), luts).data());
  state.SetItemsProcessed(state.iterations() * 258 * 258);
}

// A fixed range of the given width in metres from the type's lowest sample
// (scale 1, offset 0 in the sample tiles).
ExportOptions fixed_range(const ElevationTile& tile, benchmark::State& state) {
  ExportOptions options = comment_only();
  options.grayscale = state.range(2) != 0;
  options.range.rule = RangeRule::fixed;
  options.range.min = tile.header.type == tile_type_int16 ? -32768.0 : 0.0;
  options.range.max = options.range.min + static_cast<double>(state.range(1));
  return options;
}

// Wider than the colormap has levels, the export also counts the samples
// that will not come back when asked to: the same export without the count
// is the baseline of its cost.
void BM_ExportFixedRange(benchmark::State& state) {
  const ElevationTile tile = sample_tile(static_cast<int>(state.range(0)));
  ExportOptions options = fixed_range(tile, state);
  options.count_not_returned = state.range(3) != 0;
  const ColourLuts& luts = fixture().luts;
  for (auto _ : state) benchmark::DoNotOptimize(exported_file(tile, options, luts).data());
  state.SetItemsProcessed(state.iterations() * 258 * 258);
}

// Imports, argument: 0 for a 16-bit tile (16-bit hue/value colormap), 1 for an 8-bit tile (10-bit hue
// colormap), 2 for the 16-bit tile in gray.
BENCHMARK(BM_DecodeOnly)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportUnchanged)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportEdited)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
// Exports, argument: 0 and 1 as above, 2 for a 16-bit tile of every value.
BENCHMARK(BM_ExportTile)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
// Arguments: tile kind as above, range width, gray (1) or colour (0), lost
// samples counted (1) or not (0). Only lossy ranges: an 8-bit tile in
// colour, and real terrain and every 16-bit value in gray and in colour,
// just past the colormap's levels and far past them.
void lossy_ranges(benchmark::internal::Benchmark* b) {
  const auto both = [b](int kind, int width, int gray) {
    b->Args({kind, width, gray, 0});
    b->Args({kind, width, gray, 1});
  };
  both(1, 100000, 0);
  for (const int kind : {0, 2})
    for (const int width : {66000, 1000000})
      for (const int gray : {1, 0}) both(kind, width, gray);
  b->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_ExportFixedRange)->Apply(lossy_ranges);

}  // namespace
