// Rows of an image come and go by the hundred for every image. Each thread
// keeps the last rows it freed for its next image of the same width, so that
// threads converting side by side do not queue for the one heap they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace morvet {

// Frees a row, or keeps it for the next new_png_row of its size on this
// thread. A row that did not come from new_png_row (bytes 0) is freed.
struct PngRowFree {
  std::size_t bytes = 0;
  void operator()(std::uint8_t* row) const noexcept;
};

using PngRow = std::unique_ptr<std::uint8_t[], PngRowFree>;

// An uninitialised row of `bytes` bytes; null when memory runs out.
PngRow new_png_row(std::size_t bytes) noexcept;

}  // namespace morvet
