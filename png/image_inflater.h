// The image data inflated by ISA-L a piece at a time, as the row reader of
// streamed images asks for rows. ISA-L checks the header's method and check
// bits, every block header and symbol it decodes and the Adler-32; the
// header's other rules (zlib_header_taken) and the bytes after the stream
// are checked here. What zlib refuses beyond that and ISA-L inflates (an
// incomplete code) only a scan of every symbol would find: see
// docs/development.md. Only png/ includes this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

struct inflate_state;

namespace morvet::png_detail {

// The image data a piece at a time: each call gives the next bytes (any
// number), none at its end or where a chunk is damaged.
class InflateInput {
 public:
  virtual std::span<const std::uint8_t> next() = 0;

 protected:
  ~InflateInput() = default;
};

class ImageInflater {
 public:
  ImageInflater();
  ImageInflater(const ImageInflater&) = delete;
  ImageInflater& operator=(const ImageInflater&) = delete;
  ~ImageInflater();

  // A new stream of `size` inflated bytes from `input`, which must outlive
  // it; false without memory for ISA-L's state (kept for the next stream).
  bool start(InflateInput& input, std::uint64_t size);
  // Whether the stream's header is taken (png_chunks.h's zlib_header_taken),
  // read before ISA-L sees it.
  bool header_taken();
  // Up to `count` inflated bytes into `out`: how many came, fewer where the
  // stream is damaged or ends first.
  std::size_t inflate(std::uint8_t* out, std::size_t count);
  // Whether the stream ends here: no byte more to inflate, its last block
  // and Adler-32 read and right, nothing after it in the image data.
  bool ends_here();

 private:
  bool step();
  bool refill();

  std::unique_ptr<inflate_state> state_;
  InflateInput* input_ = nullptr;
  std::uint64_t size_ = 0;
  std::uint8_t header_[2] = {};
  int header_bytes_ = 0;  // of the two seen so far
  bool failed_ = false;
};

}  // namespace morvet::png_detail
