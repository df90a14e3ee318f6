/*
 * Pins how values are turned into colours and gray levels, mostly through tables of hand-set cases
 * run by parameterized tests. A value is first scaled over [vmin, vmax] to a step, and the step
 * then picks the colour, so the colour tests check both stages and the in-range flag apart. Two
 * further tests walk the whole 16-bit hue/value colormap, first from step to colour and then from
 * all 24-bit colours back to steps. The gray encoder has no colour stage and is checked on its
 * level and flag.
 */
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdint>
#include <set>

#include "colormap/colormap.h"

namespace morvet {
namespace {

using Rgb = std::array<std::uint8_t, 3>;

// One row serves both stages: step is what colormap_step must give, rgb what the encoder must
// write. The flag is expected from both calls.
struct ColourCase {
  std::int32_t vmin, vmax, value;
  std::int32_t step;
  Rgb rgb;
  bool in_range;
};

// gtest finds PrintTo by argument-dependent lookup and uses it to describe the parameter of a
// failing case, so it has to stay in the namespace of the type.
void PrintTo(const ColourCase& c, std::ostream* os) {
  *os << "value " << c.value << " over [" << c.vmin << ", " << c.vmax << "]";
}

// Division before multiplication shows at 3 and 6 over [0, 1275]: the step lands one low.
const ColourCase hue10_cases[] = {
    {0, 1275, -1, 0, {0, 0, 255}, false},
    {0, 1275, 0, 0, {0, 0, 255}, true},
    {0, 1275, 3, 2, {2, 0, 255}, true},
    {0, 1275, 6, 5, {5, 0, 255}, true},
    {0, 1275, 255, 255, {255, 0, 255}, true},
    {0, 1275, 256, 256, {255, 0, 254}, true},
    {0, 1275, 637, 637, {255, 127, 0}, true},
    {0, 1275, 1000, 1000, {20, 255, 0}, true},
    {0, 1275, 1274, 1274, {0, 255, 254}, true},
    {0, 1275, 1275, 1275, {0, 255, 255}, true},
    {0, 1275, 1276, 1275, {0, 255, 255}, false},
    {0, 255, 1, 5, {5, 0, 255}, true},
    {0, 255, 51, 255, {255, 0, 255}, true},
    {0, 255, 128, 640, {255, 130, 0}, true},
    {0, 255, 254, 1270, {0, 255, 250}, true},
    {0, 255, 255, 1275, {0, 255, 255}, true},
    {-500, 3000, 0, 182, {182, 0, 255}, true},
    {-500, 3000, 1000, 546, {255, 36, 0}, true},
    // Empty range: everything on the first step, only vmin itself in range.
    {7, 7, 6, 0, {0, 0, 255}, false},
    {7, 7, 7, 0, {0, 0, 255}, true},
    {7, 7, 8, 0, {0, 0, 255}, false},
    // Reversed range: every value ends at vmax, the last step.
    {10, 0, 5, 1275, {0, 255, 255}, false},
    {10, 0, 15, 1275, {0, 255, 255}, false},
    // Width wraps to -1: defined, and no step below 0 escapes.
    {INT32_MIN, INT32_MAX, INT16_MIN, 0, {0, 0, 255}, false},
    {-32768, INT32_MAX, -32768, 0, {0, 0, 255}, true},
};

// Steps run from 0 to 66670 and are truncated. Over [0, 1275] the value 1 gives 66670 / 1275 =
// 52.29, so step 52; blue is full at step 29, and the 23 steps after it lift red and green to 23.
// Over the full 16-bit range 32766 gives 66668 and 32767 gives 66670, so step 66669 is passed
// over.
const ColourCase hue_value16_cases[] = {
    {-32768, 32767, -32768, 0, {0, 0, 226}, true},
    {-32768, 32767, -32767, 1, {0, 0, 227}, true},
    {-32768, 32767, -1, 33334, {255, 141, 29}, true},
    {-32768, 32767, 0, 33335, {255, 142, 29}, true},
    {-32768, 32767, 1, 33336, {255, 141, 28}, true},
    {-32768, 32767, 32766, 66668, {0, 227, 225}, true},
    {-32768, 32767, 32767, 66670, {0, 226, 226}, true},
    {0, 1275, 1, 52, {23, 23, 255}, true},
    {0, 1275, 3, 156, {11, 9, 255}, true},
    {0, 1275, -5, 0, {0, 0, 226}, false},
    {0, 1275, 2000, 66670, {0, 226, 226}, false},
    {7, 7, 6, 0, {0, 0, 226}, false},
    {7, 7, 7, 0, {0, 0, 226}, true},
    {7, 7, 8, 0, {0, 0, 226}, false},
    {10, 0, 5, 66670, {0, 226, 226}, false},
    {10, 0, 15, 66670, {0, 226, 226}, false},
};

class Hue10Encoding : public testing::TestWithParam<ColourCase> {};
class HueValue16Encoding : public testing::TestWithParam<ColourCase> {};

// The colours can be worked out by hand, as each run of 255 steps moves one channel. Value 128
// over [0, 255] is step 640, which is 130 past step 510, where red stands alone, so green is 130.
TEST_P(Hue10Encoding, GivesStepColourAndFlag) {
  const ColourCase& c = GetParam();
  const ColormapStep step = colormap_step(c.value, c.vmin, c.vmax, hue10_steps);
  EXPECT_EQ(step.step, c.step);
  EXPECT_EQ(step.in_range, c.in_range);
  Rgb pixel{};
  // The table's values all fit in 16 bits, so the cast changes none of them.
  EXPECT_EQ(encode_hue10(static_cast<std::int16_t>(c.value), pixel.data(), c.vmin, c.vmax),
            c.in_range);
  // The pixel is compared even when the flag is false: an out-of-range value must still write the
  // colour of the step it was clamped to. No row expects black, so a pixel left untouched would
  // fail.
  EXPECT_EQ(pixel, c.rgb);
}

TEST_P(HueValue16Encoding, GivesStepColourAndFlag) {
  const ColourCase& c = GetParam();
  // hue_value16_steps is the number of the last step, not the count of colours, which is one more.
  const ColormapStep step = colormap_step(c.value, c.vmin, c.vmax, hue_value16_steps);
  EXPECT_EQ(step.step, c.step);
  EXPECT_EQ(step.in_range, c.in_range);
  Rgb pixel{};
  EXPECT_EQ(encode_hue_value16(static_cast<std::int16_t>(c.value), pixel.data(), c.vmin, c.vmax),
            c.in_range);
  EXPECT_EQ(pixel, c.rgb);
}

INSTANTIATE_TEST_SUITE_P(Table, Hue10Encoding, testing::ValuesIn(hue10_cases));
INSTANTIATE_TEST_SUITE_P(Table, HueValue16Encoding, testing::ValuesIn(hue_value16_cases));

struct StepColour {
  std::int32_t step;
  Rgb rgb;
};

void PrintTo(const StepColour& c, std::ostream* os) { *os << "step " << c.step; }

// Segment starts and ends, and the shade turning at the end of each hue.
const StepColour hue_value16_colours[] = {
    {0, {0, 0, 226}},
    {1, {0, 0, 227}},
    {28, {0, 0, 254}},
    {29, {0, 0, 255}},
    {30, {1, 1, 255}},
    {58, {29, 29, 255}},
    {59, {30, 29, 255}},
    {60, {29, 28, 255}},
    {117, {1, 0, 226}},
    {118, {2, 0, 226}},
    {13333, {225, 0, 226}},
    {13334, {226, 0, 226}},
    {26667, {226, 0, 1}},
    {26668, {226, 0, 0}},
    {40001, {226, 225, 0}},
    {40002, {226, 226, 0}},
    {53335, {1, 226, 0}},
    {53336, {0, 226, 0}},
    {66669, {0, 226, 225}},
    {66670, {0, 226, 226}},
    // Out-of-range steps clamp to the ends.
    {-1, {0, 0, 226}},
    {70000, {0, 226, 226}},
};

class HueValue16Colour : public testing::TestWithParam<StepColour> {};

// The step is handed over directly, which reaches steps that a value may skip and steps beyond
// both ends.
TEST_P(HueValue16Colour, MatchesTable) {
  EXPECT_EQ(hue_value16_colour(GetParam().step), GetParam().rgb);
}

INSTANTIATE_TEST_SUITE_P(Table, HueValue16Colour, testing::ValuesIn(hue_value16_colours));

TEST(HueValue16Colours, AllStepsAreDistinctAndNeighboursOneUnitApart) {
  std::set<Rgb> seen;
  Rgb previous = hue_value16_colour(0);
  for (std::int32_t step = 0; step <= hue_value16_steps; ++step) {
    const Rgb colour = hue_value16_colour(step);
    EXPECT_TRUE(seen.insert(colour).second) << "step " << step;
    // Step 0 would be compared with itself and move by 0, so it is left out. The last step is left
    // out too; the table above pins its colour.
    if (step > 0 && step < hue_value16_steps) {
      int moved = 0;
      // The channels are promoted to int before subtracting, so a falling channel gives a negative
      // difference and not a wrapped one. From step 29 to 30 red and green both rise by 1, which
      // makes 2.
      for (int a = 0; a < 3; ++a) moved += std::abs(colour[a] - previous[a]);
      EXPECT_GE(moved, 1) << "step " << step;
      EXPECT_LE(moved, 2) << "step " << step;  // a lighter shade lifts two channels
    }
    previous = colour;
  }
}

// Over all 2^24 colours: exactly the 66671 colormap colours have a step, and
// each gives back its own.
TEST(HueValue16Colours, InverseFindsEveryStepAndNothingElse) {
  std::int32_t on_colormap = 0;
  Rgb colour{};
  // The counters are int because an 8-bit one would wrap from 255 to 0 and the loop would not end.
  for (int r = 0; r < 256; ++r)
    for (int g = 0; g < 256; ++g)
      for (int b = 0; b < 256; ++b) {
        colour = {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                  static_cast<std::uint8_t>(b)};
        const std::int32_t step = hue_value16_step(colour.data());
        // A negative step means that the colour is not on the colormap.
        if (step < 0) continue;
        ++on_colormap;
        // This has to come before the colour is compared: hue_value16_colour clamps, so a step of
        // 70000 for the last colour would otherwise pass. ASSERT stops at the first failure
        // instead of reporting up to 2^24 of them.
        ASSERT_LE(step, hue_value16_steps);
        ASSERT_EQ(hue_value16_colour(step), colour) << "step " << step;
      }
  // Each colour counted gave back itself, so no two share a step. With all steps within 0 to
  // 66670, a count of 66671 means that none was missed.
  EXPECT_EQ(on_colormap, hue_value16_steps + 1);
}

struct GrayCase {
  std::int32_t vmin, vmax, value;
  std::uint16_t level;
  bool in_range;
};

void PrintTo(const GrayCase& c, std::ostream* os) {
  *os << "value " << c.value << " over [" << c.vmin << ", " << c.vmax << "]";
}

// Levels are truncated: 1 over [0, 1000] is 65.535 and gives 65, and 999 is 65469.465 and gives
// 65469. Over the full 16-bit range the width equals the top level, so the level is simply the
// value plus 32768.
const GrayCase gray16_cases[] = {
    {0, 1000, -1, 0, false},
    {0, 1000, 0, 0, true},
    {0, 1000, 1, 65, true},
    {0, 1000, 500, 32767, true},
    {0, 1000, 999, 65469, true},
    {0, 1000, 1000, 65535, true},
    {0, 1000, 1001, 65535, false},
    {-32768, 32767, -32768, 0, true},
    {-32768, 32767, -1, 32767, true},
    {-32768, 32767, 0, 32768, true},
    {-32768, 32767, 32767, 65535, true},
    {7, 7, 6, 0, false},
    {7, 7, 7, 0, true},
    {7, 7, 8, 0, false},
    // Only the level is clamped, not the value, so a reversed range still scales.
    {10, 0, 5, 32767, true},
    {10, 0, 15, 0, false},
    // Width wraps to -1; a level of -2^31 * 65535 must clamp, not overflow.
    {INT32_MIN, INT32_MAX, 0, 0, false},
    {INT32_MIN, INT32_MAX, INT32_MIN, 0, true},
};

class Gray16Encoding : public testing::TestWithParam<GrayCase> {};

// The value goes in at its full 32 bits, since one row passes INT32_MIN. Level and flag come back
// together in one result, with no pixel to fill.
TEST_P(Gray16Encoding, GivesLevelAndFlag) {
  const GrayCase& c = GetParam();
  const GrayLevel level = encode_gray16(c.value, c.vmin, c.vmax);
  EXPECT_EQ(level.level, c.level);
  EXPECT_EQ(level.in_range, c.in_range);
}

INSTANTIATE_TEST_SUITE_P(Table, Gray16Encoding, testing::ValuesIn(gray16_cases));

// EXPECT_STREQ compares the text and not the pointers. A number that matches none of the three
// colormaps must still give a printable name.
TEST(ColormapName, NamesEachColormap) {
  EXPECT_STREQ(colormap_name(Colormap::Grayscale), "grayscale");
  EXPECT_STREQ(colormap_name(Colormap::Hue10), "10-bit HSV-Hue Blue to Cyan");
  EXPECT_STREQ(colormap_name(Colormap::HueValue16), "16-bit HSV-Hue/Value Blue to Cyan");
  EXPECT_STREQ(colormap_name(static_cast<Colormap>(7)), "unknown colormap");
}

}  // namespace
}  // namespace morvet
