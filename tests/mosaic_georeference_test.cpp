// What places a height-map on the planet: a single tile's overlap decided
// from the seams with its neighbours, the edges of a neighbour read only as
// far as its rows next to the tile, and the names of the files beside the
// PNG. Where GDAL puts the images is checked end to end, through GDAL.
#include "mosaic/georeference.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/georeference.h"
#include "samples/sample_tree.h"
#include "support/case_names.h"
#include "support/folders.h"
#include "support/planet_tree.h"

namespace morvet::mosaic {
namespace {

OverlapSet set_of(std::initializer_list<std::int32_t> ks) {
  OverlapSet set = only_side_by_side;
  for (const std::int32_t k : ks) set |= OverlapSet {1} << k;
  return set;
}

struct OverlapCase : test_support::NamedCase {
  std::vector<OverlapSet> seams;
  std::int32_t size;
  std::int32_t padding;
  std::int32_t k;
  TileOverlapBasis basis;
  bool from_padding;
};

const OverlapCase overlap_cases[] = {
    {{"no_neighbour"}, {}, 258, 1, 3, TileOverlapBasis::padding, true},
    {{"no_neighbour_small_tile"}, {}, 4, 1, 2, TileOverlapBasis::padding, true},
    {{"one_seam_one_fit"}, {set_of({2})}, 258, 1, 2, TileOverlapBasis::neighbours, false},
    {{"two_seams_narrow_to_one"}, {set_of({1, 2}), set_of({1, 3})}, 258, 1, 1, TileOverlapBasis::neighbours, false},
    {{"no_fit"}, {set_of({})}, 258, 1, 0, TileOverlapBasis::apart, false},
    {{"seams_disagree"}, {set_of({1}), set_of({2})}, 258, 1, 0, TileOverlapBasis::apart, false},
    {{"flat_padding_among_them"}, {set_of({1, 2, 3})}, 258, 1, 3, TileOverlapBasis::several, true},
    {{"flat_padding_not_among_them"}, {set_of({1, 2})}, 258, 1, 1, TileOverlapBasis::several, false},
};

class TileOverlapDecision : public ::testing::TestWithParam<OverlapCase> {};

TEST_P(TileOverlapDecision, FromTheSeamsWithItsNeighboursElseItsPadding) {
  const OverlapCase& c = GetParam();
  const TileOverlap overlap = tile_overlap(c.seams, c.size, c.padding);
  EXPECT_EQ(overlap.k, c.k);
  EXPECT_EQ(overlap.basis, c.basis);
  EXPECT_EQ(overlap.from_padding, c.from_padding);
  EXPECT_EQ(tile_overlap_undecided(overlap),
            c.basis == TileOverlapBasis::several || c.basis == TileOverlapBasis::padding);
}

INSTANTIATE_TEST_SUITE_P(Seams, TileOverlapDecision, ::testing::ValuesIn(overlap_cases), test_support::case_name);

// The rows next to a neighbour, read from one end of its file, give the
// edges the whole tile gives, for either side and both sample widths.
TEST(LatitudeEdges, EqualTheWholeTilesRows) {
  for (const std::int32_t type : {tile_type_int16, 8}) {
    sample::TileSpec spec;
    spec.type = type;
    spec.width = 19;
    spec.height = 17;
    spec.geometry = sample::Geometry::shared;
    const ElevationTile tile = sample::make_sample_tile(spec);
    const TileEdges whole = tile_edges(tile);
    const std::size_t band = static_cast<std::size_t>(whole.depth_y) * 19 * tile_sample_bytes(type);
    ASSERT_GT(band, 0u);
    const std::span<const std::uint8_t> data(tile.data);
    const TileEdges bottom = latitude_edges(tile.header, false, data.first(band));
    const TileEdges top = latitude_edges(tile.header, true, data.last(band));
    EXPECT_EQ(bottom.last_rows, whole.last_rows) << type;
    EXPECT_EQ(top.first_rows, whole.first_rows) << type;
    EXPECT_EQ(seam_overlaps(whole, top, Axis::rows), seam_overlaps(whole, whole, Axis::rows)) << type;
    EXPECT_EQ(seam_overlaps(bottom, whole, Axis::rows), seam_overlaps(whole, whole, Axis::rows)) << type;
    EXPECT_EQ(latitude_edges(tile.header, true, data.last(band - 1)).depth_y, 0) << "a short band fits nothing";
  }
}

struct TextCase : test_support::NamedCase {
  std::string text;
  bool world_file;
  bool gdal_side;
};

const TextCase text_cases[] = {
    {{"written_world_file"}, world_file_text(grid_geotransform({0, 90, -180, -90}, 65, 65, 1, 1)), true, false},
    {{"written_gdal_side"}, gdal_side_text({-180, 1.5, 90, -1.5}, true, BandScaling {-10, 0.25}), false, true},
    {{"hand_made_world_file"}, "1.5\r\n0.0\r\n0.0\r\n-1.5\r\n+10\r\n-2e1\r\n", true, false},
    {{"five_numbers"}, "1\n0\n0\n-1\n10\n", false, false},
    {{"seven_numbers"}, "1\n0\n0\n-1\n10\n20\n30\n", false, false},
    {{"a_word_among_them"}, "1\n0\n0\n-1\n10\nx20\n", false, false},
    {{"gdal_side_with_byte_order_mark"}, "\xEF\xBB\xBF  <PAMDataset>\n</PAMDataset>\n", false, true},
    {{"another_xml_root"}, "<PAMDatasetX>\n", false, false},
    {{"a_tile"}, std::string("ELE\x01\x64\0\0\0", 8), false, false},
    {{"empty"}, "", false, false},
};

class GeoreferenceText : public ::testing::TestWithParam<TextCase> {};

TEST_P(GeoreferenceText, IsToldByWhatItHolds) {
  EXPECT_EQ(is_world_file_text(GetParam().text), GetParam().world_file);
  EXPECT_EQ(is_gdal_side_text(GetParam().text), GetParam().gdal_side);
}

INSTANTIATE_TEST_SUITE_P(Texts, GeoreferenceText, ::testing::ValuesIn(text_cases), test_support::case_name);

TEST(GeoreferencePaths, BesideThePng) {
  EXPECT_EQ(world_file_path("/a/05/000000/000003.png"), "/a/05/000000/000003.pgw");
  EXPECT_EQ(world_file_path("block.PNG"), "block.pgw");
  EXPECT_EQ(world_file_path("/a.b/png"), "/a.b/png.pgw");
  EXPECT_EQ(gdal_side_path("/a/05/000000/000003.png"), "/a/05/000000/000003.png.aux.xml");
}

// The edges an export read of a tile serve the exports after it only while
// that tile's file is as it was read.
TEST(NeighbourEdgesKept, HoldOnlyWhileTheFileIsAsRead) {
  const test_support::TemporaryFolder folder;
  const std::string path = folder.file("t.elv");
  const ElevationTile tile = sample::make_sample_tile({});
  test_support::write_tile(path, tile.header, tile.data);
  const platform::FileBytes read = platform::read_file(path, 1 << 20);
  ASSERT_FALSE(read.failure);
  const TileEdges edges = tile_edges(tile);
  NeighbourEdges kept;
  kept.keep(path, read.stamp, tile.header, edges);
  const std::optional<TileEdges> found = kept.find(path, tile.header);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->last_columns, edges.last_columns);
  ElevationTileHeader other = tile.header;
  other.scale = 2;
  EXPECT_FALSE(kept.find(path, other)) << "kept for a tile of another scale";
  EXPECT_FALSE(kept.find(folder.file("u.elv"), tile.header));
  // Replaced, by a tile whose edges read the same or not: another file.
  std::vector<std::uint8_t> changed = tile.data;
  changed[changed.size() / 2] ^= 1;
  test_support::write_tile(path, tile.header, changed);
  EXPECT_FALSE(kept.find(path, tile.header));
}

// A neighbour's file kept for its own export is taken once, and only while
// the file is as it was read.
TEST(NeighbourEdgesKept, FileIsTakenOnceWhileAsRead) {
  const test_support::TemporaryFolder folder;
  const std::string path = folder.file("t.elv");
  const ElevationTile tile = sample::make_sample_tile({});
  test_support::write_tile(path, tile.header, tile.data);
  NeighbourEdges kept;
  kept.keep_file(path, platform::read_file(path, 1 << 20));
  EXPECT_FALSE(kept.take_file(folder.file("u.elv")));
  std::optional<platform::FileBytes> taken = kept.take_file(path);
  ASSERT_TRUE(taken);
  ElevationTile read;
  ASSERT_FALSE(take_elevation_tile(std::move(*taken), read));
  EXPECT_EQ(read.data, tile.data);
  EXPECT_FALSE(kept.take_file(path)) << "taken twice";
  kept.keep_file(path, platform::read_file(path, 1 << 20));
  std::vector<std::uint8_t> changed = tile.data;
  changed[changed.size() / 2] ^= 1;
  test_support::write_tile(path, tile.header, changed);
  EXPECT_FALSE(kept.take_file(path)) << "a file replaced since";
}

}  // namespace
}  // namespace morvet::mosaic
