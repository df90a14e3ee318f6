/*
 * Converts tile places to and from their path text, and derives a level's tile counts from one
 * power of two, so columns are twice the rows.
 */
#include "metadata/tile_grid.h"

#include <cmath>
#include <cstdio>
#include <iterator>

#include "metadata/scan.h"

namespace morvet {

double grid_rows(std::int32_t level) { return std::ldexp(1.0, level - 4); }
double grid_columns(std::int32_t level) { return 2.0 * grid_rows(level); }

// The cast truncates: level 3 has half a row and gives 0, level 5 gives 2.
std::int64_t level_rows(std::int32_t level) { return static_cast<std::int64_t>(grid_rows(level)); }
std::int64_t level_columns(std::int32_t level) { return static_cast<std::int64_t>(grid_columns(level)); }

std::optional<TilePath> decode_tile_path(std::string_view entry) {
  const std::string terminated(entry);
  TilePath path {};
  const ScanTarget targets[] = {&path.level, &path.lat_index, &path.lng_index};
  // Matching ends with the third number, so "/05/000000/000003.png" gives 5, 0 and 3 whatever the
  // suffix.
  if (scan_text(terminated.c_str(), "/%d/%d/%d", targets) != std::size(targets)) return std::nullopt;
  return path;
}

std::string tile_level_text(std::int32_t level) {
  char text[16];
  std::snprintf(text, sizeof text, "/%02d", level);
  return text;
}

std::string tile_place_text(const TilePath& place) {
  char text[48];
  // Six digits are a minimum width; even two 11-character numbers fit the buffer.
  std::snprintf(text, sizeof text, "/%06d/%06d", place.lat_index, place.lng_index);
  return tile_level_text(place.level) + text;
}

std::string tile_place_entry(const TilePath& place) { return tile_place_text(place) + ".elv"; }

}  // namespace morvet
