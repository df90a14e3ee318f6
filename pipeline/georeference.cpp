#include "pipeline/georeference.h"

#include <cstring>
#include <optional>

#include "mosaic/block_layout.h"
#include "mosaic/overlap.h"

namespace morvet {
namespace {

using mosaic::Axis;

// West, east, north, south of `place`; empty where the level has no row.
std::optional<TilePath> neighbour(const TilePath& place, int side) {
  const std::int64_t columns = mosaic::level_columns(place.level);
  TilePath next = place;
  switch (side) {
    case 0: next.lng_index = static_cast<std::int32_t>((place.lng_index + columns - 1) % columns); break;
    case 1: next.lng_index = static_cast<std::int32_t>((place.lng_index + 1) % columns); break;
    case 2:
      if (place.lat_index == 0) return std::nullopt;
      --next.lat_index;
      break;
    default:
      if (place.lat_index + 1 >= mosaic::level_rows(place.level)) return std::nullopt;
      ++next.lat_index;
      break;
  }
  return next;
}

std::optional<TilePath> tile_place(const std::string& entry) {
  const std::optional<TilePath> place = decode_tile_path(entry);
  if (!place || place->level < mosaic::lowest_block_level || place->level > mosaic::highest_block_level)
    return std::nullopt;
  if (place->lat_index < 0 || place->lat_index >= mosaic::level_rows(place->level) || place->lng_index < 0 ||
      place->lng_index >= mosaic::level_columns(place->level))
    return std::nullopt;
  return place;
}

// Neighbours count only where a join would take them into one block with
// the tile: the same grid, and its samples meaning the same heights.
bool agrees(const ElevationTileHeader& a, const ElevationTileHeader& b) {
  return a.width == b.width && a.height == b.height && a.type == b.type && a.padding_x == b.padding_x &&
         a.padding_y == b.padding_y && std::memcmp(&a.scale, &b.scale, sizeof a.scale) == 0 &&
         std::memcmp(&a.offset, &b.offset, sizeof a.offset) == 0;
}

std::optional<mosaic::TileEdges> neighbour_edges(const std::string& layer_folder, const TilePath& place,
                                                 const ElevationTileHeader& header) {
  ElevationTile tile;
  if (read_elevation_tile(layer_folder + mosaic::tile_place_entry(place), tile)) return std::nullopt;
  if (!agrees(tile.header, header)) return std::nullopt;
  return mosaic::tile_edges(tile);
}

}  // namespace

std::vector<std::string> neighbour_entries(const std::string& entry) {
  std::vector<std::string> entries;
  if (const std::optional<TilePath> place = tile_place(entry)) {
    for (int side = 0; side < 4; ++side)
      if (const std::optional<TilePath> next = neighbour(*place, side)) entries.push_back(mosaic::tile_place_entry(*next));
  }
  return entries;
}

TileOverlaps neighbour_overlaps(const std::string& layer_folder, const std::string& entry, const ElevationTile& tile) {
  const ElevationTileHeader& header = tile.header;
  std::vector<mosaic::OverlapSet> seams[2];
  if (const std::optional<TilePath> place = tile_place(entry)) {
    const mosaic::TileEdges edges = mosaic::tile_edges(tile);
    for (int side = 0; side < 4; ++side) {
      const std::optional<TilePath> next = neighbour(*place, side);
      if (!next) continue;
      const std::optional<mosaic::TileEdges> other = neighbour_edges(layer_folder, *next, header);
      if (!other) continue;
      // West and north lie before the tile, east and south after it.
      const bool before = side == 0 || side == 2;
      const Axis axis = side < 2 ? Axis::columns : Axis::rows;
      seams[side / 2].push_back(before ? mosaic::seam_overlaps(*other, edges, axis)
                                       : mosaic::seam_overlaps(edges, *other, axis));
    }
  }
  return {mosaic::tile_overlap(seams[0], header.width, header.padding_x),
          mosaic::tile_overlap(seams[1], header.height, header.padding_y)};
}

TileGeoreference tile_georeference(const ElevationTileHeader& header, const TileOverlaps& overlaps,
                                   const ExportedImage& image, bool grayscale) {
  TileGeoreference georeference;
  georeference.overlaps = overlaps;
  const mosaic::GridBounds bounds {header.latmin * radians_to_degrees, header.latmax * radians_to_degrees,
                                   header.lngmin * radians_to_degrees, header.lngmax * radians_to_degrees};
  const mosaic::GeoTransform transform =
      mosaic::grid_geotransform(bounds, header.width, header.height, overlaps.x.k, overlaps.y.k);
  std::optional<mosaic::BandScaling> gray;
  if (grayscale) gray = mosaic::gray_band_scaling(image.range.vmin, image.range.vmax, header.scale, header.offset);
  georeference.world_file = mosaic::world_file_text(transform);
  georeference.gdal_side = mosaic::gdal_side_text(transform, mosaic::samples_are_points(overlaps.x.k, overlaps.y.k), gray);
  return georeference;
}

}  // namespace morvet
