// Each thread's libdeflate compressor and decompressor, and the buffers
// they fill, kept from one image to the next: a batch of tiles then costs no
// allocation of these per tile. What a thread keeps is bounded: buffers
// larger than keep_limit go back as soon as their image is done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct libdeflate_compressor;
struct libdeflate_decompressor;

namespace morvet::png_detail {

// A buffer of uninitialised bytes that grows to the largest size asked of it.
class ScratchBuffer {
 public:
  // At least `size` bytes, or null when they cannot be allocated.
  std::uint8_t* reserve(std::size_t size);
  // Returns the memory when it is larger than `keep` bytes.
  void trim(std::size_t keep);
  std::size_t capacity() const { return capacity_; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
};

class DeflateState {
 public:
  DeflateState() = default;
  DeflateState(const DeflateState&) = delete;
  DeflateState& operator=(const DeflateState&) = delete;
  ~DeflateState();

  // The compressor of `level` (0..12); null when out of memory. A run keeps
  // one level, so one compressor is kept.
  libdeflate_compressor* compressor(int level);
  libdeflate_decompressor* decompressor();

  // Drops every buffer above keep_limit.
  void trim();

  ScratchBuffer filtered;  // rows with their filter bytes, as deflated or inflated
  ScratchBuffer deflated;  // the zlib stream written or the image data joined for reading

  // 4 MiB: a tile of 1024 x 1024 gray samples; 258 x 258 tiles need 270 KB.
  static constexpr std::size_t keep_limit = std::size_t{4} << 20;

 private:
  libdeflate_compressor* compressor_ = nullptr;
  int compressor_level_ = -1;
  libdeflate_decompressor* decompressor_ = nullptr;
};

// The calling thread's state.
DeflateState& thread_deflate_state();

}  // namespace morvet::png_detail
