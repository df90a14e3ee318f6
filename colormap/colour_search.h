// Internal to colormap/: the search tree that build_colour_lut attaches.
#pragma once

#include <cstdint>

#include "colormap/colour_lut.h"

namespace morvet {

ColourSearchTree build_colour_search_tree(const std::uint8_t* rgb, std::int32_t count);

}  // namespace morvet
