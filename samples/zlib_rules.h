// The rules zlib's inflate enforces on a stream, as libpng calls it, checked
// without inflating it: the reference by which the tests and
// png_fastpath_fuzzer judge a stream that png/'s own inflater (ISA-L)
// takes and libpng refuses. Only tests and fuzz targets link this.
#pragma once

#include <cstdint>
#include <span>

namespace morvet::sample {

enum class ZlibRule {
  none,                 // zlib inflates the stream into exactly the bytes asked for
  header,               // method 8, a window of at most 32 KiB, no preset dictionary, check bits
  small_window,         // a window below 32 KiB that the image reaches past
  block_type,           // type 3
  stored_length,        // a stored block's length against its complement
  length_code_count,    // at most 286 literal/length codes
  distance_code_count,  // at most 30 distance codes
  code_length_code,     // the code of the code lengths complete
  code_length_repeat,   // a repeat after a length, within the count
  no_end_of_block,      // a code for the end of the block
  literal_code,         // the literal/length code complete
  distance_code,        // the distance code complete, or one code of one bit, or none
  literal_symbol,       // no code without a symbol, no symbol 286 or 287
  distance_symbol,      // no code without a symbol, no symbol 30 or 31
  distance_too_far,     // no distance before the stream's first byte
  size,                 // exactly the bytes asked for
  ending,               // the Adler-32 whole, no byte after it
};

// Words for test messages.
const char* zlib_rule_name(ZlibRule rule);

// The first rule `stream` breaks for an image of `size` inflated bytes;
// none where zlib inflates it into exactly `size` bytes. The Adler-32's
// value is not checked (every inflater checks it).
ZlibRule broken_zlib_rule(std::span<const std::uint8_t> stream, std::uint64_t size);

// The rule the image data of a PNG file (its first run of IDAT chunks,
// joined, CRCs unread) breaks for the size its header gives a
// non-interlaced image.
ZlibRule png_stream_rule(std::span<const std::uint8_t> file);

// Whether only a scan of a stream's blocks and symbols finds `rule` broken:
// the rules png/'s inflater may pass where zlib refuses. The header, the
// size and the ending png/ checks itself.
bool found_by_symbol_scan(ZlibRule rule);

}  // namespace morvet::sample
