#include "metadata/scan.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

namespace morvet {
namespace {

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool convert(const char*& input, double* target) {
  char* end = nullptr;
  // Out-of-range values come back as infinity or zero, as scanf delivers them.
  const double value = std::strtod(input, &end);
  if (end == input) return false;
  *target = value;
  input = end;
  return true;
}

bool convert(const char*& input, std::int32_t* target) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(input, &end, 10);
  if (end == input || errno == ERANGE) return false;
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
    return false;
  *target = static_cast<std::int32_t>(value);
  input = end;
  return true;
}

}  // namespace

std::size_t scan_text(const char* input, std::string_view format, std::span<const ScanTarget> targets) {
  std::size_t converted = 0;
  std::size_t at = 0;
  while (at < format.size()) {
    const char wanted = format[at];
    if (is_blank(wanted)) {
      while (is_blank(*input)) ++input;
      ++at;
    } else if (wanted == '%') {
      if (converted == targets.size()) break;
      const bool ok = std::visit([&](auto* target) { return convert(input, target); }, targets[converted]);
      if (!ok) break;
      ++converted;
      at += format.substr(at, 3) == "%lf" ? 3 : 2;
    } else {
      if (*input != wanted) break;
      ++input;
      ++at;
    }
  }
  return converted;
}

}  // namespace morvet
