// The geometries of generated trees: across every seam, longitude and
// latitude, the wrap from the last longitude column to column 0 included,
// neighbouring tiles hold exactly the overlap their geometry promises, in
// both layers and both sample types. Checked by plain loops over the
// samples, not by the mosaic code that will rely on these trees.
#include "samples/sample_tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "support/planet_tree.h"
#include "support/seam_geometries.h"

namespace morvet {
namespace sample {
void PrintTo(Geometry geometry, std::ostream* out) { *out << geometry_name(geometry); }
}  // namespace sample
namespace {

using sample::Geometry;

// Sample at image column x, image row y (image row y is stored row height - 1 - y).
std::int32_t at(const ElevationTile& tile, std::int32_t x, std::int32_t y) {
  const auto index = static_cast<std::size_t>(tile.header.height - 1 - y) * static_cast<std::size_t>(tile.header.width) +
                     static_cast<std::size_t>(x);
  return tile_sample(tile.header.type, tile.data.data(), index);
}

// The last k columns of `west` equal the first k of `east` in every row.
bool fits_east(const ElevationTile& west, const ElevationTile& east, std::int32_t k) {
  const std::int32_t width = west.header.width;
  for (std::int32_t y = 0; y < west.header.height; ++y)
    for (std::int32_t j = 0; j < k; ++j)
      if (at(west, width - k + j, y) != at(east, j, y)) return false;
  return true;
}

// The bottom k image rows of `north` equal the top k of `south`.
bool fits_south(const ElevationTile& north, const ElevationTile& south, std::int32_t k) {
  const std::int32_t height = north.header.height;
  for (std::int32_t j = 0; j < k; ++j)
    for (std::int32_t x = 0; x < north.header.width; ++x)
      if (at(north, x, height - k + j) != at(south, x, j)) return false;
  return true;
}

using test_support::GeometryCase;

class SeamGeometry : public ::testing::TestWithParam<GeometryCase> {};

// Level 5 has 4 longitude columns: tiles in columns 3 and 0 meet across the
// wrap, 0 and 1 as ordinary neighbours; rows 0 and 1 across a latitude seam.
TEST_P(SeamGeometry, EverySeamHoldsExactlyTheOverlapOfTheGeometry) {
  const auto [geometry, modification, type] = GetParam();
  const std::int32_t k = sample::geometry_overlap(geometry);
  std::map<std::pair<std::int32_t, std::int32_t>, ElevationTile> tiles;
  for (const std::int32_t lat : {0, 1})
    for (const std::int32_t lng : {3, 0, 1})
      tiles[{lat, lng}] = sample::make_sample_tile({5, lat, lng, type, 24, 20, modification, 7, geometry});
  std::vector<std::pair<const ElevationTile*, const ElevationTile*>> east_seams, south_seams;
  for (const std::int32_t lat : {0, 1}) {
    east_seams.push_back({&tiles[{lat, 3}], &tiles[{lat, 0}]});
    east_seams.push_back({&tiles[{lat, 0}], &tiles[{lat, 1}]});
  }
  for (const std::int32_t lng : {3, 0, 1}) south_seams.push_back({&tiles[{0, lng}], &tiles[{1, lng}]});

  for (const auto& [west, east] : east_seams) EXPECT_TRUE(fits_east(*west, *east, k));
  for (const auto& [north, south] : south_seams) EXPECT_TRUE(fits_south(*north, *south, k));
  // Every other overlap fails somewhere (holes of a modification layer may
  // let one seam fit more).
  for (std::int32_t other = 1; other <= 3; ++other) {
    if (other == k) continue;
    bool east_fails = false;
    bool south_fails = false;
    for (const auto& [west, east] : east_seams) east_fails = east_fails || !fits_east(*west, *east, other);
    for (const auto& [north, south] : south_seams) south_fails = south_fails || !fits_south(*north, *south, other);
    EXPECT_TRUE(east_fails) << "k=" << other << " fits every longitude seam";
    EXPECT_TRUE(south_fails) << "k=" << other << " fits every latitude seam";
  }
  if (modification) {
    // Holes cross the seams like the terrain does.
    std::size_t holes = 0;
    for (const auto& [place, tile] : tiles)
      for (std::int32_t y = 0; y < 20; ++y)
        for (std::int32_t x = 0; x < 24; ++x) holes += at(tile, x, y) == tile_no_data_value(type);
    EXPECT_GT(holes, 0u);
    EXPECT_LT(holes, tiles.size() * 24 * 20);
  }
}

INSTANTIATE_TEST_SUITE_P(Geometries, SeamGeometry, test_support::geometry_cases(), test_support::geometry_case_name);

// The trees of the tests and benchmarks: rows do not meet, columns share
// their edge, and that stays so.
TEST(PlainGeometry, RowsDoNotMeetAndColumnsShareTheirEdge) {
  const ElevationTile north = sample::make_sample_tile({5, 0, 1, tile_type_int16, 24, 20, false, 7});
  const ElevationTile south = sample::make_sample_tile({5, 1, 1, tile_type_int16, 24, 20, false, 7});
  const ElevationTile east = sample::make_sample_tile({5, 0, 2, tile_type_int16, 24, 20, false, 7});
  EXPECT_TRUE(fits_east(north, east, 1));
  for (std::int32_t k = 1; k <= 3; ++k) EXPECT_FALSE(fits_south(north, south, k)) << k;
}

std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Three tiles a side: levels 6 (8 columns) and 7 (16 columns), the columns
// crossing from the last to column 0.
TEST(SampleTree, SeamlessTreesCrossTheLastLongitudeColumn) {
  test_support::TemporaryFolder folder;
  sample::TreeSpec spec {folder.path().string(), 3, 3, 8, Geometry::padded};
  ASSERT_TRUE(sample::write_sample_tree(spec));
  const std::vector<std::string> elev = lines_of(folder.path() / "Elev.list");
  ASSERT_EQ(elev.size(), 18u);
  EXPECT_EQ(elev[0], "/06/000000/000007.elv");
  EXPECT_EQ(elev[1], "/06/000000/000000.elv");
  EXPECT_EQ(elev[2], "/06/000000/000001.elv");
  EXPECT_EQ(elev[9], "/07/000000/000015.elv");
  EXPECT_EQ(lines_of(folder.path() / "Elev_mod.list"), elev);
  for (const std::string& entry : elev) EXPECT_TRUE(std::filesystem::exists(folder.path().string() + "/Elev" + entry));
}

TEST(SampleTree, GeometryNamesGoBothWays) {
  for (const Geometry g : {Geometry::plain, Geometry::apart, Geometry::shared, Geometry::padded})
    EXPECT_EQ(sample::geometry_named(sample::geometry_name(g)), g);
  EXPECT_FALSE(sample::geometry_named("Shared"));
  EXPECT_FALSE(sample::geometry_named(""));
}

}  // namespace
}  // namespace morvet
