// The image of a block: its size, each tile's window, and which tile each
// sample of a joined row comes from, against a plain search over every tile.
#include "mosaic/block_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace morvet::mosaic {
namespace {

struct WindowCase {
  const char* name;
  BlockGeometry geometry;
  std::vector<std::int32_t> tiles;  // as BlockLayout::tiles: -1 where no tile is
  std::uint64_t width, height;
};

void PrintTo(const WindowCase& c, std::ostream* out) { *out << c.name; }

const WindowCase window_cases[] = {
    {"side_by_side", {2, 3, 5, 4, 0, 0}, {0, 1, 2, 3, 4, 5}, 15, 8},
    {"shared_edges", {2, 3, 5, 4, 1, 1}, {0, 1, 2, 3, 4, 5}, 13, 7},
    {"copied_padding", {3, 2, 6, 5, 2, 2}, {0, 1, 2, 3, 4, 5}, 10, 11},
    {"overlap_in_columns_only", {2, 2, 6, 4, 3, 0}, {0, 1, 2, 3}, 9, 8},
    {"missing_north_west", {2, 2, 5, 5, 2, 2}, {-1, 0, 1, 2}, 8, 8},
    {"missing_diagonal", {2, 2, 5, 5, 1, 2}, {0, -1, -1, 1}, 9, 8},
    {"single_tile", {1, 1, 7, 3, 0, 0}, {0}, 7, 3},
    // Every column of a level: the last column's window runs on into the first.
    {"around_the_level", {2, 4, 5, 4, 1, 1, true}, {0, 1, 2, 3, 4, 5, 6, 7}, 16, 7},
    {"around_the_level_padded", {1, 2, 6, 4, 2, 0, true}, {0, 1}, 8, 4},
    {"around_the_level_first_missing", {2, 4, 5, 5, 2, 2, true}, {-1, 0, 1, 2, 3, 4, 5, 6}, 12, 8},
};

// Image column x of the window that starts at x0, or -1 when it holds
// none; a block that wraps sees its image's first columns again past its
// east edge.
std::int64_t column_in_window(const BlockGeometry& g, std::uint32_t x, std::uint32_t x0) {
  const auto width = static_cast<std::uint32_t>(image_width(g));
  for (const std::uint32_t at : {x, g.wraps ? x + width : x}) {
    if (at >= x0 && at < x0 + static_cast<std::uint32_t>(g.tile_width)) return at - x0;
  }
  return -1;
}

// The tile a sample is joined from: the first that holds it, north before
// south, then west before east.
std::int32_t expected_owner(const WindowCase& c, std::uint32_t x, std::uint32_t y) {
  const BlockGeometry& g = c.geometry;
  for (std::int32_t r = 0; r < g.rows; ++r)
    for (std::int32_t col = 0; col < g.columns; ++col) {
      const std::int32_t slot = r * g.columns + col;
      const std::uint32_t x0 = static_cast<std::uint32_t>(col * (g.tile_width - g.kx));
      const std::uint32_t y0 = static_cast<std::uint32_t>(r * (g.tile_height - g.ky));
      if (c.tiles[static_cast<std::size_t>(slot)] >= 0 && column_in_window(g, x, x0) >= 0 && y >= y0 &&
          y < y0 + static_cast<std::uint32_t>(g.tile_height))
        return slot;
    }
  return -1;
}

class BlockWindows : public ::testing::TestWithParam<WindowCase> {};

TEST_P(BlockWindows, JoinedRowsTakeEachSampleFromItsFirstTile) {
  const WindowCase& c = GetParam();
  const BlockGeometry& g = c.geometry;
  ASSERT_EQ(image_width(g), c.width);
  ASSERT_EQ(image_height(g), c.height);
  for (std::uint32_t y = 0; y < c.height; ++y) {
    const std::vector<RowSegment> segments = join_row_segments(g, c.tiles, y);
    std::uint32_t x = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const RowSegment& s = segments[i];
      ASSERT_EQ(s.x, x) << "row " << y;
      ASSERT_GT(s.count, 0u);
      // Neighbouring runs of one tile would have been one run.
      if (i > 0) {
        EXPECT_NE(s.slot, segments[i - 1].slot);
      }
      for (std::uint32_t j = 0; j < s.count; ++j, ++x) {
        ASSERT_EQ(s.slot, expected_owner(c, x, y)) << "column " << x << ", row " << y;
        if (s.slot < 0) continue;
        const TileWindow w = tile_window(g, s.slot / g.columns, s.slot % g.columns);
        EXPECT_EQ(s.tile_x + j, column_in_window(g, x, w.x));
        EXPECT_EQ(s.tile_y, y - w.y);
      }
    }
    EXPECT_EQ(x, c.width) << "row " << y;
  }
}

TEST_P(BlockWindows, SpansListEveryTileWhoseWindowHolds) {
  const WindowCase& c = GetParam();
  const BlockGeometry& g = c.geometry;
  for (std::uint32_t y = 0; y < c.height + 2; ++y) {
    const TileSpan span = tile_rows_at(g, y);
    for (std::int32_t r = 0; r < g.rows; ++r) {
      const TileWindow w = tile_window(g, r, 0);
      EXPECT_EQ(r >= span.first && r <= span.last, y >= w.y && y < w.y + w.height) << "row " << y << ", tile " << r;
    }
  }
  for (std::uint32_t x = 0; x < c.width + 2; ++x) {
    const ColumnHolders holders = tile_columns_at(g, x);
    std::int32_t held = 0;
    for (std::int32_t col = 0; col < g.columns; ++col) {
      const TileWindow w = tile_window(g, 0, col);
      const std::int64_t at = x < c.width ? column_in_window(g, x, w.x) : -1;
      const auto listed = std::find(holders.column, holders.column + holders.count, col) - holders.column;
      ASSERT_EQ(listed < holders.count, at >= 0) << "column " << x << ", tile " << col;
      if (at < 0) continue;
      ++held;
      EXPECT_EQ(holders.tile_x[listed], at) << "column " << x << ", tile " << col;
    }
    EXPECT_EQ(holders.count, held) << "column " << x;
  }
}

INSTANTIATE_TEST_SUITE_P(Geometries, BlockWindows, ::testing::ValuesIn(window_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BlockImage, FitsAPngOnlyUpToItsSideLimit) {
  // 64 tiles of 4096 with no overlap: 262144 columns, far inside.
  EXPECT_TRUE(image_fits_png({64, 64, 4096, 4096, 0, 0}));
  // 64 columns of the widest tile a 2^31 - 1 image holds, and one more sample.
  const std::int32_t widest = 0x7FFFFFFF / 64;
  EXPECT_TRUE(image_fits_png({1, 64, widest, 1, 0, 0}));
  EXPECT_FALSE(image_fits_png({1, 64, widest + 1, 1, 0, 0}));
  EXPECT_FALSE(image_fits_png({64, 1, 1, widest + 1, 0, 0}));
}

}  // namespace
}  // namespace morvet::mosaic
