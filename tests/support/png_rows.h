// A decoded image's rows and libpng's messages as plain values, so that two
// decodings of one file compare with EXPECT_EQ and print where they differ.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "png/png_image.h"

namespace morvet::test_support {

inline std::vector<std::vector<std::uint8_t>> rows_of(const PngImage& image) {
  std::vector<std::vector<std::uint8_t>> rows;
  for (const PngRow& row : image.rows) rows.emplace_back(row.get(), row.get() + image.info.row_bytes);
  return rows;
}

inline std::vector<std::pair<bool, std::string>> texts_of(const PngMessages& messages) {
  std::vector<std::pair<bool, std::string>> texts;
  for (const PngMessage& message : messages) texts.emplace_back(message.error, message.text);
  return texts;
}

}  // namespace morvet::test_support
