// The planet's tree of tiles: its two layers, the grid of tiles at each
// level and the paths that name them. Every other unit asks here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvet {

// The layer folders, exactly as the command line and a block's record name them.
inline constexpr std::string_view elevation_layer_name = "Elev";
inline constexpr std::string_view modification_layer_name = "Elev_mod";
inline std::string_view layer_name(bool modification_layer) {
  return modification_layer ? modification_layer_name : elevation_layer_name;
}

// A tile's place: its level and, at that level, its row from the north and
// its column from longitude -180 degrees.
struct TilePath {
  std::int32_t level, lat_index, lng_index;
};

// Tiles from north to south at `level` (2^(level-4)) and around the planet
// (twice as many), for any level from 4 on (from level 1028 on they are
// infinite): the one division of the planet that bounds and names share.
double grid_rows(std::int32_t level);
double grid_columns(std::int32_t level);

// The same as integers, for levels 4 to 61.
std::int64_t level_rows(std::int32_t level);
std::int64_t level_columns(std::int32_t level);

// "/<level>/<lat>/<lng>..." relative to the layer folder; empty when the
// three numbers do not convert.
std::optional<TilePath> decode_tile_path(std::string_view entry);

// "/LL", the folder of a level; "/LL/AAAAAA/BBBBBB", the place as the tree's folders and file names write
// it, and the entry of its tile, "/LL/AAAAAA/BBBBBB.elv".
std::string tile_level_text(std::int32_t level);
std::string tile_place_text(const TilePath& place);
std::string tile_place_entry(const TilePath& place);

}  // namespace morvet
