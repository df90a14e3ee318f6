// Encoders of a sample value into a height-map pixel: two hue colormaps and a
// 16-bit gray level. The arithmetic is part of the file format, so every
// caller (export, lookup tables, the decoders' re-encoding checks) must get
// the same bits for the same arguments.
#pragma once

#include <array>
#include <cstdint>

namespace morvet {

enum class Colormap : std::int32_t { Grayscale = 0, Hue10 = 1, HueValue16 = 2 };

// Display name of a colormap; "unknown colormap" for an id outside the enum.
const char* colormap_name(Colormap c);

inline constexpr std::int32_t hue10_steps = 1275;
inline constexpr std::int32_t hue_value16_steps = 66670;

// The colour tables of the hue colormaps: each step's colour, then seven
// ramps of lut_ramp_length.
inline constexpr std::int32_t lut_ramp_length = 256;
inline constexpr std::int32_t hue10_lut_size = hue10_steps + 1 + 7 * lut_ramp_length;
inline constexpr std::int32_t hue_value16_lut_size = hue_value16_steps + 1 + 7 * lut_ramp_length;

struct ColormapStep {
  std::int32_t step;
  bool in_range;
};

// Position of `value` among steps 0..steps over [vmin, vmax], clamped, and
// whether the value needed no clamping.
ColormapStep colormap_step(std::int32_t value, std::int32_t vmin, std::int32_t vmax,
                           std::int32_t steps);

// Colours of the two hue colormaps; a step outside 0..steps is clamped first.
std::array<std::uint8_t, 3> hue10_colour(std::int32_t step);
std::array<std::uint8_t, 3> hue_value16_colour(std::int32_t step);

// Inverse of hue_value16_colour: the step of rgb[0..2], or -1 for a colour
// that is not on the 16-bit colormap.
std::int32_t hue_value16_step(const std::uint8_t* rgb);
// Inverse of hue10_colour, the same way.
std::int32_t hue10_step(const std::uint8_t* rgb);

// Write R, G, B of `value` into pixel[0..2]; true when the value lay in range.
bool encode_hue10(std::int16_t value, std::uint8_t* pixel, std::int32_t vmin, std::int32_t vmax);
bool encode_hue_value16(std::int16_t value, std::uint8_t* pixel, std::int32_t vmin,
                       std::int32_t vmax);

struct GrayLevel {
  std::uint16_t level;
  bool in_range;
};

GrayLevel encode_gray16(std::int32_t value, std::int32_t vmin, std::int32_t vmax);

// vmax - vmin with 32-bit wrap-around, without signed overflow.
inline std::int32_t range_width(std::int32_t vmin, std::int32_t vmax) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(vmax) -
                                   static_cast<std::uint32_t>(vmin));
}

}  // namespace morvet
