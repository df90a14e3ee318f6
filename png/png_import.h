// PNG height-map to tile.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "colormap/colour_lut.h"
#include "driver/command_line.h"

namespace morvet {

// The two tables the colour decoders search, built once per run.
struct ColourLuts {
  ColourLut hue_value16;
  ColourLut hue10;
};

ColourLuts build_colour_luts();

// Names the output for the given extension and asks before an existing file
// is replaced: the path to write, or empty when this file is to be left alone.
using OutputRequest = std::function<std::optional<std::string>(std::string_view extension)>;

// Reads the PNG at `png_path` and writes the tile it decodes to. `entry` is
// the path relative to the layer folder, for the default tile info. False
// after an "error: " line; a skip or a refusal is not a failure.
bool import_png_to_tile(const std::string& png_path, const std::string& entry, const RunSettings& settings,
                        const ColourLuts& luts, const OutputRequest& request_output);

}  // namespace morvet
