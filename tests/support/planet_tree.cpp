/*
 * Produces the input files of tests and condenses what a run left behind into short texts. Tile
 * bytes start from a header and a counting pattern, then reach the disk either joined by hand and
 * written raw, or through the product's tile writer. The writing helpers throw on failure, while
 * the summaries put a missing or damaged file into the returned text, so a failed comparison shows
 * what was found. The export check builds on the PNG summary and adds the side file.
 */
#include "support/planet_tree.h"

#include <png.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "support/expected_text.h"

namespace morvet::test_support {

namespace fs = std::filesystem;

PlanetTree::PlanetTree() {
  // `folder_` is already constructed here, and create_directories also makes the "planet" level
  // between it and the layer folder.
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
  // Each factor is widened before multiplying, so the product is not computed in 32-bit signed
  // arithmetic. A 3x2 tile of type -16 has two-byte samples and gives 3 * 2 * 2 = 12 bytes.
  const std::size_t count = static_cast<std::size_t>(header.width) * static_cast<std::size_t>(header.height) *
                            tile_sample_bytes(header.type);
  std::vector<std::uint8_t> data(count);
  // The cast wraps at 256: index 254 gives 255, index 255 gives 0 and index 256 gives 1, so
  // neighbours still differ in longer data.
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
  // Closing before the check flushes the buffer, so a write that fails only at that point is
  // caught too; the destructor would swallow it.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_tile(const fs::path& path, const ElevationTileHeader& header, const std::vector<std::uint8_t>& data) {
  fs::create_directories(path.parent_path());
  // A result that tests true means the write failed.
  if (write_elevation_tile(path.string(), header, data)) throw std::runtime_error("cannot write " + path.string());
}

void write_tile(const fs::path& path, const ElevationTileHeader& header) {
  write_tile(path, header, sample_data(header));
}

void write_gray_png(const fs::path& path, std::uint32_t width, std::uint32_t height) {
  fs::create_directories(path.parent_path());
  // libpng's simplified API needs the structure zeroed and its version set before the first call.
  png_image image {};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_LINEAR_Y;
  std::vector<png_uint_16> pixels(static_cast<std::size_t>(width) * height);
  // Values wrap at 16 bits: pixel 15 is 61485, pixel 16 is 65584 - 65536 = 48. The factor is odd,
  // so no value repeats within the first 65536 pixels.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<png_uint_16>(i * 4099);
  // The first 0 keeps 16-bit output instead of converting to 8 bits, the second lets libpng work
  // out the row stride. A return of 0 means failure, with the reason in `image.message`.
  if (png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr) == 0)
    throw std::runtime_error("cannot write " + path.string() + ": " + image.message);
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string png_summary(const fs::path& path) {
  if (!fs::is_regular_file(path)) return "no file at " + path.string();
  png_image image {};
  image.version = PNG_IMAGE_VERSION;
  // This reads only the header and sets `format` to match the file. Leaving that field unchanged
  // makes the later decoding use the file's own layout, which the summary reports.
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return std::string("not a PNG: ") + image.message;
  std::string summary = std::to_string(image.width) + "x" + std::to_string(image.height);
  summary += (image.format & PNG_FORMAT_FLAG_COLOR) != 0 ? " colour" : " gray";
  if ((image.format & PNG_FORMAT_FLAG_ALPHA) != 0) summary += " with alpha";
  summary += (image.format & PNG_FORMAT_FLAG_LINEAR) != 0 ? " 16-bit" : " 8-bit";
  // Decoding every row catches a file cut short or with a corrupt stream.
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) == 0)
    return summary + ", but unreadable: " + image.message;
  return summary;
}

std::string tile_summary(const fs::path& path) {
  if (!fs::is_regular_file(path)) return "no file at " + path.string();
  const std::vector<std::uint8_t> bytes = read_bytes(path);
  // The fixed-size span below needs a full header's worth of bytes, so shorter files must leave
  // here.
  if (bytes.size() < tile_header_bytes) return "only " + std::to_string(bytes.size()) + " bytes";
  const ElevationTileHeader header = decode_tile_header(std::span<const std::uint8_t, tile_header_bytes>(
      bytes.data(), tile_header_bytes));
  const std::size_t expected = tile_header_bytes + static_cast<std::size_t>(header.width) *
                                                       static_cast<std::size_t>(header.height) *
                                                       tile_sample_bytes(header.type);
  // Only the first three characters of the id are used, so "ELE1" appears as "ELE".
  std::string summary = std::string(header.id, 3) + " " + std::to_string(header.width) + "x" +
                        std::to_string(header.height) + " type " + std::to_string(header.type);
  // Both a truncated file and one with trailing bytes get this suffix, so an exact match with the
  // short form also proves the length.
  if (bytes.size() != expected) summary += ", but " + std::to_string(bytes.size()) + " bytes";
  return summary;
}

std::string export_outcome(const fs::path& png, const std::vector<std::uint8_t>& placed) {
  const fs::path side = png.string() + ".hdr";
  const bool has_side = fs::exists(side);
  // The early answers apply only without a side file; a leftover one always leads to the full
  // comparison below, even when the PNG is missing or untouched.
  if (!has_side) {
    if (!fs::exists(png)) return "absent";
    if (fs::is_directory(png)) return fs::is_empty(png) ? "directory" : "directory with contents";
    // With the default empty `placed`, an empty file at the PNG path also counts as "placed".
    if (read_bytes(png) == placed) return "placed";
  }
  const std::string summary = png_summary(png);
  // A missing side file yields an empty record, which cannot equal the expected one, so a good PNG
  // alone is described rather than called "exported".
  const std::vector<std::uint8_t> bytes = has_side ? read_bytes(side) : std::vector<std::uint8_t> {};
  const std::string record(bytes.begin(), bytes.end());
  if (summary == "3x2 colour 8-bit" && record == test_tile_record) return "exported";
  std::string description = "PNG: ";
  description += summary;
  description += has_side ? "; side file: '" + record + "'" : std::string("; no side file");
  return description;
}

}  // namespace morvet::test_support
