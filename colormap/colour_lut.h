// Colour lookup tables of the two hue colormaps, the nearest-colour search
// over them, and the decoders of a pixel back into a sample value.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace morvet {

inline constexpr std::int32_t hue10_lut_size = 1276 + 7 * 256;
inline constexpr std::int32_t huevalue16_lut_size = 66671 + 7 * 256;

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
};

struct ColourLut {
  std::vector<std::uint8_t> rgb;   // R, G, B per entry
  std::int32_t count = 0;          // entries in all
  std::int32_t colormap_size = 0;  // entries before the seven ramps
  ColourSearchTree search;
};

// true: the table of the 10-bit hue colormap; false: the 16-bit hue/value one.
ColourLut build_colour_lut(bool hue10);

// The two tables the colour decoders search, each built the first time it is
// asked for (a run that imports no colour image builds neither). Any number
// of threads may ask at once; a table never changes once built.
class ColourLuts {
 public:
  const ColourLut& hue10() const;
  const ColourLut& hue_value16() const;

 private:
  mutable std::once_flag hue10_built_;
  mutable std::once_flag hue_value16_built_;
  mutable ColourLut hue10_;
  mutable ColourLut hue_value16_;
};

// Index of the first entry among the first `count` at the smallest squared RGB
// distance from rgb[0..2]; raises max_error to that distance. -1 when no entry
// is nearer than 3 * 255^2.
std::int32_t find_nearest_colour(const std::uint8_t* rgb, const ColourLut& table,
                                 std::int32_t count, std::int32_t& max_error);
// The plain linear scan that the fast search must agree with.
std::int32_t find_nearest_colour_scan(const std::uint8_t* rgb, const ColourLut& table,
                                      std::int32_t count, std::int32_t& max_error);

// Index of the first entry of the 10-bit table that holds rgb[0..2] as a
// colour of the colormap, as the search would find it; -1 for any other
// colour (one of no step, or of a step the table lacks).
std::int32_t hue10_entry(const std::uint8_t* rgb);

// The decoders of a pixel; each looks in its table only for a colour off the
// colormap, so an unchanged image never has the table built.
std::uint8_t decode_hue10(const std::uint8_t* pixel, std::int32_t vmin, std::int32_t vmax, const ColourLuts& luts,
                          std::int32_t& max_error);
std::int16_t decode_huevalue16(const std::uint8_t* pixel, std::int32_t vmin, std::int32_t vmax,
                               const ColourLuts& luts, std::int32_t& max_error);
// The same decoders, also counting in `off_colormap` each pixel whose colour
// is not one of the colormap's own (a ramp colour or no table colour at all;
// a colormap colour that the table lacks is not counted).
std::uint8_t decode_hue10(const std::uint8_t* pixel, std::int32_t vmin, std::int32_t vmax, const ColourLuts& luts,
                          std::int32_t& max_error, std::int64_t& off_colormap);
std::int16_t decode_huevalue16(const std::uint8_t* pixel, std::int32_t vmin, std::int32_t vmax,
                               const ColourLuts& luts, std::int32_t& max_error, std::int64_t& off_colormap);
// sample[0..1], most significant byte first.
std::int16_t decode_gray16(const std::uint8_t* sample, std::int32_t vmin, std::int32_t vmax);
// pixel[0..5]: three 16-bit samples, most significant byte first.
std::int16_t decode_rgb16_magnitude(const std::uint8_t* pixel, std::int32_t vmin,
                                    std::int32_t vmax);

// Of the 16-bit samples counted in `counts` (index: sample + 32768), how many
// do not come back from the pixel that encode_gray16 (gray) or
// encode_huevalue16 writes for them over [vmin, vmax]: the answer of
// decoding each such pixel, found without a search or a division per sample.
std::int64_t samples_not_returned_16(bool gray, std::span<const std::uint32_t, 65536> counts, std::int32_t vmin,
                                     std::int32_t vmax);

}  // namespace morvet
