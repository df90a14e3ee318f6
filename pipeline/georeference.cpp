#include "pipeline/georeference.h"

#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "mosaic/block_layout.h"
#include "mosaic/overlap.h"
#include "platform/platform.h"

namespace morvet {
namespace {

using mosaic::Axis;

enum class Side { west, east, north, south };
constexpr Side sides[] = {Side::west, Side::east, Side::north, Side::south};

// Empty where the level has no row of tiles there.
std::optional<TilePath> neighbour(const TilePath& place, Side side) {
  const bool columns = side == Side::west || side == Side::east;
  const bool before = side == Side::west || side == Side::north;
  return mosaic::place_along(place, columns ? Axis::columns : Axis::rows, before ? -1 : 1);
}

std::optional<TilePath> tile_place(const std::string& entry) {
  const std::optional<TilePath> place = decode_tile_path(entry);
  if (!place || !mosaic::place_on_level(*place)) return std::nullopt;
  return place;
}

// Neighbours count only where a join would take them into one block with
// the tile: the same grid, and its samples meaning the same heights.
bool agrees(const ElevationTileHeader& a, const ElevationTileHeader& b) {
  return a.width == b.width && a.height == b.height && a.type == b.type && a.padding_x == b.padding_x &&
         a.padding_y == b.padding_y && std::memcmp(&a.scale, &b.scale, sizeof a.scale) == 0 &&
         std::memcmp(&a.offset, &b.offset, sizeof a.offset) == 0;
}

// The header at the start of `head` where its file holds every sample the
// header asks for and the tile agrees with `header`.
std::optional<ElevationTileHeader> agreeing_header(const platform::FileBytes& head, const ElevationTileHeader& header) {
  if (head.failure || head.bytes.size() < tile_header_bytes) return std::nullopt;
  const ElevationTileHeader other = decode_tile_header(std::span(head.bytes).first<tile_header_bytes>());
  const std::uint64_t samples = std::uint64_t(header.width) * std::uint64_t(header.height);
  if (!agrees(other, header) || head.size - tile_header_bytes < samples * tile_sample_bytes(header.type))
    return std::nullopt;
  return other;
}

// What a seam with the neighbour needs: across latitude seams only the
// rows next to the tile, which lie at one end of the file, so only those
// are read with its header, through one descriptor (an export reads up to
// four neighbours, each as large as its tile).
std::optional<mosaic::TileEdges> neighbour_edges(const std::string& path, Side side, const ElevationTileHeader& header,
                                                 NeighbourEdges* kept) {
  if (kept != nullptr)
    if (std::optional<mosaic::TileEdges> edges = kept->find(path, header)) return edges;
  const std::uint64_t row_bytes = std::uint64_t(header.width) * tile_sample_bytes(header.type);
  const std::uint64_t data_bytes = std::uint64_t(header.height) * row_bytes;
  const std::uint64_t band = std::uint64_t(mosaic::overlap_bound(header.height, header.padding_y)) * row_bytes;
  // Columns run through every row: the whole file, its samples used where
  // they were read. North of the tile: its neighbour's bottom image rows,
  // stored first; south: its top ones, stored last.
  platform::FilePart parts[2] = {{0, tile_header_bytes + data_bytes}, {}};
  std::size_t count = 1;
  if (side == Side::north) {
    parts[0].length = tile_header_bytes + band;
  } else if (side == Side::south) {
    parts[0].length = tile_header_bytes;
    parts[1] = {tile_header_bytes + data_bytes - band, band};
    count = 2;
  }
  platform::FileBytes file = platform::read_file_parts(path, std::span(parts, count));
  const std::optional<ElevationTileHeader> other = agreeing_header(file, header);
  std::uint64_t wanted = 0;
  for (std::size_t i = 0; i < count; ++i) wanted += parts[i].length;
  if (!other || file.bytes.size() != wanted) return std::nullopt;
  const std::span<const std::uint8_t> samples = std::span(file.bytes).subspan(tile_header_bytes);
  if (side == Side::north || side == Side::south) return mosaic::latitude_edges(*other, side == Side::south, samples);
  mosaic::TileEdges edges = mosaic::tile_edges(*other, samples);
  if (kept != nullptr) {
    kept->keep(path, file.stamp, *other, edges);
    if (side == Side::east) kept->keep_file(path, std::move(file));
  }
  return edges;
}

}  // namespace

std::vector<std::string> neighbour_entries(const std::string& entry) {
  std::vector<std::string> entries;
  if (const std::optional<TilePath> place = tile_place(entry)) {
    for (const Side side : sides)
      if (const std::optional<TilePath> next = neighbour(*place, side))
        entries.push_back(tile_place_entry(*next));
  }
  return entries;
}

std::optional<mosaic::TileEdges> NeighbourEdges::find(const std::string& path, const ElevationTileHeader& header) {
  std::optional<Kept> found;
  {
    const std::lock_guard hold(lock_);
    for (const Kept& k : kept_)
      if (k.path == path && agrees(k.header, header)) found = k;
  }
  // Looked at only for a tile kept: most tiles east of an export are not.
  if (!found || platform::file_stamp(path) != found->stamp) return std::nullopt;
  return std::move(found->edges);
}

void NeighbourEdges::keep(const std::string& path, const platform::FileStamp& stamp, const ElevationTileHeader& header,
                          const mosaic::TileEdges& edges) {
  const std::lock_guard hold(lock_);
  if (kept_.size() == capacity) kept_.pop_front();
  kept_.push_back({path, stamp, header, edges});
}

void NeighbourEdges::keep_file(const std::string& path, platform::FileBytes&& file) {
  if (file.bytes.size() > kept_file_limit) return;
  try {
    const std::lock_guard hold(lock_);
    file_path_ = path;
    file_ = std::move(file);
  } catch (const std::bad_alloc&) {
    // Only the time of a second reading is lost.
  }
}

std::optional<platform::FileBytes> NeighbourEdges::take_file(const std::string& path) {
  std::optional<platform::FileBytes> taken;
  {
    const std::lock_guard hold(lock_);
    if (file_path_ != path) return taken;
    taken = std::move(file_);
    file_ = {};
    file_path_.clear();
  }
  if (platform::file_stamp(path) != taken->stamp) taken.reset();
  return taken;
}

TileOverlaps neighbour_overlaps(const std::string& layer_folder, const std::string& entry, const ElevationTile& tile,
                                const platform::FileStamp& stamp, NeighbourEdges* kept) {
  const ElevationTileHeader& header = tile.header;
  std::vector<mosaic::OverlapSet> seams[2];
  if (const std::optional<TilePath> place = tile_place(entry)) {
    const mosaic::TileEdges edges = mosaic::tile_edges(tile);
    // Kept under the name its neighbours look it up by, where the entry
    // names it so.
    if (const std::string name = tile_place_entry(*place); kept != nullptr && entry == name)
      kept->keep(layer_folder + name, stamp, header, edges);
    for (const Side side : sides) {
      const std::optional<TilePath> next = neighbour(*place, side);
      if (!next) continue;
      const std::string path = layer_folder + tile_place_entry(*next);
      const std::optional<mosaic::TileEdges> other = neighbour_edges(path, side, header, kept);
      if (!other) continue;
      // West and north lie before the tile, east and south after it.
      const bool before = side == Side::west || side == Side::north;
      const bool columns = side == Side::west || side == Side::east;
      const Axis axis = columns ? Axis::columns : Axis::rows;
      seams[columns ? 0 : 1].push_back(before ? mosaic::seam_overlaps(*other, edges, axis)
                                              : mosaic::seam_overlaps(edges, *other, axis));
    }
  }
  return {mosaic::tile_overlap(seams[0], header.width, header.padding_x),
          mosaic::tile_overlap(seams[1], header.height, header.padding_y)};
}

Georeference georeference_of(const mosaic::GeoTransform& transform, const TileOverlaps& overlaps,
                             const std::optional<mosaic::BandScaling>& gray) {
  Georeference georeference;
  georeference.overlaps = overlaps;
  georeference.world_file = mosaic::world_file_text(transform);
  const bool points = mosaic::samples_are_points(overlaps.x.k, overlaps.y.k);
  georeference.gdal_side = mosaic::gdal_side_text(transform, points, gray);
  return georeference;
}

Georeference tile_georeference(const ElevationTileHeader& header, const TileOverlaps& overlaps,
                               const ExportedImage& image, bool grayscale) {
  const mosaic::GridBounds bounds {header.latmin * radians_to_degrees, header.latmax * radians_to_degrees,
                                   header.lngmin * radians_to_degrees, header.lngmax * radians_to_degrees};
  const mosaic::GeoTransform transform =
      mosaic::grid_geotransform(bounds, header.width, header.height, overlaps.x.k, overlaps.y.k);
  std::optional<mosaic::BandScaling> gray;
  if (grayscale) gray = mosaic::gray_band_scaling(image.range.vmin, image.range.vmax, header.scale, header.offset);
  return georeference_of(transform, overlaps, gray);
}

namespace {

FileBeside file_beside(const std::string& path, bool (*holds_georeference)(std::string_view)) {
  if (platform::path_kind(path) != platform::PathKind::file) return FileBeside::none;
  const platform::FileBytes file = platform::read_file(path, mosaic::georeference_text_probe);
  if (file.failure) return FileBeside::other;
  const std::string_view text(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size());
  return holds_georeference(text) ? FileBeside::georeference : FileBeside::other;
}

}  // namespace

GeoreferenceBeside georeference_beside(const std::string& png_path) {
  return {file_beside(mosaic::world_file_path(png_path), mosaic::is_world_file_text),
          file_beside(mosaic::gdal_side_path(png_path), mosaic::is_gdal_side_text)};
}

}  // namespace morvet
