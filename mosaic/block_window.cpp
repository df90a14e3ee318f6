/*
 * Turns places in a block's grid of tiles into image coordinates and back. Windows start one
 * stride apart, the tile size less the overlap, and tiles_at inverts that for rows and columns
 * alike. join_row_segments builds on it to find which tile supplies each stretch of an image row,
 * while shared_with_outside intersects windows directly. Nothing is kept between calls. The
 * geometry needs at least one row and one column, overlaps smaller than the tile, and an image
 * that passes image_fits_png before the 32-bit coordinates are used.
 */
#include "mosaic/block_window.h"

#include <algorithm>

namespace morvet::mosaic {
namespace {

constexpr std::uint64_t png_side_limit = 0x7FFFFFFF;

// Tiles of `count` whose windows (`size` long, `stride` apart) hold `at`.
TileSpan tiles_at(std::uint64_t at, std::int32_t count, std::int32_t size, std::int32_t stride) {
  const auto s = static_cast<std::uint64_t>(stride);
  // The last window starting at or before `at`, then back while windows still reach it.
  std::int64_t last = static_cast<std::int64_t>(std::min<std::uint64_t>(at / s, static_cast<std::uint64_t>(count - 1)));
  // With 4 windows of 258 at stride 257, position 257 starts at last = 1 and steps back to first =
  // 0, because window 0 ends at 258.
  std::int64_t first = last;
  while (first > 0 && static_cast<std::uint64_t>(first - 1) * s + static_cast<std::uint64_t>(size) > at) --first;
  // The cap at count - 1 lets a position past the final window get this far; the default span has
  // first > last, so loops over it do not run.
  if (static_cast<std::uint64_t>(last) * s + static_cast<std::uint64_t>(size) <= at) return {};
  return {static_cast<std::int32_t>(first), static_cast<std::int32_t>(last)};
}

}  // namespace

// A wrapped block adds no closing kx, as those columns are its first ones again: 4 columns of 258
// with kx = 1 take 1028 image columns, against 1029 without wrapping. Widening before the product
// lets an oversized image be measured instead of overflowing.
std::uint64_t image_width(const BlockGeometry& g) {
  return static_cast<std::uint64_t>(g.columns) * static_cast<std::uint64_t>(g.tile_width - g.kx) +
         static_cast<std::uint64_t>(g.wraps ? 0 : g.kx);
}

std::uint64_t image_height(const BlockGeometry& g) {
  return static_cast<std::uint64_t>(g.rows) * static_cast<std::uint64_t>(g.tile_height - g.ky) +
         static_cast<std::uint64_t>(g.ky);
}

bool image_fits_png(const BlockGeometry& g) {
  return image_width(g) <= png_side_limit && image_height(g) <= png_side_limit;
}

TileWindow tile_window(const BlockGeometry& g, std::int32_t row, std::int32_t column) {
  return {static_cast<std::uint32_t>(column) * static_cast<std::uint32_t>(g.tile_width - g.kx),
          static_cast<std::uint32_t>(row) * static_cast<std::uint32_t>(g.tile_height - g.ky),
          static_cast<std::uint32_t>(g.tile_width), static_cast<std::uint32_t>(g.tile_height)};
}

TileSpan tile_rows_at(const BlockGeometry& g, std::uint32_t image_row) {
  return tiles_at(image_row, g.rows, g.tile_height, g.tile_height - g.ky);
}

ColumnHolders tile_columns_at(const BlockGeometry& g, std::uint32_t image_column) {
  ColumnHolders holders;
  // The wrapped last window reaches past the image width, so tiles_at alone would still report a
  // holder there.
  if (image_column >= image_width(g)) return holders;
  const auto stride = static_cast<std::uint32_t>(g.tile_width - g.kx);
  const TileSpan span = tiles_at(image_column, g.columns, g.tile_width, g.tile_width - g.kx);
  for (std::int32_t c = span.first; c <= span.last; ++c) {
    holders.column[holders.count] = c;
    holders.tile_x[holders.count++] = image_column - static_cast<std::uint32_t>(c) * stride;
  }
  // The last column's window runs on into the first kx columns.
  if (g.wraps && image_column < static_cast<std::uint32_t>(g.kx) && g.columns > 1) {
    // At image column 0 of a wrapped block of 4 tiles with stride 257, column 3 supplies its own
    // column 0 + 257 = 257. A block of one column is left out, or its tile would be listed twice.
    holders.column[holders.count] = g.columns - 1;
    holders.tile_x[holders.count++] = image_column + stride;
  }
  return holders;
}

// With tiles 258 wide, kx = 1 and none missing, the top row gives image columns 0 to 257 from slot
// 0, then 258 to 514 from slot 1, starting at its tile_x 1. An image row below the block gives a
// single run of slot -1.
std::vector<RowSegment> join_row_segments(const BlockGeometry& g, std::span<const std::int32_t> tiles,
                                          std::uint32_t image_row) {
  const TileSpan rows = tile_rows_at(g, image_row);
  const auto stride = static_cast<std::uint32_t>(g.tile_width - g.kx);
  const auto width = static_cast<std::uint32_t>(image_width(g));
  // Between two window edges the tiles holding a column stay the same.
  std::vector<std::uint32_t> edges {0, width};
  for (std::int32_t c = 0; c < g.columns; ++c) {
    edges.push_back(static_cast<std::uint32_t>(c) * stride);
    edges.push_back(static_cast<std::uint32_t>(c) * stride + static_cast<std::uint32_t>(g.tile_width));
  }
  if (g.wraps) edges.push_back(static_cast<std::uint32_t>(g.kx));
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());

  std::vector<RowSegment> segments;
  // A wrapped last window ends beyond the width, so the walk stops there; width is itself an edge,
  // so the runs still cover the whole row.
  for (std::size_t e = 0; e + 1 < edges.size() && edges[e + 1] <= width; ++e) {
    const std::uint32_t x = edges[e];
    const ColumnHolders columns = tile_columns_at(g, x);
    RowSegment segment {x, edges[e + 1] - x, -1, 0, 0};
    // The nesting is the precedence: with rows outside and columns inside, a northern tile wins
    // over a western one.
    for (std::int32_t r = rows.first; r <= rows.last && segment.slot < 0; ++r) {
      for (std::int32_t i = 0; i < columns.count && segment.slot < 0; ++i) {
        const std::int32_t slot = r * g.columns + columns.column[i];
        if (tiles[static_cast<std::size_t>(slot)] < 0) continue;
        const TileWindow window = tile_window(g, r, columns.column[i]);
        segment = {x, segment.count, slot, columns.tile_x[i], image_row - window.y};
      }
    }
    // A run that goes on in the same tile, or in no tile, grows instead.
    if (!segments.empty() && segments.back().slot == segment.slot &&
        (segment.slot < 0 || segments.back().tile_x + segments.back().count == segment.tile_x)) {
      segments.back().count += segment.count;
    } else {
      segments.push_back(segment);
    }
  }
  return segments;
}

// Walks the ring of places around the block. Coordinates are signed because places at -1 start
// below zero: with height 258 and ky = 1, row -1 starts at -257 and meets row 0 in one line, y = 0
// there and outside_y = 257.
std::vector<SharedWithOutside> shared_with_outside(const BlockGeometry& g) {
  std::vector<SharedWithOutside> shared;
  const std::int64_t sx = g.tile_width - g.kx;
  const std::int64_t sy = g.tile_height - g.ky;
  const std::int64_t width = static_cast<std::int64_t>(image_width(g));
  const std::int32_t first_column = g.wraps ? 0 : -1;
  const std::int32_t last_column = g.wraps ? g.columns - 1 : g.columns;
  for (std::int32_t row = -1; row <= g.rows; ++row) {
    for (std::int32_t column = first_column; column <= last_column; ++column) {
      if (row >= 0 && row < g.rows && column >= 0 && column < g.columns) continue;
      const std::int64_t ox = column * sx;
      const std::int64_t oy = row * sy;
      for (std::int32_t r = std::max(row - 1, 0); r <= std::min(row + 1, g.rows - 1); ++r) {
        const std::int64_t y0 = std::max(oy, r * sy);
        const std::int64_t y1 = std::min(oy, r * sy) + g.tile_height;
        // Windows that merely touch, as with ky = 0, give y0 == y1 and share nothing.
        if (y0 >= y1) continue;
        for (std::int32_t c = 0; c < g.columns; ++c) {
          // Around the level a window may meet another one image width away.
          for (const std::int64_t shift : {std::int64_t {0}, width, -width}) {
            if (shift != 0 && !g.wraps) continue;
            // Above column 0 of a wrapped block 1028 wide, column 3 moves from 771 to -257 and so
            // shares its own column 257.
            const std::int64_t tx = c * sx + shift;
            const std::int64_t x0 = std::max(ox, tx);
            const std::int64_t x1 = std::min(ox, tx) + g.tile_width;
            if (x0 >= x1) continue;
            shared.push_back({row, column, r * g.columns + c, static_cast<std::uint32_t>(x0 - tx),
                              static_cast<std::uint32_t>(y0 - r * sy), static_cast<std::uint32_t>(x1 - x0),
                              static_cast<std::uint32_t>(y1 - y0), static_cast<std::uint32_t>(x0 - ox),
                              static_cast<std::uint32_t>(y0 - oy)});
          }
        }
      }
    }
  }
  return shared;
}

}  // namespace morvet::mosaic
