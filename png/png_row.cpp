#include "png/png_row.h"

#include <array>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVET_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define MORVET_ADDRESS_SANITIZER 1
#endif
#if defined(MORVET_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#endif

namespace morvet {
namespace {

// A tile's rows at the widest pixel, and no more than a megabyte: what one
// image gives back before the next of its width takes it.
constexpr std::size_t spare_rows_most = 512;
constexpr std::size_t spare_bytes_most = std::size_t {1} << 20;

struct SpareRows {
  std::size_t bytes = 0;  // the size of each row held
  std::size_t count = 0;
  std::array<std::uint8_t*, spare_rows_most> rows {};

  void drop() noexcept {
    for (std::size_t i = 0; i < count; ++i) {
      ASAN_UNPOISON_MEMORY_REGION(rows[i], bytes);
      delete[] rows[i];
    }
    count = 0;
  }
  ~SpareRows();
};

thread_local SpareRows spare;
// Rows freed while the thread ends, after `spare` is gone, are freed at once.
thread_local bool spare_gone = false;

SpareRows::~SpareRows() {
  drop();
  spare_gone = true;
}

}  // namespace

void PngRowFree::operator()(std::uint8_t* row) const noexcept {
  if (bytes == 0 || spare_gone) {
    delete[] row;
    return;
  }
  SpareRows& held = spare;
  if (held.bytes != bytes) {
    held.drop();
    held.bytes = bytes;
  }
  if (held.count < spare_rows_most && (held.count + 1) * bytes <= spare_bytes_most) {
    // A row used after it was freed still shows as such under the sanitizer.
    ASAN_POISON_MEMORY_REGION(row, bytes);
    held.rows[held.count++] = row;
    return;
  }
  delete[] row;
}

PngRow new_png_row(std::size_t bytes) noexcept {
  if (!spare_gone && spare.count > 0 && spare.bytes == bytes && bytes != 0) {
    std::uint8_t* const row = spare.rows[--spare.count];
    ASAN_UNPOISON_MEMORY_REGION(row, bytes);
    return PngRow(row, PngRowFree {bytes});
  }
  return PngRow(new (std::nothrow) std::uint8_t[bytes], PngRowFree {bytes});
}

}  // namespace morvet
