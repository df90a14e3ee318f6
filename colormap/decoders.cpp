#include "colormap/decoders.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace morvet {
namespace {

constexpr std::int32_t hue10_colours = hue10_steps + 1;
constexpr std::int32_t hue_value16_colours = hue_value16_steps + 1;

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

// The first position of 0..n at which the monotonic `reaches` holds, n + 1
// where none does: a gallop from `guess` to a bracket, which is then halved.
// The guess is a unit or two off, so a few probes find it.
template <typename Reaches>
std::int64_t first_reaching(std::int64_t n, std::int64_t guess, Reaches reaches) {
  std::int64_t low = -1;     // fails, or before the start
  std::int64_t high = n + 1;  // holds, or past the end
  const std::int64_t start = std::clamp<std::int64_t>(guess, 0, n);
  if (reaches(start)) {
    high = start;
    for (std::int64_t step = 1; high - step >= 0; step *= 2) {
      if (!reaches(high - step)) {
        low = high - step;
        break;
      }
      high -= step;
    }
  } else {
    low = start;
    for (std::int64_t step = 1; low + step <= n; step *= 2) {
      if (reaches(low + step)) {
        high = low + step;
        break;
      }
      low += step;
    }
  }
  while (high - low > 1) {
    const std::int64_t middle = low + (high - low) / 2;
    (reaches(middle) ? high : low) = middle;
  }
  return high;
}

// `level_of` with the last few answers kept: settling a guess and the search
// for the nearest value probe the same few values, and each probe divides.
template <typename LevelOf>
class RememberedLevels {
 public:
  explicit RememberedLevels(LevelOf level_of) : level_of_(level_of) {}
  std::int64_t operator()(std::int64_t x) {
    for (std::size_t i = 0; i < kept; ++i)
      if (values_[i] == x) return levels_[i];
    const std::int64_t level = level_of_(x);
    values_[next_] = x;
    levels_[next_] = level;
    next_ = (next_ + 1) % kept;
    return level;
  }

 private:
  static constexpr std::size_t kept = 4;
  LevelOf level_of_;
  // No value of a range reaches the 64-bit limits.
  std::int64_t values_[kept] = {INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN};
  std::int64_t levels_[kept] = {};
  std::size_t next_ = 0;
};

// The value of the range whose level (by `level_of`, monotonic from vmin to
// vmax) is nearest `target`, ties to the lower value: what a pixel an editor
// left between two exported levels stands for, so that a higher level never
// gives a lower value. A width that wraps in 32 bits orders nothing: there
// the first guess's predecessor stays.
template <typename LevelOf>
std::int64_t nearest_value(std::int64_t guess, std::int64_t target, std::int32_t vmin, std::int32_t vmax,
                           LevelOf& level_of) {
  const std::int64_t span = std::int64_t {vmax} - vmin;
  if (span != range_width(vmin, vmax)) return guess - 1;
  const std::int64_t toward = span < 0 ? -1 : 1;
  const auto at = [&](std::int64_t position) { return vmin + toward * position; };
  const std::int64_t n = span * toward;
  const std::int64_t above = first_reaching(n, (guess - vmin) * toward,
                                            [&](std::int64_t position) { return level_of(at(position)) >= target; });
  if (above > n) return vmax;
  const std::int64_t above_level = level_of(at(above));
  if (above == 0 || above_level == target) return at(above);
  const std::int64_t below_distance = target - level_of(at(above - 1));
  const std::int64_t above_distance = above_level - target;
  if (below_distance != above_distance) return at(below_distance < above_distance ? above - 1 : above);
  return std::min(at(above - 1), at(above));
}

// Both truncations, on the way out and back, can lose one unit: of the
// value whose level is `target`, take the first guess `v`, else its
// successor, else its predecessor, whichever `lands` (encodes to the pixel
// being decoded). When none does, the level is one that no value of the
// range is exported as, an editor's: the value of the nearest level, by
// `level_of`, searched from `guess`.
template <typename Lands, typename LevelOf>
std::int64_t settle(std::int64_t v, std::int64_t guess, std::int64_t target, std::int32_t vmin, std::int32_t vmax,
                    Lands lands, LevelOf& level_of) {
  if (lands(v)) return v;
  if (lands(v + 1)) return v + 1;
  if (lands(v - 1)) return v - 1;
  return nearest_value(guess, target, vmin, vmax, level_of);
}

// settle, where it is quick: over an ascending range that does not wrap,
// with the candidates inside it and inside 16 bits, a candidate lands
// exactly when its level is the target, and a level between two of theirs
// is decided by those two alone, each level a division. It runs once for
// each level or colour of an image; `slowly` (settle itself) takes
// everything else.
template <typename LevelOf, typename Slowly>
std::int64_t settle_quickly(std::int64_t v, std::int64_t target, std::int32_t vmin, std::int32_t vmax,
                            LevelOf level_of, Slowly slowly) {
  const bool plain = vmin < vmax && std::int64_t {vmax} - vmin == range_width(vmin, vmax) && v > vmin && v < vmax &&
                     v > -32768 && v < 32767;
  if (!plain) return slowly();
  const std::int64_t at = level_of(v);
  if (at == target) return v;
  const std::int64_t after = level_of(v + 1);
  if (after == target) return v + 1;
  // Above the guess's level, the predecessor's lies below the target too.
  // Which of two neighbours is nearer is a coin toss: added, not branched on.
  if (at < target) {
    if (target < after) return v + std::int64_t {target - at > after - target};
    return slowly();
  }
  const std::int64_t before = level_of(v - 1);
  if (before == target) return v - 1;
  if (before < target) return v - 1 + std::int64_t {target - before > at - target};
  return slowly();
}

// The gray level of x as the decoder reckons it: the encoder's formula,
// without its saturation.
std::int64_t gray_level(std::int64_t x, std::int32_t vmin, std::int32_t d) {
  const double q = static_cast<double>(x - vmin) / static_cast<double>(d);
  return truncate_to_int64(q * 65535.0);
}

// A value encodes to a colour of a hue colormap exactly when its own step
// is that colour's: `step`, first guessed as `v`, settled over [vmin, vmax].
[[gnu::noinline]] std::int64_t colormap_value_slowly(std::int32_t step, std::int64_t v, std::int32_t steps,
                                                    std::int32_t vmin, std::int32_t vmax) {
  RememberedLevels remembered([&](std::int64_t x) {
    return std::int64_t {colormap_step(static_cast<std::int32_t>(x), vmin, vmax, steps).step};
  });
  // The encoders take 16 bits: a candidate outside them is narrowed first.
  const auto lands = [&](std::int64_t x) {
    return (x == low16(x) ? remembered(x) : colormap_step(low16(x), vmin, vmax, steps).step) == step;
  };
  return settle(v, v, step, vmin, vmax, lands, remembered);
}

std::int64_t colormap_value(std::int32_t step, std::int64_t v, std::int32_t steps, std::int32_t vmin,
                            std::int32_t vmax) {
  const auto step_of = [&](std::int64_t x) {
    return std::int64_t {colormap_step(static_cast<std::int32_t>(x), vmin, vmax, steps).step};
  };
  return settle_quickly(v, step, vmin, vmax, step_of,
                        [&] { return colormap_value_slowly(step, v, steps, vmin, vmax); });
}

[[gnu::noinline]] std::int64_t gray_value_slowly(std::int32_t c, std::int64_t v, std::int64_t guess, std::int32_t vmin,
                                                std::int32_t vmax) {
  const std::int32_t d = range_width(vmin, vmax);
  RememberedLevels remembered([&](std::int64_t x) { return gray_level(x, vmin, d); });
  return settle(v, guess, c, vmin, vmax, [&](std::int64_t x) { return remembered(x) == c; }, remembered);
}

std::int64_t hue_value16_decoded(std::int32_t step, std::int32_t vmin, std::int32_t vmax) {
  return colormap_value(step, value_at(step, hue_value16_steps, range_width(vmin, vmax), vmin), hue_value16_steps,
                        vmin, vmax);
}

std::int32_t encoded_level(bool gray, std::int32_t sample, std::int32_t vmin, std::int32_t vmax) {
  return gray ? encode_gray16(sample, vmin, vmax).level : colormap_step(sample, vmin, vmax, hue_value16_steps).step;
}

}  // namespace

std::uint8_t decode_hue10(const std::uint8_t* pixel, std::int32_t vmin, std::int32_t vmax, const ColourLuts& luts,
                          std::int32_t& max_error, std::int64_t& off_colormap) {
  const std::int32_t d = range_width(vmin, vmax);
  // A colour of the colormap is its own nearest table entry: only others
  // need the table and its search.
  std::int32_t error = 0;
  std::int32_t step = hue10_step(pixel);
  std::int32_t l = hue10_entry(pixel);
  if (l < 0) {
    // A colour of a step the table lacks is still the colormap's own.
    if (step < 0) ++off_colormap;
    l = find_nearest_colour(pixel, luts.hue10(), hue10_lut_size, error);
  }
  if (error > max_error) max_error = error;
  if (l >= hue10_colours) return low8(value_at((l - hue10_colours) % lut_ramp_length, 255.0, d, vmin));
  // Off the colormap, a pixel means what the colormap colour found for it means.
  if (step < 0) step = hue10_step(&luts.hue10().rgb[3 * static_cast<std::size_t>(l)]);
  return low8(colormap_value(step, value_at(l, hue10_steps, d, vmin), hue10_steps, vmin, vmax));
}

std::int16_t decode_hue_value16(const std::uint8_t* pixel, std::int32_t vmin, std::int32_t vmax,
                               const ColourLuts& luts, std::int32_t& max_error, std::int64_t& off_colormap) {
  const std::int32_t step = hue_value16_step(pixel);
  if (step >= 0) return low16(hue_value16_decoded(step, vmin, vmax));
  ++off_colormap;
  const ColourLut& table = luts.hue_value16();
  const std::int32_t l = find_nearest_colour(pixel, table, hue_value16_lut_size, max_error);
  if (l >= hue_value16_colours)
    return low16(value_at((l - hue_value16_colours) % lut_ramp_length, 255.0, range_width(vmin, vmax), vmin));
  // Decoded as the colormap colour found for it.
  return low16(hue_value16_decoded(hue_value16_step(&table.rgb[3 * static_cast<std::size_t>(l)]), vmin, vmax));
}

std::int16_t decode_gray16(const std::uint8_t* sample, std::int32_t vmin, std::int32_t vmax) {
  const std::int32_t c = sample[0] * 256 + sample[1];
  const std::int32_t d = range_width(vmin, vmax);
  // Every level stands for vmin over an empty range; the level formula would divide by 0.
  if (d == 0) return low16(vmin);
  const std::int64_t guess = value_at(c, 65535.0, d, vmin);
  // The candidate is narrowed to 16 bits, its neighbours are not.
  const std::int64_t v = low16(guess);
  const auto level_of = [&](std::int64_t x) { return gray_level(x, vmin, d); };
  return low16(settle_quickly(v, c, vmin, vmax, level_of, [&] { return gray_value_slowly(c, v, guess, vmin, vmax); }));
}

std::int64_t samples_not_returned_16(Colormap colormap, std::span<const std::uint32_t, 65536> counts,
                                     std::int32_t vmin, std::int32_t vmax) {
  const bool gray = colormap == Colormap::Grayscale;
  const std::int32_t d = range_width(vmin, vmax);
  const std::int32_t steps = gray ? 65535 : hue_value16_steps;
  // What the import gives back for a sample, through the pixel it is written as.
  const auto decoded = [&](std::int32_t sample) -> std::int32_t {
    const std::int32_t level = encoded_level(gray, sample, vmin, vmax);
    if (!gray) return low16(hue_value16_decoded(level, vmin, vmax));
    const std::uint8_t pixel[2] = {static_cast<std::uint8_t>(level >> 8), static_cast<std::uint8_t>(level)};
    return decode_gray16(pixel, vmin, vmax);
  };
  const auto index_of = [](std::int32_t sample) { return static_cast<std::size_t>(sample + 32768); };
  std::int64_t lost = 0;
  const auto count_plainly = [&](std::int32_t first, std::int32_t last) {
    for (std::int32_t sample = first; sample <= last; ++sample)
      if (counts[index_of(sample)] != 0 && decoded(sample) != sample) lost += counts[index_of(sample)];
  };
  // A backward, empty or wrapped range: each sample the plain way.
  if (d <= 0 || std::int64_t {vmax} - vmin != d) {
    count_plainly(-32768, 32767);
    return lost;
  }
  // Samples outside the range share the first or the last level, and so
  // what comes back for them.
  const std::int32_t low = std::clamp(vmin, -32768, 32768);
  const std::int32_t high = std::clamp(vmax, -32769, 32767);
  for (const auto& [first, last] : {std::pair {-32768, low - 1}, std::pair {high + 1, 32767}}) {
    if (first > last) continue;
    const std::int32_t back = decoded(first);
    for (std::int32_t sample = first; sample <= last; ++sample)
      if (sample != back) lost += counts[index_of(sample)];
  }
  if (low > high) return lost;
  count_plainly(low, low);
  // Inside the range, write (s - vmin) * steps = level * d + r, 0 <= r < d.
  // The decoder's first guess truncates s - r / steps toward 0: it is s, or
  // s - 1 while r < steps; and s - 1 encodes to the same level as s exactly
  // when r >= steps. Settling the guess, the decoder gives back s exactly
  // when r < steps. Where r is 0 or steps a quotient is a whole number, which
  // the doubles may round either way: those samples are decoded outright.
  // Elsewhere the doubles' errors (under 2^-19) stay below the distance a
  // nonzero remainder keeps from a whole number (at least 2^-31 in the
  // encoder's quotient, 1 / steps in the decoder's), so they truncate as
  // the exact quotients do.
  const std::int64_t step = steps % d;
  std::int64_t r = (std::int64_t {low} + 1 - vmin) * steps % d;
  for (std::int32_t sample = low + 1; sample <= high; ++sample) {
    const std::uint32_t count = counts[index_of(sample)];
    if (r == 0 || r == steps)
      count_plainly(sample, sample);
    else
      lost += r >= steps ? count : 0;
    r += step;
    if (r >= d) r -= d;
  }
  return lost;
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
