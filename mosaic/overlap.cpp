/*
 * Finds how many edge samples neighbouring tiles hold in common, by comparing their bytes.
 * tile_edges copies the outer lines of a tile, seam_overlaps turns two such copies into a bit set
 * of the overlaps that fit, and block_seams does so for the seams inside a block. block_overlap
 * intersects those sets; if several overlaps survive, further_pairs lists pairs of tiles outside
 * the block whose fits narrow_overlap can use to cut the set down. With kx and ky settled,
 * diagonal_conflict checks the corners that no seam reaches. Edges and tiles are matched by slot,
 * the row-major index into BlockLayout::tiles, so both spans must keep that order.
 */
#include "mosaic/overlap.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <set>
#include <string_view>
#include <tuple>

namespace morvet::mosaic {
namespace {

// A view of lines stored back to back; it owns nothing, so the edges it points into must outlive
// it.
struct Lines {
  const std::uint8_t* data = nullptr;
  std::size_t count = 0;
  std::size_t bytes = 0;  // of one line
  const std::uint8_t* line(std::size_t i) const { return data + i * bytes; }
};

// The lines of both sides numbered so that equal lines get equal numbers:
// a seam of many candidate overlaps then costs one pass over its lines,
// also where every line is the same (an ocean at sea level).
std::vector<std::int32_t> line_classes(const Lines& a, const Lines& b) {
  // Keeps the first line seen of a class as its representative; later lines are compared with that
  // one alone.
  struct Class {
    const std::uint8_t* line;
    std::size_t hash;
  };
  std::vector<Class> classes;
  std::vector<std::int32_t> numbers;
  numbers.reserve(a.count + b.count);
  // The lines of `a` are numbered before those of `b`, so b's line j is found at a.count + j,
  // which seam_overlaps relies on. Lines A B against B C give 0 1 1 2.
  for (const Lines* side : {&a, &b}) {
    for (std::size_t i = 0; i < side->count; ++i) {
      const std::uint8_t* line = side->line(i);
      const std::size_t hash =
          std::hash<std::string_view> {}(std::string_view(reinterpret_cast<const char*>(line), side->bytes));
      std::int32_t number = -1;
      // The hash spares most of the byte comparisons, and memcmp has the last word, so two
      // different lines with one hash still get different numbers. The linear search stays short
      // because seam_overlaps passes at most overlap_limit lines a side.
      for (std::size_t c = 0; c < classes.size() && number < 0; ++c)
        if (classes[c].hash == hash && std::memcmp(classes[c].line, line, side->bytes) == 0)
          number = static_cast<std::int32_t>(c);
      if (number < 0) {
        number = static_cast<std::int32_t>(classes.size());
        classes.push_back({line, hash});
      }
      numbers.push_back(number);
    }
  }
  return numbers;
}

std::size_t slot_of(const BlockLayout& layout, std::int32_t row, std::int32_t column) {
  return static_cast<std::size_t>(row) * static_cast<std::size_t>(layout.columns) + static_cast<std::size_t>(column);
}

// A negative entry in the layout marks a place without a tile.
bool present(const BlockLayout& layout, std::size_t slot) { return layout.tiles[slot] >= 0; }

// Rows `first_row` .. + ky - 1 and columns `first_column` .. + kx - 1 of
// lines that are whole image rows.
bool same_corner(const TileEdges& a, const std::vector<std::uint8_t>& a_rows, std::int32_t a_row,
                 std::int32_t a_column, const std::vector<std::uint8_t>& b_rows, std::int32_t b_row,
                 std::int32_t b_column, std::int32_t kx, std::int32_t ky) {
  // The sample size and line length are taken from `a` for both sides, so the caller must have
  // checked that width and type agree.
  const std::size_t sample = tile_sample_bytes(a.type);
  const std::size_t line = static_cast<std::size_t>(a.width) * sample;
  for (std::int32_t i = 0; i < ky; ++i) {
    const std::uint8_t* p = a_rows.data() + static_cast<std::size_t>(a_row + i) * line +
                            static_cast<std::size_t>(a_column) * sample;
    const std::uint8_t* q = b_rows.data() + static_cast<std::size_t>(b_row + i) * line +
                            static_cast<std::size_t>(b_column) * sample;
    if (std::memcmp(p, q, static_cast<std::size_t>(kx) * sample) != 0) return false;
  }
  return true;
}

// Steps from a run of `span` columns to the column `offset` east of its first, on a ring of
// `count`: 0 inside the run, else the shorter way round. With span 2 and count 8, offset 3 gives
// min(2, 5) = 2 and offset 7 gives min(6, 1) = 1.
std::int64_t circular_distance(std::int64_t offset, std::int64_t span, std::int64_t count) {
  if (offset < span) return 0;
  return std::min(offset - (span - 1), count - offset);
}

// How far a place lies from the block, in tiles, in the farther axis.
std::int64_t distance_to_block(const BlockLayout& layout, const TilePath& place) {
  const std::int64_t last_row = std::int64_t {layout.lat0} + layout.rows - 1;
  const std::int64_t rows = std::max<std::int64_t>({0, layout.lat0 - std::int64_t {place.lat_index},
                                                    std::int64_t {place.lat_index} - last_row});
  const std::int64_t count = level_columns(layout.level);
  // The remainder of a negative number is negative in C++, hence the second turn: column 0 seen
  // from lng0 = 7 on 8 columns gives -7, then 1, one column east.
  const std::int64_t offset = ((std::int64_t {place.lng_index} - layout.lng0) % count + count) % count;
  return std::max(rows, circular_distance(offset, layout.columns, count));
}

}  // namespace

std::string overlap_list(OverlapSet set) {
  std::string text;
  // Starts at 1 because bit 0 is set in every set and says nothing; a set with that bit alone
  // gives an empty text. The limit of 63 is also the highest bit an OverlapSet has.
  for (std::int32_t k = 1; k <= overlap_limit; ++k) {
    if ((set >> k & 1) == 0) continue;
    if (!text.empty()) text += ", ";
    text += std::to_string(k);
  }
  return text;
}

bool without_seam(const BlockLayout& layout, Axis axis) {
  // A single column that wraps does have a seam: its east edge meets its own west edge.
  return axis == Axis::rows ? layout.rows == 1 : layout.columns == 1 && !layout.wraps;
}

std::int32_t overlap_bound(std::int32_t size, std::int32_t padding) {
  // Widened to 64 bits so that doubling a large padding cannot overflow; a negative padding counts
  // as 0. Size 65 with padding 1 gives min(3, 32, 63) = 3, and a size of 0 or 1 gives 0, an edge
  // without lines.
  const std::int64_t explained = 2 * std::int64_t {std::max(padding, 0)} + 1;
  return static_cast<std::int32_t>(std::min<std::int64_t>({explained, size / 2, overlap_limit}));
}

TileEdges tile_edges(const ElevationTile& tile) { return tile_edges(tile.header, tile.data); }

// The result holds copies, so `data` may be released afterwards.
TileEdges tile_edges(const ElevationTileHeader& header, std::span<const std::uint8_t> data) {
  TileEdges edges;
  edges.width = header.width;
  edges.height = header.height;
  edges.type = header.type;
  const std::size_t sample = tile_sample_bytes(header.type);
  // Negative sizes become 0 before the cast, which would otherwise turn them into huge counts. The
  // check below divides the data size instead of multiplying the grid's sides, so it cannot
  // overflow, and it divides by at least 1 because the division runs before the test for width 0.
  // Surplus data is accepted.
  const auto width = static_cast<std::size_t>(std::max(header.width, 0));
  const auto height = static_cast<std::size_t>(std::max(header.height, 0));
  // A data block that does not hold the grid gives edges of no depth: nothing fits.
  if (data.size() / sample / std::max<std::size_t>(width, 1) < height || width == 0 || height == 0) return edges;
  edges.depth_x = overlap_bound(header.width, header.padding_x);
  edges.depth_y = overlap_bound(header.height, header.padding_y);
  const std::size_t row_bytes = width * sample;
  // Image row r is stored row height - 1 - r.
  const auto image_row = [&](std::size_t r) { return data.data() + (height - 1 - r) * row_bytes; };
  // Each depth is at most half the side, so the first and last bands do not run into each other
  // and the subtractions from width and height below stay non-negative.
  const auto dx = static_cast<std::size_t>(edges.depth_x);
  const auto dy = static_cast<std::size_t>(edges.depth_y);
  // Columns are stored one after another, not row by row, so that each is a contiguous line that
  // can be hashed and compared whole. With height 4 and two-byte samples, row 2 of column 1 starts
  // at byte (1 * 4 + 2) * 2 = 12.
  edges.first_columns.resize(dx * height * sample);
  edges.last_columns.resize(dx * height * sample);
  // One pass down the rows, each sample's bytes copied as they stand.
  for (std::size_t r = 0; r < height; ++r) {
    const std::uint8_t* row = image_row(r);
    for (std::size_t c = 0; c < dx; ++c) {
      for (std::size_t b = 0; b < sample; ++b) {
        edges.first_columns[(c * height + r) * sample + b] = row[c * sample + b];
        edges.last_columns[(c * height + r) * sample + b] = row[(width - dx + c) * sample + b];
      }
    }
  }
  edges.first_rows.resize(dy * row_bytes);
  edges.last_rows.resize(dy * row_bytes);
  for (std::size_t r = 0; r < dy; ++r) {
    std::memcpy(&edges.first_rows[r * row_bytes], image_row(r), row_bytes);
    std::memcpy(&edges.last_rows[r * row_bytes], image_row(height - dy + r), row_bytes);
  }
  return edges;
}

// Fills only one band of rows and leaves depth_x at 0. The result therefore serves seam_overlaps
// across latitude seams only: as `second` when `top`, as `first` otherwise.
TileEdges latitude_edges(const ElevationTileHeader& header, bool top, std::span<const std::uint8_t> stored_rows) {
  TileEdges edges;
  edges.width = header.width;
  edges.height = header.height;
  edges.type = header.type;
  if (header.width < 1 || header.height < 1) return edges;
  const std::size_t row_bytes = static_cast<std::size_t>(header.width) * tile_sample_bytes(header.type);
  const std::int32_t depth = overlap_bound(header.height, header.padding_y);
  const auto d = static_cast<std::size_t>(depth);
  if (stored_rows.size() != d * row_bytes) return edges;
  // Set only once the amount of data is known to match; until then the depth of 0 makes
  // seam_overlaps answer side by side only.
  edges.depth_y = depth;
  std::vector<std::uint8_t>& lines = top ? edges.first_rows : edges.last_rows;
  lines.resize(d * row_bytes);
  // Stored rows run from the south, so either way the band's last row is
  // the first image row it holds.
  for (std::size_t r = 0; r < d; ++r)
    std::memcpy(&lines[r * row_bytes], stored_rows.data() + (d - 1 - r) * row_bytes, row_bytes);
  return edges;
}

// The pointer leads into the vectors of `e` and lasts as long as they do. Rows are tried before
// columns; a corner sample lies in both bands with the same bytes, so the order does not change
// the value found.
const std::uint8_t* edge_sample(const TileEdges& e, std::int32_t x, std::int32_t y) {
  if (x < 0 || y < 0 || x >= e.width || y >= e.height) return nullptr;
  const std::size_t sample = tile_sample_bytes(e.type);
  const auto row_bytes = static_cast<std::size_t>(e.width) * sample;
  if (y < e.depth_y) return e.first_rows.data() + static_cast<std::size_t>(y) * row_bytes + static_cast<std::size_t>(x) * sample;
  if (y >= e.height - e.depth_y)
    return e.last_rows.data() + static_cast<std::size_t>(y - (e.height - e.depth_y)) * row_bytes +
           static_cast<std::size_t>(x) * sample;
  // In the column bands x picks the line and y the sample within it, the reverse of the row bands.
  const auto column_bytes = static_cast<std::size_t>(e.height) * sample;
  if (x < e.depth_x) return e.first_columns.data() + static_cast<std::size_t>(x) * column_bytes + static_cast<std::size_t>(y) * sample;
  if (x >= e.width - e.depth_x)
    return e.last_columns.data() + static_cast<std::size_t>(x - (e.width - e.depth_x)) * column_bytes +
           static_cast<std::size_t>(y) * sample;
  return nullptr;
}

OverlapSet seam_overlaps(const TileEdges& first, const TileEdges& second, Axis axis) {
  if (first.width != second.width || first.height != second.height || first.type != second.type)
    return only_side_by_side;
  const bool columns = axis == Axis::columns;
  // Tiles of one size may still differ in padding and so in depth; only overlaps that both sides
  // hold lines for can be tested.
  const std::int32_t depth = std::min(columns ? first.depth_x : first.depth_y, columns ? second.depth_x : second.depth_y);
  if (depth <= 0) return only_side_by_side;
  const std::size_t sample = tile_sample_bytes(first.type);
  const std::size_t line = static_cast<std::size_t>(columns ? first.height : first.width) * sample;
  const auto d = static_cast<std::size_t>(depth);
  // The deepest `d` lines of each side, the outermost last in `a` and first in `b`.
  const std::vector<std::uint8_t>& a_lines = columns ? first.last_columns : first.last_rows;
  const std::vector<std::uint8_t>& b_lines = columns ? second.first_columns : second.first_rows;
  const std::size_t a_depth = static_cast<std::size_t>(columns ? first.depth_x : first.depth_y);
  const Lines a {a_lines.data() + (a_depth - d) * line, d, line};
  const Lines b {b_lines.data(), d, line};
  const std::vector<std::int32_t> numbers = line_classes(a, b);

  OverlapSet fits = only_side_by_side;
  // Tests whether a's last k lines equal b's first k in order: for d = 3 and k = 2, entries 1 and
  // 2 against 3 and 4. Each k needs its own test, since a fit at 2 does not imply one at 1, while
  // uniform edges fit at every k.
  for (std::size_t k = 1; k <= d; ++k) {
    bool fit = true;
    for (std::size_t j = 0; j < k && fit; ++j) fit = numbers[d - k + j] == numbers[d + j];
    if (fit) fits |= OverlapSet {1} << k;
  }
  return fits;
}

std::vector<Seam> block_seams(const BlockLayout& layout, std::span<const TileEdges> edges, Axis axis) {
  std::vector<Seam> seams;
  // Only the axis being searched loses a row or column, as n tiles in line have n - 1 seams
  // between them; the other axis is walked in full.
  const std::int32_t rows = axis == Axis::rows ? layout.rows - 1 : layout.rows;
  // Around the level the last column meets the first as well.
  const std::int32_t columns = axis == Axis::columns && !layout.wraps ? layout.columns - 1 : layout.columns;
  for (std::int32_t r = 0; r < rows; ++r) {
    for (std::int32_t c = 0; c < columns; ++c) {
      const std::size_t slot = slot_of(layout, r, c);
      // The modulo matters only for a layout that wraps, where it leads from the last column back
      // to column 0.
      const std::size_t next =
          axis == Axis::columns ? slot_of(layout, r, (c + 1) % layout.columns) : slot_of(layout, r + 1, c);
      if (!present(layout, slot) || !present(layout, next)) continue;
      seams.push_back({static_cast<std::int32_t>(slot), seam_overlaps(edges[slot], edges[next], axis)});
    }
  }
  return seams;
}

AxisOverlap block_overlap(std::span<const Seam> seams) {
  AxisOverlap overlap;
  // Without this return the intersection would keep all its starting bits and every overlap would
  // seem to fit.
  if (seams.empty()) return overlap;
  OverlapSet common = ~OverlapSet {0};
  for (const Seam& seam : seams) common &= seam.fits;
  overlap.candidates = common | only_side_by_side;
  // Bit 0 is taken out before judging, as standing side by side always fits and would hide that no
  // real overlap does.
  const OverlapSet joined = common & ~only_side_by_side;
  if (joined == 0) {
    overlap.basis = OverlapBasis::inconsistent;
    return overlap;
  }
  // The lowest and highest bits left are the smallest and largest overlap. Fits 1111 and 1011 in
  // binary share 1011; without bit 0 that is 1010, so k = 1, largest = 3 and the basis is
  // undecided.
  overlap.k = std::countr_zero(joined);
  overlap.largest = std::bit_width(joined) - 1;
  overlap.basis = std::has_single_bit(joined) ? OverlapBasis::block : OverlapBasis::undecided;
  return overlap;
}

bool narrow_overlap(AxisOverlap& overlap, OverlapSet pair_fits, const TilePath& first, const TilePath& second) {
  // Any other basis counts as settled, no_seam and inconsistent included, so such an overlap is
  // returned unchanged.
  if (overlap.basis != OverlapBasis::undecided) return true;
  const OverlapSet joined = overlap.candidates & pair_fits & ~only_side_by_side;
  if (joined == 0) return false;
  // A partial narrowing is kept even when nothing is decided yet, so successive pairs add up.
  // Candidates 1 and 3 with a pair fitting 2 and 3 leave 3 alone, which decides. `largest` is left
  // as the block's own seams gave it.
  overlap.candidates = joined | only_side_by_side;
  overlap.k = std::countr_zero(joined);
  if (!std::has_single_bit(joined)) return false;
  overlap.basis = OverlapBasis::pair;
  overlap.decided_by = std::pair(first, second);
  return true;
}

std::optional<TilePath> place_along(const TilePath& place, Axis axis, std::int32_t step) {
  TilePath next = place;
  if (axis == Axis::columns) {
    const std::int64_t columns = level_columns(place.level);
    // Adding the column count before the second remainder brings a step west of column 0 back into
    // range: -1 on 8 columns becomes 7.
    next.lng_index = static_cast<std::int32_t>(((std::int64_t {place.lng_index} + step) % columns + columns) % columns);
    return next;
  }
  const std::int64_t lat = std::int64_t {place.lat_index} + step;
  if (lat < 0 || lat >= level_rows(place.level)) return std::nullopt;
  next.lat_index = static_cast<std::int32_t>(lat);
  return next;
}

std::vector<std::pair<TilePath, TilePath>> further_pairs(const BlockLayout& layout, std::span<const TilePath> places,
                                                         Axis axis) {
  // The set drops repeated places and orders them by latitude index, then longitude index, so the
  // result does not depend on the order of `places`.
  std::set<std::pair<std::int32_t, std::int32_t>> tree;
  for (const TilePath& place : places)
    if (place.level == layout.level) tree.insert({place.lat_index, place.lng_index});
  struct Candidate {
    std::int64_t distance;
    TilePath first, second;
  };
  std::vector<Candidate> candidates;
  for (const auto& [lat, lng] : tree) {
    const TilePath first {layout.level, lat, lng};
    // Stepping only forwards finds each seam once, from its western or northern tile, the order
    // seam_overlaps expects.
    const std::optional<TilePath> next = place_along(first, axis, 1);
    if (!next) continue;
    const TilePath second = *next;
    if (second.lat_index == first.lat_index && second.lng_index == first.lng_index) continue;  // one column around
    if (!tree.contains({second.lat_index, second.lng_index})) continue;
    // A pair within the block adds nothing here: its seam is the business of block_seams.
    if (block_slot(layout, first) && block_slot(layout, second)) continue;
    // The nearer tile counts, so a pair with one tile in the block has distance 0 and comes before
    // those wholly outside.
    candidates.push_back(
        {std::min(distance_to_block(layout, first), distance_to_block(layout, second)), first, second});
  }
  // Stable, so pairs at equal distance keep the order of the set and the same tree always gives
  // the same list.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; });
  std::vector<std::pair<TilePath, TilePath>> pairs;
  for (const Candidate& c : candidates) pairs.emplace_back(c.first, c.second);
  return pairs;
}

std::optional<std::pair<std::int32_t, std::int32_t>> diagonal_conflict(const BlockLayout& layout,
                                                                       std::span<const TileEdges> edges,
                                                                       std::int32_t kx, std::int32_t ky) {
  // With no overlap in one axis the windows share no corner.
  if (kx <= 0 || ky <= 0) return std::nullopt;
  const std::int32_t columns = layout.wraps ? layout.columns : layout.columns - 1;
  for (std::int32_t r = 0; r + 1 < layout.rows; ++r) {
    for (std::int32_t c = 0; c < columns; ++c) {
      const std::int32_t east = (c + 1) % layout.columns;
      const std::size_t nw = slot_of(layout, r, c);
      const std::size_t ne = slot_of(layout, r, east);
      const std::size_t sw = slot_of(layout, r + 1, c);
      const std::size_t se = slot_of(layout, r + 1, east);
      const auto conflict = [&](std::size_t north, std::size_t south, bool north_is_west) {
        const TileEdges& a = edges[north];
        const TileEdges& b = edges[south];
        // Tiles whose corners cannot be compared, because of their width, type or too few kept
        // rows, count as a conflict rather than as agreeing.
        if (a.width != b.width || a.type != b.type || a.depth_y < ky || b.depth_y < ky || kx > a.width) return true;
        // The corner lies at the facing ends of the rows: with width 10 and kx = 2, columns 8 and
        // 9 of a north-western tile meet columns 0 and 1 of the south-eastern one; for the other
        // diagonal the ends swap.
        const std::int32_t a_column = north_is_west ? a.width - kx : 0;
        const std::int32_t b_column = north_is_west ? 0 : b.width - kx;
        // Skips to the last ky rows of the northern band, which may be deeper than the overlap
        // chosen. Whole rows hold the corner, so the column bands are not needed.
        return !same_corner(a, a.last_rows, a.depth_y - ky, a_column, b.first_rows, 0, b_column, kx, ky);
      };
      // If either of the other two tiles is present, equality passes through it: it shares the
      // corner with both diagonal tiles across ordinary seams.
      if (present(layout, nw) && present(layout, se) && !present(layout, ne) && !present(layout, sw) &&
          conflict(nw, se, true))
        return std::pair(static_cast<std::int32_t>(nw), static_cast<std::int32_t>(se));
      if (present(layout, ne) && present(layout, sw) && !present(layout, nw) && !present(layout, se) &&
          conflict(ne, sw, false))
        return std::pair(static_cast<std::int32_t>(ne), static_cast<std::int32_t>(sw));
    }
  }
  return std::nullopt;
}

std::string overlap_description(const AxisOverlap& overlap, Axis axis) {
  const bool columns = axis == Axis::columns;
  const std::string k = std::string(columns ? "kx=" : "ky=") + std::to_string(overlap.k);
  const std::string seams = columns ? "longitude seam" : "latitude seam";
  switch (overlap.basis) {
    case OverlapBasis::no_seam:
      return k + ": no two neighbouring tiles of the block meet at a " + seams;
    case OverlapBasis::inconsistent: return k + ": no overlap fits every " + seams + " of the block";
    case OverlapBasis::block: return k + ", the one overlap that fits every " + seams + " of the block";
    case OverlapBasis::pair:
      // Reads decided_by unchecked: narrow_overlap sets it together with this basis, and any other
      // code that sets the basis must do the same.
      return k + ", decided by " + tile_place_entry(overlap.decided_by->first) + " and " +
             tile_place_entry(overlap.decided_by->second);
    case OverlapBasis::undecided:
      return k + ", the smallest of " + overlap_list(overlap.candidates) + " that fit every " + seams +
             " of the block; no further pair of tiles decided";
  }
  // Reached only for a value outside the enumeration, as each named basis returns above.
  return k;
}

}  // namespace morvet::mosaic
