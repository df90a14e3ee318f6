// Whole-image PNG reading and writing, in memory and through files. Rows
// travel in the file's own sample layout (no byte swapping), except that the
// reader expands a palette into the 8-bit RGB it stands for and a
// transparency chunk into an alpha channel; the only text handled is the
// "Comment" chunk, which carries the tile metadata record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/failure.h"
#include "png/png_row.h"

namespace morvet {

struct PngImageInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t bit_depth = 0;   // 1, 2, 4, 8 or 16
  std::int32_t color_type = 0;  // bits: 1 palette, 2 colour, 4 alpha; never a palette once read
  std::uint32_t row_bytes = 0;  // png_row_bytes, filled by the reader; the writer works it out itself
};

// What an image's colour type says of its pixels.
inline bool png_is_palette(const PngImageInfo& info) { return (info.color_type & 1) != 0; }
// Colour samples, or a palette of colours.
inline bool png_is_colour(const PngImageInfo& info) { return (info.color_type & 2) != 0; }
inline bool png_has_alpha(const PngImageInfo& info) { return (info.color_type & 4) != 0; }
// Samples a pixel (a palette index is one); 0 for a colour type PNG does not define.
inline std::uint32_t png_channels(const PngImageInfo& info) {
  switch (info.color_type) {
    case 0: case 3: return 1;
    case 2: return 3;
    case 4: return 2;
    case 6: return 4;
    default: return 0;
  }
}
// Bytes a pixel, at least one: how far back the row filters look.
inline std::uint32_t png_pixel_bytes(const PngImageInfo& info) {
  const std::uint32_t bits = png_channels(info) * static_cast<std::uint32_t>(info.bit_depth);
  return bits < 8 ? 1 : bits / 8;
}

using PngRows = std::vector<PngRow>;  // element 0 is the top row; each row png_row_bytes long

// Bytes of one row as width, bit depth and colour type imply (a palette
// index is one sample).
std::uint64_t png_row_bytes(const PngImageInfo& info);

struct PngImage {
  PngImageInfo info;
  PngRows rows;
  // At most 1023 characters of the last "Comment" text chunk (tEXt, zTXt or
  // iTXt) before the image data, else of the last one after it;
  // has_comment is false when there is none.
  std::string comment;
  bool has_comment = false;
};

// What libpng said while it worked, in its order; printed by the caller as
// "libpng error: ..." and "libpng warning: ...".
struct PngMessage {
  bool error = false;
  std::string text;
};
using PngMessages = std::vector<PngMessage>;

// image_data_short: the image data in the file could not hold the header's
// rows (a deflate stream yields at most 1032 bytes a byte); refused before
// any row is allocated. too_large: the image's rows; file_too_large: the
// file, beyond png_file_limit.
enum class PngError {
  none, cannot_open, not_regular, decode_failed, image_data_short, too_large, file_too_large, out_of_memory,
  encode_failed, cannot_write
};
using PngFailure = Failure<PngError>;  // errno for cannot_open and cannot_write

// The message for a failure with the PNG at `path`, without "error: ";
// `info` sizes the too_large and image_data_short messages.
std::string png_error_message(const PngFailure& failure, const std::string& path, const PngImageInfo& info);

// No row set may exceed this many bytes; every real tile is far below it, and
// a hostile header must not make the reader allocate without bound.
inline constexpr std::uint64_t png_row_set_limit = std::uint64_t{1} << 30;
// Whether `height` rows of `row_bytes` each, with a pointer per row, stay
// within png_row_set_limit; no product is formed that could overflow.
bool png_row_set_fits(std::uint64_t height, std::uint64_t row_bytes);
// Largest PNG file the reader takes in.
inline constexpr std::uint64_t png_file_limit = std::uint64_t{2} << 30;

// What the image header at the start of a PNG file says (row_bytes stays 0),
// from its first png_header_bytes bytes, without checking anything beyond
// the signature and the header chunk's name and length: enough to tell what
// reading the file will cost before it is read. Empty for anything else.
inline constexpr std::size_t png_header_bytes = 29;
std::optional<PngImageInfo> peek_png_header(std::span<const std::uint8_t> head);

// Decodes a whole PNG file held in memory. On failure the rows are empty and
// the comment is left as it was; image.info tells what the header said. An
// allocation that fails, libpng's own included, is out_of_memory. Once
// the image data is complete, a failure in the chunks after it only drops
// them: libpng's error is kept as a warning.
//
// The images this tool and ordinary editors write (8- or 16-bit gray, gray
// and alpha, RGB or RGBA, not interlaced, nothing damaged) take a fast path
// (png/png_fast_read.h); every other file is read by libpng alone, so its
// rows, comment and messages are those libpng gives.
PngFailure decode_png_image(std::span<const std::uint8_t> file, PngImage& image, PngMessages& messages);
PngFailure read_png_image(const std::string& path, PngImage& image, PngMessages& messages);

// The decoding of every file the fast path declines: libpng's own.
PngFailure decode_png_with_libpng(std::span<const std::uint8_t> file, PngImage& image, PngMessages& messages);

// How each row is filtered before the image data is deflated: one filter
// for the whole image, chosen by what the pixels are (see ExportedImage).
enum class PngFilter { none, up };

// libdeflate's levels: 0 stores, 1 is the fastest, 12 the smallest.
inline constexpr int png_deflate_level_max = 12;
// The level without -z: small files at a fraction of zlib's default time.
inline constexpr int png_default_deflate_level = 4;

struct PngEncoding {
  int level = png_default_deflate_level;  // 0..png_deflate_level_max
  PngFilter filter = PngFilter::none;
};

// A non-interlaced PNG with one tEXt "Comment" chunk (also when the comment
// is empty): the filtered rows deflated in one piece by libdeflate, framed by
// libpng as IHDR, tEXt, IDAT chunks of at most png_idat_chunk_limit bytes and
// IEND; an allocation that fails on the way, libpng's own included, is
// out_of_memory. Each row must be as long as width, bit_depth and color_type imply.
// The rows are taken over and released as soon as they are filtered, so
// that the image is held about once, not twice, while it is deflated.
PngFailure encode_png_image(const PngImageInfo& info, PngRows rows, const std::string& comment,
                            const PngEncoding& encoding, std::vector<std::uint8_t>& file, PngMessages& messages);
inline constexpr std::size_t png_idat_chunk_limit = std::size_t{1} << 20;

// encode_png_image, then a safe write: nothing is left at the path on
// failure (an existing file stays as it was).
PngFailure write_png_image(const std::string& path, const PngImageInfo& info, PngRows rows,
                           const std::string& comment, PngMessages& messages, const PngEncoding& encoding = {});

}  // namespace morvet
