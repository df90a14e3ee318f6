// Nearest-colour search. The tree answers exactly what the scan answers: the
// lowest index among the entries at the smallest squared distance. It holds
// each distinct colour once, tagged with the lowest index that holds it, and
// never prunes a node whose box could hold a colour at the best distance, so
// ties between distinct colours are settled by index as in the scan.
#include "colormap/colour_search.h"

#include <algorithm>
#include <array>
#include <cassert>

namespace morvet {
namespace {

constexpr std::int32_t no_entry_distance = 3 * 255 * 255;
constexpr std::int32_t leaf_size = 8;
constexpr std::int32_t max_depth = 64;  // 24 key bits + leaf splits, with room

using Node = ColourSearchTree::Node;

std::int32_t squared_distance(const std::uint8_t* a, const std::uint8_t* b) {
  const std::int32_t dr = a[0] - b[0];
  const std::int32_t dg = a[1] - b[1];
  const std::int32_t db = a[2] - b[2];
  return db * db + dg * dg + dr * dr;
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

// Entry indices ordered by Morton key; stable, so equal colours keep index order.
std::vector<std::int32_t> sort_by_key(const std::vector<std::uint32_t>& keys) {
  const std::size_t n = keys.size();
  std::vector<std::int32_t> order(n), scratch(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::int32_t>(i);
  for (std::uint32_t shift = 0; shift < 24; shift += 8) {
    std::array<std::size_t, 257> start{};
    for (std::int32_t i : order) ++start[((keys[i] >> shift) & 0xffu) + 1];
    for (std::size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
    for (std::int32_t i : order) scratch[start[(keys[i] >> shift) & 0xffu]++] = i;
    order.swap(scratch);
  }
  return order;
}

struct Box {
  std::uint8_t low[3];
  std::uint8_t high[3];
};

struct Builder {
  const std::vector<std::uint32_t>& keys;  // distinct, ascending
  ColourSearchTree& tree;

  Box leaf_box(std::int32_t begin, std::int32_t end) const {
    Box box;
    const std::uint8_t* c = &tree.colours[3 * static_cast<std::size_t>(begin)];
    std::copy(c, c + 3, box.low);
    std::copy(c, c + 3, box.high);
    for (std::int32_t i = begin + 1; i < end; ++i) {
      c += 3;
      for (int a = 0; a < 3; ++a) {
        box.low[a] = std::min(box.low[a], c[a]);
        box.high[a] = std::max(box.high[a], c[a]);
      }
    }
    return box;
  }

  // Splits where the highest differing key bit flips, as an octree would, so
  // that boxes stay tight. Returns the reference of the subtree and its box.
  std::int32_t build(std::int32_t begin, std::int32_t end, Box& box) {
    if (end - begin <= leaf_size) {
      box = leaf_box(begin, end);
      const auto leaf = static_cast<std::int32_t>(tree.leaf_start.size());
      tree.leaf_start.push_back(begin);
      return ~leaf;
    }
    const std::uint32_t differ = keys[begin] ^ keys[end - 1];
    std::uint32_t top = 1u << 23;
    while ((differ & top) == 0) top >>= 1;
    const auto split_at = std::partition_point(
        keys.begin() + begin, keys.begin() + end, [top](std::uint32_t k) { return (k & top) == 0; });
    const auto split = static_cast<std::int32_t>(split_at - keys.begin());
    const auto at = static_cast<std::int32_t>(tree.nodes.size());
    tree.nodes.emplace_back();
    Box boxes[2];
    const std::int32_t first = build(begin, split, boxes[0]);
    const std::int32_t second = build(split, end, boxes[1]);
    Node& node = tree.nodes[static_cast<std::size_t>(at)];
    node.child[0] = first;
    node.child[1] = second;
    for (int side = 0; side < 2; ++side) {
      std::copy(boxes[side].low, boxes[side].low + 3, node.low[side]);
      std::copy(boxes[side].high, boxes[side].high + 3, node.high[side]);
    }
    for (int a = 0; a < 3; ++a) {
      box.low[a] = std::min(boxes[0].low[a], boxes[1].low[a]);
      box.high[a] = std::max(boxes[0].high[a], boxes[1].high[a]);
    }
    return at;
  }
};

std::int32_t box_distance(const Node& node, int side, const std::uint8_t* rgb) {
  std::int32_t sum = 0;
  for (int a = 0; a < 3; ++a) {
    const std::int32_t below = node.low[side][a] - rgb[a];
    const std::int32_t above = rgb[a] - node.high[side][a];
    const std::int32_t gap = std::max(std::max(below, above), 0);
    sum += gap * gap;
  }
  return sum;
}

void raise_error(std::int32_t distance, std::int32_t& max_error) {
  if (distance > max_error) max_error = distance;
}

}  // namespace

ColourSearchTree build_colour_search_tree(const std::uint8_t* rgb, std::int32_t count) {
  ColourSearchTree tree;
  if (count <= 0) return tree;
  std::vector<std::uint32_t> keys(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = morton_key(rgb + 3 * i);
  const std::vector<std::int32_t> order = sort_by_key(keys);

  std::vector<std::uint32_t> distinct_keys;
  distinct_keys.reserve(order.size());
  tree.colours.reserve(3 * order.size());
  tree.first_entry.reserve(order.size());
  for (std::int32_t i : order) {
    // The first of equal keys has the lowest index, which is the one a scan finds.
    if (!distinct_keys.empty() && distinct_keys.back() == keys[i]) continue;
    distinct_keys.push_back(keys[i]);
    const std::uint8_t* c = rgb + 3 * static_cast<std::size_t>(i);
    tree.colours.insert(tree.colours.end(), c, c + 3);
    tree.first_entry.push_back(i);
  }
  tree.nodes.reserve(2 * distinct_keys.size() / leaf_size + 1);
  tree.leaf_start.reserve(2 * distinct_keys.size() / leaf_size + 2);
  Box box;
  const auto n = static_cast<std::int32_t>(distinct_keys.size());
  tree.root = Builder{distinct_keys, tree}.build(0, n, box);
  tree.leaf_start.push_back(n);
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
  // The tree covers the whole table; a partial search is left to the scan.
  if (count != table.count || tree.leaf_start.empty())
    return find_nearest_colour_scan(rgb, table, count, max_error);

  // Distance and entry in one key, so that the smaller key is the scan's pick.
  constexpr int entry_bits = 20;
  static_assert(huevalue16_lut_size < (1 << entry_bits));
  const std::int64_t no_entry_key = std::int64_t{no_entry_distance} << entry_bits;
  std::int64_t best_key = no_entry_key;
  struct Pending {
    std::int32_t ref;
    std::int32_t distance;
  };
  std::array<Pending, max_depth> stack;
  std::size_t depth = 0;
  stack[depth++] = {tree.root, 0};
  while (depth > 0) {
    const Pending pending = stack[--depth];
    const auto best = static_cast<std::int32_t>(best_key >> entry_bits);
    // Not >=: a box at exactly the best distance may hold a lower index.
    if (pending.distance > best) continue;
    if (pending.ref < 0) {
      const auto leaf = static_cast<std::size_t>(~pending.ref);
      const std::int32_t end = tree.leaf_start[leaf + 1];
      for (std::int32_t c = tree.leaf_start[leaf]; c < end; ++c) {
        const std::int64_t d =
            squared_distance(&tree.colours[3 * static_cast<std::size_t>(c)], rgb);
        const std::int64_t key = d << entry_bits | tree.first_entry[static_cast<std::size_t>(c)];
        best_key = std::min(best_key, key);
      }
      continue;
    }
    const Node& node = tree.nodes[static_cast<std::size_t>(pending.ref)];
    const std::int32_t d0 = box_distance(node, 0, rgb);
    const std::int32_t d1 = box_distance(node, 1, rgb);
    const int near = d1 < d0 ? 1 : 0;
    const std::int32_t near_distance = near ? d1 : d0;
    const std::int32_t far_distance = near ? d0 : d1;
    assert(depth + 2 <= stack.size());
    // The farther child goes below the nearer one, so the nearer is searched
    // first; a child beyond the best distance is written but not kept.
    stack[depth] = {node.child[1 - near], far_distance};
    depth += far_distance <= best ? 1 : 0;
    stack[depth] = {node.child[near], near_distance};
    depth += near_distance <= best ? 1 : 0;
  }
  const auto best = static_cast<std::int32_t>(best_key >> entry_bits);
  const std::int32_t index =
      best_key < no_entry_key ? static_cast<std::int32_t>(best_key & ((1 << entry_bits) - 1)) : -1;
  raise_error(best, max_error);
  return index;
}

}  // namespace morvet
