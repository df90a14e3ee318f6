#include "colormap/colour_lut.h"

#include <algorithm>
#include <cmath>

#include "colormap/colormap.h"
#include "colormap/colour_search.h"

namespace morvet {
namespace {

constexpr std::int32_t hue10_colours = hue10_steps + 1;
constexpr std::int32_t huevalue16_colours = huevalue16_steps + 1;
constexpr std::int32_t ramp_length = 256;

// Gray, red, green, blue, yellow, magenta, cyan: which channels follow the intensity.
constexpr bool ramp_channels[7][3] = {
    {true, true, true},  {true, false, false}, {false, true, false}, {false, false, true},
    {true, true, false}, {true, false, true},  {false, true, true}};

// Truncation toward zero, saturating at the int64 limits (NaN gives 0). The
// decoders only produce magnitudes below 2^48, so saturation never shows.
std::int64_t truncate_to_int64(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 0x1p63) return INT64_MAX;
  if (x <= -0x1p63) return INT64_MIN;
  return static_cast<std::int64_t>(x);
}

// trunc(position / last * d + vmin), one double operation at a time.
std::int64_t value_at(double position, double last, std::int32_t d, std::int32_t vmin) {
  const double fraction = position / last;
  const double offset = fraction * static_cast<double>(d);
  return truncate_to_int64(offset + static_cast<double>(vmin));
}

std::int16_t low16(std::int64_t value) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint64_t>(value)));
}

std::uint8_t low8(std::int64_t value) {
  return static_cast<std::uint8_t>(static_cast<std::uint64_t>(value));
}

using Encoder = bool (*)(std::int16_t, std::uint8_t*, std::int32_t, std::int32_t);

bool encodes_to(Encoder encode, std::int64_t value, const std::uint8_t* pixel, std::int32_t vmin,
                std::int32_t vmax) {
  std::uint8_t colour[3];
  encode(low16(value), colour, vmin, vmax);
  return std::equal(colour, colour + 3, pixel);
}

// Both truncations, on the way out and back, can lose one unit: take the
// candidate, else its successor, else its predecessor.
std::int64_t settle_by_encoding(Encoder encode, std::int64_t v, const std::uint8_t* pixel,
                                std::int32_t vmin, std::int32_t vmax) {
  if (encodes_to(encode, v, pixel, vmin, vmax)) return v;
  if (encodes_to(encode, v + 1, pixel, vmin, vmax)) return v + 1;
  return v - 1;
}

}  // namespace

ColourLut build_colour_lut(bool hue10) {
  ColourLut table;
  const std::int32_t n = hue10 ? hue10_colours : huevalue16_colours;
  const std::int32_t last = n - 1;
  table.colormap_size = n;
  table.count = n + 7 * ramp_length;
  table.rgb.resize(3 * static_cast<std::size_t>(table.count));
  std::uint8_t* out = table.rgb.data();
  for (std::int32_t i = 0; i < n; ++i, out += 3) {
    // Through colormap_step, so an index whose position truncates low repeats
    // its predecessor's colour exactly as the encoder would.
    const std::int32_t step = colormap_step(i, 0, last, last).step;
    const auto colour = hue10 ? hue10_colour(step) : huevalue16_colour(step);
    std::copy(colour.begin(), colour.end(), out);
  }
  for (const auto& channels : ramp_channels)
    for (std::int32_t j = 0; j < ramp_length; ++j, out += 3)
      for (int a = 0; a < 3; ++a) out[a] = channels[a] ? static_cast<std::uint8_t>(j) : 0;
  table.search = build_colour_search_tree(table.rgb.data(), table.count);
  return table;
}

const ColourLut& ColourLuts::hue10() const {
  std::call_once(hue10_built_, [this] { hue10_ = build_colour_lut(true); });
  return hue10_;
}

const ColourLut& ColourLuts::hue_value16() const {
  std::call_once(hue_value16_built_, [this] { hue_value16_ = build_colour_lut(false); });
  return hue_value16_;
}

std::uint8_t decode_hue10(const std::uint8_t* pixel, std::int32_t vmin, std::int32_t vmax,
                          const ColourLut& table, std::int32_t& max_error) {
  std::int64_t off_colormap = 0;
  return decode_hue10(pixel, vmin, vmax, table, max_error, off_colormap);
}

std::int16_t decode_huevalue16(const std::uint8_t* pixel, std::int32_t vmin, std::int32_t vmax,
                               const ColourLut& table, std::int32_t& max_error) {
  std::int64_t off_colormap = 0;
  return decode_huevalue16(pixel, vmin, vmax, table, max_error, off_colormap);
}

std::uint8_t decode_hue10(const std::uint8_t* pixel, std::int32_t vmin, std::int32_t vmax,
                          const ColourLut& table, std::int32_t& max_error, std::int64_t& off_colormap) {
  const std::int32_t d = range_width(vmin, vmax);
  std::int32_t error = 0;
  const std::int32_t l = find_nearest_colour(pixel, table, hue10_lut_size, error);
  if (error > max_error) max_error = error;
  // Colormap entries come first, so a ramp index means the colour is on no step.
  if (error > 0 || l >= hue10_colours) ++off_colormap;
  if (l >= hue10_colours) return low8(value_at((l - hue10_colours) % ramp_length, 255.0, d, vmin));
  const std::int64_t v = value_at(l, hue10_steps, d, vmin);
  // A match further off than the table's own repeats is not worth checking.
  if (error > 1) return low8(v);
  return low8(settle_by_encoding(encode_hue10, v, pixel, vmin, vmax));
}

std::int16_t decode_huevalue16(const std::uint8_t* pixel, std::int32_t vmin, std::int32_t vmax,
                               const ColourLut& table, std::int32_t& max_error,
                               std::int64_t& off_colormap) {
  const std::int32_t d = range_width(vmin, vmax);
  const std::int32_t step = huevalue16_step(pixel);
  if (step >= 0) {
    const std::int64_t v = value_at(step, huevalue16_steps, d, vmin);
    return low16(settle_by_encoding(encode_huevalue16, v, pixel, vmin, vmax));
  }
  ++off_colormap;
  const std::int32_t l = find_nearest_colour(pixel, table, huevalue16_lut_size, max_error);
  if (l >= huevalue16_colours)
    return low16(value_at((l - huevalue16_colours) % ramp_length, 255.0, d, vmin));
  return low16(value_at(l, huevalue16_steps, d, vmin));
}

std::int16_t decode_gray16(const std::uint8_t* sample, std::int32_t vmin, std::int32_t vmax) {
  const std::int32_t c = sample[0] * 256 + sample[1];
  const std::int32_t d = range_width(vmin, vmax);
  // Every level stands for vmin over an empty range; the level formula would divide by 0.
  if (d == 0) return low16(vmin);
  const std::int16_t v = low16(value_at(c, 65535.0, d, vmin));
  const auto level = [&](std::int64_t x) {
    const double q = static_cast<double>(x - vmin) / static_cast<double>(d);
    return truncate_to_int64(q * 65535.0);
  };
  if (level(v) == c) return v;
  if (level(std::int64_t{v} + 1) == c) return low16(std::int64_t{v} + 1);
  return low16(std::int64_t{v} - 1);
}

std::int16_t decode_rgb16_magnitude(const std::uint8_t* pixel, std::int32_t vmin,
                                    std::int32_t vmax) {
  std::int64_t sum = 0;
  for (int channel = 0; channel < 3; ++channel) {
    const std::int64_t s = pixel[2 * channel] * 256 + pixel[2 * channel + 1];
    sum += s * s;
  }
  // The sum needs 34 bits, which a double holds exactly.
  const double magnitude = std::sqrt(static_cast<double>(sum));
  return low16(value_at(magnitude, 65535.0, range_width(vmin, vmax), vmin));
}

}  // namespace morvet
