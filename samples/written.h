// What the sample writers return: nothing on success, else what failed, for
// the caller to report (a test's failure message, the generator's error line).
#pragma once

#include <string>

namespace morvet::sample {

struct Written {
  std::string failure;  // empty when everything was written
  explicit operator bool() const { return failure.empty(); }
};

}  // namespace morvet::sample
