// -G end to end, checked by GDAL's own tools (Debian's gdal-bin, which
// tools/install-deps.sh test installs): exported tiles placed where the
// geometry rule puts them in every seam geometry, both layers, colour and
// gray, both sample widths; gray heights read back in metres; a block that
// GDAL rewrote split back; the files of an earlier -G export removed by one
// without it.
#include <algorithm>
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

#include "cli_gdal_support.h"
#include "cli_mosaic_support.h"
#include "metadata/tile_grid.h"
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
using test_support::expect_corners;
using test_support::gdal;
using test_support::Placement;
using test_support::placement;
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

Placement tile_placement(std::int32_t level, std::int32_t lat, std::int32_t lng, std::int32_t k) {
  return placement(level, lat, lng, tile_size, k, k);
}

// A sample's place, in degrees, and its height in metres.
struct SamplePlace {
  double lng, lat, metres;
};

// A sample of every part of the tile at `path` (every fourth row, every
// fifth column), placed by `p`; no-data samples left out.
void add_sample_places(const std::string& path, const Placement& p, bool modification, std::vector<SamplePlace>& places) {
  ElevationTile tile;
  ASSERT_FALSE(read_elevation_tile(path, tile));
  const ElevationTileHeader& h = tile.header;
  for (std::int32_t r = 0; r < h.height; r += 4) {
    for (std::int32_t c = 0; c < h.width; c += 5) {
      const std::size_t index = static_cast<std::size_t>(h.height - 1 - r) * static_cast<std::size_t>(h.width) +
                                static_cast<std::size_t>(c);
      const std::int32_t sample = tile_sample(h.type, tile.data.data(), index);
      if (modification && sample == tile_no_data_value(h.type)) continue;
      places.push_back({p.column_centre(c), p.row_centre(r), sample * h.scale + h.offset});
    }
  }
}

// GDAL's own unscaled value of the gray `image` at each place: the height in
// metres, within one gray level of the record beside it.
void expect_heights_in_metres(const fs::path& folder, const std::string& image, const std::vector<SamplePlace>& places) {
  ASSERT_GT(places.size(), 10u);
  // A GeoTIFF, not a VRT: a VRT keeps the scale to six digits.
  ASSERT_EQ(gdal("gdal_translate", folder, {"-q", "-unscale", "-ot", "Float64", image, "metres.tif"}).exit_status, 0);
  // The first value range and scale of the record are the image's.
  std::string record(1, ' ');
  record += test_support::read_text(folder / (image + ".hdr"));
  const auto token = [&](const std::string& key) {
    const std::size_t at = record.find(" " + key + "=");
    EXPECT_NE(at, std::string::npos) << key << " in " << record;
    return std::strtod(record.c_str() + at + key.size() + 2, nullptr);
  };
  const double level_metres = token("scale") * (token("vmax") - token("vmin")) / 65535.0;
  std::ostringstream lines;
  lines.precision(17);
  for (const SamplePlace& place : places) lines << place.lng << ' ' << place.lat << '\n';
  const ProcessResult values = gdal("gdallocationinfo", folder, {"-valonly", "-geoloc", "-b", "1", "metres.tif"},
                                    test_support::text_input(lines.str()));
  ASSERT_EQ(values.exit_status, 0) << values;
  std::istringstream read(values.out);
  for (std::size_t i = 0; i < places.size(); ++i) {
    double metres = 0.0;
    ASSERT_TRUE(read >> metres) << values.out;
    EXPECT_NEAR(metres, places[i].metres, level_metres + 1e-9) << image << " sample " << i;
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
  const Placement p = tile_placement(level, 0, lng, k);
  expect_corners(folder, png, p, tile_size, tile_size);
  const ProcessResult info = gdal("gdalinfo", folder, {"-json", png});
  EXPECT_NE(info.out.find(std::string("\"AREA_OR_POINT\":\"") + (k == 1 ? "Point" : "Area") + "\""),
            std::string::npos)
      << info.out;
  EXPECT_EQ(info.out.find("\"scale\":") != std::string::npos, gray) << info.out;

  if (gray) {
    std::vector<SamplePlace> places;
    add_sample_places((tree.root() / layer).string() + entry, p, modification, places);
    expect_heights_in_metres(folder, png, places);
  }

  // GDAL places the image by the world file alone as well.
  fs::remove(folder / (png + ".aux.xml"));
  expect_corners(folder, png, p, tile_size, tile_size);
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
  expect_corners(tree.root(), "Elev/05/000000/000003.png", tile_placement(5, 0, 3, 3), tile_size, tile_size);
}

// The README's typical line with -G, as written, on a generated tree at
// its root: the PNG and both files beside it, placed by GDAL.
TEST(GeoreferencedTile, ReadmeLineRunsAsWritten) {
  const std::string readme = test_support::read_text(fs::path(MORVET_SOURCE_DIR) / "README.md");
  const std::string root = "~/Ulvara/Textures/Earth";
  std::size_t at = readme.find("\nmorvet " + root + " ");
  while (at != std::string::npos && readme.substr(at, readme.find('\n', at + 1) - at).find(" -G ") == std::string::npos)
    at = readme.find("\nmorvet " + root + " ", at + 1);
  ASSERT_NE(at, std::string::npos) << "no typical line with -G";
  const std::string line = readme.substr(at + 1, readme.find('#', at) - at - 1);
  std::istringstream words(line);
  std::vector<std::string> arguments;
  for (std::string word; words >> word;) arguments.push_back(word == root ? "planet" : word);
  ASSERT_GE(arguments.size(), 4u) << line;
  arguments.erase(arguments.begin());
  PlanetTree tree;
  test_support::write_mosaic_tree(tree, sample::Geometry::plain, 2);
  const ProcessResult ran = run_morvet(tree.base(), arguments);
  ASSERT_EQ(ran.exit_status, 0) << line << "\n" << ran;
  const std::string entry = arguments[2];
  const std::string png = "planet/" + arguments[1] + entry.substr(0, entry.size() - 3) + "png";
  EXPECT_TRUE(fs::exists(tree.base() / (png.substr(0, png.size() - 3) + "pgw"))) << line;
  const ProcessResult info = gdal("gdalinfo", tree.base(), {"-json", png});
  EXPECT_EQ(test_support::json_numbers(info.out, "geoTransform").size(), 6u) << info;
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

  // Over an earlier PNG the refusal comes before the question would.
  ASSERT_EQ(run_morvet(tree.base(), {"planet", "Elev", entry}).exit_status, 0);
  const std::vector<std::uint8_t> earlier = read_bytes(png);
  const ProcessResult over = run_morvet(tree.base(), {"planet", "Elev", entry, "-G"});
  EXPECT_EQ(over.exit_status, 255) << over;
  EXPECT_EQ(over.out, georeferenced.out);
  EXPECT_EQ(read_bytes(png), earlier);
  EXPECT_EQ(read_bytes(beside), before);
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

// ---- blocks ------------------------------------------------------------------

// The entries of a block of rows x columns from (lat0, lng0), row by row,
// the columns taken around the level.
std::vector<std::string> block_entries(std::int32_t level, std::int32_t lat0, std::int32_t lng0, std::int32_t rows,
                                       std::int32_t columns) {
  std::vector<std::string> entries;
  const std::int32_t level_columns = 1 << (level - 3);
  for (std::int32_t r = 0; r < rows; ++r)
    for (std::int32_t c = 0; c < columns; ++c) entries.push_back(sample::tile_entry({level, lat0 + r, (lng0 + c) % level_columns}));
  return entries;
}

std::vector<std::string> arguments_for(const std::string& layer, const std::vector<std::string>& entries,
                                       std::initializer_list<std::string> options, bool gray) {
  std::vector<std::string> arguments {"planet", layer};
  arguments.insert(arguments.end(), entries.begin(), entries.end());
  arguments.insert(arguments.end(), options);
  if (gray) arguments.push_back("-g");
  return arguments;
}

class GeoreferencedBlock : public ::testing::TestWithParam<TileCase> {};

// A 2 x 2 block of a four-a-side tree, columns 0 and 1 and the northern
// rows of its level, joined with -G: where the rule puts it, and its
// tiles, each exported alone with -G over the same range and mosaicked by
// gdalbuildvrt, give GDAL the block's image pixel for pixel where it places
// the block. A gray block reads in metres where each tile alone places its
// samples.
TEST_P(GeoreferencedBlock, IsTheMosaicOfItsTilesExportedAloneAndGrayReadsInMetres) {
  const auto [geometry, modification, type, gray] = GetParam();
  PlanetTree tree;
  test_support::write_mosaic_tree(tree, geometry, 4);
  const std::string layer = modification ? "Elev_mod" : "Elev";
  const std::int32_t level = type == tile_type_int16 ? 6 : 7;
  const std::vector<std::string> entries = block_entries(level, 0, 0, 2, 2);
  const std::string range = "-5000:7000";  // the terrain's heights, for the block and each tile alike
  const ProcessResult joined = run_morvet(tree.base(), arguments_for(layer, entries, {"-M", "block.png", "-G", "-vv", "-r", range}, gray));
  ASSERT_EQ(joined.exit_status, 0) << joined;
  EXPECT_NE(joined.out.find("Writing georeference to files 'block.pgw' and 'block.png.aux.xml'\n"), std::string::npos)
      << joined;
  const fs::path base = tree.base();
  const std::int32_t k = sample::geometry_overlap(geometry);
  const std::int64_t side = 2 * (tile_size - k) + k;
  expect_corners(base, "block.png", placement(level, 0, 0, tile_size, k, k), side, side);
  const ProcessResult info = gdal("gdalinfo", base, {"-json", "block.png"});
  EXPECT_NE(info.out.find(std::string("\"AREA_OR_POINT\":\"") + (k == 1 ? "Point" : "Area") + "\""),
            std::string::npos)
      << info.out;
  EXPECT_EQ(info.out.find("\"scale\":") != std::string::npos, gray) << info.out;

  const ProcessResult exported = run_morvet(base, arguments_for(layer, entries, {"-G", "-r", range}, gray));
  ASSERT_EQ(exported.exit_status, 0) << exported;
  std::vector<std::string> mosaic {"-q", "mosaic.vrt"};
  for (const std::string& entry : entries) mosaic.push_back("planet/" + layer + entry.substr(0, entry.size() - 3) + "png");
  ASSERT_EQ(gdal("gdalbuildvrt", base, mosaic).exit_status, 0);
  const std::vector<double> block_transform = test_support::json_numbers(info.out, "geoTransform");
  const std::vector<double> mosaic_transform =
      test_support::json_numbers(gdal("gdalinfo", base, {"-json", "mosaic.vrt"}).out, "geoTransform");
  ASSERT_EQ(mosaic_transform.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(mosaic_transform[i], block_transform[i], 1e-12) << i;
  std::vector<std::uint8_t> block_pixels = test_support::raster_bytes(base, "block.png");
  std::vector<std::uint8_t> mosaic_pixels = test_support::raster_bytes(base, "mosaic.vrt");
  ASSERT_FALSE(block_pixels.empty());
  if (modification) {
    // gdalbuildvrt paints each tile through its alpha: a transparent pixel
    // keeps no colour, so only its alpha is compared.
    const std::size_t bands = gray ? 2 : 4;
    const std::size_t band_bytes = block_pixels.size() / bands;
    const std::size_t sample_bytes = gray ? 2 : 1;
    ASSERT_EQ(mosaic_pixels.size(), block_pixels.size());
    for (std::vector<std::uint8_t>* pixels : {&block_pixels, &mosaic_pixels}) {
      const std::uint8_t* alpha = pixels->data() + (bands - 1) * band_bytes;
      for (std::size_t at = 0; at < band_bytes; at += sample_bytes) {
        if (std::any_of(alpha + at, alpha + at + sample_bytes, [](std::uint8_t byte) { return byte != 0; })) continue;
        for (std::size_t band = 0; band + 1 < bands; ++band)
          std::fill_n(pixels->data() + band * band_bytes + at, sample_bytes, std::uint8_t {0});
      }
    }
  }
  EXPECT_TRUE(mosaic_pixels == block_pixels);

  if (gray) {
    std::vector<SamplePlace> places;
    for (const std::string& entry : entries) {
      const std::optional<TilePath> at = decode_tile_path(entry);
      ASSERT_TRUE(at);
      add_sample_places(tree.root().string() + "/" + layer + entry,
                        placement(level, at->lat_index, at->lng_index, tile_size, k, k), modification, places);
    }
    expect_heights_in_metres(base, "block.png", places);
  }
}

INSTANTIATE_TEST_SUITE_P(Geometries, GeoreferencedBlock,
                         ::testing::Combine(::testing::Values(sample::Geometry::apart, sample::Geometry::shared,
                                                              sample::Geometry::padded),
                                            ::testing::Bool(), ::testing::Values(tile_type_int16, 8),
                                            ::testing::Bool()),
                         tile_case_name);

struct ShapeCase : test_support::NamedCase {
  std::int32_t level, lat0, lng0, rows, columns;
  bool whole_rows;  // the tree's rows hold every column of their level
  bool alone;       // every other tile of the level removed first
};

// Level 6 of a four-a-side tree (columns 6, 7, 0 and 1 of its eight, rows
// 0 to 3), or the whole of level 5 (two rows of four).
const ShapeCase shape_cases[] = {
    {{"across_180_degrees"}, 6, 0, 7, 2, 2, false, false},  // 135 to 225 degrees
    {{"one_row"}, 6, 1, 0, 1, 2, false, false},
    {{"one_column"}, 6, 1, 0, 2, 1, false, false},
    {{"one_tile"}, 6, 1, 0, 1, 1, false, false},
    {{"whole_level"}, 5, 0, 0, 2, 4, true, false},
    {{"one_row_alone"}, 6, 1, 0, 1, 2, false, true},
};

class GeoreferencedBlockShape : public ::testing::TestWithParam<std::tuple<ShapeCase, sample::Geometry>> {};

// Where the rule puts blocks of every shape: longitudes running on across
// 180 degrees; in an axis without a seam of its own (whose record says 0)
// the overlap the tree's tiles beside the block have, or, with none there,
// the padding's; a whole level's image, which holds its wrap seam once.
TEST_P(GeoreferencedBlockShape, LiesWhereTheRulePutsIt) {
  const auto& [c, geometry] = GetParam();
  PlanetTree tree;
  test_support::write_mosaic_tree(tree, geometry, c.whole_rows ? 2 : 4, tile_size, c.whole_rows);
  const std::vector<std::string> entries = block_entries(c.level, c.lat0, c.lng0, c.rows, c.columns);
  if (c.alone) {
    for (const std::string& entry : test_support::level_entries(tree, "Elev", c.level))
      if (std::find(entries.begin(), entries.end(), entry) == entries.end()) fs::remove(tree.elev().string() + entry);
  }
  const ProcessResult joined = run_morvet(tree.base(), arguments_for("Elev", entries, {"-M", "block.png", "-G", "-vv"}, false));
  ASSERT_EQ(joined.exit_status, 0) << joined;
  const std::int32_t k = sample::geometry_overlap(geometry);
  const bool wraps = c.columns == 1 << (c.level - 3);
  const auto overlap = [&](bool without_seam) { return without_seam && c.alone ? 3 : k; };
  const std::int32_t kx = overlap(c.columns == 1);
  const std::int32_t ky = overlap(c.rows == 1);
  const std::int64_t width = std::int64_t {c.columns} * (tile_size - kx) + (wraps ? 0 : kx);
  const std::int64_t height = std::int64_t {c.rows} * (tile_size - ky) + ky;
  expect_corners(tree.base(), "block.png", placement(c.level, c.lat0, c.lng0, tile_size, kx, ky), width, height);
  // The record of a block one tile tall says ky=0 whatever the tree's overlap.
  const std::string record = test_support::read_text(tree.base() / "block.png.hdr");
  if (c.rows == 1) {
    EXPECT_NE(record.find(" ky=0"), std::string::npos) << record;
  }
  const std::string from_padding = "warning: the georeference of block.png takes ky=3 from its padding: no neighbour "
                                   "across its latitude seams\n";
  EXPECT_EQ(joined.out.find(from_padding) != std::string::npos, c.alone) << joined;
  if (c.rows == 1 && !c.alone) {
    EXPECT_NE(joined.out.find("Georeference ky=" + std::to_string(k)), std::string::npos) << joined;
  }
}

std::string shape_case_name(const ::testing::TestParamInfo<std::tuple<ShapeCase, sample::Geometry>>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + sample::geometry_name(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Shapes, GeoreferencedBlockShape,
                         ::testing::Combine(::testing::ValuesIn(shape_cases),
                                            ::testing::Values(sample::Geometry::apart, sample::Geometry::shared,
                                                              sample::Geometry::padded)),
                         shape_case_name);

// A join without -G removes what an earlier -G join left beside its image,
// in its publish, as an export does; a file there that holds no
// georeference is left alone, and -G refuses to replace it before asking
// anything or writing.
TEST(GeoreferencedBlock, JoinWithoutItRemovesAnEarlierJoinsFilesAndLeavesForeignOnes) {
  PlanetTree tree;
  test_support::write_mosaic_tree(tree, sample::Geometry::shared, 2);
  const std::vector<std::string> entries = block_entries(5, 0, 3, 2, 2);
  const fs::path base = tree.base();
  ASSERT_EQ(run_morvet(base, arguments_for("Elev", entries, {"-M", "block.png", "-G"}, false)).exit_status, 0);
  ASSERT_TRUE(fs::exists(base / "block.pgw") && fs::exists(base / "block.png.aux.xml"));
  const ProcessResult plain = run_morvet(base, arguments_for("Elev", entries, {"-M", "block.png", "-y", "-vv"}, true));
  ASSERT_EQ(plain.exit_status, 0) << plain;
  for (const char* removed : {"block.pgw", "block.png.aux.xml"}) {
    EXPECT_NE(plain.out.find("Removed georeference file '" + std::string(removed) + "' of an earlier export\n"),
              std::string::npos)
        << plain;
    EXPECT_FALSE(fs::exists(base / removed)) << removed;
  }
  EXPECT_EQ(plain.out.find("Writing georeference"), std::string::npos) << plain;

  test_support::write_bytes(base / "block.pgw", {'m', 'i', 'n', 'e', '\n'});
  const std::vector<std::uint8_t> image = read_bytes(base / "block.png");
  ASSERT_EQ(run_morvet(base, arguments_for("Elev", entries, {"-M", "block.png", "-y"}, false)).exit_status, 0);
  EXPECT_EQ(test_support::read_text(base / "block.pgw"), "mine\n");
  const std::vector<std::uint8_t> left = read_bytes(base / "block.png");
  const ProcessResult refused = run_morvet(base, arguments_for("Elev", entries, {"-M", "block.png", "-G", "-y"}, false));
  EXPECT_EQ(refused.exit_status, 255) << refused;
  EXPECT_EQ(refused.out, "block.png\nerror: block.pgw is not a world file, and -G would replace it: no file written\n");
  EXPECT_EQ(test_support::read_text(base / "block.pgw"), "mine\n");
  EXPECT_EQ(read_bytes(base / "block.png"), left);
  EXPECT_FALSE(fs::exists(base / "block.png.aux.xml"));
  EXPECT_NE(left, image);
}


}  // namespace
}  // namespace morvet
