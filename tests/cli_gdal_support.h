// What the end-to-end tests with GDAL's own tools share (Debian's
// gdal-bin, which tools/install-deps.sh test installs): running a tool,
// reading gdalinfo's JSON and an image's pixels as GDAL reads them, and
// where the geometry rule puts an image of tiles.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/run_process.h"

namespace morvet::test_support {

// A GDAL tool from the PATH, in `folder`.
ProcessResult gdal(const std::string& tool, const std::filesystem::path& folder,
                   const std::vector<std::string>& arguments, const StandardInput& input = null_input());

// The numbers of `"key":[a, b, ...]` in gdalinfo's JSON; empty when there are none.
std::vector<double> json_numbers(const std::string& json, const std::string& key);

// Every pixel of `image` (under `folder`) as GDAL reads it, band after
// band, in its own data type: gdal_translate to a raw ENVI file.
std::vector<std::uint8_t> raster_bytes(const std::filesystem::path& folder, const std::string& image);

// Where the rule puts an image whose north-western tile lies at (lat, lng)
// of `level`, its tiles of tile_size samples overlapping by kx and ky: the
// bounds of that tile in degrees, the spacing, and the centre of image
// column c and row r. Longitudes run on east of the tile.
struct Placement {
  double lat_max, lng_min, dx, dy, kx, ky;
  double column_centre(double c) const { return lng_min + (c - (kx - 1) / 2) * dx; }
  double row_centre(double r) const { return lat_max - (r - (ky - 1) / 2) * dy; }
};
Placement placement(std::int32_t level, std::int32_t lat, std::int32_t lng, std::int32_t tile_size, std::int32_t kx,
                    std::int32_t ky);

// The corners of `image` (width x height pixels) as GDAL places it, against
// the rule's corners half a spacing beyond the outer samples' centres, to
// 1e-9 degrees. gdalinfo rounds the corners it prints to a few decimals;
// its geotransform has every digit.
void expect_corners(const std::filesystem::path& folder, const std::string& image, const Placement& p,
                    std::int64_t width, std::int64_t height);

}  // namespace morvet::test_support
