// PNGs that are small on disk and large in memory, as a hostile or careless
// source may be: every sample is zero, so the image data deflates about a
// thousandfold. For the tests and benchmarks of memory limits.
#pragma once

#include <cstdint>
#include <string>

#include "samples/written.h"

namespace morvet::sample {

// A 16-bit gray (or, with `rgba`, 16-bit RGBA) PNG of width x height zero
// samples at `path`, made without ever holding the image; what failed when
// it could not be written.
Written write_inflating_png(const std::string& path, std::uint32_t width, std::uint32_t height, bool rgba = false);

}  // namespace morvet::sample
