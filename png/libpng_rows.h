// libpng reading a file from a PngSource a row at a time, with the same
// transformations, limits and rules as decode_png_with_libpng reading it
// from memory: palettes expanded into RGB, a colour key into alpha,
// interlaced images put together, libpng's messages kept, and a failure
// after every row is read kept as a warning. Only png/ includes this.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "png/libpng_glue.h"
#include "png/png_image.h"
#include "png/png_stream.h"

namespace morvet::png_detail {

// Exactly `out.size()` bytes from `at`; false where the file ends first or the source fails.
bool read_exactly(const PngSource& source, std::uint64_t at, std::span<std::uint8_t> out);

// The bytes the run of IDAT chunks from `at` on holds in the file, as far as
// the file goes.
std::uint64_t idat_bytes_present(const PngSource& source, std::uint64_t at);

// What libpng reads from through read_from_source, and how far it has read.
struct SourceInput {
  const PngSource* source;
  std::uint64_t at;
};
// libpng's own stream reader says "Read Error" when the file ends early; so
// does this one, and for a source that fails.
void read_from_source(png_structp png, png_bytep out, png_size_t length);

// What libpng reads before the image data, with its checks and messages,
// and the last text of `keyword` there (none for an empty keyword); false
// where it fails.
bool read_image_head(const PngSource& source, std::string_view keyword, png_glue::ImageHead& head,
                     std::optional<std::string>& text, PngMessages& messages);

class LibpngRows {
 public:
  LibpngRows();
  LibpngRows(const LibpngRows&) = delete;
  LibpngRows& operator=(const LibpngRows&) = delete;
  ~LibpngRows();

  // Everything before the image data, and the texts found there. Rows the
  // image data present cannot hold are image_data_short; for a
  // `whole_image`, rows past png_row_set_limit are too_large.
  PngError open(const PngSource& source, std::string_view keyword, bool whole_image = false);
  const PngImageInfo& info() const { return info_; }
  bool interlaced() const { return interlaced_; }
  // The next row, row_bytes long; not for interlaced images.
  PngError read_row(std::uint8_t* row);
  // Every row at once, within png_row_set_limit: what an interlaced image needs.
  PngError read_image(PngRows& rows);
  // The chunks after the image data, and the texts found there when none
  // stood before it.
  PngError finish();

  png_glue::CommentText comment;
  std::optional<std::string> keyword_text;
  PngMessages messages;

 private:
  struct Libpng;
  PngError settle(PngError status);

  std::unique_ptr<Libpng> png_;
  PngImageInfo info_;
  bool interlaced_ = false;
  std::uint32_t rows_read_ = 0;
  bool rows_complete_ = false;
  std::size_t messages_before_end_ = 0;
  bool failed_ = false;
};

}  // namespace morvet::png_detail
