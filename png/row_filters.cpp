#include "png/row_filters.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#define MORVET_PIXEL_VECTORS 1
#endif

namespace morvet::png_detail {
namespace {

void unfilter_up(const std::uint8_t* filtered, const std::uint8_t* prior, std::uint8_t* out, std::size_t bytes) {
  std::size_t i = 0;
#ifdef MORVET_PIXEL_VECTORS
  for (; i + 16 <= bytes; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(filtered + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prior + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_add_epi8(x, b));
  }
#endif
  for (; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(filtered[i] + prior[i]);
}

// Byte by byte: what other processors run, and what the vectors must agree with.
namespace plain {

std::uint8_t paeth(int a, int b, int c) {
  const int pa = std::abs(b - c);
  const int pb = std::abs(a - c);
  const int pc = std::abs(a + b - 2 * c);
  // Selections without branches: the choice flips from byte to byte.
  const int b_or_c = pb <= pc ? b : c;
  return static_cast<std::uint8_t>(((pa <= pb) & (pa <= pc)) != 0 ? a : b_or_c);
}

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

}  // namespace plain

#ifdef MORVET_PIXEL_VECTORS

// Sub, Average and Paeth predict each byte from the pixel to the left, so a
// row is undone one pixel after the other; the bytes of one pixel are
// independent and go through the vector lanes together, 16 bits each, so
// that sums and differences need no care for overflow.

// A pixel of 3 or 6 bytes moves as 4 or 8, the spare byte or two belonging
// to the next pixel: loaded and dropped, or stored and then overwritten.
// Only the last pixel of a row, which has no next one, moves byte-exact.
template <std::size_t bpp>
constexpr std::size_t moved_bytes = bpp == 3 ? 4 : bpp == 6 ? 8 : bpp;

template <std::size_t size>
__m128i load_bytes(const std::uint8_t* at) {
  if constexpr (size == 4) {
    int bits;
    std::memcpy(&bits, at, 4);
    return _mm_cvtsi32_si128(bits);
  } else {
    long long bits = 0;
    std::memcpy(&bits, at, size);
    return _mm_cvtsi64_si128(bits);
  }
}

template <std::size_t size>
void store_bytes(std::uint8_t* at, __m128i pixel) {
  if constexpr (size == 4) {
    const int bits = _mm_cvtsi128_si32(pixel);
    std::memcpy(at, &bits, 4);
  } else {
    const long long bits = _mm_cvtsi128_si64(pixel);
    std::memcpy(at, &bits, size);
  }
}

// Runs `step(i, load, store)` for every pixel of a row, with loads and
// stores of moved_bytes except at the last pixel.
template <std::size_t bpp, typename Step>
[[gnu::always_inline]] inline void each_pixel(std::size_t bytes, Step step) {
  constexpr std::size_t wide = moved_bytes<bpp>;
  std::size_t i = 0;
  for (; i + wide <= bytes; i += bpp) step(i, load_bytes<wide>, store_bytes<wide>);
  for (; i < bytes; i += bpp) step(i, load_bytes<bpp>, store_bytes<bpp>);
}

__m128i select(__m128i mask, __m128i when_set, __m128i otherwise) {
  return _mm_or_si128(_mm_and_si128(mask, when_set), _mm_andnot_si128(mask, otherwise));
}

__m128i absolute(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }

// One pixel of a row: its filtered bytes and the bytes above it in, its
// bytes out; each step keeps what the next pixel of its row needs.
struct SubStep {
  __m128i a = _mm_setzero_si128();
  __m128i operator()(__m128i x, __m128i /*above*/) {
    a = _mm_add_epi8(x, a);
    return a;
  }
};

struct AverageStep {
  __m128i a = _mm_setzero_si128();
  __m128i operator()(__m128i x, __m128i above) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i b = _mm_unpacklo_epi8(above, zero);
    const __m128i mean = _mm_srli_epi16(_mm_add_epi16(a, b), 1);
    const __m128i d = _mm_add_epi8(x, _mm_packus_epi16(mean, mean));
    a = _mm_unpacklo_epi8(d, zero);
    return d;
  }
};

struct PaethStep {
  __m128i a = _mm_setzero_si128();
  __m128i c = _mm_setzero_si128();
  __m128i operator()(__m128i x, __m128i above) {
    const __m128i b = _mm_unpacklo_epi8(above, _mm_setzero_si128());
    // With p = a + b - c: |p - a| = |b - c|, |p - b| = |a - c|, |p - c| = |(b - c) + (a - c)|.
    const __m128i b_c = _mm_sub_epi16(b, c);
    const __m128i a_c = _mm_sub_epi16(a, c);
    const __m128i pa = absolute(b_c);
    const __m128i pb = absolute(a_c);
    const __m128i pc = absolute(_mm_add_epi16(b_c, a_c));
    const __m128i smallest = _mm_min_epi16(pc, _mm_min_epi16(pa, pb));
    // Ties go to a, then b, then c.
    const __m128i nearest =
        select(_mm_cmpeq_epi16(smallest, pa), a, select(_mm_cmpeq_epi16(smallest, pb), b, c));
    const __m128i d = _mm_add_epi8(x, _mm_packus_epi16(nearest, nearest));
    a = _mm_unpacklo_epi8(d, _mm_setzero_si128());
    c = b;
    return d;
  }
};

// One row; Sub reads nothing above (where there may be no row).
template <std::size_t bpp, typename Step>
void unfilter_with(const std::uint8_t* filtered, const std::uint8_t* prior, std::uint8_t* out, std::size_t bytes) {
  Step step;
  each_pixel<bpp>(bytes, [&](std::size_t i, auto load, auto store) {
    if constexpr (std::is_same_v<Step, SubStep>)
      store(out + i, step(load(filtered + i), _mm_setzero_si128()));
    else
      store(out + i, step(load(filtered + i), load(prior + i)));
  });
}

template <std::size_t bpp>
void unfilter_sub(const std::uint8_t* filtered, std::uint8_t* out, std::size_t bytes) {
  unfilter_with<bpp, SubStep>(filtered, nullptr, out, bytes);
}

template <std::size_t bpp>
void unfilter_average(const std::uint8_t* filtered, const std::uint8_t* prior, std::uint8_t* out, std::size_t bytes) {
  unfilter_with<bpp, AverageStep>(filtered, prior, out, bytes);
}

template <std::size_t bpp>
void unfilter_paeth(const std::uint8_t* filtered, const std::uint8_t* prior, std::uint8_t* out, std::size_t bytes) {
  unfilter_with<bpp, PaethStep>(filtered, prior, out, bytes);
}

// Two rows at once, the second one pixel behind the first: each pixel waits
// on the one to its left, so a row alone leaves the processor idle between
// pixels, and the second row's chain fills those gaps. The second row goes
// first in each round, so that the pixel above it is one whole earlier store.
template <std::size_t bpp, typename FirstStep, typename SecondStep>
void unfilter_pair(FirstStep first_step, SecondStep second_step, const std::uint8_t* first,
                   const std::uint8_t* second, const std::uint8_t* prior, std::uint8_t* out_first,
                   std::uint8_t* out_second, std::size_t bytes) {
  const auto pixel = [bytes](auto& step, const std::uint8_t* filtered, const std::uint8_t* above, std::uint8_t* out,
                             std::size_t i) {
    constexpr std::size_t wide = moved_bytes<bpp>;
    if (i + wide <= bytes)
      store_bytes<wide>(out + i, step(load_bytes<wide>(filtered + i), load_bytes<wide>(above + i)));
    else
      store_bytes<bpp>(out + i, step(load_bytes<bpp>(filtered + i), load_bytes<bpp>(above + i)));
  };
  pixel(first_step, first, prior, out_first, 0);
  for (std::size_t i = bpp; i < bytes; i += bpp) {
    pixel(second_step, second, out_first, out_second, i - bpp);
    pixel(first_step, first, prior, out_first, i);
  }
  pixel(second_step, second, out_first, out_second, bytes - bpp);
}

// Calls `visit` with the step of a filter that chains a row's pixels; false
// for any other filter.
template <typename Visit>
bool with_chained_step(std::uint8_t type, Visit visit) {
  switch (type) {
    case filter_sub: visit(SubStep {}); return true;
    case filter_average: visit(AverageStep {}); return true;
    case filter_paeth: visit(PaethStep {}); return true;
    default: return false;
  }
}

template <std::size_t bpp>
bool unfilter_pair_fixed(std::uint8_t first_type, std::uint8_t second_type, const std::uint8_t* first,
                         const std::uint8_t* second, const std::uint8_t* prior, std::uint8_t* out_first,
                         std::uint8_t* out_second, std::size_t bytes) {
  // Both filters are known before a byte is written.
  if (!with_chained_step(second_type, [](auto) {})) return false;
  return with_chained_step(first_type, [&](auto first_step) {
    with_chained_step(second_type, [&](auto second_step) {
      unfilter_pair<bpp>(first_step, second_step, first, second, prior, out_first, out_second, bytes);
    });
  });
}

#endif

#ifndef MORVET_PIXEL_VECTORS
using plain::unfilter_average;
using plain::unfilter_paeth;
using plain::unfilter_sub;
#endif

template <std::size_t bpp, bool vectors>
bool unfilter_fixed(std::uint8_t type, const std::uint8_t* filtered, const std::uint8_t* prior, std::uint8_t* out,
                    std::size_t bytes) {
  // Pixels of one or two bytes keep too little of a vector busy, but for
  // Paeth's long chain of operations on two.
  if constexpr (vectors && bpp >= 2) {
    if (bpp == 2 && type != filter_paeth) return unfilter_fixed<bpp, false>(type, filtered, prior, out, bytes);
    switch (type) {
      case filter_sub: unfilter_sub<bpp>(filtered, out, bytes); return true;
      case filter_average: unfilter_average<bpp>(filtered, prior, out, bytes); return true;
      case filter_paeth: unfilter_paeth<bpp>(filtered, prior, out, bytes); return true;
      default: return false;
    }
  }
  switch (type) {
    case filter_sub: plain::unfilter_sub<bpp>(filtered, out, bytes); return true;
    case filter_average: plain::unfilter_average<bpp>(filtered, prior, out, bytes); return true;
    case filter_paeth: plain::unfilter_paeth<bpp>(filtered, prior, out, bytes); return true;
    default: return false;
  }
}

template <bool vectors>
bool unfilter(std::uint8_t type, const std::uint8_t* filtered, const std::uint8_t* prior, std::uint8_t* out,
              std::size_t bytes, std::size_t bpp) {
  if (type > filter_paeth || bpp == 0 || bytes % bpp != 0) return false;
  if (type == filter_none || (type == filter_up && prior == nullptr)) {
    std::memcpy(out, filtered, bytes);
    return true;
  }
  if (type == filter_up) {
    if constexpr (vectors) {
      unfilter_up(filtered, prior, out, bytes);
    } else {
      for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(filtered[i] + prior[i]);
    }
    return true;
  }
  // Without a prior row Paeth predicts the left byte, as Sub does, and
  // Average halves it.
  if (prior == nullptr && type == filter_paeth) type = filter_sub;
  if (prior == nullptr && type == filter_average) {
    for (std::size_t i = 0; i < bytes; ++i)
      out[i] = static_cast<std::uint8_t>(filtered[i] + (i >= bpp ? out[i - bpp] >> 1 : 0));
    return true;
  }
  switch (bpp) {
    case 1: return unfilter_fixed<1, vectors>(type, filtered, prior, out, bytes);
    case 2: return unfilter_fixed<2, vectors>(type, filtered, prior, out, bytes);
    case 3: return unfilter_fixed<3, vectors>(type, filtered, prior, out, bytes);
    case 4: return unfilter_fixed<4, vectors>(type, filtered, prior, out, bytes);
    case 6: return unfilter_fixed<6, vectors>(type, filtered, prior, out, bytes);
    case 8: return unfilter_fixed<8, vectors>(type, filtered, prior, out, bytes);
    default: return false;
  }
}

}  // namespace

void filter_up_row(const std::uint8_t* row, const std::uint8_t* prior, std::uint8_t* out, std::size_t bytes) {
  std::size_t i = 0;
#ifdef MORVET_PIXEL_VECTORS
  for (; i + 16 <= bytes; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prior + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_sub_epi8(x, b));
  }
#endif
  for (; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(row[i] - prior[i]);
}

bool unfilter_row(std::uint8_t type, const std::uint8_t* filtered, const std::uint8_t* prior, std::uint8_t* out,
                  std::size_t bytes, std::size_t bpp) {
#ifdef MORVET_PIXEL_VECTORS
  return unfilter<true>(type, filtered, prior, out, bytes, bpp);
#else
  return unfilter<false>(type, filtered, prior, out, bytes, bpp);
#endif
}

bool unfilter_row_pair(std::uint8_t first_type, const std::uint8_t* first, std::uint8_t second_type,
                       const std::uint8_t* second, const std::uint8_t* prior, std::uint8_t* out_first,
                       std::uint8_t* out_second, std::size_t bytes, std::size_t bpp) {
#ifdef MORVET_PIXEL_VECTORS
  if (prior == nullptr || bytes == 0 || bpp == 0 || bytes % bpp != 0) return false;
  switch (bpp) {
    case 3: return unfilter_pair_fixed<3>(first_type, second_type, first, second, prior, out_first, out_second, bytes);
    case 4: return unfilter_pair_fixed<4>(first_type, second_type, first, second, prior, out_first, out_second, bytes);
    case 6: return unfilter_pair_fixed<6>(first_type, second_type, first, second, prior, out_first, out_second, bytes);
    case 8: return unfilter_pair_fixed<8>(first_type, second_type, first, second, prior, out_first, out_second, bytes);
    default: return false;
  }
#else
  (void)first_type, (void)first, (void)second_type, (void)second, (void)prior, (void)out_first, (void)out_second,
      (void)bytes, (void)bpp;
  return false;
#endif
}

bool unfilter_row_plain(std::uint8_t type, const std::uint8_t* filtered, const std::uint8_t* prior, std::uint8_t* out,
                        std::size_t bytes, std::size_t bpp) {
  return unfilter<false>(type, filtered, prior, out, bytes, bpp);
}

}  // namespace morvet::png_detail
