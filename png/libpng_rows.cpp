#include "png/libpng_rows.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <new>
#include <vector>

#include "png/png_chunks.h"

namespace morvet::png_detail {
namespace {

// Runs `steps` below the error return point of libpng's reads: false where
// libpng jumps back to it. Nothing the steps touch may need a destructor.
template <typename Steps>
bool guarded(png_structp png, Steps steps) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  steps();
  return true;
}

// Up to the first IDAT chunk's length and type.
void read_info(png_structp png, png_infop info, SourceInput* input) {
  png_set_read_fn(png, input, read_from_source);
  png_set_sig_bytes(png, 0);
  png_read_info(png, info);
}

void open_steps(png_structp png, png_infop info, SourceInput* input, png_glue::ImageHead* head) {
  read_info(png, info, input);
  head->stored_size = png_glue::stored_image_size(png, info);
  // A palette stands for the RGB image it indexes, its transparency for an
  // alpha channel: optimizers and editors write palettes for images of few
  // colours, and a colour key for an image whose holes share one colour.
  // Both expand losslessly (a palette to 8-bit samples); nothing else is
  // transformed, so every other image keeps the file's own layout.
  if (png_get_color_type(png, info) == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS) != 0) png_set_tRNS_to_alpha(png);
  // Interlaced files are put together by libpng.
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  png_glue::take_image_head(png, info, input->at, *head);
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

bool read_image_head(const PngSource& source, std::string_view keyword, png_glue::ImageHead& head,
                     std::optional<std::string>& text, PngMessages& messages) {
  png_glue::MessageSink sink {&messages};
  SourceInput input {&source, 0};
  png_structp png = png_glue::create_read_struct(&sink, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  png_glue::ImageHead* out = &head;
  SourceInput* from = &input;
  const bool read = guarded(png, [png, info, from, out] {
    read_info(png, info, from);
    png_glue::take_image_head(png, info, from->at, *out);
  });
  if (read) take_keyword_text(png, info, keyword, text);
  png_destroy_read_struct(&png, &info, nullptr);
  return read;
}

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

std::uint64_t idat_bytes_present(const PngSource& source, std::uint64_t at) {
  std::uint64_t present = 0;
  std::uint8_t head[8];
  while (read_exactly(source, at, head) && big_endian(head + 4) == chunk_type("IDAT")) {
    const std::uint64_t length = big_endian(head);
    const std::uint64_t left = source.size - at - 8;
    present += std::min(length, left);
    if (left < length + 4) break;
    at += 12 + length;
  }
  return present;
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

PngError LibpngRows::open(const PngSource& source, std::string_view keyword, bool whole_image) {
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
  p.end_info = p.info != nullptr ? png_create_info_struct(p.png) : nullptr;
  if (p.end_info == nullptr) return settle(PngError::out_of_memory);
  png_glue::ImageHead head;
  png_glue::ImageHead* out = &head;
  SourceInput* from = &p.input;
  if (!guarded(p.png, [png = p.png, png_info = p.info, from, out] { open_steps(png, png_info, from, out); }))
    return settle(PngError::decode_failed);
  info_ = {head.width, head.height, head.bit_depth, head.color_type, static_cast<std::uint32_t>(head.row_bytes)};
  interlaced_ = head.interlace != PNG_INTERLACE_NONE;
  comment = head.comment;
  take_keyword_text(p.png, p.info, p.keyword, keyword_text);
  if (head.row_bytes == 0 || head.row_bytes > png_row_set_limit) return settle(PngError::too_large);
  if (whole_image && !png_row_set_fits(info_.height, info_.row_bytes)) return settle(PngError::too_large);
  // Nothing is allocated for rows that the image data cannot hold.
  if (!could_inflate_to(idat_bytes_present(source, head.first_idat), head.stored_size))
    return settle(PngError::image_data_short);
  return settle(PngError::none);
}

PngError LibpngRows::read_row(std::uint8_t* row) {
  if (failed_ || interlaced_ || rows_read_ >= info_.height) return settle(PngError::decode_failed);
  // libpng keeps the spare bits after the last packed pixel as it finds them.
  row[info_.row_bytes - 1] = 0;
  if (!guarded(png_->png, [png = png_->png, row] { png_read_row(png, row, nullptr); }))
    return settle(PngError::decode_failed);
  if (++rows_read_ == info_.height) {
    rows_complete_ = true;
    messages_before_end_ = messages.size();
  }
  return settle(PngError::none);
}

PngError LibpngRows::read_image(PngRows& rows) {
  if (failed_ || rows_read_ != 0) return settle(PngError::decode_failed);
  if (!png_row_set_fits(info_.height, info_.row_bytes)) return settle(PngError::too_large);
  std::vector<png_bytep> pointers;
  try {
    rows.clear();
    rows.reserve(info_.height);
    if (interlaced_) pointers.reserve(info_.height);
  } catch (const std::bad_alloc&) {
    return settle(PngError::out_of_memory);
  }
  // The rows one after another, each allocated once the one before it is
  // read; an interlaced image's passes each need every row there at once.
  for (std::uint32_t i = 0; i < info_.height; ++i) {
    PngRow row = new_png_row(info_.row_bytes);
    if (row == nullptr) return settle(PngError::out_of_memory);
    if (interlaced_) {
      row[info_.row_bytes - 1] = 0;
      pointers.push_back(row.get());
    } else if (const PngError error = read_row(row.get()); error != PngError::none) {
      rows.clear();
      return error;
    }
    rows.push_back(std::move(row));
  }
  if (!interlaced_) return settle(PngError::none);
  if (!guarded(png_->png, [png = png_->png, rows = pointers.data()] { png_read_image(png, rows); })) {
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
  if (!guarded(p.png, [png = p.png, end_info = p.end_info] { png_read_end(png, end_info); })) {
    // A damaged or missing tail after complete image data costs only the
    // tail, texts included; libpng's complaint becomes a warning.
    for (std::size_t i = messages_before_end_; i < messages.size(); ++i) messages[i].error = false;
    return settle(PngError::none);
  }
  // Command-line image tools move text behind the image data; such a text
  // counts only when none stands before it.
  if (!comment.found) png_glue::take_comment(p.png, p.end_info, comment);
  if (!keyword_text) take_keyword_text(p.png, p.end_info, p.keyword, keyword_text);
  return settle(PngError::none);
}

}  // namespace morvet::png_detail
