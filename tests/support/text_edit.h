// Edits of an example text for tables of malformed records.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace morvet::test_support {

// `text` with its first `from` replaced by `to`; a test failure when the
// example holds no `from`, so that a case cannot silently test the example.
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no '" << from << "' in the example";
    return text;
  }
  return text.replace(at, from.size(), to);
}

// How many times `part` stands in `text`, none overlapping.
inline std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

}  // namespace morvet::test_support
