/*
 * Turns a list of tile paths into the smallest rectangle of latitude rows and longitude columns
 * that holds them. block_layout decodes and checks the entries, sorts them, picks the column
 * stretch and fills the tile table through block_slot; block_place names the first place left
 * empty. Those two undo each other, and both take the longitude modulo the level's column count,
 * so a block may run past the last column. A failure carries indexes into the entries, so
 * layout_error_message needs the same list.
 */
#include "mosaic/block_layout.h"

#include <algorithm>
#include <utility>

namespace morvet::mosaic {
namespace {

// The level is tested first, so the row and column counts are asked for only on levels within the
// block limits.
bool on_level(const TilePath& place) {
  if (place.level < lowest_block_level || place.level > highest_block_level) return false;
  return place.lat_index >= 0 && place.lat_index < level_rows(place.level) && place.lng_index >= 0 &&
         place.lng_index < level_columns(place.level);
}

// The first column of the shortest stretch around the circle of `count`
// columns that holds every one of `used` (sorted, distinct), and its length:
// the circle less its longest gap.
std::pair<std::int64_t, std::int64_t> column_stretch(const std::vector<std::int64_t>& used, std::int64_t count) {
  // The gap across column 0 first: it wins ties, so that a block needs to
  // cross from the last column to column 0 only when it is shorter so.
  std::int64_t longest_gap = used.front() + count - used.back() - 1;
  std::int64_t first = used.front();
  for (std::size_t i = 0; i + 1 < used.size(); ++i) {
    // With columns {0, 1, 7} used of 8, the gap across column 0 is 0 + 8 - 7 - 1 = 0 and the one
    // between 1 and 7 is 5. The stretch then starts at 7 and is 8 - 5 = 3 long: 7, 0, 1.
    const std::int64_t gap = used[i + 1] - used[i] - 1;
    if (gap > longest_gap) {
      longest_gap = gap;
      first = used[i + 1];
    }
  }
  return {first, count - longest_gap};
}

struct Located {
  TilePath place;
  std::int32_t entry;
};

LayoutResult failure(LayoutError error, std::int32_t entry, std::int32_t other = -1) {
  LayoutResult result;
  result.error = error;
  result.entry = entry;
  result.other = other;
  return result;
}

}  // namespace

TilePath block_place(const BlockLayout& layout, std::int32_t row, std::int32_t column) {
  // Added in 64 bits, as the sum can pass the 32-bit range before the modulo brings it back.
  const std::int64_t lng = (std::int64_t {layout.lng0} + column) % level_columns(layout.level);
  return {layout.level, layout.lat0 + row, static_cast<std::int32_t>(lng)};
}

std::optional<BlockSlot> block_slot(const BlockLayout& layout, const TilePath& place) {
  if (place.level != layout.level) return std::nullopt;
  const std::int64_t row = std::int64_t {place.lat_index} - layout.lat0;
  const std::int64_t count = level_columns(layout.level);
  // The remainder of a negative difference is negative in C++, hence the second step. With lng0 7
  // of 8 columns, place 1 gives -6, then 2: the third column of the block.
  const std::int64_t column = ((std::int64_t {place.lng_index} - layout.lng0) % count + count) % count;
  if (row < 0 || row >= layout.rows || column >= layout.columns) return std::nullopt;
  return BlockSlot {static_cast<std::int32_t>(row), static_cast<std::int32_t>(column)};
}

LayoutResult block_layout(std::span<const std::string> entries, bool missing_allowed) {
  if (entries.empty()) return failure(LayoutError::no_tiles, -1);
  std::vector<Located> located;
  located.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto entry = static_cast<std::int32_t>(i);
    const std::optional<TilePath> place = decode_tile_path(entries[i]);
    if (!place) return failure(LayoutError::not_a_tile_path, entry);
    if (!on_level(*place)) return failure(LayoutError::outside_level, entry);
    // Earlier entries have all been accepted when this runs, so the front is entry 0, which the
    // failure names as the other tile.
    if (!located.empty() && place->level != located.front().place.level)
      return failure(LayoutError::mixed_levels, entry, 0);
    located.push_back({*place, entry});
  }
  // Row first, then column: duplicates become neighbours for the check below, and front and back
  // hold the northernmost and southernmost rows.
  std::stable_sort(located.begin(), located.end(), [](const Located& a, const Located& b) {
    return std::pair(a.place.lat_index, a.place.lng_index) < std::pair(b.place.lat_index, b.place.lng_index);
  });
  for (std::size_t i = 1; i < located.size(); ++i)
    if (located[i].place.lat_index == located[i - 1].place.lat_index &&
        located[i].place.lng_index == located[i - 1].place.lng_index)
      return failure(LayoutError::same_tile_twice, std::max(located[i].entry, located[i - 1].entry),
                     std::min(located[i].entry, located[i - 1].entry));

  const std::int32_t level = located.front().place.level;
  std::vector<std::int64_t> used;
  for (const Located& l : located) used.push_back(l.place.lng_index);
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  const auto [first_column, columns] = column_stretch(used, level_columns(level));
  const std::int32_t lat0 = located.front().place.lat_index;
  const std::int64_t rows = std::int64_t {located.back().place.lat_index} - lat0 + 1;
  // Tested in 64 bits before the narrowing and the allocation below. Two tiles 100 rows and 50
  // columns apart already span 101 * 51 = 5151 places.
  if (rows * columns > block_tile_limit) {
    LayoutResult result = failure(LayoutError::too_many_tiles, -1);
    result.places = rows * columns;
    return result;
  }

  LayoutResult result;
  BlockLayout& layout = result.layout;
  layout.level = level;
  layout.lat0 = lat0;
  layout.lng0 = static_cast<std::int32_t>(first_column);
  layout.rows = static_cast<std::int32_t>(rows);
  layout.columns = static_cast<std::int32_t>(columns);
  layout.wraps = columns == level_columns(level);
  layout.tiles.assign(static_cast<std::size_t>(rows * columns), -1);
  for (const Located& l : located) {
    // Needs the level, origin and size set above. The slot is never empty here, because the
    // rectangle was built around these very places.
    const std::optional<BlockSlot> slot = block_slot(layout, l.place);
    layout.tiles[static_cast<std::size_t>(slot->row) * static_cast<std::size_t>(layout.columns) +
                 static_cast<std::size_t>(slot->column)] = l.entry;
  }
  if (!missing_allowed) {
    // Slots run row by row, so the first gap reported is the northernmost one. With 3 columns,
    // slot 4 is row 1, column 1.
    for (std::int32_t i = 0; i < layout.rows * layout.columns; ++i) {
      if (layout.tiles[static_cast<std::size_t>(i)] >= 0) continue;
      LayoutResult missing = failure(LayoutError::missing_tile, -1);
      missing.missing = block_place(layout, i / layout.columns, i % layout.columns);
      return missing;
    }
  }
  return result;
}

std::string layout_error_message(const LayoutResult& result, std::span<const std::string> entries) {
  // An index of -1 or one beyond the list yields an empty name instead of a read out of bounds.
  const auto entry = [&entries](std::int32_t i) {
    return i >= 0 && static_cast<std::size_t>(i) < entries.size() ? entries[static_cast<std::size_t>(i)]
                                                                  : std::string();
  };
  switch (result.error) {
    case LayoutError::none: return {};
    case LayoutError::no_tiles: return "no tiles to join";
    case LayoutError::not_a_tile_path:
      return "entry " + entry(result.entry) + " does not name a tile by level, latitude and longitude";
    case LayoutError::outside_level: return "tile " + entry(result.entry) + " lies outside its level";
    case LayoutError::mixed_levels:
      return "tile " + entry(result.entry) + " lies on another level than " + entry(result.other);
    case LayoutError::same_tile_twice:
      return "tile " + entry(result.entry) + " names the same tile as " + entry(result.other);
    case LayoutError::too_many_tiles:
      return "the tiles span " + std::to_string(result.places) + " places, more than the " +
             std::to_string(block_tile_limit) + " a block can hold";
    case LayoutError::missing_tile:
      return "the tiles do not fill a rectangle: tile " + tile_place_entry(result.missing) + " is missing";
  }
  return {};
}

}  // namespace morvet::mosaic
