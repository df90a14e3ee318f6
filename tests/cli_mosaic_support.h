// What the end-to-end tests of -M share: generated trees, their entries,
// the tiles' bytes and samples, and images edited as an editor would.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "samples/sample_tree.h"
#include "support/planet_tree.h"
#include "tile/elevation_tile.h"

namespace morvet::test_support {

// The generated tree: tiles_per_side 2 puts the 16-bit tiles on level 5 and
// the 8-bit ones on level 6, two rows by two columns each (with whole_rows
// every column of each level's rows), the columns crossing from the level's
// last column to column 0.
inline constexpr std::int32_t mosaic_tile_size = 33;
void write_mosaic_tree(const PlanetTree& tree, sample::Geometry geometry, std::int32_t per_side = 2,
                       std::int32_t tile_size = mosaic_tile_size, bool whole_rows = false);

// The entries of one level of a layer, as the tree lists them.
std::vector<std::string> level_entries(const PlanetTree& tree, const std::string& layer, std::int32_t level);

// "planet <layer> <entries...> <options...>"
std::vector<std::string> mosaic_arguments(const std::string& layer, const std::vector<std::string>& entries,
                                          std::vector<std::string> options);

std::map<std::string, std::vector<std::uint8_t>> tile_bytes(const std::filesystem::path& layer,
                                                            const std::vector<std::string>& entries);

ElevationTile read_tile(const std::filesystem::path& path);

// The sample at column x of stored row `stored_row` (0 is the south edge).
std::int32_t sample_at(const ElevationTile& tile, std::int32_t x, std::int32_t stored_row);

// Every sample of a 16-bit tile set to 100.
void flatten(const std::filesystem::path& path);

// Temporary files anywhere below `root`.
std::vector<std::string> temporaries_below(const std::filesystem::path& root);

// Every seam between two neighbouring tiles of a level that overlap by k
// (columns and rows alike), among `entries`, whose shared samples differ:
// "/06/000001/000002.elv|/06/000001/000003.elv" for each.
std::vector<std::string> inconsistent_seams(const std::filesystem::path& layer, const std::vector<std::string>& entries,
                                            std::int32_t k);

}  // namespace morvet::test_support
