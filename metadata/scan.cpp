#include "metadata/scan.h"

#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <limits>

namespace morvet {
namespace {

// The numbers of a record are read as in the "C" locale whatever locale the
// host program has set: a decimal comma must not make records unreadable.
locale_t c_locale() {
  static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool convert(const char*& input, double* target) {
  char* end = nullptr;
  // Out-of-range values come back as infinity or zero, as scanf delivers them.
  const double value = ::strtod_l(input, &end, c_locale());
  if (end == input) return false;
  *target = value;
  input = end;
  return true;
}

bool convert(const char*& input, std::int32_t* target) {
  char* end = nullptr;
  errno = 0;
  const long value = ::strtol_l(input, &end, 10, c_locale());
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
