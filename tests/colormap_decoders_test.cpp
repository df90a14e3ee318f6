#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "colormap/colormap.h"
#include "colormap/colour_search.h"
#include "colormap/decoders.h"
#include "colormap_tables.h"

namespace morvet {
namespace {

// Pixels off the colormap, for the tests that do not count them.
std::int64_t uncounted = 0;

struct ColourDecodeCase {
  std::int32_t vmin, vmax;
  Rgb pixel;
  std::int32_t value;
  std::int32_t error_before, error_after;
};

void PrintTo(const ColourDecodeCase& c, std::ostream* os) {
  *os << int(c.pixel[0]) << "," << int(c.pixel[1]) << "," << int(c.pixel[2]) << " over [" << c.vmin
      << ", " << c.vmax << "]";
}

const ColourDecodeCase hue10_cases[] = {
    {0, 255, {0, 0, 255}, 0, 0, 0},
    {0, 255, {5, 0, 255}, 1, 0, 0},
    {0, 255, {255, 0, 0}, 102, 0, 0},
    {0, 255, {255, 130, 0}, 128, 0, 0},
    {0, 255, {0, 255, 255}, 255, 0, 0},
    // No value encodes to steps 6 and 2 over [0, 255], whose values have
    // steps 0, 5, 10, ...: each goes to the value of the nearest step.
    {0, 255, {6, 0, 255}, 1, 0, 1},
    {0, 255, {2, 0, 255}, 0, 0, 0},
    {0, 255, {3, 0, 255}, 1, 0, 1},
    {0, 255, {128, 128, 128}, 128, 0, 0},
    {0, 255, {100, 0, 0}, 100, 0, 0},
    {0, 255, {0, 0, 100}, 100, 0, 0},
    {0, 255, {10, 10, 0}, 10, 0, 0},
    {0, 255, {200, 30, 40}, 200, 0, 2500},
    {0, 255, {200, 30, 40}, 200, 3000, 3000},  // the accumulator is never lowered
    {0, 1275, {2, 0, 255}, 2, 0, 0},
    // Step 3 has no entry of its own, and no value: 3 encodes to step 2 and 4
    // to step 4. Of the tie, the lower value.
    {0, 1275, {3, 0, 255}, 3, 0, 1},
    {0, 1275, {4, 0, 255}, 4, 0, 0},
    // Off the colormap, as the colormap colour found for it: (2, 0, 255) at
    // distance 1, (30, 0, 255) at distance 100.
    {0, 255, {2, 1, 255}, 0, 0, 1},
    {0, 200, {30, 0, 245}, 5, 0, 100},
    // Empty range: every pixel gives vmin.
    {7, 7, {0, 0, 255}, 7, 0, 0},
    {7, 7, {5, 0, 255}, 7, 0, 0},
    {7, 7, {3, 0, 255}, 7, 0, 1},
    {7, 7, {128, 128, 128}, 7, 0, 0},
    {7, 7, {200, 30, 40}, 7, 0, 2500},
};

class Hue10Decoding : public testing::TestWithParam<ColourDecodeCase> {};

TEST_P(Hue10Decoding, GivesValueAndRaisesError) {
  const ColourDecodeCase& c = GetParam();
  std::int32_t error = c.error_before;
  EXPECT_EQ(decode_hue10(c.pixel.data(), c.vmin, c.vmax, colour_luts(), error, uncounted),
            static_cast<std::uint8_t>(c.value));
  EXPECT_EQ(error, c.error_after);
}

INSTANTIATE_TEST_SUITE_P(Table, Hue10Decoding, testing::ValuesIn(hue10_cases));

const ColourDecodeCase hue_value16_cases[] = {
    {-32768, 32767, {0, 0, 226}, -32768, 0, 0},
    {-32768, 32767, {226, 0, 226}, -19661, 0, 0},
    {-32768, 32767, {255, 142, 29}, 0, 0, 0},
    {-32768, 32767, {255, 141, 28}, 1, 0, 0},
    {-32768, 32767, {0, 227, 225}, 32766, 0, 0},
    {-32768, 32767, {0, 226, 226}, 32767, 9, 9},  // the inverse leaves the accumulator alone
    // Off the colormap: decoded as the colour found for it, that of step
    // 33452, which the value 115 encodes to.
    {-32768, 32767, {255, 143, 30}, 115, 0, 1},
    {-32768, 32767, {255, 143, 29}, 115, 0, 0},
    {-32768, 32767, {200, 30, 40}, -8873, 0, 1576},
    {-32768, 32767, {100, 100, 255}, -28650, 0, 5041},
    {-32768, 32767, {0, 0, 0}, -32768, 0, 0},
    {-32768, 32767, {128, 128, 128}, 128, 0, 0},
    {-32768, 32767, {255, 255, 255}, 32767, 0, 0},
    {-32768, 32767, {255, 0, 255}, 32767, 0, 0},
    {7, 7, {0, 0, 226}, 7, 0, 0},
    {7, 7, {0, 0, 227}, 7, 0, 0},
    // Over [0, 1000] the values' steps lie 66.67 apart: step 33 goes to 0,
    // step 34 to 1.
    {0, 1000, {4, 4, 255}, 0, 0, 0},
    {0, 1000, {5, 5, 255}, 1, 0, 0},
    {7, 7, {200, 30, 40}, 7, 0, 1576},
};

class HueValue16Decoding : public testing::TestWithParam<ColourDecodeCase> {};

TEST_P(HueValue16Decoding, GivesValueAndRaisesError) {
  const ColourDecodeCase& c = GetParam();
  std::int32_t error = c.error_before;
  EXPECT_EQ(decode_hue_value16(c.pixel.data(), c.vmin, c.vmax, colour_luts(), error, uncounted),
            static_cast<std::int16_t>(c.value));
  EXPECT_EQ(error, c.error_after);
}

INSTANTIATE_TEST_SUITE_P(Table, HueValue16Decoding, testing::ValuesIn(hue_value16_cases));

struct GrayDecodeCase {
  std::int32_t vmin, vmax;
  std::int32_t level;
  std::int16_t value;
};

void PrintTo(const GrayDecodeCase& c, std::ostream* os) {
  *os << "level " << c.level << " over [" << c.vmin << ", " << c.vmax << "]";
}

const GrayDecodeCase gray16_cases[] = {
    {0, 1000, 0, 0},
    {0, 1000, 65, 1},
    {0, 1000, 32767, 500},
    {0, 1000, 65469, 999},
    {0, 1000, 65535, 1000},
    // Levels no value encodes to: the value of the nearest level. Values 0,
    // 1 and 500, 501 have the levels 0, 65 and 32767, 32833.
    {0, 1000, 1, 0},
    {0, 1000, 32, 0},
    {0, 1000, 33, 1},
    {0, 1000, 66, 1},
    {0, 1000, 32768, 500},
    {0, 1000, 32800, 500},  // a tie: the lower
    {0, 1000, 32801, 501},
    // A range the wrong way round: still the nearest, inside it.
    {10, 0, 32767, 5},
    {10, 0, 1, 10},
    {10, 0, 65534, 0},
    // An 8-bit tile's range: level 256 is nearer value 1 (level 257) than 0.
    {0, 255, 256, 1},
    {0, 255, 128, 0},
    {0, 255, 129, 1},
    {7, 7, 0, 7},
    {7, 7, 12345, 7},
    {7, 7, 65535, 7},
    // Width wraps to -1; both checks fail and the candidate's predecessor is kept.
    {INT32_MIN, INT32_MAX, 0, -1},
    {INT32_MIN, INT32_MAX, 65535, -2},
};

class Gray16Decoding : public testing::TestWithParam<GrayDecodeCase> {};

TEST_P(Gray16Decoding, GivesValue) {
  const GrayDecodeCase& c = GetParam();
  const std::uint8_t sample[2] = {static_cast<std::uint8_t>(c.level >> 8),
                                  static_cast<std::uint8_t>(c.level)};
  EXPECT_EQ(decode_gray16(sample, c.vmin, c.vmax), c.value);
}

INSTANTIATE_TEST_SUITE_P(Table, Gray16Decoding, testing::ValuesIn(gray16_cases));

TEST(Gray16DecodingFullRange, EveryLevelIsItsValue) {
  for (std::int32_t c = 0; c <= 65535; ++c) {
    const std::uint8_t sample[2] = {static_cast<std::uint8_t>(c >> 8),
                                    static_cast<std::uint8_t>(c)};
    ASSERT_EQ(decode_gray16(sample, -32768, 32767), c - 32768) << "level " << c;
  }
}

struct MagnitudeCase {
  std::int32_t vmin, vmax;
  std::array<std::uint16_t, 3> samples;
  std::int16_t value;
};

void PrintTo(const MagnitudeCase& c, std::ostream* os) {
  *os << c.samples[0] << "," << c.samples[1] << "," << c.samples[2] << " over [" << c.vmin << ", "
      << c.vmax << "]";
}

const MagnitudeCase magnitude_cases[] = {
    {0, 1000, {0, 0, 0}, 0},
    {0, 1000, {65535, 0, 0}, 1000},
    {0, 1000, {0, 0, 65535}, 1000},
    {0, 1000, {46341, 0, 0}, 707},
    {0, 1000, {30000, 40000, 0}, 762},
    {0, 1000, {1000, 1000, 1000}, 26},
    {0, 1000, {65535, 65535, 65535}, 1732},  // no clamping to vmax
    {-32768, 32767, {65535, 0, 0}, 32767},
    {7, 7, {65535, 65535, 65535}, 7},
};

class Rgb16Magnitude : public testing::TestWithParam<MagnitudeCase> {};

TEST_P(Rgb16Magnitude, GivesValue) {
  const MagnitudeCase& c = GetParam();
  std::uint8_t pixel[6];
  for (int channel = 0; channel < 3; ++channel) {
    pixel[2 * channel] = static_cast<std::uint8_t>(c.samples[channel] >> 8);
    pixel[2 * channel + 1] = static_cast<std::uint8_t>(c.samples[channel]);
  }
  EXPECT_EQ(decode_rgb16_magnitude(pixel, c.vmin, c.vmax), c.value);
}

INSTANTIATE_TEST_SUITE_P(Table, Rgb16Magnitude, testing::ValuesIn(magnitude_cases));

TEST(HueValue16RoundTrip, EverySixteenBitValue) {
  for (std::int32_t value = -32768; value <= 32767; ++value) {
    std::uint8_t pixel[3];
    ASSERT_TRUE(encode_hue_value16(static_cast<std::int16_t>(value), pixel, -32768, 32767));
    std::int32_t error = 0;
    ASSERT_EQ(decode_hue_value16(pixel, -32768, 32767, colour_luts(), error, uncounted), value);
    ASSERT_EQ(error, 0);
  }
}

struct Range {
  std::int32_t vmin, vmax;
};

void PrintTo(const Range& r, std::ostream* os) { *os << "[" << r.vmin << ", " << r.vmax << "]"; }

const Range round_trip_ranges[] = {{0, 255}, {0, 1000}, {0, 1275}, {-500, 3000}};

class RoundTrip : public testing::TestWithParam<Range> {};

TEST_P(RoundTrip, Gray16GivesBackEveryValue) {
  const Range r = GetParam();
  for (std::int32_t value = r.vmin; value <= r.vmax; ++value) {
    const GrayLevel level = encode_gray16(value, r.vmin, r.vmax);
    ASSERT_TRUE(level.in_range);
    const std::uint8_t sample[2] = {static_cast<std::uint8_t>(level.level >> 8),
                                    static_cast<std::uint8_t>(level.level)};
    ASSERT_EQ(decode_gray16(sample, r.vmin, r.vmax), value);
  }
}

TEST_P(RoundTrip, HueValue16GivesBackEveryValue) {
  const Range r = GetParam();
  for (std::int32_t value = r.vmin; value <= r.vmax; ++value) {
    std::uint8_t pixel[3];
    ASSERT_TRUE(encode_hue_value16(static_cast<std::int16_t>(value), pixel, r.vmin, r.vmax));
    std::int32_t error = 0;
    ASSERT_EQ(decode_hue_value16(pixel, r.vmin, r.vmax, colour_luts(), error, uncounted), value);
    ASSERT_EQ(error, 0);
  }
}

// 1276 colours carry every value of a range up to 256 values wide. Over a
// wider range a step holds w = d / 1275 values, a step without an entry is
// found at its predecessor, and the check by encoding may step one further
// down, so the value comes back within ceil(2w) + 1.
TEST_P(RoundTrip, Hue10GivesBackValueOrOneNearIt) {
  const Range r = GetParam();
  const std::int32_t d = r.vmax - r.vmin;
  const std::int32_t tolerance = d <= 255 ? 0 : (2 * d + 1274) / 1275 + 1;
  for (std::int32_t value = r.vmin; value <= r.vmax; ++value) {
    std::uint8_t pixel[3];
    ASSERT_TRUE(encode_hue10(static_cast<std::int16_t>(value), pixel, r.vmin, r.vmax));
    std::int32_t error = 0;
    const std::uint8_t decoded = decode_hue10(pixel, r.vmin, r.vmax, colour_luts(), error, uncounted);
    ASSERT_LE(error, 1);  // a step without an entry of its own is one unit from one
    // Only the low 8 bits come back; compare them as a signed 8-bit difference.
    const int off = static_cast<std::int8_t>(static_cast<std::uint8_t>(decoded - value));
    ASSERT_LE(std::abs(off), tolerance) << "value " << value << " decoded as " << int(decoded);
  }
}

INSTANTIATE_TEST_SUITE_P(Ranges, RoundTrip, testing::ValuesIn(round_trip_ranges));

// Every gray level or colormap step in turn, under a range: the decoded
// value never goes back against the range's direction, never leaves the
// range, a level or step that some value of the range encodes to gives such
// a value (the one value, where only one does), and any other gives the
// value of the nearest one, found by encoding every value of the range.
struct Sweep {
  Colormap colormap;
  std::int32_t vmin, vmax;
};

void PrintTo(const Sweep& s, std::ostream* os) {
  *os << colormap_name(s.colormap) << " over [" << s.vmin << ", " << s.vmax << "]";
}

const Sweep sweeps[] = {
    {Colormap::Grayscale, 0, 1000},        {Colormap::Grayscale, -1000, 3000}, {Colormap::Grayscale, -2000, 5000},
    {Colormap::Grayscale, 0, 255},         {Colormap::Grayscale, 10, 200},     {Colormap::Grayscale, 3000, -1000},
    {Colormap::Grayscale, -32768, 32767},  {Colormap::Grayscale, -20000, 30000},
    {Colormap::HueValue16, -1000, 3000},   {Colormap::HueValue16, 0, 200},     {Colormap::HueValue16, -32768, 32767},
    {Colormap::HueValue16, 7, 7},          {Colormap::Hue10, 0, 200},          {Colormap::Hue10, 0, 255},
    {Colormap::Hue10, 10, 60},             {Colormap::Hue10, 7, 7},
};

class NearestDecoding : public testing::TestWithParam<Sweep> {};

TEST_P(NearestDecoding, MonotonicInsideTheRangeAndExactWhereEncoded) {
  const Sweep s = GetParam();
  const std::int32_t positions = s.colormap == Colormap::Grayscale ? 65536
                                 : s.colormap == Colormap::Hue10   ? 1276
                                                                   : 66671;
  // The position (level or step) of a pixel, read back from its bytes.
  const auto pixel_of = [&](std::int32_t position, std::uint8_t* pixel) {
    if (s.colormap == Colormap::Grayscale) {
      pixel[0] = static_cast<std::uint8_t>(position >> 8);
      pixel[1] = static_cast<std::uint8_t>(position);
      return;
    }
    const Rgb colour = s.colormap == Colormap::Hue10 ? hue10_colour(position) : hue_value16_colour(position);
    std::copy(colour.begin(), colour.end(), pixel);
  };
  const auto decode = [&](const std::uint8_t* pixel) -> std::int32_t {
    std::int32_t error = 0;
    if (s.colormap == Colormap::Grayscale) return decode_gray16(pixel, s.vmin, s.vmax);
    if (s.colormap == Colormap::Hue10) return decode_hue10(pixel, s.vmin, s.vmax, colour_luts(), error, uncounted);
    return decode_hue_value16(pixel, s.vmin, s.vmax, colour_luts(), error, uncounted);
  };
  const std::int32_t low = std::min(s.vmin, s.vmax);
  const std::int32_t high = std::max(s.vmin, s.vmax);
  // What every value of the range is exported as.
  std::vector<std::vector<std::int32_t>> exported(static_cast<std::size_t>(positions));
  for (std::int32_t value = low; value <= high; ++value) {
    std::uint8_t pixel[3];
    std::int32_t position = 0;
    if (s.colormap == Colormap::Grayscale) {
      position = encode_gray16(value, s.vmin, s.vmax).level;
    } else if (s.colormap == Colormap::Hue10) {
      encode_hue10(static_cast<std::int16_t>(value), pixel, s.vmin, s.vmax);
      position = hue10_step(pixel);
    } else {
      encode_hue_value16(static_cast<std::int16_t>(value), pixel, s.vmin, s.vmax);
      position = hue_value16_step(pixel);
    }
    ASSERT_GE(position, 0) << "value " << value;
    exported[static_cast<std::size_t>(position)].push_back(value);
  }
  const std::int32_t direction = s.vmax < s.vmin ? -1 : 1;
  // Of the values exported as `position`, the one nearest the positions above
  // it, or below it: the values run with the positions in the range's direction.
  const auto toward = [&](std::int32_t position, bool up) {
    const std::vector<std::int32_t>& values = exported[static_cast<std::size_t>(position)];
    return (up == (direction > 0)) ? *std::max_element(values.begin(), values.end())
                                   : *std::min_element(values.begin(), values.end());
  };
  std::vector<std::int32_t> next_exported(static_cast<std::size_t>(positions) + 1, -1);
  for (std::int32_t position = positions - 1; position >= 0; --position)
    next_exported[static_cast<std::size_t>(position)] =
        exported[static_cast<std::size_t>(position)].empty() ? next_exported[static_cast<std::size_t>(position) + 1]
                                                             : position;
  std::int32_t previous_exported = -1;
  std::int32_t previous = s.vmin;
  std::int32_t unencoded = 0;
  for (std::int32_t position = 0; position < positions; ++position) {
    std::uint8_t pixel[3];
    pixel_of(position, pixel);
    const std::int32_t value = decode(pixel);
    ASSERT_GE(value, low) << "position " << position;
    ASSERT_LE(value, high) << "position " << position;
    ASSERT_GE((value - previous) * direction, 0) << "position " << position << " after " << previous;
    const std::vector<std::int32_t>& values = exported[static_cast<std::size_t>(position)];
    previous = value;
    if (!values.empty()) {
      ASSERT_NE(std::find(values.begin(), values.end(), value), values.end()) << "position " << position;
      previous_exported = position;
      continue;
    }
    // No value is exported here: the value of the nearest exported position,
    // the lower value of two as near.
    ++unencoded;
    const std::int32_t next = next_exported[static_cast<std::size_t>(position)];
    std::int32_t expected = 0;
    if (previous_exported < 0 || next < 0) {
      expected = toward(previous_exported < 0 ? next : previous_exported, previous_exported < 0);
    } else {
      const std::int32_t below = toward(previous_exported, true);
      const std::int32_t above = toward(next, false);
      const std::int32_t below_distance = position - previous_exported;
      const std::int32_t above_distance = next - position;
      expected = below_distance == above_distance ? std::min(below, above)
                 : below_distance < above_distance ? below
                                                   : above;
    }
    ASSERT_EQ(value, expected) << "position " << position;
  }
  if (high - low < positions - 1) {
    EXPECT_GT(unencoded, 0) << "every position has a value: the sweep tests no edit";
  }
}

INSTANTIATE_TEST_SUITE_P(Sweeps, NearestDecoding, testing::ValuesIn(sweeps));

// A colour off the colormap decodes as the colormap colour the plain scan
// finds nearest to it: its height is that colour's, not one beside it.
TEST(OffColormapDecoding, GivesWhatItsNearestColormapColourGives) {
  std::mt19937 random(27);
  std::uniform_int_distribution<int> channel(0, 255);
  const Range ranges[] = {{0, 200}, {-1000, 3000}, {0, 255}, {-32768, 32767}, {7, 7}};
  std::int32_t compared = 0;
  for (const bool hue10 : {true, false}) {
    const ColourLut& table = hue10 ? hue10_table() : hue_value16_table();
    for (int i = 0; i < 3000; ++i) {
      const Rgb pixel {static_cast<std::uint8_t>(channel(random)), static_cast<std::uint8_t>(channel(random)),
                       static_cast<std::uint8_t>(channel(random))};
      if ((hue10 ? hue10_step(pixel.data()) : hue_value16_step(pixel.data())) >= 0) continue;
      std::int32_t scan_error = 0;
      const std::int32_t l = find_nearest_colour_scan(pixel.data(), table, table.count, scan_error);
      if (l >= table.colormap_size) continue;  // a ramp's, which has its own rule
      const std::uint8_t* nearest = &table.rgb[3 * static_cast<std::size_t>(l)];
      for (const Range& r : ranges) {
        if (hue10 && (r.vmin < 0 || r.vmax > 255)) continue;
        std::int32_t error = 0;
        if (hue10) {
          EXPECT_EQ(decode_hue10(pixel.data(), r.vmin, r.vmax, colour_luts(), error, uncounted),
                    decode_hue10(nearest, r.vmin, r.vmax, colour_luts(), error, uncounted));
        } else {
          EXPECT_EQ(decode_hue_value16(pixel.data(), r.vmin, r.vmax, colour_luts(), error, uncounted),
                    decode_hue_value16(nearest, r.vmin, r.vmax, colour_luts(), error, uncounted));
        }
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 1000);
}

// The export's count of samples that will not come back walks the levels in
// integers; it must give the count of encoding and decoding every sample, on
// ranges that lose samples, divide the levels evenly, clamp samples, run
// backwards, are empty, wrap in 32 bits or lose nothing.
TEST(SamplesNotReturned16, AgreesWithEncodingAndDecodingEachSample) {
  std::vector<Range> ranges = {{-32768, 32767},   {-32768, 33000},  {-40000, 40000}, {-1000000, 1000000},
                               {0, 2 * 65535},    {-65535, 65535},  {0, 66670 * 3},  {100, 2000},
                               {30000, 1000000},  {40000, 900000},  {-900000, -40000}, {2000, -2000},
                               {7, 7},            {INT_MIN, INT_MAX}, {INT_MIN + 5, INT_MAX - 9},
                               // a sample comes back only after the decoder's first guess, below 0, is settled
                               {-82003, -15903},  {-46572, 19376},  {-91179, 109500}};
  std::mt19937 random(7);
  for (int i = 0; i < 24; ++i) {
    const std::int32_t width = std::uniform_int_distribution<std::int32_t>(65536, i < 12 ? 70000 : 50000000)(random);
    const std::int32_t vmin = std::uniform_int_distribution<std::int32_t>(-32768 - width, 32767)(random);
    ranges.push_back({vmin, vmin + width});
  }
  // Every sample once; and weighted, with every fifth absent, so that levels
  // are also met out of turn.
  std::array<std::uint32_t, 65536> every {};
  std::array<std::uint32_t, 65536> some {};
  for (std::size_t index = 0; index < every.size(); ++index) {
    every[index] = 1;
    some[index] = index % 5 == 0 ? 0 : 1 + index % 3;
  }
  for (const Range& r : ranges) {
    for (const bool gray : {true, false}) {
      std::int64_t expected_every = 0;
      std::int64_t expected_some = 0;
      for (std::int32_t sample = -32768; sample <= 32767; ++sample) {
        std::int32_t back = 0;
        if (gray) {
          const std::uint16_t level = encode_gray16(sample, r.vmin, r.vmax).level;
          const std::uint8_t pixel[2] = {static_cast<std::uint8_t>(level >> 8), static_cast<std::uint8_t>(level)};
          back = decode_gray16(pixel, r.vmin, r.vmax);
        } else {
          std::uint8_t pixel[3];
          encode_hue_value16(static_cast<std::int16_t>(sample), pixel, r.vmin, r.vmax);
          std::int32_t error = 0;
          back = decode_hue_value16(pixel, r.vmin, r.vmax, colour_luts(), error, uncounted);
        }
        if (back != sample) {
          expected_every += 1;
          expected_some += some[static_cast<std::size_t>(sample + 32768)];
        }
      }
      EXPECT_EQ(samples_not_returned_16(gray ? Colormap::Grayscale : Colormap::HueValue16, every, r.vmin, r.vmax), expected_every)
          << (gray ? "gray" : "colour") << " over [" << r.vmin << ", " << r.vmax << "]";
      EXPECT_EQ(samples_not_returned_16(gray ? Colormap::Grayscale : Colormap::HueValue16, some, r.vmin, r.vmax), expected_some)
          << (gray ? "gray" : "colour") << " over [" << r.vmin << ", " << r.vmax << "]";
    }
  }
}

}  // namespace
}  // namespace morvet
