// -M end to end: blocks of generated tiles joined into one height-map and
// split back through the built binary, in every seam geometry, both layers,
// colour and gray, both sample widths, and around the planet's last
// longitude column; an edit across a corner of four tiles; the refusals.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "png/png_image.h"
#include "samples/sample_tree.h"
#include "cli_mosaic_support.h"
#include "support/case_names.h"
#include "support/expected_text.h"
#include "support/planet_tree.h"
#include "support/run_process.h"
#include "support/text_edit.h"
#include "tile/elevation_tile.h"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using test_support::NamedCase;
using test_support::PlanetTree;
using test_support::read_bytes;
using test_support::run_morvet;
using test_support::ProcessResult;
using test_support::flatten;
using test_support::level_entries;
using test_support::read_tile;
using test_support::sample_at;
using test_support::tile_bytes;
// With 33 samples a side and one shared column or row, n tiles span n * 32 + 1 pixels: 65 for two,
// 129 for four. The literal 65, 33 and 1024 in the tests below rest on this value and must change
// with it.
constexpr std::int32_t tile_size = test_support::mosaic_tile_size;

// Leaves out the last two parameters of write_mosaic_tree, so the trees built here have tiles of
// mosaic_tile_size and no whole rows.
void write_tree(const PlanetTree& tree, sample::Geometry geometry, std::int32_t per_side = 2) {
  test_support::write_mosaic_tree(tree, geometry, per_side);
}

std::vector<std::string> arguments(const std::string& layer, const std::vector<std::string>& entries,
                                   std::vector<std::string> options) {
  return test_support::mosaic_arguments(layer, entries, std::move(options));
}

// An aggregate with a base class, so an initializer opens with nested braces for the NamedCase
// part, then gives the fields in order.
struct RoundTripCase : NamedCase {
  sample::Geometry geometry;
  const char* layer;
  bool gray;
  std::int32_t level;  // 5: 16-bit samples, 6: 8-bit
  // Looked up as a substring of the join's output, so the entry may stop before the line's end, as
  // the "Overlap kx=" ones do; what follows on that line is not checked.
  const char* overlap_line;  // at -vv; or the warning of tiles standing apart
};

const char* const apart_warning =
    "warning: no overlap fits every longitude seam of the block: its tiles stand side by side, and copies of edge "
    "samples will not follow edits\n";

// The level column is what picks the sample width, so the _16 or _8 in a name has to follow it: 5
// goes with _16 and 6 with _8. A gray row adds -g to the join.
const RoundTripCase round_trips[] = {
    {{"apart_elev_colour_16"}, sample::Geometry::apart, "Elev", false, 5, apart_warning},
    {{"apart_elev_mod_gray_8"}, sample::Geometry::apart, "Elev_mod", true, 6, apart_warning},
    {{"shared_elev_colour_16"}, sample::Geometry::shared, "Elev", false, 5, "Overlap kx=1, the one overlap"},
    {{"shared_elev_gray_16"}, sample::Geometry::shared, "Elev", true, 5, "Overlap kx=1, the one overlap"},
    {{"shared_elev_colour_8"}, sample::Geometry::shared, "Elev", false, 6, "Overlap kx=1, the one overlap"},
    {{"shared_elev_mod_colour_16"}, sample::Geometry::shared, "Elev_mod", false, 5, "Overlap kx=1, the one overlap"},
    {{"shared_elev_mod_gray_8"}, sample::Geometry::shared, "Elev_mod", true, 6, "Overlap kx=1, the one overlap"},
    {{"padded_elev_gray_8"}, sample::Geometry::padded, "Elev", true, 6, "Overlap kx=2, the one overlap"},
    {{"padded_elev_colour_16"}, sample::Geometry::padded, "Elev", false, 5, "Overlap kx=2, the one overlap"},
    {{"padded_elev_mod_colour_8"}, sample::Geometry::padded, "Elev_mod", false, 6, "Overlap kx=2, the one overlap"},
    {{"padded_elev_mod_gray_16"}, sample::Geometry::padded, "Elev_mod", true, 5, "Overlap kx=2, the one overlap"},
};

class MosaicRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// The tiles are removed before the split, so every byte comes from the image.
TEST_P(MosaicRoundTrip, UnchangedImageGivesEveryTileBackByteForByte) {
  const RoundTripCase& c = GetParam();
  PlanetTree tree;
  write_tree(tree, c.geometry);
  const fs::path layer = tree.root() / c.layer;
  const std::vector<std::string> entries = level_entries(tree, c.layer, c.level);
  // Fatal on purpose: the loops below run over the entries, and with an empty list they would pass
  // without checking a single tile.
  ASSERT_EQ(entries.size(), 4u);
  // Must be read before the join and the removal below, since this map is the sole copy the tiles
  // that come back are compared with.
  const auto before = tile_bytes(layer, entries);
  // The "Overlap kx=" line is looked for at this verbosity; the expectation on overlap_line
  // depends on -vv being here.
  std::vector<std::string> options {"-M", "block.png", "-vv"};
  if (c.gray) options.push_back("-g");
  const ProcessResult joined = run_morvet(tree.base(), arguments(c.layer, entries, options));
  ASSERT_EQ(joined.exit_status, 0) << joined;
  EXPECT_NE(joined.out.find(c.overlap_line), std::string::npos) << joined;
  // An entry begins with a slash, so it is appended as text. The path operator / would take it for
  // an absolute path and drop the layer's folder.
  for (const std::string& entry : entries) fs::remove(layer.string() + entry);
  // The split gets no -g even for a gray image: it has to tell that from the image and its record.
  // The tiles are gone, so there is nothing to replace and no question to answer.
  const ProcessResult split = run_morvet(tree.base(), {"planet", c.layer, "-M", "block.png"});
  ASSERT_EQ(split.exit_status, 0) << split;
  for (const std::string& entry : entries) {
    // The newline makes the entry end its line in the output, so a longer name that merely
    // contains it does not count.
    EXPECT_NE(split.out.find(entry + "\n"), std::string::npos) << split;
    EXPECT_EQ(read_bytes(layer.string() + entry), before.at(entry)) << entry;
  }
}

INSTANTIATE_TEST_SUITE_P(Geometries, MosaicRoundTrip, ::testing::ValuesIn(round_trips), test_support::case_name);

// A 4 x 4 block wraps from the last longitude column to column 0 with two
// columns on each side, so the block's seams include the wrap itself.
TEST(MosaicWrap, FourByFourBlockAcrossTheLastColumnComesBack) {
  PlanetTree tree;
  write_tree(tree, sample::Geometry::shared, 4);
  const fs::path layer = tree.elev();
  const std::vector<std::string> entries = level_entries(tree, "Elev", 6);
  ASSERT_EQ(entries.size(), 16u);
  // Columns 7 and 0 are the two sides of the wrap on this level. Both must be in the block, or the
  // test would pass without a seam across the last column.
  ASSERT_NE(std::find(entries.begin(), entries.end(), "/06/000000/000007.elv"), entries.end());
  ASSERT_NE(std::find(entries.begin(), entries.end(), "/06/000000/000000.elv"), entries.end());
  const auto before = tile_bytes(layer, entries);
  const ProcessResult joined = run_morvet(tree.base(), arguments("Elev", entries, {"-M", "block.png"}));
  ASSERT_EQ(joined.exit_status, 0) << joined;
  // Neighbours share one sample, so four tiles of 33 make 4 * 32 + 1 = 129 pixels a side. An
  // overlap wrongly taken as 0 would give 132 here.
  EXPECT_EQ(test_support::png_summary(tree.base() / "block.png"),
            std::to_string(4 * (tile_size - 1) + 1) + "x" + std::to_string(4 * (tile_size - 1) + 1) + " colour 8-bit");
  for (const std::string& entry : entries) fs::remove(layer.string() + entry);
  const ProcessResult split = run_morvet(tree.base(), {"planet", "Elev", "-M", "block.png"});
  ASSERT_EQ(split.exit_status, 0) << split;
  for (const std::string& entry : entries) EXPECT_EQ(read_bytes(layer.string() + entry), before.at(entry)) << entry;
}

// A disc painted over the corner where four tiles meet, in gray, saved by
// a writer that drops the block's text chunk (the side file keeps the
// record): every tile takes its part, and every sample two tiles hold is
// the same in both.
TEST(MosaicEdit, DiscOverACornerReachesAllFourTilesAndKeepsSeamsEqual) {
  PlanetTree tree;
  write_tree(tree, sample::Geometry::shared);
  const std::vector<std::string> entries = level_entries(tree, "Elev", 5);
  ASSERT_EQ(entries.size(), 4u);
  const ProcessResult joined = run_morvet(tree.base(), arguments("Elev", entries, {"-M", "block.png", "-g"}));
  ASSERT_EQ(joined.exit_status, 0) << joined;
  // Reads the corner before the split rewrites the tiles: column 32 of stored row 0 is the
  // south-east corner of the north-west tile, the point where the four tiles meet. It is compared
  // at the end to show that the paint arrived.
  const auto corner_before = [&] {
    for (const std::string& entry : entries)
      if (entry == "/05/000000/000003.elv") return sample_at(read_tile(tree.elev().string() + entry), tile_size - 1, 0);
    return -1;
  }();
  PngImage image;
  PngMessages messages;
  // The PNG functions give back something that tests true on failure, hence ASSERT_FALSE around a
  // call that has to succeed.
  ASSERT_FALSE(read_png_image((tree.base() / "block.png").string(), image, messages));
  const std::int32_t side = 2 * (tile_size - 1) + 1;
  ASSERT_EQ(image.info.width, static_cast<std::uint32_t>(side));
  const std::int32_t centre = tile_size - 1;  // the shared column and row
  const std::uint16_t level = 0xF000;
  // Distances count from pixel (32, 32) and the rim is included: (38, 32) lies at exactly 6 and is
  // painted, (36, 36) at about 5.66 is too, and (37, 36) at about 6.4 is not. The disc therefore
  // covers part of each quadrant.
  for (std::int32_t y = 0; y < side; ++y)
    for (std::int32_t x = 0; x < side; ++x)
      if (std::hypot(x - centre, y - centre) <= 6.0) {
        // A 16-bit gray pixel takes two bytes with the high one first, as PNG stores them, so
        // 0xF000 goes in as 0xF0 and then 0x00. The index 2 * x holds for gray without alpha.
        image.rows[static_cast<std::size_t>(y)][2 * x] = level >> 8;
        image.rows[static_cast<std::size_t>(y)][2 * x + 1] = level & 0xFF;
      }
  std::vector<std::uint8_t> file;
  // The rows are moved into the encoder, so the image must not be read or painted after this call;
  // its info is still usable.
  ASSERT_FALSE(encode_png_image(image.info, std::move(image.rows), "", {}, file, messages));
  test_support::write_bytes(tree.base() / "block.png", file);
  // The tiles were left in place this time, so the split replaces existing files, and -y settles
  // that question beforehand.
  const ProcessResult split = run_morvet(tree.base(), {"planet", "Elev", "-M", "block.png", "-y"});
  ASSERT_EQ(split.exit_status, 0) << split;
  // Block order: north-west, north-east, south-west, south-east.
  std::vector<std::string> ordered = entries;
  // Sorting by name alone would put column 0 first, although it lies east of column 3 here because
  // the block crosses the last longitude column.
  std::sort(ordered.begin(), ordered.end(), [](const std::string& a, const std::string& b) {
    // In "/05/000000/000003.elv" characters 4 to 9 are the row and 11 to 16 the column. The second
    // half of the key is false for column 3 and true for column 0, so west sorts before east. This
    // works for a block of two columns whose eastern one is column 0.
    const auto key = [](const std::string& e) { return std::pair {e.substr(4, 6), e.substr(11, 6) == "000000"}; };
    return key(a) < key(b);
  });
  ElevationTile nw = read_tile(tree.elev().string() + ordered[0]);
  ElevationTile ne = read_tile(tree.elev().string() + ordered[1]);
  ElevationTile sw = read_tile(tree.elev().string() + ordered[2]);
  ElevationTile se = read_tile(tree.elev().string() + ordered[3]);
  const std::int32_t last = tile_size - 1;
  // The corner sample, stored row 0 being the south edge.
  const std::int32_t painted = sample_at(nw, last, 0);
  // The same point of the ground seen from the other three tiles: (0, 0) in the north-east one,
  // (32, 32) in the south-west one and (0, 32) in the south-east one.
  EXPECT_EQ(sample_at(ne, 0, 0), painted);
  EXPECT_EQ(sample_at(sw, last, last), painted);
  EXPECT_EQ(sample_at(se, 0, last), painted);
  EXPECT_NE(painted, corner_before);
  // The disc reaches 6 samples from the corner, so the small indices of the north and east seams
  // check painted samples and the rest check that untouched ones still agree. On the south and
  // west seams the painted end is the one near index 32.
  for (std::int32_t i = 0; i < tile_size; ++i) {
    EXPECT_EQ(sample_at(nw, last, i), sample_at(ne, 0, i)) << "north seam, row " << i;
    EXPECT_EQ(sample_at(sw, last, i), sample_at(se, 0, i)) << "south seam, row " << i;
    EXPECT_EQ(sample_at(nw, i, 0), sample_at(sw, i, last)) << "west seam, column " << i;
    EXPECT_EQ(sample_at(ne, i, 0), sample_at(se, i, last)) << "east seam, column " << i;
  }
}

// The level-5 block of the tree: north-west, north-east, south-west, south-east.
const std::vector<std::string> level5 {"/05/000000/000003.elv", "/05/000000/000000.elv", "/05/000001/000003.elv",
                                       "/05/000001/000000.elv"};

struct JoinRefusal : NamedCase {
  // Changes the south-east tile's header (or the entries) and gives the
  // line expected, from the Elev folder's path.
  std::function<void(const PlanetTree&, std::vector<std::string>&)> change;
  // Gives the line without its newline. The test appends that and compares the whole output, so
  // any additional line of output fails the case.
  std::function<std::string(const std::string& elev)> line;
};

// Keeps the tile's samples unless the type becomes 8, where they are made anew because the data
// has to fit the new sample width. An edit that changed the width or height would leave header and
// data in disagreement, which is why the size case writes a tile of its own.
void rewrite_south_east(const PlanetTree& tree, const std::function<void(ElevationTileHeader&)>& edit) {
  const fs::path path = tree.elev().string() + level5[3];
  ElevationTile tile = read_tile(path);
  edit(tile.header);
  if (tile.header.type == 8) tile.data = test_support::sample_data(tile.header);
  test_support::write_tile(path, tile.header, tile.data);
}

// Ends after "has " so that the caller can add the north-west tile's value. For the scale case the
// pieces join to "tile .../000001/000000.elv has scale 2 where tile .../000000/000003.elv has 1:
// the tiles of a block must agree".
std::string differs(const std::string& elev, const std::string& what) {
  return "error: tile " + elev + level5[3] + " has " + what + " where tile " + elev + level5[0] + " has ";
}

const JoinRefusal join_refusals[] = {
    {{"another_level"},
     [](const PlanetTree&, std::vector<std::string>& entries) { entries.push_back("/06/000000/000000.elv"); },
     [](const std::string&) { return "error: tile /06/000000/000000.elv lies on another level than " + level5[0]; }},
    {{"tile_spelled_otherwise"},
     [](const PlanetTree&, std::vector<std::string>& entries) { entries.front() = "/05/0/3.elv"; },
     [](const std::string&) {
       // "/05/0/3.elv" stands for row 0 and column 3, as level5[0] does, but without the padding
       // zeros. The message has to give the tree's own spelling.
       return "error: entry '/05/0/3.elv' does not name its tile as the tree does: " + level5[0];
     }},
    {{"missing_tile"}, [](const PlanetTree&, std::vector<std::string>& entries) { entries.pop_back(); },
     [](const std::string&) {
       // Dropping the name from the command is enough; the file itself stays in the tree. This is
       // the Elev layer: in Elev_mod a block may leave a place out, as MosaicMissing shows.
       return "error: the tiles do not fill a rectangle: tile " + level5[3] + " is missing";
     }},
    {{"another_size"},
     [](const PlanetTree& tree, std::vector<std::string>&) {
       // Header and samples are made together for 17 x 17, so the file is consistent in itself and
       // disagrees with its neighbours in size.
       const ElevationTileHeader header = test_support::tile_header(tile_type_int16, 17, 17);
       test_support::write_tile(tree.elev().string() + level5[3], header, test_support::sample_data(header));
     },
     [](const std::string& elev) { return differs(elev, "size 17x17") + "33x33: the tiles of a block must agree"; }},
    {{"another_type"},
     [](const PlanetTree& tree, std::vector<std::string>&) { rewrite_south_east(tree, [](auto& h) { h.type = 8; }); },
     [](const std::string& elev) { return differs(elev, "sample type 8") + "-16: the tiles of a block must agree"; }},
    {{"another_padding"},
     [](const PlanetTree& tree, std::vector<std::string>&) {
       // The vertical padding stays 1, so the message shows "0x1" against "1x1": a difference in
       // one direction is enough for a refusal.
       rewrite_south_east(tree, [](auto& h) { h.padding_x = 0; });
     },
     [](const std::string& elev) { return differs(elev, "padding 0x1") + "1x1: the tiles of a block must agree"; }},
    {{"another_scale"},
     [](const PlanetTree& tree, std::vector<std::string>&) { rewrite_south_east(tree, [](auto& h) { h.scale = 2; }); },
     [](const std::string& elev) { return differs(elev, "scale 2") + "1: the tiles of a block must agree"; }},
    {{"another_offset"},
     [](const PlanetTree& tree, std::vector<std::string>&) {
       rewrite_south_east(tree, [](auto& h) { h.offset = 0.5; });
     },
     [](const std::string& elev) { return differs(elev, "offset 0.5") + "0: the tiles of a block must agree"; }},
    {{"metadata_mode_3"}, [](const PlanetTree&, std::vector<std::string>& entries) { entries.push_back("-m3"); },
     [](const std::string&) {
       // The option travels in the entries list, which mosaic_arguments places on the command line
       // ahead of the options, so the program receives it as an ordinary argument after the four
       // tiles.
       return std::string("error: -m3 keeps no record, and a block of tiles cannot come back without its record: use "
                          "-M with -m0, -m1 or -m2");
     }},
};

class MosaicJoinRefusal : public ::testing::TestWithParam<JoinRefusal> {};

TEST_P(MosaicJoinRefusal, SaysWhatDiffersAndWritesNothing) {
  PlanetTree tree;
  write_tree(tree, sample::Geometry::shared);
  // A copy, because the case's change function may add, rename or drop entries and level5 is
  // shared by the other tests.
  std::vector<std::string> entries = level5;
  GetParam().change(tree, entries);
  const ProcessResult result = run_morvet(tree.base(), arguments("Elev", entries, {"-M", "block.png"}));
  EXPECT_EQ(result.exit_status, 255) << result;
  // The change runs before this, yet the expected line is built from the tree's actual folder,
  // which differs from run to run and so cannot stand in the table.
  EXPECT_EQ(result.out, GetParam().line(tree.elev().string()) + "\n");
  // Neither the image nor its side file may appear: a refusal has to come before the first output
  // is written.
  EXPECT_FALSE(fs::exists(tree.base() / "block.png"));
  EXPECT_FALSE(fs::exists(tree.base() / "block.png.hdr"));
}

INSTANTIATE_TEST_SUITE_P(Refusals, MosaicJoinRefusal, ::testing::ValuesIn(join_refusals), test_support::case_name);

// Holds the steps of a refused split. A test calls join, which makes the image and removes the
// tiles, then swaps or copies the image, then runs the split that must fail. GoogleTest builds a
// new fixture for each test, so the removed tiles of one do not affect the next.
class MosaicSplit : public ::testing::Test {
 protected:
  void SetUp() override {
    write_tree(tree, sample::Geometry::shared);
    for (const std::string& entry : level5) before[entry] = read_bytes(tree.elev().string() + entry);
  }
  // Removes the tiles after a successful join, which gives expect_refused its meaning: a tile
  // found there later can have come from nowhere but the split. A failed ASSERT leaves this
  // helper, not the calling test.
  void join(std::vector<std::string> options = {}) {
    options.insert(options.begin(), {"-M", "block.png"});
    const ProcessResult joined = run_morvet(tree.base(), arguments("Elev", level5, options));
    ASSERT_EQ(joined.exit_status, 0) << joined;
    for (const std::string& entry : level5) fs::remove(tree.elev().string() + entry);
  }
  // Needs join to have run first, since it expects the four tiles to be absent after the refusal.
  // The output must be the given line and nothing else. Pass the metadata option that was given to
  // join, so that the split looks for the record where it was put.
  void expect_refused(const std::string& line, std::vector<std::string> options = {}) {
    options.insert(options.begin(), {"planet", "Elev", "-M", "block.png"});
    const ProcessResult split = run_morvet(tree.base(), options);
    EXPECT_EQ(split.exit_status, 255) << split;
    EXPECT_EQ(split.out, line + "\n");
    for (const std::string& entry : level5) EXPECT_FALSE(fs::exists(tree.elev().string() + entry)) << entry;
  }
  // Writes a new block.png with every byte of its rows set to fill and without the block's text,
  // leaving block.png.hdr alone. Whether a record survives thus depends on the -m option used for
  // the join.
  void replace_image(const PngImageInfo& info, std::uint8_t fill) {
    PngRows rows(info.height);
    for (PngRow& row : rows) {
      // Each row is a separate buffer owned by its element, so it has to be allocated before the
      // fill; the vector's constructor makes just the empty holders.
      row = new_png_row(png_row_bytes(info));
      std::fill_n(row.get(), png_row_bytes(info), fill);
    }
    std::vector<std::uint8_t> file;
    PngMessages messages;
    ASSERT_FALSE(encode_png_image(info, std::move(rows), "", {}, file, messages));
    test_support::write_bytes(tree.base() / "block.png", file);
  }
  PlanetTree tree;
  std::map<std::string, std::vector<std::uint8_t>> before;
};

TEST_F(MosaicSplit, ImageOfAnotherSizeThanItsRecordIsRefused) {
  // With -m2 the record lies outside the PNG, so it is still there to compare with after the image
  // is replaced. Otherwise the lack of a record would be reported instead of the size.
  join({"-m2"});
  test_support::write_gray_png(tree.base() / "block.png", 3, 2);
  expect_refused("error: block.png is 3x2, its block record asks for 65x65", {"-m2"});
}

TEST_F(MosaicSplit, ColourImageTurnedGrayIsRefusedByTheSingleImportRules) {
  join();
  // The size matches the record and the colour type goes from RGB (2) to gray (0), so the size
  // check passes and the colour rule is what refuses.
  replace_image({65, 65, 8, 0, 0}, 0x80);
  expect_refused("error: block.png was written as 8-bit RGB (16-bit HSV-Hue/Value Blue to Cyan) and is now 8-bit "
                 "gray: no rule decodes it, no tile written (a gray height-map made on purpose imports with "
                 "colormap=0 in its record): nothing of the block was written");
}

TEST_F(MosaicSplit, ImageWithoutItsRecordIsRefused) {
  join({"-m1"});
  // Size and colour type are those of the joined image, so the missing record is the one thing
  // left to refuse. The join used -m1, which leaves no side file to fall back on.
  replace_image({65, 65, 8, 2, 0}, 0x80);
  expect_refused("error: block.png holds no block record (its \"Tile block\" text): nothing to split", {"-m1"});
}

TEST_F(MosaicSplit, SingleTileImportOfABlockImageNamesMosaic) {
  join();
  const std::string png = tree.elev().string() + "/05/000000/000003.png";
  fs::copy_file(tree.base() / "block.png", png);
  // Two passes over the same refusal: first the record is found in the image's own text, then,
  // with -m2, in the side file next to an image that has lost its text.
  for (const std::vector<std::string>& mode : {std::vector<std::string> {}, {"-m2"}}) {
    // Copied under the tile's image name, because the import looks for the side file beside the
    // PNG it was given.
    if (!mode.empty()) fs::copy_file(tree.base() / "block.png.hdr", png + ".hdr");
    // The earlier copy still carries the text, so it is replaced by one without it. The overwrite
    // option is needed, as copy_file fails when the target exists.
    if (!mode.empty()) replace_image({65, 65, 8, 2, 0}, 0x80), fs::copy_file(tree.base() / "block.png", png,
                                                                             fs::copy_options::overwrite_existing);
    std::vector<std::string> args {"planet", "Elev", "/05/000000/000003.png", "-y"};
    args.insert(args.end(), mode.begin(), mode.end());
    const ProcessResult result = run_morvet(tree.base(), args);
    EXPECT_EQ(result.exit_status, 255) << result;
    EXPECT_EQ(result.out, "error: " + png + " holds a block of tiles, not one tile: split it with -M\n");
    // The join removed this tile, so its absence shows that the import did not write the block's
    // pixels as one tile.
    EXPECT_FALSE(fs::exists(tree.elev().string() + level5[0]));
  }
}

// Elev_mod may leave places out: they are transparent in the image, and
// opaque pixels painted there are counted, not turned into a tile.
TEST(MosaicMissing, ModificationTileLeftOutIsTransparentAndNotCreated) {
  PlanetTree tree;
  write_tree(tree, sample::Geometry::shared);
  const fs::path layer = tree.elev_mod();
  std::vector<std::string> entries = level5;
  // The file goes first and the name second: entries.back() is needed to find the file, and the
  // shorter list is what the join receives.
  fs::remove(layer.string() + entries.back());
  entries.pop_back();
  const auto before = tile_bytes(layer, entries);
  const ProcessResult joined = run_morvet(tree.base(), arguments("Elev_mod", entries, {"-M", "block.png", "-g"}));
  ASSERT_EQ(joined.exit_status, 0) << joined;
  PngImage image;
  PngMessages messages;
  ASSERT_FALSE(read_png_image((tree.base() / "block.png").string(), image, messages));
  ASSERT_EQ(image.info.width, 65u);
  // Type 4 is gray with alpha. At 16 bits a pixel takes four bytes, two of gray and two of alpha,
  // which is why the loops below use 4 * x + 2 and 4 * x + 3 for the alpha.
  ASSERT_EQ(image.info.color_type, 4);
  // Transparent where no tile lies, every pixel of it; then all made opaque.
  std::int64_t transparent = 0;
  // The missing tile would cover pixels 32 to 64 both ways, but column 32 and row 32 also belong
  // to its neighbours and are filled by them. The loops start at 33, which leaves 32 * 32 = 1024
  // transparent pixels.
  for (std::uint32_t y = 33; y < 65; ++y)
    for (std::uint32_t x = 33; x < 65; ++x) transparent += image.rows[y][4 * x + 2] == 0 && image.rows[y][4 * x + 3] == 0;
  EXPECT_EQ(transparent, 32 * 32);
  for (std::uint32_t y = 0; y < 65; ++y)
    for (std::uint32_t x = 0; x < 65; ++x) image.rows[y][4 * x + 2] = image.rows[y][4 * x + 3] = 0xFF;
  std::vector<std::uint8_t> file;
  ASSERT_FALSE(encode_png_image(image.info, std::move(image.rows), "", {}, file, messages));
  test_support::write_bytes(tree.base() / "block.png", file);
  const ProcessResult split = run_morvet(tree.base(), {"planet", "Elev_mod", "-M", "block.png", "-y"});
  ASSERT_EQ(split.exit_status, 0) << split;
  // The same 32 * 32 pixels counted above as transparent, now opaque. The split warns and still
  // succeeds.
  EXPECT_NE(split.out.find("warning: 1024 opaque pixels of block.png lie where the block has no tile: no tile is "
                           "made for them\n"),
            std::string::npos)
      << split;
  EXPECT_FALSE(fs::exists(layer.string() + level5[3]));
  for (const std::string& entry : entries) EXPECT_TRUE(fs::exists(layer.string() + entry)) << entry;
}

// A split decodes the tiles of a row of the block at once with -j: the
// lines, their order and every tile are those of one thread.
TEST(MosaicParallel, SplitOnSeveralThreadsGivesOneThreadsLinesAndTiles) {
  PlanetTree tree;
  // Four tiles to a side give each row of the block enough tiles to occupy the four threads of
  // -j4.
  write_tree(tree, sample::Geometry::padded, 4);
  const fs::path layer = tree.elev_mod();
  const std::vector<std::string> entries = level_entries(tree, "Elev_mod", 6);
  ASSERT_EQ(entries.size(), 16u);
  const auto before = tile_bytes(layer, entries);
  ASSERT_EQ(run_morvet(tree.base(), arguments("Elev_mod", entries, {"-M", "block.png", "-g"})).exit_status, 0);
  std::string one_thread;
  // -j1 has to come first: its pass fills one_thread, the reference for the second pass, and is
  // compared with itself.
  for (const char* jobs : {"-j1", "-j4"}) {
    // Done in both passes, so that the second cannot succeed on the files the first one wrote.
    for (const std::string& entry : entries) fs::remove(layer.string() + entry);
    const ProcessResult split = run_morvet(tree.base(), {"planet", "Elev_mod", "-M", "block.png", "-v", jobs});
    ASSERT_EQ(split.exit_status, 0) << split;
    std::string lines;
    std::istringstream out(split.out);
    // Elapsed-time lines differ from run to run, so they are dropped before the comparison; the
    // order of the remaining lines still counts.
    for (std::string line; std::getline(out, line);)
      if (!test_support::is_elapsed_time_line(line)) lines += line + "\n";
    if (one_thread.empty()) one_thread = lines;
    EXPECT_EQ(lines, one_thread) << jobs;
    for (const std::string& entry : entries) EXPECT_EQ(read_bytes(layer.string() + entry), before.at(entry)) << jobs << entry;
  }
}

// An edited block of the middle rows whose border reaches the tiles above
// and below it, with a place left out: -j4 prints and writes what -j1 does.
TEST(MosaicParallel, EditedSplitThatReachesTheTilesOutsideIsTheSameOnEveryThreadCount) {
  PlanetTree tree;
  write_tree(tree, sample::Geometry::padded, 4);
  const fs::path layer = tree.elev_mod();
  std::vector<std::string> middle;
  for (const std::string& entry : level_entries(tree, "Elev_mod", 6))
    if (entry.starts_with("/06/000001/") || entry.starts_with("/06/000002/")) middle.push_back(entry);
  ASSERT_EQ(middle.size(), 8u);
  // The file is deleted before the name is erased, because the erase shifts the later entries and
  // index 5 would then mean another tile.
  fs::remove(layer.string() + middle[5]);
  middle.erase(middle.begin() + 5);
  ASSERT_EQ(run_morvet(tree.base(), arguments("Elev_mod", middle, {"-M", "block.png", "-g"})).exit_status, 0);
  PngImage image;
  PngMessages messages;
  ASSERT_FALSE(read_png_image((tree.base() / "block.png").string(), image, messages));
  // Touches the outermost two pixel rows at the top and bottom, the width of the padded overlap,
  // in every third column. Flipping 0x40 in the high byte of the gray moves a sample by 0x4000 up
  // or down, so it cannot stay as it was.
  for (const std::uint32_t y : {0u, 1u, image.info.height - 2, image.info.height - 1})
    for (std::uint32_t x = 0; x < image.info.width; x += 3) image.rows[y][4 * x] ^= 0x40;
  std::vector<std::uint8_t> file;
  ASSERT_FALSE(encode_png_image(image.info, std::move(image.rows), "", {}, file, messages));
  test_support::write_bytes(tree.base() / "block.png", file);
  // Lists the whole level after the removal, not just the block, so that changes to the rows above
  // and below are compared too.
  const std::vector<std::string> level = level_entries(tree, "Elev_mod", 6);
  const auto before = tile_bytes(layer, level);
  std::string one_thread;
  std::map<std::string, std::vector<std::uint8_t>> one_thread_tiles;
  for (const char* jobs : {"-j1", "-j4"}) {
    // Puts the original tiles back before each pass. Without this the second split would start
    // from the first one's results and have little or nothing to change.
    for (const auto& [entry, bytes] : before) test_support::write_bytes(layer.string() + entry, bytes);
    const ProcessResult split = run_morvet(tree.base(), {"planet", "Elev_mod", "-M", "block.png", "-vv", "-y", jobs});
    ASSERT_EQ(split.exit_status, 0) << split;
    // Shows that the edit did reach tiles outside the block; without it, two runs that both
    // ignored the neighbours would also agree.
    EXPECT_NE(split.out.find(" tiles next to the block\n"), std::string::npos) << split;
    if (one_thread.empty()) {
      one_thread = split.out;
      one_thread_tiles = tile_bytes(layer, level);
      continue;
    }
    EXPECT_EQ(split.out, one_thread);
    EXPECT_EQ(tile_bytes(layer, level), one_thread_tiles);
  }
}

// In a modification layer a block may leave places out. Where two tiles
// meet only at a corner (the two beside them left out), that corner must
// agree as well; where it differs, the block's rows stand apart and the
// warning names both tiles. Block: rows 0-1, columns 6, 7, 0 of level 6;
// (0, 0) and (1, 7) left out, so (0, 7) and (1, 0) meet only diagonally.
TEST(MosaicOverlap, DiagonalTilesWhoseCornersDifferStandApartWithAWarningNamingThem) {
  PlanetTree tree;
  write_tree(tree, sample::Geometry::shared, 4);
  const fs::path layer = tree.elev_mod();
  const std::vector<std::string> block {"/06/000000/000006.elv", "/06/000000/000007.elv", "/06/000001/000006.elv",
                                        "/06/000001/000000.elv"};
  const ElevationTile north_west = read_tile(layer.string() + block[1]);
  ElevationTile south_east = read_tile(layer.string() + block[3]);
  // The patch below writes two bytes and computes its offset for two-byte samples, so a tile of
  // another width must stop the test here.
  ASSERT_EQ(tile_sample_bytes(south_east.header.type), 2u);
  // The north-west tile's south-east corner against the south-east tile's
  // north-west corner (stored row 0 is the south edge).
  const std::int32_t corner = sample_at(north_west, north_west.header.width - 1, 0);
  // The north-west corner is the first sample of the last stored row: 32 * 33 * 2 = byte 2112 for
  // a 33 x 33 tile.
  const std::size_t at = static_cast<std::size_t>(south_east.header.height - 1) *
                         static_cast<std::size_t>(south_east.header.width) * 2;
  // Picks a value sure to differ from the facing corner: 1234, or 1235 if the corner already holds
  // 1234. It is stored low byte first, so 1234 (0x04D2) becomes 0xD2, 0x04.
  const auto other = static_cast<std::uint16_t>(corner == 1234 ? 1235 : 1234);
  south_east.data[at] = static_cast<std::uint8_t>(other & 0xFF);
  south_east.data[at + 1] = static_cast<std::uint8_t>(other >> 8);
  test_support::write_tile(layer.string() + block[3], south_east.header, south_east.data);

  const ProcessResult joined = run_morvet(tree.base(), arguments("Elev_mod", block, {"-M", "block.png"}));
  ASSERT_EQ(joined.exit_status, 0) << joined;
  EXPECT_NE(joined.out.find("warning: tiles " + block[1] + " and " + block[3] +
                            " differ where their corners meet: the block's tiles stand side by side across latitude "
                            "seams, and copies of edge samples will not follow edits\n"),
            std::string::npos)
      << joined;
  // The warning that names the two tiles takes the place of the general one, so the user must not
  // get both.
  EXPECT_EQ(joined.out.find("no overlap fits every latitude seam"), std::string::npos) << joined;
}

// A flat sea fits every overlap: the tree's further neighbours decide, or,
// when the tree has none, the smallest is taken with a warning.
const std::vector<std::string> flat_block {"/06/000000/000006.elv", "/06/000000/000007.elv", "/06/000001/000006.elv",
                                           "/06/000001/000007.elv"};

TEST(MosaicOverlap, FlatBlockIsDecidedByTheNearestPairOfTheTreeThatTells) {
  PlanetTree tree;
  write_tree(tree, sample::Geometry::shared, 4);
  for (const std::string& entry : flat_block) flatten(tree.elev().string() + entry);
  // Taken after the flattening, since the flat tiles are what the block holds and what the split
  // has to give back.
  const auto before = tile_bytes(tree.elev(), flat_block);
  const ProcessResult joined = run_morvet(tree.base(), arguments("Elev", flat_block, {"-M", "flat.png", "-vv"}));
  ASSERT_EQ(joined.exit_status, 0) << joined;
  // The pairs that hold a flat tile fit only 0 and tell nothing.
  EXPECT_NE(joined.out.find("Overlap kx=1, decided by /06/000000/000000.elv and /06/000000/000001.elv\n"),
            std::string::npos)
      << joined;
  // The block covers columns 6 and 7, so column 0 is the nearest with no flat tile in it. Its rows
  // 0 and 1 decide the vertical overlap, as its row 0 together with column 1 decides the
  // horizontal one.
  EXPECT_NE(joined.out.find("Overlap ky=1, decided by /06/000000/000000.elv and /06/000001/000000.elv\n"),
            std::string::npos)
      << joined;
  for (const std::string& entry : flat_block) fs::remove(tree.elev().string() + entry);
  ASSERT_EQ(run_morvet(tree.base(), {"planet", "Elev", "-M", "flat.png"}).exit_status, 0);
  for (const std::string& entry : flat_block) EXPECT_EQ(read_bytes(tree.elev().string() + entry), before.at(entry));
}

TEST(MosaicOverlap, FlatBlockAloneTakesTheSmallestOverlapWithAWarning) {
  PlanetTree tree;
  write_tree(tree, sample::Geometry::shared, 4);
  // Equal samples agree at any overlap, so the block's own seams cannot tell 1 from 2 or 3. With
  // the other tiles of the level removed next, no further pair can settle it.
  for (const std::string& entry : flat_block) flatten(tree.elev().string() + entry);
  // Only the block's own tiles are left at its level.
  for (const std::string& entry : level_entries(tree, "Elev", 6))
    if (std::find(flat_block.begin(), flat_block.end(), entry) == flat_block.end())
      fs::remove(tree.elev().string() + entry);
  const ProcessResult joined = run_morvet(tree.base(), arguments("Elev", flat_block, {"-M", "flat.png"}));
  ASSERT_EQ(joined.exit_status, 0) << joined;
  // The whole output is compared: one warning for each direction, then the image's name, and no
  // other line.
  EXPECT_EQ(joined.out,
            "warning: overlap kx=1, the smallest of 1, 2, 3 that fit every longitude seam of the block; no further "
            "pair of tiles decided\n"
            "warning: overlap ky=1, the smallest of 1, 2, 3 that fit every latitude seam of the block; no further "
            "pair of tiles decided\n"
            "flat.png\n");
}

// A block is one output: the split asks once, naming how many existing
// tiles it replaces, in the prompt's own keys, and the answer holds for
// every tile of it (a cancel too, and help asks again).
struct SplitAnswer : NamedCase {
  // One key is used for each prompt, so the length is also the number of prompts expected: "?Y"
  // asks twice, once for the help and once for the answer.
  std::string keys;
  bool replaced;  // every tile from the image, or every tile as it was
};

const SplitAnswer split_answers[] = {
    {{"yes"}, "Y", true},           {{"all"}, "A", true},         {{"no"}, "n", false},
    {{"skip_all"}, "s", false},     {{"cancel"}, "c", false},     {{"help_then_yes"}, "?Y", true},
    {{"lower_case_y_is_help"}, "yn", false},
};

class MosaicSplitQuestion : public ::testing::TestWithParam<SplitAnswer> {};

// Every pixel of a gray block's image set to one level, saved without its
// text chunk (the side file keeps the record).
void paint_gray_image(const fs::path& png, std::uint16_t level) {
  PngImage image;
  PngMessages messages;
  ASSERT_FALSE(read_png_image(png.string(), image, messages));
  // The loop below assumes two bytes per pixel, so this guards the depth. It also needs gray
  // without alpha, which a -g join of a full block gives.
  ASSERT_EQ(image.info.bit_depth, 16);
  for (std::uint32_t y = 0; y < image.info.height; ++y)
    for (std::uint32_t x = 0; x < image.info.width; ++x) {
      image.rows[y][2 * x] = static_cast<std::uint8_t>(level >> 8);
      image.rows[y][2 * x + 1] = static_cast<std::uint8_t>(level & 0xFF);
    }
  std::vector<std::uint8_t> file;
  ASSERT_FALSE(encode_png_image(image.info, std::move(image.rows), "", {}, file, messages));
  test_support::write_bytes(png, file);
}

TEST_P(MosaicSplitQuestion, OneQuestionForTheWholeBlock) {
  const SplitAnswer& c = GetParam();
  PlanetTree tree;
  write_tree(tree, sample::Geometry::shared);
  const auto original = tile_bytes(tree.elev(), level5);
  ASSERT_EQ(run_morvet(tree.base(), arguments("Elev", level5, {"-M", "block.png", "-g"})).exit_status, 0);
  // One level over the whole image changes all four tiles, so the question counts 4 and an
  // accepted split leaves no tile with its old bytes.
  paint_gray_image(tree.base() / "block.png", 0x8000);
  const test_support::TerminalResult result =
      test_support::run_morvet_in_terminal(tree.base(), {"planet", "Elev", "-M", "block.png"}, c.keys);
  EXPECT_EQ(result.prompts, c.keys.size()) << result;
  // The full sentence is expected once even where help leads to a second prompt, so count_of and
  // result.prompts measure different things.
  EXPECT_EQ(test_support::count_of(result.transcript, "The split replaces 4 existing tiles! Overwrite? (YnAsc?) "),
            1u)
      << result;
  EXPECT_FALSE(result.ran_out_of_keys) << result;
  EXPECT_TRUE(result.modes_restored) << result;
  // Declining or cancelling is a normal end, not an error, so the status is 0 for the refusing
  // answers as well.
  EXPECT_EQ(result.exit_status, 0) << result;
  // Compared with replaced in both directions: a tile left old after a yes fails, and so does a
  // tile changed after a no. A split that did part of the block fails either way.
  for (const std::string& entry : level5)
    EXPECT_EQ(read_bytes(tree.elev().string() + entry) != original.at(entry), c.replaced) << entry;
  EXPECT_EQ(result.transcript.find("Wrote 4 tiles of block.png") != std::string::npos, c.replaced) << result;
}

INSTANTIATE_TEST_SUITE_P(Answers, MosaicSplitQuestion, ::testing::ValuesIn(split_answers), test_support::case_name);

// An image split back unchanged holds what the tiles hold: nothing to ask
// about, nothing written, not even a tile's times touched.
TEST(MosaicSplitQuestion, UnchangedImageAsksNothing) {
  PlanetTree tree;
  write_tree(tree, sample::Geometry::shared);
  ASSERT_EQ(run_morvet(tree.base(), arguments("Elev", level5, {"-M", "block.png"})).exit_status, 0);
  // Equal bytes alone would not reveal a tile rewritten with the same content; the modification
  // time does.
  const auto stamp = fs::last_write_time(tree.elev().string() + level5[0]);
  const test_support::TerminalResult result =
      test_support::run_morvet_in_terminal(tree.base(), {"planet", "Elev", "-M", "block.png"}, "");
  EXPECT_EQ(result.prompts, 0u) << result;
  EXPECT_EQ(result.exit_status, 0) << result;
  EXPECT_NE(result.transcript.find("Every tile of block.png is as it was: nothing written"), std::string::npos)
      << result;
  EXPECT_EQ(fs::last_write_time(tree.elev().string() + level5[0]), stamp);
}

TEST(MosaicJoinQuestion, ExistingImageKeptOnNo) {
  PlanetTree tree;
  write_tree(tree, sample::Geometry::shared);
  // Three bytes that are no PNG are enough, as the join has to ask about any file of that name.
  // They also make it plain afterwards whether the file was touched.
  test_support::write_bytes(tree.base() / "block.png", {1, 2, 3});
  const test_support::TerminalResult result =
      test_support::run_morvet_in_terminal(tree.base(), arguments("Elev", level5, {"-M", "block.png"}), "n");
  EXPECT_EQ(result.prompts, 1u) << result;
  EXPECT_EQ(result.exit_status, 0) << result;
  EXPECT_EQ(read_bytes(tree.base() / "block.png"), (std::vector<std::uint8_t> {1, 2, 3}));
  EXPECT_FALSE(fs::exists(tree.base() / "block.png.hdr"));
}

// A split stages every tile before it asks: a termination signal while
// the question waits leaves neither a tile changed nor a temporary file.
TEST(MosaicSignal, TerminatedWhileAskingLeavesNoTemporaryFile) {
  PlanetTree tree;
  write_tree(tree, sample::Geometry::shared, 4);
  const std::vector<std::string> entries = level_entries(tree, "Elev", 6);
  ASSERT_EQ(entries.size(), 16u);
  ASSERT_EQ(run_morvet(tree.base(), arguments("Elev", entries, {"-M", "block.png"})).exit_status, 0);
  // Flattened after the join, so the image holds the former samples and the split has all 16 tiles
  // to change. Unchanged tiles would not be staged and the count below would fall short.
  for (const std::string& entry : entries) flatten(tree.elev().string() + entry);
  const auto flat = tile_bytes(tree.elev(), entries);
  std::size_t staged = 0;
  // The callback runs while the question waits. Should the signal fail to end the program, the Y
  // would let the split go on, and the checks on the signal and the tiles would fail.
  const test_support::TerminalResult result = test_support::run_morvet_in_terminal(
      tree.base(), {"planet", "Elev", "-M", "block.png"}, "Y", test_support::default_timeout,
      [&](std::size_t, int child) {
        for (const auto& file : fs::recursive_directory_iterator(tree.root()))
          staged += file.path().filename().string().find(".morvet-") != std::string::npos;
        ::kill(child, SIGTERM);
        // Holds the callback until the child has ended, so that the Y cannot overtake the signal.
        // The deadline keeps a child that survives from hanging the test.
        const auto deadline = std::chrono::steady_clock::now() + test_support::default_timeout;
        // Zeroed because waitid with WNOHANG also returns 0 when no child has ended yet; a si_pid
        // equal to the child tells the two apart. WNOWAIT leaves the child to be reaped later, so
        // its ending signal can still be read.
        siginfo_t info {};
        while (std::chrono::steady_clock::now() < deadline &&
               !(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                 info.si_pid == child))
          ::usleep(10000);
      });
  // Confirms that the signal arrived with all 16 temporary files on disk; without it, the search
  // for leftovers could pass because none had been made.
  EXPECT_EQ(staged, 16u);
  // The program has to die of SIGTERM itself after cleaning up, not turn it into an ordinary exit
  // status.
  EXPECT_EQ(result.signal, SIGTERM) << result;
  for (const auto& file : fs::recursive_directory_iterator(tree.root()))
    EXPECT_EQ(file.path().filename().string().find(".morvet-"), std::string::npos) << file.path();
  for (const std::string& entry : entries) EXPECT_EQ(read_bytes(tree.elev().string() + entry), flat.at(entry)) << entry;
}

}  // namespace
}  // namespace morvet
