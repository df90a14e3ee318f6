// Where the tiles of a block lie: one level of one layer, a rectangle of
// latitude rows by longitude columns, which may run on from the last
// longitude column of the level to column 0.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "metadata/tile_metadata.h"

namespace morvet::mosaic {

// Levels whose rows and columns of tiles fit 32 bits and hold a whole
// tile each (below level 4 a tile spans the planet).
inline constexpr std::int32_t lowest_block_level = 4;
inline constexpr std::int32_t highest_block_level = 33;

// The most tiles one block holds: 64 x 64 tiles, whose record (about 400
// characters a tile) stays well inside what a PNG text chunk can carry.
inline constexpr std::int64_t block_tile_limit = 4096;

struct BlockLayout {
  std::int32_t level = 0;
  std::int32_t lat0 = 0;  // the northernmost row of tiles
  std::int32_t lng0 = 0;  // the westernmost column; the block runs east from it
  std::int32_t rows = 0;
  std::int32_t columns = 0;
  // Per place of the block, row by row from the north and each row from
  // the west: the index of the entry that names it, or -1 where none does.
  std::vector<std::int32_t> tiles;
  // The block holds every column of its level, so that its last column
  // meets its first (see block_window.h).
  bool wraps = false;
};

// The tile at (row, column) of the block, the longitude taken around the planet.
TilePath block_place(const BlockLayout& layout, std::int32_t row, std::int32_t column);

// Where a place lies in the block; empty when outside it.
struct BlockSlot {
  std::int32_t row = 0;
  std::int32_t column = 0;
};
std::optional<BlockSlot> block_slot(const BlockLayout& layout, const TilePath& place);

enum class LayoutError {
  none,
  no_tiles,
  not_a_tile_path,   // `entry` does not decode to level, latitude and longitude
  outside_level,     // `entry` names a level below 4 or above 33, or a row or column the level lacks
  mixed_levels,      // `entry` lies on another level than `other`, the first entry
  same_tile_twice,   // `entry` names the tile `other` names
  too_many_tiles,    // the rectangle holds more than block_tile_limit places
  missing_tile,      // `missing` lies inside the rectangle, but no entry names it
};

struct LayoutResult {
  LayoutError error = LayoutError::none;
  BlockLayout layout;  // complete only without error
  std::int32_t entry = -1;
  std::int32_t other = -1;
  TilePath missing {};
  std::int64_t places = 0;  // for too_many_tiles
};

// The smallest rectangle that holds every entry: rows from the northernmost
// to the southernmost entry, columns along the shortest stretch of the
// planet's circle that holds every entry's longitude (when two stretches
// are as short, the one that does not cross from the last column to column
// 0). Places the entries leave out are an error, unless `missing_allowed`.
LayoutResult block_layout(std::span<const std::string> entries, bool missing_allowed);

// The message for a failed layout, without "error: "; empty without error.
std::string layout_error_message(const LayoutResult& result, std::span<const std::string> entries);

}  // namespace morvet::mosaic
