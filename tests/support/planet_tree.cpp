#include "support/planet_tree.h"

#include <png.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace morvet::test_support {

namespace fs = std::filesystem;

TemporaryFolder::TemporaryFolder() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string pattern = (tmpdir != nullptr && *tmpdir != '\0' ? std::string(tmpdir) : std::string("/tmp")) +
                        "/morvet-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = fs::canonical(pattern);
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

PlanetTree::PlanetTree() {
  fs::create_directories(elev());
  fs::create_directories(elev_mod());
}

ElevationTileHeader tile_header(std::int32_t type, std::int32_t width, std::int32_t height) {
  ElevationTileHeader header;
  header.type = type;
  header.width = width;
  header.height = height;
  return header;
}

std::vector<std::uint8_t> sample_data(const ElevationTileHeader& header) {
  const std::size_t count = static_cast<std::size_t>(header.width) * static_cast<std::size_t>(header.height) *
                            tile_sample_bytes(header.type);
  std::vector<std::uint8_t> data(count);
  for (std::size_t i = 0; i < count; ++i) data[i] = static_cast<std::uint8_t>(i + 1);
  return data;
}

std::vector<std::uint8_t> tile_file_bytes(const ElevationTileHeader& header, const std::vector<std::uint8_t>& data) {
  const auto encoded = encode_tile_header(header);
  std::vector<std::uint8_t> bytes(encoded.size() + data.size());
  std::copy(encoded.begin(), encoded.end(), bytes.begin());
  std::copy(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(encoded.size()));
  return bytes;
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_tile(const fs::path& path, const ElevationTileHeader& header, const std::vector<std::uint8_t>& data) {
  fs::create_directories(path.parent_path());
  if (!write_elevation_tile(path.string(), header, data)) throw std::runtime_error("cannot write " + path.string());
}

void write_tile(const fs::path& path, const ElevationTileHeader& header) {
  write_tile(path, header, sample_data(header));
}

void write_gray_png(const fs::path& path, std::uint32_t width, std::uint32_t height) {
  fs::create_directories(path.parent_path());
  png_image image {};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_LINEAR_Y;
  std::vector<png_uint_16> pixels(static_cast<std::size_t>(width) * height);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<png_uint_16>(i * 4099);
  if (png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr) == 0)
    throw std::runtime_error("cannot write " + path.string() + ": " + image.message);
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace morvet::test_support
