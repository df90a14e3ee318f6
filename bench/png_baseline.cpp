// The yardstick of the batch benchmark: only the libpng calls a height-map
// conversion cannot do without, with libpng's default settings, on the same
// images the tool writes and reads. Whatever the tool costs beyond this is
// its own.
//
//   png_baseline raw   <list>   each X.png of the list into X.png.raw (set-up)
//   png_baseline edit  <list>   moves the first channel of every pixel by one (set-up)
//   png_baseline write <list>   each X.png.raw into X.png.base as a PNG with its comment
//   png_baseline read  <list>   each X.png read in full, rows dropped
//
// A list names one PNG path per line. A .raw file is a small header (width,
// height, bit depth, colour type, comment length), the comment and the rows.
#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Image {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bit_depth = 0;
  int color_type = 0;
  std::string comment;
  std::vector<std::vector<png_byte>> rows;
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "png_baseline: %s\n", what.c_str());
  std::exit(1);
}

// libpng may jump back into these, so everything they change after setjmp
// (the image, the row pointers) belongs to the caller.
bool read_png(const std::string& path, Image& image, std::vector<png_bytep>& pointers) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return false;
  }
  png_init_io(png, file);
  png_read_info(png, info);
  image.width = png_get_image_width(png, info);
  image.height = png_get_image_height(png, info);
  image.bit_depth = png_get_bit_depth(png, info);
  image.color_type = png_get_color_type(png, info);
  png_read_update_info(png, info);
  png_textp text = nullptr;
  int texts = 0;
  png_get_text(png, info, &text, &texts);
  for (int i = 0; i < texts; ++i)
    if (std::strcmp(text[i].key, "Comment") == 0) image.comment = text[i].text;
  image.rows.assign(image.height, std::vector<png_byte>(png_get_rowbytes(png, info)));
  for (auto& row : image.rows) pointers.push_back(row.data());
  png_read_image(png, pointers.data());
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  return true;
}

bool write_png(const std::string& path, Image& image, std::vector<png_bytep>& pointers) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  for (auto& row : image.rows) pointers.push_back(row.data());
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, image.width, image.height, image.bit_depth, image.color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  char key[] = "Comment";
  png_text text {};
  text.compression = PNG_TEXT_COMPRESSION_NONE;
  text.key = key;
  text.text = image.comment.data();
  png_set_text(png, info, &text, 1);
  png_write_info(png, info);
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(file) == 0;
}

void save_raw(const std::string& path, const Image& image) {
  std::ofstream out(path, std::ios::binary);
  const std::uint32_t fields[] = {image.width, image.height, static_cast<std::uint32_t>(image.bit_depth),
                                  static_cast<std::uint32_t>(image.color_type),
                                  static_cast<std::uint32_t>(image.comment.size())};
  out.write(reinterpret_cast<const char*>(fields), sizeof fields);
  out.write(image.comment.data(), static_cast<std::streamsize>(image.comment.size()));
  for (const auto& row : image.rows) out.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size()));
  if (!out) fail("cannot write " + path);
}

Image load_raw(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) fail("cannot open " + path);
  std::uint32_t fields[5];
  Image image;
  bool ok = std::fread(fields, sizeof fields, 1, file) == 1;
  if (ok) {
    image.width = fields[0];
    image.height = fields[1];
    image.bit_depth = static_cast<int>(fields[2]);
    image.color_type = static_cast<int>(fields[3]);
    image.comment.resize(fields[4]);
    ok = fields[4] == 0 || std::fread(image.comment.data(), fields[4], 1, file) == 1;
    const std::size_t channels = (image.color_type & 2 ? 3 : 1) + (image.color_type & 4 ? 1 : 0);
    const std::size_t row_bytes = image.width * channels * static_cast<std::size_t>(image.bit_depth) / 8;
    image.rows.assign(image.height, std::vector<png_byte>(row_bytes));
    for (auto& row : image.rows) ok = ok && std::fread(row.data(), row.size(), 1, file) == 1;
  }
  std::fclose(file);
  if (!ok) fail("cannot read " + path);
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) fail("usage: png_baseline raw|edit|write|read <list>");
  const std::string mode = argv[1];
  std::ifstream list(argv[2]);
  std::size_t count = 0;
  for (std::string path; std::getline(list, path);) {
    if (path.empty()) continue;
    Image image;
    std::vector<png_bytep> pointers;
    if (mode == "write") {
      image = load_raw(path + ".raw");
      if (!write_png(path + ".base", image, pointers)) fail("cannot write " + path + ".base");
    } else {
      if (!read_png(path, image, pointers)) fail("cannot read " + path);
      if (mode == "raw") save_raw(path + ".raw", image);
      if (mode == "edit") {
        // One channel of every pixel off by one, as after a light touch in an editor.
        const std::size_t step = image.rows.empty() ? 1 : image.rows[0].size() / image.width;
        for (auto& row : image.rows)
          for (std::size_t at = 0; at < row.size(); at += step) row[at] = static_cast<png_byte>(row[at] ^ 1);
        pointers.clear();
        if (!write_png(path, image, pointers)) fail("cannot write " + path);
      }
    }
    ++count;
  }
  if (count == 0) fail("empty list");
  return 0;
}
