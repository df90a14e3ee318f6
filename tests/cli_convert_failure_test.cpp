// Conversions that cannot be done: a PNG that cannot be read, a fixed range
// that cannot be mapped onto a tile, an output that cannot be written. Each
// must name the file in an "error: " line, leave nothing behind, fail the
// run's exit status and let the next entry convert.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "cli_convert_support.h"
#include "metadata/tile_metadata.h"
#include "support/case_names.h"
#include "support/planet_tree.h"
#include "support/run_process.h"

namespace morvet::test_support {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1)
    lines.push_back(text.substr(begin, end - begin));
  if (begin < text.size()) lines.push_back(text.substr(begin));
  return lines;
}

// True when `line` is an error line that names `path`.
bool names_failure(const std::string& line, const fs::path& path) {
  return line.rfind("error: ", 0) == 0 && line.find(path.string()) != std::string::npos;
}

// A height-map with its record in the comment, which imports cleanly: 2x2,
// or side x side of one level.
void write_good_png(const fs::path& path, std::uint32_t side = 2) {
  const std::string comment = format_tile_metadata(good_png_record());
  if (side == 2) return write_two_by_two_png(path, comment);
  write_png_file(path, {side, side, 16, 0},
                 std::vector<std::vector<std::uint8_t>>(side, std::vector<std::uint8_t>(2 * side, 0x40)), comment);
}

ElevationTileHeader scaled_tile(double scale) {
  ElevationTileHeader header = tile_header(-16, 3, 2);
  header.scale = scale;
  return header;
}

enum class Damage { not_png, empty, cut_in_image_data, directory, over_2_gib };

struct UnreadableCase : test_support::NamedCase {
  Damage damage;
  std::string error;  // the error line, where its words matter ("{path}": the PNG's)
};

const UnreadableCase unreadable_cases[] = {
    {"not_a_png", Damage::not_png, {}},
    {"empty_file", Damage::empty, {}},
    {"cut_in_image_data", Damage::cut_in_image_data, {}},
    {"directory", Damage::directory, {}},
    // Refused for its size before a byte is read (a sparse file: no disk).
    {"over_2_gib", Damage::over_2_gib, "error: image {path} is too large (a file of more than 2147483648 bytes)"},
};

class UnreadablePng : public PlanetTreeTest, public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadablePng, ErrorNoTileAndNextEntryConverted) {
  const fs::path bad = tree.in_elev("/bad.png");
  switch (GetParam().damage) {
    case Damage::not_png: write_bytes(bad, {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'}); break;
    case Damage::empty: write_bytes(bad, {}); break;
    case Damage::directory: fs::create_directories(bad); break;
    case Damage::over_2_gib:
      write_good_png(bad);
      fs::resize_file(bad, (std::uintmax_t {2} << 30) + 1);
      break;
    case Damage::cut_in_image_data: {
      write_good_png(bad);
      std::vector<std::uint8_t> bytes = read_bytes(bad);
      const std::string idat = "IDAT";
      const auto at = std::search(bytes.begin(), bytes.end(), idat.begin(), idat.end());
      ASSERT_NE(at, bytes.end());
      bytes.erase(at + 8, bytes.end());
      write_bytes(bad, bytes);
      break;
    }
  }
  write_good_png(tree.in_elev("/good.png"));

  const ProcessResult result = run_morvet(tree.base(), {"planet", "Elev", "/bad.png", "/good.png"});
  const std::vector<std::string> lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), 2u) << result;
  EXPECT_PRED2(names_failure, lines[0], bad);
  if (const std::string& error = GetParam().error; !error.empty()) {
    EXPECT_EQ(lines[0], error.substr(0, error.find("{path}")) + bad.string() + error.substr(error.find("{path}") + 6));
  }
  EXPECT_EQ(lines[1], "/good.elv");
  EXPECT_EQ(result.exit_status, 255);
  EXPECT_FALSE(fs::exists(tree.in_elev("/bad.elv")));
  EXPECT_TRUE(fs::exists(tree.in_elev("/good.elv")));
}

INSTANTIATE_TEST_SUITE_P(Images, UnreadablePng, ::testing::ValuesIn(unreadable_cases),
                         test_support::case_name);

struct UnmappableCase : test_support::NamedCase {
  double scale;       // of the tile that cannot take the range
  double good_scale;  // of the tile after it, which can
  std::string range;
};

const UnmappableCase unmappable_cases[] = {
    {"scale_zero", 0.0, 1.0, "0:1"},
    {"bounds_beyond_32_bits", 1.0, 1e300, "-1e300:1e300"},
    {"difference_beyond_32_bits", 1.0, 1e6, "-2e9:2e9"},
};

class UnmappableRange : public PlanetTreeTest, public ::testing::WithParamInterface<UnmappableCase> {};

TEST_P(UnmappableRange, ErrorNoPngAndNextEntryConverted) {
  const UnmappableCase& c = GetParam();
  write_tile(tree.in_elev("/bad.elv"), scaled_tile(c.scale));
  write_tile(tree.in_elev("/good.elv"), scaled_tile(c.good_scale));

  const ProcessResult result = run_morvet(tree.base(), {"planet", "Elev", "/bad.elv", "/good.elv", "-r", c.range});
  const std::vector<std::string> lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), 3u) << result;
  EXPECT_EQ(lines[0], "/bad.png");
  EXPECT_PRED2(names_failure, lines[1], tree.in_elev("/bad.png"));
  EXPECT_EQ(lines[2], "/good.png");
  EXPECT_EQ(result.exit_status, 255);
  EXPECT_EQ(paths_below(tree.elev(), Below::regular_files),
            (std::vector<std::string> {"bad.elv", "good.elv", "good.png", "good.png.hdr"}));
}

INSTANTIATE_TEST_SUITE_P(Ranges, UnmappableRange, ::testing::ValuesIn(unmappable_cases),
                         test_support::case_name);

// Tiles whose header alone rules the export out: a sample type the
// converters cannot read, and fields no record can carry, so the height-map
// could never come back. Each is refused like a tile that cannot be read, at
// -j1 as at -j2: no output is named, and the next entry converts.
struct RefusedHeaderCase {
  const char* name;
  ElevationTileHeader header;
  const char* reason;  // what follows "has an unusable header: "
};

void PrintTo(const RefusedHeaderCase& c, std::ostream* out) { *out << c.name; }

ElevationTileHeader with(ElevationTileHeader header, void (*change)(ElevationTileHeader&)) {
  change(header);
  return header;
}

const RefusedHeaderCase refused_header_cases[] = {
    {"unsigned_16_bit_type", tile_header(16, 3, 2), "sample type 16"},
    {"scale_not_a_number", scaled_tile(std::nan("")), "scale nan"},
    {"offset_infinite", with(tile_header(-16, 3, 2), [](ElevationTileHeader& h) { h.offset = -INFINITY; }),
     "offset -inf"},
    {"bound_infinite", with(tile_header(-16, 3, 2), [](ElevationTileHeader& h) { h.lngmax = INFINITY; }),
     "bounds are not finite"},
    {"bound_infinite_in_degrees", with(tile_header(-16, 3, 2), [](ElevationTileHeader& h) { h.latmin = 1e307; }),
     "bounds are not finite"},
    {"padding_negative", with(tile_header(-16, 3, 2), [](ElevationTileHeader& h) { h.padding_x = -1; }),
     "padding -1x0 outside its 3x2 grid"},
    {"padding_beyond_grid", with(tile_header(8, 3, 2), [](ElevationTileHeader& h) { h.padding_y = 3; }),
     "padding 0x3 outside its 3x2 grid"},
};

class RefusedHeader : public PlanetTreeTest,
                      public ::testing::WithParamInterface<std::tuple<RefusedHeaderCase, const char*>> {};

TEST_P(RefusedHeader, ErrorWithoutOutputNameAndNextEntryConverted) {
  const auto& [c, jobs] = GetParam();
  const std::size_t samples = static_cast<std::size_t>(c.header.width) * static_cast<std::size_t>(c.header.height);
  write_tile(tree.in_elev("/bad.elv"), c.header, std::vector<std::uint8_t>(samples * 2, 0));
  write_tile(tree.in_elev("/good.elv"), scaled_tile(1.0));

  const ProcessResult result = run_morvet(tree.base(), {"planet", "Elev", "/bad.elv", "/good.elv", "-y", jobs});
  EXPECT_EQ(result.out, "error: file " + tree.in_elev("/bad.elv").string() + " has an unusable header: " + c.reason +
                            "\n/good.png\n")
      << result;
  EXPECT_EQ(result.exit_status, 255);
  EXPECT_EQ(paths_below(tree.elev(), Below::regular_files),
            (std::vector<std::string> {"bad.elv", "good.elv", "good.png", "good.png.hdr"}));
}

INSTANTIATE_TEST_SUITE_P(Tiles, RefusedHeader,
                         ::testing::Combine(::testing::ValuesIn(refused_header_cases), ::testing::Values("-j1", "-j2")),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + (std::get<1>(info.param) + 1);
                         });

// Makes a folder refuse new entries for as long as it lives. Permission bits
// do not stop root, so then the folder is made immutable instead.
class LockedFolder {
 public:
  explicit LockedFolder(fs::path folder) : folder_(std::move(folder)) {
    fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
    if (refuses_entries()) return;
    const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      immutable_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (fd >= 0) ::close(fd);
  }
  LockedFolder(const LockedFolder&) = delete;
  LockedFolder& operator=(const LockedFolder&) = delete;
  ~LockedFolder() {
    if (immutable_) {
      const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY);
      int flags = 0;
      if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
      }
      if (fd >= 0) ::close(fd);
    }
    fs::permissions(folder_, fs::perms::owner_all);
  }

  bool refuses_entries() const {
    const fs::path probe = folder_ / ".probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return true;
    ::close(fd);
    ::unlink(probe.c_str());
    return false;
  }

 private:
  fs::path folder_;
  bool immutable_ = false;
};

constexpr std::uintmax_t page_bytes = 4096;

std::uintmax_t pages_for(std::uintmax_t bytes) { return (bytes + page_bytes - 1) / page_bytes * page_bytes; }

// 64 x 64 samples that deflate poorly, so that both the tile and its PNG
// are larger than one page.
std::vector<std::uint8_t> noisy_samples() {
  std::vector<std::uint8_t> data(64 * 64 * 2);
  std::uint32_t state = 12345;
  for (std::uint8_t& byte : data) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return data;
}

enum class Obstacle {
  output_is_directory,
  side_file_is_directory,
  folder_not_writable,
  disk_full_in_output,     // one page left: the tile or PNG runs out of room midway
  disk_full_in_side_file,  // room for the PNG, none for its side file
};

struct UnwritableCase : test_support::NamedCase {
  bool import;
  Obstacle obstacle;
  std::vector<int> causes;  // errno values the error line may give
};

// Read-only folders refuse root too once immutable, with EPERM instead of EACCES.
const UnwritableCase unwritable_cases[] = {
    {"export_png_path_is_directory", false, Obstacle::output_is_directory, {EISDIR}},
    {"export_folder_not_writable", false, Obstacle::folder_not_writable, {EACCES, EPERM}},
    // The PNG is complete by the time its side file fails; an earlier PNG
    // stays as it was, so the pair is never mixed.
    {"export_side_file_path_is_directory", false, Obstacle::side_file_is_directory, {EISDIR}},
    {"export_disk_full_in_png", false, Obstacle::disk_full_in_output, {ENOSPC}},
    {"export_disk_full_in_side_file", false, Obstacle::disk_full_in_side_file, {ENOSPC}},
    {"import_tile_path_is_directory", true, Obstacle::output_is_directory, {EISDIR}},
    {"import_folder_not_writable", true, Obstacle::folder_not_writable, {EACCES, EPERM}},
    {"import_disk_full_in_tile", true, Obstacle::disk_full_in_output, {ENOSPC}},
};

bool is_disk_full(Obstacle obstacle) {
  return obstacle == Obstacle::disk_full_in_output || obstacle == Obstacle::disk_full_in_side_file;
}

// True when `line` ends in one of the errno values.
bool gives_cause(const std::string& line, const std::vector<int>& causes) {
  return std::any_of(causes.begin(), causes.end(), [&](int cause) {
    const std::string ending = ", error " + std::to_string(cause);
    return line.size() >= ending.size() && line.compare(line.size() - ending.size(), ending.size(), ending) == 0;
  });
}

class UnwritableOutput : public PlanetTreeTest, public ::testing::WithParamInterface<UnwritableCase> {
 protected:
  // The size of what an unobstructed run writes for `source`, converted in a
  // tree of its own.
  std::uintmax_t written_size(const std::string& source, const std::string& output) {
    const fs::path scratch = tree.base() / "scratch" / "Elev";
    fs::create_directories(scratch / "locked");
    fs::copy_file(tree.in_elev(source), scratch.string() + source);
    const ProcessResult result = run_morvet(tree.base(), {"scratch", "Elev", source, "-y"});
    EXPECT_EQ(result.exit_status, 0) << result;
    return fs::file_size(scratch.string() + output);
  }
};

TEST_P(UnwritableOutput, ErrorNothingLeftAndNextEntryConverted) {
  const UnwritableCase& c = GetParam();
  // The source sits alone in its folder, so the folder can be locked
  // without touching the next entry.
  const std::string source = c.import ? "/locked/s.png" : "/locked/s.elv";
  const std::string output = c.import ? "/locked/s.elv" : "/locked/s.png";
  const std::string next = c.import ? "/next.png" : "/next.elv";
  const fs::path locked = tree.elev() / "locked";
  fs::create_directories(locked);
  std::optional<SmallFileSystem> small;
  if (is_disk_full(c.obstacle)) {
    small.emplace(locked);
    if (!small->mounted()) GTEST_SKIP() << "cannot mount a small tmpfs on " << locked << " (needs root)";
  }
  if (c.import) {
    write_good_png(tree.in_elev(source), is_disk_full(c.obstacle) ? 64 : 2);
    write_good_png(tree.in_elev(next));
  } else {
    if (is_disk_full(c.obstacle))
      write_tile(tree.in_elev(source), tile_header(-16, 64, 64), noisy_samples());
    else
      write_tile(tree.in_elev(source), tile_header(-16, 3, 2));
    write_tile(tree.in_elev(next), tile_header(-16, 3, 2));
  }
  const fs::path named =
      tree.in_elev(c.obstacle == Obstacle::side_file_is_directory || c.obstacle == Obstacle::disk_full_in_side_file
                       ? output + ".hdr"
                       : output);
  if (c.obstacle == Obstacle::output_is_directory) fs::create_directory(tree.in_elev(output));
  const std::vector<std::uint8_t> earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
  const std::vector<std::uint8_t> earlier_side = {'e', 'a', 'r', 'l', 'i', 'e', 'r', ' ', 'h', 'd', 'r'};
  if (c.obstacle == Obstacle::side_file_is_directory) {
    fs::create_directory(tree.in_elev(output + ".hdr"));
    write_bytes(tree.in_elev(output), earlier);
  }
  if (is_disk_full(c.obstacle)) {
    const std::uintmax_t output_size = written_size(source, output);
    ASSERT_GT(output_size, page_bytes);
    write_bytes(tree.in_elev(output), earlier);
    if (!c.import) write_bytes(tree.in_elev(output + ".hdr"), earlier_side);
    small->leave_room(c.obstacle == Obstacle::disk_full_in_output ? page_bytes : pages_for(output_size));
  }
  const std::vector<std::string> before = paths_below(locked, Below::regular_files);
  std::optional<LockedFolder> lock;
  if (c.obstacle == Obstacle::folder_not_writable) {
    lock.emplace(locked);
    if (!lock->refuses_entries()) GTEST_SKIP() << "cannot make " << locked << " refuse new files here";
  }

  const ProcessResult result = run_morvet(tree.base(), {"planet", "Elev", source, next, "-y"});
  const std::vector<std::string> lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), 3u) << result;
  EXPECT_EQ(lines[0], output);
  EXPECT_PRED2(names_failure, lines[1], named);
  EXPECT_PRED2(gives_cause, lines[1], c.causes);
  EXPECT_EQ(lines[2], next.substr(0, next.size() - 3) + (c.import ? "elv" : "png"));
  EXPECT_EQ(result.exit_status, 255);
  lock.reset();
  EXPECT_EQ(paths_below(locked, Below::regular_files), before);
  if (c.obstacle == Obstacle::side_file_is_directory || is_disk_full(c.obstacle)) {
    EXPECT_EQ(read_bytes(tree.in_elev(output)), earlier);
  }
  if (is_disk_full(c.obstacle) && !c.import) {
    EXPECT_EQ(read_bytes(tree.in_elev(output + ".hdr")), earlier_side);
  }
  if (c.obstacle == Obstacle::output_is_directory || c.obstacle == Obstacle::side_file_is_directory) {
    EXPECT_TRUE(fs::is_directory(named));
    EXPECT_TRUE(fs::is_empty(named));
  }
}

INSTANTIATE_TEST_SUITE_P(Outputs, UnwritableOutput, ::testing::ValuesIn(unwritable_cases),
                         test_support::case_name);

}  // namespace
}  // namespace morvet::test_support
