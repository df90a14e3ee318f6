// Writes the seed corpus of every fuzz target into <folder>/<target>: small
// tiles of both sample types and layers with their export options, images of
// every layout and chunk arrangement the reader knows and every kind the
// export writes, the generated files of samples/png_suite.h for the fast read
// path, records the parser must accept or refuse, file lists and argument
// vectors.
#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "colormap/colour_lut.h"
#include "convert/export.h"
#include "metadata/tile_metadata.h"
#include "png/png_image.h"
#include "png/png_stream.h"
#include "tile/elevation_tile.h"
#include "samples/png_suite.h"
#include "samples/sample_tree.h"

namespace {

namespace fs = std::filesystem;

// What a seed has beyond a plain image; the defaults add nothing. The table in png_seeds fills
// these members by position, so a new one belongs at the end.
struct Extras {
  int interlace = PNG_INTERLACE_NONE;
  bool palette = false;  // four colours and a tRNS chunk
  bool gray_transparency = false;
  // Passed on as png_text's compression value, which makes libpng choose between a tEXt, a zTXt
  // and an iTXt chunk.
  int text_compression = PNG_TEXT_COMPRESSION_NONE;
  bool comment_after_image = false;
};

// libpng directly, for the arrangements write_png_image never produces.
bool write_with_libpng(const char* path, std::uint32_t width, std::uint32_t height, int depth, int color,
                       png_bytep* rows, const char* comment, const Extras* extras) {
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  // info stays null when either creation fails, so the one test below covers both.
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::fclose(file);
    return false;
  }
  // A local changed after setjmp has an indeterminate value after longjmp unless it is volatile. A
  // libpng error jumps back to the setjmp line, skips the block and leaves this false; the
  // clean-up below runs on both paths.
  volatile bool written = false;
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, depth, color, extras->interlace, PNG_COMPRESSION_TYPE_BASE,
                 PNG_FILTER_TYPE_BASE);
    png_color colours[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    // Fewer alpha values than colours are allowed: entry 0 is fully transparent, entry 1 half so,
    // and the two without a value are opaque.
    png_byte alpha[2] = {0, 128};
    png_color_16 gray_key{};
    gray_key.gray = 16;
    if (extras->palette) {
      png_set_PLTE(png, info, colours, 4);
      png_set_tRNS(png, info, alpha, 2, nullptr);
    }
    if (extras->gray_transparency) png_set_tRNS(png, info, nullptr, 0, &gray_key);
    char keyword[] = "Comment";
    png_text text{};
    text.compression = extras->text_compression;
    text.key = keyword;
    text.text = const_cast<char*>(comment);
    // Text set before png_write_info lands ahead of the image data. Set after png_write_image, it
    // is written by png_write_end and follows the data.
    if (!extras->comment_after_image) png_set_text(png, info, &text, 1);
    png_write_info(png, info);
    if (extras->interlace != PNG_INTERLACE_NONE) png_set_interlace_handling(png);
    png_write_image(png, rows);
    if (extras->comment_after_image) png_set_text(png, info, &text, 1);
    png_write_end(png, info);
    written = true;
  }
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
  return written;
}

// Every byte follows from its position, so each run gives the same images. Byte 3 of row 2 is 2 *
// 31 + 3 * 7 = 83, and sums above 255 wrap around.
morvet::PngRows pattern_rows(std::uint32_t height, std::uint32_t row_bytes) {
  morvet::PngRows rows;
  for (std::uint32_t y = 0; y < height; ++y) {
    rows.emplace_back(new std::uint8_t[row_bytes]);
    for (std::uint32_t x = 0; x < row_bytes; ++x) rows.back()[x] = static_cast<std::uint8_t>(y * 31 + x * 7);
  }
  return rows;
}

// Binary mode matters: the seeds hold NUL bytes and exact line endings that must reach the disk
// unchanged.
void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool png_seeds(const fs::path& folder, const std::string& record) {
  struct Layout {
    const char* name;
    std::uint32_t width, height;
    int depth, color;
    // Must be the width times the bits per pixel, rounded up to whole bytes: gray1 has 9 pixels of
    // one bit and needs 2 bytes, rgba16 has 2 pixels of 64 bits and needs 16.
    std::uint32_t row_bytes;
  };
  const Layout layouts[] = {{"gray1", 9, 3, 1, 0, 2},     {"gray8", 4, 4, 8, 0, 4},   {"gray16", 3, 2, 16, 0, 6},
                            {"rgb8", 4, 3, 8, 2, 12},     {"rgba8", 3, 3, 8, 6, 12},  {"grayalpha16", 2, 2, 16, 4, 8},
                            {"rgba16", 2, 2, 16, 6, 16}};
  for (const Layout& l : layouts) {
    // Gray images without alpha go out without a comment and the others carry the record, so the
    // corpus has both cases.
    const std::string comment = l.color == 0 ? "" : record;
    morvet::PngMessages messages;
    if (morvet::write_png_image((folder / (std::string(l.name) + ".png")).string(),
                                {l.width, l.height, l.depth, l.color, 0}, pattern_rows(l.height, l.row_bytes),
                                comment, messages))
      return false;
  }

  struct Special {
    const char* name;
    std::uint32_t width, height;
    int depth, color;
    std::uint32_t row_bytes;
    Extras extras;
  };
  const Special specials[] = {
      {"interlaced_gray8", 7, 6, 8, 0, 7, {PNG_INTERLACE_ADAM7}},
      {"palette2_trns", 5, 2, 2, 3, 2, {PNG_INTERLACE_NONE, true}},
      {"gray8_trns", 3, 2, 8, 0, 3, {PNG_INTERLACE_NONE, false, true}},
      {"comment_ztxt", 2, 2, 8, 0, 2, {PNG_INTERLACE_NONE, false, false, PNG_TEXT_COMPRESSION_zTXt}},
      {"comment_itxt", 2, 2, 8, 0, 2, {PNG_INTERLACE_NONE, false, false, PNG_ITXT_COMPRESSION_zTXt}},
      {"comment_after_image", 2, 2, 8, 0, 2, {PNG_INTERLACE_NONE, false, false, PNG_TEXT_COMPRESSION_NONE, true}},
  };
  for (const Special& s : specials) {
    morvet::PngRows rows = pattern_rows(s.height, s.row_bytes);
    // These pointers borrow the memory that rows owns, so rows has to live until write_with_libpng
    // returns.
    std::vector<png_bytep> pointers;
    for (const morvet::PngRow& row : rows) pointers.push_back(row.get());
    if (s.extras.palette) {
      for (png_bytep row : pointers) {  // indices inside the four-colour palette
        // At two bits a pixel, 0x1b is 00 01 10 11, one pixel of each colour. The fifth pixel is
        // the top two bits of 0x40, index 1, and the other six bits are padding.
        row[0] = 0x1b;
        row[1] = 0x40;
      }
    }
    const std::string path = (folder / (std::string(s.name) + ".png")).string();
    if (!write_with_libpng(path.c_str(), s.width, s.height, s.depth, s.color, pointers.data(), record.c_str(),
                           &s.extras))
      return false;
  }

  // Damaged files: cut inside the image data, and a flipped header byte.
  const std::string whole = slurp(folder / "rgb8.png");
  // The closing IEND chunk takes 12 bytes and the checksum of the chunk before it 4, so cutting 20
  // also removes the last four data bytes of that chunk.
  write_bytes(folder / "cut_in_image_data.png", whole.substr(0, whole.size() - 20));
  std::string flipped = whole;
  // The signature takes 8 bytes and the IHDR length and type 8 more, so the width is at 16 and the
  // height at 20. The flip turns the height 3 into 1073741827 while the stored checksum stays as
  // it was.
  flipped[20] = static_cast<char>(flipped[20] ^ 0x40);
  write_bytes(folder / "header_crc_wrong.png", flipped);
  write_bytes(folder / "not_a_png.png", "plain text, no signature\n");
  // A text chunk whose length field claims 1.5 GiB in a file of a few hundred bytes.
  std::string lying = slurp(folder / "rgb8.png");
  // Offset 33 is the 8-byte signature plus the 25 bytes of the IHDR chunk, where the next chunk's
  // length begins. The explicit count of 4 is needed because the literal contains NUL bytes.
  lying.replace(33, 4, std::string("\x60\x00\x00\x00", 4));
  write_bytes(folder / "text_length_claims_too_much.png", lying);
  return true;
}

// png_fastpath_fuzzer reads a byte of preparation before the file (see the
// target): each generated file as it is, and the plainest ones also with
// their checksums recomputed and their image data deflated afresh, so that
// mutations of their rows get past the Adler-32.
void fastpath_seeds(const fs::path& folder) {
  for (const morvet::sample::SuitePng& png : morvet::sample::png_suite()) {
    const std::string file(png.file.begin(), png.file.end());
    write_bytes(folder / png.name, std::string(1, '\0') + file);
    // The first test finds its text anywhere in the name; rfind with position 0 matches just at
    // the start. A chosen file is written twice, under its own name and with a suffix.
    if (png.name.find("_mixed_filters") != std::string::npos || png.name.rfind("stream_", 0) == 0)
      write_bytes(folder / (png.name + "_redeflated"), std::string(1, '\x63') + file);
  }
  // What the row writer makes: ISA-L's stream, a compressed text chunk.
  const morvet::PngImageInfo info {24, 16, 16, 4, 0};
  std::string file;
  morvet::PngRowWriter writer;
  morvet::PngFailure failure =
      writer.start(info, "a comment", {"Tile block", "morvet tile block 1\n"}, {1, morvet::PngFilter::up},
                   [&file](std::span<const std::uint8_t> bytes) {
                     file.append(bytes.begin(), bytes.end());
                     return 0;
                   });
  // A failure ends the rows, skips finish and leaves this seed out of the corpus.
  for (std::uint32_t y = 0; y < info.height && !failure; ++y) {
    // 24 pixels of gray and alpha at two bytes each make 96 bytes, which has to agree with the
    // width, depth and colour type in info.
    std::vector<std::uint8_t> row(24 * 4);
    for (std::size_t x = 0; x < row.size(); ++x) row[x] = static_cast<std::uint8_t>(x * 5 + y * 3);
    failure = writer.write_row(row);
  }
  if (!failure) failure = writer.finish();
  if (!failure) write_bytes(folder / "streamed_grayalpha16", std::string(1, '\0') + file);
}

void metadata_seeds(const fs::path& folder, const std::string& record) {
  write_bytes(folder / "record", record);
  std::string by_lines = record;
  for (char& c : by_lines) c = c == ' ' ? '\n' : c;
  write_bytes(folder / "record_by_lines", by_lines);
  // The cut falls before the space, so the text ends with the complete lngmin value.
  write_bytes(folder / "record_cut_before_lngmax", record.substr(0, record.find(" lngmax")));

  morvet::TileMetadata odd = morvet::default_tile_metadata("/07/000005/000005.png");
  // Two NaNs of opposite sign, an infinity and the smallest positive double. They pass through
  // format_tile_metadata, so the seed has the spellings the formatter itself produces.
  odd.smean = std::nan("");
  odd.emean = -std::nan("");
  odd.smax = HUGE_VAL;
  odd.emin = 5e-324;
  write_bytes(folder / "record_non_finite", morvet::format_tile_metadata(odd));
  write_bytes(folder / "record_fraction_and_exponent",
              "vmin=-120.9 vmax=5e2 scale=1 offset=0 type=-16 padding=1x1 colormap=2 smin=0 emin=0 smean=0 "
              "emean=0 smax=0 emax=0 latmin=-90 latmax=+90 lngmin=-180 lngmax=0");
  // 3e9 lies above 2147483647, the largest signed 32-bit integer.
  write_bytes(folder / "record_vmin_out_of_range",
              "vmin=3e9 vmax=1 scale=1 offset=0 type=8 padding=0x0 colormap=1 smin=0 emin=0 smean=0 emean=0 "
              "smax=0 emax=0 latmin=0 latmax=0 lngmin=0 lngmax=0");
  write_bytes(folder / "tile_path", "/05/000000/000003.png");
  write_bytes(folder / "tile_path_level_4", "/04/000000/000001.png");
  write_bytes(folder / "tile_path_huge_level", "/2147483647/0/0");
}

// Level 5 with indices 0 and 3 are the numbers in the path main uses for its record. The small odd
// size of 9 by 7 keeps the seeds short.
morvet::ElevationTile small_tile(std::int32_t type, bool modification_layer) {
  morvet::sample::TileSpec spec;
  spec.level = 5;
  spec.lat_index = 0;
  spec.lng_index = 3;
  spec.type = type;
  spec.width = 9;
  spec.height = 7;
  spec.modification_layer = modification_layer;
  return morvet::sample::make_sample_tile(spec);
}

// The encoded header comes first and the sample data follows without a gap.
std::string tile_bytes(const morvet::ElevationTile& tile) {
  const auto head = morvet::encode_tile_header(tile.header);
  return std::string(head.begin(), head.end()) + std::string(tile.data.begin(), tile.data.end());
}

// tile_export_fuzzer reads five option bytes before the tile (bit 0 gray,
// bit 1 Elev_mod, bits 2-3 range rule, bits 4-5 metadata mode, then the
// fixed range as two little-endian 16-bit numbers); png_read_fuzzer gets the
// exports of the same tiles.
bool tile_seeds(const fs::path& tile_folder, const fs::path& png_folder) {
  const morvet::ColourLuts luts;
  for (const std::int32_t type : {morvet::tile_type_int16, 8}) {
    for (const bool modification_layer : {false, true}) {
      const morvet::ElevationTile tile = small_tile(type, modification_layer);
      const std::string name = std::string(type == 8 ? "type8" : "type16") + (modification_layer ? "_mod" : "");
      for (const bool gray : {false, true}) {
        const std::string kind = name + (gray ? "_gray" : "_colour");
        // Bits 0 and 1 alone are set, so a gray tile of the modification layer gets 3. Range rule
        // and metadata mode stay 0, and the four zero bytes written after this one fill the place
        // of the fixed range.
        const char options = static_cast<char>((gray ? 1 : 0) | (modification_layer ? 2 : 0));
        write_bytes(tile_folder / kind, std::string(1, options) + std::string(4, '\0') + tile_bytes(tile));

        morvet::ExportOptions export_options;
        // Repeats the choices of the option byte, so the PNG seed is the export of the same tile
        // under the same two options.
        export_options.grayscale = gray;
        export_options.modification_layer = modification_layer;
        morvet::ExportedImage image = morvet::export_tile(tile, export_options, luts);
        std::vector<std::uint8_t> file;
        morvet::PngMessages messages;
        // The order matters: rows are moved into the encoder just when the export succeeded. The
        // encoder's result, like that of write_png_image, is true on failure.
        if (image.error != morvet::ExportError::none ||
            morvet::encode_png_image(image.info, std::move(image.rows), image.comment, {9, image.filter}, file, messages))
          return false;
        write_bytes(png_folder / ("export_" + kind + ".png"), std::string(file.begin(), file.end()));
      }
    }
  }
  const std::string tile = tile_bytes(small_tile(morvet::tile_type_int16, false));
  // Full type range, metadata mode 3; a fixed range of -100..200 m in gray.
  write_bytes(tile_folder / "type16_full_range", std::string("\x34\0\0\0\0", 5) + tile);
  // 0x09 sets bit 0 for gray and puts 2 in bits 2-3. The bytes 9c ff read as 0xff9c, which is
  // -100, and c8 00 as 200. The count of 5 keeps the NUL at the end.
  write_bytes(tile_folder / "type16_fixed_range_gray", std::string("\x09\x9c\xff\xc8\x00", 5) + tile);
  // Samples of this type take two bytes, so dropping three removes one sample and leaves half of
  // another.
  write_bytes(tile_folder / "type16_cut_in_data", std::string(5, '\0') + tile.substr(0, tile.size() - 3));
  return true;
}

void list_seeds(const fs::path& folder) {
  write_bytes(folder / "lf", "/05/000000/000000.elv\n/05/000000/000001.png\n");
  write_bytes(folder / "crlf_cr_mixed", "/a.elv\r\n\\b\\c.png\r/d.elv\n\r\n  \t/padded.elv \t\n");
  write_bytes(folder / "no_final_newline", "/05/000000/000000.elv");
  // The long line has 1504 characters; the ordinary one after it gives the reader an entry to go
  // on to.
  std::string long_line(1500, 'x');
  long_line.append(".elv\n/next.elv\n");
  write_bytes(folder / "line_longer_than_buffer", long_line);
  std::string nul_line = "/a";
  // Appended by itself, because a NUL inside the literal would end the string there.
  nul_line.push_back('\0');
  nul_line.append("b.elv\n/c.elv\n");
  write_bytes(folder / "nul_in_line", nul_line);
  // Each path has 21 characters and its NUL, 44 bytes for the two; without the count the string
  // would stop after the first path.
  write_bytes(folder / "nul_separated", std::string("/05/000000/000000.elv\0/05/000000/000001.png\0", 44));
}

// Arguments after the program name, each ended by a NUL byte.
std::string argument_vector(std::initializer_list<const char*> arguments) {
  std::string bytes;
  // The fuzz target splits its input at these NULs, so "--version" becomes ten bytes and comes
  // back as one argument.
  for (const char* argument : arguments) bytes += std::string(argument) + '\0';
  return bytes;
}

void argument_seeds(const fs::path& folder) {
  const std::pair<const char*, std::string> vectors[] = {
      {"export", argument_vector({"planet", "Elev", "/05/000000/000000.elv"})},
      {"all_options", argument_vector({"planet", "Elev_mod", "/a.png", "-g", "-j2", "-m1", "-r", "-100:200", "-vv",
                                       "-w", "-y", "-n", "-z9"})},
      {"filters_and_list", argument_vector({"planet", "Elev", "/05/000000/000000.elv", "-I", "(0[0-9])+\\.elv$",
                                            "-X", "0{2,}1", "-F", "list"})},
      {"bad_filter", argument_vector({"planet", "Elev", "/a.elv", "-X", "["})},
      {"list_from_stdin", argument_vector({"planet", "Elev", "-F", "-r0", "-y0", "-j"})},
      {"version", argument_vector({"--version"})},
      {"several_lists", argument_vector({"planet", "Elev", "-F", "a.list", "/s.elv", "-F", "-F", "b.list"})},
      {"bad_range", argument_vector({"planet", "Elev", "/a.elv", "-r", "1e999:nan"})},
  };
  for (const auto& [name, bytes] : vectors) write_bytes(folder / name, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::printf("usage: make_seed_corpus <corpus folder>\n");
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path png_folder = root / "png_read_fuzzer";
  const fs::path text_folder = root / "metadata_parse_fuzzer";
  const fs::path tile_folder = root / "tile_export_fuzzer";
  const fs::path list_folder = root / "list_read_fuzzer";
  const fs::path argument_folder = root / "command_line_fuzzer";
  const fs::path fastpath_folder = root / "png_fastpath_fuzzer";
  // Has to come before the seed writers, because opening a file does not create its folder.
  // Folders that exist already are kept, and seeds of the same name are overwritten.
  for (const fs::path& folder : {png_folder, text_folder, tile_folder, list_folder, argument_folder, fastpath_folder})
    fs::create_directories(folder);

  morvet::TileMetadata record = morvet::default_tile_metadata("/05/000000/000003.png");
  record.vmin = -120;
  record.vmax = 850;
  record.smean = record.emean = 312.5;
  const std::string text = morvet::format_tile_metadata(record);

  metadata_seeds(text_folder, text);
  list_seeds(list_folder);
  argument_seeds(argument_folder);
  fastpath_seeds(fastpath_folder);
  // tile_seeds runs after png_seeds has succeeded and adds its exports to the same PNG folder;
  // their "export_" prefix keeps the names apart.
  if (!png_seeds(png_folder, text) || !tile_seeds(tile_folder, png_folder)) {
    std::printf("error: writing the PNG seeds failed\n");
    return 1;
  }
  return 0;
}
