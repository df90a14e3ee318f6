#include "colormap/colour_lut.h"

#include <algorithm>

namespace morvet {
namespace {

constexpr std::int32_t hue10_colours = hue10_steps + 1;
constexpr std::int32_t hue_value16_colours = hue_value16_steps + 1;

// Gray, red, green, blue, yellow, magenta, cyan: which channels follow the intensity.
constexpr bool ramp_channels[7][3] = {
    {true, true, true},  {true, false, false}, {false, true, false}, {false, false, true},
    {true, true, false}, {true, false, true},  {false, true, true}};

}  // namespace

ColourLut build_colour_lut(Colormap colormap) {
  const bool hue10 = colormap == Colormap::Hue10;
  ColourLut table;
  const std::int32_t n = hue10 ? hue10_colours : hue_value16_colours;
  const std::int32_t last = n - 1;
  table.colormap_size = n;
  table.count = n + 7 * lut_ramp_length;
  table.rgb.resize(3 * static_cast<std::size_t>(table.count));
  std::uint8_t* out = table.rgb.data();
  for (std::int32_t i = 0; i < n; ++i, out += 3) {
    // Through colormap_step, so an index whose position truncates low repeats
    // its predecessor's colour exactly as the encoder would.
    const std::int32_t step = colormap_step(i, 0, last, last).step;
    const auto colour = hue10 ? hue10_colour(step) : hue_value16_colour(step);
    std::copy(colour.begin(), colour.end(), out);
  }
  for (const auto& channels : ramp_channels)
    for (std::int32_t j = 0; j < lut_ramp_length; ++j, out += 3)
      for (int a = 0; a < 3; ++a) out[a] = channels[a] ? static_cast<std::uint8_t>(j) : 0;
  table.search = build_colour_search_tree(table.rgb.data(), table.count);
  return table;
}

const ColourLut& ColourLuts::hue10() const {
  std::call_once(hue10_built_, [this] { hue10_ = build_colour_lut(Colormap::Hue10); });
  return hue10_;
}

const ColourLut& ColourLuts::hue_value16() const {
  std::call_once(hue_value16_built_, [this] { hue_value16_ = build_colour_lut(Colormap::HueValue16); });
  return hue_value16_;
}

std::int32_t hue10_entry(const std::uint8_t* rgb) {
  const std::int32_t step = hue10_step(rgb);
  if (step < 0) return -1;
  // Entry i holds the colour of step i, or of step i - 1 where its position
  // truncates low (see build_colour_lut).
  const auto holds = [step](std::int32_t entry) {
    return entry <= hue10_steps && colormap_step(entry, 0, hue10_steps, hue10_steps).step == step;
  };
  if (holds(step)) return step;
  return holds(step + 1) ? step + 1 : -1;
}

}  // namespace morvet
