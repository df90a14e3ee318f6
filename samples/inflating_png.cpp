#include "samples/inflating_png.h"

#include <zlib.h>

#include <array>
#include <fstream>
#include <vector>

namespace morvet::sample {
namespace {

// Bytes of image data deflated in one go. Each such piece is deflated alone
// and ends on a byte boundary, so one piece deflated once stands for all.
constexpr std::size_t piece_bytes = std::size_t {1} << 20;

void put_big_endian(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_chunk(std::vector<std::uint8_t>& out, const char* name, const std::vector<std::uint8_t>& data) {
  put_big_endian(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), name, name + 4);
  out.insert(out.end(), data.begin(), data.end());
  put_big_endian(out, static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// `size` zero bytes as raw deflate blocks: the last one only when `final`,
// else ending with an empty stored block, which leaves the output on a byte
// boundary and refers to nothing before it.
bool deflate_zeros(std::size_t size, bool final, std::vector<std::uint8_t>& out) {
  z_stream stream {};
  if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  std::vector<std::uint8_t> zeros(size);
  std::vector<std::uint8_t> buffer(deflateBound(&stream, static_cast<uLong>(size)) + 16);
  stream.next_in = zeros.data();
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = buffer.data();
  stream.avail_out = static_cast<uInt>(buffer.size());
  const int result = deflate(&stream, final ? Z_FINISH : Z_SYNC_FLUSH);
  const bool done = final ? result == Z_STREAM_END : result == Z_OK && stream.avail_in == 0;
  out.insert(out.end(), buffer.data(), stream.next_out);
  deflateEnd(&stream);
  return done;
}

}  // namespace

Written write_inflating_png(const std::string& path, std::uint32_t width, std::uint32_t height, bool rgba) {
  // Filter byte 0 and zero samples: the whole image data is zeros.
  const std::uint64_t pixel_bytes = rgba ? 8 : 2;
  const std::uint64_t total = std::uint64_t {height} * (1 + pixel_bytes * width);
  std::vector<std::uint8_t> piece;
  std::vector<std::uint8_t> last;
  if (!deflate_zeros(piece_bytes, false, piece) || !deflate_zeros(total % piece_bytes, true, last))
    return {"deflating zeros failed"};
  std::vector<std::uint8_t> stream {0x78, 0xDA};
  uLong adler = adler32(0, nullptr, 0);
  const std::vector<std::uint8_t> zeros(piece_bytes);
  const uLong piece_adler = adler32(adler, zeros.data(), static_cast<uInt>(piece_bytes));
  for (std::uint64_t i = 0; i < total / piece_bytes; ++i) {
    stream.insert(stream.end(), piece.begin(), piece.end());
    adler = adler32_combine(adler, piece_adler, static_cast<z_off_t>(piece_bytes));
  }
  stream.insert(stream.end(), last.begin(), last.end());
  const auto rest = static_cast<std::size_t>(total % piece_bytes);
  adler = adler32_combine(adler, adler32(adler32(0, nullptr, 0), zeros.data(), static_cast<uInt>(rest)),
                          static_cast<z_off_t>(rest));
  put_big_endian(stream, static_cast<std::uint32_t>(adler));

  std::vector<std::uint8_t> header;
  put_big_endian(header, width);
  put_big_endian(header, height);
  header.insert(header.end(), {16, static_cast<std::uint8_t>(rgba ? 6 : 0), 0, 0, 0});  // no interlace
  std::vector<std::uint8_t> file {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  put_chunk(file, "IHDR", header);
  put_chunk(file, "IDAT", stream);
  put_chunk(file, "IEND", {});
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  out.close();
  if (!out) return {"unable to write file " + path};
  return {};
}

}  // namespace morvet::sample
