/*
 * Builds small PNG files in memory, each with flags for the decoders expected to take it and the
 * rows they should deliver. png_suite() runs group functions that fill in a Spec and hand it to
 * build(), which makes pixels, filters and deflates them, cuts the stream into IDAT chunks and
 * frames the file. Hooks in the Spec alter or replace the bytes between those steps. The expected
 * rows come from the pixels before any hook runs, so a hook must leave them readable wherever a
 * decoder is expected to succeed. Pixels derive only from the Spec and the name, so each run gives
 * the same ones.
 */
#include "samples/png_suite.h"

#include <zlib.h>

#include <cstdlib>
#include <functional>

namespace morvet::sample {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Most significant byte first, as PNG wants its lengths, sizes and CRCs and zlib its Adler-32:
// 1000 becomes 0, 0, 3, 232.
void put32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Puts 12 bytes around the data: length, type and CRC. The length counts the data alone, while the
// CRC covers type and data, so `type` must have exactly four characters. Data starts at byte 8 of
// a chunk, which offsets further down rely on.
Bytes chunk(const std::string& type, const Bytes& data) {
  Bytes out;
  out.reserve(12 + data.size());
  put32(out, static_cast<std::uint32_t>(data.size()));
  for (const char c : type) out.push_back(static_cast<std::uint8_t>(c));
  out.insert(out.end(), data.begin(), data.end());
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
  // zlib answers 0 for a null buffer, whatever the CRC so far.
  if (!data.empty()) crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
  put32(out, static_cast<std::uint32_t>(crc));
  return out;
}

const Bytes signature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

int channels(int colour) {
  switch (colour) {
    case 2: return 3;
    case 4: return 2;
    case 6: return 4;
    default: return 1;
  }
}

// Rounds up, since each row starts on a byte boundary: 13 one-bit pixels take (13 + 7) / 8 = 2
// bytes.
std::size_t row_bytes(std::uint32_t width, int depth, int colour) {
  return (std::size_t {width} * static_cast<std::size_t>(channels(colour) * depth) + 7) / 8;
}

// Distance in bytes to the same sample of the pixel to the left (1 below 8 bits).
std::size_t pixel_bytes(int depth, int colour) {
  const int bits = channels(colour) * depth;
  return bits < 8 ? 1 : static_cast<std::size_t>(bits / 8);
}

// Terrain-like bytes: a slope, a ripple and some noise, so that every filter
// has something to predict and something to miss.
std::vector<Bytes> pattern(std::uint32_t width, std::uint32_t height, int depth, int colour, std::uint32_t seed) {
  const std::size_t bytes = row_bytes(width, depth, colour);
  std::uint32_t state = seed * 2654435761u + 12345u;
  std::vector<Bytes> rows(height, Bytes(bytes));
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < bytes; ++x) {
      state = state * 1103515245u + 12345u;
      const std::uint32_t noise = state >> 16;
      // x counts bytes, not pixels, so one formula serves every layout. Noise is added only where
      // its low two bits are zero, and the sum is cut to its low eight bits.
      rows[y][x] = static_cast<std::uint8_t>(x * 3 + y * 5 + (x * y) % 7 + (noise % 4 == 0 ? noise : 0));
    }
    // Bits past the last packed pixel are not image data.
    const std::size_t spare = bytes * 8 - std::size_t {width} * static_cast<std::size_t>(channels(colour) * depth);
    // With 13 one-bit pixels 16 - 13 = 3 bits are spare, and the mask keeps the upper five bits of
    // the last byte.
    if (spare > 0) rows[y].back() = static_cast<std::uint8_t>(rows[y].back() & (0xFF << spare));
  }
  return rows;
}

// Picks the neighbour nearest to a + b - c, ties going to a, then b. That order is part of the PNG
// format, as a decoder must make the same choice. For a = 10, b = 20, c = 10 the estimate is 20,
// so b is returned.
int paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a);
  const int pb = std::abs(p - b);
  const int pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Row r filtered by `type`, behind its filter byte.
Bytes filtered_row(const std::vector<Bytes>& rows, std::size_t r, int type, std::size_t bpp) {
  const Bytes& row = rows[r];
  Bytes out {static_cast<std::uint8_t>(type)};
  for (std::size_t x = 0; x < row.size(); ++x) {
    // Neighbours are read from the unfiltered rows, because a decoder predicts from bytes it has
    // already restored. Those outside the image count as zero.
    const int a = x >= bpp ? row[x - bpp] : 0;
    const int b = r > 0 ? rows[r - 1][x] : 0;
    const int c = x >= bpp && r > 0 ? rows[r - 1][x - bpp] : 0;
    int predicted = 0;
    switch (type) {
      case 1: predicted = a; break;
      case 2: predicted = b; break;
      case 3: predicted = (a + b) / 2; break;
      case 4: predicted = paeth(a, b, c); break;
      default: break;
    }
    // The difference wraps modulo 256 and the decoder's addition wraps it back: 3 predicted as 5
    // is stored as 254.
    out.push_back(static_cast<std::uint8_t>(row[x] - predicted));
  }
  return out;
}

Bytes zlib_stream(const Bytes& raw, int level, int window_bits) {
  z_stream z {};
  deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  // The bound depends on the level and window set above, so it is asked for after deflateInit2. It
  // gives the single Z_FINISH call enough room to end the stream.
  Bytes out(deflateBound(&z, static_cast<uLong>(raw.size())) + 16);
  z.next_in = const_cast<Bytef*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The passes of an interlaced image, each row of a pass unfiltered.
Bytes adam7_raw(const std::vector<Bytes>& rows, std::uint32_t width, std::size_t bpp) {
  // Each pass is first column, first row, column step, row step. At 13 x 7 the first pass takes
  // columns 0 and 8 of row 0, the third columns 0, 4, 8 and 12 of row 4. Pixels are copied as
  // whole bytes, so the depth must be at least 8.
  static const std::uint32_t passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                             {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  Bytes raw;
  for (const auto& [x0, y0, dx, dy] : passes) {
    // Without this test a one-pixel-wide image would get lone filter bytes for the passes starting
    // at columns 1, 2 and 4. Passes that start below the image need no test, as their loop over y
    // does not run.
    if (x0 >= width) continue;  // an empty pass has no rows at all
    for (std::size_t y = y0; y < rows.size(); y += dy) {
      raw.push_back(0);
      for (std::uint32_t x = x0; x < width; x += dx)
        raw.insert(raw.end(), rows[y].begin() + static_cast<std::ptrdiff_t>(x * bpp),
                   rows[y].begin() + static_cast<std::ptrdiff_t>((x + 1) * bpp));
    }
  }
  return raw;
}

// The recipe for build(). The defaults give a 13 x 7 gray image, whose filtered rows are 7 * (1 +
// 13) = 98 bytes. Hooks run in the order edit_raw, make_stream, edit_stream, edit_file, and unset
// ones are skipped. `filter` has no effect on an interlaced image, nor `level` and `window_bits`
// where make_stream is set.
struct Spec {
  std::uint32_t width = 13;
  std::uint32_t height = 7;
  int depth = 8;
  int colour = 0;
  bool interlaced = false;
  int filter = 0;  // 0 to 4 for every row; -1: row r takes r % 5
  int level = 6;
  int window_bits = 15;
  int gray_key = -1;          // a gray colour key (8 or 16 bits), written as tRNS before the image data
  std::vector<Bytes> before;  // chunks between the header (and palette) and the image data
  std::vector<Bytes> after;   // chunks between the image data and IEND
  // Where the zlib stream is cut into IDAT chunks; a cut twice at one place
  // makes an empty chunk.
  std::vector<std::size_t> cuts;
  // Applied before filtering. With filter 0 the filtered rows are then all zeros as well, which
  // the hand-written streams count on.
  bool blank = false;                       // every sample 0
  std::function<void(Bytes&)> edit_raw;     // on the filtered rows before deflating
  std::function<Bytes(const Bytes&)> make_stream;  // the zlib stream of the filtered rows, in place of zlib's
  std::function<void(Bytes&)> edit_stream;  // on the zlib stream
  std::function<void(Bytes&)> edit_file;    // on the whole file
};

// Sample `x` of a row packed at `depth` bits (most significant bits first).
unsigned packed_sample(const Bytes& row, std::size_t x, int depth) {
  // The depth must divide 8. At depth 2, sample 5 is the second of four in byte 1, so the shift is
  // (4 - 1 - 1) * 2 = 4 and the mask 3.
  const std::size_t per_byte = 8 / static_cast<std::size_t>(depth);
  const unsigned shift = static_cast<unsigned>((per_byte - 1 - x % per_byte) * static_cast<std::size_t>(depth));
  return (row[x / per_byte] >> shift) & ((1u << depth) - 1);
}

// What the reader hands on: a palette expanded into the 8-bit RGB it stands
// for, a gray image with a colour key into gray and alpha.
std::vector<Bytes> delivered_rows(const std::vector<Bytes>& rows, const Spec& spec) {
  if (spec.colour != 3 && spec.gray_key < 0) return rows;
  std::vector<Bytes> out;
  for (const Bytes& row : rows) {
    Bytes expanded;
    for (std::size_t x = 0; x < spec.width; ++x) {
      if (spec.colour == 3) {
        // The colour formula must stay the same as the one that fills PLTE in build(). Index 40
        // gives 40, 215 and 280 - 256 = 24.
        const unsigned i = packed_sample(row, x, spec.depth);
        expanded = expanded + Bytes {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i),
                                     static_cast<std::uint8_t>(i * 7)};
      } else if (spec.depth == 16) {
        const unsigned gray = unsigned {row[2 * x]} << 8 | row[2 * x + 1];
        // The key is compared with the whole 16-bit sample; alpha then fills both bytes of its own
        // sample, giving 0 or 65535.
        const std::uint8_t alpha = gray == static_cast<unsigned>(spec.gray_key) ? 0 : 255;
        expanded = expanded + Bytes {row[2 * x], row[2 * x + 1], alpha, alpha};
      } else {
        expanded = expanded + Bytes {row[x], static_cast<std::uint8_t>(row[x] == spec.gray_key ? 0 : 255)};
      }
    }
    out.push_back(expanded);
  }
  return out;
}

// `streamed` -1: as `fast`.
SuitePng build(const std::string& name, const Spec& spec, bool fast, bool libpng_decodes,
               ZlibRule zlib_rule = ZlibRule::none, int streamed = -1) {
  // The seed comes from the length of the name and the width, so renaming an entry to a longer or
  // shorter name changes its pixels.
  std::vector<Bytes> rows = pattern(spec.width, spec.height, spec.depth, spec.colour,
                                    static_cast<std::uint32_t>(name.size() * 31 + spec.width));
  if (spec.blank)
    for (Bytes& row : rows) std::fill(row.begin(), row.end(), 0);
  // The first pixel wears the colour key, so that the key is used.
  if (spec.gray_key >= 0 && spec.depth == 16) rows[0][0] = static_cast<std::uint8_t>(spec.gray_key >> 8);
  // At 16 bits the low byte of the key is the second one. The key goes in after the blanking,
  // which would wipe it out.
  if (spec.gray_key >= 0) rows[0][spec.depth == 16 ? 1 : 0] = static_cast<std::uint8_t>(spec.gray_key);
  const std::size_t bpp = pixel_bytes(spec.depth, spec.colour);
  Bytes raw;
  if (spec.interlaced) {
    raw = adam7_raw(rows, spec.width, bpp);
  } else {
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const int type = spec.filter >= 0 ? spec.filter : static_cast<int>(r % 5);
      raw = raw + filtered_row(rows, r, type, bpp);
    }
  }
  // From here on only encoded bytes are altered; `rows` keeps the pixels the file is expected to
  // deliver.
  if (spec.edit_raw) spec.edit_raw(raw);
  Bytes stream = spec.make_stream ? spec.make_stream(raw) : zlib_stream(raw, spec.level, spec.window_bits);
  if (spec.edit_stream) spec.edit_stream(stream);

  Bytes header;
  put32(header, spec.width);
  put32(header, spec.height);
  // The two zeros are the compression and filter methods. With width and height these bytes make
  // up the 13 that IHDR must have.
  header = header + Bytes {static_cast<std::uint8_t>(spec.depth), static_cast<std::uint8_t>(spec.colour), 0, 0,
                           static_cast<std::uint8_t>(spec.interlaced ? 1 : 0)};
  Bytes file = signature + chunk("IHDR", header);
  if (spec.colour == 3) {
    Bytes palette;
    for (int i = 0; i < (1 << spec.depth); ++i)
      palette = palette + Bytes {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i),
                                 static_cast<std::uint8_t>(i * 7)};
    file = file + chunk("PLTE", palette);
  }
  if (spec.gray_key >= 0)
    file = file + chunk("tRNS", {static_cast<std::uint8_t>(spec.gray_key >> 8), static_cast<std::uint8_t>(spec.gray_key)});
  for (const Bytes& c : spec.before) file = file + c;
  std::size_t from = 0;
  for (std::size_t cut : spec.cuts) {
    // Cuts are offsets into the whole stream and must not descend, as each chunk runs from the cut
    // before to this one. A cut past the end is pulled back to it: {100000} puts the whole stream
    // into the first chunk and leaves the chunk written after the loop empty, while {20, 20} makes
    // an empty chunk in the middle.
    cut = cut < stream.size() ? cut : stream.size();
    file = file + chunk("IDAT", Bytes(stream.begin() + static_cast<std::ptrdiff_t>(from),
                                      stream.begin() + static_cast<std::ptrdiff_t>(cut)));
    from = cut;
  }
  file = file + chunk("IDAT", Bytes(stream.begin() + static_cast<std::ptrdiff_t>(from), stream.end()));
  for (const Bytes& c : spec.after) file = file + c;
  file = file + chunk("IEND", {});
  if (spec.edit_file) spec.edit_file(file);

  SuitePng png {name, file, fast, streamed < 0 ? fast : streamed == 1, libpng_decodes, zlib_rule, {}};
  // Rows are filled in when at least one way of decoding is expected to work; otherwise they stay
  // empty.
  if (png.fast || png.streamed || libpng_decodes) png.rows = delivered_rows(rows, spec);
  return png;
}

const char* colour_name(int colour) {
  switch (colour) {
    case 0: return "gray";
    case 2: return "rgb";
    case 3: return "palette";
    case 4: return "grayalpha";
    default: return "rgba";
  }
}

std::string layout_name(int depth, int colour) { return colour_name(colour) + std::to_string(depth); }

// Works on a copy, so the chunk passed in can be used again. From byte 8 up to the CRC the flip
// changes data only: length and type still read well, but the CRC no longer matches.
Bytes flipped(Bytes bytes, std::size_t at) {
  bytes[at] ^= 0x40;
  return bytes;
}

// The file offset just past the first chunk of `type`.
std::size_t chunk_end(const Bytes& file, const std::string& type) {
  // Starts behind the 8-byte signature and hops from chunk to chunk by their lengths. If no chunk
  // has that type, the file's size is returned.
  std::size_t at = 8;
  while (at + 12 <= file.size()) {
    const std::size_t length = std::size_t {file[at]} << 24 | std::size_t {file[at + 1]} << 16 |
                               std::size_t {file[at + 2]} << 8 | file[at + 3];
    const bool match = std::equal(type.begin(), type.end(), file.begin() + static_cast<std::ptrdiff_t>(at + 4));
    at += 12 + length;
    if (match) return at;
  }
  return file.size();
}

void layouts(std::vector<SuitePng>& suite) {
  // The fifteen pairs of bit depth and colour type that PNG allows.
  const int layouts[][2] = {{1, 0},  {2, 0}, {4, 0}, {8, 0}, {16, 0}, {8, 2},  {16, 2}, {1, 3},
                            {2, 3}, {4, 3}, {8, 3}, {8, 4}, {16, 4}, {8, 6}, {16, 6}};
  for (const auto& [depth, colour] : layouts) {
    Spec spec;
    spec.depth = depth;
    spec.colour = colour;
    // With 7 rows, rows 0 to 4 take each filter once and rows 5 and 6 take filters 0 and 1 again.
    spec.filter = -1;
    const bool fast = depth >= 8 && colour != 3;
    suite.push_back(build(layout_name(depth, colour) + "_mixed_filters", spec, fast, true));
  }
}

void filters(std::vector<SuitePng>& suite) {
  // One layout for every pixel width the fast path meets: 1, 2, 3, 4, 6 and 8 bytes.
  const int layouts[][2] = {{8, 0}, {16, 0}, {8, 2}, {8, 6}, {16, 2}, {16, 6}, {8, 4}};
  const char* names[] = {"none", "sub", "up", "average", "paeth"};
  for (const auto& [depth, colour] : layouts) {
    for (int filter = 0; filter < 5; ++filter) {
      Spec spec;
      spec.depth = depth;
      spec.colour = colour;
      spec.filter = filter;
      suite.push_back(build(layout_name(depth, colour) + "_filter_" + names[filter], spec, true, true));
    }
  }
}

void sizes(std::vector<SuitePng>& suite) {
  struct Size {
    std::uint32_t width, height;
    int depth, colour;
  };
  // A single row has nothing above it and a single column nothing to its left, so the filters meet
  // their zero neighbours. The 300 x 40 image filters to 40 * 901 = 36040 bytes, more than
  // deflate's largest window of 32768.
  const Size odd[] = {{1, 1, 8, 0}, {1, 1, 16, 6}, {1, 9, 8, 2}, {9, 1, 16, 6}, {1, 9, 16, 4}, {9, 1, 8, 0},
                      {2, 3, 8, 6}, {300, 40, 8, 2}};
  for (const Size& s : odd) {
    Spec spec;
    spec.width = s.width;
    spec.height = s.height;
    spec.depth = s.depth;
    spec.colour = s.colour;
    spec.filter = -1;
    suite.push_back(build(std::to_string(s.width) + "x" + std::to_string(s.height) + "_" +
                              layout_name(s.depth, s.colour),
                          spec, true, true));
  }
  // Both layouts have whole-byte pixels, which adam7_raw needs.
  for (const auto& [depth, colour] : {std::pair {8, 0}, std::pair {16, 6}}) {
    Spec spec;
    spec.depth = depth;
    spec.colour = colour;
    spec.interlaced = true;
    suite.push_back(build("interlaced_" + layout_name(depth, colour), spec, false, true));
  }
}

void image_data(std::vector<SuitePng>& suite) {
  // The base image of this group: 13 RGB pixels make a filtered row of 40 bytes, and 7 rows make
  // 280. Offsets further down are worked out from these sizes.
  Spec rgb;
  rgb.colour = 2;
  rgb.filter = -1;
  const auto with = [&](const std::function<void(Spec&)>& change) {
    Spec spec = rgb;
    change(spec);
    return spec;
  };
  suite.push_back(build("idat_byte_by_byte", with([](Spec& s) {
                          // The stream ends before the last of these cuts; those beyond its end
                          // give empty chunks.
                          for (std::size_t i = 1; i < 400; ++i) s.cuts.push_back(i);
                        }),
                        true, true));
  suite.push_back(build("idat_in_8192_byte_chunks", with([](Spec& s) {
                          s.width = 300;
                          s.height = 60;
                          s.level = 1;
                          for (std::size_t i = 8192; i < 60000; i += 8192) s.cuts.push_back(i);
                        }),
                        true, true));
  suite.push_back(build("idat_empty_first", with([](Spec& s) { s.cuts = {0}; }), true, true));
  suite.push_back(build("idat_empty_between", with([](Spec& s) { s.cuts = {20, 20}; }), true, true));
  suite.push_back(build("idat_empty_last", with([](Spec& s) { s.cuts = {100000}; }), true, true));
  suite.push_back(build("stream_stored", with([](Spec& s) { s.level = 0; }), true, true));
  suite.push_back(build("stream_level_9", with([](Spec& s) { s.level = 9; }), true, true));
  // A 512-byte window: taken while the image fits it, declined beyond.
  suite.push_back(build("window_512_covers_image", with([](Spec& s) { s.window_bits = 9; }), true, true));
  // Filtered, this image is 20 * 181 = 3620 bytes, while the 280 bytes of the entry before fit
  // into 512.
  suite.push_back(build("window_512_smaller_than_image", with([](Spec& s) {
                          s.window_bits = 9;
                          s.width = 60;
                          s.height = 20;
                        }),
                        false, true));

  // The nine bytes are the Adler-32 and the last five bytes of deflate data.
  suite.push_back(build("stream_truncated",
                        with([](Spec& s) { s.edit_stream = [](Bytes& b) { b.erase(b.end() - 9, b.end()); }; }),
                        false, false));
  suite.push_back(build("stream_adler_wrong", with([](Spec& s) { s.edit_stream = [](Bytes& b) { b.back() ^= 1; }; }),
                        false, false));
  suite.push_back(build("extra_data_after_stream",
                        with([](Spec& s) { s.edit_stream = [](Bytes& b) { b.insert(b.end(), {1, 2, 3, 4, 5}); }; }),
                        false, true));
  suite.push_back(build("extra_idat_after_stream", with([](Spec& s) { s.after = {chunk("IDAT", text("surplus"))}; }),
                        false, true));
  suite.push_back(build("row_missing", with([](Spec& s) {
                          // Takes off the last row, 13 * 3 bytes and a filter byte. This happens
                          // before deflating, so the stream is sound and its checksum right, but
                          // it inflates to 40 bytes too few.
                          s.edit_raw = [](Bytes& raw) { raw.erase(raw.end() - (13 * 3 + 1), raw.end()); };
                        }),
                        false, false));
  suite.push_back(build("row_too_many",
                        with([](Spec& s) { s.edit_raw = [](Bytes& raw) { raw.insert(raw.end(), 40, 0); }; }),
                        false, true));
  // Row 0 fills bytes 0 to 39, so byte 40 is the filter byte of row 1. PNG defines types 0 to 4
  // only.
  suite.push_back(build("filter_type_5", with([](Spec& s) { s.edit_raw = [](Bytes& raw) { raw[40] = 5; }; }),
                        false, false));
  suite.push_back(build("not_zlib", with([](Spec& s) { s.edit_stream = [](Bytes& b) { b = text("not a zlib stream"); }; }),
                        false, false));
  // Damage far into a larger image, after many rows decode well.
  const auto large = [&](const std::function<void(Spec&)>& change) {
    // The shared settings come first, so `change` may override them.
    return with([&change](Spec& s) {
      s.width = 300;
      s.height = 40;
      s.level = 1;
      for (std::size_t i = 4096; i < 40000; i += 4096) s.cuts.push_back(i);
      change(s);
    });
  };
  suite.push_back(build("late_filter_type_5", large([](Spec& s) {
                          // A filtered row is 901 bytes here, so this is the filter byte of the
                          // last row.
                          s.edit_raw = [](Bytes& raw) { raw[raw.size() - (300 * 3 + 1)] = 5; };
                        }),
                        false, false));
  suite.push_back(build("late_stream_cut", large([](Spec& s) {
                          s.edit_stream = [](Bytes& b) { b.resize(b.size() * 7 / 10); };
                        }),
                        false, false));
  suite.push_back(build("late_extra_data", large([](Spec& s) {
                          // Added before the stream is cut, so the surplus is divided into IDAT
                          // chunks along with it.
                          s.edit_stream = [](Bytes& b) { b.insert(b.end(), 3000, 0x55); };
                        }),
                        false, true));
}

void chunks(std::vector<SuitePng>& suite) {
  Spec gray;
  gray.depth = 16;
  gray.filter = 2;
  const auto with = [&](std::vector<Bytes> before, std::vector<Bytes> after) {
    Spec spec = gray;
    spec.before = std::move(before);
    spec.after = std::move(after);
    return spec;
  };
  const Bytes gama = chunk("gAMA", {0, 0, 0xB1, 0x8F});
  const Bytes phys = chunk("pHYs", {0, 0, 0x0B, 0x13, 0, 0, 0x0B, 0x13, 1});
  const Bytes time = chunk("tIME", {0x07, 0xE9, 5, 20, 12, 30, 0});
  const Bytes bkgd = chunk("bKGD", {0x12, 0x34});
  const Bytes srgb = chunk("sRGB", {0});
  // Letter case carries meaning in a PNG chunk type: a small first letter marks a chunk a decoder
  // may skip, a small second one a private chunk, and the third must be a capital. CRIt breaks
  // with the first and prvt with the third.
  const Bytes unknown = chunk("prVt", text("private data"));
  const Bytes comment = chunk("tEXt", text("Comment") + Bytes {0} + text("vmin=1 vmax=2"));
  const Bytes title = chunk("tEXt", text("Title") + Bytes {0} + text("a height-map"));
  const Bytes ztxt = chunk("zTXt", text("Comment") + Bytes {0, 0} + zlib_stream(text("packed"), 6, 15));
  // The zeros after the keyword are its end, the flag for uncompressed text and the compression
  // method. Those after the language are its end and that of an empty translated keyword.
  const Bytes itxt = chunk("iTXt", text("Comment") + Bytes {0, 0, 0} + text("en") + Bytes {0, 0} + text("world"));
  const Bytes late = chunk("tEXt", text("Comment") + Bytes {0} + text("late"));

  suite.push_back(build("before_editor_chunks", with({gama, srgb, phys, time, bkgd, unknown, title}, {}), true, true));
  // A colour key becomes an alpha channel, which libpng makes.
  Spec keyed = gray;
  // The first pixel becomes bytes 0 and 7 and is delivered as 0, 7, 0, 0: gray 7, fully
  // transparent.
  keyed.gray_key = 7;
  suite.push_back(build("gray_colour_key", keyed, false, true));
  suite.push_back(build("before_comment_text", with({comment}, {}), true, true));
  suite.push_back(build("before_comment_compressed", with({title, ztxt}, {}), true, true));
  suite.push_back(build("before_comment_international", with({itxt}, {}), true, true));
  suite.push_back(build("before_gamma_of_three_bytes", with({chunk("gAMA", {0, 1, 2})}, {}), true, true));
  suite.push_back(build("before_ancillary_crc_wrong", with({flipped(unknown, 9)}, {}), true, true));
  // Before the image data an unknown critical chunk is expected to stop libpng as well; after it,
  // in after_unknown_critical, libpng still delivers the rows.
  suite.push_back(build("before_unknown_critical", with({chunk("CRIt", text("must understand"))}, {}), false, false));

  suite.push_back(build("after_unknown_ancillary", with({}, {unknown}), true, true));
  suite.push_back(build("after_comment", with({}, {title, late}), true, true));
  suite.push_back(build("after_two_comments", with({}, {comment, late}), true, true));
  suite.push_back(build("after_comment_without_separator", with({}, {chunk("tEXt", text("Comment"))}), true, true));
  suite.push_back(build("before_and_after_comment", with({comment}, {late}), true, true));
  // From here to after_palette the fast path is expected to decline. Position matters: the time,
  // compressed, international and damaged private chunks do not stop it when they come before the
  // image data.
  suite.push_back(build("after_time", with({}, {time}), false, true));
  suite.push_back(build("after_comment_compressed", with({}, {ztxt}), false, true));
  suite.push_back(build("after_comment_international", with({}, {itxt}), false, true));
  suite.push_back(build("after_comment_crc_wrong", with({}, {flipped(late, 10)}), false, true));
  suite.push_back(build("after_ancillary_crc_wrong", with({}, {flipped(unknown, 9)}), false, true));
  suite.push_back(build("after_unknown_critical", with({}, {chunk("CRIt", text("must understand"))}), false, true));
  suite.push_back(build("after_reserved_bit", with({}, {chunk("prvt", text("x"))}), false, true));
  suite.push_back(build("after_palette", with({}, {chunk("PLTE", {1, 2, 3})}), false, true));

  Spec bytes_after_end = gray;
  bytes_after_end.edit_file = [](Bytes& file) { file.insert(file.end(), {'t', 'r', 'a', 'i', 'l'}); };
  suite.push_back(build("bytes_after_end", bytes_after_end, true, true));
  Spec end_with_data = gray;
  end_with_data.edit_file = [](Bytes& file) {
    // An IEND chunk without data is 12 bytes long and ends the file. It gives way to one with a
    // byte of data and a matching CRC.
    file.erase(file.end() - 12, file.end());
    file = file + chunk("IEND", text("x"));
  };
  suite.push_back(build("end_with_data", end_with_data, false, true));
  Spec no_end = gray;
  no_end.edit_file = [](Bytes& file) { file.erase(file.end() - 12, file.end()); };
  suite.push_back(build("no_end", no_end, false, true));
  Spec end_crc_wrong = gray;
  end_crc_wrong.edit_file = [](Bytes& file) { file.back() ^= 1; };
  suite.push_back(build("end_crc_wrong", end_crc_wrong, false, true));
  Spec header_crc_wrong = gray;
  // Signature 8, length 4, type 4 and header data 13 come first, so byte 29 begins the CRC of
  // IHDR.
  header_crc_wrong.edit_file = [](Bytes& file) { file[29] ^= 1; };
  suite.push_back(build("header_crc_wrong", header_crc_wrong, false, false));
  Spec data_crc_wrong = gray;
  data_crc_wrong.edit_file = [](Bytes& file) { file[chunk_end(file, "IDAT") - 1] ^= 1; };
  suite.push_back(build("idat_crc_wrong", data_crc_wrong, false, false));
  Spec cut = gray;
  // Drops the chunk's CRC, the Adler-32 and 22 bytes of deflate data, with all that follows the
  // chunk.
  cut.edit_file = [](Bytes& file) { file.resize(chunk_end(file, "IDAT") - 30); };
  suite.push_back(build("file_cut_in_image_data", cut, false, false));
}

// Deflate streams written bit by bit, for the rules an inflater may or may
// not enforce: each says in its name what it breaks, or which corner of the
// format it uses within the rules.
class BitWriter {
 public:
  // Deflate fills each byte from its least significant bit up. Fewer than 8 bits are held between
  // calls. `value` must have no bits set at or above `count`, or they would mix with what is
  // written next. On an empty writer, bits(1, 1) and then bits(2, 2) leave 1 + 2 * 2 = 5, three
  // bits long.
  void bits(std::uint32_t value, int count) {
    held_ |= std::uint64_t {value} << filled_;
    filled_ += count;
    while (filled_ >= 8) {
      out_.push_back(static_cast<std::uint8_t>(held_));
      held_ >>= 8;
      filled_ -= 8;
    }
  }
  // Huffman codes go most significant bit first.
  void code(std::uint32_t value, int length) {
    std::uint32_t reversed = 0;
    // Reversing lets bits() send the top bit of the code first: 0011 at length 4 is passed on as
    // 1100.
    for (int i = 0; i < length; ++i) reversed |= ((value >> i) & 1u) << (length - 1 - i);
    bits(reversed, length);
  }
  Bytes finish() {
    // Zero bits fill the last byte, so that the Adler-32 behind it starts on a byte boundary.
    if (filled_ > 0) bits(0, 8 - filled_);
    return out_;
  }

 private:
  Bytes out_;
  std::uint64_t held_ = 0;
  int filled_ = 0;
};

// The canonical codes of a set of code lengths.
std::vector<std::uint32_t> canonical_codes(const std::vector<int>& lengths) {
  // Lengths run from 0 to 15, with 0 for no code. Lengths {2, 1, 2} give next[1] = 0 and next[2] =
  // (0 + 1) << 1 = 2, so the codes are 10, 0 and 11. Sets that are incomplete or too full get
  // codes as well, which the rule-breaking streams depend on.
  int count[16] = {};
  for (const int length : lengths) ++count[length];
  // Symbols without a code would otherwise push up the codes of all the others.
  count[0] = 0;
  std::uint32_t next[16] = {};
  for (int bits = 1, code = 0; bits < 16; ++bits) {
    code = (code + count[bits - 1]) << 1;
    next[bits] = static_cast<std::uint32_t>(code);
  }
  std::vector<std::uint32_t> codes(lengths.size());
  for (std::size_t i = 0; i < lengths.size(); ++i)
    if (lengths[i] > 0) codes[i] = next[lengths[i]]++;
  return codes;
}

// What a block holds: literal bytes, or a match of symbol `length_symbol`
// (no extra bits) at distance symbol `distance_symbol` (extra bits 0).
struct Symbol {
  // At 0 or above this is a literal and the other fields are ignored; at -1 it is a match.
  int literal = -1;
  int length_symbol = 0;
  int distance_symbol = 0;
  bool distance_as_one = false;  // the one-bit distance code sent as 1
};

// The length and distance a match of these symbols copies, extra bits 0.
std::size_t match_length(int symbol) {
  static const int base[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                             31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
  // Symbols 286 and 287 have codes in the fixed table but no meaning in deflate. They count as 258
  // bytes here, like 285, so zeros() leaves out that many literals for them.
  return symbol >= 285 ? 258 : static_cast<std::size_t>(base[symbol - 257]);
}
int length_extra_bits(int symbol) { return symbol < 265 || symbol >= 285 ? 0 : (symbol - 261) / 4; }
// One more bit for every two symbols: 1 for symbol 4, 13 for 29. Symbol 30, which deflate does not
// define, gets 14 by the same rule.
int distance_extra_bits(int symbol) { return symbol < 4 ? 0 : (symbol - 2) / 2; }

// The lengths passed in must be those the block announces, as the codes are derived from them. A
// symbol of length 0 goes out as no bits at all, as the distance does in
// deflate_no_distance_code_used. Symbol 256 ends the block.
void put_symbols(BitWriter& out, const std::vector<Symbol>& symbols, const std::vector<int>& litlen,
                 const std::vector<int>& distance) {
  const std::vector<std::uint32_t> lit_codes = canonical_codes(litlen);
  const std::vector<std::uint32_t> dist_codes = canonical_codes(distance);
  for (const Symbol& s : symbols) {
    if (s.literal >= 0) {
      out.code(lit_codes[static_cast<std::size_t>(s.literal)], litlen[static_cast<std::size_t>(s.literal)]);
      continue;
    }
    out.code(lit_codes[static_cast<std::size_t>(s.length_symbol)], litlen[static_cast<std::size_t>(s.length_symbol)]);
    out.bits(0, length_extra_bits(s.length_symbol));
    const auto d = static_cast<std::size_t>(s.distance_symbol);
    // A lone distance code of one bit is canonically 0; this sends the bit that no symbol has.
    if (s.distance_as_one) out.bits(1, 1);
    else out.code(dist_codes[d], distance[d]);
    out.bits(0, distance_extra_bits(s.distance_symbol));
  }
  out.code(lit_codes[256], litlen[256]);
}

std::vector<int> fixed_litlen() {
  std::vector<int> lengths(288, 8);
  std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
  std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
  return lengths;
}

// A dynamic block: the code lengths sent as they are (no repeat codes),
// through a code-length code of 4 bits for lengths 0 to 15 (0 to 14 where
// `lengths_up_to_14`: a code with a gap, which the lengths must not use).
void put_dynamic_block(BitWriter& out, const std::vector<Symbol>& symbols, const std::vector<int>& litlen,
                       const std::vector<int>& distance, bool final = true, bool lengths_up_to_14 = false) {
  out.bits(final ? 1 : 0, 1);
  // Type 2 is a dynamic block. The counts after it are sent less their minimum: 286 length codes
  // as 29, 288 as 31 and 32 distance codes as 31, the most that five bits hold.
  out.bits(2, 2);
  out.bits(static_cast<std::uint32_t>(litlen.size() - 257), 5);
  out.bits(static_cast<std::uint32_t>(distance.size() - 1), 5);
  out.bits(19 - 4, 4);
  static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  // Sixteen codes of 4 bits fill the code exactly, and each canonical code equals its symbol,
  // which is why a length can be sent below as its own value. With only fifteen, one code is left
  // without a symbol. The repeat symbols 16 to 18 get no code.
  for (const int symbol : order) out.bits(symbol < (lengths_up_to_14 ? 15 : 16) ? 4 : 0, 3);
  for (const std::vector<int>* lengths : {&litlen, &distance})
    for (const int length : *lengths) out.code(static_cast<std::uint32_t>(length), 4);
  put_symbols(out, symbols, litlen, distance);
}

void put_fixed_block(BitWriter& out, const std::vector<Symbol>& symbols, bool final = true) {
  out.bits(final ? 1 : 0, 1);
  out.bits(1, 2);
  // All 32 distance codes are present, so that symbol 30 can be written although no valid stream
  // has it.
  put_symbols(out, symbols, fixed_litlen(), std::vector<int>(32, 5));
}

// The zlib frame around a deflate stream of `raw`.
Bytes zlib_frame(const Bytes& deflated, const Bytes& raw) {
  // As a 16-bit number the header is 0x7801 = 30721 = 31 * 991; zlib requires a multiple of 31.
  // The checksum covers the inflated bytes.
  Bytes out {0x78, 0x01};
  out = out + deflated;
  put32(out, static_cast<std::uint32_t>(adler32(adler32(0, nullptr, 0), raw.data(), static_cast<uInt>(raw.size()))));
  return out;
}

// Zeros as literals, with `match` (when its length symbol is set) standing
// for its bytes after the first `at` of them.
std::vector<Symbol> zeros(std::size_t count, std::size_t at = 0, Symbol match = {}) {
  // For 98 bytes with a three-byte match at 5 this gives 5 literals, the match and 90 more
  // literals. The match must end within `count`, or the block would inflate to more than that.
  std::vector<Symbol> symbols;
  for (std::size_t i = 0; i < count;) {
    if (match.length_symbol != 0 && i == at) {
      symbols.push_back(match);
      i += match_length(match.length_symbol);
    } else {
      symbols.push_back({0});
      ++i;
    }
  }
  return symbols;
}

// A complete code over the literals, end of block and length symbols
// 257 to 281.
std::vector<int> plain_litlen() {
  // Without symbols 280 to 287 the fixed lengths use 144/256 + 112/512 + 24/128 = 248/256 of the
  // code space. Two codes of 6 bits add the missing 8/256.
  std::vector<int> lengths = fixed_litlen();
  lengths.resize(286);
  std::fill(lengths.begin() + 280, lengths.end(), 0);
  lengths[280] = lengths[281] = 6;
  return lengths;
}

// A zlib stream's header with other bits: a 32 KiB window with `flags`,
// the check bits made right unless `check_wrong`.
Bytes with_header(Bytes stream, std::uint8_t cmf, std::uint8_t flags, bool check_wrong = false) {
  stream[0] = cmf;
  // Adds what brings the 16-bit header to a multiple of 31: for 0x78 and 0 the remainder of 30720
  // is 30, so 1 is added. Up to 31 may be added, so `flags` must have its low five bits clear.
  stream[1] = static_cast<std::uint8_t>(flags + 31 - (cmf * 256u + flags) % 31);
  if (check_wrong) stream[1] ^= 1;
  return stream;
}

void hand_made_streams(std::vector<SuitePng>& suite) {
  struct Case {
    const char* name;
    std::uint32_t width, height;
    bool fast;           // libdeflate inflates it whole
    bool streamed;       // ISA-L inflates it row by row
    ZlibRule zlib_rule;  // none: libpng decodes exactly that
    std::function<Bytes(const Bytes&)> make;
  };
  const auto dynamic = [](std::vector<int> litlen, std::vector<int> distance, Symbol match = {},
                          bool lengths_up_to_14 = false) {
    // build() calls the closure after this factory has returned, so the arguments are captured by
    // value.
    return [=](const Bytes& raw) {
      BitWriter out;
      put_dynamic_block(out, zeros(raw.size(), 5, match), litlen, distance, true, lengths_up_to_14);
      return zlib_frame(out.finish(), raw);
    };
  };
  const auto fixed = [](std::size_t at, Symbol match) {
    return [=](const Bytes& raw) {
      BitWriter out;
      put_fixed_block(out, zeros(raw.size(), at, match));
      return zlib_frame(out.finish(), raw);
    };
  };
  // Half the bytes in a sound fixed block, the rest in a dynamic one.
  const auto second_dynamic = [](std::vector<int> litlen, std::vector<int> distance) {
    return [=](const Bytes& raw) {
      BitWriter out;
      // Not marked as the last block, so an inflater goes on to the dynamic one. Of 98 bytes each
      // block holds 49, and the checksum covers both.
      put_fixed_block(out, zeros(raw.size() / 2), false);
      put_dynamic_block(out, zeros(raw.size() - raw.size() / 2), litlen, distance);
      return zlib_frame(out.finish(), raw);
    };
  };
  const auto other_header = [](std::uint8_t cmf, std::uint8_t flags, bool check_wrong = false) {
    return [=](const Bytes& raw) { return with_header(zlib_stream(raw, 6, 15), cmf, flags, check_wrong); };
  };
  std::vector<int> litlen_287 = plain_litlen();
  // The added length is 0, so the code is unchanged and only the count passes the 286 that zlib
  // accepts.
  litlen_287.push_back(0);
  std::vector<int> litlen_288 = fixed_litlen();
  std::vector<int> litlen_incomplete = plain_litlen();
  // Leaves 252/256 of the code space in use, a code with a gap.
  litlen_incomplete[281] = 0;
  std::vector<int> litlen_oversubscribed = plain_litlen();
  // A third code of 6 bits makes 260/256, more than the code space holds.
  litlen_oversubscribed[282] = 6;
  const std::vector<int> two_distances = {1, 1};
  // Three codes of two bits leave a quarter of the code space unused.
  const std::vector<int> three_distances = {2, 2, 2};
  // Only two symbols get a code; it is the count that passes the 30 zlib accepts.
  std::vector<int> distances_31(31, 0);
  distances_31[0] = distances_31[1] = 1;
  std::vector<int> distances_32(32, 0);
  distances_32[0] = distances_32[1] = 1;
  const Symbol run {-1, 257, 0};       // three bytes again, one back
  const Symbol run_sent_as_one {-1, 257, 0, true};
  const auto empty_final_block = [](const Bytes& raw) {
    z_stream z {};
    deflateInit(&z, 6);
    // deflateBound reckons with a single Z_FINISH call, so there is extra room for what the flush
    // adds.
    Bytes out(deflateBound(&z, static_cast<uLong>(raw.size())) + 64);
    z.next_in = const_cast<Bytef*>(raw.data());
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_SYNC_FLUSH);  // every byte out in a block that is not the last
    deflate(&z, Z_FINISH);      // then the last block, empty
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  };
  using enum ZlibRule;
  // At 13 x 7 the filtered rows are 98 zero bytes. Symbols 286 and 287 stand for 258 bytes here
  // and need a larger image, 40 * 301 = 12040. Distance symbol 30 comes after 33000 literals, more
  // than deflate's longest distance of 32768, so it is the symbol that breaks the rule and not a
  // lack of earlier bytes; 300 x 120 gives the 36120 bytes for that.
  const Case cases[] = {
      // Within the rules.
      {"deflate_dynamic_by_hand", 13, 7, true, true, none, dynamic(plain_litlen(), two_distances, run)},
      {"deflate_no_distance_code", 13, 7, true, true, none, dynamic(plain_litlen(), {0})},
      {"deflate_one_distance_code", 13, 7, true, true, none, dynamic(plain_litlen(), {1}, run)},
      {"deflate_second_block_dynamic", 13, 7, true, true, none, second_dynamic(plain_litlen(), two_distances)},
      {"deflate_empty_final_block", 13, 7, true, true, none, empty_final_block},
      // Header rules, which png/ checks itself.
      {"deflate_window_64k", 13, 7, false, false, ZlibRule::header, other_header(0x88, 0)},
      {"deflate_preset_dictionary", 13, 7, false, false, ZlibRule::header, other_header(0x78, 0x20)},
      {"deflate_header_check_wrong", 13, 7, false, false, ZlibRule::header, other_header(0x78, 0, true)},
      // Rules both inflaters enforce as zlib does.
      {"deflate_oversubscribed_length_code", 13, 7, false, false, literal_code,
       dynamic(litlen_oversubscribed, two_distances)},
      {"deflate_no_distance_code_used", 13, 7, false, false, distance_symbol, dynamic(plain_litlen(), {0}, run)},
      {"deflate_fixed_distance_symbol_30", 300, 120, false, false, distance_symbol, fixed(33000, {-1, 257, 30})},
      // Rules only a scan of every block finds: libdeflate takes these,
      // ISA-L does not.
      {"deflate_287_length_codes", 13, 7, true, false, length_code_count, dynamic(litlen_287, two_distances)},
      {"deflate_288_length_codes", 13, 7, true, false, length_code_count, dynamic(litlen_288, two_distances)},
      {"deflate_31_distance_codes", 13, 7, true, false, distance_code_count,
       dynamic(plain_litlen(), distances_31, run)},
      {"deflate_32_distance_codes", 13, 7, true, false, distance_code_count,
       dynamic(plain_litlen(), distances_32, run)},
      {"deflate_one_distance_code_sent_as_1", 13, 7, true, false, distance_symbol,
       dynamic(plain_litlen(), {1}, run_sent_as_one)},
      {"deflate_fixed_length_symbol_286", 300, 40, true, false, literal_symbol, fixed(1, {-1, 286, 0})},
      {"deflate_fixed_length_symbol_287", 300, 40, true, false, literal_symbol, fixed(1, {-1, 287, 0})},
      // ... and ISA-L takes these, libdeflate does not.
      {"deflate_incomplete_length_code", 13, 7, false, true, literal_code, dynamic(litlen_incomplete, two_distances)},
      {"deflate_incomplete_distance_code", 13, 7, false, true, distance_code,
       dynamic(plain_litlen(), three_distances, run)},
      {"deflate_incomplete_code_length_code", 13, 7, false, true, code_length_code,
       dynamic(plain_litlen(), two_distances, run, true)},
      {"deflate_incomplete_code_in_second_block", 13, 7, false, true, literal_code,
       second_dynamic(litlen_incomplete, two_distances)},
  };
  for (const Case& c : cases) {
    Spec spec;
    spec.width = c.width;
    spec.height = c.height;
    spec.blank = true;
    spec.make_stream = c.make;
    // libpng is expected to take just the streams with no rule broken. `streamed` is passed
    // outright, because it differs from `fast` in several cases.
    suite.push_back(build(c.name, spec, c.fast, c.zlib_rule == none, c.zlib_rule, c.streamed ? 1 : 0));
  }
  // In IDAT chunks of a byte, the last bits of the empty final block are
  // read apart from the Adler-32 behind them.
  Spec spec;
  spec.blank = true;
  spec.make_stream = empty_final_block;
  for (std::size_t i = 1; i < 100; ++i) spec.cuts.push_back(i);
  suite.push_back(build("deflate_empty_final_block_byte_by_byte", spec, true, true));
}

// Headers whose sizes claim far more than the file holds.
void claims(std::vector<SuitePng>& suite) {
  Spec tiny;
  tiny.edit_file = [](Bytes& file) {
    // Claims 1,000,000 x 1000 gray pixels of one byte, 10^9 bytes in all. chunk() gives the header
    // a right CRC, so it is the sizes that do not fit the data. The old signature and IHDR take 8
    // + 25 = 33 bytes, and what follows them is kept.
    Bytes claim = signature + chunk("IHDR", {0, 0x0F, 0x42, 0x40, 0, 0, 0x03, 0xE8, 8, 0, 0, 0, 0});
    file = claim + Bytes(file.begin() + 33, file.end());
  };
  suite.push_back(build("claims_a_gigabyte_of_rows", tiny, false, false));
  Spec wide;
  wide.edit_file = [](Bytes& file) {
    // At 16-bit RGBA each row of 1,000,000 pixels takes 8,000,000 bytes.
    Bytes claim = signature + chunk("IHDR", {0, 0x0F, 0x42, 0x40, 0, 0, 0x27, 0x10, 16, 6, 0, 0, 0});
    file = claim + Bytes(file.begin() + 33, file.end());
  };
  suite.push_back(build("rows_over_the_limit", wide, false, false));
  // An interlaced header of 268 MB of rows, its image data cut off in its first bytes.
  Spec cut_off;
  cut_off.edit_file = [](Bytes& file) {
    file = signature + chunk("IHDR", {0, 0, 0x10, 0x0D, 0, 0, 0xFF, 0x02, 8, 2, 0, 0, 1});
    // Written by hand, as chunk() would state the true length: 1000 bytes are promised and six
    // follow, with no CRC and no IEND.
    put32(file, 1000);
    file = file + text("IDAT") + Bytes {0x78, 0x9C, 1, 2, 3, 4};
  };
  suite.push_back(build("interlaced_claim_cut_in_image_data", cut_off, false, false));
}

}  // namespace

std::vector<SuitePng> png_suite() {
  std::vector<SuitePng> suite;
  layouts(suite);
  filters(suite);
  sizes(suite);
  image_data(suite);
  chunks(suite);
  hand_made_streams(suite);
  claims(suite);
  return suite;
}

}  // namespace morvet::sample
