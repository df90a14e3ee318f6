// The fast path of decode_png_image. libpng reads the signature, the header
// and every chunk before the image data, with its own checks, messages and
// text chunks; the image data is then checked chunk by chunk (lengths, CRCs,
// nothing but IDAT until it ends), inflated by libdeflate in one call into a
// buffer of exactly the size the header implies (Adler-32 checked),
// unfiltered, and the chunks after it are walked up to IEND.
//
// It declines, leaving `image` and `messages` untouched, every file whose
// decoding by libpng could differ in rows, comment or messages from what it
// would give itself: interlaced images, bit depths below 8, palettes, a bad
// CRC anywhere up to IEND, a damaged, short or overlong zlib stream, a zlib
// header zlib refuses or whose window is smaller than the image data
// reaches, bytes after the stream, an unknown filter type, after the image
// data any chunk but tEXt, IEND and the ancillary chunks libpng skips
// unread, and any size beyond libpng's or this tool's limits. Declining
// costs only the time taken so far: decode_png_image then reads the file
// with libpng alone. The one exception: a stream that breaks a rule of
// zlib's found only by a scan of its blocks and symbols (too many code
// lengths, a reserved symbol, a one-symbol code sent as bit 1) is decoded
// as libdeflate reads it, where libpng refuses the file.
#pragma once

#include <cstdint>
#include <span>

#include "png/png_image.h"

namespace morvet {

enum class FastDecode { decoded, declined };

// On `decoded`, image holds the info, rows and comment and `messages` has
// libpng's messages about the chunks before the image data appended, exactly
// as decode_png_with_libpng would give them.
FastDecode decode_png_fast(std::span<const std::uint8_t> file, PngImage& image, PngMessages& messages);

}  // namespace morvet
