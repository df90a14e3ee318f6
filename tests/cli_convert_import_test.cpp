// The import through the real binary, one image kind per case: which rule
// decodes the pixels, where they are stored, which pixels are holes, what
// the statistics become and how the report names the image. The input PNGs
// come from the product's writer, their records from its formatter.
#include <gtest/gtest.h>

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "cli_convert_support.h"
#include "colormap/colormap.h"
#include "colormap/colour_lut.h"
#include "metadata/tile_metadata.h"
#include "support/case_names.h"
#include "support/expected_text.h"
#include "support/planet_tree.h"
#include "support/run_process.h"
#include "samples/sample_tree.h"

namespace morvet::test_support {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::uint8_t>>;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// e-values no decoded tile reproduces, so the statistics are re-evaluated:
// extremes that are not numbers (and so claim no heights outside the range)
// and a mean no tile has.
TileMetadata record(std::int32_t vmin, std::int32_t vmax, std::int32_t type, std::int32_t colormap = 0,
                    double scale = 1.0, double offset = 0.0) {
  TileMetadata r;
  r.vmin = vmin;
  r.vmax = vmax;
  r.scale = scale;
  r.offset = offset;
  r.type = type;
  r.padding_x = 1;
  r.padding_y = 1;
  r.colormap = static_cast<Colormap>(colormap);
  r.smin = r.smean = r.smax = -7.0;
  r.emin = r.emax = nan;
  r.emean = 1e300;
  return r;
}

TileMetadata with_evalues(TileMetadata r, double emin, double emean, double emax) {
  r.smin = -1.0;
  r.smean = 5.0;
  r.smax = 1.0;
  r.emin = emin;
  r.emean = emean;
  r.emax = emax;
  return r;
}

struct ImportCase : test_support::NamedCase {
  bool modification_layer;
  PngImageInfo image;  // width, height, bit depth, colour type
  Rows rows;           // top row first
  TileMetadata record;
  bool record_in_side_file;
  std::vector<std::int32_t> samples;  // storage order: bottom image row first
  std::string report;                 // the "Input PNG is" line
  // The statistics when they are not the samples' own.
  std::optional<Elevations> statistics = std::nullopt;
  // After "warning: <png> ", for an image of another kind than its record's.
  std::string kind = "";
  // Pixels of a modification height-map whose alpha is neither 0 nor all ones.
  std::int64_t partly_transparent = 0;
};

const std::string hv16 = "16-bit HSV-Hue/Value Blue to Cyan";
const std::string from_gray16 = "was written as 16-bit gray and is now ";

const ImportCase import_cases[] = {
    // s / 255 * (vmax - vmin) + vmin truncated toward zero; the top row is
    // stored last.
    {"gray8", false, {3, 2, 8, 0}, {{0, 255, 1}, {128, 64, 2}}, record(-100, 100, -16), false,
     {0, -49, -98, -100, 100, -99}, "grayscaled 8-bit no alpha channel for ELV type -16 with colormap grayscale",
     std::nullopt, from_gray16 + "8-bit gray: decoded as 8-bit gray, 256 levels left"},
    {"gray1", false, {10, 1, 1, 0}, {{0x80, 0x40}}, record(-7, 9, -16), true, {9, -7, -7, -7, -7, -7, -7, -7, -7, 9},
     "grayscaled 1-bit no alpha channel for ELV type -16 with colormap grayscale", std::nullopt,
     from_gray16 + "1-bit gray: decoded as 1-bit gray, 2 levels left"},
    {"gray2", false, {4, 1, 2, 0}, {{0x1B}}, record(0, 300, -16), false, {0, 100, 200, 300},
     "grayscaled 2-bit no alpha channel for ELV type -16 with colormap grayscale", std::nullopt,
     from_gray16 + "2-bit gray: decoded as 2-bit gray, 4 levels left"},
    {"gray4", false, {4, 1, 4, 0}, {{0x0F, 0x83}}, record(-150, 150, -16), false, {-150, 150, 10, -90},
     "grayscaled 4-bit no alpha channel for ELV type -16 with colormap grayscale", std::nullopt,
     from_gray16 + "4-bit gray: decoded as 4-bit gray, 16 levels left"},
    // Only the low 8 bits of 300 fit an 8-bit tile.
    {"gray2_into_8bit_tile", false, {4, 1, 2, 0}, {{0x1B}}, record(0, 300, 8), false, {0, 100, 200, 300 & 0xFF},
     "grayscaled 2-bit no alpha channel for ELV type 8 with colormap grayscale", std::nullopt,
     from_gray16 + "2-bit gray: decoded as 2-bit gray, 4 levels left"},
    // A colormap id the export never writes promises no image kind, so the
    // image's own rule applies.
    // Over an empty range the level the export writes, 0, gives vmin back.
    {"gray16_empty_range", false, {2, 1, 16, 0}, {{0, 0, 0, 0}}, record(7, 7, -16), false, {7, 7},
     "grayscaled 16-bit no alpha channel for ELV type -16 with colormap grayscale"},
    // Only the high byte of a 16-bit alpha counts: 0x7FFF and 0x00FF are holes.
    {"gray16_alpha16", true, {3, 1, 16, 4},
     {{0x12, 0x34, 0x7F, 0xFF, 0x80, 0x05, 0x80, 0x00, 0xFF, 0xFF, 0x00, 0xFF}}, record(-32768, 32767, -16), false,
     {32767, 5, 32767}, "grayscaled 16-bit with alpha channel for ELV type -16 with colormap grayscale", std::nullopt,
     "", 3},
    {"gray16_alpha16_opaque_and_clear", true, {2, 1, 16, 4}, {{0x80, 0x05, 0xFF, 0xFF, 0x12, 0x34, 0x00, 0x00}},
     record(-32768, 32767, -16), false, {5, 32767},
     "grayscaled 16-bit with alpha channel for ELV type -16 with colormap grayscale"},
    // A terrain generator's 16-bit gray output beside an exported colour
    // record: the gray rule over the record's range.
    {"gray16_under_colour_record", false, {3, 1, 16, 0}, {{0x00, 0x00, 0xFF, 0xFF, 0xBF, 0xFF}},
     record(-100, 100, -16, 2), false, {-100, 100, 50},
     "grayscaled 16-bit no alpha channel for ELV type -16 with colormap grayscale", std::nullopt,
     "was written as 8-bit RGB (" + hv16 + ") and is now 16-bit gray: decoded as 16-bit gray"},
    {"gray16_alpha16_under_hue10_record", true, {2, 1, 16, 4}, {{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}},
     record(0, 200, 8, 1), false, {200, 255},
     "grayscaled 16-bit with alpha channel for ELV type 8 with colormap grayscale", std::nullopt,
     "was written as 8-bit RGB (10-bit HSV-Hue Blue to Cyan) and is now 16-bit gray: decoded as 16-bit gray"},
    // A decoded 255 is the no-data value too, and stays out of the statistics.
    {"gray8_alpha8", true, {3, 1, 8, 4}, {{77, 127, 0, 128, 255, 255}}, record(0, 255, 8), false, {255, 0, 255},
     "grayscaled 8-bit with alpha channel for ELV type 8 with colormap grayscale", std::nullopt,
     from_gray16 + "8-bit gray: decoded as 8-bit gray, 256 levels left", 2},
    {"rgba_in_elev_ignores_alpha", false, {3, 1, 8, 6}, {{0, 0, 226, 0, 255, 142, 29, 0, 0, 226, 226, 127}},
     record(-32768, 32767, -16, 2), false, {-32768, 0, 32767},
     "colored 8-bit with alpha channel for ELV type -16 with colormap " + hv16},
    {"hue10", false, {3, 1, 8, 2}, {{5, 0, 255, 0, 255, 255, 255, 130, 0}}, record(0, 255, 8, 1), false, {1, 255, 128},
     "colored 8-bit no alpha channel for ELV type 8 with colormap 10-bit HSV-Hue Blue to Cyan"},
    // Nothing counted: the start values, unless they equal the record's
    // e-values, and a mean that is not a number, unless the record's was too.
    {"all_transparent", true, {2, 1, 8, 6}, {{0, 0, 226, 0, 255, 142, 29, 127}},
     record(-32768, 32767, -16, 2, 2.0, 10.0), false, {32767, 32767},
     "colored 8-bit with alpha channel for ELV type -16 with colormap " + hv16,
     Elevations {32767 * 2.0 + 10.0, nan, -32768 * 2.0 + 10.0}, "", 1},
    {"all_transparent_keeps_record_values", true, {2, 1, 8, 6}, {{0, 0, 226, 0, 255, 142, 29, 127}},
     with_evalues(record(-32768, 32767, -16, 2, 2.0, 10.0), 32767 * 2.0 + 10.0, nan, -32768 * 2.0 + 10.0), false,
     {32767, 32767}, "colored 8-bit with alpha channel for ELV type -16 with colormap " + hv16,
     Elevations {-1.0, 5.0, 1.0}, "", 1},
    {"all_transparent_8bit", true, {1, 2, 8, 4}, {{9, 0}, {9, 1}}, record(0, 255, 8, 0, 0.5, -3.0), false, {255, 255},
     "grayscaled 8-bit with alpha channel for ELV type 8 with colormap grayscale",
     Elevations {255 * 0.5 - 3.0, nan, 0 * 0.5 - 3.0}, from_gray16 + "8-bit gray: decoded as 8-bit gray, 256 levels left",
     1},
};

// A 16-bit colour image that carries no record decodes by the length of its
// colour vector over default tile info's whole range: trunc(|rgb| - 32768).
TEST_F(PlanetTreeTest, Rgb16WithoutRecordDecodesByMagnitude) {
  write_png_file(tree.in_elev("/p.png"), {3, 1, 16, 2},
                 {{0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x75, 0x30, 0x9C, 0x40, 0, 0}}, "");
  const ProcessResult result = run_morvet(tree.base(), {"planet", "Elev", "/p.png", "-m3", "-vv"});
  EXPECT_EQ(result.exit_status, 0) << result;
  EXPECT_NE(result.out.find("Input PNG is colored 16-bit no alpha channel for ELV type -16 with colormap grayscale\n"),
            std::string::npos)
      << result;
  const std::optional<TileFile> tile = read_tile_file(tree.in_elev("/p.elv"));
  ASSERT_TRUE(tile);
  EXPECT_EQ(unpack_samples(-16, tile->data), (std::vector<std::int32_t> {32767, -32768, 17232}));
}

class Import : public PlanetTreeTest, public ::testing::WithParamInterface<ImportCase> {};

TEST_P(Import, DecodedStoredAndReported) {
  const ImportCase& c = GetParam();
  const std::string layer = c.modification_layer ? "Elev_mod" : "Elev";
  const fs::path png = tree.root() / layer / "p.png";
  const std::string text = format_tile_metadata(c.record);
  write_png_file(png, c.image, c.rows, c.record_in_side_file ? "" : text);
  if (c.record_in_side_file) write_bytes(png.string() + ".hdr", {text.begin(), text.end()});

  const ProcessResult result = run_morvet(tree.base(), {"planet", layer, "/p.png", "-vv"});
  EXPECT_EQ(result.exit_status, 0) << result;
  EXPECT_EQ(result.err, "");
  std::string warning = c.kind.empty() ? "" : "warning: " + png.string() + " " + c.kind + "\n";
  if (c.partly_transparent > 0)
    warning += "warning: " + std::to_string(c.partly_transparent) + " pixels of " + png.string() +
               " are partly transparent: those at least half opaque were decoded, the others have no value\n";
  const std::string head = "Using dynamic range\n/p.elv\n" + warning + "Input PNG is " + c.report + "\nSize: " +
                           std::to_string(c.image.width) + "x" + std::to_string(c.image.height) + " (+1x1)\n";
  EXPECT_EQ(result.out.substr(0, head.size()), head) << result;
  EXPECT_EQ(result.out.find("Highest LUT error distance"), std::string::npos) << result;

  const std::optional<TileFile> tile = read_tile_file(tree.root() / layer / "p.elv");
  ASSERT_TRUE(tile);
  EXPECT_EQ(tile->header.type, c.record.type);
  EXPECT_EQ(tile->header.width, static_cast<std::int32_t>(c.image.width));
  EXPECT_EQ(tile->header.height, static_cast<std::int32_t>(c.image.height));
  EXPECT_EQ(unpack_samples(c.record.type, tile->data), c.samples);
  EXPECT_EQ(tile->data.size(), c.samples.size() * tile_sample_bytes(c.record.type));
  const Elevations expected =
      c.statistics ? *c.statistics
                   : own_elevations(c.record.type, c.samples, c.modification_layer, c.record.scale, c.record.offset);
  EXPECT_PRED2(same_double, tile->header.elevation_min, expected.minimum);
  EXPECT_PRED2(same_double, tile->header.elevation_mean, expected.mean);
  EXPECT_PRED2(same_double, tile->header.elevation_max, expected.maximum);
}

INSTANTIATE_TEST_SUITE_P(Images, Import, ::testing::ValuesIn(import_cases),
                         test_support::case_name);

struct EditedCase : test_support::NamedCase {
  std::int32_t type;
  const char* colormap;
};

const EditedCase edited_cases[] = {
    {"hue_value16", tile_type_int16, "16-bit HSV-Hue/Value Blue to Cyan"},
    {"hue10", 8, "10-bit HSV-Hue Blue to Cyan"},
};

std::uint32_t packed(const std::uint8_t* rgb) { return rgb[0] << 16 | rgb[1] << 8 | rgb[2]; }

// The largest squared distance from a searched pixel to its nearest table
// entry, by plain scan. Colours of the 16-bit colormap are inverted
// arithmetically and never searched; the 10-bit decoder searches every pixel.
std::int32_t largest_search_error(const std::vector<std::vector<std::uint8_t>>& rows, bool hue10) {
  const ColourLut table = build_colour_lut(hue10 ? Colormap::Hue10 : Colormap::HueValue16);
  std::unordered_set<std::uint32_t> colormap;
  if (!hue10) {
    for (std::int32_t step = 0; step <= hue_value16_steps; ++step)
      colormap.insert(packed(hue_value16_colour(step).data()));
  }
  std::int32_t largest = 0;
  for (const std::vector<std::uint8_t>& row : rows) {
    for (std::size_t x = 0; x + 2 < row.size(); x += 3) {
      if (colormap.contains(packed(&row[x]))) continue;
      std::int32_t nearest = 3 * 255 * 255;
      for (std::size_t i = 0; i < table.rgb.size(); i += 3) {
        const std::int32_t r = table.rgb[i] - row[x];
        const std::int32_t g = table.rgb[i + 1] - row[x + 1];
        const std::int32_t b = table.rgb[i + 2] - row[x + 2];
        nearest = std::min(nearest, r * r + g * g + b * b);
      }
      largest = std::max(largest, nearest);
    }
  }
  return largest;
}

// Pixels whose colour is no colour of the colormap: the colour of no step,
// whether or not the lookup table holds every step.
std::int64_t off_colormap(const std::vector<std::vector<std::uint8_t>>& rows, bool hue10) {
  std::unordered_set<std::uint32_t> colormap;
  for (std::int32_t step = 0; step <= (hue10 ? hue10_steps : hue_value16_steps); ++step)
    colormap.insert(packed((hue10 ? hue10_colour(step) : hue_value16_colour(step)).data()));
  std::int64_t count = 0;
  for (const std::vector<std::uint8_t>& row : rows)
    for (std::size_t x = 0; x + 2 < row.size(); x += 3) count += colormap.contains(packed(&row[x])) ? 0 : 1;
  return count;
}

class EditedImage : public PlanetTreeTest, public ::testing::WithParamInterface<EditedCase> {};

// Every pixel moved off its colour by (+2, -1, +1), as an image editor
// might leave it: the import still decodes the image and reports how many
// pixels left the colormap and how far the nearest table entries lay.
TEST_P(EditedImage, ImportsThroughNearestColour) {
  const EditedCase& c = GetParam();
  sample::TileSpec spec;
  spec.type = c.type;
  spec.width = 16;
  spec.height = 12;
  spec.seed = 7;
  const ElevationTile source = sample::make_sample_tile(spec);
  const std::string entry = sample::tile_entry(spec);
  const std::string png_entry = entry.substr(0, entry.size() - 3) + "png";
  write_tile(tree.in_elev(entry), source.header, source.data);
  ProcessResult result = run_morvet(tree.base(), {"planet", "Elev", entry});
  ASSERT_EQ(result.exit_status, 0) << result;

  std::optional<PngFile> png = read_png_file(tree.in_elev(png_entry));
  ASSERT_TRUE(png);
  ASSERT_EQ(png->info.color_type, 2);
  for (std::vector<std::uint8_t>& row : png->rows) {
    for (std::size_t x = 0; x + 2 < row.size(); x += 3) {
      row[x] = static_cast<std::uint8_t>(std::min(row[x] + 2, 255));
      row[x + 1] = static_cast<std::uint8_t>(std::max(row[x + 1] - 1, 0));
      row[x + 2] = static_cast<std::uint8_t>(std::min(row[x + 2] + 1, 255));
    }
  }
  write_png_file(tree.in_elev(png_entry), png->info, png->rows, png->comment);
  const std::int32_t largest = largest_search_error(png->rows, c.type != tile_type_int16);
  ASSERT_GT(largest, 0) << "no pixel left the colormap";

  result = run_morvet(tree.base(), {"planet", "Elev", png_entry, "-vv", "-y"});
  EXPECT_EQ(result.exit_status, 0) << result;
  const std::int64_t off = off_colormap(png->rows, c.type != tile_type_int16);
  ASSERT_GT(off, 0);
  char distance[160];
  std::snprintf(distance, sizeof distance, "Pixels off the colormap: %lld\nHighest LUT error distance: %.17g\n",
                static_cast<long long>(off), std::sqrt(double(largest)));
  const std::string report = "Input PNG is colored 8-bit no alpha channel for ELV type " + std::to_string(c.type) +
                             " with colormap " + c.colormap + "\n";
  EXPECT_NE(result.out.find(report), std::string::npos) << result;
  EXPECT_EQ(result.out.substr(result.out.size() - std::min(result.out.size(), std::strlen(distance))), distance)
      << result;
  const std::optional<TileFile> tile = read_tile_file(tree.in_elev(entry));
  ASSERT_TRUE(tile);
  EXPECT_EQ(tile->header.type, c.type);
  EXPECT_EQ(tile->data.size(), source.data.size());
}

INSTANTIATE_TEST_SUITE_P(Colormaps, EditedImage, ::testing::ValuesIn(edited_cases),
                         test_support::case_name);

struct UnchangedCase : test_support::NamedCase {
  const char* range;
};

// Ranges whose steps include some the 10-bit lookup table lacks (from 641
// sample units on): their colours are still the colormap's own.
const UnchangedCase unchanged_cases[] = {
    {"narrower_than_the_steps", "0:800"},
    {"wider_than_the_steps", "-1000:2000"},
};

class UnchangedExport : public PlanetTreeTest, public ::testing::WithParamInterface<UnchangedCase> {};

// Every value of an 8-bit tile, exported and imported again unchanged: no
// pixel is off the colormap, no colour is at a distance from it, and the tile comes back as the round trip of
// the range allows (the export counts what it loses).
TEST_P(UnchangedExport, HasNoPixelOffTheColormap) {
  std::vector<std::int32_t> samples;
  for (std::int32_t v = 0; v < 256; ++v) samples.push_back(v);
  ElevationTileHeader header = tile_header(8, 16, 16);
  header.scale = 1.0;
  header.offset = 0.0;
  write_tile(tree.in_elev("/t.elv"), header, pack_samples(8, samples));
  ProcessResult result = run_morvet(tree.base(), {"planet", "Elev", "/t.elv", "-r", GetParam().range});
  ASSERT_EQ(result.exit_status, 0) << result;
  result = run_morvet(tree.base(), {"planet", "Elev", "/t.png", "-vv", "-y"});
  EXPECT_EQ(result.exit_status, 0) << result;
  EXPECT_NE(result.out.find("Input PNG is colored 8-bit"), std::string::npos) << result;
  EXPECT_EQ(result.out.find("Pixels off the colormap"), std::string::npos) << result;
  EXPECT_EQ(result.out.find("Highest LUT error distance"), std::string::npos) << result;
}

INSTANTIATE_TEST_SUITE_P(Ranges, UnchangedExport, ::testing::ValuesIn(unchanged_cases),
                         test_support::case_name);

// ---- records whose numbers cannot make a tile ---------------------------------

struct RecordCase : test_support::NamedCase {
  const char* key;    // the field replaced in a good record
  const char* value;  // its new text
};

const RecordCase unusable_records[] = {
    {"scale_nan", "scale", "nan"},
    {"offset_infinite", "offset", "-inf"},
    {"lngmax_beyond_double", "lngmax", "+1e400"},
    {"latmin_nan", "latmin", "nan"},
    {"padding_negative", "padding", "-1x1"},
    {"padding_wider_than_image", "padding", "4x1"},
    {"padding_higher_than_image", "padding", "0x3"},
};

// The good record of a 3x2 image with one field replaced.
std::string record_with(const std::string& key, const std::string& value) {
  std::string text = format_tile_metadata(good_png_record());
  const std::size_t at = text.find(key + "=") + key.size() + 1;
  return text.replace(at, text.find(' ', at) == std::string::npos ? std::string::npos : text.find(' ', at) - at, value);
}

class UnusableRecord : public PlanetTreeTest, public ::testing::WithParamInterface<RecordCase> {};

// Such a record is no record: mode 0 skips the image, mode 1 falls back to
// default tile info, each with its usual line.
TEST_P(UnusableRecord, IsNotAValidRecord) {
  const std::string text = record_with(GetParam().key, GetParam().value);
  ASSERT_EQ(record_token(text, GetParam().key), GetParam().value) << text;
  write_png_file(tree.in_elev("/p.png"), {3, 2, 16, 0}, {{0, 0, 0, 1, 0, 2}, {0, 3, 0, 4, 0, 5}}, text);

  ProcessResult result = run_morvet(tree.base(), {"planet", "Elev", "/p.png"});
  EXPECT_EQ(result.out,
            "/p.elv\nMetadata mode 0 is selected, but no PNG comment and no metadata file present, skipping..\n")
      << result;
  EXPECT_EQ(result.exit_status, 0) << result;
  EXPECT_EQ(paths_below(tree.elev(), Below::regular_files), std::vector<std::string> {"p.png"});

  result = run_morvet(tree.base(), {"planet", "Elev", "/p.png", "-m1", "-v"});
  EXPECT_EQ(result.out, "Using dynamic range\n/p.elv\nUsing default tile info, because metainfo missing/corrupt: '" +
                            text + "'\nwarning: can't decode file path '/p.png' to lvl/lat/lon data - clearing "
                                   "information\n")
      << result;
  EXPECT_EQ(result.exit_status, 0) << result;
  const std::optional<TileFile> tile = read_tile_file(tree.in_elev("/p.elv"));
  ASSERT_TRUE(tile);
  EXPECT_EQ(tile->header.scale, 1.0);
  EXPECT_EQ(tile->header.padding_x, 1);
  EXPECT_EQ(tile->header.lngmax, 0.0);
}

INSTANTIATE_TEST_SUITE_P(Fields, UnusableRecord, ::testing::ValuesIn(unusable_records),
                         test_support::case_name);

// A height-map and its side file copied to another tile: the record is used
// as it stands, with one warning at every verbosity naming both places.
TEST_F(PlanetTreeTest, RecordOfAnotherPlaceIsUsedWithAWarning) {
  sample::TileSpec spec;
  spec.width = 8;
  spec.height = 6;
  const ElevationTile source = sample::make_sample_tile(spec);
  ASSERT_EQ(sample::tile_entry(spec), "/05/000000/000000.elv");
  write_tile(tree.in_elev("/05/000000/000000.elv"), source.header, source.data);
  ProcessResult result = run_morvet(tree.base(), {"planet", "Elev", "/05/000000/000000.elv"});
  ASSERT_EQ(result.exit_status, 0) << result;
  fs::create_directories(tree.in_elev("/05/000001"));
  for (const char* suffix : {".png", ".png.hdr"})
    fs::copy_file(tree.in_elev(std::string("/05/000000/000000") + suffix),
                  tree.in_elev(std::string("/05/000001/000002") + suffix));

  const std::string warning =
      "warning: the record of '/05/000001/000002.png' has the bounds of /05/000000/000000, not of /05/000001/000002 "
      "that its path names: the record's bounds are used\n";
  for (const bool verbose : {false, true}) {
    std::vector<std::string> arguments {"planet", "Elev", "/05/000001/000002.png", "-y"};
    if (verbose) arguments.push_back("-vv");
    result = run_morvet(tree.base(), arguments);
    EXPECT_EQ(result.exit_status, 0) << result;
    const std::size_t at = result.out.find(warning);
    EXPECT_NE(at, std::string::npos) << result;
    EXPECT_EQ(result.out.find(warning, at + 1), std::string::npos) << result;
    const std::optional<TileFile> tile = read_tile_file(tree.in_elev("/05/000001/000002.elv"));
    ASSERT_TRUE(tile);
    EXPECT_EQ(tile->header_bytes, read_tile_file(tree.in_elev("/05/000000/000000.elv"))->header_bytes);
    EXPECT_EQ(tile->data, source.data);
  }
  // At its own place the same record says nothing.
  result = run_morvet(tree.base(), {"planet", "Elev", "/05/000000/000000.png", "-y"});
  EXPECT_EQ(result.out, "/05/000000/000000.elv\n") << result;
}

}  // namespace
}  // namespace morvet::test_support
