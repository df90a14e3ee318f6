// The guide's recipe for bringing elevation data into the tree,
// tools/dem-example.sh, end to end on a DEM that GDAL wrote from an
// analytic surface: every sample it writes is GDAL's own warp of the DEM at
// the sample's place, and every seam of the block holds.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cli_gdal_support.h"
#include "cli_mosaic_support.h"
#include "metadata/tile_grid.h"
#include "samples/sample_tree.h"
#include "support/folders.h"
#include "support/planet_tree.h"
#include "support/run_process.h"
#include "support/seam_geometries.h"
#include "tile/elevation_tile.h"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using test_support::gdal;
using test_support::PlanetTree;
using test_support::ProcessResult;

const fs::path source_dir = MORVET_SOURCE_DIR;

// Heights of -2450 to 2450 m, smooth, and the same after a turn of 360
// degrees.
double surface(double lng, double lat) {
  const double degree = std::acos(-1.0) / 180.0;
  return 1500.0 * std::sin(2 * lng * degree) * std::cos(lat * degree) + 700.0 * std::cos(3 * lat * degree) +
         250.0 * std::sin((lng + 2 * lat) * degree);
}

// The surface in cells of one degree from longitude `west` on, `columns`
// of them, as a GeoTIFF that GDAL writes from an ASCII grid; its lowest and
// highest height.
std::pair<double, double> write_dem(const fs::path& folder, const std::string& name, double west, int columns) {
  double low = 1e9;
  double high = -1e9;
  {
    std::ofstream grid(folder / (name + ".asc"));
    grid << "ncols " << columns << "\nnrows 180\nxllcorner " << west << "\nyllcorner -90\ncellsize 1\n";
    for (int r = 0; r < 180; ++r) {
      for (int c = 0; c < columns; ++c) {
        const double height = surface(west + c + 0.5, 89.5 - r);
        low = std::min(low, height);
        high = std::max(high, height);
        grid << height << (c + 1 < columns ? ' ' : '\n');
      }
    }
  }
  const ProcessResult written = gdal("gdal_translate", folder, {"-q", "-of", "GTiff", name + ".asc", name + ".tif"});
  EXPECT_EQ(written.exit_status, 0) << written;
  return {low, high};
}

std::vector<double> doubles_of(const std::vector<std::uint8_t>& bytes) {
  std::vector<double> values(bytes.size() / sizeof(double));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(double));
  return values;
}

class DemScript : public ::testing::TestWithParam<test_support::GeometryCase> {};

// A 2 x 2 block across 180 degrees, away from the poles (rows 1 and 2 of
// a four-a-side tree), from a global DEM. The 8-bit Elev_mod tiles hold
// -500 to 516 m: the DEM's heights beyond are clipped, and the script
// says so.
TEST_P(DemScript, WritesEverySampleFromTheDemAndKeepsEverySeam) {
  const auto [geometry, modification, type] = GetParam();
  PlanetTree tree;
  test_support::write_mosaic_tree(tree, geometry, 4);
  const fs::path base = tree.base();
  const std::string layer = modification ? "Elev_mod" : "Elev";
  const fs::path layer_folder = tree.root() / layer;
  const std::int32_t level = type == tile_type_int16 ? 6 : 7;
  const std::int32_t last = (1 << (level - 3)) - 1;
  std::vector<std::string> entries;
  for (const std::int32_t lat : {1, 2})
    for (const std::int32_t lng : {last, 0}) entries.push_back(sample::tile_entry({level, lat, lng}));
  std::ofstream(base / "block.list") << entries[0] << '\n' << entries[1] << '\n' << entries[2] << '\n' << entries[3] << '\n';
  const auto [low, high] = write_dem(base, "dem", -180, 360);
  // The reference: the same surface laid out twice around the planet, so
  // that GDAL warps it onto each tile alone, wherever its samples lie.
  write_dem(base, "around", -360, 720);
  std::vector<ElevationTile> before;
  for (const std::string& entry : entries) before.push_back(test_support::read_tile(layer_folder.string() + entry));

  test_support::ChildLimits limits;
  limits.environment = {"MORVET=" + test_support::morvet_binary()};
  const ProcessResult ran =
      test_support::run_program("/bin/bash", base,
                                {(source_dir / "tools/dem-example.sh").string(), "planet", layer, "block.list",
                                 "dem.tif", "-y"},
                                test_support::null_input(), std::chrono::minutes(2), limits);
  ASSERT_EQ(ran.exit_status, 0) << ran;
  EXPECT_EQ(ran.out.find("warning"), std::string::npos) << ran;
  const ElevationTileHeader& first = before.front().header;
  const std::int32_t first_sample = type == tile_type_int16 ? -32768 : 0;
  const std::int32_t last_sample = (type == tile_type_int16 ? 32767 : 255) - (modification ? 1 : 0);
  const double least = first.offset + first.scale * first_sample;
  const double most = first.offset + first.scale * last_sample;
  if (low < least || high > most) {
    EXPECT_NE(ran.err.find("the DEM's heights"), std::string::npos) << ran;
    EXPECT_NE(ran.err.find("they are clipped\n"), std::string::npos) << ran;
  } else {
    EXPECT_EQ(ran.err, "");
  }

  // GDAL's warp of the DEM onto each tile alone, where the rule puts its
  // samples with the tree's overlap.
  const std::int32_t k = sample::geometry_overlap(geometry);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::optional<TilePath> place = decode_tile_path(entries[i]);
    ASSERT_TRUE(place);
    const ElevationTile tile = test_support::read_tile(layer_folder.string() + entries[i]);
    const ElevationTileHeader& h = tile.header;
    const auto text = [](double value) {
      char number[32];
      std::snprintf(number, sizeof number, "%.17g", value);
      return std::string(number);
    };
    const test_support::Placement p =
        test_support::placement(level, place->lat_index, place->lng_index, h.width, k, k);
    const std::string reference = "reference" + std::to_string(i) + ".raw";
    const ProcessResult warped = gdal(
        "gdalwarp", base,
        {"-q", "-r", "bilinear", "-ot", "Float64", "-of", "ENVI", "-te", text(p.column_centre(-0.5)),
         text(p.row_centre(h.height - 0.5)), text(p.column_centre(h.width - 0.5)), text(p.row_centre(-0.5)), "-ts",
         std::to_string(h.width), std::to_string(h.height), "around.tif", reference});
    ASSERT_EQ(warped.exit_status, 0) << warped;
    const std::vector<double> metres = doubles_of(test_support::read_bytes(base / reference));
    ASSERT_EQ(metres.size(), static_cast<std::size_t>(h.width) * static_cast<std::size_t>(h.height));
    std::size_t compared = 0;
    for (std::int32_t r = 0; r < h.height; ++r) {
      for (std::int32_t c = 0; c < h.width; ++c) {
        const std::int32_t stored_row = h.height - 1 - r;
        const std::int32_t sample = test_support::sample_at(tile, c, stored_row);
        // Elev_mod keeps the places without a value as they were.
        const bool hole = modification && test_support::sample_at(before[i], c, stored_row) == tile_no_data_value(type);
        ASSERT_EQ(sample == tile_no_data_value(type) && modification, hole) << entries[i] << " " << c << "," << r;
        if (hole) continue;
        const double expected = std::clamp(metres[static_cast<std::size_t>(r * h.width + c)], least, most);
        EXPECT_NEAR(sample * h.scale + h.offset, expected, std::abs(h.scale))
            << entries[i] << " column " << c << " row " << r;
        ++compared;
      }
    }
    EXPECT_GT(compared, static_cast<std::size_t>(h.width * h.height) / 10) << entries[i];
  }
  // Every seam of the block, and those with the tiles next to it.
  EXPECT_EQ(test_support::inconsistent_seams(layer_folder, test_support::level_entries(tree, layer, level),
                                             k),
            std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Geometries, DemScript, test_support::geometry_cases(), test_support::geometry_case_name);

// The guide quotes the script whole, so what readers copy is what ran here.
TEST(DemScript, GuideQuotesItAsItIs) {
  const std::string script = test_support::read_text(source_dir / "tools/dem-example.sh");
  const std::string guide = test_support::read_text(source_dir / "docs/guide.md");
  ASSERT_FALSE(script.empty());
  EXPECT_NE(guide.find("```sh\n" + script + "```\n"), std::string::npos);
}

}  // namespace
}  // namespace morvet
