#include "png/png_version.h"

#include <png.h>

namespace morvet {

std::string libpng_runtime_version() {
  // The structure argument is unused by libpng; null asks the library itself.
  const char* version = png_get_libpng_ver(nullptr);
  return version != nullptr ? version : "unknown";
}

}  // namespace morvet
