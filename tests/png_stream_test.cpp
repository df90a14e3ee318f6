// Streamed PNGs. The writer's files read back through libpng itself (rows,
// texts and the text chunks' kinds) and through the whole-image reader; the
// row reader gives exactly what decode_png_image gives for every generated
// file of samples/png_suite.h, takes the stream path exactly where the fast
// path would, and finds the keyword's text wherever it stands.
#include "png/png_stream.h"

#include <png.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "png/png_fast_read.h"
#include "samples/png_suite.h"
#include "samples/zlib_rules.h"
#include "support/png_rows.h"

namespace morvet {
namespace {

using test_support::rows_of;
using test_support::texts_of;

using Bytes = std::vector<std::uint8_t>;
using Rows = std::vector<Bytes>;

std::uint32_t big_endian(const std::uint8_t* p) {
  return std::uint32_t {p[0]} << 24 | std::uint32_t {p[1]} << 16 | std::uint32_t {p[2]} << 8 | p[3];
}

std::size_t row_size(const PngImageInfo& info) {
  const std::size_t channels = ((info.color_type & 2) != 0 ? 3 : 1) + ((info.color_type & 4) != 0 ? 1 : 0);
  return static_cast<std::size_t>(info.width) * channels * static_cast<std::size_t>(info.bit_depth / 8);
}

// Terrain-like rows: slopes with runs, so that both filters have work.
Rows terrain_rows(const PngImageInfo& info, unsigned seed) {
  std::mt19937 random(seed);
  Rows rows(info.height, Bytes(row_size(info)));
  for (std::uint32_t y = 0; y < info.height; ++y)
    for (std::size_t x = 0; x < rows[y].size(); ++x)
      rows[y][x] = static_cast<std::uint8_t>((x / 7) * 3 + y * 2 + (random() % 16 == 0 ? random() : 0));
  return rows;
}

struct Written {
  PngFailure failure;
  Bytes file;
};

Written write_stream(const PngImageInfo& info, const Rows& rows, const std::string& comment,
                     const PngKeywordText& text, const PngStreamEncoding& encoding) {
  Written w;
  PngRowWriter writer;
  w.failure = writer.start(info, comment, text, encoding, [&w](std::span<const std::uint8_t> bytes) {
    w.file.insert(w.file.end(), bytes.begin(), bytes.end());
    return 0;
  });
  for (std::size_t r = 0; r < rows.size() && !w.failure; ++r) w.failure = writer.write_row(rows[r]);
  if (!w.failure) w.failure = writer.finish();
  return w;
}

// The chunks of a file: type and data length.
std::vector<std::pair<std::string, std::size_t>> chunk_list(const Bytes& file) {
  std::vector<std::pair<std::string, std::size_t>> chunks;
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const std::size_t length = big_endian(&file[at]);
    chunks.emplace_back(std::string(file.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                    file.begin() + static_cast<std::ptrdiff_t>(at + 8)),
                        length);
    at += 12 + length;
  }
  return chunks;
}

// What libpng alone reads from a file: rows and every text with its
// compression (-1 tEXt, 0 zTXt, 1 or 2 iTXt). An oracle outside png/.
struct LibpngView {
  bool read = false;
  Rows rows;
  std::map<std::string, std::pair<int, std::string>> texts;
};

struct MemoryRead {
  const Bytes* file;
  std::size_t at;
};

void read_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* in = static_cast<MemoryRead*>(png_get_io_ptr(png));
  if (length > in->file->size() - in->at) png_error(png, "short");
  std::copy_n(in->file->data() + in->at, length, out);
  in->at += length;
}

bool libpng_read(png_structp png, png_infop info, MemoryRead* in) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_set_read_fn(png, in, read_memory);
  png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  return true;
}

LibpngView libpng_view(const Bytes& file) {
  LibpngView view;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  MemoryRead in {&file, 0};
  view.read = libpng_read(png, info, &in);
  if (view.read) {
    const png_bytepp rows = png_get_rows(png, info);
    const std::size_t bytes = png_get_rowbytes(png, info);
    for (png_uint_32 y = 0; y < png_get_image_height(png, info); ++y) view.rows.emplace_back(rows[y], rows[y] + bytes);
    png_textp texts = nullptr;
    int count = 0;
    png_get_text(png, info, &texts, &count);
    for (int i = 0; i < count; ++i) view.texts[texts[i].key] = {texts[i].compression, texts[i].text};
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return view;
}

const PngKeywordText block_text {"Tile block", "morvet tile block 1\nlayer=Elev\n" + std::string(3000, 'x') + "\n"};

using WriteCase = std::tuple<std::pair<int, int>, PngFilter, int>;  // (bit depth, colour type), filter, level

class StreamWriter : public ::testing::TestWithParam<WriteCase> {};

TEST_P(StreamWriter, LibpngAndBothReadersGetTheRowsAndTexts) {
  const auto [kind, filter, level] = GetParam();
  const PngImageInfo info {61, 37, kind.first, kind.second, 0};
  const Rows rows = terrain_rows(info, static_cast<unsigned>(level * 100 + kind.second));
  const Written w = write_stream(info, rows, "vmin=1 vmax=2", block_text, {level, filter});
  ASSERT_FALSE(w.failure);

  const LibpngView view = libpng_view(w.file);
  ASSERT_TRUE(view.read);
  EXPECT_EQ(view.rows, rows);
  EXPECT_EQ(view.texts.at("Comment"), std::pair(PNG_TEXT_COMPRESSION_NONE, std::string("vmin=1 vmax=2")));
  EXPECT_EQ(view.texts.at("Tile block"), std::pair(PNG_TEXT_COMPRESSION_zTXt, block_text.text));
  const std::vector<std::pair<std::string, std::size_t>> chunks = chunk_list(w.file);
  ASSERT_GE(chunks.size(), 5u);
  EXPECT_EQ(chunks[0].first, "IHDR");
  EXPECT_EQ(chunks[1].first, "tEXt");
  EXPECT_EQ(chunks[2].first, "zTXt");
  EXPECT_EQ(chunks[3].first, "IDAT");
  EXPECT_EQ(chunks.back(), std::pair(std::string("IEND"), std::size_t {0}));

  PngImage whole;
  PngMessages messages;
  ASSERT_EQ(decode_png_fast(w.file, whole, messages), FastDecode::decoded);
  EXPECT_EQ(rows_of(whole), rows);
  PngImage by_rows;
  std::optional<std::string> text;
  ASSERT_FALSE(decode_png_by_rows(w.file, "Tile block", by_rows, messages, &text));
  EXPECT_EQ(rows_of(by_rows), rows);
  EXPECT_EQ(by_rows.comment, "vmin=1 vmax=2");
  EXPECT_EQ(text, block_text.text);
  EXPECT_TRUE(messages.empty());
}

std::string write_case_name(const ::testing::TestParamInfo<WriteCase>& info) {
  const auto& [kind, filter, level] = info.param;
  return "depth" + std::to_string(kind.first) + "_colour" + std::to_string(kind.second) +
         (filter == PngFilter::up ? "_up" : "_none") + "_level" + std::to_string(level);
}

INSTANTIATE_TEST_SUITE_P(
    KindsFiltersLevels, StreamWriter,
    ::testing::Combine(::testing::Values(std::pair {8, 0}, std::pair {16, 0}, std::pair {8, 2}, std::pair {16, 2},
                                         std::pair {8, 4}, std::pair {16, 4}, std::pair {8, 6}, std::pair {16, 6}),
                       ::testing::Values(PngFilter::none, PngFilter::up), ::testing::Range(0, png_stream_level_max + 1)),
    write_case_name);

// Noise does not deflate: 3.3 MB of rows take four IDAT chunks, all but
// the last exactly as long as the limit, and the reader follows them.
TEST(StreamWriter, LargeImagesSpanSeveralIdatChunks) {
  const PngImageInfo info {1200, 700, 8, 6, 0};
  std::mt19937 random(5);
  Rows rows(info.height, Bytes(row_size(info)));
  for (Bytes& row : rows)
    for (std::uint8_t& byte : row) byte = static_cast<std::uint8_t>(random());
  const Written w = write_stream(info, rows, "", {}, {1, PngFilter::none});
  ASSERT_FALSE(w.failure);
  std::vector<std::size_t> idat;
  for (const auto& [type, length] : chunk_list(w.file))
    if (type == "IDAT") idat.push_back(length);
  ASSERT_EQ(idat.size(), 4u);
  for (std::size_t i = 0; i + 1 < idat.size(); ++i) EXPECT_EQ(idat[i], png_idat_chunk_limit);
  EXPECT_LE(idat.back(), png_idat_chunk_limit);
  EXPECT_EQ(chunk_list(w.file)[1], std::pair(std::string("tEXt"), std::size_t {8}));

  PngRowReader reader;
  ASSERT_FALSE(reader.open(png_memory_source(w.file), "Tile block"));
  EXPECT_FALSE(reader.keyword_text());
  for (const Bytes& expected : rows) {
    const std::uint8_t* row = nullptr;
    ASSERT_FALSE(reader.read_row(row));
    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), row));
  }
  ASSERT_FALSE(reader.finish());
  EXPECT_TRUE(reader.streamed());
  EXPECT_TRUE(reader.has_comment());
  EXPECT_EQ(reader.comment(), "");
}

struct RefusalCase {
  const char* name;
  PngImageInfo info;
  std::string comment;
  PngKeywordText text;
  int level;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

const PngImageInfo rgb {5, 3, 8, 2, 0};

const RefusalCase refusal_cases[] = {
    {"palette", {5, 3, 8, 3, 0}, "", {}, 1},
    {"bit_depth_4", {5, 3, 4, 0, 0}, "", {}, 1},
    {"no_width", {0, 3, 8, 2, 0}, "", {}, 1},
    {"no_height", {5, 0, 8, 2, 0}, "", {}, 1},
    {"wider_than_libpng_reads", {1000001, 1, 8, 0, 0}, "", {}, 1},
    {"level_4", rgb, "", {}, 4},
    {"negative_level", rgb, "", {}, -1},
    {"comment_with_zero_byte", rgb, std::string("a\0b", 3), {}, 1},
    {"keyword_with_leading_blank", rgb, "", {" Tile block", "x"}, 1},
    {"keyword_with_two_blanks", rgb, "", {"Tile  block", "x"}, 1},
    {"keyword_of_80_characters", rgb, "", {std::string(80, 'k'), "x"}, 1},
    {"keyword_with_control_character", rgb, "", {"Tile\tblock", "x"}, 1},
    {"text_with_zero_byte", rgb, "", {"Tile block", std::string("a\0b", 3)}, 1},
    {"text_too_long", rgb, "", {"Tile block", std::string(png_keyword_text_limit + 1, 'x')}, 1},
};

class StreamWriterRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(StreamWriterRefusals, WriteNothing) {
  const RefusalCase& c = GetParam();
  Bytes file;
  PngRowWriter writer;
  const PngFailure failure = writer.start(c.info, c.comment, c.text, {c.level, PngFilter::none},
                                          [&file](std::span<const std::uint8_t> bytes) {
                                            file.insert(file.end(), bytes.begin(), bytes.end());
                                            return 0;
                                          });
  EXPECT_EQ(failure.code, PngError::encode_failed);
  EXPECT_TRUE(file.empty());
  const Bytes row(15);
  EXPECT_EQ(writer.write_row(row).code, PngError::encode_failed);
}

INSTANTIATE_TEST_SUITE_P(Starts, StreamWriterRefusals, ::testing::ValuesIn(refusal_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StreamWriter, RowsMustFitTheImage) {
  const auto sink = [](std::span<const std::uint8_t>) { return 0; };
  const Bytes row(15);
  PngRowWriter short_row;
  ASSERT_FALSE(short_row.start(rgb, "", {}, {}, sink));
  EXPECT_EQ(short_row.write_row(Bytes(14)).code, PngError::encode_failed);
  PngRowWriter early;
  ASSERT_FALSE(early.start(rgb, "", {}, {}, sink));
  ASSERT_FALSE(early.write_row(row));
  EXPECT_EQ(early.finish().code, PngError::encode_failed);
  PngRowWriter extra;
  ASSERT_FALSE(extra.start(rgb, "", {}, {}, sink));
  for (int r = 0; r < 3; ++r) ASSERT_FALSE(extra.write_row(row));
  EXPECT_EQ(extra.write_row(row).code, PngError::encode_failed);
  EXPECT_EQ(extra.finish().code, PngError::encode_failed);
}

// The sink's error ends the writing, and stays the answer.
TEST(StreamWriter, SinkFailureIsTheWritersFailure) {
  for (const int failing_call : {1, 3, 5}) {
    int calls = 0;
    PngRowWriter writer;
    const auto sink = [&calls, failing_call](std::span<const std::uint8_t>) {
      return ++calls >= failing_call ? ENOSPC : 0;
    };
    PngFailure failure = writer.start(rgb, "c", block_text, {}, sink);
    for (int r = 0; r < 3 && !failure; ++r) failure = writer.write_row(Bytes(15));
    if (!failure) failure = writer.finish();
    EXPECT_EQ(failure.code, PngError::cannot_write) << failing_call;
    EXPECT_EQ(failure.error, ENOSPC);
    EXPECT_EQ(writer.finish().code, PngError::cannot_write);
  }
}


class StreamReaderSuite : public ::testing::TestWithParam<sample::SuitePng> {};

// Row by row, exactly what the whole-image reader gives, without libpng's
// rows where the fast path would decode; but for the streams the two
// inflaters judge apart.
TEST_P(StreamReaderSuite, GivesWhatDecodePngImageGives) {
  const sample::SuitePng& png = GetParam();
  PngImage whole;
  whole.comment = "as the caller left it";
  PngMessages whole_messages;
  const PngFailure whole_failure = decode_png_image(png.file, whole, whole_messages);

  PngImage streamed;
  streamed.comment = "as the caller left it";
  PngMessages streamed_messages;
  const PngFailure streamed_failure = decode_png_by_rows(png.file, "Comment", streamed, streamed_messages);
  if (png.fast != png.streamed) {
    // libdeflate and ISA-L judge apart only a stream outside a rule of
    // zlib's that a scan of its symbols finds; the row reader then gives
    // what ISA-L gives, or fails where libpng fails.
    EXPECT_TRUE(sample::found_by_symbol_scan(png.zlib_rule)) << sample::zlib_rule_name(png.zlib_rule);
    EXPECT_EQ(!streamed_failure, png.streamed);
    EXPECT_EQ(rows_of(streamed), png.streamed ? png.rows : Rows {});
  } else if (whole_failure.code != PngError::too_large) {
    // The whole-image limit is not the row reader's: libpng reads on.
    EXPECT_EQ(streamed_failure.code, whole_failure.code);
    EXPECT_EQ(texts_of(streamed_messages), texts_of(whole_messages));
  }
  if (!whole_failure && png.fast == png.streamed) {
    EXPECT_EQ(streamed.info.width, whole.info.width);
    EXPECT_EQ(streamed.info.height, whole.info.height);
    EXPECT_EQ(streamed.info.bit_depth, whole.info.bit_depth);
    EXPECT_EQ(streamed.info.color_type, whole.info.color_type);
    EXPECT_EQ(streamed.info.row_bytes, whole.info.row_bytes);
    EXPECT_EQ(rows_of(streamed), rows_of(whole));
    EXPECT_EQ(streamed.comment, whole.comment);
    EXPECT_EQ(streamed.has_comment, whole.has_comment);
  }

  PngRowReader reader;
  PngFailure failure = reader.open(png_memory_source(png.file), "Comment");
  for (std::uint32_t r = 0; !failure && r < reader.info().height; ++r) {
    const std::uint8_t* row = nullptr;
    failure = reader.read_row(row);
  }
  if (!failure) failure = reader.finish();
  EXPECT_EQ(reader.streamed(), png.streamed);
}

INSTANTIATE_TEST_SUITE_P(Generated, StreamReaderSuite, ::testing::ValuesIn(sample::png_suite()),
                         [](const auto& info) { return info.param.name; });

// Rows given before damage deep in the image data came from the stream path;
// the damage is found where libpng finds it, and the reader fails there.
TEST(StreamReader, DamageFarIntoTheImageFailsWhereLibpngDoes) {
  for (const sample::SuitePng& png : sample::png_suite()) {
    if (png.name != "late_filter_type_5") continue;
    PngRowReader reader;
    ASSERT_FALSE(reader.open(png_memory_source(png.file), "Comment"));
    ASSERT_EQ(reader.info().height, 40u);
    const std::uint8_t* row = nullptr;
    for (int r = 0; r < 39; ++r) ASSERT_FALSE(reader.read_row(row)) << r;
    EXPECT_TRUE(reader.streamed());
    EXPECT_EQ(reader.read_row(row).code, PngError::decode_failed);
    EXPECT_EQ(row, nullptr);
    EXPECT_FALSE(reader.streamed());
    ASSERT_FALSE(reader.messages().empty());
    EXPECT_TRUE(reader.messages().back().error);
    EXPECT_EQ(reader.finish().code, PngError::decode_failed);
    return;
  }
  ADD_FAILURE() << "no late_filter_type_5 in the suite";
}

// A header whose rows the image data present cannot hold is refused at
// open, before the reader allocates a row, as the whole-image reader refuses it.
TEST(StreamReader, RefusesRowsTheImageDataCannotHold) {
  int seen = 0;
  for (const sample::SuitePng& png : sample::png_suite()) {
    if (png.name != "claims_a_gigabyte_of_rows" && png.name != "interlaced_claim_cut_in_image_data") continue;
    ++seen;
    PngRowReader reader;
    EXPECT_EQ(reader.open(png_memory_source(png.file), "Comment").code, PngError::image_data_short) << png.name;
    EXPECT_GT(reader.info().height, 999u) << png.name;
    PngImage image;
    PngMessages messages;
    EXPECT_EQ(decode_png_image(png.file, image, messages).code, PngError::image_data_short) << png.name;
  }
  EXPECT_EQ(seen, 2);
}

Bytes chunk(const std::string& type, const Bytes& data) {
  Bytes out(4);
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(data.size() >> (24 - 8 * i));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
  if (!data.empty()) crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(crc >> (24 - 8 * i)));
  return out;
}

// The file with the chunk at index `from` (of chunk_list) moved just before IEND.
Bytes moved_behind_image_data(const Bytes& file, std::size_t from) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // offset, whole size
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const std::size_t size = 12 + big_endian(&file[at]);
    spans.emplace_back(at, size);
    at += size;
  }
  Bytes out(file.begin(), file.begin() + 8);
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (i == from) continue;
    if (i + 1 == spans.size())
      out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(spans[from].first),
                 file.begin() + static_cast<std::ptrdiff_t>(spans[from].first + spans[from].second));
    out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(spans[i].first),
               file.begin() + static_cast<std::ptrdiff_t>(spans[i].first + spans[i].second));
  }
  return out;
}

struct TextPlaceCase {
  const char* name;
  Bytes file;
  bool streamed;
};

void PrintTo(const TextPlaceCase& c, std::ostream* out) { *out << c.name; }

std::vector<TextPlaceCase> text_place_cases() {
  const PngImageInfo info {40, 30, 16, 0, 0};
  const Bytes written = write_stream(info, terrain_rows(info, 9), "a comment", block_text, {1, PngFilter::up}).file;
  // Chunks as written: IHDR, tEXt, zTXt, IDAT, IEND. Behind the image data,
  // the text as tEXt keeps the stream path; as zTXt it is libpng's to read.
  Bytes text_behind = moved_behind_image_data(written, 2);
  const std::size_t ztxt_size = chunk_list(written)[2].second + 12;
  text_behind.erase(text_behind.end() - 12 - static_cast<std::ptrdiff_t>(ztxt_size), text_behind.end() - 12);
  Bytes text_data(block_text.keyword.begin(), block_text.keyword.end());
  text_data.push_back(0);
  text_data.insert(text_data.end(), block_text.text.begin(), block_text.text.end());
  const Bytes text = chunk("tEXt", text_data);
  text_behind.insert(text_behind.end() - 12, text.begin(), text.end());
  return {
      {"zTXt_before_image_data", written, true},
      {"tEXt_behind_image_data", text_behind, true},
      {"zTXt_behind_image_data", moved_behind_image_data(written, 2), false},
      {"zTXt_and_comment_behind_image_data", moved_behind_image_data(moved_behind_image_data(written, 1), 1), false},
  };
}

class KeywordText : public ::testing::TestWithParam<TextPlaceCase> {};

// Known as soon as the file is open, wherever it stands, by whichever path.
TEST_P(KeywordText, IsKnownFromOpenOn) {
  const TextPlaceCase& c = GetParam();
  PngRowReader reader;
  ASSERT_FALSE(reader.open(png_memory_source(c.file), "Tile block"));
  EXPECT_EQ(reader.keyword_text(), block_text.text);
  EXPECT_EQ(reader.comment(), "a comment");
  const std::uint8_t* row = nullptr;
  for (std::uint32_t r = 0; r < reader.info().height; ++r) ASSERT_FALSE(reader.read_row(row));
  ASSERT_FALSE(reader.finish());
  EXPECT_EQ(reader.streamed(), c.streamed);
  EXPECT_EQ(reader.keyword_text(), block_text.text);
  EXPECT_EQ(libpng_view(c.file).texts.at("Tile block").second, block_text.text);
}

INSTANTIATE_TEST_SUITE_P(Places, KeywordText, ::testing::ValuesIn(text_place_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A file the caller opened reads as its bytes in memory do.
TEST(StreamReader, FileSourceReadsAsMemory) {
  const PngImageInfo info {50, 20, 8, 2, 0};
  const Rows rows = terrain_rows(info, 3);
  const Written w = write_stream(info, rows, "c", block_text, {});
  ASSERT_FALSE(w.failure);
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(w.file.data(), 1, w.file.size(), file), w.file.size());
  const std::optional<PngSource> source = png_file_source(file);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->size, w.file.size());
  PngRowReader reader;
  ASSERT_FALSE(reader.open(*source, "Tile block"));
  Rows read;
  for (std::uint32_t r = 0; r < info.height; ++r) {
    const std::uint8_t* row = nullptr;
    ASSERT_FALSE(reader.read_row(row));
    read.emplace_back(row, row + reader.info().row_bytes);
  }
  EXPECT_FALSE(reader.finish());
  EXPECT_EQ(read, rows);
  EXPECT_EQ(reader.keyword_text(), block_text.text);
  std::fclose(file);
}

}  // namespace
}  // namespace morvet
