// The rules by which png/'s own readers walk the chunks of a file and decide
// what libpng would read without a word: the fast reader of whole images and
// the row reader of streamed ones take exactly the same files. Only png/
// includes this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace morvet::png_detail {

constexpr std::uint32_t chunk_type(const char (&name)[5]) {
  return std::uint32_t {static_cast<std::uint8_t>(name[0])} << 24 |
         std::uint32_t {static_cast<std::uint8_t>(name[1])} << 16 |
         std::uint32_t {static_cast<std::uint8_t>(name[2])} << 8 | static_cast<std::uint8_t>(name[3]);
}

inline std::uint32_t big_endian(const std::uint8_t* bytes) {
  return std::uint32_t {bytes[0]} << 24 | std::uint32_t {bytes[1]} << 16 | std::uint32_t {bytes[2]} << 8 | bytes[3];
}

// libpng refuses any chunk longer than its default chunk allocation limit
// (the image data aside, which may reach further, but need not).
extern const std::uint32_t chunk_length_limit;

// A chunk's length and type as libpng takes them: a length within
// chunk_length_limit, a type of four letters whose third is upper case
// (lower case is reserved: not a chunk of any known kind, and nothing says
// how every reader treats it). From the 8 bytes before its data.
struct ChunkHead {
  std::uint32_t length;
  std::uint32_t type;
};
std::optional<ChunkHead> chunk_head(const std::uint8_t* head);

// The CRC of a chunk as stored: over its type and data.
std::uint32_t chunk_crc(std::uint32_t type, std::span<const std::uint8_t> data);
// Continues a CRC over more bytes.
std::uint32_t crc_update(std::uint32_t crc, std::span<const std::uint8_t> bytes);

inline bool ancillary(std::uint32_t type) { return (type & 0x20000000u) != 0; }

// Ancillary chunks libpng reads itself (and may warn about) after the image
// data; any other ancillary chunk it skips without a word. The list holds
// those of later libpng versions too.
bool known_to_libpng(std::uint32_t type);

// libpng counts the text chunks it keeps and warns from its thousandth on;
// far fewer keep every file clear of that.
inline constexpr int stored_chunk_limit = 500;

// What a chunk after the image data means for a reader that must read the
// file as libpng would without a word: tEXt (whose text may be wanted),
// ancillary chunks libpng skips, and IEND without data. Anything else is
// for libpng to read.
enum class TailChunk { text, skipped, end, not_plain };
TailChunk tail_chunk(const ChunkHead& head);

// A tEXt chunk's keyword (up to its first zero byte) and text (after it).
struct TextChunk {
  std::span<const std::uint8_t> keyword;
  std::span<const std::uint8_t> text;
};
TextChunk text_chunk(std::span<const std::uint8_t> data);
bool keyword_is(const TextChunk& chunk, const char* keyword, std::size_t length);

// A deflate stream yields at most 1032 bytes per byte (a 258-byte match in
// two bits): an image asking for more than its data can hold is libpng's to
// refuse, and its buffer is never allocated.
inline bool could_inflate_to(std::uint64_t compressed, std::uint64_t size) {
  return size <= compressed * 1032 + 1032;
}

// zlib's rules for a stream's two header bytes: deflate, a window of at
// most 32 KiB, no preset dictionary, check bits right. A smaller window is
// taken only where the image (`size` inflated bytes) fits in it: whether
// zlib reaches back far enough then depends on how its caller asks for rows.
bool zlib_header_taken(std::uint8_t cmf, std::uint8_t flg, std::uint64_t size);

// The kinds of image png/'s own readers decode: 8- or 16-bit gray, gray and
// alpha, RGB or RGBA, not interlaced, without a colour key.
bool plain_kind(int color_type, int bit_depth, int interlace, bool transparency);

}  // namespace morvet::png_detail
