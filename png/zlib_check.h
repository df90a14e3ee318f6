// The rules zlib's inflate enforces on a stream, checked without inflating
// it: libdeflate and ISA-L decode some streams that zlib (and so libpng)
// refuses, such as reserved symbols, too many code lengths, incomplete codes
// or windows beyond 32 KiB. png/'s own readers take a file only when this
// check says zlib inflates its image data exactly as they would. Only png/
// includes this.
#pragma once

#include <cstdint>
#include <span>

namespace morvet::png_detail {

// The image data, a piece at a time: each call gives the next bytes (any
// number), or none once the data has ended.
class ZlibInput {
 public:
  virtual std::span<const std::uint8_t> next() = 0;

 protected:
  ~ZlibInput() = default;
};

// Whether zlib, as libpng calls it, inflates the input into exactly `size`
// bytes without an error and the input ends with the stream's Adler-32:
// the header (method, window, no preset dictionary), every block's type,
// lengths and code lengths, complete codes (or the one-symbol codes zlib
// allows), every symbol and distance. The Adler-32 itself is left to the
// inflater, which has the bytes. False also for what zlib would take but
// with a different outcome depending on how libpng feeds it (a window
// smaller than the image data, more data than the image).
bool zlib_inflates_to(ZlibInput& input, std::uint64_t size);

}  // namespace morvet::png_detail
