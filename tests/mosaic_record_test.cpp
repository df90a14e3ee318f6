// The block record: its text written out by hand and read, the round trip,
// and a table of texts it refuses, each a small change of a valid one.
#include "mosaic/block_record.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>
#include "support/text_edit.h"

namespace morvet::mosaic {
namespace {

using test_support::replaced;

// The string has no line feed, so the same text can stand as a block line, follow a fingerprint,
// or be parsed alone as a tile record. Its fields from vmin to colormap repeat the block's shared
// line; a tile line that differs there in scale or vmax is refused as tile_disagrees.
const std::string tile_a =
    "vmin=-120 vmax=850 scale=1 offset=0 type=-16 padding=1x1 colormap=2 smin=-120 emin=-120 smean=312.5 "
    "emean=312.5 smax=850 emax=850 latmin=+0 latmax=+22.5 lngmin=+135 lngmax=+157.5";
const std::string tile_b =
    "vmin=-120 vmax=850 scale=1 offset=0 type=-16 padding=1x1 colormap=2 smin=-3 emin=-3 smean=nan "
    "emean=-nan smax=7 emax=7 latmin=+0 latmax=+22.5 lngmin=+157.5 lngmax=+180";
const std::string tile_c =
    "vmin=-120 vmax=850 scale=1 offset=0 type=-16 padding=1x1 colormap=2 smin=0 emin=0 smean=0 "
    "emean=0 smax=0 emax=0 latmin=-22.5 latmax=+0 lngmin=-180 lngmax=-157.5";

// Level 6 has 4 rows and 8 columns of tiles: this block holds rows 1 and 2
// of columns 7 and 0, the south-west place without a tile.
const std::string example = "morvet tile block 1\n"
                            "layer=Elev_mod level=6 lat=1 lng=7 rows=2 columns=2 kx=1 ky=2\n"
                            "width=258 height=258 type=-16 padding=1x1 scale=1 offset=0 colormap=2 vmin=-120 vmax=850\n" +
                            tile_a + "\n" + tile_b + "\nmissing\n" + tile_c + "\n";

// The same block as written now: each tile's line starts with the
// fingerprint of the tile as it was joined.
const std::string example_2 = "morvet tile block 2\n"
                              "layer=Elev_mod level=6 lat=1 lng=7 rows=2 columns=2 kx=1 ky=2\n"
                              "width=258 height=258 type=-16 padding=1x1 scale=1 offset=0 colormap=2 vmin=-120 vmax=850\n"
                              "crc32=00000000 " + tile_a + "\ncrc32=0a1b2c3d " + tile_b + "\nmissing\ncrc32=ffffffff " +
                              tile_c + "\n";

TEST(BlockRecord, ReadsTheFingerprintsOfTheSecondFormat) {
  const BlockRecordParse parse = parse_block_record(example_2);
  ASSERT_EQ(parse.error, BlockRecordError::none) << block_record_error_message(parse);
  const BlockRecord& r = *parse.record;
  EXPECT_EQ(r.version, 2);
  EXPECT_EQ(r.tiles[1], tile_b);
  // Fingerprints run parallel to the tiles, row by row from the first place. The value 00000000 is
  // a real fingerprint and must stay distinct from the empty optional of the missing third place.
  EXPECT_EQ(r.fingerprints,
            (std::vector<std::optional<std::uint32_t>> {0u, 0x0a1b2c3du, std::nullopt, 0xffffffffu}));
  EXPECT_EQ(format_block_record(r), example_2);
  const BlockRecordParse first = parse_block_record(example);
  ASSERT_TRUE(first.record);
  EXPECT_EQ(first.record->version, 1);
  // The first format has no fingerprints, yet the vector still has one empty entry for each of the
  // four places, so it can be indexed like the tiles.
  EXPECT_EQ(first.record->fingerprints, (std::vector<std::optional<std::uint32_t>>(4)));
}

// A block of every column of its level wraps around in the second format:
// its last column's seam with the first is one image column, not two.
TEST(BlockRecord, WholeLevelWrapsOnlyInTheSecondFormat) {
  // Two rows of eight columns need 16 tile lines. The example has three tiles and one "missing";
  // that one line becomes 13, and 3 + 13 = 16. Any other number would be refused as tile_count
  // before the wrap could be tested.
  const std::string whole = replaced(replaced(example_2, "lng=7 rows=2 columns=2", "lng=0 rows=2 columns=8"),
                                     "missing\n", "missing\nmissing\nmissing\nmissing\nmissing\nmissing\nmissing\n"
                                                  "missing\nmissing\nmissing\nmissing\nmissing\nmissing\n");
  const BlockRecordParse now = parse_block_record(whole);
  ASSERT_TRUE(now.record) << block_record_error_message(now);
  EXPECT_TRUE(record_layout(*now.record).wraps);
  // Tiles are 258 wide with kx=1, so each starts 257 columns after the one before. Around the
  // whole level the last tile's shared column is the first tile's, so it is not stored again: 8 *
  // 257 = 2056.
  EXPECT_EQ(image_width(record_geometry(*now.record)), 8u * 257u);
  std::string first_format = replaced(whole, "block 2", "block 1");
  // Changing the version alone is not enough: a line that starts with a fingerprint is refused in
  // the first format. Each search text includes the blank after the digits, so that the line then
  // starts directly at vmin.
  for (const char* crc : {"crc32=00000000 ", "crc32=0a1b2c3d ", "crc32=ffffffff "}) first_format = replaced(first_format, crc, "");
  const BlockRecordParse old = parse_block_record(first_format);
  ASSERT_TRUE(old.record) << block_record_error_message(old);
  EXPECT_FALSE(record_layout(*old.record).wraps);
  // Without the wrap the last tile keeps its final column, which gives 2057, one more than above.
  EXPECT_EQ(image_width(record_geometry(*old.record)), 8u * 257u + 1u);
}

TEST(BlockRecord, ReadsTheTextWrittenByHand) {
  const BlockRecordParse parse = parse_block_record(example);
  ASSERT_EQ(parse.error, BlockRecordError::none) << block_record_error_message(parse);
  ASSERT_TRUE(parse.record);
  const BlockRecord& r = *parse.record;
  EXPECT_TRUE(r.modification_layer);
  EXPECT_EQ(r.level, 6);
  EXPECT_EQ(r.lat0, 1);
  EXPECT_EQ(r.lng0, 7);
  EXPECT_EQ(r.rows, 2);
  EXPECT_EQ(r.columns, 2);
  EXPECT_EQ(r.kx, 1);
  EXPECT_EQ(r.ky, 2);
  EXPECT_EQ(r.width, 258);
  EXPECT_EQ(r.height, 258);
  EXPECT_EQ(r.type, -16);
  EXPECT_EQ(r.padding_x, 1);
  EXPECT_EQ(r.padding_y, 1);
  EXPECT_EQ(r.scale, 1.0);
  EXPECT_EQ(r.offset, 0.0);
  EXPECT_EQ(r.colormap, 2);
  EXPECT_EQ(r.vmin, -120);
  EXPECT_EQ(r.vmax, 850);
  ASSERT_EQ(r.tiles.size(), 4u);
  EXPECT_EQ(r.tiles[0], tile_a);
  EXPECT_EQ(r.tiles[1], tile_b);
  EXPECT_FALSE(r.tiles[2]);
  EXPECT_EQ(r.tiles[3], tile_c);

  // A record read from the first format is written in the first format again, without
  // fingerprints.
  EXPECT_EQ(format_block_record(r), example);
  const BlockLayout layout = record_layout(r);
  // Places are numbered row by row. A place with a tile holds its own index among the record's
  // lines, and -1 stands for the missing one, so the last tile is 3 and not 2.
  EXPECT_EQ(layout.tiles, (std::vector<std::int32_t> {0, 1, -1, 3}));
  // The block starts at column 7 of 8, so its second column comes round to column 0.
  EXPECT_EQ(block_place(layout, 1, 1).lng_index, 0);
  const BlockGeometry geometry = record_geometry(r);
  // Two tiles of 258 less the overlap: 516 - 1 = 515 across with kx=1, and 516 - 2 = 514 down with
  // ky=2.
  EXPECT_EQ(image_width(geometry), 515u);
  EXPECT_EQ(image_height(geometry), 514u);
  const std::optional<TileMetadata> first = record_tile(r, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->smean, 312.5);
  EXPECT_FALSE(record_tile(r, 2));
  // Index 4 is one past the last place. It gives no tile, just as the missing place 2 does.
  EXPECT_FALSE(record_tile(r, 4));
}

// Doubles of every kind come back exactly, and the text of a formatted
// record is what the formatter gives again.
TEST(BlockRecord, RoundTripKeepsEveryBit) {
  BlockRecord r;
  r.modification_layer = false;
  // Columns double with each level, from 8 at level 6 to 2^30 at level 33. The block therefore
  // starts in the last column, and its other two come round to columns 0 and 1.
  r.level = 33;
  r.lat0 = 1 << 28;
  r.lng0 = (1 << 30) - 1;
  r.rows = 1;
  r.columns = 3;
  r.kx = 3;
  r.ky = 0;
  r.width = 17;
  r.height = 9;
  r.type = 8;
  r.padding_x = 2;
  r.padding_y = 0;
  // The sum is not the double nearest to 0.3, so a formatter that printed too few digits would
  // change it. The tiny negative offset does the same for sign and exponent.
  r.scale = 0.1 + 0.2;
  r.offset = -1e-300;
  r.colormap = 1;
  // The lowest 32-bit value is written as a subtraction because 2147483648 does not fit an int
  // literal before the minus is applied.
  r.vmin = -2147483647 - 1;
  r.vmax = 2147483647;
  TileMetadata tile;
  // The tile copies the block's shared values, since a tile line that disagrees with them is
  // refused and the round trip would stop there.
  tile.vmin = r.vmin;
  tile.vmax = r.vmax;
  tile.scale = r.scale;
  tile.offset = r.offset;
  tile.type = r.type;
  tile.padding_x = 2;
  tile.padding_y = 0;
  tile.colormap = Colormap::Hue10;
  tile.smean = 1.0 / 3.0;
  tile.latmin = -0.5;
  // One row of three columns needs three lines, and all must be tiles because "missing" is allowed
  // only when modification_layer is true.
  for (int i = 0; i < 3; ++i) r.tiles.emplace_back(format_tile_metadata(tile));
  r.fingerprints = {0u, 0x89abcdefu, 0xffffffffu};
  const std::string text = format_block_record(r);
  const BlockRecordParse parse = parse_block_record(text);
  ASSERT_EQ(parse.error, BlockRecordError::none) << block_record_error_message(parse) << "\n" << text;
  EXPECT_EQ(parse.record->scale, r.scale);
  EXPECT_EQ(parse.record->offset, r.offset);
  EXPECT_EQ(parse.record->vmin, r.vmin);
  EXPECT_EQ(parse.record->lng0, r.lng0);
  EXPECT_EQ(parse.record->fingerprints, r.fingerprints);
  // Comparing the whole text also covers the fields not checked one by one above, such as the
  // overlaps, the padding and the tile lines.
  EXPECT_EQ(format_block_record(*parse.record), text);
}

// A single tile's record is not a block's, and a block's is no tile's.
TEST(BlockRecord, NeverTakenForATileRecordNorTheOtherWay) {
  EXPECT_EQ(parse_block_record(tile_a).error, BlockRecordError::not_a_block);
  EXPECT_EQ(parse_block_record(tile_a + "\n").error, BlockRecordError::not_a_block);
  EXPECT_FALSE(parse_tile_metadata(example));
  // Even with its heading cut off, the block's text starts with the layer line, which must not
  // pass for a tile record.
  EXPECT_FALSE(parse_tile_metadata(example.substr(example.find('\n') + 1)));
}

struct RefusalCase {
  const char* name;
  std::string text;
  BlockRecordError error;
  std::int32_t line;
};

// GoogleTest finds this by the argument's type, so it must stay in the same namespace as
// RefusalCase. A failure then shows the case's name instead of the bytes of the struct.
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

const std::string place_line = "layer=Elev_mod level=6 lat=1 lng=7 rows=2 columns=2 kx=1 ky=2";
const std::string shared_line =
    "width=258 height=258 type=-16 padding=1x1 scale=1 offset=0 colormap=2 vmin=-120 vmax=850";

const RefusalCase refusal_cases[] = {
    {"empty", "", BlockRecordError::not_a_block, 1},
    {"other_version", replaced(example, "block 1", "block 3"), BlockRecordError::not_a_block, 1},
    {"no_final_line_feed", example.substr(0, example.size() - 1), BlockRecordError::malformed, 7},
    {"carriage_returns", replaced(example, "ky=2\n", "ky=2\r\n"), BlockRecordError::malformed, 2},
    {"two_blanks", replaced(example, "rows=2 columns", "rows=2  columns"), BlockRecordError::malformed, 2},
    {"tab_for_a_blank", replaced(example, "rows=2 columns", "rows=2\tcolumns"), BlockRecordError::malformed, 2},
    {"trailing_blank", replaced(example, "ky=2\n", "ky=2 \n"), BlockRecordError::malformed, 2},
    {"keys_swapped", replaced(example, "lat=1 lng=7", "lng=7 lat=1"), BlockRecordError::malformed, 2},
    {"key_left_out", replaced(example, " kx=1", ""), BlockRecordError::malformed, 2},
    {"number_with_fraction", replaced(example, "level=6", "level=6.0"), BlockRecordError::malformed, 2},
    {"number_with_plus", replaced(example, "level=6", "level=+6"), BlockRecordError::malformed, 2},
    {"integer_beyond_32_bits", replaced(example, "vmax=850\n", "vmax=2147483648\n"), BlockRecordError::malformed, 3},
    {"padding_without_cross", replaced(example, "padding=1x1 scale", "padding=1 scale"), BlockRecordError::malformed,
     3},
    {"unknown_layer", replaced(example, "layer=Elev_mod", "layer=elev"), BlockRecordError::out_of_range, 2},
    {"level_3", replaced(example, "level=6", "level=3"), BlockRecordError::out_of_range, 2},
    {"rows_beyond_the_level", replaced(example, "lat=1", "lat=3"), BlockRecordError::out_of_range, 2},
    {"column_beyond_the_level", replaced(example, "lng=7", "lng=8"), BlockRecordError::out_of_range, 2},
    {"no_rows", replaced(example, "rows=2", "rows=0"), BlockRecordError::out_of_range, 2},
    {"overlap_beyond_the_padding", replaced(example, "kx=1", "kx=4"), BlockRecordError::out_of_range, 3},
    {"negative_overlap", replaced(example, "ky=2", "ky=-1"), BlockRecordError::out_of_range, 3},
    {"type_not_convertible", replaced(example, "type=-16 padding=1x1 scale", "type=16 padding=1x1 scale"),
     BlockRecordError::out_of_range, 3},
    {"colormap_3", replaced(example, "colormap=2 vmin=-120 vmax=850\n", "colormap=3 vmin=-120 vmax=850\n"),
     BlockRecordError::out_of_range, 3},
    {"scale_not_finite", replaced(example, "scale=1 offset=0 colormap", "scale=inf offset=0 colormap"),
     BlockRecordError::out_of_range, 3},
    {"one_tile_short", replaced(example, "missing\n", ""), BlockRecordError::tile_count, 6},
    {"one_tile_more", example + "missing\n", BlockRecordError::tile_count, 8},
    {"tile_record_with_more_after_it", replaced(example, "lngmax=+180\n", "lngmax=+180 and more\n"),
     BlockRecordError::tile_record, 5},
    {"tile_record_bound_without_sign", replaced(example, "latmax=+22.5 lngmin=+157.5", "latmax=22.5 lngmin=+157.5"),
     BlockRecordError::tile_record, 5},
    // A tile record broken into lines makes more lines than tiles.
    {"tile_record_by_lines", replaced(example, "smin=-3 emin", "smin=-3\nemin"), BlockRecordError::tile_count, 8},
    {"tile_record_with_bad_colormap", replaced(example, "colormap=2 smin=-3", "colormap=7 smin=-3"),
     BlockRecordError::tile_record, 5},
    {"tile_of_another_scale", replaced(example, "scale=1 offset=0 type=-16 padding=1x1 colormap=2 smin=-3",
                                       "scale=2 offset=0 type=-16 padding=1x1 colormap=2 smin=-3"),
     BlockRecordError::tile_disagrees, 5},
    {"tile_of_another_range", replaced(example, "vmin=-120 vmax=850 scale=1 offset=0 type=-16 padding=1x1 colormap=2 smin=0",
                                       "vmin=-120 vmax=851 scale=1 offset=0 type=-16 padding=1x1 colormap=2 smin=0"),
     BlockRecordError::tile_disagrees, 7},
    {"missing_outside_elev_mod", replaced(example, "layer=Elev_mod", "layer=Elev"),
     BlockRecordError::missing_not_allowed, 6},
    {"every_tile_missing",
     "morvet tile block 1\n" + place_line + "\n" + shared_line + "\nmissing\nmissing\nmissing\nmissing\n",
     BlockRecordError::missing_not_allowed, 7},
    {"line_too_long", replaced(example, "smean=312.5", "smean=312.5" + std::string(1000, '0')),
     BlockRecordError::malformed, 4},
    {"too_long", example + std::string(block_record_limit, '\n'), BlockRecordError::too_long, 0},
    {"fingerprint_left_out", replaced(example_2, "crc32=0a1b2c3d ", ""), BlockRecordError::tile_record, 5},
    {"fingerprint_in_capitals", replaced(example_2, "crc32=0a1b2c3d", "crc32=0A1B2C3D"), BlockRecordError::tile_record,
     5},
    {"fingerprint_too_short", replaced(example_2, "crc32=0a1b2c3d", "crc32=a1b2c3d"), BlockRecordError::tile_record, 5},
    {"fingerprint_in_the_first_format", replaced(example_2, "block 2", "block 1"), BlockRecordError::tile_record, 4},
};

class BlockRecordRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(BlockRecordRefusals, NameTheLine) {
  const RefusalCase& c = GetParam();
  const BlockRecordParse parse = parse_block_record(c.text);
  EXPECT_EQ(parse.error, c.error) << block_record_error_message(parse);
  EXPECT_EQ(parse.line, c.line);
  // A refusal leaves no partly filled record, even when the fault is in the last tile line.
  EXPECT_FALSE(parse.record);
  EXPECT_FALSE(block_record_error_message(parse).empty());
}

// GoogleTest accepts only letters, digits and underscores in these names, and each must be unique
// within the suite.
INSTANTIATE_TEST_SUITE_P(Texts, BlockRecordRefusals, ::testing::ValuesIn(refusal_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvet::mosaic
