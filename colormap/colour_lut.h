// The colour tables of the two hue colormaps, built on first use.
#pragma once

#include <cstdint>
#include <mutex>

#include "colormap/colormap.h"
#include "colormap/colour_search.h"

namespace morvet {

// The table of one of the two hue colormaps: its colours in step order, then
// seven ramps of 256 (gray, red, green, blue, yellow, magenta, cyan).
ColourLut build_colour_lut(Colormap colormap);

// The two tables the colour decoders search, each built the first time it is
// asked for (a run that imports no colour image builds neither). Any number
// of threads may ask at once; a table never changes once built.
class ColourLuts {
 public:
  const ColourLut& hue10() const;
  const ColourLut& hue_value16() const;

 private:
  mutable std::once_flag hue10_built_;
  mutable std::once_flag hue_value16_built_;
  mutable ColourLut hue10_;
  mutable ColourLut hue_value16_;
};

// Index of the first entry of the 10-bit table that holds rgb[0..2] as a
// colour of the colormap, as the search would find it; -1 for any other
// colour (one of no step, or of a step the table lacks).
std::int32_t hue10_entry(const std::uint8_t* rgb);

}  // namespace morvet
