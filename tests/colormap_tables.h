// The two lookup tables, built once per test binary and shared by its suites.
#pragma once

#include <array>
#include <cstdint>

#include "colormap/colour_lut.h"

namespace morvet {

using Rgb = std::array<std::uint8_t, 3>;

inline const ColourLut& hue10_table() {
  static const ColourLut table = build_colour_lut(true);
  return table;
}

inline const ColourLut& huevalue16_table() {
  static const ColourLut table = build_colour_lut(false);
  return table;
}

}  // namespace morvet
