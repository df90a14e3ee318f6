// The tree around a block: what its seams alone cannot decide is asked of
// the tiles beside it. Shared by the join and the split.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "mosaic/block_layout.h"
#include "mosaic/overlap.h"
#include "pipeline/entry_job.h"

namespace morvet {

// The tiles of the layer at `level`, from its folders.
std::vector<TilePath> tree_places(const JobSettings& settings, std::int32_t level);

// The edges of the tree's tile at `place`, when it can be read and shares
// the block's size, type, padding, scale and offset (`block`).
std::optional<mosaic::TileEdges> tree_tile_edges(const JobSettings& settings, const TilePath& place,
                                                 const ElevationTileHeader& block);

// Narrows an overlap the block's own seams leave open by further pairs of
// the tree, nearest first, until one decides; `places` is filled once, when
// first needed.
void decide_by_tree(const JobSettings& settings, const mosaic::BlockLayout& layout, const ElevationTileHeader& block,
                    mosaic::AxisOverlap& overlap, mosaic::Axis axis, std::optional<std::vector<TilePath>>& places);

// How the block's tiles overlap the tiles just outside it in an axis in
// which the block has no seam of its own (a block one tile tall or wide):
// from the seams between its tiles (`edges` per slot,
// empty where none is known) and their neighbours in the tree, then further
// pairs of the tree.
mosaic::AxisOverlap overlap_with_outside(const JobSettings& settings, const mosaic::BlockLayout& layout,
                                         const ElevationTileHeader& block,
                                         std::span<const std::optional<mosaic::TileEdges>> edges, mosaic::Axis axis);

}  // namespace morvet
