// The streamed PNG codec against the whole-image one, per sample, on the
// images of a 4 x 4 block of generated 258 x 258 tiles that share their
// edges: each tile encoded and decoded alone (libdeflate, level 4, the
// filter the export chooses), against the block joined into one image and
// written and read a row at a time (ISA-L at each of its levels, filter
// None and Up). One value range covers the block, as a join has it.
//
// Every streamed figure is also given against the tiles' figure of the same
// kind measured earlier in the same run: x_time (time per sample) and
// x_bytes (file bytes per sample), so that a loaded machine slows both alike.
// The whole block through the whole-image codec is there for its memory:
// peak_MB is the most memory a case's first iteration touched beyond what
// the process held before it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <fstream>
#include <malloc.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "colormap/colour_lut.h"
#include "convert/export.h"
#include "mosaic/block_window.h"
#include "platform/platform.h"
#include "png/png_image.h"
#include "png/png_stream.h"
#include "samples/sample_tree.h"

namespace {

using namespace morvet;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int32_t block_side = 4;
constexpr std::int32_t tile_size = 258;

struct Kind {
  const char* name;
  std::int32_t type;
  bool grayscale;
  bool modification;
};

// Every kind of image a block makes: colour or gray, 16- or 8-bit tiles, Elev or Elev_mod.
const Kind kinds[] = {
    {"colour16", tile_type_int16, false, false},    {"gray16", tile_type_int16, true, false},
    {"colour8", 8, false, false},                   {"gray8", 8, true, false},
    {"colour16_mod", tile_type_int16, false, true}, {"gray16_mod", tile_type_int16, true, true},
    {"colour8_mod", 8, false, true},                {"gray8_mod", 8, true, true},
};

struct Images {
  PngImageInfo tile_info;
  PngFilter filter = PngFilter::none;  // the export's choice for this kind
  std::vector<std::vector<Bytes>> tile_rows;
  std::vector<Bytes> tile_files;
  std::uint64_t tile_samples = 0;
  PngImageInfo block_info;
  std::vector<Bytes> block_rows;
  std::uint64_t block_samples = 0;
};

std::vector<ElevationTile> block_tiles(const Kind& kind) {
  std::vector<ElevationTile> tiles;
  for (std::int32_t lat = 0; lat < block_side; ++lat)
    for (std::int32_t lng = 0; lng < block_side; ++lng)
      tiles.push_back(sample::make_sample_tile(
          {6, lat, lng, kind.type, tile_size, tile_size, kind.modification, 2026, sample::Geometry::shared}));
  return tiles;
}

// One fixed range in metres over every counted sample of the block.
ExportOptions block_options(const Kind& kind, const std::vector<ElevationTile>& tiles) {
  std::int32_t low = std::numeric_limits<std::int32_t>::max();
  std::int32_t high = std::numeric_limits<std::int32_t>::min();
  for (const ElevationTile& tile : tiles) {
    const SampleStatistics s =
        sample_statistics(tile.header.type, tile.data.data(), tile.data.size() / tile_sample_bytes(tile.header.type),
                          kind.modification);
    low = std::min(low, s.minimum);
    high = std::max(high, s.maximum);
  }
  ExportOptions options;
  options.grayscale = kind.grayscale;
  options.modification_layer = kind.modification;
  options.metadata_mode = MetadataMode::comment_only;
  options.count_not_returned = false;
  const ElevationTileHeader& header = tiles.front().header;
  options.range = {RangeRule::fixed, header.offset + header.scale * low, header.offset + header.scale * high};
  return options;
}

std::size_t row_size(const PngImageInfo& info) {
  const std::size_t channels = ((info.color_type & 2) != 0 ? 3 : 1) + ((info.color_type & 4) != 0 ? 1 : 0);
  return std::size_t {info.width} * channels * static_cast<std::size_t>(info.bit_depth / 8);
}

Images make_images(const Kind& kind) {
  static const ColourLuts luts;
  const std::vector<ElevationTile> tiles = block_tiles(kind);
  const ExportOptions options = block_options(kind, tiles);
  Images images;
  for (const ElevationTile& tile : tiles) {
    ExportedImage exported = export_tile(tile, options, luts);
    images.tile_info = exported.info;
    images.filter = exported.filter;
    std::vector<Bytes> rows;
    const std::size_t row_bytes = row_size(exported.info);
    for (const PngRow& row : exported.rows) rows.emplace_back(row.get(), row.get() + row_bytes);
    Bytes file;
    PngMessages messages;
    encode_png_image(exported.info, std::move(exported.rows), exported.comment, {png_default_deflate_level, exported.filter},
                     file, messages);
    images.tile_rows.push_back(std::move(rows));
    images.tile_files.push_back(std::move(file));
    images.tile_samples += std::uint64_t {tile_size} * tile_size;
  }
  // The block joined with the overlap its tiles share.
  const mosaic::BlockGeometry geometry {block_side, block_side, tile_size, tile_size, 1, 1};
  const std::vector<std::int32_t> present(block_side * block_side, 0);
  images.block_info = images.tile_info;
  images.block_info.width = static_cast<std::uint32_t>(mosaic::image_width(geometry));
  images.block_info.height = static_cast<std::uint32_t>(mosaic::image_height(geometry));
  const std::size_t pixel = images.tile_rows.front().front().size() / tile_size;
  for (std::uint32_t y = 0; y < images.block_info.height; ++y) {
    Bytes row(std::size_t {images.block_info.width} * pixel);
    for (const mosaic::RowSegment& s : mosaic::join_row_segments(geometry, present, y))
      std::memcpy(&row[s.x * pixel], &images.tile_rows[static_cast<std::size_t>(s.slot)][s.tile_y][s.tile_x * pixel],
                  s.count * pixel);
    images.block_rows.push_back(std::move(row));
  }
  images.block_samples = std::uint64_t {images.block_info.width} * images.block_info.height;
  return images;
}

const Images& images_of(std::int64_t kind) {
  static std::map<std::int64_t, Images> made;
  auto found = made.find(kind);
  if (found == made.end()) found = made.emplace(kind, make_images(kinds[kind])).first;
  return found->second;
}

// The tiles' figures of each kind, for the streamed figures measured after them.
struct Yardstick {
  double seconds_per_sample = 0.0;
  double bytes_per_sample = 0.0;
};
std::map<std::string, Yardstick> yardsticks;

// The most memory the process touched from its creation on, above what it
// held then (the kernel's peak resident size, reset here, less the
// resident size; freed heap handed back first, so that what a case
// allocates shows).
class PeakMemory {
 public:
  PeakMemory() {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    before_ = status_kilobytes("VmRSS:");
  }
  double megabytes() const { return (status_kilobytes("VmHWM:") - before_) / 1024.0; }

 private:
  static double status_kilobytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size()));
    return 0.0;
  }
  double before_;
};

void compare(benchmark::State& state, const std::string& key, double seconds_per_sample, double bytes_per_sample) {
  const auto found = yardsticks.find(key);
  if (found == yardsticks.end()) return;
  state.counters["x_time"] = seconds_per_sample / found->second.seconds_per_sample;
  if (bytes_per_sample > 0) state.counters["x_bytes"] = bytes_per_sample / found->second.bytes_per_sample;
}

std::string key(const char* what, std::int64_t kind) { return std::string(what) + kinds[kind].name; }

void BM_TilesWrite(benchmark::State& state, std::int64_t kind) {
  const Images& images = images_of(kind);
  Clock::duration spent {};
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const std::vector<Bytes>& tile : images.tile_rows) {
      state.PauseTiming();
      PngRows rows;
      for (const Bytes& row : tile) {
        rows.emplace_back(new std::uint8_t[row.size()]);
        std::memcpy(rows.back().get(), row.data(), row.size());
      }
      Bytes file;
      PngMessages messages;
      state.ResumeTiming();
      const Clock::time_point start = Clock::now();
      encode_png_image(images.tile_info, std::move(rows), "", {png_default_deflate_level, images.filter}, file,
                       messages);
      spent += Clock::now() - start;
      bytes += file.size();
    }
  }
  const double samples = static_cast<double>(images.tile_samples);
  yardsticks[key("write", kind)] = {
      std::chrono::duration<double>(spent).count() / static_cast<double>(state.iterations()) / samples,
      static_cast<double>(bytes) / samples};
  state.counters["bytes_per_sample"] = static_cast<double>(bytes) / samples;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(images.tile_samples));
}

void BM_StreamWrite(benchmark::State& state, std::int64_t kind, int level, bool up) {
  const Images& images = images_of(kind);
  const PngStreamEncoding encoding {level, up ? PngFilter::up : PngFilter::none};
  std::uint64_t bytes = 0;
  std::optional<PeakMemory> peak;
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    if (!state.counters.contains("peak_MB")) peak.emplace();
    bytes = 0;
    PngRowWriter writer;
    writer.start(images.block_info, "", {"Tile block", "morvet tile block 1\n"}, encoding,
                 [&bytes](std::span<const std::uint8_t> piece) {
                   bytes += piece.size();
                   return 0;
                 });
    for (const Bytes& row : images.block_rows) writer.write_row(row);
    if (writer.finish()) state.SkipWithError("the stream writer failed");
    if (!state.counters.contains("peak_MB")) state.counters["peak_MB"] = peak->megabytes();
  }
  const double samples = static_cast<double>(images.block_samples);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  state.counters["bytes_per_sample"] = static_cast<double>(bytes) / samples;
  compare(state, key("write", kind), seconds / static_cast<double>(state.iterations()) / samples,
          static_cast<double>(bytes) / samples);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(images.block_samples));
}

void BM_TilesRead(benchmark::State& state, std::int64_t kind) {
  const Images& images = images_of(kind);
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    for (const Bytes& file : images.tile_files) {
      PngImage image;
      PngMessages messages;
      decode_png_image(file, image, messages);
      benchmark::DoNotOptimize(image.rows.data());
    }
  }
  const double samples = static_cast<double>(images.tile_samples);
  yardsticks[key("read", kind)] = {
      std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(state.iterations()) / samples,
      0.0};
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(images.tile_samples));
}

void BM_StreamRead(benchmark::State& state, std::int64_t kind, int level, bool up) {
  const Images& images = images_of(kind);
  const PngStreamEncoding encoding {level, up ? PngFilter::up : PngFilter::none};
  Bytes file;
  PngRowWriter writer;
  writer.start(images.block_info, "", {"Tile block", "morvet tile block 1\n"}, encoding,
               [&file](std::span<const std::uint8_t> piece) {
                 file.insert(file.end(), piece.begin(), piece.end());
                 return 0;
               });
  for (const Bytes& row : images.block_rows) writer.write_row(row);
  writer.finish();
  std::optional<PeakMemory> peak;
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    if (!state.counters.contains("peak_MB")) peak.emplace();
    PngRowReader reader;
    PngFailure failure = reader.open(png_memory_source(file), "Tile block");
    for (std::uint32_t y = 0; y < images.block_info.height && !failure; ++y) {
      const std::uint8_t* row = nullptr;
      failure = reader.read_row(row);
      benchmark::DoNotOptimize(row);
    }
    if (!failure) failure = reader.finish();
    if (failure || !reader.streamed()) state.SkipWithError("the stream reader failed or fell back");
    if (!state.counters.contains("peak_MB")) state.counters["peak_MB"] = peak->megabytes();
  }
  const double samples = static_cast<double>(images.block_samples);
  compare(state, key("read", kind),
          std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(state.iterations()) /
              samples,
          0.0);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(images.block_samples));
}

// The joined block through the whole-image codec: what a join without
// streaming would hold. Rows are made outside the timing, and counted in
// the peak since the codec takes them over.
void BM_BlockWholeWrite(benchmark::State& state, std::int64_t kind) {
  const Images& images = images_of(kind);
  std::optional<PeakMemory> peak;
  Bytes file;
  for (auto _ : state) {
    state.PauseTiming();
    if (!state.counters.contains("peak_MB")) peak.emplace();
    file = Bytes();
    PngRows rows;
    for (const Bytes& row : images.block_rows) {
      rows.emplace_back(new std::uint8_t[row.size()]);
      std::memcpy(rows.back().get(), row.data(), row.size());
    }
    PngMessages messages;
    state.ResumeTiming();
    encode_png_image(images.block_info, std::move(rows), "", {png_default_deflate_level, images.filter}, file,
                     messages);
    if (!state.counters.contains("peak_MB")) state.counters["peak_MB"] = peak->megabytes();
  }
  state.counters["bytes_per_sample"] = static_cast<double>(file.size()) / static_cast<double>(images.block_samples);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(images.block_samples));
}

void BM_BlockWholeRead(benchmark::State& state, std::int64_t kind) {
  const Images& images = images_of(kind);
  PngRows rows;
  for (const Bytes& row : images.block_rows) {
    rows.emplace_back(new std::uint8_t[row.size()]);
    std::memcpy(rows.back().get(), row.data(), row.size());
  }
  Bytes file;
  PngMessages messages;
  encode_png_image(images.block_info, std::move(rows), "", {png_default_deflate_level, images.filter}, file, messages);
  std::optional<PeakMemory> peak;
  for (auto _ : state) {
    if (!state.counters.contains("peak_MB")) peak.emplace();
    PngImage image;
    decode_png_image(file, image, messages);
    benchmark::DoNotOptimize(image.rows.data());
    if (!state.counters.contains("peak_MB")) state.counters["peak_MB"] = peak->megabytes();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(images.block_samples));
}

// Each kind: the tiles first, so that the streamed figures find their yardstick.
void register_all() {
  for (std::int64_t kind = 0; kind < static_cast<std::int64_t>(std::size(kinds)); ++kind) {
    const std::string name = kinds[kind].name;
    const auto each_encoding = [&](const char* what, auto function) {
      for (int level = 0; level <= png_stream_level_max; ++level)
        for (const bool up : {false, true})
          benchmark::RegisterBenchmark((what + name + "/level" + std::to_string(level) + (up ? "/up" : "/none")).c_str(),
                                       function, kind, level, up)
              ->Unit(benchmark::kMillisecond);
    };
    benchmark::RegisterBenchmark(("TilesWrite/" + name).c_str(), BM_TilesWrite, kind)->Unit(benchmark::kMillisecond);
    each_encoding("StreamWrite/", BM_StreamWrite);
    benchmark::RegisterBenchmark(("BlockWholeWrite/" + name).c_str(), BM_BlockWholeWrite, kind)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("TilesRead/" + name).c_str(), BM_TilesRead, kind)->Unit(benchmark::kMillisecond);
    each_encoding("StreamRead/", BM_StreamRead);
    benchmark::RegisterBenchmark(("BlockWholeRead/" + name).c_str(), BM_BlockWholeRead, kind)
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // As the tool itself runs: freed blocks stay with the process.
  platform::keep_freed_memory();
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
