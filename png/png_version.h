// The libpng the program runs with, which may be newer than the one it was
// built against.
#pragma once

#include <string>

namespace morvet {

// The loaded library's version text, e.g. "1.6.39".
std::string libpng_runtime_version();

}  // namespace morvet
