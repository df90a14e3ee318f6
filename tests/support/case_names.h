// The convention of every case table: a row derives from NamedCase, whose
// name prints in gtest's output and, through case_name, names the test.
#pragma once

#include <concepts>
#include <ostream>
#include <string>

namespace morvet::test_support {

struct NamedCase {
  const char* name = "";
};

// Found by argument-dependent lookup for every row that derives from
// NamedCase; more constrained than gtest's own, so it is the one taken.
template <typename Case>
  requires std::derived_from<Case, NamedCase>
void PrintTo(const Case& row, std::ostream* out) {
  *out << row.name;
}

// INSTANTIATE_TEST_SUITE_P(..., ValuesIn(table), case_name)
inline constexpr auto case_name = [](const auto& info) { return std::string(info.param.name); };

}  // namespace morvet::test_support
