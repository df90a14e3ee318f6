// The export through the real binary, one small tile per case: the value
// range each range option gives, the colormap, the pixels with their alpha
// and row order, the out-of-range warning and the record. The pixels are
// written out by hand from the colormap tables, so they do not lean on the
// product's encoders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cli_convert_support.h"
#include "support/case_names.h"
#include "support/planet_tree.h"
#include "support/run_process.h"

namespace morvet::test_support {
namespace {

using Rows = std::vector<std::vector<std::uint8_t>>;

ElevationTileHeader tile(std::int32_t type, std::int32_t width, std::int32_t height, double scale = 1.0,
                         double offset = 0.0) {
  ElevationTileHeader header = tile_header(type, width, height);
  header.scale = scale;
  header.offset = offset;
  return header;
}

// Header statistics and bounds that differ from everything the samples give,
// so that the record shows where each of its fields came from.
ElevationTileHeader with_own_values(ElevationTileHeader header) {
  header.padding_x = 2;
  header.padding_y = 1;
  header.elevation_min = -1.5;
  header.elevation_mean = 2.25;
  header.elevation_max = 1e6;
  header.latmin = 0.5;
  header.latmax = 1.0;
  header.lngmin = -2.0;
  header.lngmax = -0.25;
  return header;
}

struct ExportCase : test_support::NamedCase {
  bool modification_layer;
  ElevationTileHeader header;
  std::vector<std::int32_t> samples;  // storage order: bottom image row first
  std::vector<std::string> options;
  std::string output;
  std::int32_t bit_depth;
  std::int32_t color_type;
  Rows rows;  // top row first
  std::string record;  // "{nan}" stands for either spelling of not-a-number
};

// Colours of the 16-bit hue/value colormap at its first, middle and last step.
#define HV_FIRST 0, 0, 226
#define HV_MIDDLE 255, 142, 29
#define HV_LAST 0, 226, 226

const std::string no_bounds = " latmin=+0 latmax=+0 lngmin=+0 lngmax=+0";
// "{tile}" stands for the tile's path.
const std::string flat_line =
    "warning: tile {tile} is flat: its height-map cannot carry an edit; give -r for one that can\n";

const ExportCase export_cases[] = {
    {"elev_counts_32767", false, with_own_values(tile(-16, 3, 1)), {0, 32767, -32768}, {"-v"},
     "Using dynamic range\n/t.png\n", 8, 2, {{HV_MIDDLE, HV_LAST, HV_FIRST}},
     "vmin=-32768 vmax=32767 scale=1 offset=0 type=-16 padding=2x1 colormap=2 smin=-1.5 emin=-32768 smean=2.25 "
     "emean=-0.33333333333333331 smax=1000000 emax=32767 latmin=+28.647889756541161 latmax=+57.295779513082323 "
     "lngmin=-114.59155902616465 lngmax=-14.323944878270581"},
    // The hole is left out of the statistics and the range, and is drawn in
    // the colour of vmax under alpha 0.
    {"elev_mod_leaves_out_32767", true, tile(-16, 3, 1), {0, 32767, -32768}, {"-v"},
     "Using dynamic range\n/t.png\n", 8, 6, {{HV_LAST, 255, HV_LAST, 0, HV_FIRST, 255}},
     "vmin=-32768 vmax=0 scale=1 offset=0 type=-16 padding=0x0 colormap=2 smin=0 emin=-32768 smean=0 emean=-16384 "
     "smax=0 emax=0" + no_bounds},
    {"elev_mod_8bit_leaves_out_255", true, tile(8, 2, 2, 40.0, -4000.0), {255, 0, 51, 255}, {"-v"},
     "Using dynamic range\n/t.png\n", 8, 6, {{0, 255, 255, 255, 0, 255, 255, 0}, {0, 255, 255, 0, 0, 0, 255, 255}},
     "vmin=0 vmax=51 scale=40 offset=-4000 type=8 padding=0x0 colormap=1 smin=0 emin=-4000 smean=0 emean=-2980 "
     "smax=0 emax=-1960" + no_bounds},
    {"fixed_range_truncates_and_clamps", false, tile(-16, 3, 2), {-11, -10, 0, 10, 11, 300}, {"-v", "-r", "-10.7:10.7"},
     "Using fixed range -10.699999999999999m to 10.699999999999999m\n/t.png\n"
     "warning: 3 values were outside range -10:10 - truncated\n",
     8, 2, {{HV_LAST, HV_LAST, HV_LAST}, {HV_FIRST, HV_FIRST, HV_MIDDLE}},
     "vmin=-10 vmax=10 scale=1 offset=0 type=-16 padding=0x0 colormap=2 smin=0 emin=-11 smean=0 emean=50 smax=0 "
     "emax=300" + no_bounds},
    {"warning_only_when_verbose", false, tile(-16, 3, 2), {-11, -10, 0, 10, 11, 300}, {"-r", "-10.7:10.7"},
     "/t.png\n", 8, 2, {{HV_LAST, HV_LAST, HV_LAST}, {HV_FIRST, HV_FIRST, HV_MIDDLE}},
     "vmin=-10 vmax=10 scale=1 offset=0 type=-16 padding=0x0 colormap=2 smin=0 emin=-11 smean=0 emean=50 smax=0 "
     "emax=300" + no_bounds},
    // Metres map through the tile's own scale and offset; the warning gives
    // the range back in metres.
    {"fixed_range_in_tile_units", false, tile(-16, 1, 5, 2.0, 100.0), {-51, -50, 200, 450, 451}, {"-v", "-r", "0:1000"},
     "Using fixed range 0m to 1000m\n/t.png\nwarning: 2 values were outside range 0:1000 - truncated\n", 8, 2,
     {{HV_LAST}, {HV_LAST}, {HV_MIDDLE}, {HV_FIRST}, {HV_FIRST}},
     "vmin=-50 vmax=450 scale=2 offset=100 type=-16 padding=0x0 colormap=2 smin=0 emin=-2 smean=0 emean=500 smax=0 "
     "emax=1002" + no_bounds},
    {"r0_int16_whole_type_range", false, tile(-16, 3, 1), {-1, 0, 1}, {"-v", "-r0"},
     "Using fixed maximum range\n/t.png\n", 8, 2, {{255, 141, 29, HV_MIDDLE, 255, 141, 28}},
     "vmin=-32768 vmax=32767 scale=1 offset=0 type=-16 padding=0x0 colormap=2 smin=0 emin=-1 smean=0 emean=0 smax=0 "
     "emax=1" + no_bounds},
    {"r0_8bit_whole_type_range", false, tile(8, 2, 2), {1, 51, 128, 254}, {"-v", "-r0"},
     "Using fixed maximum range\n/t.png\n", 8, 2, {{255, 130, 0, 0, 255, 250}, {5, 0, 255, 255, 0, 255}},
     "vmin=0 vmax=255 scale=1 offset=0 type=8 padding=0x0 colormap=1 smin=0 emin=1 smean=0 emean=108.5 smax=0 "
     "emax=254" + no_bounds},
    {"gray_8bit_tile", false, tile(8, 3, 1, 4.0), {0, 1, 250}, {"-v", "-g", "-r", "0:4000"},
     "Using fixed range 0m to 4000m\n/t.png\n", 16, 0, {{0x00, 0x00, 0x00, 0x41, 0x3F, 0xFF}},
     "vmin=0 vmax=1000 scale=4 offset=0 type=8 padding=0x0 colormap=0 smin=0 emin=0 smean=0 "
     "emean=334.66666666666669 smax=0 emax=1000" + no_bounds},
    {"gray_elev_mod_16bit_alpha", true, tile(-16, 3, 1), {-5, 32767, 5}, {"-v", "-g"},
     "Using dynamic range\n/t.png\n", 16, 4, {{0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
     "vmin=-5 vmax=5 scale=1 offset=0 type=-16 padding=0x0 colormap=0 smin=0 emin=-5 smean=0 emean=0 smax=0 emax=5" +
         no_bounds},
    // An empty range gives the first step and no warning of samples outside
    // it, holes included; -v tells that no edit survives.
    {"flat_tile_colour", true, tile(-16, 2, 1), {7, 32767}, {"-v"}, "Using dynamic range\n/t.png\n" + flat_line, 8, 6,
     {{HV_FIRST, 255, HV_FIRST, 0}},
     "vmin=7 vmax=7 scale=1 offset=0 type=-16 padding=0x0 colormap=2 smin=0 emin=7 smean=0 emean=7 smax=0 emax=7" +
         no_bounds},
    {"flat_tile_gray", false, tile(8, 2, 1), {9, 9}, {"-v", "-g"}, "Using dynamic range\n/t.png\n" + flat_line, 16, 0,
     {{0, 0, 0, 0}},
     "vmin=9 vmax=9 scale=1 offset=0 type=8 padding=0x0 colormap=0 smin=0 emin=9 smean=0 emean=9 smax=0 emax=9" +
         no_bounds},
    // Nothing counted: the type's whole range, the start values as extremes
    // and a mean that is not a number.
    {"nothing_counted", true, tile(8, 2, 1, 2.0, 1.0), {255, 255}, {"-v"}, "Using dynamic range\n/t.png\n", 8, 6,
     {{0, 255, 255, 0, 0, 255, 255, 0}},
     "vmin=0 vmax=255 scale=2 offset=1 type=8 padding=0x0 colormap=1 smin=0 emin=511 smean=0 emean={nan} smax=0 "
     "emax=1" + no_bounds},
};

bool record_matches(const std::string& actual, const std::string& expected) {
  const std::size_t nan = expected.find("{nan}");
  if (nan == std::string::npos) return actual == expected;
  std::string spelled = expected;
  for (const char* spelling : {"nan", "-nan"}) {
    spelled = expected;
    spelled.replace(nan, 5, spelling);
    if (actual == spelled) return true;
  }
  return false;
}

class Export : public PlanetTreeTest, public ::testing::WithParamInterface<ExportCase> {};

TEST_P(Export, RangePixelsAndRecord) {
  const ExportCase& c = GetParam();
  const std::string layer = c.modification_layer ? "Elev_mod" : "Elev";
  const std::filesystem::path folder = tree.root() / layer;
  write_tile(folder / "t.elv", c.header, pack_samples(c.header.type, c.samples));

  std::vector<std::string> arguments {"planet", layer, "/t.elv"};
  arguments.insert(arguments.end(), c.options.begin(), c.options.end());
  const ProcessResult result = run_morvet(tree.base(), arguments);
  std::string output = c.output;
  if (const std::size_t at = output.find("{tile}"); at != std::string::npos)
    output.replace(at, std::strlen("{tile}"), (folder / "t.elv").string());
  EXPECT_EQ(result.out, output) << result;
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");

  const std::optional<PngFile> png = read_png_file(folder / "t.png");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->info.width, static_cast<std::uint32_t>(c.header.width));
  EXPECT_EQ(png->info.height, static_cast<std::uint32_t>(c.header.height));
  EXPECT_EQ(png->info.bit_depth, c.bit_depth);
  EXPECT_EQ(png->info.color_type, c.color_type);
  EXPECT_EQ(png->rows, c.rows);
  EXPECT_PRED2(record_matches, png->comment, c.record);
  EXPECT_EQ(file_text(folder / "t.png.hdr"), png->comment);
}

INSTANTIATE_TEST_SUITE_P(Tiles, Export, ::testing::ValuesIn(export_cases),
                         test_support::case_name);

// -z changes how hard the image data is deflated and nothing else: every
// level gives back the same rows and comment. Without it the files are
// those of -z4; -z7, -z8 and -z9 are three different levels.
TEST_F(PlanetTreeTest, CompressionLevelChangesOnlyTheDeflatedSize) {
  const ElevationTileHeader header = tile(-16, 64, 48);
  std::vector<std::int32_t> samples;
  for (std::int32_t i = 0; i < 64 * 48; ++i) samples.push_back((i * 37) % 2000 - 500 + (i % 64) * 3);
  write_tile(tree.in_elev("/t.elv"), header, pack_samples(-16, samples));
  const auto export_with = [&](std::vector<std::string> level) {
    std::vector<std::string> arguments {"planet", "Elev", "/t.elv", "-y"};
    arguments.insert(arguments.end(), level.begin(), level.end());
    const ProcessResult result = run_morvet(tree.base(), arguments);
    EXPECT_EQ(result.exit_status, 0) << result;
    return read_bytes(tree.in_elev("/t.png"));
  };
  const std::vector<std::uint8_t> plain = export_with({});
  const std::optional<PngFile> plain_image = read_png_file(tree.in_elev("/t.png"));
  ASSERT_TRUE(plain_image);
  std::vector<std::vector<std::uint8_t>> by_level;
  for (int level = 0; level <= 9; ++level) {
    SCOPED_TRACE("-z" + std::to_string(level));
    by_level.push_back(export_with({"-z" + std::to_string(level)}));
    const std::optional<PngFile> image = read_png_file(tree.in_elev("/t.png"));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->rows, plain_image->rows);
    EXPECT_EQ(image->comment, plain_image->comment);
  }
  EXPECT_EQ(by_level[4], plain);
  EXPECT_NE(by_level[1], plain);
  EXPECT_GT(by_level[0].size(), by_level[1].size());
  EXPECT_LT(by_level[9].size(), by_level[1].size());
  EXPECT_NE(by_level[8], by_level[7]);
  EXPECT_NE(by_level[9], by_level[8]);
}

// ---- ranges the colormap cannot resolve --------------------------------------

struct LossCase : test_support::NamedCase {
  std::int32_t type;
  bool grayscale;
  const char* range;
  const char* colormap;  // in the warning; empty when every sample comes back
  bool modification_layer = false;
  bool outside_lost = false;  // samples outside the range, which the count leaves out
};

const LossCase loss_cases[] = {
    {"hue10_wide", 8, false, "-1000:2000", "10-bit HSV-Hue Blue to Cyan"},
    // Narrower than the colormap's 1275 steps every sample comes back, those
    // of the steps its table lacks too; at 1275 two values share a step.
    {"hue10_as_wide_as_its_steps", 8, false, "0:1275", "10-bit HSV-Hue Blue to Cyan"},
    {"hue10_resolves_below_its_steps", 8, false, "0:1274", ""},
    {"hue10_resolves_steps_its_table_lacks", 8, false, "0:800", ""},
    {"hue10_wide_with_holes", 8, false, "-1000:2000", "10-bit HSV-Hue Blue to Cyan", true},
    {"gray_of_8bit_tile_wide", 8, true, "-100000:100000", "grayscale"},
    {"gray_wide", tile_type_int16, true, "-40000:40000", "grayscale"},
    {"hue_value16_wide_with_holes", tile_type_int16, false, "-40000:40000", "16-bit HSV-Hue/Value Blue to Cyan", true},
    // Most samples below the range, clamped onto its first level.
    {"gray_mostly_outside", tile_type_int16, true, "30000:1000000", "grayscale", false, true},
    {"hue10_mostly_outside", 8, false, "200:2000", "10-bit HSV-Hue Blue to Cyan", false, true},
    {"hue10_resolves", 8, false, "0:255", ""},
    {"gray_resolves", tile_type_int16, true, "-32768:32767", ""},
    {"hue_value16_resolves", tile_type_int16, false, "-32768:32767", ""},
};

class LossyRange : public PlanetTreeTest, public ::testing::WithParamInterface<LossCase> {};

// Every value the type holds, once each (a 256x256 grid for 16-bit tiles),
// exported over the range and imported again: the warning counts exactly
// the samples inside the range that the re-import does not give back, and
// stays away when all come back.
TEST_P(LossyRange, WarnsWithTheCountARoundTripLoses) {
  const LossCase& c = GetParam();
  const bool wide = c.type == tile_type_int16;
  const std::string layer = c.modification_layer ? "Elev_mod" : "Elev";
  const std::filesystem::path folder = tree.root() / layer;
  std::vector<std::int32_t> samples;
  for (std::int32_t v = wide ? -32768 : 0; v <= (wide ? 32767 : 255); ++v) samples.push_back(v);
  const std::int32_t side = wide ? 256 : 16;
  write_tile(folder / "t.elv", tile(c.type, side, side), pack_samples(c.type, samples));

  std::vector<std::string> arguments {"planet", layer, "/t.elv", "-r", c.range, "-v"};
  if (c.grayscale) arguments.push_back("-g");
  const ProcessResult exported = run_morvet(tree.base(), arguments);
  ASSERT_EQ(exported.exit_status, 0) << exported;
  const ProcessResult imported = run_morvet(tree.base(), {"planet", layer, "/t.png", "-y"});
  ASSERT_EQ(imported.exit_status, 0) << imported;
  const std::optional<TileFile> back = read_tile_file(folder / "t.elv");
  ASSERT_TRUE(back);
  const std::vector<std::int32_t> decoded = unpack_samples(c.type, back->data);
  ASSERT_EQ(decoded.size(), samples.size());
  std::int64_t lost = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) lost += decoded[i] != samples[i] ? 1 : 0;
  // Samples outside the range are clamped and counted by a warning of their
  // own; the count of this one is what the range's width loses besides.
  std::int64_t outside = 0;
  if (const std::size_t end = exported.out.find(" values were outside range"); end != std::string::npos) {
    const std::size_t start = exported.out.rfind("warning: ", end) + std::strlen("warning: ");
    outside = std::stoll(exported.out.substr(start, end - start));
  }
  EXPECT_EQ(outside > 0, c.outside_lost) << exported;
  lost -= outside;
  const std::string range = c.range;
  const std::string line = std::to_string(lost) + " samples of " + (folder / "t.png").string() +
                           " will not come back exactly: range " + range + " is wider than colormap " + c.colormap +
                           " resolves\n";
  if (*c.colormap == '\0') {
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(exported.out.find("will not come back"), std::string::npos) << exported;
  } else {
    EXPECT_GT(lost, 0);
    EXPECT_NE(exported.out.find("warning: " + line), std::string::npos) << exported;
  }
  // Only from verbosity 1 on.
  std::vector<std::string> quiet_arguments {"planet", layer, "/t.elv", "-r", c.range, "-y"};
  if (c.grayscale) quiet_arguments.push_back("-g");
  const ProcessResult quiet = run_morvet(tree.base(), quiet_arguments);
  EXPECT_EQ(quiet.out, "/t.png\n") << quiet;
}

INSTANTIATE_TEST_SUITE_P(Ranges, LossyRange, ::testing::ValuesIn(loss_cases),
                         test_support::case_name);

// ---- side files of earlier exports ---------------------------------------------

struct StaleCase : test_support::NamedCase {
  const char* first;   // the export that wrote a side file
  const char* second;  // one that writes none
  bool same_png;       // the second PNG holds exactly the bytes already there
};

const StaleCase stale_cases[] = {
    {"comment_and_file_then_comment", "-m0", "-m1", false},
    {"file_then_comment", "-m2", "-m1", false},
    {"comment_and_file_then_none", "-m0", "-m3", false},
    {"file_then_none", "-m2", "-m3", true},
};

class StaleSideFile : public PlanetTreeTest, public ::testing::WithParamInterface<StaleCase> {};

// An export that writes a PNG without a side file removes the one an earlier
// export left beside it, and says so at -vv: once an editor drops the
// comment, the old record would decode the new image by the old range.
TEST_P(StaleSideFile, IsRemovedWithTheNewPng) {
  const StaleCase& c = GetParam();
  std::vector<std::int32_t> samples;
  for (std::int32_t v = 0; v < 64; ++v) samples.push_back(v * 50 - 1000);
  write_tile(tree.in_elev("/t.elv"), tile(tile_type_int16, 8, 8), pack_samples(tile_type_int16, samples));
  const std::filesystem::path png = tree.in_elev("/t.png");
  const std::filesystem::path side = png.string() + ".hdr";

  // The first export over a narrower range than the second's dynamic one.
  ProcessResult result = run_morvet(tree.base(), {"planet", "Elev", "/t.elv", c.first, "-r", "-500:500"});
  ASSERT_EQ(result.exit_status, 0) << result;
  ASSERT_TRUE(file_text(side));
  if (c.same_png) {
    // The same PNG as the second export writes, then the side file beside it.
    const std::string record = *file_text(side);
    result = run_morvet(tree.base(), {"planet", "Elev", "/t.elv", c.second, "-y"});
    ASSERT_EQ(result.exit_status, 0) << result;
    write_bytes(side, std::vector<std::uint8_t>(record.begin(), record.end()));
  }
  const std::vector<std::uint8_t> before = read_bytes(png);

  result = run_morvet(tree.base(), {"planet", "Elev", "/t.elv", c.second, "-y", "-vv"});
  EXPECT_EQ(result.exit_status, 0) << result;
  const std::string line = "Removed metadata file '" + side.string() + "' of an earlier export\n";
  EXPECT_EQ(result.out.substr(result.out.size() - std::min(result.out.size(), line.size())), line) << result;
  EXPECT_FALSE(file_text(side)) << "the side file is still there";
  EXPECT_EQ(read_bytes(png) == before, c.same_png);
  EXPECT_EQ(names_in(tree.elev()), (std::vector<std::string> {"t.elv", "t.png"}));

  // An editor drops the comment: the default mode finds no record and
  // skips, instead of decoding by the first export's range.
  std::optional<PngFile> image = read_png_file(png);
  ASSERT_TRUE(image);
  write_png_file(png, image->info, image->rows, "");
  result = run_morvet(tree.base(), {"planet", "Elev", "/t.png", "-y"});
  EXPECT_EQ(result.out,
            "/t.elv\nMetadata mode 0 is selected, but no PNG comment and no metadata file present, skipping..\n")
      << result;
  const std::optional<TileFile> back = read_tile_file(tree.in_elev("/t.elv"));
  ASSERT_TRUE(back);
  EXPECT_EQ(unpack_samples(tile_type_int16, back->data), samples);
}

INSTANTIATE_TEST_SUITE_P(Modes, StaleSideFile, ::testing::ValuesIn(stale_cases),
                         test_support::case_name);

// A side file is removed only when it is a file: a folder of that name is
// left alone, and the PNG is written all the same.
TEST_F(PlanetTreeTest, FolderNamedLikeASideFileIsLeftAlone) {
  write_tile(tree.in_elev("/t.elv"), tile(tile_type_int16, 2, 2), pack_samples(tile_type_int16, {1, 2, 3, 4}));
  std::filesystem::create_directories(tree.in_elev("/t.png.hdr"));
  const ProcessResult result = run_morvet(tree.base(), {"planet", "Elev", "/t.elv", "-m1", "-vv"});
  EXPECT_EQ(result.exit_status, 0) << result;
  EXPECT_EQ(result.out.find("Removed metadata file"), std::string::npos) << result;
  EXPECT_TRUE(std::filesystem::is_directory(tree.in_elev("/t.png.hdr")));
  EXPECT_TRUE(read_png_file(tree.in_elev("/t.png")));
}

// The removal is part of the PNG's publish: when the PNG cannot replace what
// is there (a folder), the side file stays as it was.
TEST_F(PlanetTreeTest, SideFileStaysWhenThePngCannotBeWritten) {
  write_tile(tree.in_elev("/t.elv"), tile(tile_type_int16, 2, 2), pack_samples(tile_type_int16, {1, 2, 3, 4}));
  std::filesystem::create_directories(tree.in_elev("/t.png/inside"));
  write_bytes(tree.in_elev("/t.png.hdr"), {'o', 'l', 'd'});
  const ProcessResult result = run_morvet(tree.base(), {"planet", "Elev", "/t.elv", "-m1", "-vv"});
  EXPECT_EQ(result.exit_status, 255) << result;
  EXPECT_NE(result.out.find("error: unable to write file " + tree.in_elev("/t.png").string() + ", error "),
            std::string::npos)
      << result;
  EXPECT_EQ(read_bytes(tree.in_elev("/t.png.hdr")), (std::vector<std::uint8_t> {'o', 'l', 'd'}));
  EXPECT_EQ(names_in(tree.elev()), (std::vector<std::string> {"t.elv", "t.png", "t.png.hdr"}));
}

}  // namespace
}  // namespace morvet::test_support
