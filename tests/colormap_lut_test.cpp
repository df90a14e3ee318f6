#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <set>
#include <unordered_map>
#include <vector>

#include "colormap/colour_lut.h"
#include "colormap_tables.h"

namespace morvet {
namespace {

const ColourLut& table_for(bool hue10) { return hue10 ? hue10_table() : hue_value16_table(); }

Rgb entry(const ColourLut& table, std::int32_t i) {
  const std::uint8_t* c = &table.rgb[3 * static_cast<std::size_t>(i)];
  return {c[0], c[1], c[2]};
}

TEST(ColourLut, SizesOfBothTables) {
  EXPECT_EQ(hue10_table().count, 3068);
  EXPECT_EQ(hue10_table().colormap_size, 1276);
  EXPECT_EQ(hue10_table().rgb.size(), 9204u);
  EXPECT_EQ(hue_value16_table().count, 68463);
  EXPECT_EQ(hue_value16_table().colormap_size, 66671);
  EXPECT_EQ(hue_value16_table().rgb.size(), 205389u);
}

struct EntryCase {
  bool hue10;
  std::int32_t index;
  Rgb rgb;
};

void PrintTo(const EntryCase& c, std::ostream* os) {
  *os << (c.hue10 ? "10-bit" : "16-bit") << " entry " << c.index;
}

const EntryCase entry_cases[] = {
    {true, 0, {0, 0, 255}},          {true, 2, {2, 0, 255}},
    {true, 3, {2, 0, 255}},                                      // position 3 truncates to step 2
    {true, 1275, {0, 255, 255}},     {true, 1276, {0, 0, 0}},    // gray ramp
    {true, 1531, {255, 255, 255}},   {true, 1632, {100, 0, 0}},  // red ramp
    {true, 2144, {0, 0, 100}},                                   // blue ramp
    {true, 2310, {10, 10, 0}},                                   // yellow ramp
    {true, 2811, {255, 0, 255}},                                 // magenta ramp
    {true, 3067, {0, 255, 255}},                                 // cyan ramp, last entry
    {false, 0, {0, 0, 226}},         {false, 40000, {227, 225, 0}},
    {false, 66670, {0, 226, 226}},   {false, 66671, {0, 0, 0}},
    {false, 66926, {255, 255, 255}}, {false, 68462, {0, 255, 255}},
};

class ColourLutEntry : public testing::TestWithParam<EntryCase> {};

TEST_P(ColourLutEntry, HoldsColour) {
  EXPECT_EQ(entry(table_for(GetParam().hue10), GetParam().index), GetParam().rgb);
}

INSTANTIATE_TEST_SUITE_P(Table, ColourLutEntry, testing::ValuesIn(entry_cases));

struct RepeatFacts {
  bool hue10;
  std::int32_t repeats;
  std::vector<std::int32_t> first_repeats;
  std::int32_t last_repeat;  // 0 when not pinned
  std::int32_t distinct;
};

void PrintTo(const RepeatFacts& c, std::ostream* os) { *os << (c.hue10 ? "10-bit" : "16-bit"); }

const RepeatFacts repeat_facts[] = {
    {true, 90, {3, 6, 12, 24, 29}, 0, 1186},
    {false, 545, {55, 110, 220, 291}, 65514, 66126},
};

class ColourLutRepeats : public testing::TestWithParam<RepeatFacts> {};

// Indices whose position truncates low repeat their predecessor's colour.
TEST_P(ColourLutRepeats, CountsAndPlaces) {
  const RepeatFacts& facts = GetParam();
  const ColourLut& table = table_for(facts.hue10);
  std::vector<std::int32_t> repeats;
  std::set<Rgb> distinct;
  for (std::int32_t i = 0; i < table.colormap_size; ++i) {
    distinct.insert(entry(table, i));
    if (i > 0 && entry(table, i) == entry(table, i - 1)) repeats.push_back(i);
  }
  ASSERT_EQ(static_cast<std::int32_t>(repeats.size()), facts.repeats);
  EXPECT_EQ(
      std::vector<std::int32_t>(repeats.begin(), repeats.begin() + facts.first_repeats.size()),
      facts.first_repeats);
  if (facts.last_repeat > 0) {
    EXPECT_EQ(repeats.back(), facts.last_repeat);
  }
  EXPECT_EQ(static_cast<std::int32_t>(distinct.size()), facts.distinct);
}

INSTANTIATE_TEST_SUITE_P(Table, ColourLutRepeats, testing::ValuesIn(repeat_facts));

struct SearchCase {
  bool hue10;
  Rgb rgb;
  std::int32_t index;
  std::int32_t error;
};

void PrintTo(const SearchCase& c, std::ostream* os) {
  *os << (c.hue10 ? "10-bit " : "16-bit ") << int(c.rgb[0]) << "," << int(c.rgb[1]) << ","
      << int(c.rgb[2]);
}

// Ties go to the lowest index: the colormap before its ramp copy, and the
// repeated entry's first holder.
const SearchCase search_cases[] = {
    {true, {0, 0, 255}, 0, 0},  // also blue ramp at 255
    {true, {2, 0, 255}, 2, 0},  // also entry 3
    {true, {3, 0, 255}, 2, 1},  // step 3 has no entry: 2 and 4 tie at 1
    {true, {6, 0, 255}, 5, 1},        {true, {255, 0, 0}, 510, 0},  // also red ramp at 255
    {true, {0, 0, 0}, 1276, 0},       {true, {128, 128, 128}, 1404, 0},
    {true, {100, 0, 0}, 1632, 0},     {true, {200, 30, 40}, 1732, 2500},
    {false, {0, 0, 226}, 0, 0},       {false, {255, 143, 30}, 33452, 1},
    {false, {0, 0, 0}, 66671, 0},     {false, {128, 128, 128}, 66799, 0},
    {false, {255, 0, 255}, 68206, 0},
};

class NearestColour : public testing::TestWithParam<SearchCase> {};

TEST_P(NearestColour, FastAndScanAgreeOnTable) {
  const SearchCase& c = GetParam();
  const ColourLut& table = table_for(c.hue10);
  std::int32_t fast_error = 0;
  std::int32_t scan_error = 0;
  EXPECT_EQ(find_nearest_colour(c.rgb.data(), table, table.count, fast_error), c.index);
  EXPECT_EQ(find_nearest_colour_scan(c.rgb.data(), table, table.count, scan_error), c.index);
  EXPECT_EQ(fast_error, c.error);
  EXPECT_EQ(scan_error, c.error);
}

INSTANTIATE_TEST_SUITE_P(Table, NearestColour, testing::ValuesIn(search_cases));

// The decoder skips the search for a colour of the colormap: the entry it
// takes instead must be the one the search finds at distance 0, for every
// table colour, and no colour outside the table may claim an entry.
TEST(Hue10Entry, IsTheSearchsExactMatchAndNothingElse) {
  const ColourLut& table = hue10_table();
  for (std::int32_t i = 0; i < table.count; ++i) {
    const Rgb colour = entry(table, i);
    std::int32_t error = 0;
    const std::int32_t found = find_nearest_colour_scan(colour.data(), table, table.count, error);
    ASSERT_EQ(error, 0);
    EXPECT_EQ(hue10_entry(colour.data()), found < table.colormap_size ? found : -1) << "entry " << i;
  }
  std::int32_t claimed = 0;
  for (int r = 0; r < 256; ++r)
    for (int g = 0; g < 256; ++g)
      for (int b = 0; b < 256; ++b) {
        const Rgb colour {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b)};
        const std::int32_t at = hue10_entry(colour.data());
        if (at < 0) continue;
        ++claimed;
        ASSERT_LT(at, table.colormap_size);
        ASSERT_EQ(entry(table, at), colour);
      }
  // Each distinct colour of the colormap entries, once.
  std::set<Rgb> distinct;
  for (std::int32_t i = 0; i < table.colormap_size; ++i) distinct.insert(entry(table, i));
  EXPECT_EQ(claimed, static_cast<std::int32_t>(distinct.size()));
}

TEST(NearestColourAccumulator, IsOnlyRaised) {
  const Rgb colour{200, 30, 40};
  std::int32_t fast_error = 3000;
  std::int32_t scan_error = 3000;
  find_nearest_colour(colour.data(), hue10_table(), hue10_table().count, fast_error);
  find_nearest_colour_scan(colour.data(), hue10_table(), hue10_table().count, scan_error);
  EXPECT_EQ(fast_error, 3000);
  EXPECT_EQ(scan_error, 3000);
}

TEST(NearestColourCount, PartialSearchMatchesScan) {
  // Only the first ten 10-bit entries: blue towards magenta.
  const Rgb colour{200, 30, 40};
  std::int32_t fast_error = 0;
  std::int32_t scan_error = 0;
  EXPECT_EQ(find_nearest_colour(colour.data(), hue10_table(), 10, fast_error), 9);
  EXPECT_EQ(find_nearest_colour_scan(colour.data(), hue10_table(), 10, scan_error), 9);
  EXPECT_EQ(fast_error, scan_error);
  std::int32_t none_error = 0;
  EXPECT_EQ(find_nearest_colour(colour.data(), hue10_table(), 0, none_error), -1);
  EXPECT_EQ(none_error, 3 * 255 * 255);
}

void expect_fast_equals_scan(const ColourLut& table, const Rgb& colour) {
  std::int32_t fast_error = 17;
  std::int32_t scan_error = 17;
  const std::int32_t fast = find_nearest_colour(colour.data(), table, table.count, fast_error);
  const std::int32_t scan = find_nearest_colour_scan(colour.data(), table, table.count, scan_error);
  ASSERT_EQ(fast, scan) << int(colour[0]) << "," << int(colour[1]) << "," << int(colour[2]);
  ASSERT_EQ(fast_error, scan_error);
}

class FastSearch : public testing::TestWithParam<bool> {};

TEST_P(FastSearch, EqualsScanOnRandomColours) {
  const ColourLut& table = table_for(GetParam());
  // The scan is slow on the big table; fewer samples keep the sanitizer run short.
  const int samples = GetParam() ? 40000 : 4000;
  std::mt19937 rng(GetParam() ? 11 : 12);
  for (int n = 0; n < samples; ++n) {
    const std::uint32_t bits = rng();
    expect_fast_equals_scan(table,
                            {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                             static_cast<std::uint8_t>(bits >> 16)});
  }
}

// Every colour within one unit per channel of an entry, the entry itself included.
std::vector<Rgb> colours_at_and_next_to_entries(const ColourLut& table) {
  std::vector<Rgb> colours;
  for (std::int32_t i = 0; i < table.count; ++i) {
    const Rgb e = entry(table, i);
    for (int dr = -1; dr <= 1; ++dr)
      for (int dg = -1; dg <= 1; ++dg)
        for (int db = -1; db <= 1; ++db) {
          const int r = e[0] + dr, g = e[1] + dg, b = e[2] + db;
          if (r < 0 || r > 255 || g < 0 || g > 255 || b < 0 || b > 255) continue;
          colours.push_back({static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                             static_cast<std::uint8_t>(b)});
        }
  }
  return colours;
}

TEST(FastSearchNearEntries, EqualsScanAtAndNextToEvery10BitEntry) {
  for (const Rgb& colour : colours_at_and_next_to_entries(hue10_table()))
    expect_fast_equals_scan(hue10_table(), colour);
}

// The scan over 68463 entries is too slow for the 1.8 million colours next to
// the 16-bit entries. A colour one unit per channel from an entry has its
// nearest entry within a squared distance of 3, so the scan's answer there is
// the lowest index among the colours of its 3x3x3 neighbourhood at the
// smallest distance; that local answer is checked against the scan on a sample.
struct LocalScan {
  std::unordered_map<std::uint32_t, std::int32_t> first_index;

  explicit LocalScan(const ColourLut& table) {
    for (std::int32_t i = 0; i < table.count; ++i) first_index.emplace(key(entry(table, i)), i);
  }
  static std::uint32_t key(const Rgb& c) { return std::uint32_t{c[0]} << 16 | c[1] << 8 | c[2]; }

  std::int32_t nearest(const Rgb& colour, std::int32_t& best) const {
    best = 4;
    std::int32_t index = -1;
    for (int dr = -1; dr <= 1; ++dr)
      for (int dg = -1; dg <= 1; ++dg)
        for (int db = -1; db <= 1; ++db) {
          const int r = colour[0] + dr, g = colour[1] + dg, b = colour[2] + db;
          if (r < 0 || r > 255 || g < 0 || g > 255 || b < 0 || b > 255) continue;
          const auto found =
              first_index.find(key({static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                                    static_cast<std::uint8_t>(b)}));
          if (found == first_index.end()) continue;
          const int d = dr * dr + dg * dg + db * db;
          if (d < best || (d == best && found->second < index)) {
            best = d;
            index = found->second;
          }
        }
    return index;
  }
};

TEST(FastSearchNearEntries, EqualsLocalScanAtAndNextToEvery16BitEntry) {
  const ColourLut& table = hue_value16_table();
  const LocalScan local(table);
  const std::vector<Rgb> colours = colours_at_and_next_to_entries(table);
  for (std::size_t n = 0; n < colours.size(); ++n) {
    const Rgb& colour = colours[n];
    std::int32_t local_error = 0;
    const std::int32_t expected = local.nearest(colour, local_error);
    ASSERT_GE(expected, 0);
    if (n % 997 == 0) {
      std::int32_t scan_error = 0;
      ASSERT_EQ(find_nearest_colour_scan(colour.data(), table, table.count, scan_error), expected);
      ASSERT_EQ(scan_error, local_error);
    }
    std::int32_t fast_error = 0;
    ASSERT_EQ(find_nearest_colour(colour.data(), table, table.count, fast_error), expected)
        << int(colour[0]) << "," << int(colour[1]) << "," << int(colour[2]);
    ASSERT_EQ(fast_error, local_error);
  }
}

// A table of random colours, too many for the grid: searched through the tree
// and the answers each thread remembers from image to image.
ColourLut random_table(std::uint32_t seed) {
  ColourLut table;
  table.count = 20000;
  table.colormap_size = table.count;
  std::mt19937 rng(seed);
  for (std::int32_t i = 0; i < table.count; ++i) {
    const std::uint32_t bits = rng();
    table.rgb.insert(table.rgb.end(), {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                                       static_cast<std::uint8_t>(bits >> 16)});
  }
  table.search = build_colour_search_tree(table.rgb.data(), table.count);
  return table;
}

// The same colours asked of two tables in turn, twice over: an answer
// remembered for one table must never come back for the other, and answers
// given again must be the ones first found.
TEST(FastSearchRemembered, AnswersOnlyForTheTableAsked) {
  const ColourLut first = random_table(21);
  const ColourLut second = random_table(22);
  std::vector<Rgb> colours;
  std::mt19937 rng(23);
  for (int n = 0; n < 1000; ++n) {
    const std::uint32_t bits = rng();
    colours.push_back({static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                       static_cast<std::uint8_t>(bits >> 16)});
  }
  for (int round = 0; round < 2; ++round)
    for (const ColourLut* table : {&first, &first, &second, &second, &first})
      for (const Rgb& colour : colours) expect_fast_equals_scan(*table, colour);
}

INSTANTIATE_TEST_SUITE_P(BothTables, FastSearch, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Hue10" : "HueValue16"; });

}  // namespace
}  // namespace morvet
