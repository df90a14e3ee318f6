// What the readers and the writer of png/ share around libpng: the
// handlers that collect its messages, the cap on its allocations, the walk
// over its text chunks and what it found before the image data. Only png/
// includes this; the rest of the program never sees libpng types.
#pragma once

#include <png.h>

#include <cstddef>
#include <cstdint>

#include "png/png_image.h"

namespace morvet::png_glue {

inline constexpr std::size_t comment_capacity = 1024;  // 1023 characters and the terminator

// Where libpng's messages go: the caller's list, outside every setjmp frame.
struct MessageSink {
  PngMessages* messages;
};

// A "Comment" text as the readers deliver it. Plain data: it is filled inside
// setjmp regions.
struct CommentText {
  bool found = false;
  char text[comment_capacity] = {};
};

// A read structure whose messages go to `sink` and whose allocations are
// capped; null when libpng cannot allocate it. An allocation under the cap
// that the system refuses sets `*allocation_failed` (when not null): the file
// may be fine, the memory was not there.
png_structp create_read_struct(MessageSink* sink, bool* allocation_failed);
// A write structure; an allocation the system refuses sets `*allocation_failed`.
png_structp create_write_struct(MessageSink* sink, bool* allocation_failed);

// Every text chunk of `info` is walked, so the last exact "Comment" wins; at
// most 1023 characters of it are kept.
void take_comment(png_structp png, png_infop info, CommentText& comment);

// What libpng found before the image data, as png/'s own readers need it.
// Plain data: filled inside setjmp regions.
struct ImageHead {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bit_depth = 0;
  int color_type = 0;
  int interlace = 0;
  bool transparency = false;  // a colour key, which libpng's path turns into alpha
  std::size_t row_bytes = 0;
  std::uint64_t first_idat = 0;  // where the first IDAT chunk's length field is
  std::uint64_t stored_size = 0;  // what the image data inflates to (stored_image_size)
  int stored_chunks = 0;         // text and sPLT chunks libpng kept
  CommentText comment;
};

// Fills `head` once png_read_info has stopped at the first IDAT chunk, whose
// length and type end at `read_so_far` bytes into the file.
void take_image_head(png_structp png, png_infop info, std::uint64_t read_so_far, ImageHead& head);

// The bytes the image data of the file's header inflates to: every row of
// every pass behind its filter byte, in the file's own layout. From
// png_read_info on, before any transformation is set.
std::uint64_t stored_image_size(png_structp png, png_infop info);

// Copies at most 1023 characters of `text` (up to `length` bytes or a NUL,
// whichever comes first) into `comment`.
void keep_comment_text(const char* text, std::size_t length, CommentText& comment);

// The largest single allocation libpng is given (see create_read_struct).
inline constexpr png_alloc_size_t allocation_limit = png_alloc_size_t{64} << 20;

}  // namespace morvet::png_glue
