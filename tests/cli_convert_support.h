// Helpers of the conversion tests: tiles and PNG height-maps built from
// plain sample lists, and the files a run leaves behind, read back through
// the product's own readers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "metadata/tile_metadata.h"
#include "png/png_image.h"
#include "tile/elevation_tile.h"

namespace morvet::test_support {

// Samples in storage order (bottom row first) as the type's sample kind.
std::vector<std::uint8_t> pack_samples(std::int32_t type, const std::vector<std::int32_t>& values);
std::vector<std::int32_t> unpack_samples(std::int32_t type, const std::vector<std::uint8_t>& data);

// A tile file as it lies on disk; the data is whatever follows the header.
struct TileFile {
  ElevationTileHeader header;
  std::vector<std::uint8_t> header_bytes;
  std::vector<std::uint8_t> data;
};
// Fails the test (and gives nothing) when the file is missing or shorter
// than a header.
std::optional<TileFile> read_tile_file(const std::filesystem::path& path);

// Whether pngcheck (an independent checker, found on the PATH) passes every
// file without a complaint; its whole output otherwise.
::testing::AssertionResult pngcheck_accepts(const std::vector<std::filesystem::path>& files);

// A PNG through the product's reader, after pngcheck has passed it; `comment`
// is empty when the file has no Comment chunk, which `has_comment` tells apart.
struct PngFile {
  PngImageInfo info;
  std::vector<std::vector<std::uint8_t>> rows;  // top row first
  std::string comment;
  bool has_comment = false;
};
std::optional<PngFile> read_png_file(const std::filesystem::path& path);

// The record of a 16-bit gray height-map over -100..100 that imports cleanly.
TileMetadata good_png_record();

// Writes rows through the product's writer, creating missing folders, and
// has pngcheck check the file; throws when the writer refuses.
void write_png_file(const std::filesystem::path& path, const PngImageInfo& info,
                    const std::vector<std::vector<std::uint8_t>>& rows, const std::string& comment);

// The 2x2 16-bit gray height-map of the tests, with `comment`; with the text
// of good_png_record() it imports cleanly.
void write_two_by_two_png(const std::filesystem::path& path, const std::string& comment);

// The text of a file, or nothing when it does not exist.
std::optional<std::string> file_text(const std::filesystem::path& path);

// The value text after "<key>=" in a record, up to the next blank.
std::string record_token(std::string_view record, std::string_view key);

// Minimum, mean and maximum in metres of the samples that count, as a tile
// header holds them; the mean is not a number when nothing counts.
struct Elevations {
  double minimum, mean, maximum;
};
Elevations own_elevations(std::int32_t type, const std::vector<std::int32_t>& samples, bool modification_layer,
                          double scale, double offset);

// Doubles equal bit for bit, or both not a number (of either sign).
bool same_double(double a, double b);

}  // namespace morvet::test_support
