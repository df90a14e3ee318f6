#include "png/png_image.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/safe_write.h"

namespace morvet {
namespace {

constexpr std::size_t comment_capacity = 1024;  // 1023 characters and the terminator

enum class ReadStatus { ok, decode_failed, too_large, out_of_memory };

// What the decoder hands back. Plain data only: it is filled inside the
// setjmp region and read by the cleanup after a jump.
struct DecodedImage {
  PngImageInfo info;
  std::uint8_t** rows = nullptr;  // new[] array of new[] rows
  std::uint32_t rows_allocated = 0;
  bool has_comment = false;
  char comment[comment_capacity] = {};
};

// libpng sizes some buffers from a chunk's length field before reading the
// chunk (and clears them), so a few hostile bytes could cost gigabytes; its
// real needs, even for the widest image it accepts, stay far below this.
constexpr png_alloc_size_t libpng_allocation_limit = png_alloc_size_t{64} << 20;

png_voidp limited_malloc(png_structp, png_alloc_size_t size) {
  return size <= libpng_allocation_limit ? std::malloc(size) : nullptr;
}

void limited_free(png_structp, png_voidp memory) { std::free(memory); }

void release_rows(std::uint8_t** rows, std::uint32_t count) {
  if (rows == nullptr) return;
  for (std::uint32_t i = 0; i < count; ++i) delete[] rows[i];
  delete[] rows;
}

// Each row costs its bytes plus its pointer; no product is formed before the
// division shows it stays below the limit.
bool row_set_fits(std::uint64_t height, std::uint64_t row_bytes) {
  if (row_bytes > png_row_set_limit) return false;
  return height <= png_row_set_limit / (row_bytes + sizeof(std::uint8_t*));
}

// Every text chunk seen so far is walked, so the last exact "Comment" wins.
void take_comment(png_structp png, png_infop png_info, DecodedImage& image) {
  png_textp text = nullptr;
  int count = 0;
  png_get_text(png, png_info, &text, &count);
  for (int i = 0; i < count; ++i) {
    if (text[i].key == nullptr || std::strcmp(text[i].key, "Comment") != 0) continue;
    const char* source = text[i].text != nullptr ? text[i].text : "";
    std::size_t length = 0;
    while (length < comment_capacity - 1 && source[length] != '\0') ++length;
    std::memcpy(image.comment, source, length);
    image.comment[length] = '\0';
    image.has_comment = true;
  }
}

// Runs below decode_png's setjmp: a libpng error unwinds this frame by
// longjmp, so nothing here may need a destructor.
ReadStatus read_steps(png_structp png, png_infop png_info, std::FILE* stream, DecodedImage* image) {
  png_init_io(png, stream);
  png_set_sig_bytes(png, 0);
  png_read_info(png, png_info);
  image->info.width = png_get_image_width(png, png_info);
  image->info.height = png_get_image_height(png, png_info);
  image->info.bit_depth = png_get_bit_depth(png, png_info);
  image->info.color_type = png_get_color_type(png, png_info);
  // No transformation is requested: rows stay in the file's own layout.
  png_read_update_info(png, png_info);
  take_comment(png, png_info, *image);

  const std::size_t row_bytes = png_get_rowbytes(png, png_info);
  const std::uint32_t height = image->info.height;
  if (!row_set_fits(height, row_bytes)) return ReadStatus::too_large;
  image->info.row_bytes = static_cast<std::uint32_t>(row_bytes);

  image->rows = new (std::nothrow) std::uint8_t*[height];
  if (image->rows == nullptr) return ReadStatus::out_of_memory;
  for (std::uint32_t i = 0; i < height; ++i) {
    image->rows[i] = new (std::nothrow) std::uint8_t[row_bytes];
    if (image->rows[i] == nullptr) return ReadStatus::out_of_memory;
    // libpng keeps the spare bits after the last packed pixel as it finds them;
    // clearing only this byte leaves untouched pages of a short file unmapped.
    image->rows[i][row_bytes - 1] = 0;
    image->rows_allocated = i + 1;
  }
  // Interlaced files are de-interlaced by libpng itself (after a warning).
  png_read_image(png, image->rows);
  return ReadStatus::ok;
}

// Owns the reader's error return point; every outcome, a jump included,
// passes the one cleanup below.
ReadStatus decode_png(std::FILE* stream, DecodedImage* image) {
  // Default error and warning handlers; only the allocator is ours.
  png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr, nullptr,
                                             limited_malloc, limited_free);
  if (png == nullptr) return ReadStatus::out_of_memory;
  png_infop png_info = png_create_info_struct(png);
  if (png_info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return ReadStatus::out_of_memory;
  }
  volatile ReadStatus status = ReadStatus::decode_failed;
  if (setjmp(png_jmpbuf(png)) == 0) status = read_steps(png, png_info, stream, image);

  png_destroy_read_struct(&png, &png_info, nullptr);
  if (status != ReadStatus::ok) {
    release_rows(image->rows, image->rows_allocated);
    image->rows = nullptr;
    image->rows_allocated = 0;
  }
  return status;
}

bool adopt_rows(DecodedImage& image, PngRows& rows) {
  try {
    rows.reserve(image.info.height);
  } catch (const std::bad_alloc&) {
    release_rows(image.rows, image.rows_allocated);
    return false;
  }
  for (std::uint32_t i = 0; i < image.rows_allocated; ++i) rows.emplace_back(image.rows[i]);
  delete[] image.rows;
  image.rows = nullptr;
  image.rows_allocated = 0;
  return true;
}

// Runs below encode_png's setjmp; same rule as read_steps.
void write_steps(png_structp png, png_infop png_info, std::FILE* stream, const PngImageInfo* info,
                 std::uint8_t** rows, const char* comment) {
  png_init_io(png, stream);
  png_set_IHDR(png, png_info, info->width, info->height, info->bit_depth, info->color_type,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  char keyword[] = "Comment";
  png_text text{};
  text.compression = PNG_TEXT_COMPRESSION_NONE;
  text.key = keyword;
  text.text = const_cast<char*>(comment);  // libpng copies the text and never writes to it
  png_set_text(png, png_info, &text, 1);
  png_write_info(png, png_info);
  png_write_image(png, rows);
  // No info structure here, so IEND directly follows the image data.
  png_write_end(png, nullptr);
}

// Owns the writer's error return point.
bool encode_png(std::FILE* stream, const PngImageInfo* info, std::uint8_t** rows, const char* comment) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop png_info = png_create_info_struct(png);
  if (png_info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  volatile bool written = false;
  if (setjmp(png_jmpbuf(png)) == 0) {
    write_steps(png, png_info, stream, info, rows, comment);
    written = true;
  }
  png_destroy_write_struct(&png, &png_info);
  return written;
}

void report_read_failure(ReadStatus status, const std::string& path, const PngImageInfo& info) {
  switch (status) {
    case ReadStatus::too_large:
      std::printf("error: image %s is too large (%ux%u, more than %llu bytes of rows)\n", path.c_str(),
                  info.width, info.height, static_cast<unsigned long long>(png_row_set_limit));
      break;
    case ReadStatus::out_of_memory:
      std::printf("error: not enough memory to read PNG file %s\n", path.c_str());
      break;
    default:
      std::printf("error: unable to read PNG file %s\n", path.c_str());
      break;
  }
}

}  // namespace

bool read_png_image(const std::string& path, PngImageInfo& info, PngRows& rows, std::string& comment) {
  rows.clear();
  std::FILE* stream = std::fopen(path.c_str(), "rb");
  if (stream == nullptr) {
    std::printf("error: unable to open file %s, error %d\n", path.c_str(), errno);
    return false;
  }
  DecodedImage image;
  ReadStatus status = decode_png(stream, &image);
  std::fclose(stream);
  if (status == ReadStatus::ok && !adopt_rows(image, rows)) status = ReadStatus::out_of_memory;
  if (status != ReadStatus::ok) {
    report_read_failure(status, path, image.info);
    return false;
  }
  info = image.info;
  if (image.has_comment) comment = image.comment;
  return true;
}

bool write_png_image(const std::string& path, const PngImageInfo& info, PngRows rows, const std::string& comment) {
  bool rows_complete = rows.size() == info.height;
  for (const PngRow& row : rows) rows_complete = rows_complete && row != nullptr;
  std::unique_ptr<std::uint8_t*[]> pointers(new (std::nothrow) std::uint8_t*[rows.size()]);
  if (!rows_complete || pointers == nullptr) {
    std::printf("error: unable to write PNG file %s\n", path.c_str());
    return false;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) pointers[i] = rows[i].get();

  platform::SafeWrite output;
  int error = 0;
  if (!platform::safe_write_begin(path, output, error)) {
    std::printf("error: unable to write file %s, error %d\n", path.c_str(), error);
    return false;
  }
  if (!encode_png(output.stream, &info, pointers.get(), comment.c_str())) {
    platform::safe_write_abort(output);
    std::printf("error: unable to write PNG file %s\n", path.c_str());
    return false;
  }
  if (!platform::safe_write_commit(output, error)) {
    std::printf("error: unable to write file %s, error %d\n", path.c_str(), error);
    return false;
  }
  return true;
}

}  // namespace morvet
