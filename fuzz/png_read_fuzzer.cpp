// read_png_image on arbitrary bytes: it must fail cleanly or deliver a row
// set whose every byte is addressable.
#include <unistd.h>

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
  const char* folder = std::getenv("TMPDIR");
  std::string path = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/morvet-fuzz-XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd < 0) std::abort();
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = write(fd, data + written, size - written);
    if (n <= 0) std::abort();
    written += static_cast<std::size_t>(n);
  }
  close(fd);

  morvet::PngImageInfo info;
  morvet::PngRows rows;
  std::string comment;
  const bool read = morvet::read_png_image(path, info, rows, comment);
  unlink(path.c_str());

  if (!read) {
    if (!rows.empty()) std::abort();
    return 0;
  }
  if (rows.size() != info.height || info.row_bytes == 0 || comment.size() > 1023) std::abort();
  // Reading every byte lets the sanitizer catch a row shorter than row_bytes.
  unsigned sum = 0;
  for (const morvet::PngRow& row : rows)
    for (std::uint32_t i = 0; i < info.row_bytes; ++i) sum += row[i];
  row_sum = sum;
  return 0;
}
