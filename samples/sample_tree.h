// Synthetic planet trees: smooth seeded terrain in tiles of both sample
// types, for the demo, the tests and the benchmarks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "samples/written.h"
#include "tile/elevation_tile.h"

namespace morvet::sample {

// How the tiles of a tree meet their neighbours. The overlap k is the number
// of edge columns (rows) a tile holds in common with its neighbour.
enum class Geometry {
  // The trees of the tests and benchmarks, unchanged: neighbours in a row
  // share their edge column, but rows run the wrong way to meet.
  plain,
  // k = 0: every tile holds samples of its own, none twice.
  apart,
  // k = 1: the edge column and row lie on both sides of a seam.
  shared,
  // k = 2: each tile's padding (one sample wide) holds a copy of its
  // neighbour's first inner column or row.
  padded,
};

// The overlap of a geometry in each axis; 1 for plain (in longitude only).
std::int32_t geometry_overlap(Geometry geometry);

// "plain", "apart", "shared", "padded", and back; empty for any other name.
const char* geometry_name(Geometry geometry);
std::optional<Geometry> geometry_named(std::string_view name);

struct TileSpec {
  std::int32_t level = 5;
  std::int32_t lat_index = 0;
  std::int32_t lng_index = 0;
  std::int32_t type = tile_type_int16;  // -16, or 8 for 8-bit samples
  std::int32_t width = 258;             // whole stored grid, padding included
  std::int32_t height = 258;
  bool modification_layer = false;  // Elev_mod: small changes with no-data holes
  std::uint64_t seed = 1;
  Geometry geometry = Geometry::plain;
};

// One tile of terrain continuous across neighbouring tiles of the same seed,
// with header statistics evaluated from its samples. Except in the plain
// geometry, stored row 0 is the southern edge (image rows run north to
// south, as in the tree), the terrain and the no-data holes repeat around
// the planet, so that the last longitude column meets column 0, and every
// seam holds the overlap of its geometry in both axes.
ElevationTile make_sample_tile(const TileSpec& spec);

// "/LL/AAAAAA/BBBBBB.elv"
std::string tile_entry(const TileSpec& spec);

struct TreeSpec {
  std::string root;
  std::uint64_t seed = 1;
  std::int32_t tiles_per_side = 2;  // per level and layer
  std::int32_t tile_size = 258;
  Geometry geometry = Geometry::plain;
  // Each row holds every longitude column of its level, not tiles_per_side.
  bool whole_rows = false;
};

// Writes Elev and Elev_mod tiles of both types under `root`, and beside
// them the lists "Elev.list" and "Elev_mod.list" of the entries written.
// The plain geometry places the tiles from longitude column 0; the others
// start tiles_per_side / 2 columns west of it, so that the tree's columns
// cross from the last longitude column to column 0 (with one or two tiles
// a side they all lie east of it: column 0, or the last column and 0). With
// whole_rows the 16-bit level's rows hold all of it: with two tiles a side,
// the whole of level 5.
// Stops at the first file it cannot write, and says which.
Written write_sample_tree(const TreeSpec& spec);

}  // namespace morvet::sample
