/*
 * Makes elevation tiles from seeded noise and writes them out as a tree of files with one list per
 * layer. A tile's indices give its samples their coordinates, and the noise is a pure function of
 * coordinates and seed, so a tile is made without looking at another and no state is kept between
 * calls. Heights in metres go through one coding into raw samples, and the header's statistics are
 * then taken back from those samples. The tree writer works layer by layer and returns at the
 * first failure.
 */
#include "samples/sample_tree.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "metadata/tile_metadata.h"

namespace morvet::sample {
namespace {

// Each step (adding, xor with a right shift, multiplying by an odd number) can be undone modulo
// 2^64, so two different inputs cannot give the same output.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Lattice value in [-1, 1] for integer coordinates.
double lattice(std::int64_t x, std::int64_t y, std::uint64_t seed) {
  // The nested mixing keeps (x, y) and (y, x) apart, which a plain xor of the two would not.
  // Negative coordinates wrap modulo 2^64, which is well defined.
  const std::uint64_t h = mix(seed ^ mix(static_cast<std::uint64_t>(x) ^ mix(static_cast<std::uint64_t>(y))));
  // The top 53 bits fit a double exactly: 0 gives -1, and the largest, 2^53 - 1, gives 1 - 2^-52,
  // so 1 itself is not reached.
  return static_cast<double>(h >> 11) / static_cast<double>(1ULL << 52) - 1.0;
}

// Runs from 0 to 1 with slope 0 at both ends, so that slopes do not jump where noise cells meet;
// 0.25 gives 0.15625.
double smooth(double t) { return t * t * (3.0 - 2.0 * t); }

double value_noise(double x, double y, std::uint64_t seed) {
  // floor, not a cast, which would round towards zero: x = -0.25 must fall in cell -1 at 0.75 of
  // its width.
  const double fx = std::floor(x);
  const double fy = std::floor(y);
  const auto ix = static_cast<std::int64_t>(fx);
  const auto iy = static_cast<std::int64_t>(fy);
  const double tx = smooth(x - fx);
  const double ty = smooth(y - fy);
  const double top = lattice(ix, iy, seed) + (lattice(ix + 1, iy, seed) - lattice(ix, iy, seed)) * tx;
  const double bottom =
      lattice(ix, iy + 1, seed) + (lattice(ix + 1, iy + 1, seed) - lattice(ix, iy + 1, seed)) * tx;
  return top + (bottom - top) * ty;
}

// Fractal sum of octaves, about [-1, 1].
double terrain(double x, double y, std::uint64_t seed) {
  double sum = 0.0;
  double amplitude = 0.5;
  double frequency = 1.0;
  for (int octave = 0; octave < 6; ++octave) {
    // Each octave has its own seed, else they would all read the same lattice. The amplitudes 1/2
    // to 1/64 add up to 63/64, which bounds the sum.
    sum += amplitude * value_noise(x * frequency, y * frequency, seed + static_cast<std::uint64_t>(octave));
    amplitude *= 0.5;
    frequency *= 2.0;
  }
  return sum;
}

// The remainder of a negative i is negative or zero in C++, hence the second step: -1 with period
// 3 gives -1, then 2. The period must be positive.
std::int64_t wrapped(std::int64_t i, std::int64_t period) { return ((i % period) + period) % period; }

// value_noise repeating every `period` lattice cells in x.
double value_noise_around(double x, double y, std::uint64_t seed, std::int64_t period) {
  const double fx = std::floor(x);
  const double fy = std::floor(y);
  const std::int64_t ix = wrapped(static_cast<std::int64_t>(fx), period);
  // The last cell blends into column 0: with period 3, cell 2 lies between lattice columns 2 and
  // 0.
  const std::int64_t next = wrapped(ix + 1, period);
  const auto iy = static_cast<std::int64_t>(fy);
  const double tx = smooth(x - fx);
  const double ty = smooth(y - fy);
  const double top = lattice(ix, iy, seed) + (lattice(next, iy, seed) - lattice(ix, iy, seed)) * tx;
  const double bottom = lattice(ix, iy + 1, seed) + (lattice(next, iy + 1, seed) - lattice(ix, iy + 1, seed)) * tx;
  return top + (bottom - top) * ty;
}

// terrain repeating every `period` cells in x: each octave doubles both
// the frequency and the period, so every octave stays whole around the planet.
double terrain_around(double x, double y, std::uint64_t seed, std::int64_t period) {
  double sum = 0.0;
  double amplitude = 0.5;
  double frequency = 1.0;
  for (int octave = 0; octave < 6; ++octave) {
    sum += amplitude * value_noise_around(x * frequency, y * frequency, seed + static_cast<std::uint64_t>(octave),
                                          period << octave);
    amplitude *= 0.5;
    frequency *= 2.0;
  }
  return sum;
}

// A stored level stands for offset + scale * level metres.
struct SampleCoding {
  double scale;
  double offset;
  std::int32_t lowest;
  std::int32_t highest;  // below the no-data value
};

SampleCoding coding_for(const TileSpec& spec) {
  if (spec.type == tile_type_int16) return {spec.modification_layer ? 0.5 : 1.0, 0.0, -32768, 32766};
  // Terrain levels 0 to 254 reach from -4000 to 6160 m and changes from -500 to 516 m, wide enough
  // for the heights made here: 500 ± 3937.5 m and ± 295.3 m.
  return {spec.modification_layer ? 4.0 : 40.0, spec.modification_layer ? -500.0 : -4000.0, 0, 254};
}

// `index` counts samples, not bytes. The header's type must be set and the data sized before the
// first call. 16-bit samples go low byte first whatever the machine: -2 is stored as FE FF.
void put_sample(ElevationTile& tile, std::size_t index, std::int32_t value) {
  if (tile.header.type == tile_type_int16) {
    const auto bits = static_cast<std::uint16_t>(value);
    tile.data[2 * index] = static_cast<std::uint8_t>(bits & 0xFF);
    tile.data[2 * index + 1] = static_cast<std::uint8_t>(bits >> 8);
  } else {
    tile.data[index] = static_cast<std::uint8_t>(value);
  }
}

std::int32_t sample_value(const SampleCoding& coding, double metres) {
  // In 8-bit terrain 500 m is level 112.5, rounded to 113, which reads back as 520 m. Clamping
  // comes before the cast, as a double beyond the integer's range must not be converted, and keeps
  // a height from turning into the no-data value.
  const double level = std::round((metres - coding.offset) / coding.scale);
  return static_cast<std::int32_t>(std::clamp(level, double(coding.lowest), double(coding.highest)));
}

// Tile-local grid coordinates scaled so that neighbours in a row join up;
// stored rows grow northwards here, which the tree's latitudes do not.
void fill_plain(ElevationTile& tile, const TileSpec& spec, const SampleCoding& coding) {
  const std::int32_t no_data = tile_no_data_value(spec.type);
  const double cells = 3.0;
  for (std::int32_t row = 0; row < spec.height; ++row) {
    for (std::int32_t column = 0; column < spec.width; ++column) {
      // Dividing by width - 1 puts the last column of tile 0 and the first of tile 1 both at x =
      // 3. Width and height must be at least 2.
      const double x = (spec.lng_index + column / static_cast<double>(spec.width - 1)) * cells;
      const double y = (spec.lat_index + row / static_cast<double>(spec.height - 1)) * cells;
      const std::size_t index = static_cast<std::size_t>(row) * static_cast<std::size_t>(spec.width) +
                                static_cast<std::size_t>(column);
      std::int32_t value;
      // The holes follow a field with a seed of its own, so their outline is independent of the
      // heights around them.
      if (spec.modification_layer && terrain(x * 0.7, y * 0.7, spec.seed ^ 0x5eedULL) < 0.0) {
        value = no_data;
      } else {
        const double metres = spec.modification_layer ? 300.0 * terrain(x * 2.0, y * 2.0, spec.seed + 99)
                                                       : 500.0 + 4000.0 * terrain(x, y, spec.seed);
        value = sample_value(coding, metres);
      }
      put_sample(tile, index, value);
    }
  }
}

// Every sample has a place on one grid over the whole level: tile b's
// column i is grid column b * (width - k) + i, tile a's image row r is grid
// row a * (height - k) + r. Neighbours then hold the same k grid columns
// (rows), and hence the same samples. Grid columns are taken around the
// planet before they become coordinates, so that the last column of tiles
// meets column 0 in exactly the same numbers.
void fill_seamless(ElevationTile& tile, const TileSpec& spec, const SampleCoding& coding) {
  const std::int32_t no_data = tile_no_data_value(spec.type);
  const std::int64_t k = geometry_overlap(spec.geometry);
  // With width 258 and k = 2 the stride is 256, so columns 256 and 257 of a tile are columns 0 and
  // 1 of the next. The lower bound of 1 keeps the divisor and the wrapping period positive.
  const std::int64_t stride_x = std::max<std::int64_t>(spec.width - k, 1);
  const std::int64_t stride_y = std::max<std::int64_t>(spec.height - k, 1);
  // Below level 4 the circuit counts as one column, so the wrapping cancels lng_index and the
  // terrain repeats with each tile.
  const std::int64_t columns = spec.level >= 4 ? level_columns(spec.level) : 1;
  const std::int64_t cells = 3;
  for (std::int32_t row = 0; row < spec.height; ++row) {
    // Grid rows grow southwards while stored rows grow northwards, hence the reversal. With height
    // 258 and k = 2, stored rows 0 and 1 of tile 0 are grid rows 257 and 256, the same as stored
    // rows 256 and 257 of tile 1.
    const std::int64_t grid_row = spec.lat_index * stride_y + (spec.height - 1 - row);
    const double y = static_cast<double>(grid_row) / static_cast<double>(stride_y) * static_cast<double>(cells);
    for (std::int32_t column = 0; column < spec.width; ++column) {
      const std::int64_t grid_column = wrapped(spec.lng_index * stride_x + column, columns * stride_x);
      const double x = static_cast<double>(grid_column) / static_cast<double>(stride_x) * static_cast<double>(cells);
      const std::size_t index = static_cast<std::size_t>(row) * static_cast<std::size_t>(spec.width) +
                                static_cast<std::size_t>(column);
      std::int32_t value;
      // x is used unscaled: a factor such as the 0.7 of fill_plain need not leave a whole number
      // of cells around the planet.
      if (spec.modification_layer && terrain_around(x, y, spec.seed ^ 0x5eedULL, columns * cells) < 0.0) {
        value = no_data;
      } else {
        // Doubling x doubles the number of cells around the planet, so the period passed must
        // double too.
        const double metres = spec.modification_layer
                                  ? 300.0 * terrain_around(x * 2.0, y * 2.0, spec.seed + 99, 2 * columns * cells)
                                  : 500.0 + 4000.0 * terrain_around(x, y, spec.seed, columns * cells);
        value = sample_value(coding, metres);
      }
      put_sample(tile, index, value);
    }
  }
}

bool write_list(const std::filesystem::path& path, const std::vector<std::string>& entries) {
  std::ofstream list(path, std::ios::binary);
  for (const std::string& entry : entries) list << entry << '\n';
  list.close();
  // One check after close is enough: a failed open or write leaves the stream in a failed state,
  // and close reports what fails only when the buffer is flushed.
  return static_cast<bool>(list);
}

// The text is never empty, so the result converts to false.
Written unable_to_write(const std::filesystem::path& path) { return {"unable to write file " + path.string()}; }

}  // namespace

std::int32_t geometry_overlap(Geometry geometry) {
  switch (geometry) {
    case Geometry::apart: return 0;
    case Geometry::plain:
    case Geometry::shared: return 1;
    case Geometry::padded: return 2;
  }
  // Reached only by a value outside the enumeration; the switch has no default, so that compilers
  // can warn of an unhandled enumerator.
  return 0;
}

const char* geometry_name(Geometry geometry) {
  switch (geometry) {
    case Geometry::plain: return "plain";
    case Geometry::apart: return "apart";
    case Geometry::shared: return "shared";
    case Geometry::padded: return "padded";
  }
  return "";
}

std::optional<Geometry> geometry_named(std::string_view name) {
  // Comparing with geometry_name keeps both directions in step, but a new geometry must be added
  // to this list as well to be found. Case matters.
  for (const Geometry geometry : {Geometry::plain, Geometry::apart, Geometry::shared, Geometry::padded})
    if (name == geometry_name(geometry)) return geometry;
  return std::nullopt;
}

// Only level and indices enter the path, not type or layer, so tiles differing in those alone need
// separate levels or directories.
std::string tile_entry(const TileSpec& spec) { return tile_place_entry({spec.level, spec.lat_index, spec.lng_index}); }

ElevationTile make_sample_tile(const TileSpec& spec) {
  ElevationTile tile;
  ElevationTileHeader& header = tile.header;
  const SampleCoding coding = coding_for(spec);
  header.type = spec.type;
  header.width = spec.width;
  header.height = spec.height;
  header.padding_x = 1;
  header.padding_y = 1;
  header.scale = coding.scale;
  header.offset = coding.offset;
  // The bounds a tile at this place in the tree has.
  const TileMetadata place = default_tile_metadata(tile_entry(spec));
  header.latmin = place.latmin;
  header.latmax = place.latmax;
  header.lngmin = place.lngmin;
  header.lngmax = place.lngmax;
  const std::size_t count = static_cast<std::size_t>(spec.width) * static_cast<std::size_t>(spec.height);
  // Must come before the fill, which writes by index and does not grow the data.
  tile.data.assign(count * tile_sample_bytes(spec.type), 0);

  if (spec.geometry == Geometry::plain)
    fill_plain(tile, spec, coding);
  else
    fill_seamless(tile, spec, coding);
  // Taken from the stored samples, not the noise, so the header's figures include the rounding and
  // clamping of the coding.
  const SampleStatistics statistics = sample_statistics(spec.type, tile.data.data(), count, spec.modification_layer);
  const ElevationStatistics metres = evaluate_elevation(statistics, header.scale, header.offset);
  header.elevation_min = metres.minimum;
  header.elevation_mean = metres.mean;
  header.elevation_max = metres.maximum;
  return tile;
}

Written write_sample_tree(const TreeSpec& spec) {
  namespace fs = std::filesystem;
  // The lowest level whose rows hold tiles_per_side tiles, so that every
  // tile gets bounds on the planet.
  std::int32_t level = 5;
  while (level_rows(level) < spec.tiles_per_side) ++level;
  const bool around = spec.geometry != Geometry::plain;
  for (const bool modification : {false, true}) {
    const std::string name(layer_name(modification));
    const fs::path layer = fs::path(spec.root) / name;
    std::vector<std::string> entries;
    // 16-bit tiles on one level, 8-bit tiles on the next.
    for (const std::int32_t type : {tile_type_int16, 8}) {
      const std::int32_t tile_level = type == tile_type_int16 ? level : level + 1;
      const auto columns = static_cast<std::int32_t>(level_columns(tile_level));
      for (std::int32_t lat = 0; lat < spec.tiles_per_side; ++lat) {
        for (std::int32_t lng = 0; lng < (spec.whole_rows ? columns : spec.tiles_per_side); ++lng) {
          TileSpec tile_spec;
          tile_spec.level = tile_level;
          tile_spec.lat_index = lat;
          // Adding `columns` first keeps the dividend from going negative. Three tiles a side give
          // columns - 1, 0 and 1; one tile gives column 0, as 1 / 2 is 0.
          tile_spec.lng_index = around ? (columns - spec.tiles_per_side / 2 + lng) % columns : lng;
          tile_spec.type = type;
          tile_spec.width = spec.tile_size;
          tile_spec.height = spec.tile_size;
          tile_spec.modification_layer = modification;
          tile_spec.seed = spec.seed;
          tile_spec.geometry = spec.geometry;
          const std::string entry = tile_entry(tile_spec);
          // Joined as text because the entry starts with a slash: the path operator / would take
          // it as absolute and drop the layer.
          const fs::path path = layer.string() + entry;
          std::error_code error;
          fs::create_directories(path.parent_path(), error);
          const ElevationTile tile = make_sample_tile(tile_spec);
          // A true result from write_elevation_tile counts as failure, the reverse of write_list.
          // If the directory could not be made, the write is not tried.
          if (error || write_elevation_tile(path.string(), tile.header, tile.data)) return unable_to_write(path);
          entries.push_back(entry);
        }
      }
    }
    // Written after the layer's tiles, so a list names only files already written; a failure
    // before this leaves the tiles so far in place without a new list.
    const fs::path list = fs::path(spec.root) / (name + ".list");
    if (!write_list(list, entries)) return unable_to_write(list);
  }
  return {};
}

}  // namespace morvet::sample
