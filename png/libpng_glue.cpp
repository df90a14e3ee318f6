/*
 * Connects libpng's message and memory callbacks to objects the caller owns, and copies what a
 * PNG's head says into plain structures. The sink and the failure flag given at creation come back
 * to the callbacks through libpng's error and memory pointers, so both must outlive the png
 * struct. An error is recorded first and then jumps, so callers need a jump target set. The head
 * and size functions read an info struct that libpng has already filled.
 */
#include "png/libpng_glue.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace morvet::png_glue {
namespace {

// Called from libpng's C frames, so no exception may leave it.
void keep_message(png_structp png, bool error, png_const_charp text) {
  auto* sink = static_cast<MessageSink*>(png_get_error_ptr(png));
  try {
    sink->messages->push_back({error, text != nullptr ? text : ""});
  } catch (...) {
    // Losing a diagnostic is better than losing the jump back.
  }
}

[[noreturn]] void on_png_error(png_structp png, png_const_charp text) {
  keep_message(png, true, text);
  png_longjmp(png, 1);
}

void on_png_warning(png_structp png, png_const_charp text) { keep_message(png, false, text); }

// libpng sizes some buffers from a chunk's length field before reading the
// chunk (and clears them), so a few hostile bytes could cost gigabytes; its
// real needs, even for the widest image it accepts, stay far below the cap.
png_voidp limited_malloc(png_structp png, png_alloc_size_t size) {
  // A refusal by the cap leaves the flag alone, so the caller can tell an oversized request from
  // memory running out.
  if (size > allocation_limit) return nullptr;
  png_voidp memory = std::malloc(size);
  auto* failed = static_cast<bool*>(png_get_mem_ptr(png));
  if (memory == nullptr && failed != nullptr) *failed = true;
  return memory;
}

// Writing has no cap: a null here means malloc itself failed.
png_voidp flagging_malloc(png_structp png, png_alloc_size_t size) {
  png_voidp memory = std::malloc(size);
  auto* failed = static_cast<bool*>(png_get_mem_ptr(png));
  if (memory == nullptr && failed != nullptr) *failed = true;
  return memory;
}

void limited_free(png_structp, png_voidp memory) { std::free(memory); }

}  // namespace

png_structp create_read_struct(MessageSink* sink, bool* allocation_failed) {
  return png_create_read_struct_2(PNG_LIBPNG_VER_STRING, sink, on_png_error, on_png_warning, allocation_failed,
                                  limited_malloc, limited_free);
}

png_structp create_write_struct(MessageSink* sink, bool* allocation_failed) {
  return png_create_write_struct_2(PNG_LIBPNG_VER_STRING, sink, on_png_error, on_png_warning, allocation_failed,
                                   flagging_malloc, limited_free);
}

// Copies up to the first NUL, `length` or one byte short of the capacity, which leaves room for
// the terminator; longer text is cut.
void keep_comment_text(const char* text, std::size_t length, CommentText& comment) {
  std::size_t kept = 0;
  while (kept < length && kept < comment_capacity - 1 && text[kept] != '\0') ++kept;
  std::memcpy(comment.text, text, kept);
  comment.text[kept] = '\0';
  comment.found = true;
}

void take_comment(png_structp png, png_infop info, CommentText& comment) {
  png_textp text = nullptr;
  int count = 0;
  png_get_text(png, info, &text, &count);
  // Each match overwrites the one before, so the last "Comment" wins.
  for (int i = 0; i < count; ++i) {
    if (text[i].key == nullptr || std::strcmp(text[i].key, "Comment") != 0) continue;
    const char* source = text[i].text != nullptr ? text[i].text : "";
    keep_comment_text(source, comment_capacity, comment);
  }
}

void take_image_head(png_structp png, png_infop info, std::uint64_t read_so_far, ImageHead& head) {
  png_get_IHDR(png, info, &head.width, &head.height, &head.bit_depth, &head.color_type, &head.interlace, nullptr,
               nullptr);
  head.transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  head.row_bytes = png_get_rowbytes(png, info);
  // libpng stops after the length and type of the first IDAT, 4 bytes each, so the chunk starts 8
  // bytes back.
  head.first_idat = read_so_far - 8;
  png_sPLT_tp palettes = nullptr;
  // png_get_sPLT gives its count only when it has somewhere to put the palettes.
  head.stored_chunks = png_get_text(png, info, nullptr, nullptr) + png_get_sPLT(png, info, &palettes);
  take_comment(png, info, head.comment);
}

std::uint64_t stored_image_size(png_structp png, png_infop info) {
  const std::uint64_t width = png_get_image_width(png, info);
  const std::uint64_t height = png_get_image_height(png, info);
  const std::uint64_t pixel_bits =
      std::uint64_t {png_get_channels(png, info)} * static_cast<std::uint64_t>(png_get_bit_depth(png, info));
  // Each row is rounded up to whole bytes plus its filter byte: 10 columns of 1 bit take 2 + 1 =
  // 3.
  const auto stored = [pixel_bits](std::uint64_t columns, std::uint64_t rows) -> std::uint64_t {
    return columns == 0 || rows == 0 ? 0 : rows * ((columns * pixel_bits + 7) / 8 + 1);
  };
  if (png_get_interlace_type(png, info) == PNG_INTERLACE_NONE) return stored(width, height);
  // Adam7's seven passes, each of its own columns and rows; an empty pass has no rows at all.
  static constexpr std::uint64_t passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                                 {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  std::uint64_t size = 0;
  // The comparison keeps the unsigned subtraction from wrapping. At 8 bits a pixel, 3 x 3 gives 2
  // + 0 + 0 + 2 + 3 + 4 + 4 = 15 bytes, against 12 without interlacing.
  for (const auto& [x0, y0, dx, dy] : passes)
    size += stored(width > x0 ? (width - x0 + dx - 1) / dx : 0, height > y0 ? (height - y0 + dy - 1) / dy : 0);
  return size;
}

}  // namespace morvet::png_glue
