#include "tile/elevation_tile.h"

#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "platform/safe_write.h"

namespace morvet {
namespace {

template <typename T>
void put_le(std::uint8_t* out, T value) {
  using U = std::make_unsigned_t<T>;
  const U bits = static_cast<U>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

template <typename T>
T get_le(const std::uint8_t* in) {
  using U = std::make_unsigned_t<T>;
  U bits = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) bits |= static_cast<U>(static_cast<U>(in[i]) << (8 * i));
  return static_cast<T>(bits);
}

void put_double(std::uint8_t* out, double value) { put_le(out, std::bit_cast<std::uint64_t>(value)); }
double get_double(const std::uint8_t* in) { return std::bit_cast<double>(get_le<std::uint64_t>(in)); }

// Data size as the reader computes it: whole bytes per sample from the type,
// times the grid. Empty with a reason when the converters cannot use it.
const char* data_size_problem(const ElevationTileHeader& header, std::int64_t& size) {
  if (header.width < 1 || header.height < 1) return "grid size below 1x1";
  const std::int64_t magnitude = header.type < 0 ? -static_cast<std::int64_t>(header.type) : header.type;
  const std::int64_t sample_bytes = magnitude / 8;
  if (header.type != tile_type_int16 && sample_bytes < 1) return "fewer than 8 bits per sample";
  size = sample_bytes * header.height;  // at most 2^28 * 2^31, well inside 64 bits
  if (size > std::numeric_limits<std::int32_t>::max() / header.width) return "data size overflows 32 bits";
  size *= header.width;
  return nullptr;
}

// Bytes left in the stream after the current position, or -1 when the
// stream cannot tell (then the read itself finds out).
long long remaining_bytes(std::FILE* stream) {
  const long here = std::ftell(stream);
  if (here < 0 || std::fseek(stream, 0, SEEK_END) != 0) return -1;
  const long end = std::ftell(stream);
  if (end < 0 || std::fseek(stream, here, SEEK_SET) != 0) return -1;
  return static_cast<long long>(end) - here;
}

TileReadStatus read_open_tile(std::FILE* stream, const std::string& path, ElevationTile& tile) {
  std::array<std::uint8_t, tile_header_bytes> header_bytes {};
  errno = 0;
  if (std::fread(header_bytes.data(), 1, header_bytes.size(), stream) != header_bytes.size()) {
    // A folder opens as a stream on Linux and fails only here (EISDIR): it
    // is a source that cannot be opened, not a short tile.
    if (std::ferror(stream) && errno != 0) {
      std::printf("error: unable to open file %s, error %d\n", path.c_str(), errno);
      return TileReadStatus::cannot_open;
    }
    std::printf("error: file %s is truncated\n", path.c_str());
    return TileReadStatus::truncated;
  }
  tile.header = decode_tile_header(header_bytes);
  std::int64_t size = 0;
  if (const char* problem = data_size_problem(tile.header, size)) {
    std::printf("error: file %s has an unusable header: %s\n", path.c_str(), problem);
    return TileReadStatus::unusable_header;
  }
  // A hostile header must not cost a huge allocation for a file that cannot
  // hold the data anyway.
  const long long available = remaining_bytes(stream);
  if (available >= 0 && available < size) {
    std::printf("error: file %s is truncated\n", path.c_str());
    return TileReadStatus::truncated;
  }
  try {
    tile.data.resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    std::printf("error: file %s has an unusable header: data block of %" PRId64 " bytes cannot be allocated\n",
                path.c_str(), size);
    return TileReadStatus::unusable_header;
  }
  if (std::fread(tile.data.data(), 1, tile.data.size(), stream) != tile.data.size()) {
    std::printf("error: file %s is truncated\n", path.c_str());
    tile.data = {};
    return TileReadStatus::truncated;
  }
  return TileReadStatus::ok;
}

}  // namespace

std::size_t tile_sample_bytes(std::int32_t type) { return type == tile_type_int16 ? 2 : 1; }

std::int32_t tile_no_data_value(std::int32_t type) { return type == tile_type_int16 ? 32767 : 255; }

SampleStatistics sample_statistics(std::int32_t type, const std::uint8_t* data, std::size_t samples,
                                   bool modification_layer) {
  const bool wide = type == tile_type_int16;
  const std::int32_t no_data = tile_no_data_value(type);
  SampleStatistics statistics;
  statistics.minimum = wide ? 32767 : 255;
  statistics.maximum = wide ? -32768 : 0;
  for (std::size_t i = 0; i < samples; ++i) {
    const std::int32_t sample = tile_sample(type, data, i);
    if (modification_layer && sample == no_data) continue;
    statistics.sum += sample;
    ++statistics.count;
    if (sample < statistics.minimum) statistics.minimum = sample;
    if (sample > statistics.maximum) statistics.maximum = sample;
  }
  return statistics;
}

ElevationStatistics evaluate_elevation(const SampleStatistics& statistics, double scale, double offset) {
  ElevationStatistics metres;
  metres.minimum = statistics.minimum * scale + offset;
  metres.maximum = statistics.maximum * scale + offset;
  metres.mean = (statistics.sum / static_cast<double>(statistics.count)) * scale + offset;
  return metres;
}

std::array<std::uint8_t, tile_header_bytes> encode_tile_header(const ElevationTileHeader& header) {
  std::array<std::uint8_t, tile_header_bytes> bytes {};
  std::uint8_t* out = bytes.data();
  std::memcpy(out, header.id, 3);
  out[3] = static_cast<std::uint8_t>(header.version);
  put_le(out + 4, header.size);
  put_le(out + 8, header.type);
  put_le(out + 12, header.width);
  put_le(out + 16, header.height);
  put_le(out + 20, header.padding_x);
  put_le(out + 24, header.padding_y);
  put_double(out + 28, header.scale);
  put_double(out + 36, header.offset);
  put_double(out + 44, header.latmin);
  put_double(out + 52, header.latmax);
  put_double(out + 60, header.lngmin);
  put_double(out + 68, header.lngmax);
  // The file keeps the statistics as minimum, maximum, mean.
  put_double(out + 76, header.elevation_min);
  put_double(out + 84, header.elevation_max);
  put_double(out + 92, header.elevation_mean);
  return bytes;
}

ElevationTileHeader decode_tile_header(std::span<const std::uint8_t, tile_header_bytes> bytes) {
  const std::uint8_t* in = bytes.data();
  ElevationTileHeader header;
  std::memcpy(header.id, in, 3);
  header.version = static_cast<std::int8_t>(in[3]);
  header.size = get_le<std::int32_t>(in + 4);
  header.type = get_le<std::int32_t>(in + 8);
  header.width = get_le<std::int32_t>(in + 12);
  header.height = get_le<std::int32_t>(in + 16);
  header.padding_x = get_le<std::int32_t>(in + 20);
  header.padding_y = get_le<std::int32_t>(in + 24);
  header.scale = get_double(in + 28);
  header.offset = get_double(in + 36);
  header.latmin = get_double(in + 44);
  header.latmax = get_double(in + 52);
  header.lngmin = get_double(in + 60);
  header.lngmax = get_double(in + 68);
  header.elevation_min = get_double(in + 76);
  header.elevation_max = get_double(in + 84);
  header.elevation_mean = get_double(in + 92);
  return header;
}

TileReadStatus read_elevation_tile(const std::string& path, ElevationTile& tile) {
  std::FILE* stream = std::fopen(path.c_str(), "rb");
  if (stream == nullptr) {
    std::printf("error: unable to open file %s, error %d\n", path.c_str(), errno);
    return TileReadStatus::cannot_open;
  }
  const TileReadStatus status = read_open_tile(stream, path, tile);
  std::fclose(stream);
  return status;
}

bool write_elevation_tile(const std::string& path, const ElevationTileHeader& header,
                          std::span<const std::uint8_t> data) {
  const auto header_bytes = encode_tile_header(header);
  const std::span<const std::byte> pieces[] = {std::as_bytes(std::span(header_bytes)), std::as_bytes(data)};
  int error = 0;
  if (!platform::write_file_safely(path, pieces, error)) {
    std::printf("error: unable to write file %s, error %d\n", path.c_str(), error);
    return false;
  }
  return true;
}

void print_tile_bounds(const ElevationTileHeader& header) {
  std::printf("Range lat: %.17g\u00b0 to %.17g\u00b0  lon: %.17g\u00b0 to %.17g\u00b0\n",
              header.latmin * radians_to_degrees, header.latmax * radians_to_degrees,
              header.lngmin * radians_to_degrees, header.lngmax * radians_to_degrees);
}

void print_tile_elevation(const ElevationTileHeader& header) {
  std::printf("Elevation min:%.17g mean:%.17g max:%.17g scale:%.17g offset:%.17g\n", header.elevation_min,
              header.elevation_mean, header.elevation_max, header.scale, header.offset);
}

void report_tile_header(const ElevationTileHeader& header) {
  std::printf("Header ID:%c%c%c%d size:%d type:%d %dx%d (+%dx%d)\n", header.id[0], header.id[1], header.id[2],
              header.version, header.size, header.type, header.width, header.height, header.padding_x,
              header.padding_y);
  print_tile_bounds(header);
  print_tile_elevation(header);
}

}  // namespace morvet
