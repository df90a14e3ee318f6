#include "png/png_image.h"

#include <libdeflate.h>
#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <new>

#include "platform/platform.h"
#include "platform/safe_write.h"
#include "png/deflate_state.h"
#include "png/libpng_glue.h"
#include "png/libpng_rows.h"
#include "png/png_fast_read.h"
#include "png/row_filters.h"

namespace morvet {
namespace {

using png_glue::MessageSink;

// What the writer's callbacks share; `failed` marks an allocation that did
// not succeed, the file's growth or one of libpng's own, so that the jump
// happens outside the callback's catch and the failure is told as memory.
struct MemoryOutput {
  std::vector<std::uint8_t>* file;
  bool failed;
};

void append_to_memory(png_structp png, png_bytep data, png_size_t length) {
  auto* output = static_cast<MemoryOutput*>(png_get_io_ptr(png));
  try {
    output->file->insert(output->file->end(), data, data + length);
  } catch (...) {
    output->failed = true;
  }
  if (output->failed) png_error(png, "Write Error");
}

void flush_memory(png_structp) {}

// The rows, each behind its filter byte, in one buffer of the state's:
// what the compressor takes in one call. Each row is released once the row
// below it no longer needs it.
const std::uint8_t* filter_rows(PngRows& rows, std::size_t row_bytes, PngFilter filter,
                                png_detail::ScratchBuffer& buffer) {
  const std::size_t stride = row_bytes + 1;
  std::uint8_t* const filtered = buffer.reserve(rows.size() * stride);
  if (filtered == nullptr) return nullptr;
  std::uint8_t* out = filtered;
  for (std::size_t r = 0; r < rows.size(); ++r, out += stride) {
    const std::uint8_t* row = rows[r].get();
    if (filter == PngFilter::up && r > 0) {
      out[0] = png_detail::filter_up;
      png_detail::filter_up_row(row, rows[r - 1].get(), out + 1, row_bytes);
    } else {
      out[0] = png_detail::filter_none;
      std::memcpy(out + 1, row, row_bytes);
    }
    if (r > 0) rows[r - 1].reset();
  }
  rows.clear();
  return filtered;
}

// The zlib stream of the filtered rows, deflated in one call; empty on failure.
// The filtered rows are given back to memory before the stream is framed.
std::span<const std::uint8_t> deflate_rows(PngRows& rows, std::size_t row_bytes, const PngEncoding& encoding,
                                           png_detail::DeflateState& state) {
  libdeflate_compressor* compressor = state.compressor(encoding.level);
  const std::size_t size = rows.size() * (row_bytes + 1);
  const std::uint8_t* filtered = filter_rows(rows, row_bytes, encoding.filter, state.filtered);
  if (compressor == nullptr || filtered == nullptr) return {};
  const std::size_t bound = libdeflate_zlib_compress_bound(compressor, size);
  std::uint8_t* out = state.deflated.reserve(bound);
  if (out == nullptr) return {};
  const std::size_t deflated = libdeflate_zlib_compress(compressor, filtered, size, out, bound);
  state.filtered.trim(png_detail::DeflateState::keep_limit);
  return {out, deflated};
}

// Runs below encode_png's setjmp; same rule as read_steps. libpng writes the
// signature, IHDR and the text as always; the image data it is handed
// already deflated, so it frames it: png_write_end would refuse to run
// without having written the IDAT chunks itself, hence IEND the same way.
void write_steps(png_structp png, png_infop png_info, MemoryOutput* output, const PngImageInfo* info,
                 const std::uint8_t* stream, std::size_t stream_size, const char* comment) {
  png_set_write_fn(png, output, append_to_memory, flush_memory);
  png_set_IHDR(png, png_info, info->width, info->height, info->bit_depth, info->color_type,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  char keyword[] = "Comment";
  png_text text{};
  text.compression = PNG_TEXT_COMPRESSION_NONE;
  text.key = keyword;
  text.text = const_cast<char*>(comment);  // libpng copies the text and never writes to it
  png_set_text(png, png_info, &text, 1);
  png_write_info(png, png_info);
  static const png_byte idat[5] = "IDAT";
  static const png_byte iend[5] = "IEND";
  for (std::size_t at = 0; at < stream_size; at += png_idat_chunk_limit) {
    const std::size_t length = stream_size - at < png_idat_chunk_limit ? stream_size - at : png_idat_chunk_limit;
    png_write_chunk(png, idat, stream + at, length);
  }
  png_write_chunk(png, iend, nullptr, 0);
}

// Owns the writer's error return point.
bool encode_png(MemoryOutput* output, const PngImageInfo* info, const std::uint8_t* stream, std::size_t stream_size,
                const char* comment, MessageSink* sink) {
  png_structp png = png_glue::create_write_struct(sink, &output->failed);
  if (png == nullptr) return false;
  png_infop png_info = png_create_info_struct(png);
  if (png_info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  volatile bool written = false;
  if (setjmp(png_jmpbuf(png)) == 0) {
    write_steps(png, png_info, output, info, stream, stream_size, comment);
    written = true;
  }
  png_destroy_write_struct(&png, &png_info);
  return written;
}

}  // namespace

std::string png_error_message(const PngFailure& failure, const std::string& path, const PngImageInfo& info) {
  switch (failure.code) {
    case PngError::none: return {};
    case PngError::cannot_open: return platform::file_failure_message({platform::FileError::cannot_open, failure.error}, path);
    case PngError::not_regular: return platform::file_failure_message({platform::FileError::not_regular}, path);
    case PngError::too_large:
      return "image " + path + " is too large (" + std::to_string(info.width) + "x" + std::to_string(info.height) +
             ", more than " + std::to_string(png_row_set_limit) + " bytes of rows)";
    case PngError::file_too_large:
      return "image " + path + " is too large (a file of more than " + std::to_string(png_file_limit) + " bytes)";
    case PngError::out_of_memory: return "not enough memory to read PNG file " + path;
    case PngError::decode_failed: return "unable to read PNG file " + path;
    case PngError::image_data_short:
      return "unable to read PNG file " + path + ": the image data is too short for a " + std::to_string(info.width) +
             " \u00d7 " + std::to_string(info.height) + " image";
    case PngError::encode_failed: return "unable to write PNG file " + path;
    case PngError::cannot_write:
      return platform::file_failure_message({platform::FileError::cannot_write, failure.error}, path);
  }
  return {};
}

std::optional<PngImageInfo> peek_png_header(std::span<const std::uint8_t> head) {
  static constexpr std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  static constexpr std::uint8_t header_chunk[] = {0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  if (head.size() < png_header_bytes || std::memcmp(head.data(), signature, 8) != 0 ||
      std::memcmp(head.data() + 8, header_chunk, 8) != 0)
    return std::nullopt;
  const auto big_endian = [&head](std::size_t at) {
    return std::uint32_t {head[at]} << 24 | std::uint32_t {head[at + 1]} << 16 | std::uint32_t {head[at + 2]} << 8 |
           std::uint32_t {head[at + 3]};
  };
  PngImageInfo info;
  info.width = big_endian(16);
  info.height = big_endian(20);
  info.bit_depth = head[24];
  info.color_type = head[25];
  return info;
}

// Each row costs its bytes plus its pointer; no product is formed before the
// division shows it stays below the limit.
std::uint64_t png_row_bytes(const PngImageInfo& info) {
  return (std::uint64_t {info.width} * png_channels(info) * static_cast<std::uint64_t>(info.bit_depth) + 7) / 8;
}

bool png_row_set_fits(std::uint64_t height, std::uint64_t row_bytes) {
  if (row_bytes > png_row_set_limit) return false;
  return height <= png_row_set_limit / (row_bytes + sizeof(std::uint8_t*));
}

PngFailure decode_png_with_libpng(std::span<const std::uint8_t> file, PngImage& image, PngMessages& messages) {
  image.rows.clear();
  png_detail::LibpngRows libpng;
  PngRows rows;
  PngError status = libpng.open(png_memory_source(file), {}, true);
  if (status == PngError::none) status = libpng.read_image(rows);
  if (status == PngError::none) status = libpng.finish();
  image.info = libpng.info();
  messages.insert(messages.end(), libpng.messages.begin(), libpng.messages.end());
  if (status != PngError::none) return {status};
  image.rows = std::move(rows);
  if (libpng.comment.found) {
    image.comment = libpng.comment.text;
    image.has_comment = true;
  }
  return {};
}

PngFailure decode_png_image(std::span<const std::uint8_t> file, PngImage& image, PngMessages& messages) {
  if (decode_png_fast(file, image, messages) == FastDecode::decoded) return {};
  return decode_png_with_libpng(file, image, messages);
}

PngFailure read_png_image(const std::string& path, PngImage& image, PngMessages& messages) {
  image.rows.clear();
  // Refused unread: a file over the limit would cost its size in memory first.
  const platform::FileBytes file = platform::read_file(path, png_file_limit, true);
  if (file.failure.code == platform::FileError::not_regular) return {PngError::not_regular};
  if (file.failure.error == ENOMEM) return {PngError::out_of_memory};
  if (file.failure) return {PngError::cannot_open, file.failure.error};
  if (file.more) return {PngError::file_too_large};
  return decode_png_image(file.bytes, image, messages);
}

PngFailure encode_png_image(const PngImageInfo& info, PngRows rows, const std::string& comment,
                            const PngEncoding& encoding, std::vector<std::uint8_t>& file, PngMessages& messages) {
  bool rows_complete = rows.size() == info.height;
  for (const PngRow& row : rows) rows_complete = rows_complete && row != nullptr;
  const std::uint64_t row_bytes = png_row_bytes(info);
  if (!rows_complete || !png_row_set_fits(info.height, row_bytes) || encoding.level < 0 ||
      encoding.level > png_deflate_level_max)
    return {PngError::encode_failed};
  png_detail::DeflateState& state = png_detail::thread_deflate_state();
  const std::span<const std::uint8_t> stream = deflate_rows(rows, row_bytes, encoding, state);
  file.clear();
  // The compressor, the filtered rows and the stream are allocations; with
  // valid rows nothing else makes libdeflate fail.
  if (stream.empty()) return {PngError::out_of_memory};
  bool encoded = true;
  if (encoded) {
    // The chunks around the stream: signature, IHDR, the text and IEND, and
    // 12 bytes for each IDAT chunk.
    const std::size_t chunks = stream.size() / png_idat_chunk_limit + 1;
    try {
      file.reserve(8 + 25 + 12 + 8 + comment.size() + stream.size() + 12 * chunks + 12);
    } catch (const std::bad_alloc&) {
      return {PngError::out_of_memory};
    }
  }
  MemoryOutput output {&file, false};
  MessageSink sink {&messages};
  encoded = encoded && encode_png(&output, &info, stream.data(), stream.size(), comment.c_str(), &sink);
  state.trim();
  if (!encoded) {
    file.clear();
    return {output.failed ? PngError::out_of_memory : PngError::encode_failed};
  }
  return {};
}

PngFailure write_png_image(const std::string& path, const PngImageInfo& info, PngRows rows,
                           const std::string& comment, PngMessages& messages, const PngEncoding& encoding) {
  std::vector<std::uint8_t> file;
  if (const PngFailure failure = encode_png_image(info, std::move(rows), comment, encoding, file, messages))
    return failure;
  const std::span<const std::byte> pieces[] = {std::as_bytes(std::span(file))};
  if (const platform::FileFailure written = platform::write_file_safely(path, pieces))
    return {PngError::cannot_write, written.error};
  return {};
}

}  // namespace morvet
