#include "png/png_fast_read.h"

#include <libdeflate.h>
#include <png.h>

#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "platform/platform.h"
#include "png/deflate_state.h"
#include "png/libpng_glue.h"
#include "png/libpng_rows.h"
#include "png/png_chunks.h"
#include "png/row_filters.h"

namespace morvet {
namespace {

using png_glue::CommentText;
using namespace png_detail;

using Head = png_glue::ImageHead;

struct Chunk {
  std::uint32_t type;
  std::span<const std::uint8_t> data;
  std::size_t next;  // where the following chunk starts
};

// The chunk at `at`, whole, of letters only, of a length libpng takes and
// with its CRC right; nothing otherwise.
std::optional<Chunk> chunk_at(std::span<const std::uint8_t> file, std::size_t at) {
  if (file.size() < at || file.size() - at < 12) return std::nullopt;
  const std::uint8_t* bytes = file.data() + at;
  const std::optional<ChunkHead> head = chunk_head(bytes);
  if (!head || file.size() - at - 12 < head->length) return std::nullopt;
  const std::span<const std::uint8_t> data {bytes + 8, head->length};
  if (chunk_crc(head->type, data) != big_endian(bytes + 8 + head->length)) return std::nullopt;
  return Chunk {head->type, data, at + 12 + head->length};
}

// The image data: its chunks, and where the chunk after them starts.
struct ImageData {
  std::vector<std::span<const std::uint8_t>> pieces;
  std::size_t total = 0;
  std::size_t next = 0;
};

// IDAT chunks one after another, every one of them whole and sound.
std::optional<ImageData> image_data(std::span<const std::uint8_t> file, std::size_t at) {
  ImageData data;
  for (;;) {
    const std::optional<Chunk> chunk = chunk_at(file, at);
    if (!chunk) return std::nullopt;
    if (chunk->type != chunk_type("IDAT")) break;
    if (!chunk->data.empty()) data.pieces.push_back(chunk->data);
    data.total += chunk->data.size();
    at = chunk->next;
  }
  data.next = at;
  return data;
}

// The chunks after the image data as libpng would read them without a word:
// tEXt (whose last "Comment" counts when none stood before the image data),
// ancillary chunks it does not know, then IEND. False for anything else.
bool read_tail(std::span<const std::uint8_t> file, std::size_t at, int& stored_chunks, CommentText& comment) {
  for (;;) {
    const std::optional<Chunk> chunk = chunk_at(file, at);
    if (!chunk) return false;
    switch (tail_chunk({static_cast<std::uint32_t>(chunk->data.size()), chunk->type})) {
      case TailChunk::end: return true;
      case TailChunk::not_plain: return false;
      case TailChunk::skipped: break;
      case TailChunk::text: {
        if (++stored_chunks > stored_chunk_limit) return false;
        const TextChunk text = text_chunk(chunk->data);
        if (keyword_is(text, "Comment", 7))
          png_glue::keep_comment_text(reinterpret_cast<const char*>(text.text.data()), text.text.size(), comment);
        break;
      }
    }
    at = chunk->next;
  }
}

// The stream inflated into the state's buffer by libdeflate: exactly
// `size` bytes from exactly every byte of the image data, its header one
// zlib takes; null otherwise.
std::uint8_t* inflate_image(const ImageData& data, std::size_t size, png_detail::DeflateState& state) {
  const std::uint8_t* stream = nullptr;
  if (data.pieces.size() == 1) {
    stream = data.pieces.front().data();
  } else {
    std::uint8_t* joined = state.deflated.reserve(data.total);
    if (joined == nullptr) return nullptr;
    std::size_t at = 0;
    for (const std::span<const std::uint8_t> piece : data.pieces) {
      std::memcpy(joined + at, piece.data(), piece.size());
      at += piece.size();
    }
    stream = joined;
  }
  if (!zlib_header_taken(stream[0], stream[1], size)) return nullptr;
  libdeflate_decompressor* decompressor = state.decompressor();
  std::uint8_t* out = state.filtered.reserve(size);
  if (decompressor == nullptr || out == nullptr) return nullptr;
  std::size_t consumed = 0;
  const bool inflated =
      libdeflate_zlib_decompress_ex(decompressor, stream, data.total, out, size, &consumed, nullptr) ==
          LIBDEFLATE_SUCCESS &&
      consumed == data.total;
  // The joined image data of a large image goes before its rows come.
  state.deflated.trim(png_detail::DeflateState::keep_limit);
  return inflated ? out : nullptr;
}

// What a large image's inflated rows may keep resident behind the row being
// unfiltered: the rows it turns into take the memory over as they grow.
constexpr std::size_t resident_behind = std::size_t {8} << 20;

// Every row of the inflated image unfiltered into a row of its own; empty
// when a filter type is unknown or memory runs out.
PngRows unfilter_rows(std::uint8_t* filtered, const Head& head) {
  PngRows rows;
  try {
    rows.reserve(head.height);
  } catch (const std::bad_alloc&) {
    return {};
  }
  const std::size_t bpp = png_pixel_bytes({head.width, head.height, head.bit_depth, head.color_type, 0});
  const std::size_t stride = head.row_bytes + 1;
  const std::uint8_t* prior = nullptr;
  std::uint8_t* released = filtered;
  // Two rows a round: where both filters allow, they are undone together,
  // which is faster and gives the same bytes.
  for (std::uint32_t r = 0; r < head.height; r += 2) {
    const bool two = r + 1 < head.height;
    PngRow row = new_png_row(head.row_bytes);
    PngRow next = two ? new_png_row(head.row_bytes) : nullptr;
    if (row == nullptr || (two && next == nullptr)) return {};
    const std::uint8_t* below = filtered + stride;
    if (!two || !png_detail::unfilter_row_pair(filtered[0], filtered + 1, below[0], below + 1, prior, row.get(),
                                               next.get(), head.row_bytes, bpp)) {
      if (!png_detail::unfilter_row(filtered[0], filtered + 1, prior, row.get(), head.row_bytes, bpp)) return {};
      if (two && !png_detail::unfilter_row(below[0], below + 1, row.get(), next.get(), head.row_bytes, bpp))
        return {};
    }
    prior = two ? next.get() : row.get();
    rows.push_back(std::move(row));
    if (two) rows.push_back(std::move(next));
    filtered += (two ? 2 : 1) * stride;
    if (static_cast<std::size_t>(filtered - released) > resident_behind) {
      platform::release_pages(released, static_cast<std::size_t>(filtered - released));
      released = filtered;
    }
  }
  return rows;
}

// The kinds of image the fast path reads, of a size it can hold.
bool fast_kind(const Head& head) {
  return plain_kind(head.color_type, head.bit_depth, head.interlace, head.transparency) && head.width > 0 &&
         head.height > 0 && png_row_set_fits(head.height, head.row_bytes);
}

FastDecode decode_steps(std::span<const std::uint8_t> file, Head& head, PngMessages& head_messages,
                        png_detail::DeflateState& state, PngImage& image) {
  std::optional<std::string> no_text;
  if (!read_image_head(png_memory_source(file), {}, head, no_text, head_messages) || !fast_kind(head))
    return FastDecode::declined;
  const std::optional<ImageData> data = image_data(file, head.first_idat);
  int stored_chunks = head.stored_chunks + static_cast<int>(head_messages.size());
  CommentText tail_comment;
  if (!data || !read_tail(file, data->next, stored_chunks, tail_comment)) return FastDecode::declined;

  const std::uint64_t size = std::uint64_t {head.height} * (head.row_bytes + 1);
  // No IDAT chunk where libpng stopped, or too little in them for a zlib header.
  if (data->total < 2 || !could_inflate_to(data->total, size)) return FastDecode::declined;
  std::uint8_t* filtered = inflate_image(*data, static_cast<std::size_t>(size), state);
  if (filtered == nullptr) return FastDecode::declined;
  PngRows rows = unfilter_rows(filtered, head);
  if (rows.empty()) return FastDecode::declined;

  image.info = {head.width, head.height, head.bit_depth, head.color_type, static_cast<std::uint32_t>(head.row_bytes)};
  image.rows = std::move(rows);
  const CommentText& comment = head.comment.found ? head.comment : tail_comment;
  if (comment.found) {
    image.comment = comment.text;
    image.has_comment = true;
  }
  return FastDecode::decoded;
}

}  // namespace

FastDecode decode_png_fast(std::span<const std::uint8_t> file, PngImage& image, PngMessages& messages) {
  Head head;
  PngMessages head_messages;
  PngImage decoded;
  png_detail::DeflateState& state = png_detail::thread_deflate_state();
  FastDecode result = FastDecode::declined;
  try {
    result = decode_steps(file, head, head_messages, state, decoded);
    if (result == FastDecode::decoded) messages.insert(messages.end(), head_messages.begin(), head_messages.end());
  } catch (const std::bad_alloc&) {
    // What did not fit here is for libpng to try, and to report.
    result = FastDecode::declined;
  }
  state.trim();
  if (result == FastDecode::declined) return result;
  image.info = decoded.info;
  image.rows = std::move(decoded.rows);
  if (decoded.has_comment) {
    image.comment = std::move(decoded.comment);
    image.has_comment = true;
  }
  return result;
}

}  // namespace morvet
