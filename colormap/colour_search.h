// The nearest-colour search over a colour table: the table with the search
// structure built over it, the fast search and the plain scan it must agree with.
#pragma once

#include <cstdint>
#include <vector>

namespace morvet {

// Search structure over the distinct colours of a table, built with it.
// Colours sit in Morton order, cut into leaves of eight; a binary tree of
// boxes covers the leaves. A small table also gets a grid of cells, each
// listing the leaves that can hold the nearest colour of a point in the cell,
// in order of their distance from the cell. Either search starts from a hint:
// the entry nearest to the centre of the colour's 32-cube.
struct ColourSearchTree {
  static constexpr int leaf_size = 8;
  struct Node {
    std::uint8_t low[2][3];  // boxes of the two children
    std::uint8_t high[2][3];
    std::int32_t child[2];  // >= 0: node; < 0: leaf ~child
  };
  struct Leaf {
    std::uint8_t low[3];  // box
    std::uint8_t high[3];
    float channel[3][leaf_size];    // R, G, B; the last colour fills unused slots
    std::int32_t entry[leaf_size];  // lowest table index holding each colour
  };
  struct Hint {
    std::uint8_t rgb[3];
    std::int32_t entry;
  };
  std::int32_t root = 0;  // node or ~leaf
  std::vector<Node> nodes;
  std::vector<Leaf> leaves;
  std::vector<Hint> hints;                 // 8 x 8 x 8 cubes, R major
  std::vector<std::int32_t> cell_start;    // octree order; empty when the table has no grid
  std::vector<std::uint32_t> cell_leaves;  // bound << 14 | leaf, ascending per cell
  // Different for every structure built (0 for none): answers remembered for
  // one are never given for another.
  std::uint64_t id = 0;
};

struct ColourLut {
  std::vector<std::uint8_t> rgb;   // R, G, B per entry
  std::int32_t count = 0;          // entries in all
  std::int32_t colormap_size = 0;  // entries before the seven ramps
  ColourSearchTree search;
};

// Index of the first entry among the first `count` at the smallest squared RGB
// distance from rgb[0..2]; raises max_error to that distance. -1 when no entry
// is nearer than 3 * 255^2.
std::int32_t find_nearest_colour(const std::uint8_t* rgb, const ColourLut& table,
                                 std::int32_t count, std::int32_t& max_error);
// The plain linear scan that the fast search must agree with.
std::int32_t find_nearest_colour_scan(const std::uint8_t* rgb, const ColourLut& table,
                                      std::int32_t count, std::int32_t& max_error);

// Builds the search structure over the table's first `count` colours.
ColourSearchTree build_colour_search_tree(const std::uint8_t* rgb, std::int32_t count);

}  // namespace morvet
