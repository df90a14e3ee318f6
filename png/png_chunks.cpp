/*
 * Sorts chunks, zlib headers and image kinds into those png/'s own readers handle and those they
 * leave to libpng. The functions keep no state and work on bytes the caller has already read. For
 * each chunk, the fast reader vets the length and type first, then compares the CRC. After the
 * image data it classifies each chunk and splits the tEXt ones into keyword and text.
 */
#include "png/png_chunks.h"

#include <libdeflate.h>
#include <png.h>

#include <cstring>

namespace morvet::png_detail {

const std::uint32_t chunk_length_limit = PNG_USER_CHUNK_MALLOC_MAX;

std::optional<ChunkHead> chunk_head(const std::uint8_t* head) {
  const std::uint32_t length = big_endian(head);
  if (length > chunk_length_limit) return std::nullopt;
  for (int i = 4; i < 8; ++i) {
    const std::uint8_t c = head[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return std::nullopt;
  }
  // Bit 0x20 tells the cases of an ASCII letter apart: the 'A' of IDAT is 0x41 and passes, an 'a'
  // is 0x61 and is refused.
  if ((head[6] & 0x20) != 0) return std::nullopt;
  return ChunkHead {length, big_endian(head + 4)};
}

std::uint32_t crc_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  // An empty span may hold a null pointer, for which libdeflate returns its starting value 0; that
  // would lose the CRC of the type when a chunk has no data.
  return bytes.empty() ? crc : libdeflate_crc32(crc, bytes.data(), bytes.size());
}

std::uint32_t chunk_crc(std::uint32_t type, std::span<const std::uint8_t> data) {
  const std::uint8_t name[4] = {static_cast<std::uint8_t>(type >> 24), static_cast<std::uint8_t>(type >> 16),
                                static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type)};
  return crc_update(crc_update(0, name), data);
}

bool known_to_libpng(std::uint32_t type) {
  static constexpr std::uint32_t known[] = {
      chunk_type("bKGD"), chunk_type("cHRM"), chunk_type("eXIf"), chunk_type("gAMA"), chunk_type("hIST"),
      chunk_type("iCCP"), chunk_type("iTXt"), chunk_type("oFFs"), chunk_type("pCAL"), chunk_type("pHYs"),
      chunk_type("sBIT"), chunk_type("sCAL"), chunk_type("sPLT"), chunk_type("sRGB"), chunk_type("tEXt"),
      chunk_type("tIME"), chunk_type("tRNS"), chunk_type("zTXt"), chunk_type("cICP"), chunk_type("cLLI"),
      chunk_type("mDCV"), chunk_type("acTL"), chunk_type("fcTL"), chunk_type("fdAT")};
  for (const std::uint32_t k : known)
    if (type == k) return true;
  return false;
}

TailChunk tail_chunk(const ChunkHead& head) {
  // IEND is a critical chunk, so it has to be picked out before the ancillary test turns it away;
  // likewise tEXt before the known list, which contains it.
  if (head.type == chunk_type("IEND")) return head.length == 0 ? TailChunk::end : TailChunk::not_plain;
  if (!ancillary(head.type)) return TailChunk::not_plain;
  if (head.type == chunk_type("tEXt")) return TailChunk::text;
  return known_to_libpng(head.type) ? TailChunk::not_plain : TailChunk::skipped;
}

TextChunk text_chunk(std::span<const std::uint8_t> data) {
  const void* end_of_key = std::memchr(data.data(), 0, data.size());
  const std::size_t key_length =
      end_of_key != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(end_of_key) - data.data())
                            : data.size();
  // "Comment", a zero byte and "Hi" make 10 bytes: the keyword is 7 long and the text starts at 8.
  // Without a zero byte everything is keyword and the text is empty.
  const std::size_t text_at = key_length < data.size() ? key_length + 1 : data.size();
  return {data.first(key_length), data.subspan(text_at)};
}

bool keyword_is(const TextChunk& chunk, const char* keyword, std::size_t length) {
  return chunk.keyword.size() == length && std::memcmp(chunk.keyword.data(), keyword, length) == 0;
}

bool plain_kind(int color_type, int bit_depth, int interlace, bool transparency) {
  const bool kind = color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA ||
                    color_type == PNG_COLOR_TYPE_RGB || color_type == PNG_COLOR_TYPE_RGB_ALPHA;
  return kind && (bit_depth == 8 || bit_depth == 16) && interlace == PNG_INTERLACE_NONE && !transparency;
}

bool zlib_header_taken(std::uint8_t cmf, std::uint8_t flg, std::uint64_t size) {
  const unsigned window_bits = (cmf >> 4) + 8u;
  // For 0x78 0x9C the window is 7 + 8 = 15 bits, and 0x789C is 30876 = 31 * 996, so the check bits
  // hold.
  const bool zlib_takes = (cmf & 15) == 8 && window_bits <= 15 && (flg & 0x20) == 0 && (cmf * 256u + flg) % 31 == 0;
  return zlib_takes && (window_bits == 15 || size <= (std::uint64_t {1} << window_bits));
}

}  // namespace morvet::png_detail
