// The PNG row filters of images of 8 or 16 bits a sample: the two the writer
// uses, and the inverse of all five for the fast reader. `bpp` is the bytes
// of one pixel (1 to 8), `prior` the previous row as stored in the image, or
// null for the top row (read as zeros).
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvet::png_detail {

inline constexpr std::uint8_t filter_none = 0;
inline constexpr std::uint8_t filter_sub = 1;
inline constexpr std::uint8_t filter_up = 2;
inline constexpr std::uint8_t filter_average = 3;
inline constexpr std::uint8_t filter_paeth = 4;

// out[i] = row[i] - prior[i], byte by byte.
void filter_up_row(const std::uint8_t* row, const std::uint8_t* prior, std::uint8_t* out, std::size_t bytes);

// Undoes filter `type` (0 to 4) of `filtered` into `out`, a whole pixel of
// `bpp` bytes at a time where the processor has vectors; false for any other
// type, or a row that is not whole pixels.
bool unfilter_row(std::uint8_t type, const std::uint8_t* filtered, const std::uint8_t* prior, std::uint8_t* out,
                  std::size_t bytes, std::size_t bpp);
// The same, a byte at a time: what unfilter_row must agree with.
bool unfilter_row_plain(std::uint8_t type, const std::uint8_t* filtered, const std::uint8_t* prior, std::uint8_t* out,
                        std::size_t bytes, std::size_t bpp);

// Undoes the filters of two rows in a row, `prior` above the first and the
// first above the second, as two unfilter_row calls would, but faster where
// both are Sub, Average or Paeth and the processor has vectors; false, with
// nothing written, wherever it does not apply (then unfilter_row each).
bool unfilter_row_pair(std::uint8_t first_type, const std::uint8_t* first, std::uint8_t second_type,
                       const std::uint8_t* second, const std::uint8_t* prior, std::uint8_t* out_first,
                       std::uint8_t* out_second, std::size_t bytes, std::size_t bpp);

}  // namespace morvet::png_detail
