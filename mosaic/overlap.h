// How many edge columns (rows) neighbouring tiles hold in common, found from
// the data: across a seam, overlap k fits when the last k columns of the
// western tile equal the first k columns of its eastern neighbour in every
// row (across latitude seams: the bottom k image rows of the northern tile
// and the top k image rows of the southern one). Samples are compared as
// stored, so no-data equals no-data.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "metadata/tile_metadata.h"
#include "mosaic/block_layout.h"
#include "tile/elevation_tile.h"

namespace morvet::mosaic {

// Across longitude seams the overlap is in columns (kx), across latitude
// seams in rows (ky).
enum class Axis { columns, rows };

// The place `step` tiles (-1 or 1) along `axis` from `place` on its level:
// longitudes run on around the level, latitudes end at its first and last
// rows (empty beyond them).
std::optional<TilePath> place_along(const TilePath& place, Axis axis, std::int32_t step);

// Whether a block has no seam of its own in an axis: one tile tall, or one
// tile wide but for a whole level's. Its overlap there is the tree's.
bool without_seam(const BlockLayout& layout, Axis axis);

// Overlaps are looked for up to this many samples.
inline constexpr std::int32_t overlap_limit = 63;

// The largest overlap a tile of `size` samples (padding included) and
// `padding` can have: 2 * padding + 1, what padding can explain; at most
// half the tile, so that only neighbours overlap; at most overlap_limit.
std::int32_t overlap_bound(std::int32_t size, std::int32_t padding);

// Bit k set: overlap k fits. Bit 0 is always set: tiles can stand side by side.
using OverlapSet = std::uint64_t;
inline constexpr OverlapSet only_side_by_side = 1;

// The overlaps k >= 1 of a set, "1, 2, 3".
std::string overlap_list(OverlapSet set);

// The samples of a tile nearest its four sides, as many lines deep as the
// overlap bound of each axis: all the seams are decided on, so a block's
// tiles need to be read only once. Each line is contiguous, samples as
// stored (two bytes for type -16, one otherwise).
struct TileEdges {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t type = 0;
  std::int32_t depth_x = 0;  // columns kept at each side
  std::int32_t depth_y = 0;  // image rows kept at each side
  // first_columns: image columns 0 .. depth_x - 1; last_columns: width -
  // depth_x .. width - 1; each column from the top image row down.
  std::vector<std::uint8_t> first_columns, last_columns;
  // first_rows: image rows 0 .. depth_y - 1 (the top); last_rows: height -
  // depth_y .. height - 1; each row from west to east.
  std::vector<std::uint8_t> first_rows, last_rows;
};

// The edges of a tile with a whole data block (as read), to the depth of
// the overlap bound of its header's size and padding.
TileEdges tile_edges(const ElevationTile& tile);
TileEdges tile_edges(const ElevationTileHeader& header, std::span<const std::uint8_t> data);

// The edges across latitude seams alone, from the image rows at one side of
// a tile of `header`, as stored: its overlap bound of rows, the last ones
// stored (the top image rows) when `top`, else the first ones (the bottom
// image rows). Of no depth when `stored_rows` holds another amount.
TileEdges latitude_edges(const ElevationTileHeader& header, bool top, std::span<const std::uint8_t> stored_rows);

// The sample at image column x, image row y of the tile whose edges these
// are, where it lies in one of the kept lines; null elsewhere.
const std::uint8_t* edge_sample(const TileEdges& edges, std::int32_t x, std::int32_t y);

// The overlaps that fit the seam from `first` (western or northern) to
// `second` (eastern or southern). Tiles of different sizes or types fit
// side by side only.
OverlapSet seam_overlaps(const TileEdges& first, const TileEdges& second, Axis axis);

// The fits of every seam of the block in one axis, each between two tiles
// the block holds (a seam beside a place without a tile says nothing).
// `edges` holds the edges of each place in the order of BlockLayout::tiles;
// places without a tile are skipped.
struct Seam {
  std::int32_t slot = 0;  // the western or northern tile; its neighbour is east or south
  OverlapSet fits = only_side_by_side;
};
std::vector<Seam> block_seams(const BlockLayout& layout, std::span<const TileEdges> edges, Axis axis);

// What decided the overlap of an axis.
enum class OverlapBasis {
  no_seam,       // no two neighbours in this axis: 0
  inconsistent,  // no k >= 1 fits every seam: 0, and copies of edge samples will not follow edits
  block,         // exactly one k >= 1 fits every seam of the block
  pair,          // several fitted the block; a further pair of neighbours in the tree decided
  undecided,     // several fit and nothing decided: the smallest of them
};

struct AxisOverlap {
  std::int32_t k = 0;
  OverlapBasis basis = OverlapBasis::no_seam;
  // The overlaps still possible: fitting every seam (and every further pair
  // that narrowed them); bit 0 always.
  OverlapSet candidates = only_side_by_side;
  // The largest k >= 1 fitting every seam of the block, 0 when none does;
  // taken only when it is the only one.
  std::int32_t largest = 0;
  // For basis pair: the western (northern) and eastern (southern) tile that decided.
  std::optional<std::pair<TilePath, TilePath>> decided_by;
};

// The overlap the block's own seams give.
AxisOverlap block_overlap(std::span<const Seam> seams);

// Narrows an undecided overlap by a further pair of neighbours of the tree
// and the overlaps that fit their seam. A pair that fits none of the
// candidates tells nothing and changes nothing; one that leaves a single
// candidate decides. Returns whether the overlap is decided now (basis is
// not undecided).
bool narrow_overlap(AxisOverlap& overlap, OverlapSet pair_fits, const TilePath& first, const TilePath& second);

// Neighbouring pairs of `places` (tiles of the tree at the block's level;
// any others are ignored) in one axis, both given, not both in the block:
// the pairs narrow_overlap may be asked about, nearest to the block first.
std::vector<std::pair<TilePath, TilePath>> further_pairs(const BlockLayout& layout, std::span<const TilePath> places,
                                                         Axis axis);

// Where windows overlap in both axes, the corner kx x ky of four places is
// held by each tile there. Seams compare only east-west and north-south
// neighbours; the corner of two diagonal tiles is compared through one of
// the other two, unless both are missing. This compares such diagonal
// pairs directly: the first pair (north-west slot, south-east slot, or
// north-east and south-west) whose corner differs, or nothing.
std::optional<std::pair<std::int32_t, std::int32_t>> diagonal_conflict(const BlockLayout& layout,
                                                                       std::span<const TileEdges> edges,
                                                                       std::int32_t kx, std::int32_t ky);

// "k=1 across longitude seams, found on every seam of the block" and the
// like, for the report of a join.
std::string overlap_description(const AxisOverlap& overlap, Axis axis);

}  // namespace morvet::mosaic
