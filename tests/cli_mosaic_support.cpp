/*
 * Builds sample planet trees for the mosaic tests, picks out their tiles and compares or alters
 * the bytes on disk. A tree is written first; the entries then read from its layer list name tiles
 * for the command line, for byte snapshots and for the seam check. Entries start with a slash and
 * are appended to the layer folder as text. Failures to build a tree or read a tile are reported
 * through gtest, not by a return value.
 */
#include "cli_mosaic_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "metadata/tile_metadata.h"

namespace morvet::test_support {

namespace fs = std::filesystem;

void write_mosaic_tree(const PlanetTree& tree, sample::Geometry geometry, std::int32_t per_side,
                       std::int32_t tile_size, bool whole_rows) {
  sample::TreeSpec spec;
  spec.root = tree.root().string();
  spec.seed = 11;
  spec.tiles_per_side = per_side;
  spec.tile_size = tile_size;
  spec.geometry = geometry;
  spec.whole_rows = whole_rows;
  // A failed ASSERT leaves only this helper, so the calling test runs on unless it checks for the
  // failure itself.
  ASSERT_TRUE(sample::write_sample_tree(spec));
}

std::vector<std::string> level_entries(const PlanetTree& tree, const std::string& layer, std::int32_t level) {
  std::ifstream list(tree.root() / (layer + ".list"));
  char prefix[8];
  // Level 8 gives "/08/", which must stand at the very start of a line to match. A list that
  // cannot be opened yields no entries, so callers should check the count.
  std::snprintf(prefix, sizeof prefix, "/%02d/", level);
  std::vector<std::string> entries;
  for (std::string line; std::getline(list, line);)
    if (line.rfind(prefix, 0) == 0) entries.push_back(line);
  return entries;
}

std::vector<std::string> mosaic_arguments(const std::string& layer, const std::vector<std::string>& entries,
                                          std::vector<std::string> options) {
  std::vector<std::string> all {"planet", layer};
  all.insert(all.end(), entries.begin(), entries.end());
  all.insert(all.end(), options.begin(), options.end());
  return all;
}

std::map<std::string, std::vector<std::uint8_t>> tile_bytes(const fs::path& layer,
                                                            const std::vector<std::string>& entries) {
  std::map<std::string, std::vector<std::uint8_t>> bytes;
  // Joined as strings because the path operator / would take an entry's leading slash as absolute
  // and drop the layer.
  for (const std::string& entry : entries) bytes[entry] = read_bytes(layer.string() + entry);
  return bytes;
}

ElevationTile read_tile(const fs::path& path) {
  ElevationTile tile;
  EXPECT_FALSE(read_elevation_tile(path.string(), tile)) << path;
  return tile;
}

std::int32_t sample_at(const ElevationTile& tile, std::int32_t x, std::int32_t stored_row) {
  // Samples lie row after row: at width 65, x 2 in stored row 1 is index 67.
  return tile_sample(tile.header.type, tile.data.data(),
                     static_cast<std::size_t>(stored_row) * static_cast<std::size_t>(tile.header.width) +
                         static_cast<std::size_t>(x));
}

void flatten(const fs::path& path) {
  ElevationTile tile = read_tile(path);
  // Each pair of bytes becomes 100, 0, which is 100 when read low byte first. Testing i + 1 keeps
  // an empty tile or an odd last byte from being overrun.
  for (std::size_t i = 0; i + 1 < tile.data.size(); i += 2) {
    tile.data[i] = 100;
    tile.data[i + 1] = 0;
  }
  write_tile(path, tile.header, tile.data);
}

std::vector<std::string> temporaries_below(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& file : fs::recursive_directory_iterator(root))
    if (file.path().filename().string().find(".morvet-") != std::string::npos) found.push_back(file.path().string());
  return found;
}

std::vector<std::string> inconsistent_seams(const fs::path& layer, const std::vector<std::string>& entries,
                                            std::int32_t k) {
  std::map<std::pair<std::int32_t, std::int32_t>, std::string> places;
  std::int32_t level = 0;
  for (const std::string& entry : entries) {
    const std::optional<TilePath> place = decode_tile_path(entry);
    if (!place) continue;
    level = place->level;
    places[{place->lat_index, place->lng_index}] = entry;
  }
  // Longitude wraps: level 8 has 32 columns, so the east neighbour of column 31 is column 0.
  const std::int32_t columns = 1 << (level - 3);
  std::vector<std::string> broken;
  for (const auto& [at, entry] : places) {
    const ElevationTile tile = read_tile(layer.string() + entry);
    const std::int32_t w = tile.header.width;
    const std::int32_t h = tile.header.height;
    // East: the last k columns against the neighbour's first k; south: the
    // bottom k image rows (stored rows 0 .. k-1) against its top k.
    const auto east = places.find({at.first, (at.second + 1) % columns});
    // With a single column the wrap leads back to the tile itself, which is no seam.
    if (east != places.end() && east->second != entry) {
      const ElevationTile other = read_tile(layer.string() + east->second);
      // With w 65 and k 2, columns 63 and 64 must equal the neighbour's 0 and 1; both tiles are
      // taken to be the same size.
      bool same = true;
      for (std::int32_t r = 0; r < h && same; ++r)
        for (std::int32_t i = 0; i < k && same; ++i) same = sample_at(tile, w - k + i, r) == sample_at(other, i, r);
      if (!same) broken.push_back(entry + "|" + east->second);
    }
    const auto south = places.find({at.first + 1, at.second});
    if (south != places.end()) {
      const ElevationTile other = read_tile(layer.string() + south->second);
      bool same = true;
      for (std::int32_t c = 0; c < w && same; ++c)
        for (std::int32_t i = 0; i < k && same; ++i) same = sample_at(tile, c, i) == sample_at(other, c, h - k + i);
      if (!same) broken.push_back(entry + "|" + south->second);
    }
  }
  return broken;
}

}  // namespace morvet::test_support
