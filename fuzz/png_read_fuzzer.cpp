// decode_png_image on arbitrary bytes: it must fail cleanly or deliver a row
// set whose every byte is addressable.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "png/png_image.h"

namespace {
volatile unsigned row_sum;  // keeps the reads of every row byte from being dropped
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  morvet::PngImage image;
  morvet::PngMessages messages;
  const morvet::PngFailure failure = morvet::decode_png_image({data, size}, image, messages);
  if (failure) {
    if (!image.rows.empty() || image.has_comment) std::abort();
    return 0;
  }
  const morvet::PngImageInfo& info = image.info;
  if (image.rows.size() != info.height || info.row_bytes == 0 || image.comment.size() > 1023) std::abort();
  // Reading every byte lets the sanitizer catch a row shorter than row_bytes.
  unsigned sum = 0;
  for (const morvet::PngRow& row : image.rows)
    for (std::uint32_t i = 0; i < info.row_bytes; ++i) sum += row[i];
  row_sum = sum;
  return 0;
}
