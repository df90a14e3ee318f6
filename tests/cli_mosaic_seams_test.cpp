// -M keeps every seam of the tree, end to end: blocks with places left out
// in every row, a block around a whole level edited at both its edges,
// border edits that reach the tiles outside the block, tiles changed since
// their block was joined, records whose place was moved, the options and
// paths a block refuses, and running out of memory or disk part way.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_mosaic_support.h"
#include "png/png_image.h"
#include "support/case_names.h"
#include "support/folders.h"
#include "support/planet_tree.h"
#include "support/run_process.h"
#include "support/text_edit.h"
#include "tile/elevation_tile.h"

namespace morvet::test_support {
namespace {

namespace fs = std::filesystem;

// Sets image columns `columns` (all rows) or image rows `rows` (all
// columns) of a gray block's image to `level`, saved without the image's
// text chunk (the side file keeps the record).
void paint_gray(const fs::path& png, const std::vector<std::uint32_t>& columns, const std::vector<std::uint32_t>& rows,
                std::uint16_t level) {
  PngImage image;
  PngMessages messages;
  ASSERT_FALSE(read_png_image(png.string(), image, messages));
  ASSERT_EQ(image.info.bit_depth, 16);
  const std::size_t pixel = (image.info.color_type & 4) != 0 ? 4 : 2;
  const auto paint = [&](std::uint32_t x, std::uint32_t y) {
    std::uint8_t* at = image.rows[y].get() + x * pixel;
    at[0] = static_cast<std::uint8_t>(level >> 8);
    at[1] = static_cast<std::uint8_t>(level & 0xFF);
    if (pixel == 4) at[2] = at[3] = 0xFF;
  };
  for (const std::uint32_t x : columns)
    for (std::uint32_t y = 0; y < image.info.height; ++y) paint(x, y);
  for (const std::uint32_t y : rows)
    for (std::uint32_t x = 0; x < image.info.width; ++x) paint(x, y);
  std::vector<std::uint8_t> file;
  ASSERT_FALSE(encode_png_image(image.info, std::move(image.rows), "", {}, file, messages));
  write_bytes(png, file);
}

std::uint32_t png_width(const fs::path& png) {
  const std::vector<std::uint8_t> bytes = read_bytes(png);
  return bytes.size() < 24 ? 0 : std::uint32_t {bytes[16]} << 24 | std::uint32_t {bytes[17]} << 16 |
                                     std::uint32_t {bytes[18]} << 8 | bytes[19];
}

// ---- 1: a place left out of an Elev_mod block, in every row -----------------

// The 16-bit tiles of a four-a-side tree: level 6, rows 0 to 3 of columns
// 6, 7, 0 and 1, every seam shared; one place of the block left out.
struct MissingPlace : NamedCase {
  std::int32_t row;
  std::int32_t column;  // 0 .. 3, west to east
};

const MissingPlace missing_places[] = {
    {{"first_row"}, 0, 1}, {{"second_row"}, 1, 3}, {{"third_row"}, 2, 0}, {{"last_row"}, 3, 2},
};

class MosaicMissingPlace : public ::testing::TestWithParam<MissingPlace> {};

TEST_P(MosaicMissingPlace, JoinsAndSplitsBackWithoutTheTile) {
  const MissingPlace& c = GetParam();
  PlanetTree tree;
  write_mosaic_tree(tree, sample::Geometry::shared, 4);
  const fs::path layer = tree.elev_mod();
  std::vector<std::string> entries = level_entries(tree, "Elev_mod", 6);
  ASSERT_EQ(entries.size(), 16u);
  const std::string left_out = entries[static_cast<std::size_t>(c.row * 4 + c.column)];
  fs::remove(layer.string() + left_out);
  entries.erase(std::find(entries.begin(), entries.end(), left_out));
  const auto before = tile_bytes(layer, entries);
  for (const char* jobs : {"-j1", "-j3"}) {
    const ProcessResult joined =
        run_morvet(tree.base(), mosaic_arguments("Elev_mod", entries, {"-M", "block.png", "-g", "-y", jobs}));
    ASSERT_EQ(joined.exit_status, 0) << joined;
    EXPECT_EQ(joined.out, "block.png\n");
    EXPECT_EQ(temporaries_below(tree.base()), std::vector<std::string>());
    for (const std::string& entry : entries) fs::remove(layer.string() + entry);
    const ProcessResult split = run_morvet(tree.base(), {"planet", "Elev_mod", "-M", "block.png", jobs});
    ASSERT_EQ(split.exit_status, 0) << split;
    for (const std::string& entry : entries) EXPECT_EQ(read_bytes(layer.string() + entry), before.at(entry)) << entry;
    EXPECT_FALSE(fs::exists(layer.string() + left_out));
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, MosaicMissingPlace, ::testing::ValuesIn(missing_places), case_name);

// ---- 2: a block of every column of its level --------------------------------

// Level 5's 2 x 4 tiles of 33 samples sharing their edges: the block's image
// is 4 x 32 columns wide, its column 0 the seam of the last column with the
// first, and an edit at either edge keeps every seam of the level.
struct WholeLevelEdit : NamedCase {
  const char* layer;
  std::vector<std::uint32_t> columns;  // painted
};

const WholeLevelEdit whole_level_edits[] = {
    {{"west_edge"}, "Elev", {0}},
    {{"east_edge"}, "Elev", {127}},
    {{"both_edges"}, "Elev", {0, 127}},
    {{"both_edges_elev_mod"}, "Elev_mod", {0, 1, 126, 127}},
};

class MosaicWholeLevel : public ::testing::TestWithParam<WholeLevelEdit> {};

TEST_P(MosaicWholeLevel, EditAtEitherEdgeKeepsTheSeamAroundThePlanet) {
  const WholeLevelEdit& c = GetParam();
  PlanetTree tree;
  write_mosaic_tree(tree, sample::Geometry::shared, 2, mosaic_tile_size, true);
  const fs::path layer = tree.root() / c.layer;
  const std::vector<std::string> entries = level_entries(tree, c.layer, 5);
  ASSERT_EQ(entries.size(), 8u);
  const ProcessResult joined = run_morvet(tree.base(), mosaic_arguments(c.layer, entries, {"-M", "block.png", "-g", "-vv"}));
  ASSERT_EQ(joined.exit_status, 0) << joined;
  EXPECT_NE(joined.out.find("Overlap kx=1, the one overlap that fits every longitude seam of the block\n"),
            std::string::npos)
      << joined;
  ASSERT_EQ(png_width(tree.base() / "block.png"), 4u * (mosaic_tile_size - 1));
  const auto before = tile_bytes(layer, entries);
  paint_gray(tree.base() / "block.png", c.columns, {}, 0xC000);
  const ProcessResult split = run_morvet(tree.base(), {"planet", c.layer, "-M", "block.png", "-y"});
  ASSERT_EQ(split.exit_status, 0) << split;
  EXPECT_EQ(inconsistent_seams(layer, entries, 1), std::vector<std::string>());
  // The edit reached the tiles at the edge it was made at: image column 0
  // is column 0 of the level's first column of tiles, the image's last
  // column the last but one of its last.
  const std::string edge_tile = c.columns.front() == 0 ? "/05/000000/000000.elv" : "/05/000000/000003.elv";
  EXPECT_NE(read_bytes(layer.string() + edge_tile), before.at(edge_tile));
}

INSTANTIATE_TEST_SUITE_P(Edits, MosaicWholeLevel, ::testing::ValuesIn(whole_level_edits), case_name);

// The README's example, as written, on a generated whole level 5.
TEST(MosaicWholeLevel, ReadmeExampleRunsAsWritten) {
  PlanetTree tree;
  write_mosaic_tree(tree, sample::Geometry::shared, 2, mosaic_tile_size, true);
  const ProcessResult listed = run_program(
      "/bin/sh", tree.root(), {"-c", "(cd Elev && find 05 -name '*.elv' -printf '/%p\\n') > block.list"});
  ASSERT_EQ(listed.exit_status, 0) << listed;
  const ProcessResult joined = run_morvet(tree.root(), {".", "Elev", "-F", "block.list", "-M", "block.png", "-g"});
  ASSERT_EQ(joined.exit_status, 0) << joined;
  EXPECT_EQ(joined.out, "block.png\n");
  EXPECT_EQ(png_summary(tree.root() / "block.png"), "128x65 gray 16-bit");
  paint_gray(tree.root() / "block.png", {0, 127}, {32}, 0x2000);
  const TerminalResult split = run_morvet_in_terminal(tree.root(), {".", "Elev", "-M", "block.png"}, "Y");
  ASSERT_EQ(split.exit_status, 0) << split;
  EXPECT_NE(split.transcript.find("The split replaces 8 existing tiles! Overwrite? (YnAsc?) Y"), std::string::npos)
      << split;
  EXPECT_EQ(inconsistent_seams(tree.elev(), level_entries(tree, "Elev", 5), 1), std::vector<std::string>());
}

// ---- 5: border edits reach the tiles outside the block ----------------------

// A 1 x 4 block across level 6 of a four-a-side tree (its row 1), every
// seam shared: its top and bottom image rows are the bottom rows of the
// four tiles north of it and the top rows of the four south of it.
const std::vector<std::string> strip {"/06/000001/000006.elv", "/06/000001/000007.elv", "/06/000001/000000.elv",
                                      "/06/000001/000001.elv"};

struct BorderEdit : NamedCase {
  std::vector<std::string> altered;  // tiles outside whose copy of an edge sample differs before the split
  std::size_t updated;
};

const BorderEdit border_edits[] = {
    {{"every_copy_follows"}, {}, 8},
    // Its corners, shared with the block's other tiles, still follow.
    {{"a_copy_differed_already"}, {"/06/000000/000007.elv"}, 8},
};

class MosaicOutside : public ::testing::TestWithParam<BorderEdit> {};

TEST_P(MosaicOutside, BorderEditReachesTheTilesOutsideTheBlock) {
  const BorderEdit& c = GetParam();
  PlanetTree tree;
  write_mosaic_tree(tree, sample::Geometry::shared, 4);
  const fs::path layer = tree.elev();
  const std::vector<std::string> level = level_entries(tree, "Elev", 6);
  // A range far beyond the terrain, so that the painted level is a new
  // extreme of every tile it reaches.
  const ProcessResult joined =
      run_morvet(tree.base(), mosaic_arguments("Elev", strip, {"-M", "strip.png", "-g", "-r", "-20000:20000"}));
  ASSERT_EQ(joined.exit_status, 0) << joined;
  for (const std::string& entry : c.altered) {
    ElevationTile tile = read_tile(layer.string() + entry);
    tile.data[2 * 16] ^= 1;  // stored row 0 is the south edge: a copy of the block's top row
    write_tile(layer.string() + entry, tile.header, tile.data);
  }
  const auto before = tile_bytes(layer, level);
  paint_gray(tree.base() / "strip.png", {}, {0, mosaic_tile_size - 1}, 0xFFFF);
  const ProcessResult split = run_morvet(tree.base(), {"planet", "Elev", "-M", "strip.png", "-y"});
  ASSERT_EQ(split.exit_status, 0) << split;
  EXPECT_NE(split.out.find("Wrote 4 tiles of strip.png and the edge samples of " + std::to_string(c.updated) +
                           " tiles next to the block\n"),
            std::string::npos)
      << split;
  for (const std::string& entry : c.altered) {
    EXPECT_NE(split.out.find("warning: tile " + entry + " next to the block held copies of its edge samples that "
                             "differed already: they stay as they are\n"),
              std::string::npos)
        << split;
    EXPECT_EQ(read_tile(layer.string() + entry).data[2 * 16], before.at(entry)[tile_header_bytes + 2 * 16]);
  }
  std::vector<std::string> broken = inconsistent_seams(layer, level, 1);
  std::vector<std::string> expected;
  for (const std::string& entry : c.altered) expected.push_back(entry + "|/06/000001/000007.elv");
  EXPECT_EQ(broken, expected);
  // Each tile reached has the statistics an import would give it.
  for (const std::string& entry : level) {
    if (std::find(strip.begin(), strip.end(), entry) != strip.end() || read_bytes(layer.string() + entry) == before.at(entry))
      continue;
    const ElevationTile tile = read_tile(layer.string() + entry);
    const std::size_t samples = static_cast<std::size_t>(tile.header.width) * static_cast<std::size_t>(tile.header.height);
    const ElevationStatistics now = evaluate_elevation(
        sample_statistics(tile.header.type, tile.data.data(), samples, false), tile.header.scale, tile.header.offset);
    EXPECT_EQ(tile.header.elevation_max, now.maximum) << entry;
    EXPECT_EQ(tile.header.elevation_mean, now.mean) << entry;
  }
}

INSTANTIATE_TEST_SUITE_P(Copies, MosaicOutside, ::testing::ValuesIn(border_edits), case_name);

// ---- 6: tiles changed since the join ----------------------------------------

const std::vector<std::string> level5 {"/05/000000/000003.elv", "/05/000000/000000.elv", "/05/000001/000003.elv",
                                       "/05/000001/000000.elv"};

// Two overlapping blocks joined from the same tiles; the first edited and
// split; the second then split unchanged would put back what the first
// wrote, and names every tile it would overwrite.
TEST(MosaicChangedSinceJoin, SecondOverlappingBlockNamesTheTilesTheFirstChanged) {
  PlanetTree tree;
  write_mosaic_tree(tree, sample::Geometry::shared, 4);
  const std::vector<std::string> first {"/06/000000/000006.elv", "/06/000000/000007.elv"};
  const std::vector<std::string> second {"/06/000000/000007.elv", "/06/000000/000000.elv"};
  ASSERT_EQ(run_morvet(tree.base(), mosaic_arguments("Elev", first, {"-M", "first.png", "-g"})).exit_status, 0);
  ASSERT_EQ(run_morvet(tree.base(), mosaic_arguments("Elev", second, {"-M", "second.png", "-g"})).exit_status, 0);
  paint_gray(tree.base() / "first.png", {40}, {}, 0x1234);
  ASSERT_EQ(run_morvet(tree.base(), {"planet", "Elev", "-M", "first.png", "-y"}).exit_status, 0);
  const ProcessResult split = run_morvet(tree.base(), {"planet", "Elev", "-M", "second.png", "-y"});
  ASSERT_EQ(split.exit_status, 0) << split;
  EXPECT_EQ(count_of(split.out, "warning: tile /06/000000/000007.elv has changed since second.png was joined: the "
                                "split replaces it\n"),
            1u)
      << split;
  EXPECT_EQ(split.out.find("/06/000000/000000.elv has changed"), std::string::npos) << split;
}

struct ChangedTile : NamedCase {
  std::function<void(const PlanetTree&)> after_join;
  std::string expected;  // in the output, or what must not be there when `absent`
  bool absent = false;
};

// The side file of a block written before the fingerprints: the first
// format, which still splits.
void to_first_format(const PlanetTree& tree) {
  std::string text = read_text(tree.base() / "block.png.hdr");
  text = replaced(text, "morvet tile block 2", "morvet tile block 1");
  for (std::size_t at = text.find("crc32="); at != std::string::npos; at = text.find("crc32=")) text.erase(at, 15);
  std::ofstream(tree.base() / "block.png.hdr", std::ios::binary) << text;
}

const ChangedTile changed_tiles[] = {
    {{"replaced_after_the_join"},
     [](const PlanetTree& tree) { flatten(tree.elev().string() + level5[1]); },
     "warning: tile /05/000000/000000.elv has changed since block.png was joined: the split replaces it\n"},
    {{"record_of_the_first_format"},
     [](const PlanetTree& tree) {
       flatten(tree.elev().string() + level5[1]);
       to_first_format(tree);
     },
     "has changed since", true},
    {{"unchanged_tiles"}, [](const PlanetTree&) {}, "has changed since", true},
};

class MosaicChangedTile : public ::testing::TestWithParam<ChangedTile> {};

TEST_P(MosaicChangedTile, NamedAtEveryVerbosity) {
  const ChangedTile& c = GetParam();
  PlanetTree tree;
  write_mosaic_tree(tree, sample::Geometry::shared);
  ASSERT_EQ(run_morvet(tree.base(), mosaic_arguments("Elev", level5, {"-M", "block.png", "-g"})).exit_status, 0);
  c.after_join(tree);
  paint_gray(tree.base() / "block.png", {3}, {}, 0x4321);
  const ProcessResult split = run_morvet(tree.base(), {"planet", "Elev", "-M", "block.png", "-y"});
  ASSERT_EQ(split.exit_status, 0) << split;
  EXPECT_EQ(split.out.find(c.expected) == std::string::npos, c.absent) << split;
  EXPECT_EQ(inconsistent_seams(tree.elev(), level5, 1), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Tiles, MosaicChangedTile, ::testing::ValuesIn(changed_tiles), case_name);

// Asked on a terminal, the one question names the tile.
TEST(MosaicChangedTile, QuestionNamesTheTile) {
  PlanetTree tree;
  write_mosaic_tree(tree, sample::Geometry::shared);
  ASSERT_EQ(run_morvet(tree.base(), mosaic_arguments("Elev", level5, {"-M", "block.png", "-g"})).exit_status, 0);
  flatten(tree.elev().string() + level5[1]);
  paint_gray(tree.base() / "block.png", {3}, {}, 0x4321);
  const TerminalResult result = run_morvet_in_terminal(tree.base(), {"planet", "Elev", "-M", "block.png"}, "n");
  EXPECT_EQ(result.exit_status, 0) << result;
  EXPECT_NE(result.transcript.find("The split replaces 3 existing tiles, of which /05/000000/000000.elv has changed "
                                   "since block.png was joined! Overwrite? (YnAsc?) n"),
            std::string::npos)
      << result;
}

// ---- 7: a record whose place was moved ---------------------------------------

struct MovedPlace : NamedCase {
  const char* from;
  const char* to;
  std::string line;
};

const MovedPlace moved_places[] = {
    {{"one_column_west"}, "lng=3", "lng=2",
     "error: the record of tile /05/000000/000002.elv (row 0, column 0 of block.png) has the bounds of "
     "/05/000000/000003, not of /05/000000/000002 where the block places it\n"},
    {{"one_level_down"}, "level=5", "level=6",
     "error: the record of tile /06/000000/000003.elv (row 0, column 0 of block.png) has the bounds of "
     "/06/000001/000007, not of /06/000000/000003 where the block places it\n"},
};

class MosaicMovedPlace : public ::testing::TestWithParam<MovedPlace> {};

TEST_P(MosaicMovedPlace, IsRefusedAndWritesNothing) {
  const MovedPlace& c = GetParam();
  PlanetTree tree;
  write_mosaic_tree(tree, sample::Geometry::shared);
  ASSERT_EQ(run_morvet(tree.base(), mosaic_arguments("Elev", level5, {"-M", "block.png", "-m2"})).exit_status, 0);
  const std::string text = replaced(read_text(tree.base() / "block.png.hdr"), c.from, c.to);
  std::ofstream(tree.base() / "block.png.hdr", std::ios::binary) << text;
  const std::vector<std::string> before = folder_snapshot(tree.root());
  const ProcessResult split = run_morvet(tree.base(), {"planet", "Elev", "-M", "block.png", "-m2", "-y"});
  EXPECT_EQ(split.exit_status, 255) << split;
  EXPECT_EQ(split.out, c.line);
  EXPECT_EQ(folder_snapshot(tree.root()), before);
}

INSTANTIATE_TEST_SUITE_P(Records, MosaicMovedPlace, ::testing::ValuesIn(moved_places), case_name);

// ---- 8: options and paths ----------------------------------------------------

struct OptionCase : NamedCase {
  bool joined_first;  // the block's image made from level5 before the run
  std::function<std::vector<std::string>(const PlanetTree&)> arguments;
  std::function<std::string(const PlanetTree&)> out;
  int exit_status;
  bool tree_unchanged;  // nothing below the planet root changes
};

std::vector<std::string> join_of(std::vector<std::string> options) {
  return mosaic_arguments("Elev", level5, std::move(options));
}

const OptionCase option_cases[] = {
    {{"split_with_an_exclude_filter"}, true,
     [](const PlanetTree&) { return std::vector<std::string> {"planet", "Elev", "-M", "block.png", "-X", "."}; },
     [](const PlanetTree&) {
       return std::string("error: -I and -X select the tiles of a join; a split (-M without entries) writes every "
                          "tile of its block\n");
     },
     255, true},
    {{"split_with_an_include_filter"}, true,
     [](const PlanetTree&) { return std::vector<std::string> {"planet", "Elev", "-M", "block.png", "-I", "x"}; },
     [](const PlanetTree&) {
       return std::string("error: -I and -X select the tiles of a join; a split (-M without entries) writes every "
                          "tile of its block\n");
     },
     255, true},
    {{"join_whose_filters_leave_nothing"}, false, [](const PlanetTree&) { return join_of({"-M", "block.png", "-X", "."}); },
     [](const PlanetTree&) { return std::string("warning: the filters let no entry through (4 given)\n"); }, 0, true},
    {{"image_named_as_a_tile"}, false,
     [](const PlanetTree&) { return join_of({"-M", "planet/Elev/05/000000/000003.elv"}); },
     [](const PlanetTree&) {
       return std::string("error: -M names 'planet/Elev/05/000000/000003.elv', which is not a .png file: a block's "
                          "height-map is a PNG\n");
     },
     255, true},
    {{"image_named_as_a_tiles_height_map"}, false,
     [](const PlanetTree&) { return join_of({"-M", "planet/Elev/05/000000/000003.png"}); },
     [](const PlanetTree& tree) {
       return "error: -M planet/Elev/05/000000/000003.png is " + tree.elev().string() +
              "/05/000000/000003.png, a file of the block's tiles: the block's image needs a name of its own\n";
     },
     255, true},
    {{"image_named_in_capitals"}, false, [](const PlanetTree&) { return join_of({"-M", "block.PNG"}); },
     [](const PlanetTree&) { return std::string("block.PNG\n"); }, 0, true},
    {{"block_of_one_tile"}, false,
     [](const PlanetTree&) { return mosaic_arguments("Elev", {level5[0]}, {"-M", "one.png"}); },
     [](const PlanetTree&) { return std::string("one.png\n"); }, 0, true},
    {{"split_says_whose_range_it_uses"}, true,
     [](const PlanetTree&) { return std::vector<std::string> {"planet", "Elev", "-M", "block.png", "-v"}; },
     [](const PlanetTree&) {
       return std::string("Using the value range of the block's record\nEvery tile of block.png is as it was: nothing "
                          "written\n");
     },
     0, true},
};

class MosaicOption : public ::testing::TestWithParam<OptionCase> {};

TEST_P(MosaicOption, RefusedOrRunAsAsked) {
  const OptionCase& c = GetParam();
  PlanetTree tree;
  write_mosaic_tree(tree, sample::Geometry::shared);
  if (c.joined_first) {
    ASSERT_EQ(run_morvet(tree.base(), join_of({"-M", "block.png"})).exit_status, 0);
  }
  const std::vector<std::string> before = folder_snapshot(tree.root());
  const ProcessResult result = run_morvet(tree.base(), c.arguments(tree));
  EXPECT_EQ(result.exit_status, c.exit_status) << result;
  EXPECT_EQ(result.out, c.out(tree));
  if (c.tree_unchanged) {
    EXPECT_EQ(folder_snapshot(tree.root()), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Options, MosaicOption, ::testing::ValuesIn(option_cases), case_name);

// The folders the block's tiles lie in are made where they are missing.
TEST(MosaicSplitPaths, MakesTheFoldersOfItsTiles) {
  PlanetTree tree;
  write_mosaic_tree(tree, sample::Geometry::shared);
  const auto before = tile_bytes(tree.elev(), level5);
  ASSERT_EQ(run_morvet(tree.base(), join_of({"-M", "block.png"})).exit_status, 0);
  fs::remove_all(tree.elev() / "05");
  const ProcessResult split = run_morvet(tree.base(), {"planet", "Elev", "-M", "block.png"});
  ASSERT_EQ(split.exit_status, 0) << split;
  for (const std::string& entry : level5) EXPECT_EQ(read_bytes(tree.elev().string() + entry), before.at(entry));
}

// A block's image that lost its text chunks, with the block's side file
// beside it, is no single tile in any metadata mode.
class MosaicSingleImport : public ::testing::TestWithParam<const char*> {};

TEST_P(MosaicSingleImport, OfABlockImageWithItsSideFileIsRefused) {
  PlanetTree tree;
  write_mosaic_tree(tree, sample::Geometry::shared);
  ASSERT_EQ(run_morvet(tree.base(), join_of({"-M", "block.png", "-g"})).exit_status, 0);
  paint_gray(tree.base() / "block.png", {}, {}, 0);
  const std::string png = tree.elev().string() + "/05/000000/000003.png";
  fs::copy_file(tree.base() / "block.png", png);
  fs::copy_file(tree.base() / "block.png.hdr", png + ".hdr");
  const auto before = read_bytes(tree.elev().string() + level5[0]);
  const ProcessResult result = run_morvet(tree.base(), {"planet", "Elev", "/05/000000/000003.png", "-y", GetParam()});
  EXPECT_EQ(result.exit_status, 255) << result;
  EXPECT_EQ(result.out, "error: " + png + " holds a block of tiles, not one tile: split it with -M\n");
  EXPECT_EQ(read_bytes(tree.elev().string() + level5[0]), before);
}

INSTANTIATE_TEST_SUITE_P(Modes, MosaicSingleImport, ::testing::Values("-m0", "-m1", "-m2", "-m3"),
                         [](const auto& info) { return std::string("mode_") + std::string(info.param).substr(2); });

// A full disk part way through the staging publishes nothing, and says so.
TEST(MosaicSplitPaths, FullDiskWritesNothingOfTheBlock) {
  PlanetTree tree;
  fs::create_directories(tree.root());
  SmallFileSystem small(tree.root(), "1m");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs (needs root)";
  write_mosaic_tree(tree, sample::Geometry::shared, 2, 129);
  ASSERT_EQ(run_morvet(tree.base(), join_of({"-M", "block.png", "-g"})).exit_status, 0);
  paint_gray(tree.base() / "block.png", {10, 200}, {}, 0x7777);
  const auto before = tile_bytes(tree.elev(), level5);
  small.leave_room(12 * 4096);  // room for one tile of 129 x 129 samples, not two
  const ProcessResult split = run_morvet(tree.base(), {"planet", "Elev", "-M", "block.png", "-y"});
  EXPECT_EQ(split.exit_status, 255) << split;
  EXPECT_NE(split.out.find(", error 28: nothing of the block was written\n"), std::string::npos) << split;
  EXPECT_EQ(tile_bytes(tree.elev(), level5), before);
  EXPECT_EQ(temporaries_below(tree.root()), std::vector<std::string>());
}

// ---- the image's warnings, once for the block ---------------------------------

// What an edited image could not carry back is told as a single import of
// it would tell it, once for the whole image.
struct ImageWarning : NamedCase {
  std::vector<std::string> join_options;
  std::function<void(const PlanetTree&)> before_join;
  std::function<void(const fs::path& png)> edit;
  std::string warning;  // the start of the one warning line
};

// A 3 x 3 patch inside the north-west tile, away from every seam.
void paint_patch(const fs::path& png, const std::function<void(std::uint8_t* pixel)>& paint) {
  PngImage image;
  PngMessages messages;
  ASSERT_FALSE(read_png_image(png.string(), image, messages));
  const std::size_t pixel = png_row_bytes(image.info) / image.info.width;
  for (std::uint32_t y = 10; y < 13; ++y)
    for (std::uint32_t x = 10; x < 13; ++x) paint(image.rows[y].get() + x * pixel);
  std::vector<std::uint8_t> file;
  ASSERT_FALSE(encode_png_image(image.info, std::move(image.rows), "", {}, file, messages));
  write_bytes(png, file);
}

const ImageWarning image_warnings[] = {
    {{"colours_off_the_colormap"}, {}, [](const PlanetTree&) {},
     [](const fs::path& png) {
       paint_patch(png, [](std::uint8_t* p) {
         p[0] = 1;
         p[1] = 2;
         p[2] = 3;
       });
     },
     "warning: 9 pixels of block.png are not colours of the colormap (blurred or resampled?)"},
    {{"edits_over_an_empty_range"}, {"-g"},
     [](const PlanetTree& tree) {
       for (const std::string& entry : level5) flatten(tree.elev().string() + entry);
     },
     [](const fs::path& png) { paint_patch(png, [](std::uint8_t* p) { p[0] ^= 0x40; }); },
     "warning: 9 pixels of block.png were changed, but its range "},
    {{"an_export_that_clipped"}, {"-g", "-r", "0:100"}, [](const PlanetTree&) {}, [](const fs::path&) {},
     "warning: block.png was exported with range 0:100, narrower than its tile's heights ("},
};

class MosaicImageWarning : public ::testing::TestWithParam<ImageWarning> {};

TEST_P(MosaicImageWarning, ToldOnceAsASingleImportTellsIt) {
  const ImageWarning& c = GetParam();
  PlanetTree tree;
  write_mosaic_tree(tree, sample::Geometry::shared);
  c.before_join(tree);
  std::vector<std::string> options {"-M", "block.png"};
  options.insert(options.end(), c.join_options.begin(), c.join_options.end());
  ASSERT_EQ(run_morvet(tree.base(), join_of(options)).exit_status, 0);
  c.edit(tree.base() / "block.png");
  const ProcessResult split = run_morvet(tree.base(), {"planet", "Elev", "-M", "block.png", "-y"});
  ASSERT_EQ(split.exit_status, 0) << split;
  EXPECT_EQ(count_of("\n" + split.out, "\n" + c.warning), 1u) << split;
  EXPECT_EQ(count_of(split.out, "warning: "), 1u) << split;
}

INSTANTIATE_TEST_SUITE_P(Edits, MosaicImageWarning, ::testing::ValuesIn(image_warnings), case_name);

// ---- 9: out of memory part way -------------------------------------------------

// Joins and splits of tiles of 1024 x 1024 under a range of address-space
// limits, from too little to start with to enough: each run either does its
// whole work or says it lacked memory for the block, as a single entry
// says it, and leaves no temporary file and no half of anything.
TEST(MosaicMemory, ShortOfMemoryAJoinOrSplitFailsWholeAndSaysSo) {
  if (!address_space_limits_work()) GTEST_SKIP() << "a sanitizer build cannot start under an address-space limit";
  PlanetTree tree;
  write_mosaic_tree(tree, sample::Geometry::shared, 2, 1024);
  const auto original = tile_bytes(tree.elev(), level5);
  ASSERT_EQ(run_morvet(tree.base(), join_of({"-M", "good.png", "-g"})).exit_status, 0);
  for (const std::string& entry : level5) flatten(tree.elev().string() + entry);
  const auto flat = tile_bytes(tree.elev(), level5);
  int joins_failed = 0;
  int splits_failed = 0;
  int splits_done = 0;
  // Too little for the loader or the tool's start: no run of a block at all.
  const auto started = [](const ProcessResult& result) {
    return result.exit_status != 127 && result.out != "error: not enough memory\n";
  };
  for (std::uint64_t mib = 6; mib <= 45; mib += 3) {
    ChildLimits limits;
    limits.address_space = mib << 20;
    const ProcessResult joined = run_morvet(tree.base(), join_of({"-M", "b.png", "-g", "-y"}), null_input(),
                                            default_timeout, limits);
    if (!started(joined)) continue;
    if (joined.exit_status != 0) {
      ++joins_failed;
      EXPECT_EQ(joined.exit_status, 255) << mib << " MiB " << joined;
      EXPECT_TRUE(joined.out.ends_with("error: not enough memory to join the block into b.png\n"))
          << mib << " MiB " << joined;
      EXPECT_FALSE(fs::exists(tree.base() / "b.png")) << mib << " MiB";
    }
    EXPECT_EQ(temporaries_below(tree.base()), std::vector<std::string>()) << mib << " MiB";
    fs::remove(tree.base() / "b.png");
    fs::remove(tree.base() / "b.png.hdr");
    const ProcessResult split =
        run_morvet(tree.base(), {"planet", "Elev", "-M", "good.png", "-y", "-j1"}, null_input(), default_timeout, limits);
    EXPECT_EQ(temporaries_below(tree.base()), std::vector<std::string>()) << mib << " MiB";
    if (!started(split)) continue;
    if (split.exit_status != 0) {
      ++splits_failed;
      EXPECT_EQ(split.exit_status, 255) << mib << " MiB " << split;
      EXPECT_NE(split.out.find("error: not enough memory to split good.png"), std::string::npos) << mib << " MiB " << split;
      EXPECT_EQ(tile_bytes(tree.elev(), level5), flat) << mib << " MiB";
      continue;
    }
    ++splits_done;
    EXPECT_EQ(tile_bytes(tree.elev(), level5), original) << mib << " MiB";
    for (const auto& [entry, bytes] : flat) write_bytes(tree.elev().string() + entry, bytes);
  }
  EXPECT_GT(joins_failed, 0);
  EXPECT_GT(splits_failed, 0);
  EXPECT_GT(splits_done, 0);
}

}  // namespace
}  // namespace morvet::test_support
