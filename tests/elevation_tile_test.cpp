/*
 * Checks the tile header's byte layout and the reader and writer of tile files, by comparing real
 * files in a temporary tree, the decoded tiles and the error lines. The replaced operator new
 * feeds a global maximum that read_tile() clears before a read and samples after it, so a test can
 * tell how large a block the reader requested. Failures come back as TileFailure values, which the
 * helpers turn into a status and the printed line. The tests that change process-wide limits or
 * the umask do so in a child process and report through its exit code.
 */
#include "tile/elevation_tile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "support/case_names.h"
#include "support/planet_tree.h"

// The reader must refuse impossible headers before it allocates: every
// operator new in this test binary records its size so the tests can see
// the largest block a read asked for.
namespace {
// Shared by all threads of the binary, hence atomic. It is initialised at compile time, so
// allocations made while other globals are being constructed can already use it.
std::atomic<std::size_t> largest_allocation {0};
}  // namespace

// g++ cannot see that this new and these deletes pair malloc with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  // Relaxed order is enough because the number stands alone; no other data is published through
  // it.
  std::size_t seen = largest_allocation.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`. With size 500 and seen 100, if another thread stores 800
  // first, the exchange fails, seen becomes 800 and the loop ends with the larger value kept.
  while (size > seen && !largest_allocation.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
  // malloc(0) may return null, which would look like exhausted memory, while operator new must
  // return a usable pointer for size 0 too.
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
// Has to be replaced together with operator new, since the blocks come from malloc. The library's
// default array forms call these functions, so arrays are counted and freed the same way.
void operator delete(void* block) noexcept { std::free(block); }
// The compiler may call this sized form instead, so it must end in free as well.
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace morvet {
namespace {

namespace fs = std::filesystem;
using test_support::names_in;
using test_support::PlanetTreeTest;
using test_support::read_bytes;
using test_support::sample_data;
using test_support::tile_file_bytes;
using test_support::tile_header;
using test_support::write_bytes;

// The reader's outcomes as the tests tell them apart.
enum class TileReadStatus { ok, cannot_open, truncated, unusable_header };

// Codes other than the three named here fall under unusable_header, so a newly added TileError
// would be reported as that until it gets its own case.
TileReadStatus read_status(TileError code) {
  switch (code) {
    case TileError::none: return TileReadStatus::ok;
    case TileError::cannot_open: return TileReadStatus::cannot_open;
    case TileError::truncated: return TileReadStatus::truncated;
    default: return TileReadStatus::unusable_header;
  }
}

// The error line the tool prints for a failure, empty for none.
std::string error_line(const TileFailure& failure, const fs::path& path) {
  return failure ? "error: " + tile_error_message(failure, path.string()) + "\n" : "";
}

// Writes through the product's writer, printing its error line as the tool does.
bool write_tile_file(const fs::path& path, const ElevationTileHeader& header, std::span<const std::uint8_t> data) {
  const TileFailure failure = write_elevation_tile(path.string(), header, data);
  // On success the line is empty and nothing is printed, which is why tests can demand empty
  // output for a good write.
  std::fputs(error_line(failure, path).c_str(), stdout);
  return !failure;
}

// Reads `path`, returning the status and the line the tool would print.
struct ReadResult {
  TileReadStatus status;
  ElevationTile tile;
  std::string out;
  // In bytes, the biggest single request during the read, not the total.
  std::size_t largest_allocation;
};

// Not meant for parallel use: the counter is global, so allocations by other threads during the
// read would be counted too.
ReadResult read_tile(const fs::path& path) {
  ReadResult result {};
  // Cleared right before the call, so that earlier work such as building the test file does not
  // count. The path string made for the call does, but it is tiny beside the bound tested.
  largest_allocation = 0;
  const TileFailure failure = read_elevation_tile(path.string(), result.tile);
  result.status = read_status(failure.code);
  // Taken before error_line() runs, so that building the message is not charged to the reader.
  result.largest_allocation = largest_allocation;
  result.out = error_line(failure, path);
  return result;
}

// Bit patterns chosen so that every byte position of a field is checked:
// a mix-up of byte order or of offsets moves a distinct value.
TEST(TileHeaderEncoding, FieldsAtTheirOffsetsLittleEndian) {
  ElevationTileHeader header;
  header.id[0] = 'A';
  header.id[1] = 'B';
  header.id[2] = 'C';
  // The version is a single signed byte right after the three id characters: -3 becomes 0xFD.
  header.version = -3;
  header.size = 0x01020304;
  // A negative value shows that the sign fills all four bytes: -16 is 0xFFFFFFF0, stored as F0 FF
  // FF FF.
  header.type = -16;
  header.width = 0x11121314;
  header.height = 0x21222324;
  header.padding_x = -2;
  header.padding_y = 0x31323334;
  // The smallest step above 1.0 sets the lowest bit, so this double has non-zero bytes at both
  // ends and a reversed byte order cannot go unnoticed.
  header.scale = 1.0000000000000002;  // 0x3FF0000000000001
  header.offset = -2.0;               // 0xC000000000000000
  header.latmin = 0.5;                // 0x3FE0000000000000
  header.latmax = 1.5;                // 0x3FF8000000000000
  header.lngmin = 3.0;                // 0x4008000000000000
  header.lngmax = -0.25;              // 0xBFD0000000000000
  header.elevation_min = 4.0;         // 0x4010000000000000
  header.elevation_max = 8.0;         // 0x4020000000000000
  header.elevation_mean = 16.0;       // 0x4030000000000000
  // Fields follow each other without gaps: 3 id bytes and the version make 4, six 32-bit integers
  // bring it to 28, and nine doubles to 100.
  const std::array<std::uint8_t, tile_header_bytes> expected = {
      'A',  'B',  'C',  0xFD,                                  // id, version
      0x04, 0x03, 0x02, 0x01,                                  // size
      0xF0, 0xFF, 0xFF, 0xFF,                                  // type
      0x14, 0x13, 0x12, 0x11,                                  // width
      0x24, 0x23, 0x22, 0x21,                                  // height
      0xFE, 0xFF, 0xFF, 0xFF,                                  // padding_x
      0x34, 0x33, 0x32, 0x31,                                  // padding_y
      0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F,          // scale
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0,          // offset
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE0, 0x3F,          // latmin
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F,          // latmax
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x40,          // lngmin
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xD0, 0xBF,          // lngmax
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x40,          // elevation_min
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x40,          // elevation_max
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x30, 0x40,          // elevation_mean
  };
  EXPECT_EQ(encode_tile_header(header), expected);

  // Decodes the literal bytes rather than the encoder's output, so that the same mistake made in
  // both directions cannot cancel out.
  const ElevationTileHeader decoded = decode_tile_header(expected);
  // The version byte follows the id directly, so the length is passed instead of relying on a
  // terminating zero.
  EXPECT_EQ(std::string(decoded.id, 3), "ABC");
  EXPECT_EQ(decoded.version, -3);
  EXPECT_EQ(decoded.size, 0x01020304);
  EXPECT_EQ(decoded.type, -16);
  EXPECT_EQ(decoded.width, 0x11121314);
  EXPECT_EQ(decoded.height, 0x21222324);
  EXPECT_EQ(decoded.padding_x, -2);
  EXPECT_EQ(decoded.padding_y, 0x31323334);
  EXPECT_EQ(decoded.scale, 1.0000000000000002);
  EXPECT_EQ(decoded.offset, -2.0);
  EXPECT_EQ(decoded.latmin, 0.5);
  EXPECT_EQ(decoded.latmax, 1.5);
  EXPECT_EQ(decoded.lngmin, 3.0);
  EXPECT_EQ(decoded.lngmax, -0.25);
  EXPECT_EQ(decoded.elevation_min, 4.0);
  EXPECT_EQ(decoded.elevation_max, 8.0);
  EXPECT_EQ(decoded.elevation_mean, 16.0);
}

// The sign matters: -16 means two-byte samples with 32767, the largest signed 16-bit value, as the
// no-data mark, while 16 counts as one byte with 255 here. The reader still sizes the data of a
// type 16 tile at two bytes per sample, as the size cases show.
TEST(TileSampleKinds, OnlyTypeMinus16HasTwoBytes) {
  struct Kind {
    std::int32_t type;
    std::size_t bytes;
    std::int32_t no_data;
  };
  for (const Kind k : {Kind {-16, 2, 32767}, Kind {16, 1, 255}, Kind {8, 1, 255}, Kind {-8, 1, 255}}) {
    EXPECT_EQ(tile_sample_bytes(k.type), k.bytes) << k.type;
    EXPECT_EQ(tile_no_data_value(k.type), k.no_data) << k.type;
  }
}

// The data a file must hold is width x height x |type| / 8. On the 3 x 2 grid, type -16 needs 12
// bytes and so a file of 112, type 24 needs 18 and a file of 118, and type 16 needs 112, which
// makes its 106-byte file short.
struct SizeCase : test_support::NamedCase {
  std::int32_t type;
  std::size_t file_bytes;  // the file is cut or padded with 0xAB to this size
  bool complete;
  // Compared for complete reads alone; the rows for short files put 0 here.
  std::size_t data_bytes;  // what a complete read delivers
};

// All on a 3 x 2 grid.
const SizeCase size_cases[] = {
    {"int16_exact", -16, 112, true, 12},
    {"int16_one_byte_short", -16, 111, false, 0},
    {"int16_tail_ignored", -16, 200, true, 12},
    {"byte_exact", 8, 106, true, 6},
    {"byte_one_byte_short", 8, 105, false, 0},
    {"negative_byte_type", -8, 106, true, 6},
    {"three_bytes_per_sample", 24, 118, true, 18},
    // Written with one byte per sample, read with two: the reader finds it short.
    {"positive_16_written_as_bytes", 16, 106, false, 0},
    {"header_only", -16, 100, false, 0},
    {"header_one_byte_short", -16, 99, false, 0},
    {"empty_file", -16, 0, false, 0},
};

// Takes the parameter through WithParamInterface because PlanetTreeTest already is a gtest
// fixture; TestWithParam would bring in a second Test base.
class TileReadSize : public PlanetTreeTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(TileReadSize, ReadsCompleteTilesAndReportsShortOnes) {
  const SizeCase& c = GetParam();
  const ElevationTileHeader header = tile_header(c.type, 3, 2);
  std::vector<std::uint8_t> bytes = tile_file_bytes(header, std::vector<std::uint8_t>(200));
  // Gives each data byte the low eight bits of its file offset, so a block read from the wrong
  // place differs: offset 100 holds 100, offset 101 holds 101.
  for (std::size_t i = tile_header_bytes; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  // Sizes below 100 cut into the header itself, and size 0 leaves an empty file.
  bytes.resize(c.file_bytes, 0xAB);
  const fs::path path = tree.elev() / "t.elv";
  write_bytes(path, bytes);

  const ReadResult read = read_tile(path);
  if (c.complete) {
    ASSERT_EQ(read.status, TileReadStatus::ok) << read.out;
    EXPECT_EQ(read.out, "");
    EXPECT_EQ(read.tile.header.type, c.type);
    EXPECT_EQ(read.tile.header.width, 3);
    EXPECT_EQ(read.tile.header.height, 2);
    // The bytes straight after the header, up to what the grid needs. For int16_tail_ignored that
    // is offsets 100 to 111 of 200, so the tail must not show up in the tile.
    const std::vector<std::uint8_t> expected(bytes.begin() + tile_header_bytes,
                                             bytes.begin() + tile_header_bytes + c.data_bytes);
    EXPECT_EQ(read.tile.data, expected);
  } else {
    EXPECT_EQ(read.status, TileReadStatus::truncated);
    // A file too short for its header gets the same message as one whose data is short.
    EXPECT_EQ(read.out, "error: file " + path.string() + " is truncated\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, TileReadSize, ::testing::ValuesIn(size_cases),
                         test_support::case_name);

// These fields are handed back as found and are no reason to refuse a tile. A size field of 12345
// in particular must not move the start of the data.
TEST_F(PlanetTreeTest, ReaderAcceptsAnyIdVersionAndSize) {
  ElevationTileHeader header = tile_header(8, 3, 2);
  header.id[0] = 'x';
  header.id[1] = '\0';
  header.id[2] = '9';
  header.version = -7;
  header.size = 12345;  // the data block still starts at byte 100
  header.scale = 0.25;
  header.elevation_mean = -3.5;
  const std::vector<std::uint8_t> data = sample_data(header);
  const fs::path path = tree.elev() / "odd.elv";
  write_bytes(path, tile_file_bytes(header, data));

  const ReadResult read = read_tile(path);
  ASSERT_EQ(read.status, TileReadStatus::ok) << read.out;
  // The explicit length keeps the zero byte in the middle from ending the string early.
  EXPECT_EQ(std::string(read.tile.header.id, 3), std::string("x\0" "9", 3));
  EXPECT_EQ(read.tile.header.version, -7);
  EXPECT_EQ(read.tile.header.size, 12345);
  EXPECT_EQ(read.tile.header.scale, 0.25);
  EXPECT_EQ(read.tile.header.elevation_mean, -3.5);
  EXPECT_EQ(read.tile.data, data);
}

// Error 2 is ENOENT. The last check makes sure that trying to read does not create the file.
TEST_F(PlanetTreeTest, ReaderReportsMissingFileWithErrno) {
  const fs::path path = tree.elev() / "missing.elv";
  const ReadResult read = read_tile(path);
  EXPECT_EQ(read.status, TileReadStatus::cannot_open);
  EXPECT_EQ(read.out, "error: unable to open file " + path.string() + ", error 2\n");
  EXPECT_FALSE(fs::exists(path));
}

// `status` separates a header that can be refused on its own from one that is plausible but claims
// more data than the file has.
struct HostileHeaderCase : test_support::NamedCase {
  std::int32_t type;
  std::int32_t width;
  std::int32_t height;
  TileReadStatus status;
};

// The claimed size must stay below 2^31. 65536 x 32768 one-byte samples are exactly 2^31 and
// refused, while 30000 x 30000 two-byte samples are 1,800,000,000 and pass, so the file is merely
// short. The smallest int32 as type means 2^28 bytes per sample: eight samples reach 2^31, one
// still fits. Types 0, 4 and -7 do not hold a whole byte.
const HostileHeaderCase hostile_cases[] = {
    {"zero_width", -16, 0, 2, TileReadStatus::unusable_header},
    {"zero_height", 8, 3, 0, TileReadStatus::unusable_header},
    {"negative_width", -16, -3, 2, TileReadStatus::unusable_header},
    {"negative_both", -16, -3, -2, TileReadStatus::unusable_header},
    {"type_zero", 0, 3, 2, TileReadStatus::unusable_header},
    {"type_four_bits", 4, 3, 2, TileReadStatus::unusable_header},
    {"type_minus_seven_bits", -7, 3, 2, TileReadStatus::unusable_header},
    {"int16_size_overflows", -16, 1 << 30, 1 << 30, TileReadStatus::unusable_header},
    {"byte_size_just_overflows", 8, 65536, 32768, TileReadStatus::unusable_header},
    {"wide_type_overflows", std::numeric_limits<std::int32_t>::min(), 8, 1, TileReadStatus::unusable_header},
    // Sizes that fit 32 bits but not the file: short, without the allocation.
    {"int16_huge_grid", -16, 30000, 30000, TileReadStatus::truncated},
    {"wide_type_one_sample", std::numeric_limits<std::int32_t>::min(), 1, 1, TileReadStatus::truncated},
};

class TileReadHostileHeader : public PlanetTreeTest, public ::testing::WithParamInterface<HostileHeaderCase> {};

// The reader has to hold the claimed size against the real file before it allocates; allocating
// first and finding the file short later would give the right status but break the memory bound.
TEST_P(TileReadHostileHeader, RefusedWithoutLargeAllocation) {
  const HostileHeaderCase& c = GetParam();
  const fs::path path = tree.elev() / "hostile.elv";
  // Supplies 64 data bytes whatever the header claims, fewer than the rows marked truncated ask
  // for.
  write_bytes(path, tile_file_bytes(tile_header(c.type, c.width, c.height), std::vector<std::uint8_t>(64, 7)));

  const ReadResult read = read_tile(path);
  EXPECT_EQ(read.status, c.status) << read.out;
  // The header message is compared up to its colon, which leaves the wording of the reason free to
  // change.
  const std::string prefix = "error: file " + path.string() +
                             (c.status == TileReadStatus::truncated ? " is truncated\n" : " has an unusable header: ");
  EXPECT_EQ(read.out.substr(0, prefix.size()), prefix);
  EXPECT_EQ(read.out.back(), '\n');
  // Exactly one newline, and the check above puts it at the end, so the failure is reported as a
  // single line.
  EXPECT_EQ(std::count(read.out.begin(), read.out.end(), '\n'), 1) << read.out;
  // The bound is 1 MiB, far under the 1.8 billion bytes the int16_huge_grid header claims.
  EXPECT_LT(read.largest_allocation, std::size_t {1} << 20);
}

INSTANTIATE_TEST_SUITE_P(Headers, TileReadHostileHeader, ::testing::ValuesIn(hostile_cases),
                         test_support::case_name);

TEST_F(PlanetTreeTest, WriterProducesExactBytesAndReplacesOlderFile) {
  const ElevationTileHeader header = tile_header(-16, 3, 2);
  const std::vector<std::uint8_t> data = sample_data(header);
  const fs::path path = tree.elev() / "w.elv";
  // The older file has 500 bytes against 112 for the new tile, so a writer that overwrote in place
  // without shortening it would leave a tail that the byte comparison catches.
  write_bytes(path, std::vector<std::uint8_t>(500, 0x55));

  ::testing::internal::CaptureStdout();
  const bool written = write_tile_file(path, header, data);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(written) << out;
  EXPECT_EQ(out, "");
  EXPECT_EQ(read_bytes(path), tile_file_bytes(header, data));
  // The tile must be the only entry, so no temporary file may remain in its folder.
  EXPECT_EQ(names_in(tree.elev()), std::vector<std::string> {"w.elv"});

  const ReadResult read = read_tile(path);
  ASSERT_EQ(read.status, TileReadStatus::ok);
  EXPECT_EQ(read.tile.data, data);
  // Comparing the encoded form covers all header fields at once.
  EXPECT_EQ(encode_tile_header(read.tile.header), encode_tile_header(header));
}

// The folder "05" does not exist. The writer must report that and not create it, which the empty
// listing at the end confirms.
TEST_F(PlanetTreeTest, WriterIntoMissingFolderFailsCleanly) {
  const fs::path path = tree.elev() / "05" / "w.elv";
  const ElevationTileHeader header = tile_header(8, 3, 2);
  ::testing::internal::CaptureStdout();
  const bool written = write_tile_file(path, header, sample_data(header));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(written);
  EXPECT_EQ(out, "error: unable to write file " + path.string() + ", error " + std::to_string(ENOENT) + "\n");
  EXPECT_EQ(names_in(tree.elev()), std::vector<std::string> {});
}

TEST_F(PlanetTreeTest, WriterOntoDirectoryLeavesItAndNoTemporaryFile) {
  const fs::path path = tree.elev() / "w.elv";
  fs::create_directory(path);
  // Makes the directory non-empty, so that its content can be checked afterwards as well as its
  // existence.
  write_bytes(path / "inside", {1, 2, 3});
  const ElevationTileHeader header = tile_header(8, 3, 2);
  ::testing::internal::CaptureStdout();
  const bool written = write_tile_file(path, header, sample_data(header));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(written);
  // Cuts the line before the error number, so that the test does not depend on which errno the
  // system gives for this.
  EXPECT_EQ(out.substr(0, out.find(", error ")), "error: unable to write file " + path.string()) << out;
  EXPECT_EQ(names_in(tree.elev()), std::vector<std::string> {"w.elv"});
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(read_bytes(path / "inside"), (std::vector<std::uint8_t> {1, 2, 3}));
}

// A write that runs out of room part-way (here the file size limit, as a
// full disk would) must leave the earlier tile as it was. Run in a child so
// that the limit does not reach the rest of the suite.
TEST_F(PlanetTreeTest, WriterThatFailsMidwayKeepsExistingTarget) {
  const fs::path path = tree.elev() / "w.elv";
  // 60 bytes, below the 80-byte limit set later, while the new tile needs 112 and cannot be
  // written in full.
  const std::vector<std::uint8_t> old_bytes(60, 0x5A);
  write_bytes(path, old_bytes);
  const ElevationTileHeader header = tile_header(-16, 3, 2);
  const std::vector<std::uint8_t> data = sample_data(header);
  // Runs in the child, where an exit code tells which step went wrong: 10 the limit, 11 a write
  // that claimed success, 12 a changed target, 13 an extra file left behind.
  const auto attempt = [&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, passing this limit makes the write fail with an error; by default the
    // signal would kill the process before the writer could clean up.
    const rlimit limit {80, 80};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(10);
    if (write_tile_file(path, header, data)) std::_Exit(11);
    if (read_bytes(path) != old_bytes) std::_Exit(12);
    if (names_in(tree.elev()) != std::vector<std::string> {"w.elv"}) std::_Exit(13);
    // _Exit skips exit handlers and static destructors, which belong to the parent's test run.
    std::_Exit(0);
  };
  EXPECT_EXIT(attempt(), ::testing::ExitedWithCode(0), "");
  // The child worked on the same files, so the parent looks again after it has ended.
  EXPECT_EQ(read_bytes(path), old_bytes);
  EXPECT_EQ(names_in(tree.elev()), std::vector<std::string> {"w.elv"});
}

// The writer decides the mode of a new file itself; it must be what a plain
// create would give under the caller's umask. Each case runs in a freshly
// started copy of this test binary, under its own umask.
TEST(TileWriterMode, NewFilesGetTheUmaskMode) {
  // In this style the statement under test runs in a newly started process, so the umask set there
  // does not reach the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ElevationTileHeader header = tile_header(8, 3, 2);
  const std::vector<std::uint8_t> data = sample_data(header);
  // Umask 0 should give 0666 and umask 027 should give 0640, since 027 takes write from the group
  // and everything from others.
  for (const mode_t mask : {mode_t {0}, mode_t {027}}) {
    const auto attempt = [&] {
      // Declared outside the inner block so that it outlives the folder: _Exit runs no
      // destructors, and the block's end is what removes the folder.
      int code = 0;
      {
        // Made before the umask changes, so the folder's own permissions are not affected by the
        // mask under test.
        const test_support::TemporaryFolder folder;
        const fs::path path = folder.path() / "mode.elv";
        ::umask(mask);
        struct stat status {};
        // Records the first step that fails: 10 for the write, 11 for reading the file's status,
        // 12 for the wrong mode.
        if (!write_tile_file(path, header, data)) code = 10;
        else if (::stat(path.c_str(), &status) != 0) code = 11;
        else if ((status.st_mode & 0777) != (0666 & ~mask)) code = 12;
      }
      std::_Exit(code);
    };
    EXPECT_EXIT(attempt(), ::testing::ExitedWithCode(0), "") << "umask " << std::oct << mask;
  }
}

}  // namespace
}  // namespace morvet
