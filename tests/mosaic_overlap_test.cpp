// Overlaps found from the data: seams of generated trees in every geometry,
// hand-made edges that fit several overlaps, the block's decision and its
// narrowing by further pairs of the tree, and corners of diagonal tiles.
#include "mosaic/overlap.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "samples/sample_tree.h"
#include "support/seam_geometries.h"

namespace morvet::mosaic {
namespace {

using sample::Geometry;

OverlapSet set_of(std::initializer_list<std::int32_t> ks) {
  OverlapSet set = only_side_by_side;
  for (const std::int32_t k : ks) set |= OverlapSet {1} << k;
  return set;
}

// A tile whose image row y, column x holds value(x, y), stored bottom-up.
template <typename Value>
ElevationTile made_tile(std::int32_t type, std::int32_t width, std::int32_t height, std::int32_t padding,
                        Value value) {
  ElevationTile tile;
  tile.header.type = type;
  tile.header.width = width;
  tile.header.height = height;
  tile.header.padding_x = padding;
  tile.header.padding_y = padding;
  const std::size_t sample = tile_sample_bytes(type);
  tile.data.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * sample);
  for (std::int32_t y = 0; y < height; ++y) {
    for (std::int32_t x = 0; x < width; ++x) {
      const std::size_t index = static_cast<std::size_t>(height - 1 - y) * static_cast<std::size_t>(width) +
                                static_cast<std::size_t>(x);
      const auto bits = static_cast<std::uint16_t>(value(x, y));
      tile.data[index * sample] = static_cast<std::uint8_t>(bits & 0xFF);
      if (sample == 2) tile.data[index * sample + 1] = static_cast<std::uint8_t>(bits >> 8);
    }
  }
  return tile;
}

TEST(OverlapBound, PaddingHalfTheTileAndTheLimit) {
  EXPECT_EQ(overlap_bound(258, 1), 3);
  EXPECT_EQ(overlap_bound(258, 0), 1);
  EXPECT_EQ(overlap_bound(4, 1), 2);
  EXPECT_EQ(overlap_bound(3, 1), 1);
  EXPECT_EQ(overlap_bound(1, 0), 0);
  EXPECT_EQ(overlap_bound(1000, 100), overlap_limit);
  EXPECT_EQ(overlap_bound(1000, 0x7FFFFFFF), overlap_limit);
}

// Level 6 has 4 rows of 8 tiles: a step west of column 0 or east of column
// 7 comes round the level; none leads north of row 0 or south of row 3.
TEST(PlaceAlong, LongitudesRunAroundTheLevelLatitudesEndAtItsRows) {
  struct Case {
    TilePath from;
    Axis axis;
    std::int32_t step;
    std::optional<std::pair<std::int32_t, std::int32_t>> to;  // lat, lng
  };
  const Case cases[] = {
      {{6, 1, 0}, Axis::columns, -1, {{1, 7}}}, {{6, 1, 7}, Axis::columns, 1, {{1, 0}}},
      {{6, 1, 3}, Axis::columns, 1, {{1, 4}}},  {{6, 0, 3}, Axis::rows, -1, std::nullopt},
      {{6, 3, 3}, Axis::rows, 1, std::nullopt}, {{6, 1, 3}, Axis::rows, 1, {{2, 3}}},
  };
  for (const Case& c : cases) {
    const std::optional<TilePath> to = place_along(c.from, c.axis, c.step);
    ASSERT_EQ(to.has_value(), c.to.has_value()) << c.from.lat_index << "," << c.from.lng_index << " step " << c.step;
    if (!to) continue;
    EXPECT_EQ(to->level, 6);
    EXPECT_EQ(std::pair(to->lat_index, to->lng_index), *c.to) << c.from.lat_index << "," << c.from.lng_index;
  }
}

// Edges are taken in image order: the first rows are the top of the image,
// the last stored rows.
TEST(TileEdges, FollowTheImageOrientation) {
  const ElevationTile tile = made_tile(tile_type_int16, 6, 5, 1, [](int x, int y) { return 100 * y + x; });
  const TileEdges edges = tile_edges(tile);
  ASSERT_EQ(edges.depth_x, 3);
  ASSERT_EQ(edges.depth_y, 2);
  const auto sample = [](const std::vector<std::uint8_t>& bytes, std::size_t i) {
    return tile_sample(tile_type_int16, bytes.data(), i);
  };
  // Column c of first_columns, image row y: index c * height + y.
  EXPECT_EQ(sample(edges.first_columns, 0), 0);
  EXPECT_EQ(sample(edges.first_columns, 1 * 5 + 4), 401);
  EXPECT_EQ(sample(edges.last_columns, 0), 3);
  EXPECT_EQ(sample(edges.last_columns, 2 * 5 + 1), 105);
  // Row r of first_rows, column x: index r * width + x.
  EXPECT_EQ(sample(edges.first_rows, 0 * 6 + 2), 2);
  EXPECT_EQ(sample(edges.first_rows, 1 * 6 + 5), 105);
  EXPECT_EQ(sample(edges.last_rows, 0), 300);
  EXPECT_EQ(sample(edges.last_rows, 1 * 6 + 5), 405);
}

using test_support::GeometryCase;

class GeneratedSeams : public ::testing::TestWithParam<GeometryCase> {};

// Every seam of a generated block, around the wrap too, fits the overlap
// of its geometry, and the block decides on it.
TEST_P(GeneratedSeams, BlockOfATreeFindsItsGeometry) {
  const auto [geometry, modification, type] = GetParam();
  // Level 6: 8 columns. Columns 7, 0, 1 over rows 1 and 2.
  const std::vector<std::string> entries {"/06/000001/000007.elv", "/06/000001/000000.elv", "/06/000001/000001.elv",
                                          "/06/000002/000007.elv", "/06/000002/000000.elv", "/06/000002/000001.elv"};
  const LayoutResult result = block_layout(entries, false);
  ASSERT_EQ(result.error, LayoutError::none);
  std::vector<TileEdges> edges;
  for (std::int32_t slot = 0; slot < 6; ++slot) {
    const TilePath place = block_place(result.layout, slot / 3, slot % 3);
    edges.push_back(tile_edges(sample::make_sample_tile(
        {place.level, place.lat_index, place.lng_index, type, 34, 30, modification, 11, geometry})));
  }
  const std::int32_t k = sample::geometry_overlap(geometry);
  for (const Axis axis : {Axis::columns, Axis::rows}) {
    const std::vector<Seam> seams = block_seams(result.layout, edges, axis);
    EXPECT_EQ(seams.size(), axis == Axis::columns ? 4u : 3u);
    for (const Seam& seam : seams) EXPECT_NE(seam.fits & (OverlapSet {1} << k), 0u) << seam.slot;
    const AxisOverlap overlap = block_overlap(seams);
    EXPECT_EQ(overlap.k, k);
    EXPECT_EQ(overlap.basis, k == 0 ? OverlapBasis::inconsistent : OverlapBasis::block)
        << overlap_description(overlap, axis);
  }
}

INSTANTIATE_TEST_SUITE_P(Geometries, GeneratedSeams, test_support::geometry_cases(), test_support::geometry_case_name);

// Hand-made neighbours: a flat sea fits every overlap up to the bound, and
// a pattern that repeats fits exactly where it repeats.
struct SeamCase {
  const char* name;
  std::int32_t width, padding;
  std::int32_t (*west)(int x, int y);
  std::int32_t (*east)(int x, int y);
  OverlapSet columns;  // fits across the longitude seam west | east
};

void PrintTo(const SeamCase& c, std::ostream* out) { *out << c.name; }

const SeamCase seam_cases[] = {
    {"flat_sea", 12, 1, [](int, int) { return 0; }, [](int, int) { return 0; }, set_of({1, 2, 3})},
    {"flat_sea_without_padding", 12, 0, [](int, int) { return 0; }, [](int, int) { return 0; }, set_of({1})},
    // Columns are numbered on one grid: the east tile starts 10 columns on.
    {"stride_10_of_12", 12, 1, [](int x, int y) { return 7 * x + 1000 * y; },
     [](int x, int y) { return 7 * (x + 10) + 1000 * y; }, set_of({2})},
    {"stride_11_of_12", 12, 1, [](int x, int y) { return 7 * x + 1000 * y; },
     [](int x, int y) { return 7 * (x + 11) + 1000 * y; }, set_of({1})},
    {"side_by_side", 12, 1, [](int x, int y) { return 7 * x + 1000 * y; },
     [](int x, int y) { return 7 * (x + 12) + 1000 * y; }, set_of({})},
    // Period 2 across the seam: k = 1 and k = 3 both fit, k = 2 does not.
    {"alternating_columns", 12, 1, [](int x, int) { return x % 2; }, [](int x, int) { return (x + 1) % 2; },
     set_of({1, 3})},
    {"one_row_differs", 12, 1, [](int x, int y) { return 7 * x + (y == 3 && x == 11 ? 1 : 0); },
     [](int x, int) { return 7 * (x + 11); }, set_of({})},
};

class HandMadeSeams : public ::testing::TestWithParam<SeamCase> {};

TEST_P(HandMadeSeams, FitExactlyWhereTheColumnsRepeat) {
  const SeamCase& c = GetParam();
  for (const std::int32_t type : {tile_type_int16, 8}) {
    const TileEdges west = tile_edges(made_tile(type, c.width, 7, c.padding, c.west));
    const TileEdges east = tile_edges(made_tile(type, c.width, 7, c.padding, c.east));
    EXPECT_EQ(seam_overlaps(west, east, Axis::columns), c.columns) << type;
    // The same tiles turned a quarter: the seam runs across latitude.
    const TileEdges north = tile_edges(made_tile(type, 7, c.width, c.padding, [&c](int x, int y) { return c.west(y, x); }));
    const TileEdges south = tile_edges(made_tile(type, 7, c.width, c.padding, [&c](int x, int y) { return c.east(y, x); }));
    EXPECT_EQ(seam_overlaps(north, south, Axis::rows), c.columns) << type;
  }
}

INSTANTIATE_TEST_SUITE_P(Edges, HandMadeSeams, ::testing::ValuesIn(seam_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SeamOverlaps, TilesOfAnotherShapeOnlyStandSideBySide) {
  const auto flat = [](int, int) { return 0; };
  const TileEdges base = tile_edges(made_tile(tile_type_int16, 12, 7, 1, flat));
  EXPECT_EQ(seam_overlaps(base, tile_edges(made_tile(8, 12, 7, 1, flat)), Axis::columns), only_side_by_side);
  EXPECT_EQ(seam_overlaps(base, tile_edges(made_tile(tile_type_int16, 12, 8, 1, flat)), Axis::columns),
            only_side_by_side);
  ElevationTile short_data = made_tile(tile_type_int16, 12, 7, 1, flat);
  short_data.data.resize(10);
  EXPECT_EQ(seam_overlaps(base, tile_edges(short_data), Axis::columns), only_side_by_side);
}

struct DecisionCase {
  const char* name;
  std::vector<OverlapSet> seams;
  std::int32_t k;
  OverlapBasis basis;
  OverlapSet candidates;
  std::int32_t largest;
};

void PrintTo(const DecisionCase& c, std::ostream* out) { *out << c.name; }

const DecisionCase decision_cases[] = {
    {"no_seam", {}, 0, OverlapBasis::no_seam, only_side_by_side, 0},
    {"one_fits_every_seam", {set_of({1}), set_of({1, 2, 3}), set_of({1, 3})}, 1, OverlapBasis::block, set_of({1}), 1},
    {"the_largest_common_is_not_enough", {set_of({1, 3}), set_of({1, 2, 3})}, 1, OverlapBasis::undecided,
     set_of({1, 3}), 3},
    {"one_seam_disagrees", {set_of({2}), set_of({2}), set_of({1})}, 0, OverlapBasis::inconsistent,
     only_side_by_side, 0},
    {"side_by_side_everywhere", {set_of({}), set_of({})}, 0, OverlapBasis::inconsistent, only_side_by_side, 0},
    {"flat_block", {set_of({1, 2, 3}), set_of({1, 2, 3})}, 1, OverlapBasis::undecided, set_of({1, 2, 3}), 3},
    {"only_the_padding_copy", {set_of({2}), set_of({2, 3})}, 2, OverlapBasis::block, set_of({2}), 2},
};

class BlockDecision : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(BlockDecision, TakesWhatEverySeamFits) {
  const DecisionCase& c = GetParam();
  std::vector<Seam> seams;
  for (const OverlapSet fits : c.seams) seams.push_back({0, fits});
  const AxisOverlap overlap = block_overlap(seams);
  EXPECT_EQ(overlap.k, c.k);
  EXPECT_EQ(overlap.basis, c.basis);
  EXPECT_EQ(overlap.candidates, c.candidates);
  EXPECT_EQ(overlap.largest, c.largest);
}

INSTANTIATE_TEST_SUITE_P(Seams, BlockDecision, ::testing::ValuesIn(decision_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NarrowOverlap, FurtherPairsDecideOneAfterAnother) {
  const Seam flat[] = {{0, set_of({1, 2, 3})}};
  AxisOverlap overlap = block_overlap(flat);
  const TilePath a {6, 3, 1}, b {6, 3, 2}, c {6, 3, 3}, d {6, 3, 4};
  // A pair fitting none of the candidates (an edited seam elsewhere) tells nothing.
  EXPECT_FALSE(narrow_overlap(overlap, only_side_by_side, a, b));
  EXPECT_EQ(overlap.candidates, set_of({1, 2, 3}));
  // Another flat pair leaves all three.
  EXPECT_FALSE(narrow_overlap(overlap, set_of({1, 2, 3}), a, b));
  EXPECT_FALSE(narrow_overlap(overlap, set_of({2, 3}), b, c));
  EXPECT_EQ(overlap.k, 2);
  EXPECT_EQ(overlap.basis, OverlapBasis::undecided);
  EXPECT_TRUE(narrow_overlap(overlap, set_of({1, 3}), c, d));
  EXPECT_EQ(overlap.k, 3);
  EXPECT_EQ(overlap.basis, OverlapBasis::pair);
  ASSERT_TRUE(overlap.decided_by);
  EXPECT_EQ(overlap.decided_by->first.lng_index, 3);
  EXPECT_EQ(overlap_description(overlap, Axis::columns),
            "kx=3, decided by /06/000003/000003.elv and /06/000003/000004.elv");
  // Decided stays decided.
  EXPECT_TRUE(narrow_overlap(overlap, set_of({1}), a, b));
  EXPECT_EQ(overlap.k, 3);
}

TEST(FurtherPairs, NeighboursOutsideTheBlockNearestFirst) {
  // A 1 x 2 block at level 5 (4 columns): columns 3 and 0 of row 0.
  const std::vector<std::string> entries {"/05/000000/000003.elv", "/05/000000/000000.elv"};
  const BlockLayout layout = block_layout(entries, false).layout;
  const std::vector<TilePath> tree {{5, 0, 0}, {5, 0, 1}, {5, 0, 2}, {5, 0, 3}, {5, 1, 0},
                                    {5, 1, 1}, {5, 1, 3}, {6, 0, 0}, {6, 0, 1}};
  std::vector<std::string> columns;
  for (const auto& [first, second] : further_pairs(layout, tree, Axis::columns))
    columns.push_back(tile_place_entry(first) + " " + tile_place_entry(second));
  // 3 -> 0 of row 0 is the block's own seam; level 6 is another level.
  const std::vector<std::string> expected_columns {
      "/05/000000/000000.elv /05/000000/000001.elv", "/05/000000/000002.elv /05/000000/000003.elv",
      "/05/000000/000001.elv /05/000000/000002.elv", "/05/000001/000000.elv /05/000001/000001.elv",
      "/05/000001/000003.elv /05/000001/000000.elv"};
  EXPECT_EQ(columns, expected_columns);
  std::vector<std::string> rows;
  for (const auto& [first, second] : further_pairs(layout, tree, Axis::rows))
    rows.push_back(tile_place_entry(first) + " " + tile_place_entry(second));
  const std::vector<std::string> expected_rows {"/05/000000/000000.elv /05/000001/000000.elv",
                                                "/05/000000/000003.elv /05/000001/000003.elv",
                                                "/05/000000/000001.elv /05/000001/000001.elv"};
  EXPECT_EQ(rows, expected_rows);
}

// Two tiles on a diagonal with both others missing: only their corner joins them.
TEST(DiagonalConflict, CornersOfLoneDiagonalsAreCompared) {
  const std::vector<std::string> entries {"/06/000001/000001.elv", "/06/000002/000002.elv"};
  const BlockLayout layout = block_layout(entries, true).layout;
  ASSERT_EQ(layout.tiles, (std::vector<std::int32_t> {0, -1, -1, 1}));
  // On one grid with stride 10 (k = 2): corners agree.
  const auto grid = [](int dx, int dy) {
    return [dx, dy](int x, int y) { return 17 * (x + dx) + 301 * (y + dy); };
  };
  std::vector<TileEdges> edges(4);
  edges[0] = tile_edges(made_tile(tile_type_int16, 12, 12, 1, grid(0, 0)));
  edges[3] = tile_edges(made_tile(tile_type_int16, 12, 12, 1, grid(10, 10)));
  EXPECT_FALSE(diagonal_conflict(layout, edges, 2, 2));
  // One sample of the south-east corner differs.
  edges[3] = tile_edges(made_tile(tile_type_int16, 12, 12, 1, [&grid](int x, int y) {
    return x == 1 && y == 1 ? -5 : grid(10, 10)(x, y);
  }));
  const auto conflict = diagonal_conflict(layout, edges, 2, 2);
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->first, 0);
  EXPECT_EQ(conflict->second, 3);
  // Outside the corner it does not matter.
  edges[3] = tile_edges(made_tile(tile_type_int16, 12, 12, 1, [&grid](int x, int y) {
    return x == 2 && y == 1 ? -5 : grid(10, 10)(x, y);
  }));
  EXPECT_FALSE(diagonal_conflict(layout, edges, 2, 2));
  EXPECT_FALSE(diagonal_conflict(layout, edges, 0, 2));

  // The other diagonal: north-east and south-west.
  const std::vector<std::string> other {"/06/000001/000002.elv", "/06/000002/000001.elv"};
  const BlockLayout crossed = block_layout(other, true).layout;
  std::vector<TileEdges> crossed_edges(4);
  crossed_edges[1] = tile_edges(made_tile(8, 12, 12, 1, [](int x, int y) { return (3 * (x + 10) + 5 * y) % 200; }));
  crossed_edges[2] = tile_edges(made_tile(8, 12, 12, 1, [](int x, int y) { return (3 * x + 5 * (y + 10)) % 200; }));
  EXPECT_FALSE(diagonal_conflict(crossed, crossed_edges, 2, 2));
  EXPECT_TRUE(diagonal_conflict(crossed, crossed_edges, 3, 2));
}

}  // namespace
}  // namespace morvet::mosaic
