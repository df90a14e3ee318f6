// Block layouts from tile entries: the rectangle, its longitude wrap, the
// places without a tile, and every refusal with the entries it names.
#include "mosaic/block_layout.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace morvet::mosaic {
namespace {

// Rows of the table fill these fields by position, so a new field in the middle shifts the values
// of every row. Successful rows stop after tiles and keep the defaults below; refused rows put
// zeros in the rectangle, which the test does not compare.
struct LayoutCase {
  const char* name;
  // Order matters: tiles, entry and other are indices into this list, so reordering the paths
  // changes the expected numbers.
  std::vector<std::string> entries;
  bool missing_allowed;
  LayoutError error;
  // Without error: the rectangle and, per place, the entry index or -1.
  std::int32_t level, lat0, lng0, rows, columns;
  // Places run row by row, with row r and column c at r * columns + c. In two_by_two_in_any_order
  // the places (1,3), (1,4), (2,3), (2,4) are held by entries 1, 3, 2 and 0.
  std::vector<std::int32_t> tiles;
  // With error: the entries it names, and the missing place.
  std::int32_t entry = -1, other = -1;
  // Level, row and column, compared for missing_tile alone. In missing_place_named, rows 1 to 2
  // and columns 3 to 4 leave {6, 2, 3} without an entry.
  TilePath missing {};
};

// GoogleTest finds this through the namespace of LayoutCase; without it, a failure would print the
// parameter as raw bytes.
void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.name; }

// Level 5 has 2 rows and 4 columns of tiles; level 6, 4 rows and 8 columns.
const LayoutCase layout_cases[] = {
    {"one_tile", {"/05/000001/000002.elv"}, false, LayoutError::none, 5, 1, 2, 1, 1, {0}},
    {"two_by_two_in_any_order",
     {"/06/000002/000004.elv", "/06/000001/000003.elv", "/06/000002/000003.elv", "/06/000001/000004.elv"},
     false, LayoutError::none, 6, 1, 3, 2, 2, {1, 3, 2, 0}},
    {"wraps_from_the_last_column", {"/06/000000/000000.elv", "/06/000000/000007.elv", "/06/000000/000001.elv"},
     false, LayoutError::none, 6, 0, 7, 1, 3, {1, 0, 2}},
    {"the_whole_circle_starts_at_column_0",
     {"/05/000000/000003.elv", "/05/000000/000002.elv", "/05/000000/000001.elv", "/05/000000/000000.elv"}, false,
     LayoutError::none, 5, 0, 0, 1, 4, {3, 2, 1, 0}},
    // Columns 0 and 2 of 4: both ways round are 3 long; the one not crossing column 0 wins.
    {"equal_stretches_prefer_not_to_wrap", {"/05/000000/000002.elv", "/05/000000/000000.elv"}, true,
     LayoutError::none, 5, 0, 0, 1, 3, {1, -1, 0}},
    {"missing_places_where_allowed", {"/06/000001/000006.elv", "/06/000002/000007.elv", "/06/000003/000000.elv"},
     true, LayoutError::none, 6, 1, 6, 3, 3, {0, -1, -1, -1, 1, -1, -1, -1, 2}},
    {"no_entries", {}, false, LayoutError::no_tiles, 0, 0, 0, 0, 0, {}},
    {"not_a_tile_path", {"/05/000000/000000.elv", "05/000000/000001.elv"}, false, LayoutError::not_a_tile_path,
     0, 0, 0, 0, 0, {}, 1},
    {"level_below_4", {"/03/000000/000000.elv"}, false, LayoutError::outside_level, 0, 0, 0, 0, 0, {}, 0},
    {"level_above_33", {"/34/000000/000000.elv"}, false, LayoutError::outside_level, 0, 0, 0, 0, 0, {}, 0},
    {"row_the_level_lacks", {"/05/000001/000000.elv", "/05/000002/000000.elv"}, false, LayoutError::outside_level,
     0, 0, 0, 0, 0, {}, 1},
    {"column_the_level_lacks", {"/05/000000/000004.elv"}, false, LayoutError::outside_level, 0, 0, 0, 0, 0, {}, 0},
    {"negative_index", {"/05/-00001/000000.elv"}, false, LayoutError::outside_level, 0, 0, 0, 0, 0, {}, 0},
    {"mixed_levels", {"/05/000000/000000.elv", "/05/000000/000001.elv", "/06/000000/000002.elv"}, false,
     LayoutError::mixed_levels, 0, 0, 0, 0, 0, {}, 2, 0},
    {"same_tile_in_two_spellings", {"/5/0/1.elv", "/05/000000/000002.elv", "/05/000000/000001.elv"}, false,
     LayoutError::same_tile_twice, 0, 0, 0, 0, 0, {}, 2, 0},
    {"missing_place_named",
     {"/06/000001/000003.elv", "/06/000001/000004.elv", "/06/000002/000004.elv"}, false, LayoutError::missing_tile,
     0, 0, 0, 0, 0, {}, -1, -1, {6, 2, 3}},
    {"missing_place_across_the_wrap", {"/05/000000/000003.elv", "/05/000001/000003.elv", "/05/000001/000000.elv"},
     false, LayoutError::missing_tile, 0, 0, 0, 0, 0, {}, -1, -1, {5, 0, 0}},
    // 4097 rows of one column.
    {"too_many_places", {"/17/000000/000000.elv", "/17/004096/000000.elv"}, true, LayoutError::too_many_tiles, 0,
     0, 0, 0, 0, {}},
};

class BlockLayoutCases : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(BlockLayoutCases, GivesTheRectangleOrTheRefusal) {
  const LayoutCase& c = GetParam();
  const LayoutResult result = block_layout(c.entries, c.missing_allowed);
  // Stops here on a mismatch, because the error decides which of the fields below mean anything.
  ASSERT_EQ(result.error, c.error);
  if (c.error == LayoutError::none) {
    EXPECT_EQ(result.layout.level, c.level);
    EXPECT_EQ(result.layout.lat0, c.lat0);
    EXPECT_EQ(result.layout.lng0, c.lng0);
    EXPECT_EQ(result.layout.rows, c.rows);
    EXPECT_EQ(result.layout.columns, c.columns);
    EXPECT_EQ(result.layout.tiles, c.tiles);
    EXPECT_TRUE(layout_error_message(result, c.entries).empty());
    return;
  }
  // The entry at fault comes first and the one it clashes with second: mixed_levels expects 2 and
  // 0. Refusals that blame no entry, such as too_many_tiles, expect -1 in both.
  EXPECT_EQ(result.entry, c.entry);
  EXPECT_EQ(result.other, c.other);
  if (c.error == LayoutError::missing_tile) {
    EXPECT_EQ(result.missing.level, c.missing.level);
    EXPECT_EQ(result.missing.lat_index, c.missing.lat_index);
    EXPECT_EQ(result.missing.lng_index, c.missing.lng_index);
  }
  EXPECT_FALSE(layout_error_message(result, c.entries).empty());
}

// GoogleTest needs names that are unique and made of letters, digits and underscores, so new cases
// must keep to that.
INSTANTIATE_TEST_SUITE_P(Entries, BlockLayoutCases, ::testing::ValuesIn(layout_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BlockLayout, MessagesNameTheTiles) {
  const std::vector<std::string> levels {"/05/000000/000000.elv", "/06/000000/000001.elv"};
  EXPECT_EQ(layout_error_message(block_layout(levels, false), levels),
            "tile /06/000000/000001.elv lies on another level than /05/000000/000000.elv");
  // Columns 0 and 2 tie at three long, and the stretch that does not wrap wins, so column 1 is
  // named and not column 3.
  const std::vector<std::string> gap {"/05/000000/000000.elv", "/05/000000/000002.elv"};
  EXPECT_EQ(layout_error_message(block_layout(gap, false), gap),
            "the tiles do not fill a rectangle: tile /05/000000/000001.elv is missing");
  // The message quotes each entry as it was spelled, not in the padded form.
  const std::vector<std::string> twice {"/05/000000/000000.elv", "/5/0/0.elv"};
  EXPECT_EQ(layout_error_message(block_layout(twice, false), twice),
            "tile /5/0/0.elv names the same tile as /05/000000/000000.elv");
}

// Slots and places are each other's inverse, around the wrap too.
TEST(BlockLayout, PlacesAndSlotsAgree) {
  // Going east from column 6 to column 1 takes 4 of the 8 columns, against 6 from column 1 to
  // column 6, so the layout starts at 6 and wraps.
  const std::vector<std::string> entries {"/06/000001/000006.elv", "/06/000002/000001.elv"};
  // Missing places must be allowed, since two entries fill only 2 of the 8 places.
  const LayoutResult result = block_layout(entries, true);
  ASSERT_EQ(result.error, LayoutError::none);
  ASSERT_EQ(result.layout.columns, 4);
  for (std::int32_t r = 0; r < result.layout.rows; ++r) {
    for (std::int32_t c = 0; c < result.layout.columns; ++c) {
      const TilePath place = block_place(result.layout, r, c);
      // For c = 2 this gives column 0, the first one past the wrap.
      EXPECT_EQ(place.lng_index, (6 + c) % 8);
      const std::optional<BlockSlot> slot = block_slot(result.layout, place);
      // Must stop the test on an empty slot, as it is dereferenced next.
      ASSERT_TRUE(slot);
      EXPECT_EQ(slot->row, r);
      EXPECT_EQ(slot->column, c);
    }
  }
  // Each of these three misses in one respect: column 2 lies just past the last column, row 0
  // above the first row, and level 7 is another level.
  EXPECT_FALSE(block_slot(result.layout, {6, 1, 2}));
  EXPECT_FALSE(block_slot(result.layout, {6, 0, 6}));
  EXPECT_FALSE(block_slot(result.layout, {7, 1, 6}));
  EXPECT_EQ(tile_place_entry({6, 1, 7}), "/06/000001/000007.elv");
}

}  // namespace
}  // namespace morvet::mosaic
