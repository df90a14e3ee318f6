// Height-maps that went through an image editor, imported through the real
// binary. Each case exports a generated tile, changes the PNG the way an
// editor's open-and-save does (depth, channels, where the comment sits,
// interlacing) and imports it again beside an untouched copy: the damaged
// image gives its tile back exactly, close within the precision left, or
// refused with an error; never a tile that is wrong in silence.
#include <gtest/gtest.h>

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli_convert_support.h"
#include "support/case_names.h"
#include "support/planet_tree.h"
#include "support/run_process.h"
#include "samples/sample_tree.h"

namespace morvet::test_support {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::uint8_t>>;

// ---- what the editors do -----------------------------------------------------

enum class Damage {
  gray_to_rgb8,        // 16-bit gray kept as its high byte in R = G = B
  gray_to_rgb16,       // 16-bit gray copied to R = G = B
  gray_to_gray8,       // 16-bit gray kept as its high byte
  colour_to_rgb16,     // every 8-bit sample b widened to b * 257
  colour_to_rgb16_shifted,  // every 8-bit sample b moved to b * 256: not a widened 8-bit image
  colour_to_gray8,     // the mean of R, G and B
  comment_in_ztxt,     // the comment compressed, before the image data
  comment_in_itxt,     // the comment as international text, before the image data
  comment_after_data,  // the comment behind the image data
  alpha_dropped,       // the alpha channel flattened away, colours kept
  interlaced,          // pixels and comment kept, the image data in Adam7 passes
};

struct Image {
  PngImageInfo info;
  Rows rows;
};

bool has_alpha(const PngImageInfo& info) { return (info.color_type & 4) != 0; }

// Every pixel's samples as 16-bit values (8-bit images widened by 257), and back.
std::vector<std::vector<std::uint32_t>> pixels(const Image& image) {
  const std::size_t channels = ((image.info.color_type & 2) != 0 ? 3 : 1) + (has_alpha(image.info) ? 1 : 0);
  const bool wide = image.info.bit_depth == 16;
  std::vector<std::vector<std::uint32_t>> out;
  for (const std::vector<std::uint8_t>& row : image.rows) {
    for (std::size_t x = 0; x < image.info.width; ++x) {
      std::vector<std::uint32_t> pixel;
      for (std::size_t c = 0; c < channels; ++c) {
        const std::size_t at = (x * channels + c) * (wide ? 2 : 1);
        pixel.push_back(wide ? row[at] << 8 | row[at + 1] : row[at] * 257u);
      }
      out.push_back(pixel);
    }
  }
  return out;
}

Image from_pixels(std::uint32_t width, std::int32_t depth, bool colour, bool alpha,
                  const std::vector<std::vector<std::uint32_t>>& all) {
  Image image;
  image.info = {width, static_cast<std::uint32_t>(all.size() / width), depth, (colour ? 2 : 0) | (alpha ? 4 : 0)};
  for (std::size_t at = 0; at < all.size(); at += width) {
    std::vector<std::uint8_t> row;
    for (std::size_t x = 0; x < width; ++x) {
      for (const std::uint32_t sample : all[at + x]) {
        if (depth == 16) row.push_back(static_cast<std::uint8_t>(sample >> 8));
        row.push_back(static_cast<std::uint8_t>(depth == 16 ? sample & 0xFF : sample >> 8));
      }
    }
    image.rows.push_back(row);
  }
  return image;
}

Image damaged(const Image& exported, Damage damage) {
  const bool alpha = has_alpha(exported.info);
  std::vector<std::vector<std::uint32_t>> all = pixels(exported);
  bool colour = true;
  std::int32_t depth = 16;
  for (std::vector<std::uint32_t>& p : all) {
    const std::uint32_t a = alpha ? p.back() : 0;
    switch (damage) {
      case Damage::gray_to_rgb8:
        p = {p[0] & 0xFF00, p[0] & 0xFF00, p[0] & 0xFF00};
        if (alpha) p.push_back(a & 0xFF00);
        depth = 8;
        break;
      case Damage::gray_to_rgb16:
        p = {p[0], p[0], p[0]};
        if (alpha) p.push_back(a);
        break;
      case Damage::gray_to_gray8:
        p = {p[0] & 0xFF00};
        if (alpha) p.push_back(a & 0xFF00);
        colour = false;
        depth = 8;
        break;
      case Damage::colour_to_rgb16: break;  // pixels() already widened every sample
      case Damage::colour_to_rgb16_shifted:
        for (std::uint32_t& sample : p) sample &= 0xFF00;
        break;
      case Damage::colour_to_gray8:
        p = {(p[0] + p[1] + p[2]) / 3 / 257 * 257};
        if (alpha) p.push_back(a);
        colour = false;
        depth = 8;
        break;
      case Damage::alpha_dropped:
        if (alpha) p.pop_back();
        colour = (exported.info.color_type & 2) != 0;
        depth = exported.info.bit_depth;
        break;
      default: return exported;
    }
  }
  return from_pixels(exported.info.width, depth, colour, alpha && damage != Damage::alpha_dropped, all);
}

// libpng itself, because the product's writer puts its comment only as tEXt
// before non-interlaced image data. Nothing here has a destructor: libpng may
// jump out.
bool write_comment_steps(std::FILE* file, const PngImageInfo* info, png_bytepp rows, const char* comment,
                         Damage place) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop head = png_create_info_struct(png);
  png_infop tail = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_info_struct(png, &tail);
    png_destroy_write_struct(&png, &head);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, head, info->width, info->height, info->bit_depth, info->color_type,
               place == Damage::interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
               PNG_FILTER_TYPE_BASE);
  char keyword[] = "Comment";
  png_text text {};
  text.compression = place == Damage::comment_in_ztxt   ? PNG_TEXT_COMPRESSION_zTXt
                     : place == Damage::comment_in_itxt ? PNG_ITXT_COMPRESSION_NONE
                                                        : PNG_TEXT_COMPRESSION_NONE;
  text.key = keyword;
  text.text = const_cast<char*>(comment);
  png_set_text(png, place == Damage::comment_after_data ? tail : head, &text, 1);
  png_write_info(png, head);
  png_write_image(png, rows);
  png_write_end(png, tail);
  png_destroy_info_struct(png, &tail);
  png_destroy_write_struct(&png, &head);
  return true;
}

void write_with_comment(const fs::path& path, Image image, const std::string& comment, Damage place) {
  std::vector<png_bytep> rows;
  for (std::vector<std::uint8_t>& row : image.rows) rows.push_back(row.data());
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  const bool written = write_comment_steps(file, &image.info, rows.data(), comment.c_str(), place);
  ASSERT_EQ(std::fclose(file), 0);
  ASSERT_TRUE(written);
}

// ---- the cases -------------------------------------------------------------

enum class Outcome {
  exact,    // the tile comes back bit for bit
  close,    // every sample within one 8-bit gray level of the range, holes kept
  refused,  // no tile, exit status 255
};

struct EditorCase : test_support::NamedCase {
  bool gray_export;
  std::int32_t type;
  bool modification_layer;
  Damage damage;
  Outcome outcome;
  const char* line;  // what follows "<kind>: <png path> ", empty for none
  const char* before_path = "";  // what comes between "<kind>: " and the path
};

const char* const from_gray = "was written as 16-bit gray and is now ";
const char* const from_hv16 = "was written as 8-bit RGB (16-bit HSV-Hue/Value Blue to Cyan) and is now ";
const char* const from_hue10 = "was written as 8-bit RGB (10-bit HSV-Hue Blue to Cyan) and is now ";

const std::string gray_as_rgb8 = std::string(from_gray) +
                                 "8-bit RGB with equal channels: decoded as 8-bit gray, 256 levels left";
const std::string gray_as_rgb16 = std::string(from_gray) + "16-bit RGB with equal channels: decoded as 16-bit gray";
const std::string gray_as_gray8 = std::string(from_gray) + "8-bit gray: decoded as 8-bit gray, 256 levels left";
const std::string widened = "16-bit RGB with every sample a multiple of 257: decoded as 8-bit RGB from the high bytes";
const std::string hv16_widened = from_hv16 + widened;
const std::string hue10_widened = from_hue10 + widened;
const std::string hv16_shifted = std::string(from_hv16) + "16-bit RGB: no rule decodes it, no tile written";
const char* const gray_on_purpose = " (a gray height-map made on purpose imports with colormap=0 in its record)";
const std::string hv16_as_gray =
    std::string(from_hv16) + "8-bit gray: no rule decodes it, no tile written" + gray_on_purpose;
const std::string hue10_as_gray =
    std::string(from_hue10) + "8-bit gray: no rule decodes it, no tile written" + gray_on_purpose;
const char* const without_alpha =
    "has no alpha channel: the points without value cannot be told apart, no tile written";

const EditorCase editor_cases[] = {
    {"gray_with_alpha_to_rgb8_with_alpha", true, tile_type_int16, true, Damage::gray_to_rgb8, Outcome::close,
     gray_as_rgb8.c_str()},
    {"gray_to_rgb8", true, tile_type_int16, false, Damage::gray_to_rgb8, Outcome::close, gray_as_rgb8.c_str()},
    {"gray_with_alpha_to_rgb16_with_alpha", true, tile_type_int16, true, Damage::gray_to_rgb16, Outcome::exact,
     gray_as_rgb16.c_str()},
    {"gray_to_gray8", true, tile_type_int16, false, Damage::gray_to_gray8, Outcome::close, gray_as_gray8.c_str()},
    {"gray_of_8bit_tile_to_rgb16", true, 8, false, Damage::gray_to_rgb16, Outcome::exact, gray_as_rgb16.c_str()},
    {"colour_to_rgb16", false, tile_type_int16, false, Damage::colour_to_rgb16, Outcome::exact, hv16_widened.c_str()},
    {"colour_with_alpha_to_rgb16", false, tile_type_int16, true, Damage::colour_to_rgb16, Outcome::exact,
     hv16_widened.c_str()},
    {"colour_of_8bit_tile_to_rgb16", false, 8, false, Damage::colour_to_rgb16, Outcome::exact,
     hue10_widened.c_str()},
    {"colour_to_rgb16_not_widened", false, tile_type_int16, false, Damage::colour_to_rgb16_shifted, Outcome::refused,
     hv16_shifted.c_str()},
    {"colour_to_gray8", false, tile_type_int16, false, Damage::colour_to_gray8, Outcome::refused,
     hv16_as_gray.c_str()},
    {"colour_of_8bit_tile_with_alpha_to_gray8", false, 8, true, Damage::colour_to_gray8, Outcome::refused,
     hue10_as_gray.c_str()},
    {"comment_in_ztxt", false, tile_type_int16, false, Damage::comment_in_ztxt, Outcome::exact, ""},
    {"comment_in_itxt", true, tile_type_int16, true, Damage::comment_in_itxt, Outcome::exact, ""},
    {"comment_after_image_data", false, 8, false, Damage::comment_after_data, Outcome::exact, ""},
    {"gray_comment_after_image_data", true, tile_type_int16, false, Damage::comment_after_data, Outcome::exact, ""},
    // Flattened modification height-maps: every hole took the colour of the
    // range's top and would come back as a value.
    {"colour_with_alpha_flattened", false, tile_type_int16, true, Damage::alpha_dropped, Outcome::refused,
     without_alpha, "image "},
    {"colour_of_8bit_tile_with_alpha_flattened", false, 8, true, Damage::alpha_dropped, Outcome::refused,
     without_alpha, "image "},
    {"gray_with_alpha_flattened", true, tile_type_int16, true, Damage::alpha_dropped, Outcome::refused, without_alpha,
     "image "},
    {"colour_interlaced", false, tile_type_int16, false, Damage::interlaced, Outcome::exact, ""},
    {"gray_with_alpha_interlaced", true, tile_type_int16, true, Damage::interlaced, Outcome::exact, ""},
};

// Cases written through libpng with the comment, rather than without it.
bool keeps_comment(Damage damage) {
  return damage == Damage::comment_in_ztxt || damage == Damage::comment_in_itxt ||
         damage == Damage::comment_after_data || damage == Damage::interlaced;
}

class EditedHeightMap : public PlanetTreeTest, public ::testing::WithParamInterface<EditorCase> {
 protected:
  // Exports the same tile as p.png (to be damaged) and q.png (left alone).
  ElevationTile export_pair(const EditorCase& c, const std::string& layer, const std::string& mode) {
    sample::TileSpec spec;
    spec.type = c.type;
    spec.width = 24;
    spec.height = 18;
    spec.modification_layer = c.modification_layer;
    spec.seed = 11;
    const ElevationTile tile = sample::make_sample_tile(spec);
    for (const char* name : {"p.elv", "q.elv"}) write_tile(tree.root() / layer / name, tile.header, tile.data);
    std::vector<std::string> arguments {"planet", layer, "/p.elv", "/q.elv", mode};
    if (c.gray_export) arguments.push_back("-g");
    const ProcessResult result = run_morvet(tree.base(), arguments);
    EXPECT_EQ(result.exit_status, 0) << result;
    return tile;
  }
};

// Within one level of an 8-bit gray ramp over the samples' own range: the
// dynamic range the export chose. Holes stay holes.
void expect_close(const ElevationTile& source, const TileFile& tile, bool modification_layer) {
  const std::vector<std::int32_t> before = unpack_samples(source.header.type, source.data);
  const std::vector<std::int32_t> after = unpack_samples(source.header.type, tile.data);
  ASSERT_EQ(after.size(), before.size());
  const std::int32_t no_data = tile_no_data_value(source.header.type);
  std::int32_t low = 1 << 20, high = -(1 << 20);
  for (const std::int32_t v : before) {
    if (modification_layer && v == no_data) continue;
    low = std::min(low, v);
    high = std::max(high, v);
  }
  const std::int32_t level = (high - low) / 255 + 1;
  std::int32_t worst = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (modification_layer && (before[i] == no_data || after[i] == no_data)) {
      EXPECT_EQ(after[i], before[i]) << "sample " << i;
      continue;
    }
    worst = std::max(worst, std::abs(after[i] - before[i]));
  }
  EXPECT_LE(worst, level);
  EXPECT_GT(high - low, 255) << "a range this narrow loses nothing in 8 bits";
}

TEST_P(EditedHeightMap, DecodedByWhatItStillMeansOrRefused) {
  const EditorCase& c = GetParam();
  const std::string layer = c.modification_layer ? "Elev_mod" : "Elev";
  const bool comment = keeps_comment(c.damage);
  // Editors drop text chunks, so damaged images rely on the side file; the
  // comment cases carry the record only in the comment.
  const std::string mode = comment ? "-m1" : "-m0";
  const ElevationTile source = export_pair(c, layer, mode);
  const fs::path png = tree.root() / layer / "p.png";
  const std::optional<PngFile> exported = read_png_file(png);
  ASSERT_TRUE(exported);
  ASSERT_TRUE(exported->has_comment);
  const Image image = damaged({exported->info, exported->rows}, c.damage);
  if (comment)
    write_with_comment(png, image, exported->comment, c.damage);
  else
    write_png_file(png, image.info, image.rows, "");

  const ProcessResult result = run_morvet(tree.base(), {"planet", layer, "/p.png", "/q.png", mode, "-y"});
  std::string line;
  if (*c.line != '\0')
    line = std::string(c.outcome == Outcome::refused ? "error: " : "warning: ") + c.before_path + png.string() + " " +
           c.line + "\n";
  EXPECT_EQ(result.out, "/p.elv\n" + line + "/q.elv\n") << result;
  EXPECT_EQ(result.err, "") << result;
  EXPECT_EQ(result.exit_status, c.outcome == Outcome::refused ? 255 : 0) << result;

  const fs::path tile_path = tree.root() / layer / "p.elv";
  const std::optional<TileFile> untouched = read_tile_file(tree.root() / layer / "q.elv");
  ASSERT_TRUE(untouched);
  EXPECT_EQ(untouched->data, source.data);
  // -y replaces the source tile, so a refused import must leave it as it was.
  const std::optional<TileFile> tile = read_tile_file(tile_path);
  ASSERT_TRUE(tile);
  if (c.outcome == Outcome::close) {
    expect_close(source, *tile, c.modification_layer);
    EXPECT_NE(tile->data, source.data) << "8 bits kept everything; the case tests nothing";
  } else {
    EXPECT_EQ(tile->data, source.data);
  }
  EXPECT_EQ(tile->header.type, source.header.type);
}

INSTANTIATE_TEST_SUITE_P(Edits, EditedHeightMap, ::testing::ValuesIn(editor_cases),
                         test_support::case_name);

// ---- palettes ----------------------------------------------------------------

// An 8-bit colour image, with or without alpha, as palette indices of `depth`
// bits: one entry per distinct colour and alpha. Empty when it has more
// colours than the depth can index.
struct PaletteImage {
  PngImageInfo info;
  Rows indices;
  std::vector<png_color> colours;
  std::vector<png_byte> alphas;  // empty: no transparency chunk
};

std::optional<PaletteImage> as_palette(const PngImageInfo& info, const Rows& rows, int depth, bool transparency) {
  const std::size_t channels = has_alpha(info) ? 4 : 3;
  PaletteImage out;
  out.info = {info.width, info.height, depth, 3};
  std::vector<std::uint32_t> keys;
  for (const std::vector<std::uint8_t>& row : rows) {
    std::vector<std::uint8_t> packed((info.width * static_cast<std::uint32_t>(depth) + 7) / 8, 0);
    for (std::size_t x = 0; x < info.width; ++x) {
      const std::uint8_t* p = &row[x * channels];
      const std::uint32_t alpha = channels == 4 && transparency ? p[3] : 255;
      const std::uint32_t key = std::uint32_t {p[0]} << 24 | std::uint32_t {p[1]} << 16 | p[2] << 8 | alpha;
      auto found = std::find(keys.begin(), keys.end(), key);
      if (found == keys.end()) {
        if (keys.size() == (1u << depth)) return std::nullopt;
        keys.push_back(key);
        out.colours.push_back({p[0], p[1], p[2]});
        out.alphas.push_back(static_cast<png_byte>(alpha));
        found = keys.end() - 1;
      }
      const auto index = static_cast<std::uint32_t>(found - keys.begin());
      const std::size_t bit = x * static_cast<std::size_t>(depth);
      packed[bit / 8] = static_cast<std::uint8_t>(packed[bit / 8] | index << (8 - depth - bit % 8));
    }
    out.indices.push_back(packed);
  }
  if (!transparency || channels == 3) out.alphas.clear();
  return out;
}

// libpng itself: the product's writer has no palettes. Nothing here has a
// destructor: libpng may jump out.
bool write_palette_steps(std::FILE* file, const PaletteImage* image, png_bytepp rows, const char* comment) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, image->info.width, image->info.height, image->info.bit_depth, PNG_COLOR_TYPE_PALETTE,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_set_PLTE(png, info, image->colours.data(), static_cast<int>(image->colours.size()));
  if (!image->alphas.empty())
    png_set_tRNS(png, info, image->alphas.data(), static_cast<int>(image->alphas.size()), nullptr);
  char keyword[] = "Comment";
  png_text text {};
  text.compression = PNG_TEXT_COMPRESSION_NONE;
  text.key = keyword;
  text.text = const_cast<char*>(comment);
  png_set_text(png, info, &text, 1);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

void write_palette(const fs::path& path, PaletteImage image, const std::string& comment) {
  std::vector<png_bytep> rows;
  for (std::vector<std::uint8_t>& row : image.indices) rows.push_back(row.data());
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  const bool written = write_palette_steps(file, &image, rows.data(), comment.c_str());
  ASSERT_EQ(std::fclose(file), 0);
  ASSERT_TRUE(written);
}

struct PaletteCase : test_support::NamedCase {
  std::int32_t type;
  bool modification_layer;
  std::int32_t width, height;  // few enough pixels for the palette's depth
  int depth;
  bool transparency;
};

const PaletteCase palette_cases[] = {
    {"hue10_palette8", 8, false, 16, 12, 8, false},
    {"hue_value16_palette8", tile_type_int16, false, 16, 12, 8, false},
    {"hue_value16_palette8_with_transparency", tile_type_int16, true, 16, 12, 8, true},
    {"hue10_palette4", 8, false, 4, 4, 4, false},
    {"hue_value16_palette2_with_transparency", tile_type_int16, true, 2, 2, 2, true},
    // A palette without transparency lost the holes, as a flattened image does.
    {"hue_value16_palette8_without_transparency", tile_type_int16, true, 16, 12, 8, false},
};

class PaletteHeightMap : public PlanetTreeTest, public ::testing::WithParamInterface<PaletteCase> {};

// An optimizer's or editor's palette re-save of an exported colour
// height-map stands for the same pixels: the tile comes back bit for bit.
// Without transparency a modification height-map is refused.
TEST_P(PaletteHeightMap, DecodedAsTheImageItStandsFor) {
  const PaletteCase& c = GetParam();
  const std::string layer = c.modification_layer ? "Elev_mod" : "Elev";
  sample::TileSpec spec;
  spec.type = c.type;
  spec.width = c.width;
  spec.height = c.height;
  spec.modification_layer = c.modification_layer;
  spec.seed = 5;
  const ElevationTile source = sample::make_sample_tile(spec);
  write_tile(tree.root() / layer / "p.elv", source.header, source.data);
  ProcessResult result = run_morvet(tree.base(), {"planet", layer, "/p.elv"});
  ASSERT_EQ(result.exit_status, 0) << result;
  const fs::path png = tree.root() / layer / "p.png";
  const std::optional<PngFile> exported = read_png_file(png);
  ASSERT_TRUE(exported);
  const std::optional<PaletteImage> palette = as_palette(exported->info, exported->rows, c.depth, c.transparency);
  ASSERT_TRUE(palette) << "too many colours for the depth";
  if (c.modification_layer) {
    const auto holes = std::count(palette->alphas.begin(), palette->alphas.end(), 0);
    EXPECT_EQ(holes > 0, c.transparency) << "the tile has no holes: the case tests nothing";
  }
  write_palette(png, *palette, exported->comment);

  result = run_morvet(tree.base(), {"planet", layer, "/p.png", "-y"});
  const bool refused = c.modification_layer && !c.transparency;
  const std::string line =
      refused ? "error: image " + png.string() + " " + without_alpha + "\n" : std::string();
  EXPECT_EQ(result.out, "/p.elv\n" + line) << result;
  EXPECT_EQ(result.exit_status, refused ? 255 : 0) << result;
  const std::optional<TileFile> tile = read_tile_file(tree.root() / layer / "p.elv");
  ASSERT_TRUE(tile);
  EXPECT_EQ(tile->data, source.data);
}

INSTANTIATE_TEST_SUITE_P(Palettes, PaletteHeightMap, ::testing::ValuesIn(palette_cases),
                         test_support::case_name);

// ---- soft alpha ----------------------------------------------------------------

// A soft brush leaves alpha between the extremes: the top bit still decides
// which pixels have a value, and one warning at the default verbosity says
// how many were neither opaque nor transparent.
TEST_F(PlanetTreeTest, PartlyTransparentPixelsAreCountedOnce) {
  sample::TileSpec spec;
  spec.width = 12;
  spec.height = 10;
  spec.modification_layer = true;
  spec.seed = 9;
  const ElevationTile source = sample::make_sample_tile(spec);
  const fs::path folder = tree.root() / "Elev_mod";
  write_tile(folder / "p.elv", source.header, source.data);
  ProcessResult result = run_morvet(tree.base(), {"planet", "Elev_mod", "/p.elv"});
  ASSERT_EQ(result.exit_status, 0) << result;
  std::optional<PngFile> png = read_png_file(folder / "p.png");
  ASSERT_TRUE(png);
  ASSERT_EQ(png->info.color_type, 6);

  // Brush strokes on the first points with a value, in image order: five
  // alphas between the extremes, two at them. Image row r holds stored row
  // height - 1 - r; alpha is the fourth byte.
  std::vector<std::int32_t> expected = unpack_samples(spec.type, source.data);
  const std::uint8_t strokes[] = {200, 128, 254, 127, 1, 0, 255};
  std::size_t next = 0;
  for (std::size_t r = 0; r < 10 && next < std::size(strokes); ++r) {
    for (std::size_t x = 0; x < 12 && next < std::size(strokes); ++x) {
      const std::size_t stored = (10 - 1 - r) * 12 + x;
      if (expected[stored] == 32767) continue;
      png->rows[r][4 * x + 3] = strokes[next];
      if (strokes[next] < 128) expected[stored] = 32767;
      ++next;
    }
  }
  ASSERT_EQ(next, std::size(strokes));
  write_png_file(folder / "p.png", png->info, png->rows, png->comment);

  result = run_morvet(tree.base(), {"planet", "Elev_mod", "/p.png", "-y"});
  EXPECT_EQ(result.out, "/p.elv\nwarning: 5 pixels of " + (folder / "p.png").string() +
                            " are partly transparent: those at least half opaque were decoded, the others have no "
                            "value\n")
      << result;
  EXPECT_EQ(result.exit_status, 0) << result;
  const std::optional<TileFile> tile = read_tile_file(folder / "p.elv");
  ASSERT_TRUE(tile);
  EXPECT_EQ(unpack_samples(spec.type, tile->data), expected);
}

// Without a stored record nothing says what was written, so the image's own
// rules apply and nothing is reported: default tile info names the 16-bit
// colour colormap, yet an 8-bit gray image goes through the 8-bit gray rule.
TEST_F(PlanetTreeTest, DefaultTileInfoKeepsTheImagesOwnRules) {
  write_png_file(tree.in_elev("/p.png"), {2, 1, 8, 0}, {{0, 255}}, "");
  const ProcessResult result = run_morvet(tree.base(), {"planet", "Elev", "/p.png", "-m3"});
  EXPECT_EQ(result.out, "/p.elv\n") << result;
  EXPECT_EQ(result.exit_status, 0) << result;
  const std::optional<TileFile> tile = read_tile_file(tree.in_elev("/p.elv"));
  ASSERT_TRUE(tile);
  EXPECT_EQ(unpack_samples(tile_type_int16, tile->data), (std::vector<std::int32_t> {-32768, 32767}));
}

}  // namespace
}  // namespace morvet::test_support
