#include "png/row_filters.h"

#include <cstdlib>
#include <cstring>

namespace morvet::png_detail {
namespace {

std::uint8_t paeth(int a, int b, int c) {
  const int pa = std::abs(b - c);
  const int pb = std::abs(a - c);
  const int pc = std::abs(a + b - 2 * c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

// The filters whose prediction reads the pixel to the left run once per
// pixel width, so that the compiler sees a fixed stride.
template <std::size_t bpp>
void unfilter_sub(const std::uint8_t* filtered, std::uint8_t* out, std::size_t bytes) {
  std::memcpy(out, filtered, bytes < bpp ? bytes : bpp);
  for (std::size_t i = bpp; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(filtered[i] + out[i - bpp]);
}

template <std::size_t bpp>
void unfilter_average(const std::uint8_t* filtered, const std::uint8_t* prior, std::uint8_t* out, std::size_t bytes) {
  const std::size_t first = bytes < bpp ? bytes : bpp;
  for (std::size_t i = 0; i < first; ++i) out[i] = static_cast<std::uint8_t>(filtered[i] + (prior[i] >> 1));
  for (std::size_t i = bpp; i < bytes; ++i)
    out[i] = static_cast<std::uint8_t>(filtered[i] + ((out[i - bpp] + prior[i]) >> 1));
}

template <std::size_t bpp>
void unfilter_paeth(const std::uint8_t* filtered, const std::uint8_t* prior, std::uint8_t* out, std::size_t bytes) {
  const std::size_t first = bytes < bpp ? bytes : bpp;
  // Left of the first pixel everything reads as zero: the prediction is the byte above.
  for (std::size_t i = 0; i < first; ++i) out[i] = static_cast<std::uint8_t>(filtered[i] + prior[i]);
  for (std::size_t i = bpp; i < bytes; ++i)
    out[i] = static_cast<std::uint8_t>(filtered[i] + paeth(out[i - bpp], prior[i], prior[i - bpp]));
}

template <std::size_t bpp>
bool unfilter_fixed(std::uint8_t type, const std::uint8_t* filtered, const std::uint8_t* prior, std::uint8_t* out,
                    std::size_t bytes) {
  switch (type) {
    case filter_sub: unfilter_sub<bpp>(filtered, out, bytes); return true;
    case filter_average: unfilter_average<bpp>(filtered, prior, out, bytes); return true;
    case filter_paeth: unfilter_paeth<bpp>(filtered, prior, out, bytes); return true;
    default: return false;
  }
}

}  // namespace

void filter_up_row(const std::uint8_t* row, const std::uint8_t* prior, std::uint8_t* out, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(row[i] - prior[i]);
}

bool unfilter_row(std::uint8_t type, const std::uint8_t* filtered, const std::uint8_t* prior, std::uint8_t* out,
                  std::size_t bytes, std::size_t bpp) {
  if (type > filter_paeth) return false;
  if (type == filter_none || (type == filter_up && prior == nullptr)) {
    std::memcpy(out, filtered, bytes);
    return true;
  }
  if (type == filter_up) {
    for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(filtered[i] + prior[i]);
    return true;
  }
  // Below the top row's missing prior, Paeth predicts the left byte: it is Sub.
  if (prior == nullptr && type == filter_paeth) type = filter_sub;
  if (prior == nullptr && type == filter_average) {
    // Only the left byte is averaged with a zero prior: halve it byte by byte.
    for (std::size_t i = 0; i < bytes; ++i)
      out[i] = static_cast<std::uint8_t>(filtered[i] + (i >= bpp ? out[i - bpp] >> 1 : 0));
    return true;
  }
  switch (bpp) {
    case 1: return unfilter_fixed<1>(type, filtered, prior, out, bytes);
    case 2: return unfilter_fixed<2>(type, filtered, prior, out, bytes);
    case 3: return unfilter_fixed<3>(type, filtered, prior, out, bytes);
    case 4: return unfilter_fixed<4>(type, filtered, prior, out, bytes);
    case 6: return unfilter_fixed<6>(type, filtered, prior, out, bytes);
    case 8: return unfilter_fixed<8>(type, filtered, prior, out, bytes);
    default: return false;
  }
}

}  // namespace morvet::png_detail
