// make_inflating_png <path> <width> <height>: a 16-bit gray PNG of zeros
// that is a thousand times larger in memory than on disk.
#include <cstdio>
#include <cstdlib>

#include "samples/inflating_png.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: make_inflating_png <path> <width> <height>\n");
    return 2;
  }
  const auto width = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const auto height = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
  if (const morvet::sample::Written written = morvet::sample::write_inflating_png(argv[1], width, height); !written) {
    std::fprintf(stderr, "make_inflating_png: %s\n", written.failure.c_str());
    return 1;
  }
  return 0;
}
