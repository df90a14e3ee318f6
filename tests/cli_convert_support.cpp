/*
 * Turns plain sample lists into tile bytes and PNG files and reads a run's output back for the
 * tests to compare. PNGs go through the product's own writer and reader, with pngcheck run on the
 * file in both directions as a second opinion. A bad tile or PNG met while reading is recorded as
 * a test failure and yields no value, whereas a refused write throws. The functions share no
 * state, so they can be called in any order.
 */
#include "cli_convert_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "support/run_process.h"

namespace morvet::test_support {

namespace fs = std::filesystem;

std::vector<std::uint8_t> pack_samples(std::int32_t type, const std::vector<std::int32_t>& values) {
  std::vector<std::uint8_t> data;
  for (const std::int32_t value : values) {
    const auto bits = static_cast<std::uint32_t>(value);
    data.push_back(static_cast<std::uint8_t>(bits & 0xFF));
    // Low byte first: as int16, -2 becomes FE FF. Any other type keeps just the low byte, so 256
    // would be stored as 0.
    if (type == tile_type_int16) data.push_back(static_cast<std::uint8_t>((bits >> 8) & 0xFF));
  }
  return data;
}

std::vector<std::int32_t> unpack_samples(std::int32_t type, const std::vector<std::uint8_t>& data) {
  std::vector<std::int32_t> values;
  if (type == tile_type_int16) {
    // Stopping at i + 1 leaves out an odd last byte instead of reading past the end. The int16
    // cast restores the sign: FE FF is 0xFFFE, which gives -2.
    for (std::size_t i = 0; i + 1 < data.size(); i += 2)
      values.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(data[i] | (data[i + 1] << 8))));
  } else {
    values.assign(data.begin(), data.end());
  }
  return values;
}

std::optional<TileFile> read_tile_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "no tile at " << path;
    return std::nullopt;
  }
  const std::vector<std::uint8_t> bytes {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The slices and the fixed-size span below need a full header, so a short file has to leave
  // here.
  if (bytes.size() < tile_header_bytes) {
    ADD_FAILURE() << path << " holds only " << bytes.size() << " bytes";
    return std::nullopt;
  }
  TileFile tile;
  tile.header_bytes.assign(bytes.begin(), bytes.begin() + tile_header_bytes);
  tile.data.assign(bytes.begin() + tile_header_bytes, bytes.end());
  tile.header = decode_tile_header(std::span<const std::uint8_t, tile_header_bytes>(bytes.data(), tile_header_bytes));
  return tile;
}

::testing::AssertionResult pngcheck_accepts(const std::vector<fs::path>& files) {
  // With sh -c, the word after the script becomes $0, so the files start at $1 and "$@" keeps a
  // path with blanks in one piece. Because of exec, the exit status is that of pngcheck itself.
  std::vector<std::string> arguments {"-c", "exec pngcheck \"$@\"", "pngcheck"};
  for (const fs::path& file : files) arguments.push_back(file.string());
  const ProcessResult result = run_program("/bin/sh", fs::temp_directory_path(), arguments);
  // One "OK: <file> (...)" line per file, and for several files a summary
  // after a blank line; nothing else on a clean pass.
  const std::string summary = "No errors were detected in " + std::to_string(files.size()) + " of the " +
                              std::to_string(files.size()) + " files tested.";
  std::istringstream lines(result.out);
  std::size_t ok = 0;
  bool other = !result.err.empty();
  for (std::string line; std::getline(lines, line);) {
    // For a single file no summary is expected, so even a blank line counts as a complaint.
    if (line.rfind("OK: ", 0) == 0) ++ok;
    else if (files.size() < 2 || (!line.empty() && line != summary)) other = true;
  }
  if (result.exit_status == 0 && ok == files.size() && !other) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "pngcheck (exit status " << result.exit_status << "):\n"
                                       << result.out << result.err;
}

std::optional<PngFile> read_png_file(const fs::path& path) {
  // A rejection here fails the test but does not stop the read, so a value can still come back.
  EXPECT_TRUE(pngcheck_accepts({path}));
  PngFile file;
  PngImage image;
  PngMessages messages;
  // A true result means failure, here and from the writer.
  if (read_png_image(path.string(), image, messages)) {
    ADD_FAILURE() << "cannot read the PNG " << path;
    return std::nullopt;
  }
  file.info = image.info;
  file.comment = image.comment;
  file.has_comment = image.has_comment;
  for (const PngRow& row : image.rows) file.rows.emplace_back(row.get(), row.get() + file.info.row_bytes);
  return file;
}

void write_png_file(const fs::path& path, const PngImageInfo& info, const std::vector<std::vector<std::uint8_t>>& rows,
                    const std::string& comment) {
  fs::create_directories(path.parent_path());
  PngRows owned;
  for (const std::vector<std::uint8_t>& row : rows) {
    owned.push_back(new_png_row(row.size()));
    std::copy(row.begin(), row.end(), owned.back().get());
  }
  PngMessages messages;
  // The rows are moved into the writer, so `owned` must not be used after this call.
  if (write_png_image(path.string(), info, std::move(owned), comment, messages))
    throw std::runtime_error("cannot write " + path.string());
  EXPECT_TRUE(pngcheck_accepts({path}));
}

TileMetadata good_png_record() {
  TileMetadata record;
  record.vmin = -100;
  record.vmax = 100;
  record.scale = 1.0;
  record.type = -16;
  record.colormap = Colormap::Grayscale;
  return record;
}

void write_two_by_two_png(const fs::path& path, const std::string& comment) {
  // Taken high byte first, as PNG stores 16-bit samples, the rows are 0x0000 0x8000 and 0xFFFF
  // 0x1234.
  write_png_file(path, {2, 2, 16, 0}, {{0, 0, 0x80, 0}, {0xFF, 0xFF, 0x12, 0x34}}, comment);
}

std::optional<std::string> file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string record_token(std::string_view record, std::string_view key) {
  const std::string prefix = std::string(key) + "=";
  std::size_t at = record.find(prefix);
  // Keys are whole words: "vmin=" must not be found inside "latmin=".
  while (at != std::string_view::npos && at != 0 && record[at - 1] != ' ') at = record.find(prefix, at + 1);
  // A missing key and a key with an empty value both give an empty string.
  if (at == std::string_view::npos) return {};
  const std::size_t begin = at + prefix.size();
  const std::size_t end = record.find(' ', begin);
  return std::string(record.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
}

Elevations own_elevations(std::int32_t type, const std::vector<std::int32_t>& samples, bool modification_layer,
                          double scale, double offset) {
  const bool wide = type == tile_type_int16;
  const std::int32_t no_data = wide ? 32767 : 255;
  // Both extremes start at the opposite end of the range, so the first counted sample replaces
  // them. If nothing counts they stay there, leaving the minimum above the maximum for a positive
  // scale.
  std::int32_t minimum = wide ? 32767 : 255;
  std::int32_t maximum = wide ? -32768 : 0;
  double sum = 0.0;
  double count = 0.0;
  for (const std::int32_t sample : samples) {
    // Outside a modification layer the no-data value is an ordinary height and counts.
    if (modification_layer && sample == no_data) continue;
    minimum = std::min(minimum, sample);
    maximum = std::max(maximum, sample);
    sum += sample;
    count += 1.0;
  }
  // Samples 10, 32767 and 20 in an int16 modification layer, with scale 0.5 and offset 100, give
  // 105, 107.5 and 110.
  return {minimum * scale + offset, (sum / count) * scale + offset, maximum * scale + offset};
}

bool same_double(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  // Comparing bytes tells 0.0 from -0.0, which == would treat as equal.
  return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace morvet::test_support
