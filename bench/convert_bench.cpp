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
std::vector<std::uint8_t> exported_file(const ElevationTile& tile, const ExportOptions& options,
                                        const ColourLuts& luts) {
  const ExportedImage image = export_tile(tile, options, luts);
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
  std::vector<std::uint8_t> unchanged[2];  // by type: 16-bit, 8-bit
  std::vector<std::uint8_t> edited[2];
  ColourLuts luts;

  Fixture() {
    for (int kind = 0; kind < 2; ++kind) {
      unchanged[kind] = exported_file(sample_tile(kind), comment_only(), luts);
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

// The count of samples that will not come back, alone, over the tile's own
// dynamic range: its cost next to BM_ExportTile of the same tile.
void BM_CountNotReturned(benchmark::State& state) {
  const ElevationTile tile = sample_tile(static_cast<int>(state.range(0)));
  ExportOptions options = comment_only();
  options.grayscale = state.range(1) != 0;
  const std::size_t samples = static_cast<std::size_t>(tile.header.width) * static_cast<std::size_t>(tile.header.height);
  const SampleStatistics statistics = sample_statistics(tile.header.type, tile.data.data(), samples, false);
  const ValueRange range = *tile_value_range(options, tile.header, statistics);
  const ColourLuts& luts = fixture().luts;
  for (auto _ : state) benchmark::DoNotOptimize(samples_not_returned(tile, options, range, luts));
  state.SetItemsProcessed(state.iterations() * 258 * 258);
}

// A fixed range of the given width in metres around the tile's samples
// (scale 1, offset 0 in the sample tiles). Wider than the colormap has
// levels, the export also counts the samples that will not come back; the
// narrower range of the same encoding work is its baseline.
void BM_ExportFixedRange(benchmark::State& state) {
  const ElevationTile tile = sample_tile(static_cast<int>(state.range(0)));
  ExportOptions options = comment_only();
  options.grayscale = state.range(2) != 0;
  options.range_rule = RangeRule::fixed;
  options.range_min = tile.header.type == tile_type_int16 ? -32768.0 : 0.0;
  options.range_max = options.range_min + static_cast<double>(state.range(1));
  const ColourLuts& luts = fixture().luts;
  for (auto _ : state) benchmark::DoNotOptimize(exported_file(tile, options, luts).data());
  state.SetItemsProcessed(state.iterations() * 258 * 258);
}

// Argument: 0 for a 16-bit tile (16-bit hue/value colormap), 1 for an 8-bit tile (10-bit hue colormap), 2 for
// a 16-bit tile of every value.
BENCHMARK(BM_DecodeOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportUnchanged)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportEdited)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportTile)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
// Arguments: tile kind as above, gray (1) or colour (0).
BENCHMARK(BM_CountNotReturned)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({2, 1})
    ->Unit(benchmark::kMillisecond);
// Arguments: tile kind as above, range width, gray (1) or colour (0).
BENCHMARK(BM_ExportFixedRange)
    ->Args({1, 1275, 0})
    ->Args({1, 100000, 0})
    ->Args({0, 65535, 1})
    ->Args({0, 1000000, 1})
    ->Args({0, 65535, 0})
    ->Args({0, 1000000, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace
