/*
 * Gives each thread one compressor, one decompressor and two growing buffers, creating the
 * libdeflate objects at first use. DeflateState owns them all, so callers only borrow the
 * pointers, and a buffer's bytes last until a larger reserve or a trim that drops it.
 */
#include "png/deflate_state.h"

#include <libdeflate.h>

#include <new>

namespace morvet::png_detail {

std::uint8_t* ScratchBuffer::reserve(std::size_t size) {
  if (size > capacity_) {
    // The old block goes before the new one is requested, so peak memory is one block and the old
    // bytes are not carried over.
    data_.reset();
    capacity_ = 0;
    data_.reset(new (std::nothrow) std::uint8_t[size]);
    if (data_ == nullptr) return nullptr;
    capacity_ = size;
  }
  return data_.get();
}

void ScratchBuffer::trim(std::size_t keep) {
  if (capacity_ <= keep) return;
  data_.reset();
  capacity_ = 0;
}

DeflateState::~DeflateState() {
  libdeflate_free_compressor(compressor_);
  libdeflate_free_decompressor(decompressor_);
}

libdeflate_compressor* DeflateState::compressor(int level) {
  if (compressor_ != nullptr && compressor_level_ == level) return compressor_;
  libdeflate_free_compressor(compressor_);
  compressor_ = libdeflate_alloc_compressor(level);
  compressor_level_ = compressor_ != nullptr ? level : -1;
  return compressor_;
}

libdeflate_decompressor* DeflateState::decompressor() {
  if (decompressor_ == nullptr) decompressor_ = libdeflate_alloc_decompressor();
  return decompressor_;
}

void DeflateState::trim() {
  filtered.trim(keep_limit);
  deflated.trim(keep_limit);
}

DeflateState& thread_deflate_state() {
  thread_local DeflateState state;
  return state;
}

}  // namespace morvet::png_detail
