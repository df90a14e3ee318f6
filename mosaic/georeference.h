// Where a height-map's samples lie on the planet, in the terms GIS tools
// read: GDAL's geotransform, a world file and GDAL's side file. One rule
// serves single tiles and blocks: a grid of `width` samples whose
// neighbours share kx of them has width - kx columns spanning its longitude
// bounds, the kx shared samples split evenly around each bound. So the
// spacing is dx = (lngmax - lngmin) / (width - kx) and the centre of column
// 0 lies at lngmin - (kx - 1) / 2 * dx; rows run from latmax southwards
// likewise with ky. Overlap 0 puts the cells inside the bounds, 1 the edge
// samples on them, 2 the inner cells filling them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mosaic/overlap.h"

namespace morvet::mosaic {

// Degrees. A block's longitudes run on across 180 degrees (135 to 225),
// as GDAL expects of one image.
struct GridBounds {
  double lat_min = 0.0;
  double lat_max = 0.0;
  double lng_min = 0.0;
  double lng_max = 0.0;
};

// GDAL's coefficients of a north-up image: the corner of pixel (column c,
// row r) lies at x0 + c * dx, y0 + r * dy, with dy < 0.
struct GeoTransform {
  double x0 = 0.0;
  double dx = 0.0;
  double y0 = 0.0;
  double dy = 0.0;
};

// The rule above; needs 0 <= kx < width and 0 <= ky < height.
GeoTransform grid_geotransform(const GridBounds& bounds, std::int64_t width, std::int64_t height, std::int32_t kx,
                               std::int32_t ky);

// The bounds of a block's places: from its north-western place to its
// south-eastern one, the longitudes running on east of its first column
// (a block from column 7 to column 0 of level 6 spans 135 to 225 degrees).
GridBounds block_bounds(const BlockLayout& layout);

// Where a block's image lies, by the rule over its bounds, with its tiles
// of tile_width x tile_height overlapping by kx and ky: the same spacing and
// origin as its north-western tile's, so each tile of it lies where that
// tile alone does. A whole level's image holds its wrap seam once, kx
// columns fewer than the rule counts; its last kx columns' places are those
// of its first, 360 degrees on.
GeoTransform block_geotransform(const BlockLayout& layout, std::int32_t tile_width, std::int32_t tile_height,
                                std::int32_t kx, std::int32_t ky);

// GDAL's band offset and scale of a 16-bit gray image over vmin..vmax of
// samples of `scale` and `offset`: offset + scale * level is the height in
// metres of gray level `level`, offset + scale * (vmin + level * (vmax -
// vmin) / 65535).
struct BandScaling {
  double offset = 0.0;
  double scale = 1.0;
};
BandScaling gray_band_scaling(std::int32_t vmin, std::int32_t vmax, double scale, double offset);

// Whether the samples are points (odd overlaps in both axes: the edge
// samples lie on the bounds) rather than areas (even ones), GDAL's
// AREA_OR_POINT. Overlaps of different parity are areas, GDAL's default.
bool samples_are_points(std::int32_t kx, std::int32_t ky);

// The world file (six lines: dx, 0, 0, dy, then the centre of the top left
// pixel), which GDAL, QGIS and ArcGIS read beside an image.
std::string world_file_text(const GeoTransform& transform);

// GDAL's side file: the geotransform, AREA_OR_POINT and, for a gray image,
// its band's offset and scale. No coordinate system: the tree does not say
// which body it is.
std::string gdal_side_text(const GeoTransform& transform, bool points, const std::optional<BandScaling>& gray);

// "<name>.pgw" for "<name>.png" (the extension replaced, or ".pgw" added
// to a name without one), and "<name>.png.aux.xml".
std::string world_file_path(const std::string& png_path);
std::string gdal_side_path(const std::string& png_path);

// Whether the start of a file beside a PNG holds what -G (or GDAL itself)
// writes there: a world file, six numbers and nothing else; GDAL's side
// file, a PAMDataset. Only such files are replaced or removed as stale: a
// file of that name may be anything, a tile named so included.
inline constexpr std::size_t georeference_text_probe = 4096;
bool is_world_file_text(std::string_view text);
bool is_gdal_side_text(std::string_view text);

// How a single tile's overlap in one axis was decided from the seams with
// its neighbours in the tree.
enum class TileOverlapBasis {
  neighbours,  // exactly one k >= 1 fits every seam
  apart,       // no k >= 1 fits every seam: the tile stands apart, k = 0
  several,     // several fit every seam: the one its padding explains if among them, else the smallest
  padding,     // no neighbour to look at: what its padding explains
};

struct TileOverlap {
  std::int32_t k = 0;
  TileOverlapBasis basis = TileOverlapBasis::padding;
  bool from_padding = true;  // k is what the padding explains, overlap_bound
  OverlapSet candidates = only_side_by_side;  // for several
};

// The overlap of a tile of `size` samples and `padding` in one axis, from
// the fits of its seams with its neighbours (each from seam_overlaps).
TileOverlap tile_overlap(std::span<const OverlapSet> seams, std::int32_t size, std::int32_t padding);

// The overlap of a block's tiles with the tree in an axis in which the
// block has no seam of its own, in a single tile's terms, from the search
// a split makes of the tiles beside the block: where no tile lies beside it
// (no_seam), what the padding explains, as for a tile alone.
TileOverlap outside_tile_overlap(const AxisOverlap& outside, std::int32_t size, std::int32_t padding);

// Whether no neighbour decided (several, padding): worth a warning, since
// the image may be placed a sample or two off.
bool tile_overlap_undecided(const TileOverlap& overlap);

// "kx=3 from its padding: no neighbour across its longitude seams" and the like.
std::string tile_overlap_description(const TileOverlap& overlap, Axis axis);

}  // namespace morvet::mosaic
