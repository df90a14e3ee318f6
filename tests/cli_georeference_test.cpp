// -G end to end, checked by GDAL's own tools (Debian's gdal-bin, which
// tools/install-deps.sh test installs): exported tiles placed where the
// geometry rule puts them in every seam geometry, both layers, colour and
// gray, both sample widths; gray heights read back in metres; a block that
// GDAL rewrote split back; the files of an earlier -G export removed by one
// without it.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "samples/sample_tree.h"
#include "support/case_names.h"
#include "support/folders.h"
#include "support/planet_tree.h"
#include "support/run_process.h"
#include "support/seam_geometries.h"
#include "tile/elevation_tile.h"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using test_support::PlanetTree;
using test_support::ProcessResult;
using test_support::read_bytes;
using test_support::run_morvet;

constexpr std::int32_t tile_size = 33;

void write_tree(const PlanetTree& tree, sample::Geometry geometry) {
  sample::TreeSpec spec;
  spec.root = tree.root().string();
  spec.seed = 5;
  spec.tiles_per_side = 2;
  spec.tile_size = tile_size;
  spec.geometry = geometry;
  ASSERT_TRUE(sample::write_sample_tree(spec));
}

// A GDAL tool from the PATH, in `folder`.
ProcessResult gdal(const std::string& tool, const fs::path& folder, const std::vector<std::string>& arguments,
                   const test_support::StandardInput& input = test_support::null_input()) {
  std::vector<std::string> all {"-c", "exec " + tool + " \"$@\"", tool};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return test_support::run_program("/bin/sh", folder, all, input);
}

// The numbers of `"key":[a, b, ...]` in gdalinfo's JSON.
std::vector<double> json_numbers(const std::string& json, const std::string& key) {
  std::vector<double> numbers;
  const std::size_t at = json.find("\"" + key + "\":");
  const std::size_t open = at == std::string::npos ? at : json.find('[', at);
  if (open == std::string::npos) return numbers;
  for (const char* text = json.c_str() + open + 1; *text != ']' && *text != '\0';) {
    char* end = nullptr;
    const double number = std::strtod(text, &end);
    if (end == text) return {};
    numbers.push_back(number);
    for (text = end; *text == ' ' || *text == '\n' || *text == ','; ++text) {
    }
  }
  return numbers;
}

// Where the rule puts a tile of the tree: its bounds in degrees from its
// place, the spacing with overlap k, and the centre of image column c and
// row r.
struct Placement {
  double lat_max, lng_min, dx, dy, k;
  double column_centre(double c) const { return lng_min + (c - (k - 1) / 2) * dx; }
  double row_centre(double r) const { return lat_max - (r - (k - 1) / 2) * dy; }
};

Placement placement(std::int32_t level, std::int32_t lat, std::int32_t lng, std::int32_t k) {
  const double rows = std::ldexp(1.0, level - 4);
  const double lat_max = 90.0 - lat * 180.0 / rows;
  const double lat_min = 90.0 - (lat + 1) * 180.0 / rows;
  const double lng_min = -180.0 + lng * 180.0 / rows;
  const double lng_max = -180.0 + (lng + 1) * 180.0 / rows;
  return {lat_max, lng_min, (lng_max - lng_min) / (tile_size - k), (lat_max - lat_min) / (tile_size - k),
          static_cast<double>(k)};
}

// The corners of the image as GDAL places it, against the rule's corners
// half a spacing beyond the outer samples' centres. gdalinfo rounds the
// corners it prints to a few decimals; its geotransform has every digit.
void expect_corners(const fs::path& folder, const std::string& png, const Placement& p) {
  const ProcessResult info = gdal("gdalinfo", folder, {"-json", png});
  ASSERT_EQ(info.exit_status, 0) << info;
  const std::vector<double> t = json_numbers(info.out, "geoTransform");
  const std::vector<double> upper_left = json_numbers(info.out, "upperLeft");
  const std::vector<double> lower_right = json_numbers(info.out, "lowerRight");
  ASSERT_EQ(t.size(), 6u) << info.out;
  ASSERT_EQ(upper_left.size(), 2u) << info.out;
  ASSERT_EQ(lower_right.size(), 2u) << info.out;
  EXPECT_EQ(t[2], 0.0);
  EXPECT_EQ(t[4], 0.0);
  const double corners[][2] = {{t[0], t[3]}, {t[0] + tile_size * t[1], t[3] + tile_size * t[5]}};
  const double expected[][2] = {{p.column_centre(-0.5), p.row_centre(-0.5)},
                                {p.column_centre(tile_size - 0.5), p.row_centre(tile_size - 0.5)}};
  const std::vector<double>* printed[] = {&upper_left, &lower_right};
  for (int corner = 0; corner < 2; ++corner) {
    for (int axis = 0; axis < 2; ++axis) {
      EXPECT_NEAR(corners[corner][axis], expected[corner][axis], 1e-9) << png << " corner " << corner;
      EXPECT_NEAR((*printed[corner])[static_cast<std::size_t>(axis)], expected[corner][axis], 1e-3);
    }
  }
}

class GeoreferencedTile : public ::testing::TestWithParam<std::tuple<sample::Geometry, bool, std::int32_t, bool>> {};

// The level's north-western tile, /LL/000000/000003.elv: its eastern and
// southern neighbours are in the tree, so both overlaps are found.
TEST_P(GeoreferencedTile, LiesWhereTheRulePutsItAndGrayReadsInMetres) {
  const auto [geometry, modification, type, gray] = GetParam();
  PlanetTree tree;
  write_tree(tree, geometry);
  const std::string layer = modification ? "Elev_mod" : "Elev";
  const std::int32_t level = type == tile_type_int16 ? 5 : 6;
  const std::int32_t lng = level == 5 ? 3 : 7;
  char entry[32];
  std::snprintf(entry, sizeof entry, "/%02d/000000/%06d.elv", level, lng);
  std::vector<std::string> arguments {"planet", layer, entry, "-G", "-vv"};
  if (gray) arguments.push_back("-g");
  const ProcessResult exported = run_morvet(tree.base(), arguments);
  ASSERT_EQ(exported.exit_status, 0) << exported;
  const std::int32_t k = sample::geometry_overlap(geometry);
  const std::string found = std::to_string(k) + (k == 0 ? ": no overlap fits" : ", the one overlap that fits");
  for (const char* axis : {"kx=", "ky="})
    EXPECT_NE(exported.out.find("Georeference " + std::string(axis) + found), std::string::npos) << exported;

  const std::string png = layer + std::string(entry).replace(std::strlen(entry) - 3, 3, "png");
  const fs::path folder = tree.root();
  const Placement p = placement(level, 0, lng, k);
  expect_corners(folder, png, p);
  const ProcessResult info = gdal("gdalinfo", folder, {"-json", png});
  EXPECT_NE(info.out.find(std::string("\"AREA_OR_POINT\":\"") + (k == 1 ? "Point" : "Area") + "\""),
            std::string::npos)
      << info.out;
  EXPECT_EQ(info.out.find("\"scale\":") != std::string::npos, gray) << info.out;

  if (gray) {
    // GDAL's own unscaled value at each sample's place, a sample of every
    // part of the tile: the height in metres, within one gray level.
    ASSERT_EQ(gdal("gdal_translate", folder, {"-q", "-of", "VRT", "-unscale", "-ot", "Float64", png, "metres.vrt"})
                  .exit_status,
              0);
    ElevationTile tile;
    ASSERT_FALSE(read_elevation_tile((tree.root() / layer).string() + entry, tile));
    const std::string record = test_support::read_text(folder / (png + ".hdr"));
    const auto token = [&](const std::string& key) {
      const std::size_t at = record.find(key + "=");
      return std::strtod(record.c_str() + at + key.size() + 1, nullptr);
    };
    const double level_metres = tile.header.scale * (token("vmax") - token("vmin")) / 65535.0;
    std::ostringstream places;
    std::vector<double> expected;
    for (std::int32_t r = 0; r < tile_size; r += 4) {
      for (std::int32_t c = 0; c < tile_size; c += 5) {
        const std::size_t index = static_cast<std::size_t>(tile_size - 1 - r) * tile_size + static_cast<std::size_t>(c);
        const std::int32_t sample = tile_sample(type, tile.data.data(), index);
        if (modification && sample == tile_no_data_value(type)) continue;
        places.precision(17);
        places << p.column_centre(c) << ' ' << p.row_centre(r) << '\n';
        expected.push_back(sample * tile.header.scale + tile.header.offset);
      }
    }
    ASSERT_GT(expected.size(), 10u);
    const ProcessResult values = gdal("gdallocationinfo", folder, {"-valonly", "-geoloc", "-b", "1", "metres.vrt"},
                                      test_support::text_input(places.str()));
    ASSERT_EQ(values.exit_status, 0) << values;
    std::istringstream lines(values.out);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      double metres = 0.0;
      ASSERT_TRUE(lines >> metres) << values.out;
      EXPECT_NEAR(metres, expected[i], level_metres + 1e-9) << "sample " << i;
    }
  }

  // GDAL places the image by the world file alone as well.
  fs::remove(folder / (png + ".aux.xml"));
  expect_corners(folder, png, p);
}

using TileCase = std::tuple<sample::Geometry, bool, std::int32_t, bool>;  // the tree's case, then gray

std::string tile_case_name(const ::testing::TestParamInfo<TileCase>& info) {
  const test_support::GeometryCase tree {std::get<0>(info.param), std::get<1>(info.param), std::get<2>(info.param)};
  return test_support::geometry_case_name({tree, info.index}) + (std::get<3>(info.param) ? "_gray" : "_colour");
}

INSTANTIATE_TEST_SUITE_P(Geometries, GeoreferencedTile,
                         ::testing::Combine(::testing::Values(sample::Geometry::apart, sample::Geometry::shared,
                                                              sample::Geometry::padded),
                                            ::testing::Bool(), ::testing::Values(tile_type_int16, 8),
                                            ::testing::Bool()),
                         tile_case_name);

// A tile alone on its level takes its overlaps from its padding (one
// sample: 2 x 1 + 1 = 3), with a warning from -v on.
TEST(GeoreferencedTile, AloneTakesItsOverlapsFromItsPadding) {
  PlanetTree tree;
  write_tree(tree, sample::Geometry::shared);
  for (const char* other : {"/05/000000/000000.elv", "/05/000001/000003.elv", "/05/000001/000000.elv"})
    fs::remove(tree.elev().string() + other);
  const std::string entry = "/05/000000/000003.elv";
  const ProcessResult quiet = run_morvet(tree.base(), {"planet", "Elev", entry, "-G"});
  ASSERT_EQ(quiet.exit_status, 0) << quiet;
  EXPECT_EQ(quiet.out, "/05/000000/000003.png\n");
  const ProcessResult told = run_morvet(tree.base(), {"planet", "Elev", entry, "-G", "-v", "-y"});
  ASSERT_EQ(told.exit_status, 0) << told;
  const std::string source = tree.elev().string() + entry;
  EXPECT_EQ(told.out, "Using dynamic range\n/05/000000/000003.png\n"
                      "warning: the georeference of " + source +
                          " takes kx=3 from its padding: no neighbour across its longitude seams\n"
                          "warning: the georeference of " + source +
                          " takes ky=3 from its padding: no neighbour across its latitude seams\n");
  expect_corners(tree.root(), "Elev/05/000000/000003.png", placement(5, 0, 3, 3));
}

struct StaleCase : test_support::NamedCase {
  std::vector<std::string> second;  // the export without -G
  bool same_png;                    // it writes the PNG already there
};

const StaleCase stale_cases[] = {
    {{"another_png"}, {"-g"}, false},
    {{"same_png"}, {}, true},
    {{"same_png_without_side_file"}, {"-m1"}, true},
};

class StaleGeoreference : public ::testing::TestWithParam<StaleCase> {};

// An export without -G removes what an earlier -G export left beside its
// PNG, in the same step, and says so at -vv: the files would place or
// scale the new image wrongly.
TEST_P(StaleGeoreference, IsRemovedByAnExportWithoutIt) {
  const StaleCase& c = GetParam();
  PlanetTree tree;
  write_tree(tree, sample::Geometry::shared);
  const std::string entry = "/05/000000/000003.elv";
  ASSERT_EQ(run_morvet(tree.base(), {"planet", "Elev", entry, "-G"}).exit_status, 0);
  const fs::path png = tree.in_elev("/05/000000/000003.png");
  const fs::path world = tree.in_elev("/05/000000/000003.pgw");
  const fs::path aux = png.string() + ".aux.xml";
  ASSERT_TRUE(fs::exists(world) && fs::exists(aux));
  const std::vector<std::uint8_t> before = read_bytes(png);

  std::vector<std::string> arguments {"planet", "Elev", entry, "-y", "-vv"};
  arguments.insert(arguments.end(), c.second.begin(), c.second.end());
  const ProcessResult result = run_morvet(tree.base(), arguments);
  ASSERT_EQ(result.exit_status, 0) << result;
  for (const fs::path& removed : {world, aux}) {
    EXPECT_NE(result.out.find("Removed georeference file '" + removed.string() + "' of an earlier export\n"),
              std::string::npos)
        << result;
    EXPECT_FALSE(fs::exists(removed)) << removed;
  }
  EXPECT_EQ(read_bytes(png) == before, c.same_png);
  std::vector<std::string> left {"000000.elv", "000003.elv", "000003.png"};
  if (c.second != std::vector<std::string> {"-m1"}) left.push_back("000003.png.hdr");
  EXPECT_EQ(test_support::paths_below(tree.elev() / "05" / "000000", test_support::Below::all_but_folders), left);
}

INSTANTIATE_TEST_SUITE_P(Exports, StaleGeoreference, ::testing::ValuesIn(stale_cases), test_support::case_name);

struct ForeignCase : test_support::NamedCase {
  const char* beside;  // a file beside the PNG where -G writes one, as it is named from the tile's
  bool source;         // the file is the export's own source tile
};

const ForeignCase foreign_cases[] = {
    {{"tile_named_as_its_world_file"}, ".pgw", true},
    {{"other_file_at_the_world_file"}, ".pgw", false},
    {{"other_file_at_the_gdal_side_file"}, ".png.aux.xml", false},
};

class ForeignFileBeside : public ::testing::TestWithParam<ForeignCase> {};

// A file of a georeference file's name that holds no georeference (a tile
// named so, the export's own source included) is neither removed as stale
// nor replaced: -G refuses the entry instead.
TEST_P(ForeignFileBeside, IsLeftAsItIs) {
  const ForeignCase& c = GetParam();
  PlanetTree tree;
  write_tree(tree, sample::Geometry::shared);
  const std::string tile = "/05/000000/000003";
  std::string entry = tile + ".elv";
  const fs::path beside = tree.in_elev(tile + c.beside);
  if (c.source) {
    fs::copy_file(tree.in_elev(entry), beside);
    entry = tile + c.beside;
  } else {
    test_support::write_bytes(beside, {'m', 'i', 'n', 'e', '\n'});
  }
  const std::vector<std::uint8_t> before = read_bytes(beside);
  const fs::path png = tree.in_elev(tile + ".png");

  const ProcessResult plain = run_morvet(tree.base(), {"planet", "Elev", entry});
  EXPECT_EQ(plain.exit_status, 0) << plain;
  EXPECT_TRUE(fs::exists(png));
  EXPECT_EQ(read_bytes(beside), before);
  fs::remove(png);
  fs::remove(png.string() + ".hdr");

  const ProcessResult georeferenced = run_morvet(tree.base(), {"planet", "Elev", entry, "-G"});
  EXPECT_EQ(georeferenced.exit_status, 255) << georeferenced;
  const std::string what = std::string(c.beside) == ".pgw" ? "a world file" : "a GDAL side file";
  EXPECT_EQ(georeferenced.out, tile + ".png\nerror: " + beside.string() + " is not " + what +
                                   ", and -G would replace it: no file written\n");
  EXPECT_EQ(read_bytes(beside), before);
  EXPECT_FALSE(fs::exists(png));
}

INSTANTIATE_TEST_SUITE_P(Files, ForeignFileBeside, ::testing::ValuesIn(foreign_cases), test_support::case_name);

// GDAL reads the block's text keyword with its blank as an underscore and
// writes it back so; the image it rewrote still splits into every tile,
// byte for byte.
TEST(GdalRewrittenBlock, SplitsFromItsTileUnderscoreBlockText) {
  PlanetTree tree;
  write_tree(tree, sample::Geometry::shared);
  const std::vector<std::string> entries {"/05/000000/000003.elv", "/05/000000/000000.elv", "/05/000001/000003.elv",
                                          "/05/000001/000000.elv"};
  std::vector<std::string> arguments {"planet", "Elev"};
  arguments.insert(arguments.end(), entries.begin(), entries.end());
  arguments.insert(arguments.end(), {"-M", "block.png", "-g", "-m1"});
  ASSERT_EQ(run_morvet(tree.base(), arguments).exit_status, 0);
  const ProcessResult rewritten =
      gdal("gdal_translate", tree.base(), {"-q", "-co", "WRITE_METADATA_AS_TEXT=YES", "block.png", "gdal.png"});
  ASSERT_EQ(rewritten.exit_status, 0) << rewritten;
  const ProcessResult info = gdal("gdalinfo", tree.base(), {"gdal.png"});
  ASSERT_NE(info.out.find("Tile_block=morvet tile block 2"), std::string::npos) << info;
  std::vector<std::vector<std::uint8_t>> before;
  for (const std::string& entry : entries) {
    before.push_back(read_bytes(tree.elev().string() + entry));
    fs::remove(tree.elev().string() + entry);
  }
  const ProcessResult split = run_morvet(tree.base(), {"planet", "Elev", "-M", "gdal.png", "-m1"});
  ASSERT_EQ(split.exit_status, 0) << split;
  for (std::size_t i = 0; i < entries.size(); ++i)
    EXPECT_EQ(read_bytes(tree.elev().string() + entries[i]), before[i]) << entries[i];
}

}  // namespace
}  // namespace morvet
