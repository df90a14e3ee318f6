// Random planet trees through the real binary: one run exports every tile,
// a second run imports every PNG unchanged, and each tile must come back as
// it was. Every layer, metadata mode, colour or gray output and range mode
// gets its own tree; the seed of a tree is printed with any failure.
//
// What "as it was" means:
// - Modes 0, 1 and 2 carry the record, so the samples, the type, scale,
//   offset, padding and the three statistics come back bit for bit. The
//   statistics come back even though they are not the samples' own, because
//   the decoded samples reproduce the e-values and the record's s-values are
//   then restored, also the mean of a modification tile without a single
//   counted sample, which is not a number at export and again at import.
// - The bounds travel as degrees in the record text; each comes back as the
//   record's degrees times 0.017453292519943295, which lies within one unit in
//   the last place of the original. (Bounds this close to those of the tile's
//   place come back as the place's; these random ones never are.)
// - Mode 3 stores nothing, and the import takes the default tile info (range
//   -32768..32767, type -16, scale 1, offset 0, padding 1x1, bounds from the
//   tile path). That is exact only for a type -16 tile exported with -r0
//   whose scale is 1, offset 0, padding 1x1 and whose header statistics are
//   the samples' own. Every other tile gets the default header and statistics
//   evaluated from what it decoded to, with its no-data holes kept.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "cli_convert_support.h"
#include "metadata/tile_metadata.h"
#include "support/case_names.h"
#include "support/planet_tree.h"
#include "support/run_process.h"
#include "samples/sample_tree.h"

namespace morvet::test_support {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t base_seed = 0x6d6f72766574ULL;
constexpr double radians_to_degrees = 57.29577951308232;
constexpr double degrees_to_radians = 0.017453292519943295;
constexpr double pi = 3.141592653589793;

enum class RangeKind { dynamic, full, fixed };

const char* range_name(RangeKind kind) {
  const char* names[] = {"dynamic", "r0", "fixed"};
  return names[static_cast<int>(kind)];
}

void PrintTo(RangeKind kind, std::ostream* out) { *out << range_name(kind); }

struct RunShape {
  bool modification_layer;
  int mode;
  bool grayscale;
  RangeKind range;
};

class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}
  std::int32_t integer(std::int32_t low, std::int32_t high) {
    return std::uniform_int_distribution<std::int32_t>(low, high)(engine_);
  }
  double real(double low, double high) { return std::uniform_real_distribution<double>(low, high)(engine_); }
  bool chance(double p) { return real(0.0, 1.0) < p; }
  double log_uniform(double low, double high) { return std::exp(real(std::log(low), std::log(high))); }
  // Doubles of every size, both signs: what a header may hold.
  double any_double() {
    const double magnitude = chance(0.5) ? real(0.0, 4.0) : std::pow(10.0, real(-12.0, 12.0));
    return chance(0.5) ? -magnitude : magnitude;
  }

 private:
  std::mt19937_64 engine_;
};

struct FixedRange {
  double low, high;  // metres
};

struct GeneratedTile {
  std::string entry;
  TilePath place;
  ElevationTileHeader header;
  std::vector<std::int32_t> samples;
  bool conforming = false;  // exact under mode 3 when exported with -r0
  std::int32_t vmin = 0, vmax = 0;  // the range a fixed option maps to

  std::string png_entry() const { return entry.substr(0, entry.size() - 3) + "png"; }
};

std::int32_t metres_to_units(double metres, const ElevationTileHeader& header) {
  return static_cast<std::int32_t>(std::trunc((metres - header.offset) / header.scale));
}

// Sets scale and offset, and gives the sample values the tile may hold.
std::pair<std::int32_t, std::int32_t> choose_coding(Random& random, GeneratedTile& tile, const RunShape& shape,
                                                    const std::optional<FixedRange>& fixed) {
  ElevationTileHeader& header = tile.header;
  const bool wide = header.type == tile_type_int16;
  const std::int32_t lowest = wide ? -32768 : 0;
  const std::int32_t highest = (wide ? 32767 : 255) - (shape.modification_layer ? 1 : 0);
  if (tile.conforming) {
    header.scale = 1.0;
    header.offset = 0.0;
  } else if (fixed) {
    // The range must hold every sample and stay narrower than the encoding's
    // steps, or distinct samples would share a pixel.
    const double widest = wide ? 65000.0 : 400.0;
    for (;;) {
      const double width = random.log_uniform(0.5, widest);
      header.scale = (fixed->high - fixed->low) / width;
      const auto half = static_cast<std::int32_t>(width / 2);
      header.offset = fixed->low - random.integer(lowest - half, highest - half) * header.scale;
      const std::int32_t vmin = metres_to_units(fixed->low, header);
      const std::int32_t vmax = metres_to_units(fixed->high, header);
      if (std::max(vmin, lowest) <= std::min(vmax, highest) && vmax - vmin <= widest + 2) break;
    }
  } else {
    header.scale = random.chance(0.1) ? 0.0 : random.chance(0.1) ? 1.0 : random.log_uniform(1e-3, 1e3);
    if (random.chance(0.3)) header.scale = -header.scale;
    header.offset = random.chance(0.2) ? 0.0 : random.real(-1e4, 1e4);
  }
  if (fixed) {
    tile.vmin = metres_to_units(fixed->low, header);
    tile.vmax = metres_to_units(fixed->high, header);
    return {std::max(tile.vmin, lowest), std::min(tile.vmax, highest)};
  }
  if (random.chance(0.5)) return {lowest, highest};
  const std::int32_t low = random.integer(lowest, highest);
  const std::int32_t width = random.chance(0.2) ? 0 : random.integer(0, highest - low);
  return {low, low + width};
}

GeneratedTile generate_tile(Random& random, const RunShape& shape, const std::optional<FixedRange>& fixed,
                            std::set<std::string>& entries) {
  GeneratedTile tile;
  do {
    tile.place.level = random.integer(4, 12);
    tile.place.lat_index = random.integer(0, (1 << (tile.place.level - 4)) - 1);
    tile.place.lng_index = random.integer(0, (1 << (tile.place.level - 3)) - 1);
    char name[64];
    std::snprintf(name, sizeof name, "/%02d/%06d/%06d.elv", tile.place.level, tile.place.lat_index,
                  tile.place.lng_index);
    tile.entry = name;
  } while (!entries.insert(tile.entry).second);

  tile.conforming = shape.mode == 3 && random.chance(0.5);
  ElevationTileHeader& header = tile.header;
  header.type = tile.conforming || random.chance(0.5) ? tile_type_int16 : 8;
  header.width = random.integer(1, 40);
  header.height = random.integer(1, 40);
  // Padding is part of the grid: a record with more, or with less than none,
  // is no record.
  header.padding_x = tile.conforming ? 1 : random.integer(0, header.width);
  header.padding_y = tile.conforming ? 1 : random.integer(0, header.height);
  const auto [low, high] = choose_coding(random, tile, shape, fixed);

  const std::int32_t no_data = tile_no_data_value(header.type);
  const double holes = !shape.modification_layer ? 0.0 : random.chance(0.1) ? 1.0 : random.real(0.0, 0.5);
  const std::size_t count = static_cast<std::size_t>(header.width) * static_cast<std::size_t>(header.height);
  for (std::size_t i = 0; i < count; ++i)
    tile.samples.push_back(random.chance(holes) ? no_data : random.integer(low, high));
  // In "Elev" the no-data value is a sample like any other.
  if (!shape.modification_layer && high == no_data && random.chance(0.5))
    tile.samples[static_cast<std::size_t>(random.integer(0, static_cast<std::int32_t>(count) - 1))] = no_data;

  if (tile.conforming) {
    const Elevations own =
        own_elevations(header.type, tile.samples, shape.modification_layer, header.scale, header.offset);
    header.elevation_min = own.minimum;
    header.elevation_mean = own.mean;
    header.elevation_max = own.maximum;
  } else {
    header.elevation_min = random.real(-1e5, 1e5);
    header.elevation_mean = random.real(-1e5, 1e5);
    header.elevation_max = random.real(-1e5, 1e5);
  }
  header.latmin = random.any_double();
  header.latmax = random.any_double();
  header.lngmin = random.any_double();
  header.lngmax = random.any_double();
  return tile;
}

bool nothing_counted(const GeneratedTile& tile, bool modification_layer) {
  if (!modification_layer) return false;
  const std::int32_t no_data = tile_no_data_value(tile.header.type);
  for (const std::int32_t sample : tile.samples)
    if (sample != no_data) return false;
  return true;
}

// The record the export has to write for a tile.
std::string expected_record(const GeneratedTile& tile, const RunShape& shape) {
  const ElevationTileHeader& header = tile.header;
  const bool wide = header.type == tile_type_int16;
  const Elevations own =
      own_elevations(header.type, tile.samples, shape.modification_layer, header.scale, header.offset);
  TileMetadata record;
  record.vmin = wide ? -32768 : 0;
  record.vmax = wide ? 32767 : 255;
  if (shape.range == RangeKind::fixed) {
    record.vmin = tile.vmin;
    record.vmax = tile.vmax;
  } else if (shape.range == RangeKind::dynamic && !nothing_counted(tile, shape.modification_layer)) {
    // With scale 1 and offset 0 the own elevations are the extreme samples.
    const Elevations units = own_elevations(header.type, tile.samples, shape.modification_layer, 1.0, 0.0);
    record.vmin = static_cast<std::int32_t>(units.minimum);
    record.vmax = static_cast<std::int32_t>(units.maximum);
  }
  record.scale = header.scale;
  record.offset = header.offset;
  record.type = header.type;
  record.padding_x = header.padding_x;
  record.padding_y = header.padding_y;
  record.colormap = shape.grayscale ? Colormap::Grayscale : wide ? Colormap::HueValue16 : Colormap::Hue10;
  record.smin = header.elevation_min;
  record.smean = header.elevation_mean;
  record.smax = header.elevation_max;
  record.emin = own.minimum;
  record.emean = own.mean;
  record.emax = own.maximum;
  record.latmin = header.latmin;
  record.latmax = header.latmax;
  record.lngmin = header.lngmin;
  record.lngmax = header.lngmax;
  return format_tile_metadata(record);
}

std::string degrees_text(double radians) {
  char text[64];
  std::snprintf(text, sizeof text, "%+.17g", radians * radians_to_degrees);
  return text;
}

bool within_one_ulp(double value, double original) {
  return value == original || value == std::nextafter(original, INFINITY) ||
         value == std::nextafter(original, -INFINITY);
}

void check_stored_record(const fs::path& png, const GeneratedTile& tile, const RunShape& shape) {
  const std::optional<PngFile> image = read_png_file(png);
  ASSERT_TRUE(image);
  const PngImageInfo& info = image->info;
  EXPECT_EQ(info.width, static_cast<std::uint32_t>(tile.header.width));
  EXPECT_EQ(info.height, static_cast<std::uint32_t>(tile.header.height));
  EXPECT_EQ(info.bit_depth, shape.grayscale ? 16 : 8);
  EXPECT_EQ(info.color_type, (shape.grayscale ? 0 : 2) | (shape.modification_layer ? 4 : 0));
  EXPECT_TRUE(image->has_comment);

  const std::string record = expected_record(tile, shape);
  const std::optional<std::string> side = file_text(png.string() + ".hdr");
  const bool in_comment = shape.mode == 0 || shape.mode == 1;
  const bool in_side_file = shape.mode == 0 || shape.mode == 2;
  EXPECT_EQ(image->comment, in_comment ? record : std::string());
  if (in_side_file) {
    EXPECT_EQ(side, record);
  } else {
    EXPECT_FALSE(side) << "side file written in mode " << shape.mode;
  }
  if (shape.mode != 3) {
    EXPECT_EQ(record_token(record, "latmin"), degrees_text(tile.header.latmin));
    EXPECT_EQ(record_token(record, "lngmax"), degrees_text(tile.header.lngmax));
  }
}

void check_bounds_from_record(const ElevationTileHeader& imported, const GeneratedTile& tile, const RunShape& shape) {
  const std::string record = expected_record(tile, shape);
  const std::pair<const char*, std::pair<double, double>> bounds[] = {
      {"latmin", {imported.latmin, tile.header.latmin}},
      {"latmax", {imported.latmax, tile.header.latmax}},
      {"lngmin", {imported.lngmin, tile.header.lngmin}},
      {"lngmax", {imported.lngmax, tile.header.lngmax}}};
  for (const auto& [key, values] : bounds) {
    const double degrees = std::strtod(record_token(record, key).c_str(), nullptr);
    EXPECT_TRUE(same_double(values.first, degrees * degrees_to_radians))
        << key << ": " << values.first << " from " << degrees << " degrees";
    EXPECT_TRUE(within_one_ulp(values.first, values.second))
        << key << ": " << values.first << " against " << values.second;
  }
}

void check_bounds_from_path(const ElevationTileHeader& imported, const TilePath& place) {
  const double rows = std::ldexp(1.0, place.level - 4);
  const double columns = 2.0 * rows;
  const double a = place.lat_index;
  const double b = place.lng_index;
  EXPECT_EQ(imported.latmin, (0.5 - (a + 1.0) / rows) * pi);
  EXPECT_EQ(imported.latmax, (0.5 - a / rows) * pi);
  EXPECT_EQ(imported.lngmin, (2.0 * b / columns - 1.0) * pi);
  EXPECT_EQ(imported.lngmax, (2.0 * (b + 1.0) / columns - 1.0) * pi);
}

void check_statistics(const ElevationTileHeader& imported, const ElevationTileHeader& expected) {
  EXPECT_TRUE(same_double(imported.elevation_min, expected.elevation_min))
      << imported.elevation_min << " against " << expected.elevation_min;
  EXPECT_TRUE(same_double(imported.elevation_max, expected.elevation_max))
      << imported.elevation_max << " against " << expected.elevation_max;
  EXPECT_TRUE(same_double(imported.elevation_mean, expected.elevation_mean))
      << imported.elevation_mean << " against " << expected.elevation_mean;
}

// Bytes 0..43 of a header: id, version, size, type, size of the grid,
// padding, scale and offset.
constexpr std::size_t fixed_header_part = 44;

void check_exact(const TileFile& imported, const GeneratedTile& tile, const RunShape& shape) {
  const auto original = encode_tile_header(tile.header);
  EXPECT_TRUE(std::equal(original.begin(), original.begin() + fixed_header_part, imported.header_bytes.begin()))
      << "type " << imported.header.type << ", scale " << imported.header.scale << ", offset "
      << imported.header.offset << ", padding " << imported.header.padding_x << "x" << imported.header.padding_y;
  EXPECT_EQ(imported.data, pack_samples(tile.header.type, tile.samples));
  check_statistics(imported.header, tile.header);
  if (shape.mode == 3) {
    check_bounds_from_path(imported.header, tile.place);
  } else {
    check_bounds_from_record(imported.header, tile, shape);
  }
}

void check_default_info(const TileFile& imported, const GeneratedTile& tile, const RunShape& shape) {
  const ElevationTileHeader& header = imported.header;
  EXPECT_EQ(header.type, tile_type_int16);
  EXPECT_EQ(header.width, tile.header.width);
  EXPECT_EQ(header.height, tile.header.height);
  EXPECT_EQ(header.padding_x, 1);
  EXPECT_EQ(header.padding_y, 1);
  EXPECT_EQ(header.scale, 1.0);
  EXPECT_EQ(header.offset, 0.0);
  check_bounds_from_path(header, tile.place);
  ASSERT_EQ(imported.data.size(), tile.samples.size() * 2);
  const std::vector<std::int32_t> decoded = unpack_samples(tile_type_int16, imported.data);
  ElevationTileHeader own_header;
  const Elevations own = own_elevations(tile_type_int16, decoded, shape.modification_layer, 1.0, 0.0);
  own_header.elevation_min = own.minimum;
  own_header.elevation_mean = own.mean;
  own_header.elevation_max = own.maximum;
  check_statistics(header, own_header);
  if (shape.modification_layer) {
    const std::int32_t no_data = tile_no_data_value(tile.header.type);
    for (std::size_t i = 0; i < decoded.size(); ++i) {
      if (tile.samples[i] == no_data) {
        EXPECT_EQ(decoded[i], 32767) << "hole at sample " << i;
      }
    }
  }
}

class RoundTrip : public PlanetTreeTest,
                  public ::testing::WithParamInterface<std::tuple<bool, int, bool, RangeKind>> {};

TEST_P(RoundTrip, ExportThenImportGivesBackEveryTile) {
  const auto& [modification_layer, mode, grayscale, range] = GetParam();
  const RunShape shape {modification_layer, mode, grayscale, range};
  const std::uint64_t seed = base_seed + static_cast<std::uint64_t>(
                                             ((modification_layer * 4 + mode) * 2 + grayscale) * 3 + int(range));
  SCOPED_TRACE("tree seed " + std::to_string(seed));
  Random random(seed);

  std::optional<FixedRange> fixed;
  if (range == RangeKind::fixed) {
    const double low = random.real(-3000.0, 3000.0);
    fixed = FixedRange {low, low + random.log_uniform(0.5, 1e5)};
  }
  const std::string layer = modification_layer ? "Elev_mod" : "Elev";
  const fs::path layer_folder = tree.root() / layer;
  std::set<std::string> used;
  std::vector<GeneratedTile> tiles;
  const int tile_count = random.integer(2, 6);
  for (int i = 0; i < tile_count; ++i) tiles.push_back(generate_tile(random, shape, fixed, used));
  // Every mode 3 tree holds a tile of the one kind that comes back exactly.
  if (mode == 3 && !tiles.front().conforming) {
    used.erase(tiles.front().entry);
    do {
      tiles.front() = generate_tile(random, shape, fixed, used);
    } while (!tiles.front().conforming);
  }

  std::vector<std::string> export_arguments {"planet", layer, "-m" + std::to_string(mode)};
  std::vector<std::string> import_arguments = export_arguments;
  import_arguments.push_back("-y");
  if (grayscale) export_arguments.push_back("-g");
  if (range == RangeKind::full) export_arguments.push_back("-r0");
  if (fixed) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g:%.17g", fixed->low, fixed->high);
    export_arguments.insert(export_arguments.end(), {"-r", text});
  }
  std::string exported_names;
  std::string imported_names;
  for (const GeneratedTile& tile : tiles) {
    write_tile(layer_folder.string() + tile.entry, tile.header, pack_samples(tile.header.type, tile.samples));
    export_arguments.push_back(tile.entry);
    import_arguments.push_back(tile.png_entry());
    exported_names += tile.png_entry() + "\n";
    imported_names += tile.entry + "\n";
  }

  const ProcessResult exported = run_morvet(tree.base(), export_arguments);
  ASSERT_EQ(exported.exit_status, 0) << exported;
  EXPECT_EQ(exported.out, exported_names) << exported;
  EXPECT_EQ(exported.err, "");
  for (const GeneratedTile& tile : tiles) {
    SCOPED_TRACE(tile.entry);
    check_stored_record(layer_folder.string() + tile.png_entry(), tile, shape);
  }

  const ProcessResult imported = run_morvet(tree.base(), import_arguments);
  ASSERT_EQ(imported.exit_status, 0) << imported;
  // The bounds are any doubles, mostly of another place than the path's,
  // which the import tells (tested with the import); only that line may
  // come besides the names.
  std::string names;
  for (std::size_t begin = 0, end; (end = imported.out.find('\n', begin)) != std::string::npos; begin = end + 1) {
    const std::string line = imported.out.substr(begin, end + 1 - begin);
    if (line.rfind("warning: the record of '", 0) != 0 || line.find("that its path names") == std::string::npos)
      names += line;
  }
  EXPECT_EQ(names, imported_names) << imported;
  EXPECT_EQ(imported.err, "");
  for (const GeneratedTile& tile : tiles) {
    SCOPED_TRACE(tile.entry);
    const std::optional<TileFile> tile_file = read_tile_file(layer_folder.string() + tile.entry);
    ASSERT_TRUE(tile_file);
    if (mode != 3 || (tile.conforming && range == RangeKind::full)) {
      check_exact(*tile_file, tile, shape);
    } else {
      check_default_info(*tile_file, tile, shape);
    }
  }
}

std::string shape_name(const ::testing::TestParamInfo<std::tuple<bool, int, bool, RangeKind>>& info) {
  const auto& [modification_layer, mode, grayscale, range] = info.param;
  return std::string(modification_layer ? "Elev_mod" : "Elev") + "_m" + std::to_string(mode) +
         (grayscale ? "_gray_" : "_colour_") + range_name(range);
}

INSTANTIATE_TEST_SUITE_P(Trees, RoundTrip,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(0, 1, 2, 3), ::testing::Bool(),
                                            ::testing::Values(RangeKind::dynamic, RangeKind::full, RangeKind::fixed)),
                         shape_name);

// A generated tree, every tile through PNG and back in one run each way:
// each tile must come back byte for byte, bounds and statistics included
// (also the not-a-number mean of a modification tile without one counted
// sample, and bounds that lose a last bit or two on the way through degrees).
struct SampleTreeCase : test_support::NamedCase {
  std::vector<std::string> options;
};

const SampleTreeCase sample_tree_cases[] = {
    {"colour_comment_and_side_file", {"-m0"}},
    {"colour_comment_only", {"-m1"}},
    {"gray_side_file_only", {"-g", "-m2"}},
};

class SampleTreeRoundTrip : public PlanetTreeTest, public ::testing::WithParamInterface<SampleTreeCase> {};

std::vector<std::string> list_entries(const fs::path& list) {
  std::ifstream in(list);
  std::vector<std::string> entries;
  for (std::string line; std::getline(in, line);) entries.push_back(line);
  return entries;
}

TEST_P(SampleTreeRoundTrip, EveryTileComesBackByteForByte) {
  const SampleTreeCase& c = GetParam();
  ASSERT_TRUE(sample::write_sample_tree({tree.root().string(), 11, 12, 17}));
  // Generated terrain never leaves a whole modification tile empty; one of
  // each type is added, beside the generated places.
  std::ofstream mod_list(tree.root() / "Elev_mod.list", std::ios::app);
  for (const auto& [level, type] : {std::pair {8, tile_type_int16}, std::pair {9, 8}}) {
    sample::TileSpec spec {level, 13, 13, type, 17, 17, true, 11};
    ElevationTile tile = sample::make_sample_tile(spec);
    const std::int32_t no_data = tile_no_data_value(type);
    tile.data = pack_samples(type, std::vector<std::int32_t>(17 * 17, no_data));
    const ElevationStatistics none =
        evaluate_elevation(sample_statistics(type, tile.data.data(), 17 * 17, true), tile.header.scale, tile.header.offset);
    tile.header.elevation_min = none.minimum;
    tile.header.elevation_mean = none.mean;
    tile.header.elevation_max = none.maximum;
    const std::string entry = sample::tile_entry(spec);
    write_tile(tree.elev_mod().string() + entry, tile.header, tile.data);
    mod_list << entry << "\n";
  }
  mod_list.close();
  std::size_t compared = 0;
  std::size_t nan_means = 0;
  for (const std::string layer : {"Elev", "Elev_mod"}) {
    SCOPED_TRACE(layer);
    const std::vector<std::string> entries = list_entries(tree.root() / (layer + ".list"));
    std::map<std::string, std::vector<std::uint8_t>> originals;
    std::ofstream png_list(tree.base() / "png.list");
    for (const std::string& entry : entries) {
      originals[entry] = read_bytes(tree.root().string() + "/" + layer + entry);
      png_list << entry.substr(0, entry.size() - 3) << "png\n";
    }
    png_list.close();

    std::vector<std::string> arguments {"planet", layer, "-F", "planet/" + layer + ".list"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const ProcessResult exported = run_morvet(tree.base(), arguments);
    ASSERT_EQ(exported.exit_status, 0) << exported;
    // The import must write every tile afresh, not find the old one there.
    for (const std::string& entry : entries) fs::remove(tree.root().string() + "/" + layer + entry);
    arguments = {"planet", layer, "-F", "png.list"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const ProcessResult imported = run_morvet(tree.base(), arguments);
    ASSERT_EQ(imported.exit_status, 0) << imported;

    for (const auto& [entry, bytes] : originals) {
      const fs::path path = tree.root().string() + "/" + layer + entry;
      ASSERT_TRUE(fs::exists(path)) << entry;
      EXPECT_EQ(read_bytes(path), bytes) << entry;
      const std::optional<TileFile> tile = read_tile_file(path);
      if (tile && std::isnan(tile->header.elevation_mean)) ++nan_means;
      ++compared;
    }
  }
  EXPECT_EQ(compared, 578u);
  EXPECT_EQ(nan_means, 2u);
}

INSTANTIATE_TEST_SUITE_P(Trees, SampleTreeRoundTrip, ::testing::ValuesIn(sample_tree_cases),
                         test_support::case_name);

// Every deflate level, colour and gray, both layers, both sample types: every
// PNG is one pngcheck passes, and every tile comes back byte for byte.
class DeflateLevelRoundTrip : public PlanetTreeTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(DeflateLevelRoundTrip, StandardPngsGiveBackEveryTile) {
  const std::string level = GetParam();
  ASSERT_TRUE(sample::write_sample_tree({tree.root().string(), 5, 1, 19}));
  std::size_t compared = 0;
  for (const bool gray : {false, true}) {
    for (const std::string layer : {"Elev", "Elev_mod"}) {
      SCOPED_TRACE(layer + (gray ? " gray" : " colour"));
      const std::vector<std::string> entries = list_entries(tree.root() / (layer + ".list"));
      std::map<std::string, std::vector<std::uint8_t>> originals;
      std::vector<fs::path> pngs;
      std::ofstream png_list(tree.base() / "png.list");
      for (const std::string& entry : entries) {
        originals[entry] = read_bytes(tree.root().string() + "/" + layer + entry);
        const std::string png = entry.substr(0, entry.size() - 3) + "png";
        png_list << png << "\n";
        pngs.push_back(tree.root().string() + "/" + layer + png);
      }
      png_list.close();

      std::vector<std::string> arguments {"planet", layer, "-F", "planet/" + layer + ".list", "-y"};
      if (gray) arguments.push_back("-g");
      if (!level.empty()) arguments.push_back(level);
      const ProcessResult exported = run_morvet(tree.base(), arguments);
      ASSERT_EQ(exported.exit_status, 0) << exported;
      EXPECT_TRUE(pngcheck_accepts(pngs));
      for (const std::string& entry : entries) fs::remove(tree.root().string() + "/" + layer + entry);
      const ProcessResult imported = run_morvet(tree.base(), {"planet", layer, "-F", "png.list", "-y"});
      ASSERT_EQ(imported.exit_status, 0) << imported;
      for (const auto& [entry, bytes] : originals) {
        EXPECT_EQ(read_bytes(tree.root().string() + "/" + layer + entry), bytes) << entry;
        ++compared;
      }
    }
  }
  // Two tiles a layer, one of each sample type, each in colour and in gray.
  EXPECT_EQ(compared, 8u);
}

INSTANTIATE_TEST_SUITE_P(Levels, DeflateLevelRoundTrip,
                         ::testing::Values("", "-z0", "-z1", "-z2", "-z3", "-z4", "-z5", "-z6", "-z7", "-z8", "-z9"),
                         [](const auto& info) {
                           return std::string(*info.param == '\0' ? "default" : info.param + 1);
                         });

// The chunks of a PNG file: type and data length, in file order.
std::vector<std::pair<std::string, std::size_t>> chunk_list(const std::vector<std::uint8_t>& file) {
  std::vector<std::pair<std::string, std::size_t>> chunks;
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const std::size_t length = std::size_t {file[at]} << 24 | std::size_t {file[at + 1]} << 16 |
                               std::size_t {file[at + 2]} << 8 | file[at + 3];
    chunks.emplace_back(std::string(file.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                    file.begin() + static_cast<std::ptrdiff_t>(at + 8)),
                        length);
    at += 12 + length;
  }
  return chunks;
}

// An image whose deflated data passes 1 MiB goes out in IDAT chunks of at
// most 1 MiB, full ones first, and still comes back exactly.
class LargeImageRoundTrip : public PlanetTreeTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(LargeImageRoundTrip, ImageDataInChunksOfAtMostOneMebibyte) {
  ElevationTileHeader header = tile_header(tile_type_int16, 800, 700);
  std::mt19937 random(21);
  std::vector<std::int32_t> samples(800 * 700);
  for (std::int32_t& sample : samples) sample = std::uniform_int_distribution<std::int32_t>(-32768, 32767)(random);
  const std::vector<std::uint8_t> data = pack_samples(tile_type_int16, samples);
  write_tile(tree.in_elev("/big.elv"), header, data);
  const std::vector<std::uint8_t> original = read_bytes(tree.in_elev("/big.elv"));

  std::vector<std::string> arguments {"planet", "Elev", "/big.elv", "-g"};
  if (*GetParam() != '\0') arguments.push_back(GetParam());
  const ProcessResult exported = run_morvet(tree.base(), arguments);
  ASSERT_EQ(exported.exit_status, 0) << exported;
  const std::vector<std::pair<std::string, std::size_t>> chunks = chunk_list(read_bytes(tree.in_elev("/big.png")));
  ASSERT_EQ(chunks.size(), 5u);
  EXPECT_EQ(chunks[0].first, "IHDR");
  EXPECT_EQ(chunks[1].first, "tEXt");
  EXPECT_EQ(chunks[2], std::make_pair(std::string("IDAT"), std::size_t {1} << 20));
  EXPECT_EQ(chunks[3].first, "IDAT");
  EXPECT_GT(chunks[3].second, 0u);
  EXPECT_EQ(chunks[4], std::make_pair(std::string("IEND"), std::size_t {0}));
  EXPECT_TRUE(pngcheck_accepts({tree.in_elev("/big.png")}));

  fs::remove(tree.in_elev("/big.elv"));
  const ProcessResult imported = run_morvet(tree.base(), {"planet", "Elev", "/big.png"});
  ASSERT_EQ(imported.exit_status, 0) << imported;
  EXPECT_EQ(read_bytes(tree.in_elev("/big.elv")), original);
}

// Noise deflates to about its own size at any level; stored, it only grows.
INSTANTIATE_TEST_SUITE_P(Levels, LargeImageRoundTrip, ::testing::Values("", "-z0"),
                         [](const auto& info) { return std::string(*info.param == '\0' ? "default" : "stored"); });

}  // namespace
}  // namespace morvet::test_support
