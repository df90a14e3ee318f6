// Numbers in messages and in the texts GIS tools read, as the C format
// "%.17g" writes them but whatever the locale: every double reads back as
// itself.
#pragma once

#include <charconv>
#include <iterator>
#include <string>

namespace morvet {

inline std::string digits17(double value) {
  char text[32];
  return std::string(text, std::to_chars(text, std::end(text), value, std::chars_format::general, 17).ptr);
}

}  // namespace morvet
