// PNG reader and writer: files are built byte by byte here (chunks, CRCs and
// zlib streams), so every layout and chunk order under test is exact.
#include "png/png_image.h"
#include "support/case_names.h"
#include "support/folders.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <csignal>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace morvet {
namespace {

namespace fs = std::filesystem;
using Bytes = std::string;

// ---- a tiny PNG builder --------------------------------------------------

Bytes be32(std::uint32_t value) {
  // The braces list four chars, so the string holds exactly those bytes, most significant first.
  // Each cast keeps the low eight bits of the shifted value: 258 becomes 00 00 01 02.
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

// The length field counts the data alone, while the CRC covers type and data but not the length.
// Framing therefore adds 12 bytes to the data, which the size arithmetic in the tests below relies
// on.
Bytes chunk(const Bytes& type, const Bytes& data) {
  const Bytes body = type + data;
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  return be32(static_cast<std::uint32_t>(data.size())) + body + be32(static_cast<std::uint32_t>(crc));
}

// Inside this namespace the name hides zlib's own deflate(). The result is a complete zlib stream,
// header and checksum included, as IDAT and the compressed text chunks require.
Bytes deflate(const Bytes& data) {
  // compress() reads size as the room available and writes back the bytes used, so the buffer
  // starts at the worst case and is trimmed afterwards. Without the trim, zero padding would end
  // up inside the chunk.
  uLongf size = compressBound(data.size());
  Bytes out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size());
  out.resize(size);
  return out;
}

// The constants at namespace scope are built in the order they appear here, and later ones such as
// good_file and the case tables use this one and iend. Moving either below its users would have
// them read a string not yet constructed.
const Bytes signature = "\x89PNG\r\n\x1a\n";

// The data comes to 13 bytes: two 4-byte sizes, then depth, colour type, compression method 0,
// filter method 0 and the interlace method, where 1 means Adam7.
Bytes ihdr(std::uint32_t width, std::uint32_t height, int depth, int color, int interlace = 0) {
  return chunk("IHDR", be32(width) + be32(height) + Bytes{char(depth), char(color), 0, 0, char(interlace)});
}

// Every row unfiltered (filter byte 0).
Bytes idat(const std::vector<Bytes>& rows) {
  Bytes raw;
  // The zero is added as a char, so it becomes a real byte in front of the row. The rows must
  // already be packed to the layout the header declares, since nothing here checks their length.
  for (const Bytes& row : rows) raw += '\0' + row;
  return chunk("IDAT", deflate(raw));
}

// The separator is a char because a "\0" literal would be read as an empty C string and add
// nothing.
Bytes text_chunk(const Bytes& keyword, const Bytes& text) { return chunk("tEXt", keyword + '\0' + text); }
Bytes ztxt_chunk(const Bytes& keyword, const Bytes& text) {
  // The first zero ends the keyword and the second is the compression method, 0 for deflate. Only
  // the text is compressed.
  return chunk("zTXt", keyword + '\0' + '\0' + deflate(text));
}
Bytes itxt_chunk(const Bytes& keyword, const Bytes& text, bool compressed) {
  // After the keyword come the compression flag (1 or 0), the compression method, the language tag
  // with its terminator, and the lone terminator of an empty translated keyword. The text follows,
  // deflated only when the flag says so.
  return chunk("iTXt", keyword + '\0' + char(compressed) + '\0' + "en" + '\0' + '\0' +
                           (compressed ? deflate(text) : text));
}
const Bytes iend = chunk("IEND", "");

// One 8-bit gray pixel with the given chunks around its image data.
Bytes one_pixel_png(const Bytes& before_idat, const Bytes& after_idat) {
  return signature + ihdr(1, 1, 8, 0) + before_idat + idat({"\x7f"}) + after_idat + iend;
}

// One chunk as found in a file, without its length and CRC.
struct ChunkView {
  std::string type;
  Bytes data;
};

// Steps from chunk to chunk by the length fields, starting behind the signature. CRCs are not
// checked, so this shows the order and content of chunks and not whether they are intact.
std::vector<ChunkView> list_chunks(const Bytes& file) {
  std::vector<ChunkView> chunks;
  std::size_t at = signature.size();
  // Twelve bytes are the smallest chunk, so the length and type can be read whenever the loop is
  // entered. A length reaching past the end gives shortened data and ends the walk.
  while (at + 12 <= file.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(file.data() + at);
    // The first byte is widened before the shift because it would not fit an int once it is 0x80
    // or more. The other three are shifted by 16 at most and fit.
    const std::size_t length = std::size_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3];
    chunks.push_back({file.substr(at + 4, 4), file.substr(at + 8, length)});
    at += 12 + length;
  }
  return chunks;
}

// ---- the reader and writer as the tool uses them ----------------------------

// Both print the failure the way the tool does, so the tests below see the
// exact line a user would.
bool print_failure(const PngFailure& failure, const std::string& path, const PngImageInfo& info,
                   const PngMessages& messages) {
  // Messages go to stderr and the failure line to stdout, so a test can compare stdout exactly
  // whatever libpng had to say. The result is true when there was no failure.
  for (const PngMessage& message : messages)
    std::fprintf(stderr, "libpng %s: %s\n", message.error ? "error" : "warning", message.text.c_str());
  if (failure) std::printf("error: %s\n", png_error_message(failure, path, info).c_str());
  return !failure;
}

bool write_png(const std::string& path, const PngImageInfo& info, PngRows rows, const std::string& comment) {
  PngMessages messages;
  return print_failure(write_png_image(path, info, std::move(rows), comment, messages), path, info, messages);
}

// On failure the rows are emptied while info and comment keep the caller's values. On success all
// three are replaced from the decoded image.
bool read_png(const std::string& path, PngImageInfo& info, PngRows& rows, std::string& comment) {
  PngImage image;
  // The caller's text goes in first, so a file without a comment hands the same text back. The
  // tests use this to tell "no comment" from "empty comment".
  image.comment = comment;
  PngMessages messages;
  const PngFailure failure = read_png_image(path, image, messages);
  if (!print_failure(failure, path, image.info, messages)) {
    rows.clear();
    return false;
  }
  info = image.info;
  rows = std::move(image.rows);
  comment = image.comment;
  return true;
}

// ---- fixture -------------------------------------------------------------

class PngImageTest : public testing::Test {
 protected:
  std::string path(const std::string& name) const { return folder_.file(name); }
  std::string put(const std::string& name, const Bytes& bytes) const { return folder_.put(name, bytes); }
  static Bytes slurp(const std::string& file) { return test_support::read_text(file); }
  std::vector<std::string> folder_listing() const { return test_support::names_in(folder_.path()); }

  // GoogleTest builds a new fixture object for each test, so a folder listing shows only what that
  // test itself put or wrote there.
  test_support::TemporaryFolder folder_;
};

// Each row gets as many bytes as its string. PngRows does not record that length, so the
// PngImageInfo passed along with the rows has to describe it correctly.
PngRows make_rows(const std::vector<Bytes>& rows) {
  PngRows out;
  for (const Bytes& row : rows) {
    out.emplace_back(new std::uint8_t[row.size()]);
    std::copy(row.begin(), row.end(), out.back().get());
  }
  return out;
}

// The length has to come from the caller because a row is only a pointer to bytes. It must not
// exceed what was allocated for the row.
std::vector<Bytes> rows_as_bytes(const PngRows& rows, std::uint32_t row_bytes) {
  std::vector<Bytes> out;
  for (const PngRow& row : rows) out.emplace_back(reinterpret_cast<const char*>(row.get()), row_bytes);
  return out;
}

// ---- writing -------------------------------------------------------------

TEST_F(PngImageTest, WrittenFileHoldsHeaderCommentImageDataAndEndOnly) {
  // Colour type 2 is RGB, so a row is 3 pixels of 3 samples, the 9 letters given. The last field,
  // row_bytes, is left at 0 here as in the other writes.
  const PngImageInfo info{3, 2, 8, 2, 0};
  ASSERT_TRUE(write_png(path("out.png"), info, make_rows({"abcdefghi", "jklmnopqr"}), ""));

  const Bytes file = slurp(path("out.png"));
  ASSERT_EQ(file.substr(0, 8), signature);
  const std::vector<ChunkView> chunks = list_chunks(file);
  // The smallest count is one each of IHDR, tEXt, IDAT and IEND. Image data may be split over more
  // IDAT chunks, which the loop below accepts.
  ASSERT_GE(chunks.size(), 4u);
  EXPECT_EQ(chunks.front().type, "IHDR");
  // Byte 12 is the last of the 13 header bytes.
  EXPECT_EQ(chunks.front().data[12], 0) << "interlace method";
  EXPECT_EQ(chunks[1].type, "tEXt");
  // An empty comment still gets its chunk: seven letters and the terminator, with no text behind
  // it. The explicit length keeps the zero byte in the expected string.
  EXPECT_EQ(chunks[1].data, Bytes("Comment\0", 8));
  for (std::size_t i = 2; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i].type, "IDAT");
  EXPECT_EQ(chunks.back().type, "IEND");
}

struct Layout : test_support::NamedCase {
  int bit_depth;
  int color_type;
  // The bits of five pixels rounded up to whole bytes: gray4 needs 20 bits, so 3 bytes, and rgb16
  // needs 5 * 3 * 2 = 30 bytes.
  std::uint32_t row_bytes;  // for a width of 5
};

// PngImageTest already derives from testing::Test, so the parameter comes through
// WithParamInterface. TestWithParam would bring in a second Test base.
class PngRoundTrip : public PngImageTest, public testing::WithParamInterface<Layout> {};

TEST_P(PngRoundTrip, ReadGivesBackWhatWasWritten) {
  const Layout layout = GetParam();
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(7);
  std::vector<Bytes> rows(3, Bytes(layout.row_bytes, '\0'));
  for (Bytes& row : rows)
    for (char& byte : row) byte = static_cast<char>(random());
  // Bits past the last pixel of a packed (gray) row are not image data.
  if (layout.bit_depth < 8) {
    // For gray4 this is 3 * 8 - 5 * 4 = 4 bits, and the mask below clears the low four bits of the
    // last byte. For gray1 it is 8 - 5 = 3. Random bits left there could make the comparison fail
    // although each pixel came back right.
    const int spare_bits = static_cast<int>(layout.row_bytes * 8 - 5 * layout.bit_depth);
    for (Bytes& row : rows) row.back() = static_cast<char>(row.back() & (0xff << spare_bits));
  }

  const std::string comment = "vmin=-120 vmax=850 scale=1";
  ASSERT_TRUE(write_png(path("x.png"), {5, 3, layout.bit_depth, layout.color_type, 0}, make_rows(rows), comment));

  PngImageInfo info;
  PngRows read;
  // Differs from the written comment, so the check at the end passes only if the reader replaced
  // it.
  std::string text = "untouched";
  ASSERT_TRUE(read_png(path("x.png"), info, read, text));
  EXPECT_EQ(info.width, 5u);
  EXPECT_EQ(info.height, 3u);
  EXPECT_EQ(info.bit_depth, layout.bit_depth);
  EXPECT_EQ(info.color_type, layout.color_type);
  EXPECT_EQ(info.row_bytes, layout.row_bytes);
  EXPECT_EQ(rows_as_bytes(read, info.row_bytes), rows);
  EXPECT_EQ(text, comment);
}

// Palette images (colour type 3) have no entry because the writer is given no colours for them.
// The refused writes below cover that case.
const Layout layouts[] = {
    {"gray1", 1, 0, 1},    {"gray2", 2, 0, 2},   {"gray4", 4, 0, 3},    {"gray8", 8, 0, 5},
    {"gray16", 16, 0, 10}, {"rgb8", 8, 2, 15},   {"rgb16", 16, 2, 30},  {"grayalpha8", 8, 4, 10},
    {"grayalpha16", 16, 4, 20}, {"rgba8", 8, 6, 20}, {"rgba16", 16, 6, 40},
};
INSTANTIATE_TEST_SUITE_P(Layouts, PngRoundTrip, testing::ValuesIn(layouts),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(PngImageTest, WriteIntoMissingFolderReportsAndLeavesNothing) {
  const std::string target = path("missing/out.png");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(write_png(target, {1, 1, 8, 0, 0}, make_rows({"x"}), "text"));
  // Error 2 is ENOENT. The empty listing then shows that neither the missing folder nor a
  // temporary file was created.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "error: unable to write file " + target + ", error 2\n");
  EXPECT_TRUE(folder_listing().empty());
}

// Files may not grow past `bytes` while this lives; writes past it fail with
// EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  // Both the limit and the signal disposition belong to the whole process, so other threads and
  // any other file written meanwhile are affected too.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    // The signal is ignored before the limit drops; in the other order a write in between could
    // end the process.
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    // Only the soft limit is lowered. An unprivileged process may raise that again up to the hard
    // limit, which the destructor depends on.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    // The reverse of the constructor's order: the limit is lifted first, so the old handler never
    // meets the low limit.
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit saved_{};
  void (*previous_handler_)(int) = nullptr;
};

TEST_F(PngImageTest, FullDiskLeavesTheExistingFileAsItWas) {
  const std::string target = put("out.png", "previous contents");
  std::mt19937 random(11);
  // Random bytes hardly compress, so 64 rows of 1024 stay near 65536 bytes in the file, far past
  // the limit of 2000.
  const auto noise_rows = [&] {
    std::vector<Bytes> rows(64, Bytes(1024, '\0'));
    for (Bytes& row : rows)
      for (char& byte : row) byte = static_cast<char>(random());
    return make_rows(rows);
  };
  // Declared outside the block so that the comparisons run once the limit is gone. Inside it, even
  // the captured output is bound by the limit, as GoogleTest captures into temporary files.
  std::string big, small;
  {
    const FileSizeLimit limit(2000);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The image is deflated in memory, so both fail only at the file: the
    // large one in a write, the small one when the stream is flushed.
    EXPECT_FALSE(write_png(target, {1024, 64, 8, 0, 0}, noise_rows(), "big"));
    big = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    testing::internal::CaptureStdout();
    // Rows of one repeated letter deflate to very little, so it is the 3000-character comment that
    // carries this file past 2000 bytes.
    EXPECT_FALSE(write_png(target, {1024, 64, 8, 0, 0}, make_rows(std::vector<Bytes>(64, Bytes(1024, 'a'))),
                                 std::string(3000, 'c')));
    small = testing::internal::GetCapturedStdout();
  }
  EXPECT_EQ(big, "error: unable to write file " + target + ", error " + std::to_string(EFBIG) + "\n");
  EXPECT_EQ(small, "error: unable to write file " + target + ", error " + std::to_string(EFBIG) + "\n");
  EXPECT_EQ(slurp(target), "previous contents");
  // The old file being alone in the folder shows that no partly written file was left beside it.
  EXPECT_EQ(folder_listing(), std::vector<std::string>{"out.png"});
}

// A write whose description or rows cannot make a PNG, so it has to fail whatever the state of the
// disk.
struct RefusedWrite : test_support::NamedCase {
  PngImageInfo info;
  std::vector<Bytes> rows;
};

class PngRefusedWrite : public PngImageTest, public testing::WithParamInterface<RefusedWrite> {};

TEST_P(PngRefusedWrite, ReportsAndKeepsTheExistingFile) {
  const std::string target = put("out.png", "previous contents");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(write_png(target, GetParam().info, make_rows(GetParam().rows), "text"));
  testing::internal::GetCapturedStderr();
  // This line has no error number, unlike a failure of the file itself, which reads "unable to
  // write file" and ends in errno.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "error: unable to write PNG file " + target + "\n");
  EXPECT_EQ(slurp(target), "previous contents");
  EXPECT_EQ(folder_listing(), std::vector<std::string>{"out.png"});
}

// Each entry breaks one thing: a depth PNG does not have, a palette image with no palette, a width
// of zero, and one row where the height says two.
const RefusedWrite refused_writes[] = {
    {"bit_depth_3", {2, 1, 3, 0, 0}, {"x"}},
    {"palette_without_colours", {2, 1, 8, 3, 0}, {"xx"}},
    {"zero_width", {0, 1, 8, 0, 0}, {""}},
    {"fewer_rows_than_height", {1, 2, 8, 0, 0}, {"x"}},
};
INSTANTIATE_TEST_SUITE_P(Cases, PngRefusedWrite, testing::ValuesIn(refused_writes),
                         [](const auto& param) { return std::string(param.param.name); });

// ---- the Comment chunk ---------------------------------------------------

struct CommentCase : test_support::NamedCase {
  Bytes before_idat;
  Bytes after_idat;
  // "untouched" here means that no comment was delivered, because the test passes that text in
  // before reading.
  std::string expected;
};

class PngComment : public PngImageTest, public testing::WithParamInterface<CommentCase> {};

TEST_P(PngComment, DeliversTheCommentThatCounts) {
  const std::string file = put("c.png", one_pixel_png(GetParam().before_idat, GetParam().after_idat));
  PngImageInfo info;
  PngRows rows;
  std::string comment = "untouched";
  ASSERT_TRUE(read_png(file, info, rows, comment));
  EXPECT_EQ(comment, GetParam().expected);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], 0x7f);
}

// The letters repeat every 26 characters, so a text cut at the wrong end or joined wrongly would
// differ from the expected first 1023 characters.
const std::string long_text = [] {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += static_cast<char>('a' + i % 26);
  return text;
}();

// The cases pin one rule: the last Comment before the image data counts, and those behind it are
// considered only if there was none before, again the last one winning. The keyword must match in
// case, and the kind of text chunk makes no difference.
const CommentCase comment_cases[] = {
    {"none", "", "", "untouched"},
    {"text", text_chunk("Comment", "vmin=1"), "", "vmin=1"},
    {"empty_text", text_chunk("Comment", ""), "", ""},
    {"compressed_text", ztxt_chunk("Comment", "from zTXt"), "", "from zTXt"},
    {"international_text", itxt_chunk("Comment", "from iTXt", false), "", "from iTXt"},
    {"compressed_international_text", itxt_chunk("Comment", "packed iTXt", true), "", "packed iTXt"},
    {"second_of_two_wins", text_chunk("Comment", "first") + ztxt_chunk("Comment", "second"), "", "second"},
    {"after_image_data_when_none_before", "", text_chunk("Comment", "late"), "late"},
    {"last_after_image_data_wins", "", text_chunk("Comment", "late") + ztxt_chunk("Comment", "later"), "later"},
    {"before_wins_over_several_after", ztxt_chunk("Comment", "early"),
     text_chunk("Comment", "late") + text_chunk("Comment", "later"), "early"},
    {"other_keyword_after_image_data_ignored", "", text_chunk("Title", "late"), "untouched"},
    {"after_image_data_does_not_replace", text_chunk("Comment", "early"), text_chunk("Comment", "late"), "early"},
    {"lower_case_keyword", text_chunk("comment", "lower"), "", "untouched"},
    {"other_keyword_beside", text_chunk("Title", "t") + text_chunk("Comment", "c") + text_chunk("Author", "a"), "",
     "c"},
    {"long_text_cut_to_1023", text_chunk("Comment", long_text), "", long_text.substr(0, 1023)},
};
INSTANTIATE_TEST_SUITE_P(Cases, PngComment, testing::ValuesIn(comment_cases),
                         [](const auto& param) { return std::string(param.param.name); });

// A file cut behind its image data decoded before the tail was read for
// comments; it still does, without the comment that was cut away, and
// libpng's complaint comes back as a warning.
// Rows are kept for reuse once freed: rows of two widths, given back and
// taken again on two threads at once, each hold their own bytes while alive.
TEST(PngRowReuse, RowsAliveAtOnceNeverShareBytes) {
  // Runs on both threads at once, each with its own rows. A fault is handed back as text, and the
  // checks are made on the main thread after the join.
  const auto churn = [](std::uint8_t seed, std::string& fault) {
    struct Live {
      PngRow row;
      std::size_t bytes;
      std::uint8_t fill;
    };
    std::vector<Live> live;
    std::uint8_t fill = seed;
    const auto take = [&] {
      for (const std::size_t bytes : {774u, 1548u, 774u}) {
        // Stepping by 2 keeps the parity of the seed, even through the wrap at 256. One thread
        // thus writes only even values and the other only odd ones, so a byte from the other
        // thread's row cannot pass for one's own.
        for (int i = 0; i < 300; ++i, fill += 2) {
          PngRow row = new_png_row(bytes);
          std::fill_n(row.get(), bytes, fill);
          live.push_back({std::move(row), bytes, fill});
        }
      }
    };
    for (int round = 0; round < 3; ++round) {
      take();
      // Freeing every second row leaves freed and live rows of both widths interleaved, so the
      // next take() can be given used memory while older rows are still held. The 900 rows of the
      // first round become 450, and 1350 are alive after the next take().
      for (std::size_t i = 0; i < live.size(); i += 2) live[i].row.reset();
      std::erase_if(live, [](const Live& l) { return l.row == nullptr; });
    }
    take();
    // Checked only at the end, so rows from the first round must have kept their bytes through all
    // later frees and takes.
    for (const Live& l : live)
      if (std::count(l.row.get(), l.row.get() + l.bytes, l.fill) != static_cast<std::ptrdiff_t>(l.bytes))
        fault = "a row lost its bytes to another";
  };
  std::string fault_here, fault_there;
  // std::thread copies its arguments, so std::ref is needed for the text to reach fault_there. It
  // may be read only after join().
  std::thread there(churn, std::uint8_t {1}, std::ref(fault_there));
  churn(0, fault_here);
  there.join();
  EXPECT_EQ(fault_here, "");
  EXPECT_EQ(fault_there, "");
}

TEST(PngTail, CutAfterTheImageDataKeepsTheImage) {
  const Bytes whole = one_pixel_png("", text_chunk("Comment", "late"));
  // Drops the 12 bytes of IEND and 3 more, which leaves the Comment chunk with one of its four CRC
  // bytes. The image data in front of it stays complete.
  const Bytes cut = whole.substr(0, whole.size() - iend.size() - 3);
  PngImage image;
  PngMessages messages;
  ASSERT_FALSE(decode_png_image({reinterpret_cast<const std::uint8_t*>(cut.data()), cut.size()}, image, messages));
  ASSERT_EQ(image.rows.size(), 1u);
  EXPECT_EQ(image.rows[0][0], 0x7f);
  EXPECT_FALSE(image.has_comment);
  // At least one message must have come back, otherwise the loop below would pass without checking
  // anything.
  ASSERT_FALSE(messages.empty());
  for (const PngMessage& message : messages) EXPECT_FALSE(message.error) << message.text;
}

// ---- raw sample layout ---------------------------------------------------

struct RawCase : test_support::NamedCase {
  std::uint32_t width;
  int bit_depth;
  int color_type;
  Bytes extra_chunks;  // between IHDR and IDAT
  std::vector<Bytes> rows;
  // How the reader hands the image over: the file's own layout unless
  // `expanded` is set.
  bool expanded = false;
  // This and the next two fields are looked at only when `expanded` is set; otherwise the file's
  // own depth, colour type and rows are expected.
  int read_bit_depth = 0;
  int read_color_type = 0;
  std::vector<Bytes> read_rows = {};
};

class PngRawLayout : public PngImageTest, public testing::WithParamInterface<RawCase> {};

TEST_P(PngRawLayout, RowsArriveAsStoredOrExpanded) {
  const RawCase& c = GetParam();
  const auto height = static_cast<std::uint32_t>(c.rows.size());
  const std::string file =
      put("raw.png", signature + ihdr(c.width, height, c.bit_depth, c.color_type) + c.extra_chunks + idat(c.rows) + iend);
  PngImageInfo info;
  PngRows rows;
  std::string comment;
  ASSERT_TRUE(read_png(file, info, rows, comment));
  const std::vector<Bytes>& expected = c.expanded ? c.read_rows : c.rows;
  EXPECT_EQ(info.width, c.width);
  EXPECT_EQ(info.height, height);
  EXPECT_EQ(info.bit_depth, c.expanded ? c.read_bit_depth : c.bit_depth);
  EXPECT_EQ(info.color_type, c.expanded ? c.read_color_type : c.color_type);
  // Rows of a case have equal length, so the first one stands for all.
  EXPECT_EQ(info.row_bytes, expected[0].size());
  EXPECT_EQ(rows_as_bytes(rows, info.row_bytes), expected);
}

// Black, red, green, blue.
const Bytes four_colours = chunk("PLTE", Bytes("\0\0\0\xff\0\0\0\xff\0\0\0\xff", 12));

// Byte strings with zeros in them carry explicit lengths, as a plain literal would end at the
// first zero. In the 2-bit case 0x1b is 00 01 10 11, giving indices 0 1 2 3, and the top bits of
// 0x40 give the fifth, 1. Keys are stored as 16-bit samples, so an 8-bit gray key of 00 10 matches
// pixel 0x10; in the 16-bit case 0x0103 stays opaque beside key 0x0102 because both bytes must
// match.
const RawCase raw_cases[] = {
    // 258 and 65534: most significant byte first, no swapping.
    {"gray16_big_endian", 2, 16, 0, "", {Bytes("\x01\x02\xff\xfe", 4)}},
    {"gray1_leftmost_in_high_bit", 10, 1, 0, "", {Bytes("\xa5\x80", 2), Bytes("\x01\x40", 2)}},
    // Indices 0 1 2 3 1 and 3 2 1 0 3; the first two entries have alpha 0
    // and 0x80, the others none, so they are opaque.
    {"palette2_with_transparency_to_rgba8", 5, 2, 3, four_colours + chunk("tRNS", Bytes("\0\x80", 2)),
     {Bytes("\x1b\x40", 2), Bytes("\xe4\xc0", 2)}, true, 8, 6,
     {Bytes("\0\0\0\0" "\xff\0\0\x80" "\0\xff\0\xff" "\0\0\xff\xff" "\xff\0\0\x80", 20),
      Bytes("\0\0\xff\xff" "\0\xff\0\xff" "\xff\0\0\x80" "\0\0\0\0" "\0\0\xff\xff", 20)}},
    {"palette8_to_rgb8", 3, 8, 3, four_colours, {Bytes("\x03\x01\x00", 3)}, true, 8, 2,
     {Bytes("\0\0\xff" "\xff\0\0" "\0\0\0", 9)}},
    // A colour key marks the pixels of one value transparent.
    {"gray8_with_key_to_gray_alpha", 3, 8, 0, chunk("tRNS", Bytes("\0\x10", 2)), {Bytes("\x10\x20\x30", 3)}, true,
     8, 4, {Bytes("\x10\0\x20\xff\x30\xff", 6)}},
    {"rgb8_with_key_to_rgba", 2, 8, 2, chunk("tRNS", Bytes("\0\x01\0\x02\0\x03", 6)),
     {Bytes("\x01\x02\x03\x04\x05\x06", 6)}, true, 8, 6, {Bytes("\x01\x02\x03\0\x04\x05\x06\xff", 8)}},
    {"gray16_with_key_to_gray_alpha16", 2, 16, 0, chunk("tRNS", Bytes("\x01\x02", 2)),
     {Bytes("\x01\x02\x01\x03", 4)}, true, 16, 4, {Bytes("\x01\x02\0\0\x01\x03\xff\xff", 8)}},
};
INSTANTIATE_TEST_SUITE_P(Cases, PngRawLayout, testing::ValuesIn(raw_cases),
                         [](const auto& param) { return std::string(param.param.name); });

// Adam7 passes of an 8-bit gray image, each sub-image row unfiltered.
Bytes adam7_idat(const std::vector<Bytes>& image) {
  // Each entry is first column, first row, column step and row step. In the 6 by 7 image below,
  // the first pass holds only the pixel at 0,0, and the last holds rows 1, 3 and 5 in full width.
  static const int passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                   {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  const std::size_t width = image[0].size();
  Bytes raw;
  for (const auto& [x0, y0, dx, dy] : passes) {
    // Without this, a pass starting right of the image would still emit filter bytes, and all
    // later passes would be shifted. A pass starting below the image needs no such test, since its
    // row loop does not run.
    if (x0 >= static_cast<int>(width)) continue;  // an empty pass has no rows at all
    for (std::size_t y = y0; y < image.size(); y += dy) {
      raw += '\0';
      for (std::size_t x = x0; x < width; x += dx) raw += image[y][x];
    }
  }
  return chunk("IDAT", deflate(raw));
}

TEST_F(PngImageTest, InterlacedImageIsReadInFull) {
  std::vector<Bytes> image(7, Bytes(6, '\0'));
  // Every pixel gets its own value, row in the high digit and column in the low one: row 1, column
  // 2 is 0x12. A pixel put in the wrong place therefore shows.
  for (std::size_t y = 0; y < image.size(); ++y)
    for (std::size_t x = 0; x < 6; ++x) image[y][x] = static_cast<char>(y * 16 + x);
  const std::string file = put("i.png", signature + ihdr(6, 7, 8, 0, 1) + adam7_idat(image) + iend);

  PngImageInfo info;
  PngRows rows;
  std::string comment;
  testing::internal::CaptureStderr();
  const bool read = read_png(file, info, rows, comment);
  // Collected before the assertion on the result, so that the capture has ended even if the test
  // stops there. Any libpng message would have been printed to stderr by print_failure.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "libpng had something to say";
  ASSERT_TRUE(read);
  EXPECT_EQ(rows_as_bytes(rows, info.row_bytes), image);
}

// ---- failures ------------------------------------------------------------

struct BadFile : test_support::NamedCase {
  Bytes bytes;
  std::string message_start;  // followed by the path
};

class PngBadFile : public PngImageTest, public testing::WithParamInterface<BadFile> {};

TEST_P(PngBadFile, IsReportedWithoutRows) {
  const std::string file = put("bad.png", GetParam().bytes);
  // Info, rows and comment all start with leftovers, so the checks below can tell a cleared value
  // from one never set.
  PngImageInfo info{9, 9, 9, 9, 9};
  PngRows rows = make_rows({"stale"});
  std::string comment = "untouched";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(read_png(file, info, rows, comment));
  testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  // rfind with position 0 tests whether the output starts with the given text. What follows the
  // path is left open, and the next check holds the report to a single line.
  EXPECT_EQ(out.rfind(GetParam().message_start + file, 0), 0u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(comment, "untouched");
}

// Noise keeps the compressed data about as long as the 1024 bytes of pixels, so cutting 200 bytes
// off its end still leaves the cut well inside the image data.
const std::vector<Bytes> noisy_rows = [] {
  std::vector<Bytes> rows(16, Bytes(64, '\0'));
  std::mt19937 random(3);
  for (Bytes& row : rows)
    for (char& byte : row) byte = static_cast<char>(random());
  return rows;
}();
const Bytes good_file = signature + ihdr(64, 16, 8, 0) + text_chunk("Comment", "c") + idat(noisy_rows) + iend;

Bytes with_byte_flipped(Bytes file, std::size_t at) {
  file[at] = static_cast<char>(file[at] ^ 0x40);
  return file;
}

// Offset 20 is the first byte of the height: 8 of signature, 4 of length, 4 of type and 4 of width
// come before it. The cut file loses IEND (12), the IDAT checksum (4) and 200 bytes of data. The
// two oversized headers claim 10^12 bytes, and 200 rows of 8 million bytes, 1.6 GB in all.
const BadFile bad_files[] = {
    {"not_a_png", "just some text, long enough to hold a header\n", "error: unable to read PNG file "},
    {"empty", "", "error: unable to read PNG file "},
    {"signature_only", signature, "error: unable to read PNG file "},
    {"header_crc_wrong", with_byte_flipped(good_file, 20), "error: unable to read PNG file "},
    // Cut inside the image data: the rows are already allocated when libpng gives up.
    {"cut_in_image_data", good_file.substr(0, good_file.size() - 12 - 4 - 200), "error: unable to read PNG file "},
    {"image_data_not_zlib", signature + ihdr(4, 3, 8, 0) + chunk("IDAT", "not a zlib stream") + iend,
     "error: unable to read PNG file "},
    {"row_set_over_limit", signature + ihdr(1000000, 1000000, 8, 0) + idat({"x"}) + iend, "error: image "},
    {"wide_rows_over_limit", signature + ihdr(1000000, 200, 16, 6) + idat({"x"}) + iend, "error: image "},
};
INSTANTIATE_TEST_SUITE_P(Cases, PngBadFile, testing::ValuesIn(bad_files),
                         [](const auto& param) { return std::string(param.param.name); });

// On Linux ru_maxrss is in KiB and is the highest value so far, which never falls. A difference of
// two readings thus counts only growth beyond the earlier peak.
long peak_memory_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Sizes in a header are only claims: a file of a few hundred bytes must not
// make the reader touch memory in proportion to what it claims.
struct Claim : test_support::NamedCase {
  Bytes bytes;
  std::string message_tail;  // after the path
  // 256 MiB unless a case sets a tighter bound.
  long most_kib = 256 * 1024;
};

class PngClaim : public PngImageTest, public testing::WithParamInterface<Claim> {};

TEST_P(PngClaim, CostsNoMemoryBeyondTheFile) {
  const std::string file = put("claim.png", GetParam().bytes);
  PngImageInfo info;
  PngRows rows;
  std::string comment;
  const long before = peak_memory_kib();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(read_png(file, info, rows, comment));
  testing::internal::GetCapturedStderr();
  // The whole line is compared, so an empty tail means that nothing may follow the path.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "error: unable to read PNG file " + file + GetParam().message_tail + "\n");
  EXPECT_LT(peak_memory_kib() - before, GetParam().most_kib);
}

// In the first case the text chunk claims 0x60000000 bytes, so the image data behind it lies
// inside the claimed text. In the last, rows are 16384 * 3 = 49152 bytes; touching one 4 KiB page
// in each of 21000 rows would cost about 82 MiB, which the 16 MiB bound catches and the default
// would let pass.
const Claim claims[] = {
    {"text_chunk_of_1_5_gib", signature + ihdr(3, 2, 8, 0) + be32(0x60000000) + "tEXtComment" + '\0' + "vmin=1" +
                                  idat({"abc", "def"}) + iend, ""},
    // 1000 rows of a million bytes: within the row-set limit, but almost no data.
    {"image_of_1_gb", signature + ihdr(1000000, 1000, 8, 0) + idat({"tiny"}) + iend,
     ": the image data is too short for a 1000000 \u00d7 1000 image"},
    // 47 bytes: an interlaced image whose image data is cut off in its first chunk.
    {"interlaced_header_cut_in_image_data", signature + ihdr(4109, 65282, 8, 2, 1) + be32(1000) + "IDAT" + "\x78\x9c\x01\x02\x03\x04",
     ": the image data is too short for a 4109 \u00d7 65282 image", 16 * 1024},
    // 69 bytes claiming 1 GB of rows, one page of each touched as it is allocated.
    {"header_of_16384_by_21000", signature + ihdr(16384, 21000, 8, 2) + idat({"tiny"}) + iend,
     ": the image data is too short for a 16384 \u00d7 21000 image", 16 * 1024},
};
INSTANTIATE_TEST_SUITE_P(Cases, PngClaim, testing::ValuesIn(claims),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(PngImageTest, MissingFileIsReportedWithItsErrorNumber) {
  PngImageInfo info;
  PngRows rows;
  std::string comment;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(read_png(path("absent.png"), info, rows, comment));
  // Error 2 is ENOENT. A file that cannot be opened is reported with its number, in different
  // words from one that opens but is not a readable PNG.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "error: unable to open file " + path("absent.png") + ", error 2\n");
}

}  // namespace
}  // namespace morvet
