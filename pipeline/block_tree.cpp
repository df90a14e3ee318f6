/*
 * Settles how the tiles of a block overlap by consulting the layer's other tiles on disk. For an
 * axis without a seam inside the block, seams with tiles just outside are built and put to a vote,
 * and the overlaps fitting the most seams become one combined seam. If that leaves the overlap
 * undecided, the level's folders are listed and further pairs are compared until one settles it.
 * Tiles that can't be read or don't match the block's header are passed over, so the result may
 * stay undecided.
 */
#include "pipeline/block_tree.h"

#include <filesystem>
#include <system_error>

#include "mosaic/block_record.h"

namespace morvet {

std::vector<TilePath> tree_places(const JobSettings& settings, std::int32_t level) {
  std::vector<TilePath> places;
  const std::string level_name = tile_level_text(level);
  namespace fs = std::filesystem;
  std::error_code error;
  // A level folder that can't be opened sets the error and yields an empty list rather than an
  // exception.
  for (fs::directory_iterator rows(settings.layer_folder + level_name, error), end; !error && rows != end;
       rows.increment(error)) {
    // Kept apart from the outer error, so a stray file or unreadable folder among the rows loses
    // only its own tiles.
    std::error_code inner;
    for (fs::directory_iterator tiles(rows->path(), inner); !inner && tiles != end; tiles.increment(inner)) {
      const std::string name = tiles->path().filename().string();
      if (!name.ends_with(".elv")) continue;
      const std::string entry = level_name + "/" + rows->path().filename().string() + "/" + name;
      if (const std::optional<TilePath> place = decode_tile_path(entry); place && place->level == level)
        places.push_back(*place);
    }
  }
  return places;
}

std::optional<mosaic::TileEdges> tree_tile_edges(const JobSettings& settings, const TilePath& place,
                                                 const ElevationTileHeader& block) {
  ElevationTile tile;
  if (read_elevation_tile(settings.layer_folder + tile_place_entry(place), tile)) return std::nullopt;
  if (mosaic::differing_field(tile.header, block) != mosaic::SharedField::none) return std::nullopt;
  return mosaic::tile_edges(tile);
}

void decide_by_tree(const JobSettings& settings, const mosaic::BlockLayout& layout, const ElevationTileHeader& block,
                    mosaic::AxisOverlap& overlap, mosaic::Axis axis, std::optional<std::vector<TilePath>>& places) {
  // Returning here spares a decided overlap the folder listing and the tile reads.
  if (overlap.basis != mosaic::OverlapBasis::undecided) return;
  if (!places) places = tree_places(settings, layout.level);
  for (const auto& [first, second] : mosaic::further_pairs(layout, *places, axis)) {
    const std::optional<mosaic::TileEdges> a = tree_tile_edges(settings, first, block);
    // The second tile is read only if the first was usable.
    const std::optional<mosaic::TileEdges> b = a ? tree_tile_edges(settings, second, block) : std::nullopt;
    if (!b) continue;
    if (mosaic::narrow_overlap(overlap, mosaic::seam_overlaps(*a, *b, axis), first, second)) return;
  }
}

mosaic::AxisOverlap overlap_with_outside(const JobSettings& settings, const mosaic::BlockLayout& layout,
                                         const ElevationTileHeader& block,
                                         std::span<const std::optional<mosaic::TileEdges>> edges, mosaic::Axis axis) {
  const bool rows = axis == mosaic::Axis::rows;
  std::vector<mosaic::Seam> seams;
  for (std::int32_t r = 0; r < layout.rows; ++r) {
    for (std::int32_t c = 0; c < layout.columns; ++c) {
      const std::optional<mosaic::TileEdges>& tile = edges[static_cast<std::size_t>(r * layout.columns + c)];
      if (!tile) continue;
      // The neighbours before and after the block in the axis, where they lie outside it.
      for (const std::int32_t side : {-1, 1}) {
        // Only steps that leave the block count: with three rows, row 0 asks for side -1, row 2
        // for side 1 and row 1 for neither.
        if (rows ? (r + side >= 0 && r + side < layout.rows) : (c + side >= 0 && c + side < layout.columns)) continue;
        const std::optional<TilePath> there = mosaic::place_along(mosaic::block_place(layout, r, c), axis, side);
        if (!there || mosaic::block_slot(layout, *there)) continue;
        const std::optional<mosaic::TileEdges> outside = tree_tile_edges(settings, *there, block);
        if (!outside) continue;
        // The tile that comes first along the axis is passed first, so the outside tile leads only
        // on side -1.
        seams.push_back({0, side < 0 ? mosaic::seam_overlaps(*outside, *tile, axis)
                                     : mosaic::seam_overlaps(*tile, *outside, axis)});
      }
    }
  }
  // No tile beside the block in the axis: nothing to tell (no_seam).
  if (seams.empty()) return {};
  // A copy edited since (the very edits the split carries over) must not
  // hide the tree's overlap: the overlaps that fit the most seams are
  // candidates, and the tree decides among several.
  std::int32_t best = 0;
  mosaic::OverlapSet most = mosaic::only_side_by_side;
  for (std::int32_t k = 1; k <= mosaic::overlap_limit; ++k) {
    std::int32_t fitting = 0;
    for (const mosaic::Seam& seam : seams) fitting += (seam.fits >> k & 1) != 0;
    // The zero test is needed because best starts at 0, where an overlap fitting no seam would
    // otherwise tie and be added.
    if (fitting == 0 || fitting < best) continue;
    // A higher count drops the earlier candidates, while a tie joins them: counts of 2, 3 and 3
    // for k = 1, 2 and 3 leave 2 and 3.
    if (fitting > best) most = mosaic::only_side_by_side;
    best = fitting;
    most |= mosaic::OverlapSet {1} << k;
  }
  mosaic::AxisOverlap overlap = mosaic::block_overlap(std::vector<mosaic::Seam> {{0, most}});
  // Left unset so that the folders are listed only if the vote was not enough.
  std::optional<std::vector<TilePath>> places;
  decide_by_tree(settings, layout, block, overlap, axis, places);
  return overlap;
}

}  // namespace morvet
