// A scanf-style matcher that cannot overflow: numbers go through strtod and
// strtol, and an integer outside 32 bits is a mismatch instead of undefined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

namespace morvet {

// "%lf" fills a double, "%d" a 32-bit integer.
using ScanTarget = std::variant<double*, std::int32_t*>;

// Matches `input` (zero-terminated) against `format` as scanf would: other
// characters match themselves, a blank matches any run of white space (none
// included), a conversion skips white space first. Returns the number of
// conversions made before the first mismatch; targets past it are untouched.
std::size_t scan_text(const char* input, std::string_view format, std::span<const ScanTarget> targets);

}  // namespace morvet
