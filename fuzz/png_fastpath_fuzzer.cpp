// The same bytes through the fast read path and through libpng alone:
// wherever the fast path decodes, libpng must give the same info, rows,
// comment and messages, and where it declines it must leave the image and
// the messages untouched. Where the fast path decodes what libpng refuses,
// the reference (samples/zlib_rules.h) must name a rule of zlib's that only
// a scan of the stream's symbols finds broken; where both decode, it must
// name none. The row reader of streamed images must then give what
// decode_png_image gives, inflating the rows itself (ISA-L) exactly where
// the fast path (libdeflate) decodes, also where libpng takes over part
// way, but for a stream the reference finds outside such a rule. Any other
// difference aborts.
//
// The first byte says how the rest is prepared, so that mutations get past
// the checksums to the parts they are meant to reach:
//   bit 0  every chunk's CRC is computed afresh;
//   bit 1  the image data is inflated as far as it goes and deflated again
//          (bits 4-7: the zlib level), so that the rows themselves (filter
//          bytes, sizes) can be mutated with a valid Adler-32.
// Both paths always get the same prepared bytes.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "png/png_fast_read.h"
#include "png/png_image.h"
#include "png/png_stream.h"
#include "samples/zlib_rules.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t signature_size = 8;
constexpr std::size_t inflated_limit = std::size_t {4} << 20;  // bounds the time of one input

std::uint32_t big_endian(const std::uint8_t* p) {
  return std::uint32_t {p[0]} << 24 | std::uint32_t {p[1]} << 16 | std::uint32_t {p[2]} << 8 | p[3];
}

void put_big_endian(std::uint8_t* p, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

struct ChunkSpan {
  std::size_t at;      // the length field
  std::size_t length;  // of the data
};

// The whole chunks after the signature, up to the first that does not fit.
std::vector<ChunkSpan> chunks_of(const Bytes& file) {
  std::vector<ChunkSpan> chunks;
  std::size_t at = signature_size;
  while (file.size() >= at && file.size() - at >= 12) {
    const std::size_t length = big_endian(file.data() + at);
    if (length > file.size() - at - 12) break;
    chunks.push_back({at, length});
    at += 12 + length;
  }
  return chunks;
}

bool is_idat(const Bytes& file, const ChunkSpan& chunk) {
  return file[chunk.at + 4] == 'I' && file[chunk.at + 5] == 'D' && file[chunk.at + 6] == 'A' &&
         file[chunk.at + 7] == 'T';
}

void repair_crcs(Bytes& file) {
  for (const ChunkSpan& chunk : chunks_of(file)) {
    uLong crc = crc32(0, file.data() + chunk.at + 4, static_cast<uInt>(chunk.length + 4));
    put_big_endian(file.data() + chunk.at + 8 + chunk.length, static_cast<std::uint32_t>(crc));
  }
}

// The first run of IDAT chunks becomes one IDAT chunk holding whatever its
// stream inflates to, deflated again.
void redeflate_image_data(Bytes& file, int level) {
  const std::vector<ChunkSpan> chunks = chunks_of(file);
  std::size_t first = 0;
  while (first < chunks.size() && !is_idat(file, chunks[first])) ++first;
  if (first == chunks.size()) return;
  std::size_t last = first;
  Bytes stream;
  for (; last < chunks.size() && is_idat(file, chunks[last]); ++last) {
    const auto* data = file.data() + chunks[last].at + 8;
    stream.insert(stream.end(), data, data + chunks[last].length);
  }
  z_stream z {};
  if (inflateInit(&z) != Z_OK) return;
  z.next_in = stream.data();
  z.avail_in = static_cast<uInt>(stream.size());
  Bytes raw;
  for (int result = Z_OK; result == Z_OK && raw.size() < inflated_limit;) {
    std::uint8_t piece[16384];
    z.next_out = piece;
    z.avail_out = sizeof piece;
    result = inflate(&z, Z_NO_FLUSH);
    raw.insert(raw.end(), piece, piece + (sizeof piece - z.avail_out));
    if (z.avail_out == sizeof piece) break;  // no progress: the input is used up
  }
  inflateEnd(&z);
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes deflated(size);
  if (compress2(deflated.data(), &size, raw.data(), static_cast<uLong>(raw.size()), level) != Z_OK) return;
  deflated.resize(size);

  Bytes idat(8 + deflated.size() + 4);
  put_big_endian(idat.data(), static_cast<std::uint32_t>(deflated.size()));
  idat[4] = 'I', idat[5] = 'D', idat[6] = 'A', idat[7] = 'T';
  std::copy(deflated.begin(), deflated.end(), idat.begin() + 8);
  const std::size_t from = chunks[first].at;
  const std::size_t to = chunks[last - 1].at + 12 + chunks[last - 1].length;
  file.erase(file.begin() + static_cast<std::ptrdiff_t>(from), file.begin() + static_cast<std::ptrdiff_t>(to));
  file.insert(file.begin() + static_cast<std::ptrdiff_t>(from), idat.begin(), idat.end());
}

std::vector<std::pair<bool, std::string>> texts_of(const morvet::PngMessages& messages) {
  std::vector<std::pair<bool, std::string>> texts;
  for (const morvet::PngMessage& message : messages) texts.emplace_back(message.error, message.text);
  return texts;
}

bool same_rows(const morvet::PngImage& a, const morvet::PngImage& b) {
  if (a.rows.size() != b.rows.size()) return false;
  for (std::size_t r = 0; r < a.rows.size(); ++r)
    if (!std::equal(a.rows[r].get(), a.rows[r].get() + a.info.row_bytes, b.rows[r].get())) return false;
  return true;
}

// The fast path against libpng alone; whether it decoded.
bool check_fast_path(const Bytes& file) {
  const std::string untouched = "as the caller left it";
  morvet::PngImage fast;
  fast.comment = untouched;
  morvet::PngMessages fast_messages;
  if (morvet::decode_png_fast(file, fast, fast_messages) == morvet::FastDecode::declined) {
    if (!fast.rows.empty() || fast.comment != untouched || fast.has_comment || !fast_messages.empty()) std::abort();
    return false;
  }
  morvet::PngImage slow;
  slow.comment = untouched;
  morvet::PngMessages slow_messages;
  const morvet::sample::ZlibRule rule = morvet::sample::png_stream_rule(file);
  if (morvet::decode_png_with_libpng(file, slow, slow_messages)) {
    if (!morvet::sample::found_by_symbol_scan(rule)) std::abort();
    return true;
  }
  if (rule != morvet::sample::ZlibRule::none) std::abort();
  const morvet::PngImageInfo& a = fast.info;
  const morvet::PngImageInfo& b = slow.info;
  if (a.width != b.width || a.height != b.height || a.bit_depth != b.bit_depth || a.color_type != b.color_type ||
      a.row_bytes != b.row_bytes)
    std::abort();
  if (!same_rows(fast, slow) || fast.comment != slow.comment || fast.has_comment != slow.has_comment) std::abort();
  if (texts_of(fast_messages) != texts_of(slow_messages)) std::abort();
  return true;
}

// The row reader against decode_png_image. Only the whole-image limit
// (too_large) is not the row reader's.
void check_row_reader(const Bytes& file, bool fast_decoded) {
  const std::string untouched = "as the caller left it";
  morvet::PngImage whole;
  whole.comment = untouched;
  morvet::PngMessages whole_messages;
  const morvet::PngFailure whole_failure = morvet::decode_png_image(file, whole, whole_messages);
  if (whole_failure.code == morvet::PngError::too_large) return;
  morvet::PngRowReader reader;
  morvet::PngFailure failure = reader.open(morvet::png_memory_source(file), "Comment");
  std::vector<Bytes> rows;
  for (std::uint32_t r = 0; !failure && r < reader.info().height; ++r) {
    const std::uint8_t* row = nullptr;
    failure = reader.read_row(row);
    if (!failure) rows.emplace_back(row, row + reader.info().row_bytes);
  }
  if (!failure) failure = reader.finish();
  // ISA-L and libdeflate judge apart only a stream outside a rule of zlib's
  // that a scan of its symbols finds.
  if (reader.streamed() != fast_decoded) {
    if (!morvet::sample::found_by_symbol_scan(morvet::sample::png_stream_rule(file))) std::abort();
    return;
  }
  if (failure.code != whole_failure.code || texts_of(reader.messages()) != texts_of(whole_messages)) std::abort();
  if (whole_failure) return;
  const morvet::PngImageInfo& a = reader.info();
  const morvet::PngImageInfo& b = whole.info;
  if (a.width != b.width || a.height != b.height || a.bit_depth != b.bit_depth || a.color_type != b.color_type ||
      a.row_bytes != b.row_bytes)
    std::abort();
  if (rows.size() != whole.rows.size()) std::abort();
  for (std::size_t r = 0; r < rows.size(); ++r)
    if (!std::equal(rows[r].begin(), rows[r].end(), whole.rows[r].get())) std::abort();
  if (reader.has_comment() != whole.has_comment || (whole.has_comment && reader.comment() != whole.comment))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Bytes file(data + 1, data + size);
  if ((data[0] & 2) != 0) redeflate_image_data(file, (data[0] >> 4) % 10);
  if ((data[0] & 3) != 0) repair_crcs(file);
  check_row_reader(file, check_fast_path(file));
  return 0;
}
