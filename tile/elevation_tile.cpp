/*
 * Turns tile files into a header plus raw sample block and back, and works out sample statistics
 * in sample units and in metres. The two ways of decoding, copying the data block or taking over
 * the file's buffer, share check_tile_bytes, so a header passes the same tests on both. Nothing is
 * kept between calls; reading and writing report failures as a TileFailure, which
 * tile_error_message turns into text.
 */
#include "tile/elevation_tile.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <string>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/safe_write.h"

namespace morvet {
namespace {

template <typename T>
void put_le(std::uint8_t* out, T value) {
  using U = std::make_unsigned_t<T>;
  // Going through the unsigned type makes the shifts work on the two's complement bits, whatever
  // the host's byte order: the int32 -16 is stored as F0 FF FF FF.
  const U bits = static_cast<U>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

template <typename T>
T get_le(const std::uint8_t* in) {
  using U = std::make_unsigned_t<T>;
  U bits = 0;
  // The byte is widened to U before the shift; left as an int, it could not be shifted by the 56
  // bits that the top byte of a 64-bit value needs.
  for (std::size_t i = 0; i < sizeof(T); ++i) bits |= static_cast<U>(static_cast<U>(in[i]) << (8 * i));
  return static_cast<T>(bits);
}

void put_double(std::uint8_t* out, double value) { put_le(out, std::bit_cast<std::uint64_t>(value)); }
double get_double(const std::uint8_t* in) { return std::bit_cast<double>(get_le<std::uint64_t>(in)); }

// Data size as the reader computes it: whole bytes per sample from the type,
// times the grid.
TileError data_size_problem(const ElevationTileHeader& header, std::int64_t& size) {
  // Must come first: the overflow test below divides by the width.
  if (header.width < 1 || header.height < 1) return TileError::bad_grid;
  // Widened before the sign change, since the lowest 32-bit value has no positive counterpart in
  // 32 bits.
  const std::int64_t magnitude = header.type < 0 ? -static_cast<std::int64_t>(header.type) : header.type;
  const std::int64_t sample_bytes = magnitude / 8;
  if (header.type != tile_type_int16 && sample_bytes < 1) return TileError::narrow_samples;
  size = sample_bytes * header.height;  // at most 2^28 * 2^31, well inside 64 bits
  // Dividing the limit tests the product before it is formed. For type -16 and a grid 65536 wide
  // and 16384 high, size is 2 * 16384 = 32768 and the limit 2147483647 / 65536 = 32767, so the
  // tile is refused: the product would be 2^31, one too many.
  if (size > std::numeric_limits<std::int32_t>::max() / header.width) return TileError::data_overflow;
  size *= header.width;
  return TileError::none;
}

}  // namespace

bool tile_type_convertible(std::int32_t type) {
  // Type 16 is left out although data_size_problem accepts it: that counts 16 / 8 = 2 bytes per
  // sample, where tile_sample_bytes gives 1.
  return type == tile_type_int16 || (type >= 8 && type <= 15) || (type >= -15 && type <= -8);
}

std::size_t tile_sample_bytes(std::int32_t type) { return type == tile_type_int16 ? 2 : 1; }

std::int32_t tile_no_data_value(std::int32_t type) { return type == tile_type_int16 ? 32767 : 255; }

namespace {

// One pass per sample width, without a branch per sample. The sum is of
// whole numbers below 2^53, so adding them up in 64 bits gives exactly the
// double a running double sum would.
template <bool wide>
SampleStatistics gather_statistics(const std::uint8_t* data, std::size_t samples, bool skip_no_data) {
  SampleCounter counter(wide ? tile_type_int16 : 8, skip_no_data);
  // The count is of samples, not bytes, so the wide pass reads 2 * samples bytes. The bytes FE FF
  // join to 0xFFFE and become -2 through the signed cast.
  for (std::size_t i = 0; i < samples; ++i)
    counter.add(wide ? static_cast<std::int16_t>(static_cast<std::uint16_t>(data[2 * i] | (data[2 * i + 1] << 8)))
                     : data[i]);
  return counter.statistics();
}

}  // namespace

SampleStatistics sample_statistics(std::int32_t type, const std::uint8_t* data, std::size_t samples,
                                   bool modification_layer) {
  if (type == tile_type_int16) return gather_statistics<true>(data, samples, modification_layer);
  return gather_statistics<false>(data, samples, modification_layer);
}

ElevationStatistics evaluate_elevation(const SampleStatistics& statistics, double scale, double offset) {
  ElevationStatistics metres;
  metres.minimum = statistics.minimum * scale + offset;
  metres.maximum = statistics.maximum * scale + offset;
  // With a count of 0 this is 0.0 / 0.0, hence the NaN. A sum of 30 over 4 samples with scale 0.5
  // and offset 100 gives 7.5 * 0.5 + 100 = 103.75.
  metres.mean = (statistics.sum / static_cast<double>(statistics.count)) * scale + offset;
  return metres;
}

std::array<std::uint8_t, tile_header_bytes> encode_tile_header(const ElevationTileHeader& header) {
  std::array<std::uint8_t, tile_header_bytes> bytes {};
  std::uint8_t* out = bytes.data();
  // Fields are placed one by one because the struct's memory layout need not match the file: the
  // first double belongs at byte 28, where a compiler may insert padding to align it.
  // decode_tile_header uses the same offsets, so change both together.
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

std::string tile_error_message(const TileFailure& failure, const std::string& path) {
  switch (failure.code) {
    case TileError::none: return {};
    case TileError::cannot_open: return platform::file_failure_message({platform::FileError::cannot_open, failure.error}, path);
    case TileError::not_regular: return platform::file_failure_message({platform::FileError::not_regular}, path);
    case TileError::truncated: return "file " + path + " is truncated";
    case TileError::bad_grid: return "file " + path + " has an unusable header: grid size below 1x1";
    case TileError::narrow_samples: return "file " + path + " has an unusable header: fewer than 8 bits per sample";
    case TileError::data_overflow: return "file " + path + " has an unusable header: data size overflows 32 bits";
    case TileError::out_of_memory:
      return "file " + path + " has an unusable header: data block of " + std::to_string(failure.data_bytes) +
             " bytes cannot be allocated";
    case TileError::cannot_write:
      return platform::file_failure_message({platform::FileError::cannot_write, failure.error}, path);
  }
  return {};
}

namespace {

// The header and the size of the data block it asks for, checked against the
// bytes there are before anything is allocated.
TileFailure check_tile_bytes(std::span<const std::uint8_t> bytes, ElevationTileHeader& header, std::int64_t& size) {
  // Guards both the first<tile_header_bytes>() call and the subtraction further down, which would
  // wrap round on a shorter input. Past this point the caller's header is overwritten, even if a
  // later test fails.
  if (bytes.size() < tile_header_bytes) return {{TileError::truncated}};
  header = decode_tile_header(bytes.first<tile_header_bytes>());
  if (const TileError problem = data_size_problem(header, size); problem != TileError::none) return {{problem}};
  // A hostile header must not cost a huge allocation for a file that cannot
  // hold the data anyway.
  if (bytes.size() - tile_header_bytes < static_cast<std::uint64_t>(size)) return {{TileError::truncated}};
  return {};
}

}  // namespace

TileFailure decode_elevation_tile(std::span<const std::uint8_t> bytes, ElevationTile& tile) {
  std::int64_t size = 0;
  if (const TileFailure failure = check_tile_bytes(bytes, tile.header, size)) return failure;
  try {
    tile.data.assign(bytes.begin() + tile_header_bytes, bytes.begin() + tile_header_bytes + size);
  } catch (const std::bad_alloc&) {
    return {{TileError::out_of_memory, 0}, size};
  }
  return {};
}

TileFailure read_elevation_tile(const std::string& path, ElevationTile& tile, platform::FileStamp* stamp) {
  return take_elevation_tile(platform::read_file(path, tile_file_limit), tile, stamp);
}

TileFailure take_elevation_tile(platform::FileBytes&& file, ElevationTile& tile, platform::FileStamp* stamp) {
  // A folder opens on Linux and fails only at the read (EISDIR): it is a
  // source that cannot be opened, not a short tile.
  if (file.failure.code == platform::FileError::not_regular) return {{TileError::not_regular}};
  // Tested before the general case, which would otherwise report a lack of memory as a file that
  // cannot be opened.
  if (file.failure.error == ENOMEM) return {{TileError::out_of_memory}};
  if (file.failure) return {{TileError::cannot_open, file.failure.error}};
  std::int64_t size = 0;
  if (const TileFailure failure = check_tile_bytes(file.bytes, tile.header, size)) return failure;
  if (stamp != nullptr) *stamp = file.stamp;
  // The file's own buffer becomes the data block: a copy would double the
  // peak memory of a large tile.
  std::vector<std::uint8_t>& data = file.bytes;
  // Order matters: erase slides the samples down over the header within the same buffer, and
  // resize then cuts off whatever follows them. Cutting to size first would lose samples at the
  // end. check_tile_bytes has made sure that at least size bytes remain, so resize does not grow
  // the buffer.
  data.erase(data.begin(), data.begin() + tile_header_bytes);
  data.resize(static_cast<std::size_t>(size));
  tile.data = std::move(data);
  return {};
}

TileFailure write_elevation_tile(const std::string& path, const ElevationTileHeader& header,
                                 std::span<const std::uint8_t> data) {
  // Held in a named variable because pieces only points into it, so it must outlive the write. The
  // header goes out as given: the caller has to match its grid and type to the length of data.
  const auto header_bytes = encode_tile_header(header);
  const std::span<const std::byte> pieces[] = {std::as_bytes(std::span(header_bytes)), std::as_bytes(data)};
  if (const platform::FileFailure written = platform::write_file_safely(path, pieces))
    return {{TileError::cannot_write, written.error}};
  return {};
}

}  // namespace morvet
