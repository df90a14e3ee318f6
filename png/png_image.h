// Whole-image PNG reading and writing. Rows travel in the file's own sample
// layout (no expansion, no byte swapping); the only text handled is the
// "Comment" chunk, which carries the tile metadata record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace morvet {

struct PngImageInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t bit_depth = 0;   // 1, 2, 4, 8 or 16
  std::int32_t color_type = 0;  // bits: 1 palette, 2 colour, 4 alpha
  std::uint32_t row_bytes = 0;  // filled by the reader, ignored by the writer
};

using PngRow = std::unique_ptr<std::uint8_t[]>;
using PngRows = std::vector<PngRow>;  // element 0 is the top row; each row row_bytes long

// No row set may exceed this many bytes; every real tile is far below it, and
// a hostile header must not make the reader allocate without bound.
inline constexpr std::uint64_t png_row_set_limit = std::uint64_t{1} << 30;

// Reads the whole image. `comment` is left unchanged when the file has no
// Comment chunk before the image data; otherwise it gets at most 1023
// characters of the last one. On failure prints an "error: " line naming the
// path and returns false (rows empty).
bool read_png_image(const std::string& path, PngImageInfo& info, PngRows& rows, std::string& comment);

// Writes a non-interlaced PNG with one tEXt "Comment" chunk (also when the
// comment is empty). Each row must be as long as width, bit_depth and
// color_type imply. Takes over the rows and releases them. On failure prints
// an "error: " line naming the path and returns false; nothing is left at the
// path (an existing file stays as it was).
bool write_png_image(const std::string& path, const PngImageInfo& info, PngRows rows, const std::string& comment);

}  // namespace morvet
