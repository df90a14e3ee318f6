// The ".elv" elevation tile: a 100-byte little-endian header followed by the
// sample grid, stored bottom row first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/failure.h"
#include "platform/platform.h"

namespace morvet {

inline constexpr std::size_t tile_header_bytes = 100;
inline constexpr std::int32_t tile_type_int16 = -16;

// Tiles keep angles in radians; every text shows degrees.
inline constexpr double radians_to_degrees = 57.29577951308232;
inline constexpr double degrees_to_radians = 0.017453292519943295;

struct ElevationTileHeader {
  char id[3] = {'E', 'L', 'E'};
  std::int8_t version = 1;
  std::int32_t size = static_cast<std::int32_t>(tile_header_bytes);
  std::int32_t type = tile_type_int16;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t padding_x = 0;
  std::int32_t padding_y = 0;
  double scale = 1.0;
  double offset = 0.0;
  double latmin = 0.0;  // radians
  double latmax = 0.0;
  double lngmin = 0.0;
  double lngmax = 0.0;
  double elevation_min = 0.0;  // metres
  double elevation_max = 0.0;
  double elevation_mean = 0.0;
};

struct ElevationTile {
  ElevationTileHeader header;
  std::vector<std::uint8_t> data;
};

// Why a tile could not be read or written. `error` holds errno where the
// system gave one; `data_bytes` the size a header asked for.
enum class TileError { none, cannot_open, not_regular, truncated, bad_grid, narrow_samples, data_overflow, out_of_memory, cannot_write };
struct TileFailure : Failure<TileError> {
  std::int64_t data_bytes = 0;
};

// The message for a failure with the tile at `path`, without "error: ".
std::string tile_error_message(const TileFailure& failure, const std::string& path);

// Largest tile file the reader looks at: a header and 2^31 - 1 data bytes.
inline constexpr std::uint64_t tile_file_limit = tile_header_bytes + 0x7FFFFFFFu;

// Header and data block from the bytes of a tile file; anything after the
// data block is ignored. The header is checked against the bytes before the
// data block is allocated.
TileFailure decode_elevation_tile(std::span<const std::uint8_t> bytes, ElevationTile& tile);
// `stamp`, when given, gets the file's stamp as it was read.
TileFailure read_elevation_tile(const std::string& path, ElevationTile& tile, platform::FileStamp* stamp = nullptr);

// The same for a tile file read already, whose buffer becomes the tile's.
TileFailure take_elevation_tile(platform::FileBytes&& file, ElevationTile& tile, platform::FileStamp* stamp = nullptr);

// Writes header and data through a temporary file that replaces `path` only
// when complete; a file at `path` that already holds exactly these bytes is
// left as it is.
TileFailure write_elevation_tile(const std::string& path, const ElevationTileHeader& header,
                                 std::span<const std::uint8_t> data);

// Whether the converters read a type's samples as its file does: type -16
// (two bytes), or 8 to 15 bits of either sign (one byte). Wider types hold
// more bytes per sample than the converters would read.
bool tile_type_convertible(std::int32_t type);

// Bytes per sample the converters use: two for type -16, one for every other type.
std::size_t tile_sample_bytes(std::int32_t type);

// The no-data value of modification tiles: 32767 for type -16, else 255.
std::int32_t tile_no_data_value(std::int32_t type);

// Sample `index` of a data block: signed 16-bit little-endian for type -16,
// unsigned 8-bit otherwise.
inline std::int32_t tile_sample(std::int32_t type, const std::uint8_t* data, std::size_t index) {
  if (type == tile_type_int16) {
    const auto bits = static_cast<std::uint16_t>(data[2 * index] | (data[2 * index + 1] << 8));
    return static_cast<std::int16_t>(bits);
  }
  return data[index];
}

// Minimum, maximum, sum and number of the counted samples. In modification
// tiles the no-data value is not counted. With nothing counted the minimum
// and maximum keep their start values (the type's top and bottom).
struct SampleStatistics {
  std::int32_t minimum = 0;
  std::int32_t maximum = 0;
  double sum = 0.0;
  std::int64_t count = 0;
};
SampleStatistics sample_statistics(std::int32_t type, const std::uint8_t* data, std::size_t samples,
                                   bool modification_layer);

// The same statistics gathered a value at a time, each value with the
// number of samples that hold it. The sum stays exact in 64 bits.
class SampleCounter {
 public:
  SampleCounter(std::int32_t type, bool modification_layer)
      : no_data_(tile_no_data_value(type)), skip_no_data_(modification_layer), minimum_(no_data_),
        maximum_(type == tile_type_int16 ? -32768 : 0) {}
  void add(std::int32_t sample, std::int64_t samples = 1) {
    const bool counted = !(skip_no_data_ && sample == no_data_);
    const std::int64_t n = counted ? samples : 0;
    sum_ += sample * n;
    count_ += n;
    minimum_ = counted && sample < minimum_ ? sample : minimum_;
    maximum_ = counted && sample > maximum_ ? sample : maximum_;
  }
  SampleStatistics statistics() const { return {minimum_, maximum_, static_cast<double>(sum_), count_}; }

 private:
  std::int32_t no_data_;
  bool skip_no_data_;
  std::int32_t minimum_;
  std::int32_t maximum_;
  std::int64_t sum_ = 0;
  std::int64_t count_ = 0;
};

// The statistics in metres: value * scale + offset, the mean as
// (sum / count) * scale + offset (not a number when nothing was counted).
struct ElevationStatistics {
  double minimum = 0.0;
  double mean = 0.0;
  double maximum = 0.0;
};
ElevationStatistics evaluate_elevation(const SampleStatistics& statistics, double scale, double offset);

std::array<std::uint8_t, tile_header_bytes> encode_tile_header(const ElevationTileHeader& header);
ElevationTileHeader decode_tile_header(std::span<const std::uint8_t, tile_header_bytes> bytes);

}  // namespace morvet
