// Synthetic planet trees: smooth seeded terrain in tiles of both sample
// types, for the demo, the tests and the benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tile/elevation_tile.h"

namespace morvet::sample {

struct TileSpec {
  std::int32_t level = 5;
  std::int32_t lat_index = 0;
  std::int32_t lng_index = 0;
  std::int32_t type = tile_type_int16;  // -16, or 8 for 8-bit samples
  std::int32_t width = 258;             // whole stored grid, padding included
  std::int32_t height = 258;
  bool modification_layer = false;  // Elev_mod: small changes with no-data holes
  std::uint64_t seed = 1;
};

// One tile of terrain continuous across neighbouring tiles of the same seed,
// with header statistics evaluated from its samples.
ElevationTile make_sample_tile(const TileSpec& spec);

// "/LL/AAAAAA/BBBBBB.elv"
std::string tile_entry(const TileSpec& spec);

struct TreeSpec {
  std::string root;
  std::uint64_t seed = 1;
  std::int32_t tiles_per_side = 2;  // per level and layer
  std::int32_t tile_size = 258;
};

// Writes Elev and Elev_mod tiles of both types under `root`, and beside
// them the lists "Elev.list" and "Elev_mod.list" of the entries written.
// False after printing what failed.
bool write_sample_tree(const TreeSpec& spec);

}  // namespace morvet::sample
