/*
 * Reads a PNG from a PngSource through libpng in stages: open, then either read_row for each row
 * or a single read_image, then finish. The reading calls run in small guarded functions, each with
 * its own setjmp, and a false result from them becomes a PngError, except in finish. Results pass
 * through settle, which records a failure; the later stages then refuse to touch libpng again. The
 * row count and the completion flag keep the stages in order.
 */
#include "png/libpng_rows.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <new>
#include <vector>

namespace morvet::png_detail {
namespace {

// What open learns before the image data. Plain data: filled inside the setjmp region.
struct Head {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bit_depth = 0;
  int color_type = 0;
  int interlace = 0;
  std::size_t row_bytes = 0;
};

// Below guarded_open's setjmp: nothing here may need a destructor.
void open_steps(png_structp png, png_infop info, SourceInput* input, Head* head) {
  png_set_read_fn(png, input, read_from_source);
  // Zero tells libpng that no signature bytes were consumed, so it reads and checks them itself.
  png_set_sig_bytes(png, 0);
  png_read_info(png, info);
  head->width = png_get_image_width(png, info);
  head->height = png_get_image_height(png, info);
  head->interlace = png_get_interlace_type(png, info);
  // As decode_png_with_libpng: a palette stands for its RGB, a colour key for alpha.
  if (png_get_color_type(png, info) == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS) != 0) png_set_tRNS_to_alpha(png);
  png_set_interlace_handling(png);
  // Applies the transformations requested above to info, so depth, colour type and row bytes must
  // be read after it. An 8-bit palette image 100 pixels wide without tRNS then reports RGB and 300
  // row bytes instead of 100.
  png_read_update_info(png, info);
  head->bit_depth = png_get_bit_depth(png, info);
  head->color_type = png_get_color_type(png, info);
  head->row_bytes = png_get_rowbytes(png, info);
}

bool guarded_open(png_structp png, png_infop info, SourceInput* input, Head* head) {
  // The jump point is valid only while this frame is active, so each guarded function sets its own
  // instead of relying on one set by an earlier call.
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  open_steps(png, info, input, head);
  return true;
}

bool guarded_row(png_structp png, png_bytep row) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_read_row(png, row, nullptr);
  return true;
}

bool guarded_image(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_read_image(png, rows);
  return true;
}

bool guarded_end(png_structp png, png_infop end_info) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_read_end(png, end_info);
  return true;
}

// The last text of `keyword` in `info`.
void take_keyword_text(png_structp png, png_infop info, std::string_view keyword, std::optional<std::string>& text) {
  png_textp texts = nullptr;
  int count = 0;
  png_get_text(png, info, &texts, &count);
  // Without a match, text keeps its value: an empty optional means the keyword was not found,
  // while an empty string means it was found with no text.
  for (int i = 0; i < count; ++i)
    if (texts[i].key != nullptr && texts[i].key == keyword) text = texts[i].text != nullptr ? texts[i].text : "";
}

}  // namespace

bool read_exactly(const PngSource& source, std::uint64_t at, std::span<std::uint8_t> out) {
  // The first test keeps size - at from wrapping. With size 100 and at 90, up to 10 bytes may be
  // asked for.
  if (at > source.size || out.size() > source.size - at) return false;
  // An exception must not unwind through libpng's C frames, so it becomes false here, as a short
  // read does, and read_from_source reports both through png_error.
  try {
    return source.read(at, out) == static_cast<std::int64_t>(out.size());
  } catch (...) {
    return false;
  }
}

void read_from_source(png_structp png, png_bytep out, png_size_t length) {
  auto* input = static_cast<SourceInput*>(png_get_io_ptr(png));
  if (!read_exactly(*input->source, input->at, {out, length})) png_error(png, "Read Error");
  input->at += length;
}

// The png structure keeps the addresses of sink, input and allocation_failed, so they live beside
// it in one heap object that stays put until the structure is destroyed. input in turn points to
// the source member, not to the caller's argument.
struct LibpngRows::Libpng {
  png_structp png = nullptr;
  png_infop info = nullptr;
  png_infop end_info = nullptr;
  png_glue::MessageSink sink {nullptr};
  SourceInput input {nullptr, 0};
  PngSource source;
  std::string keyword;
  // An allocation the system refused (not one over the cap): the file may be
  // fine, the memory was not there.
  bool allocation_failed = false;

  ~Libpng() {
    if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, end_info != nullptr ? &end_info : nullptr);
  }
};

LibpngRows::LibpngRows() = default;
LibpngRows::~LibpngRows() = default;

PngError LibpngRows::settle(PngError status) {
  // A refused allocation overrides every other status, even none, so a step libpng completed still
  // reports out_of_memory once the flag is set.
  if (png_ && png_->allocation_failed) status = PngError::out_of_memory;
  if (status != PngError::none) failed_ = true;
  return status;
}

PngError LibpngRows::open(const PngSource& source, std::string_view keyword) {
  try {
    png_ = std::make_unique<Libpng>();
    png_->source = source;
    png_->keyword = keyword;
  } catch (const std::bad_alloc&) {
    return settle(PngError::out_of_memory);
  }
  Libpng& p = *png_;
  p.sink.messages = &messages;
  p.input = {&p.source, 0};
  p.png = png_glue::create_read_struct(&p.sink, &p.allocation_failed);
  if (p.png == nullptr) return settle(PngError::out_of_memory);
  p.info = png_create_info_struct(p.png);
  // end_info stays null when either creation fails, so the one test below covers both.
  p.end_info = p.info != nullptr ? png_create_info_struct(p.png) : nullptr;
  if (p.end_info == nullptr) return settle(PngError::out_of_memory);
  Head head;
  if (!guarded_open(p.png, p.info, &p.input, &head)) return settle(PngError::decode_failed);
  info_ = {head.width, head.height, head.bit_depth, head.color_type, static_cast<std::uint32_t>(head.row_bytes)};
  interlaced_ = head.interlace != PNG_INTERLACE_NONE;
  png_glue::take_comment(p.png, p.info, comment);
  take_keyword_text(p.png, p.info, p.keyword, keyword_text);
  // Zero is refused because read_row and read_image write to index row_bytes - 1, which would
  // wrap.
  if (head.row_bytes == 0 || head.row_bytes > png_row_set_limit) return settle(PngError::too_large);
  return settle(PngError::none);
}

PngError LibpngRows::read_row(std::uint8_t* row) {
  if (failed_ || interlaced_ || rows_read_ >= info_.height) return settle(PngError::decode_failed);
  // libpng keeps the spare bits after the last packed pixel as it finds them.
  row[info_.row_bytes - 1] = 0;
  if (!guarded_row(png_->png, row)) return settle(PngError::decode_failed);
  if (++rows_read_ == info_.height) {
    rows_complete_ = true;
    // Marks where messages from the image data end, so that finish can downgrade only those that
    // the tail adds.
    messages_before_end_ = messages.size();
  }
  return settle(PngError::none);
}

PngError LibpngRows::read_image(PngRows& rows) {
  // Any row already read rules this call out, and afterwards rows_read_ equals the height, so the
  // two ways of reading cannot be mixed or repeated.
  if (failed_ || rows_read_ != 0) return settle(PngError::decode_failed);
  if (!png_row_set_fits(info_.height, info_.row_bytes)) return settle(PngError::too_large);
  std::vector<png_bytep> pointers;
  try {
    // Reserving both vectors up front means that the push_backs in the loop do not reallocate.
    rows.clear();
    rows.reserve(info_.height);
    pointers.reserve(info_.height);
  } catch (const std::bad_alloc&) {
    return settle(PngError::out_of_memory);
  }
  for (std::uint32_t i = 0; i < info_.height; ++i) {
    PngRow row = new_png_row(info_.row_bytes);
    if (row == nullptr) return settle(PngError::out_of_memory);
    row[info_.row_bytes - 1] = 0;
    pointers.push_back(row.get());
    rows.push_back(std::move(row));
  }
  // pointers belongs to this frame, not to guarded_image's, so an error jump does not bypass its
  // destructor.
  if (!guarded_image(png_->png, pointers.data())) {
    rows.clear();
    return settle(PngError::decode_failed);
  }
  rows_read_ = info_.height;
  rows_complete_ = true;
  messages_before_end_ = messages.size();
  return settle(PngError::none);
}

PngError LibpngRows::finish() {
  if (failed_ || !rows_complete_) return settle(PngError::decode_failed);
  Libpng& p = *png_;
  if (!guarded_end(p.png, p.end_info)) {
    // A damaged or missing tail after complete image data costs only the
    // tail, texts included; libpng's complaint becomes a warning.
    for (std::size_t i = messages_before_end_; i < messages.size(); ++i) messages[i].error = false;
    // settle still turns this into out_of_memory if the tail failed on a refused allocation.
    return settle(PngError::none);
  }
  // Command-line image tools move text behind the image data; such a text
  // counts only when none stands before it.
  if (!comment.found) png_glue::take_comment(p.png, p.end_info, comment);
  if (!keyword_text) take_keyword_text(p.png, p.end_info, p.keyword, keyword_text);
  return settle(PngError::none);
}

}  // namespace morvet::png_detail
