/*
 * Places a block's image on the globe and writes or recognises the side texts that carry that
 * placement, and works out how far a single tile overlaps its neighbours. Bounds from the tile
 * grid become a transform whose origin is the outer corner of the north-west pixel, and both text
 * writers start from that transform. The overlap half reduces sets of fitting overlaps to one k
 * along with the basis for it, which the description then puts into words.
 */
#include "mosaic/georeference.h"

#include <bit>
#include <charconv>

#include "metadata/number_text.h"

namespace morvet::mosaic {

// The bounds span width - kx spacings, not width, so width must exceed kx and height ky. For
// bounds 0 to 10, width 11 and kx = 1, dx is 1 and x0 is -0.5, which puts the first and last
// column centres on the bounds.
GeoTransform grid_geotransform(const GridBounds& bounds, std::int64_t width, std::int64_t height, std::int32_t kx,
                               std::int32_t ky) {
  GeoTransform transform;
  transform.dx = (bounds.lng_max - bounds.lng_min) / static_cast<double>(width - kx);
  const double spacing_y = (bounds.lat_max - bounds.lat_min) / static_cast<double>(height - ky);
  // Column 0's centre lies (kx - 1) / 2 spacings west of the bound, its
  // west edge half a spacing further.
  transform.x0 = bounds.lng_min - kx * transform.dx / 2;
  transform.y0 = bounds.lat_max + ky * spacing_y / 2;
  // Negative because image rows run south from y0, the north edge.
  transform.dy = -spacing_y;
  return transform;
}

GridBounds block_bounds(const BlockLayout& layout) {
  // Powers of two of degrees: every bound is exact.
  const double lat_span = 180.0 / grid_rows(layout.level);
  const double lng_span = 360.0 / grid_columns(layout.level);
  // Rows count down from the north pole and columns east from -180. With 4 columns in the level,
  // lng0 = 1 and 2 columns give -90 to 90. The sum is widened against 32-bit overflow, and the
  // east bound is not folded back into -180 to 180.
  return {90.0 - (layout.lat0 + layout.rows) * lat_span, 90.0 - layout.lat0 * lat_span,
          -180.0 + layout.lng0 * lng_span, -180.0 + (std::int64_t {layout.lng0} + layout.columns) * lng_span};
}

GeoTransform block_geotransform(const BlockLayout& layout, std::int32_t tile_width, std::int32_t tile_height,
                                std::int32_t kx, std::int32_t ky) {
  // kx is added even for a block that wraps, since grid_geotransform subtracts it again: 4 columns
  // of 258 with kx = 1 give 1029 and then 1028 spacings. Passing the wrapped image's own width of
  // 1028 would make dx slightly too large.
  const std::int64_t width = std::int64_t {layout.columns} * (tile_width - kx) + kx;
  const std::int64_t height = std::int64_t {layout.rows} * (tile_height - ky) + ky;
  return grid_geotransform(block_bounds(layout), width, height, kx, ky);
}

// Gray 0 maps to vmin and 65535 to vmax, both then taken through scale and offset. For -120 to 850
// with scale 1 and offset 0, the band offset is -120 and its scale 970 / 65535, about 0.0148.
// Subtracting as doubles avoids integer overflow.
BandScaling gray_band_scaling(std::int32_t vmin, std::int32_t vmax, double scale, double offset) {
  const double levels = (static_cast<double>(vmax) - static_cast<double>(vmin)) / 65535.0;
  return {offset + scale * vmin, scale * levels};
}

// With an odd overlap the bound lies (k - 1) / 2 whole spacings from the first centre, so it falls
// on a sample; with an even one it falls on a pixel edge.
bool samples_are_points(std::int32_t kx, std::int32_t ky) { return kx % 2 == 1 && ky % 2 == 1; }

// A world file gives the centre of the north-west pixel, hence the half steps added to the corner.
// The order is fixed: dx, two rotation terms, dy, x, y.
std::string world_file_text(const GeoTransform& t) {
  return digits17(t.dx) + "\n0\n0\n" + digits17(t.dy) + "\n" + digits17(t.x0 + t.dx / 2) + "\n" +
         digits17(t.y0 + t.dy / 2) + "\n";
}

// Here the origin stays the pixel's outer corner, for Point as for Area, unlike in the world file.
// The scaling is written for band 1 only when `gray` is given.
std::string gdal_side_text(const GeoTransform& t, bool points, const std::optional<BandScaling>& gray) {
  std::string text = "<PAMDataset>\n  <GeoTransform>" + digits17(t.x0) + ", " + digits17(t.dx) + ", 0, " +
                     digits17(t.y0) + ", 0, " + digits17(t.dy) + "</GeoTransform>\n";
  text += "  <Metadata>\n    <MDI key=\"AREA_OR_POINT\">";
  text += points ? "Point" : "Area";
  text += "</MDI>\n  </Metadata>\n";
  if (gray) {
    text += "  <PAMRasterBand band=\"1\">\n    <Offset>" + digits17(gray->offset) + "</Offset>\n    <Scale>" +
            digits17(gray->scale) + "</Scale>\n  </PAMRasterBand>\n";
  }
  return text + "</PAMDataset>\n";
}

std::string world_file_path(const std::string& png_path) {
  const std::size_t slash = png_path.rfind('/');
  const std::size_t dot = png_path.rfind('.');
  // A dot before the last slash belongs to a directory: "a.b/tile" becomes "a.b/tile.pgw", while
  // "a.b/tile.png" has its extension replaced.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return png_path + ".pgw";
  return png_path.substr(0, dot + 1) + "pgw";
}

std::string gdal_side_path(const std::string& png_path) { return png_path + ".aux.xml"; }

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view without_leading_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  return text;
}

}  // namespace

// Accepts exactly six numbers separated by any blanks, not necessarily one per line. Too few fail
// in from_chars on the empty rest, a seventh fails the final check.
bool is_world_file_text(std::string_view text) {
  for (int number = 0; number < 6; ++number) {
    text = without_leading_blanks(text);
    // from_chars does not take a leading plus sign.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end is compared before it is read; a number must stop at a blank or the end, so "1.5x"
    // fails.
    if (error != std::errc() || (end != text.data() + text.size() && !is_blank(*end))) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  }
  return without_leading_blanks(text).empty();
}

bool is_gdal_side_text(std::string_view text) {
  constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
  if (text.substr(0, byte_order_mark.size()) == byte_order_mark) text.remove_prefix(byte_order_mark.size());
  text = without_leading_blanks(text);
  constexpr std::string_view root = "<PAMDataset";
  // The character after the name is checked so that a longer element name with the same beginning
  // does not match.
  return text.substr(0, root.size()) == root && text.size() > root.size() &&
         (text[root.size()] == '>' || is_blank(text[root.size()]));
}

// Bit k of a set means overlap k fits that seam, so the intersection keeps what fits them all.
// Without seams, k comes from the padding alone.
TileOverlap tile_overlap(std::span<const OverlapSet> seams, std::int32_t size, std::int32_t padding) {
  TileOverlap overlap;
  const std::int32_t explained = overlap_bound(size, padding);
  overlap.k = explained;
  if (seams.empty()) return overlap;
  OverlapSet common = ~OverlapSet {0};
  for (const OverlapSet fits : seams) common &= fits;
  // Lying side by side stays among the candidates but does not count as a join, so it cannot make
  // a single real overlap look ambiguous.
  const OverlapSet joined = common & ~only_side_by_side;
  overlap.candidates = joined | only_side_by_side;
  overlap.from_padding = false;
  if (joined == 0) {
    overlap.basis = TileOverlapBasis::apart;
    overlap.k = 0;
  } else if (std::has_single_bit(joined)) {
    overlap.basis = TileOverlapBasis::neighbours;
    overlap.k = std::countr_zero(joined);
  } else {
    overlap.basis = TileOverlapBasis::several;
    // If bits 1 and 3 remain, k is 3 when the padding explains 3, and otherwise the lowest, 1.
    overlap.from_padding = (joined >> explained & 1) != 0;
    overlap.k = overlap.from_padding ? explained : std::countr_zero(joined);
  }
  return overlap;
}

TileOverlap outside_tile_overlap(const AxisOverlap& outside, std::int32_t size, std::int32_t padding) {
  TileOverlap overlap;
  overlap.k = outside.k;
  overlap.from_padding = false;
  overlap.candidates = outside.candidates;
  switch (outside.basis) {
    // With no seam to judge by, `outside` is set aside and the padding decides.
    case OverlapBasis::no_seam: return tile_overlap({}, size, padding);
    case OverlapBasis::inconsistent: overlap.basis = TileOverlapBasis::apart; break;
    case OverlapBasis::block:
    case OverlapBasis::pair: overlap.basis = TileOverlapBasis::neighbours; break;
    case OverlapBasis::undecided: overlap.basis = TileOverlapBasis::several; break;
  }
  return overlap;
}

// True where k was picked rather than established by the seams; `apart` counts as decided, since
// the seams ruled out every join.
bool tile_overlap_undecided(const TileOverlap& overlap) {
  return overlap.basis == TileOverlapBasis::several || overlap.basis == TileOverlapBasis::padding;
}

std::string tile_overlap_description(const TileOverlap& overlap, Axis axis) {
  const bool columns = axis == Axis::columns;
  const std::string k = std::string(columns ? "kx=" : "ky=") + std::to_string(overlap.k);
  const std::string seams = std::string(columns ? "longitude" : "latitude") + " seams with its neighbours";
  switch (overlap.basis) {
    case TileOverlapBasis::neighbours: return k + ", the one overlap that fits its " + seams;
    case TileOverlapBasis::apart: return k + ": no overlap fits its " + seams;
    case TileOverlapBasis::several:
      return k + (overlap.from_padding ? " from its padding" : ", the smallest") + " of " +
             overlap_list(overlap.candidates) + " that fit its " + seams;
    case TileOverlapBasis::padding:
      return k + " from its padding: no neighbour across its " + std::string(columns ? "longitude" : "latitude") +
             " seams";
  }
  return k;
}

}  // namespace morvet::mosaic
