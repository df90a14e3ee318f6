// Tile to PNG height-map.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "driver/command_line.h"
#include "tile/elevation_tile.h"

namespace morvet {

struct ValueRange {
  std::int32_t vmin = 0;
  std::int32_t vmax = 0;
};

// The value range in sample units for one tile under the -r settings: a
// fixed range in metres mapped through the tile's scale and offset, the
// type's full range for -r0, or the counted samples' extremes (the full range
// when nothing is counted). Empty when a fixed range cannot be mapped.
std::optional<ValueRange> tile_value_range(const RunSettings& settings, const ElevationTileHeader& header,
                                           const SampleStatistics& statistics);

// Writes the PNG (and by metadata mode the side file) for one tile. False
// after an "error: " line; a dry run builds the image and writes nothing.
bool export_tile_to_png(const RunSettings& settings, const ElevationTileHeader& header,
                        std::span<const std::uint8_t> data, const std::string& png_path);

}  // namespace morvet
