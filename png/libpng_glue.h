// What the two readers and the writer of png/ share around libpng: the
// handlers that collect its messages, the file in memory it reads from, the
// cap on its allocations and the walk over its text chunks. Only png/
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

// The file in memory that libpng reads from; `at` tells how far it has read.
struct MemoryInput {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at;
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

// libpng's own stream reader says "Read Error" when the file ends early; so
// does this one.
void read_from_memory(png_structp png, png_bytep out, png_size_t length);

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
  int stored_chunks = 0;         // text and sPLT chunks libpng kept
  CommentText comment;
};

// Fills `head` once png_read_info has stopped at the first IDAT chunk, whose
// length and type end at `read_so_far` bytes into the file.
void take_image_head(png_structp png, png_infop info, std::uint64_t read_so_far, ImageHead& head);

// Copies at most 1023 characters of `text` (up to `length` bytes or a NUL,
// whichever comes first) into `comment`.
void keep_comment_text(const char* text, std::size_t length, CommentText& comment);

// The largest single allocation libpng is given (see create_read_struct).
inline constexpr png_alloc_size_t allocation_limit = png_alloc_size_t{64} << 20;

}  // namespace morvet::png_glue
