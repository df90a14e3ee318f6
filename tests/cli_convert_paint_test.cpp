// What a user paints on a height-map, imported through the real binary: gray
// levels and colormap steps between the exported ones, a level added to
// every pixel, a blur, and the edits a height-map cannot carry back (a flat
// tile's, colours off the colormap, an export that clipped), each told by one
// warning at the default verbosity.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli_convert_support.h"
#include "colormap/colormap.h"
#include "support/case_names.h"
#include "support/planet_tree.h"
#include "support/run_process.h"
#include "samples/sample_tree.h"

namespace morvet::test_support {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::uint8_t>>;

std::string digits(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// The sample each pixel of a `width` x `height` image was decoded to, image
// order (top row first).
std::vector<std::int32_t> in_image_order(const std::vector<std::int32_t>& stored, std::size_t width,
                                         std::size_t height) {
  std::vector<std::int32_t> out;
  for (std::size_t r = 0; r < height; ++r)
    for (std::size_t x = 0; x < width; ++x) out.push_back(stored[(height - 1 - r) * width + x]);
  return out;
}

// A generated tile of terrain.
ElevationTile sample_tile(std::int32_t type, std::int32_t width, std::int32_t height, std::uint64_t seed,
                          bool modification_layer = false) {
  sample::TileSpec spec;
  spec.type = type;
  spec.width = width;
  spec.height = height;
  spec.seed = seed;
  spec.modification_layer = modification_layer;
  return sample::make_sample_tile(spec);
}

// The mean of `sample_at(row, column)` over the 3 x 3 neighbourhood of
// (r, x) that lies inside a `width` x `height` image: a blur.
template <typename SampleAt>
double neighbourhood_mean(std::size_t width, std::size_t height, std::size_t r, std::size_t x, SampleAt sample_at) {
  double sum = 0;
  int count = 0;
  for (std::size_t rr = r == 0 ? 0 : r - 1; rr <= std::min(r + 1, height - 1); ++rr)
    for (std::size_t xx = x == 0 ? 0 : x - 1; xx <= std::min(x + 1, width - 1); ++xx, ++count)
      sum += sample_at(rr, xx);
  return sum / count;
}

// ---- every level and step under a record -------------------------------------

struct SweepCase : NamedCase {
  Colormap colormap;
  std::int32_t type;
  std::int32_t vmin, vmax;
};

const SweepCase sweep_cases[] = {
    {"gray_16bit_tile_minus1000_3000", Colormap::Grayscale, tile_type_int16, -1000, 3000},
    {"gray_16bit_tile_minus2000_5000", Colormap::Grayscale, tile_type_int16, -2000, 5000},
    {"gray_8bit_tile_0_255", Colormap::Grayscale, 8, 0, 255},
    {"gray_8bit_tile_10_200", Colormap::Grayscale, 8, 10, 200},
    {"hue_value16_minus1000_3000", Colormap::HueValue16, tile_type_int16, -1000, 3000},
    {"hue_value16_full_16bit", Colormap::HueValue16, tile_type_int16, -32768, 32767},
    {"hue10_0_200", Colormap::Hue10, 8, 0, 200},
    {"hue10_0_255", Colormap::Hue10, 8, 0, 255},
};

class LevelSweep : public PlanetTreeTest, public ::testing::WithParamInterface<SweepCase> {};

// An image holding every level (or colour of every step) once, in order,
// under a record of the range: what comes back never goes down from one
// level to the next, never leaves the range, and every level a value of the
// range is exported as gives that value.
TEST_P(LevelSweep, NeverGoesDownStaysInsideAndGivesEveryExportedValue) {
  const SweepCase& c = GetParam();
  const bool gray = c.colormap == Colormap::Grayscale;
  const std::int32_t positions = gray ? 65536 : c.colormap == Colormap::Hue10 ? hue10_steps + 1 : hue_value16_steps + 1;
  const std::uint32_t width = 256;
  const std::uint32_t height = (static_cast<std::uint32_t>(positions) + width - 1) / width;
  Rows rows(height);
  for (std::uint32_t p = 0; p < width * height; ++p) {
    // The pixels past the last position repeat it.
    const std::int32_t position = std::min<std::int32_t>(static_cast<std::int32_t>(p), positions - 1);
    std::vector<std::uint8_t>& row = rows[p / width];
    if (gray) {
      row.push_back(static_cast<std::uint8_t>(position >> 8));
      row.push_back(static_cast<std::uint8_t>(position));
    } else {
      const auto colour = c.colormap == Colormap::Hue10 ? hue10_colour(position) : hue_value16_colour(position);
      row.insert(row.end(), colour.begin(), colour.end());
    }
  }
  TileMetadata record;
  record.vmin = c.vmin;
  record.vmax = c.vmax;
  record.scale = 1.0;
  record.type = c.type;
  record.colormap = c.colormap;
  record.emin = c.vmin;
  record.emax = c.vmax;
  const fs::path png = tree.elev() / "t.png";
  write_png_file(png, {width, height, gray ? 16 : 8, gray ? 0 : 2}, rows, format_tile_metadata(record));

  const ProcessResult result = run_morvet(tree.base(), {"planet", "Elev", "/t.png"});
  EXPECT_EQ(result.out, "/t.elv\n") << result;
  EXPECT_EQ(result.exit_status, 0) << result;
  const std::optional<TileFile> tile = read_tile_file(tree.elev() / "t.elv");
  ASSERT_TRUE(tile);
  const std::vector<std::int32_t> decoded = in_image_order(unpack_samples(c.type, tile->data), width, height);
  std::int32_t drops = 0;
  for (std::int32_t p = 0; p < positions; ++p) {
    const std::int32_t value = decoded[static_cast<std::size_t>(p)];
    EXPECT_TRUE(value >= c.vmin && value <= c.vmax) << "position " << p << " gives " << value;
    if (p > 0 && value < decoded[static_cast<std::size_t>(p) - 1]) ++drops;
  }
  EXPECT_EQ(drops, 0);
  for (std::int32_t value = c.vmin; value <= c.vmax; ++value) {
    std::int32_t position = 0;
    if (gray) {
      position = encode_gray16(value, c.vmin, c.vmax).level;
    } else {
      std::uint8_t pixel[3];
      if (c.colormap == Colormap::Hue10) {
        encode_hue10(static_cast<std::int16_t>(value), pixel, c.vmin, c.vmax);
        position = hue10_step(pixel);
      } else {
        encode_hue_value16(static_cast<std::int16_t>(value), pixel, c.vmin, c.vmax);
        position = hue_value16_step(pixel);
      }
    }
    ASSERT_GE(position, 0);
    EXPECT_EQ(decoded[static_cast<std::size_t>(position)], value) << "exported value " << value;
  }
}

INSTANTIATE_TEST_SUITE_P(Ranges, LevelSweep, ::testing::ValuesIn(sweep_cases), case_name);

// ---- gray edits --------------------------------------------------------------

struct GrayEditCase : NamedCase {
  std::int32_t type;
  std::vector<std::string> options;  // the export's range
};

// A 16-bit tile over the range of the first trial; an 8-bit tile of 40 m a
// unit under its own range.
const GrayEditCase gray_edit_cases[] = {
    {"16bit_tile_fixed_range", tile_type_int16, {"-r", "-2000:5000"}},
    {"8bit_tile_dynamic_range", 8, {}},
};

class GrayEdit : public PlanetTreeTest, public ::testing::WithParamInterface<GrayEditCase> {
 protected:
  // Exports the same tile as p.png (to be edited) and q.png (left alone) in
  // 16-bit gray; gives p's image and record.
  PngFile export_pair(const GrayEditCase& c) {
    const ElevationTile tile = sample_tile(c.type, 40, 30, 27);
    for (const char* name : {"p.elv", "q.elv"}) write_tile(tree.elev() / name, tile.header, tile.data);
    std::vector<std::string> arguments {"planet", "Elev", "/p.elv", "/q.elv", "-g"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const ProcessResult result = run_morvet(tree.base(), arguments);
    EXPECT_EQ(result.exit_status, 0) << result;
    std::optional<PngFile> png = read_png_file(tree.elev() / "p.png");
    if (!png) throw std::runtime_error("no p.png");
    return *png;
  }

  // Imports both and gives their samples, p's first.
  std::pair<std::vector<std::int32_t>, std::vector<std::int32_t>> import_pair(std::int32_t type) {
    const ProcessResult result = run_morvet(tree.base(), {"planet", "Elev", "/p.png", "/q.png", "-y"});
    EXPECT_EQ(result.exit_status, 0) << result;
    const std::optional<TileFile> p = read_tile_file(tree.elev() / "p.elv");
    const std::optional<TileFile> q = read_tile_file(tree.elev() / "q.elv");
    if (!p || !q) throw std::runtime_error("no tile");
    return {unpack_samples(type, p->data), unpack_samples(type, q->data)};
  }
};

std::uint32_t level_at(const std::vector<std::uint8_t>& row, std::size_t x) { return row[2 * x] << 8 | row[2 * x + 1]; }

void set_level(std::vector<std::uint8_t>& row, std::size_t x, std::uint32_t level) {
  row[2 * x] = static_cast<std::uint8_t>(level >> 8);
  row[2 * x + 1] = static_cast<std::uint8_t>(level);
}

// One level up on every pixel lands between two exported levels: no sample
// may come back lower than from the unchanged image.
TEST_P(GrayEdit, OneLevelUpNeverLowersASample) {
  const GrayEditCase& c = GetParam();
  PngFile png = export_pair(c);
  for (std::vector<std::uint8_t>& row : png.rows)
    for (std::size_t x = 0; x < png.info.width; ++x) set_level(row, x, std::min(level_at(row, x) + 1, 65535u));
  write_png_file(tree.elev() / "p.png", png.info, png.rows, png.comment);
  const auto [edited, unchanged] = import_pair(c.type);
  ASSERT_EQ(edited.size(), unchanged.size());
  std::size_t lower = 0;
  for (std::size_t i = 0; i < edited.size(); ++i) lower += edited[i] < unchanged[i] ? 1 : 0;
  EXPECT_EQ(lower, 0u) << "of " << edited.size() << " samples";
}

// Each pixel the rounded mean of its 3 x 3 neighbourhood (within the image):
// the samples come back as the heights the blurred levels stand for, within
// half a unit on average, not lowered.
TEST_P(GrayEdit, BlurComesBackAsTheBlurredHeights) {
  const GrayEditCase& c = GetParam();
  PngFile png = export_pair(c);
  const std::int32_t vmin = std::stoi(record_token(png.comment, "vmin"));
  const std::int32_t vmax = std::stoi(record_token(png.comment, "vmax"));
  const std::size_t width = png.info.width;
  const std::size_t height = png.info.height;
  Rows blurred = png.rows;
  std::vector<double> heights;  // image order
  for (std::size_t r = 0; r < height; ++r) {
    for (std::size_t x = 0; x < width; ++x) {
      const double mean = neighbourhood_mean(width, height, r, x, [&](std::size_t rr, std::size_t xx) {
        return level_at(png.rows[rr], xx);
      });
      const auto level = static_cast<std::uint32_t>(std::lround(mean));
      set_level(blurred[r], x, level);
      heights.push_back(vmin + level / 65535.0 * (vmax - vmin));
    }
  }
  ASSERT_NE(blurred, png.rows);
  write_png_file(tree.elev() / "p.png", png.info, blurred, png.comment);
  const std::vector<std::int32_t> edited = in_image_order(import_pair(c.type).first, width, height);
  double change = 0;
  for (std::size_t i = 0; i < edited.size(); ++i) change += edited[i] - heights[i];
  change /= static_cast<double>(edited.size());
  EXPECT_LE(std::abs(change), 0.5) << "mean change against the blurred heights, in sample units";
}

INSTANTIATE_TEST_SUITE_P(Tiles, GrayEdit, ::testing::ValuesIn(gray_edit_cases), case_name);

// ---- a flat tile ---------------------------------------------------------------

struct FlatCase : NamedCase {
  std::int32_t type;
  bool modification_layer;
  bool gray;
  double scale, offset;
  std::int32_t value;       // every sample's, holes aside
  const char* height;       // the value in metres, as the warning shows it
};

const FlatCase flat_cases[] = {
    {"gray_16bit_tile", tile_type_int16, false, true, 1.0, 0.0, 100, "100"},
    {"hue_value16", tile_type_int16, false, false, 1.0, 0.0, 100, "100"},
    {"hue10_40m_a_unit", 8, false, false, 40.0, -4000.0, 3, "-3880"},
    {"gray_with_holes", tile_type_int16, true, true, 0.5, 10.0, -7, "6.5"},
};

class FlatTile : public PlanetTreeTest, public ::testing::WithParamInterface<FlatCase> {};

// An ocean at sea level exports over the range v:v, which every pixel
// decodes to: -v says so at the export, and paint on it is counted by one
// warning at every verbosity, holes left out. The unchanged image says
// nothing and comes back as it was.
TEST_P(FlatTile, PaintIsToldAndDecodedAsTheOneValue) {
  const FlatCase& c = GetParam();
  const std::string layer = c.modification_layer ? "Elev_mod" : "Elev";
  const fs::path folder = tree.root() / layer;
  ElevationTileHeader header = tile_header(c.type, 20, 12);
  header.scale = c.scale;
  header.offset = c.offset;
  std::vector<std::int32_t> samples(20 * 12, c.value);
  const std::int32_t no_data = tile_no_data_value(c.type);
  if (c.modification_layer)
    for (std::size_t i = 0; i < samples.size(); i += 7) samples[i] = no_data;
  write_tile(folder / "t.elv", header, pack_samples(c.type, samples));
  std::vector<std::string> arguments {"planet", layer, "/t.elv", "-v"};
  if (c.gray) arguments.push_back("-g");
  ProcessResult result = run_morvet(tree.base(), arguments);
  EXPECT_EQ(result.out, "Using dynamic range\n/t.png\nwarning: tile " + (folder / "t.elv").string() +
                            " is flat: its height-map cannot carry an edit; give -r for one that can\n")
      << result;
  ASSERT_EQ(result.exit_status, 0) << result;

  result = run_morvet(tree.base(), {"planet", layer, "/t.png", "-y"});
  EXPECT_EQ(result.out, "/t.elv\n") << result;
  std::optional<TileFile> tile = read_tile_file(folder / "t.elv");
  ASSERT_TRUE(tile);
  EXPECT_EQ(unpack_samples(c.type, tile->data), samples);

  // Paint on the first 130 pixels: those of the holes stay transparent.
  std::optional<PngFile> png = read_png_file(folder / "t.png");
  ASSERT_TRUE(png);
  const std::size_t pixel_bytes = c.modification_layer ? 4 : c.gray ? 2 : 3;
  const auto paint = c.gray                              ? std::vector<std::uint8_t> {0x9C, 0x40}
                     : c.type == tile_type_int16 ? std::vector<std::uint8_t> {255, 142, 29}  // a middle step
                                                         : std::vector<std::uint8_t> {255, 130, 0};
  std::int64_t painted = 0;
  for (std::size_t p = 0; p < 130; ++p) {
    std::uint8_t* pixel = &png->rows[p / 20][(p % 20) * pixel_bytes];
    std::copy(paint.begin(), paint.end(), pixel);
    if (!c.modification_layer || pixel[pixel_bytes - 1] != 0) ++painted;
  }
  write_png_file(folder / "t.png", png->info, png->rows, png->comment);
  result = run_morvet(tree.base(), {"planet", layer, "/t.png", "-y"});
  const std::string range = std::string(c.height) + ":" + c.height;
  EXPECT_EQ(result.out, "/t.elv\nwarning: " + std::to_string(painted) + " pixels of " + (folder / "t.png").string() +
                            " were changed, but its range " + range + " is empty and carries no edit: they were "
                            "decoded as " + c.height + "; export the tile with -r to edit it\n")
      << result;
  EXPECT_EQ(result.exit_status, 0) << result;
  tile = read_tile_file(folder / "t.elv");
  ASSERT_TRUE(tile);
  EXPECT_EQ(unpack_samples(c.type, tile->data), samples);
}

INSTANTIATE_TEST_SUITE_P(Tiles, FlatTile, ::testing::ValuesIn(flat_cases), case_name);

// ---- colours off the colormap --------------------------------------------------

struct ColourBlurCase : NamedCase {
  std::int32_t type;
  bool modification_layer;
};

const ColourBlurCase colour_blur_cases[] = {
    {"hue_value16", tile_type_int16, false},
    {"hue10", 8, false},
    {"hue10_with_holes", 8, true},
};

class ColourBlur : public PlanetTreeTest, public ::testing::WithParamInterface<ColourBlurCase> {};

// Every colour of a colormap, as the encoder writes them.
std::set<std::vector<std::uint8_t>> colormap_colours(bool hue10) {
  std::set<std::vector<std::uint8_t>> colours;
  for (std::int32_t step = 0; step <= (hue10 ? hue10_steps : hue_value16_steps); ++step) {
    const auto colour = hue10 ? hue10_colour(step) : hue_value16_colour(step);
    colours.insert({colour.begin(), colour.end()});
  }
  return colours;
}

// A blur mixes hues: the pixels whose colour no step has are counted by one
// warning at the default verbosity; -vv adds the count and the distance as
// before. The unchanged image beside it says nothing.
TEST_P(ColourBlur, PixelsOffTheColormapAreToldOnce) {
  const ColourBlurCase& c = GetParam();
  const std::string layer = c.modification_layer ? "Elev_mod" : "Elev";
  const fs::path folder = tree.root() / layer;
  const std::size_t width = 30;
  const std::size_t height = 20;
  const ElevationTile source = sample_tile(c.type, width, height, 4, c.modification_layer);
  for (const char* name : {"p.elv", "q.elv"}) write_tile(folder / name, source.header, source.data);
  ProcessResult result = run_morvet(tree.base(), {"planet", layer, "/p.elv", "/q.elv"});
  ASSERT_EQ(result.exit_status, 0) << result;
  std::optional<PngFile> png = read_png_file(folder / "p.png");
  ASSERT_TRUE(png);

  const std::size_t pixel_bytes = c.modification_layer ? 4 : 3;
  const std::set<std::vector<std::uint8_t>> colours = colormap_colours(c.type != tile_type_int16);
  Rows blurred = png->rows;
  std::int64_t off = 0;
  for (std::size_t r = 0; r < height; ++r) {
    for (std::size_t x = 0; x < width; ++x) {
      std::uint8_t* pixel = &blurred[r][x * pixel_bytes];
      for (std::size_t channel = 0; channel < 3; ++channel) {
        const double mean = neighbourhood_mean(width, height, r, x, [&](std::size_t rr, std::size_t xx) {
          return png->rows[rr][xx * pixel_bytes + channel];
        });
        pixel[channel] = static_cast<std::uint8_t>(std::lround(mean));
      }
      const bool hole = c.modification_layer && pixel[3] < 128;
      if (!hole && colours.count({pixel, pixel + 3}) == 0) ++off;
    }
  }
  ASSERT_GT(off, 0);
  write_png_file(folder / "p.png", png->info, blurred, png->comment);

  result = run_morvet(tree.base(), {"planet", layer, "/p.png", "/q.png", "-y"});
  EXPECT_EQ(result.out, "/p.elv\nwarning: " + std::to_string(off) + " pixels of " + (folder / "p.png").string() +
                            " are not colours of the colormap (blurred or resampled?): each was decoded to the "
                            "height of its nearest colormap colour; edit colour height-maps with hard brushes, or "
                            "export with -g for soft tools\n/q.elv\n")
      << result;
  EXPECT_EQ(result.exit_status, 0) << result;
  const std::optional<TileFile> untouched = read_tile_file(folder / "q.elv");
  ASSERT_TRUE(untouched);
  EXPECT_EQ(untouched->data, source.data);

  result = run_morvet(tree.base(), {"planet", layer, "/p.png", "-y", "-vv"});
  EXPECT_NE(result.out.find("\nPixels off the colormap: " + std::to_string(off) + "\nHighest LUT error distance: "),
            std::string::npos)
      << result;
}

INSTANTIATE_TEST_SUITE_P(Tiles, ColourBlur, ::testing::ValuesIn(colour_blur_cases), case_name);

// ---- an export that clipped ------------------------------------------------------

struct ClipCase : NamedCase {
  std::int32_t type;
  bool gray;
  std::vector<std::string> options;
  bool clips;
};

// The sample tiles' heights: -2546 to 3051 m (16-bit, a metre a unit) and
// -2560 to 3040 m (8-bit, 40 m a unit).
const ClipCase clip_cases[] = {
    {"narrower_16bit_colour", tile_type_int16, false, {"-r", "-1000:1000"}, true},
    {"narrower_16bit_gray", tile_type_int16, true, {"-r", "0:20000"}, true},
    {"narrower_8bit", 8, false, {"-r", "-2000.5:2000"}, true},
    {"wider_16bit", tile_type_int16, false, {"-r", "-20000:20000"}, false},
    {"full_type_8bit", 8, true, {"-r0"}, false},
    {"dynamic_16bit", tile_type_int16, false, {}, false},
};

class ClippedExport : public PlanetTreeTest, public ::testing::WithParamInterface<ClipCase> {};

// The unchanged image of an export under a range narrower than the tile's
// heights changes the tile: the import says so at every verbosity, with the
// range and the heights in metres from the record. Other exports say nothing
// and come back exactly.
TEST_P(ClippedExport, TheUnchangedImageSaysItComesBackClipped) {
  const ClipCase& c = GetParam();
  const ElevationTile source = sample_tile(c.type, 40, 40, 3);
  write_tile(tree.elev() / "t.elv", source.header, source.data);
  std::vector<std::string> arguments {"planet", "Elev", "/t.elv"};
  if (c.gray) arguments.push_back("-g");
  arguments.insert(arguments.end(), c.options.begin(), c.options.end());
  ProcessResult result = run_morvet(tree.base(), arguments);
  ASSERT_EQ(result.exit_status, 0) << result;
  const std::optional<std::string> record = file_text(tree.elev() / "t.png.hdr");
  ASSERT_TRUE(record);

  result = run_morvet(tree.base(), {"planet", "Elev", "/t.png", "-y"});
  std::string line;
  if (c.clips) {
    const double scale = source.header.scale;
    const double offset = source.header.offset;
    line = "warning: " + (tree.elev() / "t.png").string() + " was exported with range " +
           digits(std::stoi(record_token(*record, "vmin")) * scale + offset) + ":" +
           digits(std::stoi(record_token(*record, "vmax")) * scale + offset) + ", narrower than its tile's heights (" +
           record_token(*record, "emin") + " to " + record_token(*record, "emax") +
           " m): samples outside it come back clipped\n";
  }
  EXPECT_EQ(result.out, "/t.elv\n" + line) << result;
  EXPECT_EQ(result.exit_status, 0) << result;
  const std::optional<TileFile> tile = read_tile_file(tree.elev() / "t.elv");
  ASSERT_TRUE(tile);
  EXPECT_EQ(tile->data != source.data, c.clips);
}

INSTANTIATE_TEST_SUITE_P(Ranges, ClippedExport, ::testing::ValuesIn(clip_cases), case_name);

}  // namespace
}  // namespace morvet::test_support
