// Nearest-colour search. Both fast paths answer exactly what the scan
// answers: the lowest index among the entries at the smallest squared
// distance. Each distinct colour is held once, tagged with the lowest index
// that holds it; candidates are compared by (distance, index); and nothing is
// skipped whose lower bound equals the best distance, since it may hold a
// lower index at that distance.
#include "colormap/colour_search.h"

#include "colormap/colormap.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cassert>

namespace morvet {
namespace {

constexpr std::int32_t no_entry_distance = 3 * 255 * 255;
constexpr int leaf_size = ColourSearchTree::leaf_size;
// Each inner node splits on a lower key bit than its parent, so the tree is
// at most 24 nodes deep and a depth-first search keeps at most 25 pending.
constexpr std::size_t max_pending = 32;

// (distance << entry_bits | index): the smaller key is the scan's pick.
constexpr int entry_bits = 20;
static_assert(hue_value16_lut_size < (1 << entry_bits));
constexpr std::int64_t no_entry_key = std::int64_t{no_entry_distance} << entry_bits;

// Grid of 16 x 16 x 16 cells, only for tables of at most grid_max_leaves
// leaves: its lists grow with the table, and the big table does well enough
// with the tree alone.
constexpr int grid_levels = 4;
constexpr std::int32_t grid_max_leaves = 1024;
constexpr int hint_bits = 3;   // hints for 8 x 8 x 8 cubes
constexpr int leaf_bits = 14;  // cell list items: bound << leaf_bits | leaf
static_assert(grid_max_leaves <= (1 << leaf_bits));
static_assert(no_entry_distance < (1 << (32 - leaf_bits)));

using Node = ColourSearchTree::Node;
using Leaf = ColourSearchTree::Leaf;

std::int32_t squared_distance(const std::uint8_t* a, const std::uint8_t* b) {
  const std::int32_t dr = a[0] - b[0];
  const std::int32_t dg = a[1] - b[1];
  const std::int32_t db = a[2] - b[2];
  return db * db + dg * dg + dr * dr;
}

std::int32_t gap(std::int32_t low, std::int32_t high, std::int32_t c) {
  return std::max(std::max(low - c, c - high), 0);
}

// Smallest squared distance from a colour to a box given as low RGB, high RGB.
inline std::int32_t box_distance(const std::uint8_t* low, const std::uint8_t* high,
                                 const std::uint8_t* rgb) {
  const std::int32_t gr = gap(low[0], high[0], rgb[0]);
  const std::int32_t gg = gap(low[1], high[1], rgb[1]);
  const std::int32_t gb = gap(low[2], high[2], rgb[2]);
  return gr * gr + gg * gg + gb * gb;
}

// Spreads the 8 bits of a channel three places apart for a Morton key.
constexpr std::array<std::uint32_t, 256> spread_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t c = 0; c < 256; ++c)
    for (std::uint32_t bit = 0; bit < 8; ++bit) table[c] |= ((c >> bit) & 1u) << (3 * bit);
  return table;
}
constexpr std::array<std::uint32_t, 256> spread = spread_table();

std::uint32_t morton_key(const std::uint8_t* rgb) {
  return spread[rgb[0]] << 2 | spread[rgb[1]] << 1 | spread[rgb[2]];
}

// Entry indices ordered by Morton key, in two passes of 12 bits; stable, so
// equal colours keep index order.
std::vector<std::int32_t> sort_by_key(const std::vector<std::uint32_t>& keys) {
  const std::size_t n = keys.size();
  std::vector<std::int32_t> order(n), scratch(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::int32_t>(i);
  std::vector<std::int32_t> start(4097);
  for (std::uint32_t shift = 0; shift < 24; shift += 12) {
    std::fill(start.begin(), start.end(), 0);
    for (std::int32_t i : order) ++start[((keys[i] >> shift) & 0xfffu) + 1];
    for (std::size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
    for (std::int32_t i : order)
      scratch[static_cast<std::size_t>(start[(keys[i] >> shift) & 0xfffu]++)] = i;
    order.swap(scratch);
  }
  return order;
}

struct TreeBuilder {
  const std::vector<std::uint32_t>& keys;  // distinct, ascending
  const std::vector<std::uint8_t>& colours;
  const std::vector<std::int32_t>& first_entry;
  ColourSearchTree& tree;

  std::int32_t make_leaf(std::int32_t begin, std::int32_t end, std::uint8_t* low,
                         std::uint8_t* high) {
    Leaf leaf;
    const std::uint8_t* first = &colours[3 * static_cast<std::size_t>(begin)];
    std::copy(first, first + 3, leaf.low);
    std::copy(first, first + 3, leaf.high);
    for (int k = 0; k < leaf_size; ++k) {
      const std::int32_t i = std::min(begin + k, end - 1);
      const std::uint8_t* c = &colours[3 * static_cast<std::size_t>(i)];
      for (int a = 0; a < 3; ++a) {
        leaf.channel[a][k] = static_cast<float>(c[a]);
        leaf.low[a] = std::min(leaf.low[a], c[a]);
        leaf.high[a] = std::max(leaf.high[a], c[a]);
      }
      leaf.entry[k] = first_entry[static_cast<std::size_t>(i)];
    }
    std::copy(leaf.low, leaf.low + 3, low);
    std::copy(leaf.high, leaf.high + 3, high);
    tree.leaves.push_back(leaf);
    return ~static_cast<std::int32_t>(tree.leaves.size() - 1);
  }

  // Splits where the highest differing key bit flips, as an octree would, so
  // that boxes stay tight. Returns the subtree's reference; fills its box.
  std::int32_t build(std::int32_t begin, std::int32_t end, std::uint8_t* low, std::uint8_t* high) {
    if (end - begin <= leaf_size) return make_leaf(begin, end, low, high);
    const std::uint32_t top = std::bit_floor(keys[begin] ^ keys[end - 1]);
    const auto split = static_cast<std::int32_t>(
        std::partition_point(keys.begin() + begin, keys.begin() + end,
                             [top](std::uint32_t k) { return (k & top) == 0; }) -
        keys.begin());
    const auto at = static_cast<std::size_t>(tree.nodes.size());
    tree.nodes.emplace_back();
    Node node;
    node.child[0] = build(begin, split, node.low[0], node.high[0]);
    node.child[1] = build(split, end, node.low[1], node.high[1]);
    for (int a = 0; a < 3; ++a) {
      low[a] = std::min(node.low[0][a], node.low[1][a]);
      high[a] = std::max(node.high[0][a], node.high[1][a]);
    }
    tree.nodes[at] = node;
    return static_cast<std::int32_t>(at);
  }
};

// Squared gaps along one axis between a leaf box and the two halves of a
// cell: the smallest (near) and largest (far) for each half.
struct AxisGaps {
  std::int32_t near[2];
  std::int32_t far[2];
};

AxisGaps axis_gaps(std::int32_t low, std::int32_t high, std::int32_t cell_low, std::int32_t half) {
  AxisGaps g;
  for (int h = 0; h < 2; ++h) {
    const std::int32_t from = cell_low + h * half;
    const std::int32_t to = from + half - 1;
    const std::int32_t near = std::max(std::max(low - to, from - high), 0);
    const std::int32_t far = std::max(high - from, to - low);
    g.near[h] = near * near;
    g.far[h] = far * far;
  }
  return g;
}

// For the `count` leaves listed for a cell at `corner`, each leaf's smallest
// distance to each of the eight sub-cells of side `half` (in `near`, eight
// per leaf) and, per sub-cell, the smallest largest-distance to any of them.
std::array<std::int32_t, 8> sub_cell_distances(const ColourSearchTree& tree, const std::uint32_t* items,
                                               std::size_t count, const std::array<std::int32_t, 3>& corner,
                                               std::int32_t half, std::vector<std::int32_t>& near) {
  near.resize(8 * count);
  std::array<std::int32_t, 8> reach;
  reach.fill(no_entry_distance);
  for (std::size_t i = 0; i < count; ++i) {
    const Leaf& leaf = tree.leaves[static_cast<std::size_t>(items[i])];
    AxisGaps g[3];
    for (int a = 0; a < 3; ++a) g[a] = axis_gaps(leaf.low[a], leaf.high[a], corner[a], half);
    for (int o = 0; o < 8; ++o) {
      const int r = o >> 2, gr = o >> 1 & 1, b = o & 1;
      near[8 * i + static_cast<std::size_t>(o)] = g[0].near[r] + g[1].near[gr] + g[2].near[b];
      reach[static_cast<std::size_t>(o)] =
          std::min(reach[static_cast<std::size_t>(o)], g[0].far[r] + g[1].far[gr] + g[2].far[b]);
    }
  }
  return reach;
}

// Every point of a cell has a colour within U, the smallest largest-distance
// from the cell to a leaf box, so only leaves whose box comes within U of the
// cell can hold its nearest colour. A sub-cell's U is no larger than its
// cell's and its distances no smaller, and the leaf that gives U stays on the
// cell's list, so each level need only look at the lists of the level above.
// Cells are numbered in octree order, so that the eight sub-cells of cell c
// are 8c to 8c + 7 (octant bits R, G, B) and share their distances per axis.
void build_grid(ColourSearchTree& tree) {
  const auto leaves = static_cast<std::int32_t>(tree.leaves.size());
  // Leaf numbers; at the last level, bound << leaf_bits | leaf.
  std::vector<std::uint32_t> items(static_cast<std::size_t>(leaves));
  for (std::int32_t l = 0; l < leaves; ++l)
    items[static_cast<std::size_t>(l)] = static_cast<std::uint32_t>(l);
  std::vector<std::int32_t> start{0, leaves};
  std::vector<std::array<std::int32_t, 3>> corner{{0, 0, 0}};
  std::vector<std::uint32_t> next_items;
  std::vector<std::int32_t> next_start;
  std::vector<std::array<std::int32_t, 3>> next_corner;
  std::vector<std::int32_t> near;  // per listed leaf, its smallest distance to each sub-cell
  for (int level = 1; level <= grid_levels; ++level) {
    const bool last_level = level == grid_levels;
    const std::int32_t half = 256 >> level;
    next_items.clear();
    next_start.assign(1, 0);
    next_corner.clear();
    if (last_level) next_items.reserve(8 * items.size());  // no sub-cell lists more than its cell
    for (std::size_t cell = 0; cell + 1 < start.size(); ++cell) {
      const auto first = static_cast<std::size_t>(start[cell]);
      const auto count = static_cast<std::size_t>(start[cell + 1]) - first;
      const std::array<std::int32_t, 8> reach =
          sub_cell_distances(tree, &items[first], count, corner[cell], half, near);
      for (int o = 0; o < 8; ++o) {
        const auto list_start = next_items.size();
        for (std::size_t i = 0; i < count; ++i) {
          const std::int32_t bound = near[8 * i + static_cast<std::size_t>(o)];
          if (bound > reach[static_cast<std::size_t>(o)]) continue;
          // The last level keeps each leaf's bound with it, to sort by.
          const std::uint32_t item = items[first + i];
          next_items.push_back(last_level ? static_cast<std::uint32_t>(bound) << leaf_bits | item
                                          : item);
        }
        if (last_level)
          std::sort(next_items.begin() + static_cast<std::ptrdiff_t>(list_start), next_items.end());
        next_start.push_back(static_cast<std::int32_t>(next_items.size()));
        next_corner.push_back({corner[cell][0] + (o >> 2) * half,
                               corner[cell][1] + (o >> 1 & 1) * half,
                               corner[cell][2] + (o & 1) * half});
      }
    }
    items.swap(next_items);
    start.swap(next_start);
    corner.swap(next_corner);
  }
  tree.cell_start = std::move(start);
  tree.cell_leaves = std::move(items);
}

std::int32_t best_distance(std::int64_t key) {
  return static_cast<std::int32_t>(key >> entry_bits);
}

// Squared distances stay below 2^24, so float holds them exactly; in float
// the eight distances of a leaf are computed side by side. Only the colours
// at the leaf's smallest distance can win, and mostly there is one.
inline void scan_leaf(const Leaf& leaf, const float* rgb, std::int64_t& best_key) {
  float d[leaf_size];
  for (int k = 0; k < leaf_size; ++k) {
    const float dr = leaf.channel[0][k] - rgb[0];
    const float dg = leaf.channel[1][k] - rgb[1];
    const float db = leaf.channel[2][k] - rgb[2];
    d[k] = db * db + dg * dg + dr * dr;
  }
  float m[leaf_size / 2];
  for (int k = 0; k < leaf_size / 2; ++k) m[k] = d[k] < d[k + 4] ? d[k] : d[k + 4];
  const float m2[2] = {m[0] < m[2] ? m[0] : m[2], m[1] < m[3] ? m[1] : m[3]};
  const float nearest = m2[0] < m2[1] ? m2[0] : m2[1];
  if (nearest > static_cast<float>(best_distance(best_key))) return;
  const std::int64_t distance_key = static_cast<std::int64_t>(nearest) << entry_bits;
  for (int k = 0; k < leaf_size; ++k)
    if (d[k] == nearest) best_key = std::min(best_key, distance_key | leaf.entry[k]);
}

// A start that is already near: the entry nearest to the centre of the
// colour's 32-cube, a real candidate, so starting from it changes no answer.
std::int64_t hinted_key(const ColourSearchTree& tree, const std::uint8_t* rgb) {
  if (tree.hints.empty()) return no_entry_key;
  constexpr int shift = 8 - hint_bits;
  const std::size_t cell = static_cast<std::size_t>(rgb[0] >> shift) << (2 * hint_bits) |
                           static_cast<std::size_t>(rgb[1] >> shift) << hint_bits |
                           static_cast<std::size_t>(rgb[2] >> shift);
  const ColourSearchTree::Hint& hint = tree.hints[cell];
  return std::int64_t{squared_distance(hint.rgb, rgb)} << entry_bits | hint.entry;
}

// Leaves in the order of the colour's cell; stops once a leaf's bound over the
// whole cell exceeds the best distance, as all later ones do too.
std::int64_t search_grid(const ColourSearchTree& tree, const std::uint8_t* rgb) {
  constexpr int shift = 8 - grid_levels;
  const std::uint32_t cell =
      spread[rgb[0] >> shift] << 2 | spread[rgb[1] >> shift] << 1 | spread[rgb[2] >> shift];
  const float rgbf[3] = {static_cast<float>(rgb[0]), static_cast<float>(rgb[1]),
                         static_cast<float>(rgb[2])};
  std::int64_t best_key = hinted_key(tree, rgb);
  const std::uint32_t* item = &tree.cell_leaves[static_cast<std::size_t>(tree.cell_start[cell])];
  const std::uint32_t* end = item + (tree.cell_start[cell + 1] - tree.cell_start[cell]);
  for (; item != end; ++item) {
    const auto bound = static_cast<std::int32_t>(*item >> leaf_bits);
    if (bound > best_distance(best_key)) break;
    const Leaf& leaf = tree.leaves[*item & ((1u << leaf_bits) - 1)];
    if (box_distance(leaf.low, leaf.high, rgb) > best_distance(best_key)) continue;
    scan_leaf(leaf, rgbf, best_key);
  }
  return best_key;
}

// Depth first, nearer child first.
std::int64_t search_tree(const ColourSearchTree& tree, const std::uint8_t* rgb) {
  const float rgbf[3] = {static_cast<float>(rgb[0]), static_cast<float>(rgb[1]),
                         static_cast<float>(rgb[2])};
  std::int64_t best_key = hinted_key(tree, rgb);
  struct Pending {
    std::int32_t ref;
    std::int32_t distance;
  };
  std::array<Pending, max_pending> stack;
  std::size_t depth = 0;
  stack[depth++] = {tree.root, 0};
  while (depth > 0) {
    const Pending pending = stack[--depth];
    const std::int32_t best = best_distance(best_key);
    if (pending.distance > best) continue;
    if (pending.ref < 0) {
      scan_leaf(tree.leaves[static_cast<std::size_t>(~pending.ref)], rgbf, best_key);
      continue;
    }
    const Node& node = tree.nodes[static_cast<std::size_t>(pending.ref)];
    const std::int32_t d0 = box_distance(node.low[0], node.high[0], rgb);
    const std::int32_t d1 = box_distance(node.low[1], node.high[1], rgb);
    const int near = d1 < d0 ? 1 : 0;
    const std::int32_t near_distance = near ? d1 : d0;
    const std::int32_t far_distance = near ? d0 : d1;
    assert(depth + 2 <= stack.size());
    // A child beyond the best distance is written but not kept.
    stack[depth] = {node.child[1 - near], far_distance};
    depth += far_distance <= best ? 1 : 0;
    stack[depth] = {node.child[near], near_distance};
    depth += near_distance <= best ? 1 : 0;
  }
  return best_key;
}

// The tree's answers, remembered by each thread from image to image: the
// colours an editor moved off the big colormap come back in tile after tile,
// and a lookup costs a fraction of a search. Direct-mapped and bounded; a
// slot holds 1 << 24 | RGB above the answer's key, 0 when empty. It keeps
// the answers of one structure at a time and starts over for another.
class RememberedAnswers {
 public:
  static constexpr int key_bits = entry_bits + 18;  // the distance needs 18 bits
  static_assert(no_entry_distance < (1 << (key_bits - entry_bits)));
  static_assert(key_bits + 25 <= 64);

  // The slot for the colour; `answer` holds the key when it is remembered.
  std::uint64_t* find(std::uint64_t tree_id, const std::uint8_t* rgb, std::int64_t& answer) {
    if (tree_id != tree_id_) {
      slots_.assign(slot_count, 0);
      tree_id_ = tree_id;
    }
    const std::uint64_t tag = colour_tag(rgb);
    std::uint64_t& slot = slots_[(static_cast<std::uint32_t>(tag) * 2654435761u) >> (32 - slot_bits)];
    if (slot >> key_bits == tag) {
      answer = static_cast<std::int64_t>(slot & ((std::uint64_t {1} << key_bits) - 1));
      return nullptr;
    }
    return &slot;
  }

  static void keep(std::uint64_t* slot, const std::uint8_t* rgb, std::int64_t answer) {
    *slot = colour_tag(rgb) << key_bits | static_cast<std::uint64_t>(answer);
  }

 private:
  // 256 KiB a thread: the colours of a few dozen edited tiles.
  static constexpr int slot_bits = 15;
  static constexpr std::size_t slot_count = std::size_t {1} << slot_bits;

  static std::uint64_t colour_tag(const std::uint8_t* rgb) {
    return std::uint64_t {1} << 24 | std::uint64_t {rgb[0]} << 16 | std::uint64_t {rgb[1]} << 8 | rgb[2];
  }

  std::vector<std::uint64_t> slots_;
  std::uint64_t tree_id_ = 0;
};

std::int64_t remembered_search_tree(const ColourSearchTree& tree, const std::uint8_t* rgb) {
  if (tree.id == 0) return search_tree(tree, rgb);
  thread_local RememberedAnswers remembered;
  std::int64_t answer = 0;
  std::uint64_t* slot = remembered.find(tree.id, rgb, answer);
  if (slot == nullptr) return answer;
  answer = search_tree(tree, rgb);
  RememberedAnswers::keep(slot, rgb, answer);
  return answer;
}

void raise_error(std::int32_t distance, std::int32_t& max_error) {
  if (distance > max_error) max_error = distance;
}

}  // namespace

ColourSearchTree build_colour_search_tree(const std::uint8_t* rgb, std::int32_t count) {
  ColourSearchTree tree;
  if (count <= 0) return tree;
  const auto n = static_cast<std::size_t>(count);
  std::vector<std::uint32_t> keys(n);
  for (std::size_t i = 0; i < n; ++i) keys[i] = morton_key(rgb + 3 * i);
  const std::vector<std::int32_t> order = sort_by_key(keys);

  std::vector<std::uint32_t> distinct(n);
  std::vector<std::uint8_t> colours(3 * n);
  std::vector<std::int32_t> first_entry(n);
  std::size_t size = 0;
  for (std::int32_t i : order) {
    const std::uint32_t key = keys[static_cast<std::size_t>(i)];
    // Equal keys arrive in index order: the first is the one a scan finds.
    if (size > 0 && distinct[size - 1] == key) continue;
    distinct[size] = key;
    const std::uint8_t* c = rgb + 3 * static_cast<std::size_t>(i);
    std::copy(c, c + 3, &colours[3 * size]);
    first_entry[size] = i;
    ++size;
  }
  distinct.resize(size);
  tree.nodes.reserve(size / 4);
  tree.leaves.reserve(size / 4);
  std::uint8_t low[3], high[3];
  tree.root = TreeBuilder{distinct, colours, first_entry, tree}.build(
      0, static_cast<std::int32_t>(size), low, high);
  if (static_cast<std::int32_t>(tree.leaves.size()) <= grid_max_leaves) build_grid(tree);
  constexpr std::size_t side = 1 << hint_bits;
  constexpr std::size_t cube = 256 / side;
  std::vector<ColourSearchTree::Hint> hints(side * side * side);
  for (std::size_t c = 0; c < hints.size(); ++c) {
    const std::uint8_t centre[3] = {
        static_cast<std::uint8_t>((c >> (2 * hint_bits)) * cube + cube / 2),
        static_cast<std::uint8_t>((c >> hint_bits & (side - 1)) * cube + cube / 2),
        static_cast<std::uint8_t>((c & (side - 1)) * cube + cube / 2)};
    const std::int64_t key =
        tree.cell_start.empty() ? search_tree(tree, centre) : search_grid(tree, centre);
    hints[c].entry = static_cast<std::int32_t>(key & ((1 << entry_bits) - 1));
    std::copy_n(rgb + 3 * static_cast<std::size_t>(hints[c].entry), 3, hints[c].rgb);
  }
  tree.hints = std::move(hints);
  static std::atomic<std::uint64_t> trees_built {0};
  tree.id = ++trees_built;
  return tree;
}

std::int32_t find_nearest_colour_scan(const std::uint8_t* rgb, const ColourLut& table,
                                      std::int32_t count, std::int32_t& max_error) {
  count = std::clamp(count, 0, table.count);
  std::int32_t best = no_entry_distance;
  std::int32_t index = -1;
  for (std::int32_t i = 0; i < count; ++i) {
    const std::int32_t d = squared_distance(&table.rgb[3 * static_cast<std::size_t>(i)], rgb);
    if (d < best) {
      best = d;
      index = i;
      if (best == 0) break;
    }
  }
  raise_error(best, max_error);
  return index;
}

std::int32_t find_nearest_colour(const std::uint8_t* rgb, const ColourLut& table,
                                 std::int32_t count, std::int32_t& max_error) {
  const ColourSearchTree& tree = table.search;
  // Both structures cover the whole table; a partial search is left to the scan.
  if (count != table.count || tree.leaves.empty())
    return find_nearest_colour_scan(rgb, table, count, max_error);
  const std::int64_t best_key =
      tree.cell_start.empty() ? remembered_search_tree(tree, rgb) : search_grid(tree, rgb);
  raise_error(best_distance(best_key), max_error);
  return best_key < no_entry_key ? static_cast<std::int32_t>(best_key & ((1 << entry_bits) - 1))
                                 : -1;
}

}  // namespace morvet
