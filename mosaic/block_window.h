// The image of a block: its size, and the window each tile takes in it.
// Neighbouring tiles overlap by kx image columns across longitude seams and
// by ky image rows across latitude seams, so tile (row a, column b) of the
// block lies at image column b * (width - kx) and image row a * (height - ky),
// and every sample several tiles hold appears once in the image. A block
// that holds every column of its level wraps around: its last column meets
// its first, so the image is columns * (width - kx) wide and the last
// column's window runs on from the image's east edge into its first kx
// columns.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace morvet::mosaic {

struct BlockGeometry {
  std::int32_t rows = 0;  // tiles
  std::int32_t columns = 0;
  std::int32_t tile_width = 0;  // samples, padding included
  std::int32_t tile_height = 0;
  std::int32_t kx = 0;  // 0 <= kx < tile_width
  std::int32_t ky = 0;  // 0 <= ky < tile_height
  bool wraps = false;   // the last column's east neighbour is the first column
};

// columns * (tile_width - kx) (+ kx unless the block wraps) and
// rows * (tile_height - ky) + ky.
std::uint64_t image_width(const BlockGeometry& geometry);
std::uint64_t image_height(const BlockGeometry& geometry);

// Whether the image fits a PNG (each side at most 2^31 - 1) and hence the
// 32-bit coordinates below.
bool image_fits_png(const BlockGeometry& geometry);

// Where a tile's window starts; its columns beyond the image's width, in a
// block that wraps, are the image's first columns.
struct TileWindow {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
TileWindow tile_window(const BlockGeometry& geometry, std::int32_t row, std::int32_t column);

// The rows of tiles whose windows hold an image row: one, or two where
// neighbours overlap; first > last outside the image.
struct TileSpan {
  std::int32_t first = 0;
  std::int32_t last = -1;
};
TileSpan tile_rows_at(const BlockGeometry& geometry, std::uint32_t image_row);

// The columns of tiles whose windows hold an image column, west to east
// (the wrapped last column after the first), and the tile column each
// window has there: none outside the image, else one, or two where
// neighbours overlap.
struct ColumnHolders {
  std::int32_t count = 0;
  std::int32_t column[2] = {};
  std::uint32_t tile_x[2] = {};
};
ColumnHolders tile_columns_at(const BlockGeometry& geometry, std::uint32_t image_column);

// A run of one image row that one tile supplies when the block is joined.
struct RowSegment {
  std::uint32_t x = 0;  // image columns x .. x + count - 1
  std::uint32_t count = 0;
  std::int32_t slot = -1;    // row * columns + column of the tile; -1 where no tile holds the run
  std::uint32_t tile_x = 0;  // the tile's image column at x
  std::uint32_t tile_y = 0;  // the tile's image row at this image row
};

// Image row `image_row` as runs from west to east. Where windows overlap,
// the sample comes from the tile nearest the north-west (north before
// south, then west before east, the wrapped last column last) among those
// `tiles` holds (>= 0, as in BlockLayout::tiles); the others hold the same
// samples when the overlaps fit. Runs of no tile are places without a tile
// and not overlapped by one.
std::vector<RowSegment> join_row_segments(const BlockGeometry& geometry, std::span<const std::int32_t> tiles,
                                          std::uint32_t image_row);

// Samples of the block's tiles that a tile of the tree just outside the
// block holds as well, where the tree's tiles overlap as the block's do:
// the outside tile's place relative to the block (row -1 .. rows, column
// -1 .. columns; above, below, beside and at the corners, none beside a
// block that wraps), the block's tile that shares them (its slot) and the
// rectangle they take in each tile's own image.
struct SharedWithOutside {
  std::int32_t row = 0;
  std::int32_t column = 0;
  std::int32_t slot = 0;
  std::uint32_t x = 0;  // in the block's tile
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t outside_x = 0;  // the same samples in the outside tile
  std::uint32_t outside_y = 0;
};
std::vector<SharedWithOutside> shared_with_outside(const BlockGeometry& geometry);

}  // namespace morvet::mosaic
