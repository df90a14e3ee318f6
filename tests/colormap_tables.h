// The two lookup tables, built once per test binary and shared by its suites.
#pragma once

#include <array>
#include <cstdint>

#include "colormap/colour_lut.h"

namespace morvet {

using Rgb = std::array<std::uint8_t, 3>;

inline const ColourLuts& colour_luts() {
  static const ColourLuts luts;
  return luts;
}

inline const ColourLut& hue10_table() { return colour_luts().hue10(); }
inline const ColourLut& hue_value16_table() { return colour_luts().hue_value16(); }

}  // namespace morvet
