#include "colormap/colormap.h"

#include <algorithm>

namespace morvet {
namespace {

using Rgb = std::array<std::uint8_t, 3>;

constexpr std::int32_t hue10_segment = 255;
constexpr std::uint32_t hue_value16_segment = 13334;  // 226 hues of 59 shades
constexpr std::uint32_t shades_per_hue = 59;

Rgb rgb(std::int32_t r, std::int32_t g, std::int32_t b) {
  return {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b)};
}

bool write_pixel(const Rgb& colour, std::uint8_t* pixel, bool in_range) {
  std::copy(colour.begin(), colour.end(), pixel);
  return in_range;
}

}  // namespace

const char* colormap_name(Colormap c) {
  switch (c) {
    case Colormap::Grayscale:
      return "grayscale";
    case Colormap::Hue10:
      return "10-bit HSV-Hue Blue to Cyan";
    case Colormap::HueValue16:
      return "16-bit HSV-Hue/Value Blue to Cyan";
  }
  return "unknown colormap";
}

ColormapStep colormap_step(std::int32_t value, std::int32_t vmin, std::int32_t vmax,
                           std::int32_t steps) {
  bool in_range = true;
  std::int32_t v = value;
  if (v < vmin) {
    v = vmin;
    in_range = false;
  }
  // Sees the v clamped above, so a reversed range sends every value to vmax.
  if (v > vmax) {
    v = vmax;
    in_range = false;
  }
  const std::int32_t d = range_width(vmin, vmax);
  // 0/0 over an empty range: first step, and a value equal to vmin stays in range.
  if (d == 0) return {0, in_range};
  const double q = static_cast<double>(std::int64_t{v} - vmin) / static_cast<double>(d);
  const double x = q * static_cast<double>(steps);
  // Saturate before converting: a wrapped width can push x far outside int32.
  // Inside (-1, steps + 1) the conversion is defined and truncates toward zero.
  if (!(x > -1.0)) return {0, false};
  if (x >= static_cast<double>(steps) + 1.0) return {steps, false};
  return {static_cast<std::int32_t>(x), in_range};
}

std::array<std::uint8_t, 3> hue10_colour(std::int32_t step) {
  step = std::clamp(step, 0, hue10_steps);
  const std::int32_t r = step % hue10_segment;
  switch (step / hue10_segment) {
    case 0:
      return rgb(r, 0, 255);
    case 1:
      return rgb(255, 0, 255 - r);
    case 2:
      return rgb(255, r, 0);
    case 3:
      return rgb(255 - r, 255, 0);
    case 4:
      return rgb(0, 255, r);
    default:
      return rgb(0, 255, 255);
  }
}

std::array<std::uint8_t, 3> hue_value16_colour(std::int32_t step) {
  if (step <= 0) step = 0;
  if (step >= hue_value16_steps) return rgb(0, 226, 226);
  // Unsigned division by constants, now that the step is known to be in range.
  const auto u = static_cast<std::uint32_t>(step);
  const std::uint32_t segment = u / hue_value16_segment;
  const std::uint32_t r = u - segment * hue_value16_segment;
  const auto h = static_cast<std::int32_t>(r / shades_per_hue);
  const auto k = static_cast<std::int32_t>(r % shades_per_hue);
  // Shade sweeps dark-to-light on even hues and back on odd ones, so that
  // neighbouring steps always differ by one unit.
  const std::int32_t t = (h & 1) == 0 ? k - 29 : 29 - k;
  const std::int32_t full = t < 0 ? 255 + t : 255;
  const std::int32_t white = t > 0 ? t : 0;
  const std::int32_t up = h + white;
  const std::int32_t down = 226 - h + white;
  switch (segment) {
    case 0:
      return rgb(up, white, full);
    case 1:
      return rgb(full, white, down);
    case 2:
      return rgb(full, up, white);
    case 3:
      return rgb(down, full, white);
    default:
      return rgb(white, full, up);
  }
}

std::int32_t hue_value16_step(const std::uint8_t* pixel) {
  const std::int32_t r = pixel[0], g = pixel[1], b = pixel[2];
  std::int32_t hue, white, full, base;
  if ((b >= 226 && g == 0 && r < 226) || (b == 255 && g <= 29 && g <= r && r < g + 226)) {
    hue = r - g, white = g, full = b, base = 0;
  } else if ((r >= 226 && g == 0 && 0 < b && b <= 226) ||
             (r == 255 && g <= 29 && g < b && b <= g + 226)) {
    hue = 226 - b + g, white = g, full = r, base = 226;
  } else if ((r >= 226 && b == 0 && g < 226) || (r == 255 && b <= 29 && b <= g && g < b + 226)) {
    hue = g - b, white = b, full = r, base = 452;
  } else if ((g >= 226 && b == 0 && 0 < r && r <= 226) ||
             (g == 255 && b <= 29 && b < r && r <= b + 226)) {
    hue = 226 - r + b, white = b, full = g, base = 678;
  } else if ((g >= 226 && r == 0 && b < 226) || (g == 255 && r <= 29 && r <= b && b < r + 226)) {
    hue = b - r, white = r, full = g, base = 904;
  } else if (r == 0 && g == 226 && b == 226) {
    return hue_value16_steps;
  } else {
    return -1;
  }
  const bool even = hue % 2 == 0;
  std::int32_t shade;
  if (white > 0)
    shade = even ? 29 + white : 29 - white;
  else
    shade = even ? full - 226 : 284 - full;
  return 59 * (base + hue) + shade;
}

std::int32_t hue10_step(const std::uint8_t* pixel) {
  const std::int32_t r = pixel[0], g = pixel[1], b = pixel[2];
  if (g == 0 && b == 255 && r < 255) return r;
  if (r == 255 && g == 0) return 2 * hue10_segment - b;  // b from 255 down to 1
  if (r == 255 && b == 0 && g < 255) return 2 * hue10_segment + g;
  if (g == 255 && b == 0 && r > 0) return 4 * hue10_segment - r;  // r from 255 down to 1
  if (r == 0 && g == 255) return 4 * hue10_segment + b;
  return -1;
}

bool encode_hue10(std::int16_t value, std::uint8_t* pixel, std::int32_t vmin, std::int32_t vmax) {
  const ColormapStep s = colormap_step(value, vmin, vmax, hue10_steps);
  return write_pixel(hue10_colour(s.step), pixel, s.in_range);
}

bool encode_hue_value16(std::int16_t value, std::uint8_t* pixel, std::int32_t vmin,
                       std::int32_t vmax) {
  const ColormapStep s = colormap_step(value, vmin, vmax, hue_value16_steps);
  return write_pixel(hue_value16_colour(s.step), pixel, s.in_range);
}

GrayLevel encode_gray16(std::int32_t value, std::int32_t vmin, std::int32_t vmax) {
  const std::int32_t d = range_width(vmin, vmax);
  // Flat tiles encode as level 0 and must not warn about every sample.
  if (d == 0) return {0, value == vmin};
  const double q = static_cast<double>(std::int64_t{value} - vmin) / static_cast<double>(d);
  const double x = q * 65535.0;
  // Saturate before converting, as in colormap_step.
  if (!(x > -1.0)) return {0, false};
  if (x >= 65536.0) return {65535, false};
  return {static_cast<std::uint16_t>(static_cast<std::int32_t>(x)), true};
}

}  // namespace morvet
