#include "png/image_inflater.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <new>

#include "png/png_chunks.h"

namespace morvet::png_detail {

ImageInflater::ImageInflater() = default;
ImageInflater::~ImageInflater() = default;

bool ImageInflater::start(InflateInput& input, std::uint64_t size) {
  if (!state_) state_.reset(new (std::nothrow) inflate_state());
  if (!state_) return false;
  isal_inflate_init(state_.get());
  state_->crc_flag = ISAL_ZLIB;
  input_ = &input;
  size_ = size;
  header_bytes_ = 0;
  failed_ = false;
  return true;
}

// More of the image data for ISA-L; false at its end, where a chunk is
// damaged or where the header is not taken.
bool ImageInflater::refill() {
  const std::span<const std::uint8_t> piece = input_->next();
  if (piece.empty()) return false;
  if (header_bytes_ < 2) {
    const std::size_t more = std::min<std::size_t>(piece.size(), 2 - static_cast<std::size_t>(header_bytes_));
    std::copy_n(piece.begin(), more, header_ + header_bytes_);
    header_bytes_ += static_cast<int>(more);
    if (header_bytes_ == 2 && !zlib_header_taken(header_[0], header_[1], size_)) {
      failed_ = true;
      return false;
    }
  }
  state_->next_in = const_cast<std::uint8_t*>(piece.data());
  state_->avail_in = static_cast<std::uint32_t>(piece.size());
  return true;
}

// One call of ISA-L; more input first when it wants it. ISA-L may hold
// inflated bytes back, so it is asked before the input is refilled.
bool ImageInflater::step() {
  inflate_state& z = *state_;
  const std::uint32_t out_before = z.avail_out;
  const std::uint32_t in_before = z.avail_in;
  // An error stands for good, also one that comes with the stream's last
  // bytes (a wrong Adler-32).
  if (failed_ || isal_inflate(&z) != ISAL_DECOMP_OK) {
    failed_ = true;
    return false;
  }
  if (z.avail_out != out_before || z.avail_in != in_before || z.block_state == ISAL_BLOCK_FINISH) return true;
  return z.avail_in == 0 && refill();
}

bool ImageInflater::header_taken() {
  inflate_state& z = *state_;
  z.next_out = header_;
  z.avail_out = 0;
  // A first piece of one byte is held by ISA-L until the second comes.
  while (header_bytes_ < 2)
    if (!(z.avail_in == 0 ? refill() : step())) return false;
  return !failed_;
}

std::size_t ImageInflater::inflate(std::uint8_t* out, std::size_t count) {
  inflate_state& z = *state_;
  std::size_t given = 0;
  while (given < count) {
    const std::size_t slice = std::min<std::size_t>(count - given, std::uint32_t {1} << 31);
    z.next_out = out + given;
    z.avail_out = static_cast<std::uint32_t>(slice);
    while (z.avail_out > 0 && z.block_state != ISAL_BLOCK_FINISH && step()) {
    }
    given += slice - z.avail_out;
    if (z.avail_out > 0) break;
  }
  return given;
}

bool ImageInflater::ends_here() {
  inflate_state& z = *state_;
  std::uint8_t spare[64];
  while (z.block_state != ISAL_BLOCK_FINISH) {
    z.next_out = spare;
    z.avail_out = sizeof spare;
    if (!step() || z.avail_out != sizeof spare) return false;
  }
  // What ISA-L read ahead of the Adler-32 into its bit buffer: whole bytes
  // after it, or (where it read the Adler-32 in pieces) up to 7 bits that
  // only pad the final block's last byte.
  return !failed_ && z.avail_in == 0 && z.read_in_length < 8 && z.tmp_in_size == 0 && input_->next().empty();
}

}  // namespace morvet::png_detail
