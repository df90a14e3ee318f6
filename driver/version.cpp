/*
 * Answers a lone --version argument; argc is compared before argv[1] is read, and the build stops
 * when MORVET_VERSION is not defined.
 */
#include "driver/version.h"

#include <cstdio>
#include <cstring>

#include "png/png_version.h"

#ifndef MORVET_VERSION
#error "MORVET_VERSION comes from project() in the top-level CMakeLists.txt"
#endif

namespace morvet {

bool is_version_request(int argc, const char* const* argv) {
  return argc == 2 && std::strcmp(argv[1], "--version") == 0;
}

void print_version() {
  std::printf("morvet %s (libpng %s)\n", MORVET_VERSION, libpng_runtime_version().c_str());
}

}  // namespace morvet
