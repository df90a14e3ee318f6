// What a run may touch and how it leaves it: entries stay inside the layer
// folder, sources and side files are read only when they are regular files
// that can be read, tiles are converted only when their samples read back as
// written, replaced outputs keep their permissions, and a termination signal
// in the middle of a write leaves no temporary file; not even SIGKILL leaves
// an incomplete file under a real name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <span>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cli_convert_support.h"
#include "metadata/tile_metadata.h"
#include "platform/safe_write.h"
#include "png/png_image.h"
#include "support/case_names.h"
#include "support/planet_tree.h"
#include "support/run_process.h"
#include "tile/elevation_tile.h"
#include "samples/sample_tree.h"

namespace morvet::test_support {
namespace {

namespace fs = std::filesystem;

// ---- entries that climb out of the layer folder -----------------------------

struct EntryCase : test_support::NamedCase {
  std::vector<std::string> arguments;  // after "planet Elev"
  std::string list;                    // written to base/entries.list when not empty
  std::string out;
  int exit_status;
  std::vector<std::string> files;  // below the temporary folder afterwards
};

// Each tree holds a tile inside the layer, one in the other layer and one
// outside the planet; only what the case names as new may appear.
const std::vector<std::string> untouched = {"elsewhere/x.elv", "planet/Elev/05/x.elv", "planet/Elev_mod/x.elv"};

std::vector<std::string> plus(std::vector<std::string> files, const std::vector<std::string>& more) {
  files.insert(files.end(), more.begin(), more.end());
  std::sort(files.begin(), files.end());
  return files;
}

const EntryCase entry_cases[] = {
    {"climbs_out_of_the_planet", {"/../../elsewhere/x.elv"}, "",
     "error: entry '/../../elsewhere/x.elv' leaves the layer folder\n", 255, untouched},
    {"climbs_out_with_backslashes", {"\\..\\..\\elsewhere\\x.elv"}, "",
     "error: entry '/../../elsewhere/x.elv' leaves the layer folder\n", 255, untouched},
    {"climbs_into_the_other_layer", {"/05/../../Elev_mod/x.elv"}, "",
     "error: entry '/05/../../Elev_mod/x.elv' leaves the layer folder\n", 255, untouched},
    {"list_entry_climbs_out", {"-F", "entries.list"}, "\\..\\..\\elsewhere\\x.png\r\n/05/x.elv\n",
     "error: entry '/../../elsewhere/x.png' leaves the layer folder\n/05/x.png\n", 255,
     plus(untouched, {"planet/Elev/05/x.png", "planet/Elev/05/x.png.hdr"})},
    // Appended to the folder's name, it would name a file beside the folder.
    {"no_leading_slash", {"05/x.elv"}, "", "error: entry '05/x.elv' leaves the layer folder\n", 255, untouched},
    {"dot_dot_that_stays_inside", {"/05/../05/x.elv"}, "", "/05/../05/x.png\n", 0,
     plus(untouched, {"planet/Elev/05/x.png", "planet/Elev/05/x.png.hdr"})},
    {"out_and_back_in", {"/../Elev/05/x.elv"}, "", "/../Elev/05/x.png\n", 0,
     plus(untouched, {"planet/Elev/05/x.png", "planet/Elev/05/x.png.hdr"})},
};

class LeavingEntry : public PlanetTreeTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(LeavingEntry, RefusedBeforeAnythingIsReadOrWritten) {
  const EntryCase& c = GetParam();
  write_tile(tree.base() / "elsewhere/x.elv", tile_header(-16, 3, 2));
  write_tile(tree.in_elev("/05/x.elv"), tile_header(-16, 3, 2));
  write_tile(tree.elev_mod() / "x.elv", tile_header(-16, 3, 2));
  if (!c.list.empty()) std::ofstream(tree.base() / "entries.list", std::ios::binary) << c.list;
  std::vector<std::string> arguments {"planet", "Elev"};
  arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());

  const ProcessResult result = run_morvet(tree.base(), arguments);
  EXPECT_EQ(result.out, c.out) << result;
  EXPECT_EQ(result.exit_status, c.exit_status);
  fs::remove(tree.base() / "entries.list");
  EXPECT_EQ(paths_below(tree.base(), Below::all_but_folders), c.files);
}

INSTANTIATE_TEST_SUITE_P(Entries, LeavingEntry, ::testing::ValuesIn(entry_cases),
                         test_support::case_name);

// ---- sources and side files that are no readable regular file ---------------

enum class Obstacle { fifo, socket, device_link, directory, loop_link, no_permission, missing };

// A UNIX socket bound at `path`; the name stays in the folder once it is closed.
void bind_socket(const fs::path& path) {
  sockaddr_un address {};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.string().size(), sizeof address.sun_path) << "temporary folder too deep for a socket";
  path.string().copy(address.sun_path, sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::close(fd);
  ASSERT_EQ(bound, 0);
}

void place_obstacle(const fs::path& path, Obstacle obstacle) {
  switch (obstacle) {
    case Obstacle::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); break;
    case Obstacle::socket: bind_socket(path); break;
    case Obstacle::device_link: fs::create_symlink("/dev/zero", path); break;
    case Obstacle::directory: fs::create_directory(path); break;
    case Obstacle::loop_link: fs::create_symlink(path.filename(), path); break;
    case Obstacle::no_permission:
      write_bytes(path, {'x'});
      fs::permissions(path, fs::perms::none);
      break;
    case Obstacle::missing: break;
  }
}

struct SourceCase : test_support::NamedCase {
  const char* entry;  // the source, or for side files the PNG
  bool side_file;     // the obstacle stands at the PNG's side file
  Obstacle obstacle;
  std::vector<std::string> options;
  std::string out;  // "{path}" stands for the obstacle's full path
  int exit_status;
  bool output_written;
};

const SourceCase source_cases[] = {
    {"tile_fifo", "/s.elv", false, Obstacle::fifo, {}, "error: file {path} is not a regular file\n", 255, false},
    {"tile_device", "/s.elv", false, Obstacle::device_link, {}, "error: file {path} is not a regular file\n", 255,
     false},
    {"tile_directory", "/s.elv", false, Obstacle::directory, {}, "error: unable to open file {path}, error 21\n", 255,
     false},
    {"png_fifo", "/s.png", false, Obstacle::fifo, {}, "error: file {path} is not a regular file\n", 255, false},
    // A socket cannot even be opened; it is still named for what it is.
    {"tile_socket", "/s.elv", false, Obstacle::socket, {}, "error: file {path} is not a regular file\n", 255, false},
    {"png_socket", "/s.png", false, Obstacle::socket, {}, "error: file {path} is not a regular file\n", 255, false},
    {"side_file_socket", "/s.png", true, Obstacle::socket, {"-m2"}, "error: file {path} is not a regular file\n", 255,
     false},
    {"side_file_fifo", "/s.png", true, Obstacle::fifo, {"-m2"}, "error: file {path} is not a regular file\n", 255,
     false},
    {"side_file_directory", "/s.png", true, Obstacle::directory, {"-m2"},
     "error: unable to read file {path}, error 21\n", 255, false},
    {"side_file_loop", "/s.png", true, Obstacle::loop_link, {"-m0"}, "error: unable to read file {path}, error 40\n",
     255, false},
    {"side_file_no_permission", "/s.png", true, Obstacle::no_permission, {"-m2"},
     "error: unable to read file {path}, error 13\n", 255, false},
    // A side file that is not there keeps the mode's rules: default info.
    {"side_file_missing", "/s.png", true, Obstacle::missing, {"-m2"}, "/s.elv\n", 0, true},
};

class UnreadableSource : public PlanetTreeTest, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(UnreadableSource, ErrorWithoutWaitingAndNoOutput) {
  const SourceCase& c = GetParam();
  const std::string entry = c.entry;
  const fs::path source = tree.in_elev(entry);
  const bool import = entry.ends_with(".png");
  const fs::path output = tree.in_elev(entry.substr(0, entry.size() - 3) + (import ? "elv" : "png"));
  const fs::path obstacle = c.side_file ? fs::path(source.string() + ".hdr") : source;
  if (c.obstacle == Obstacle::no_permission && ::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
  if (c.side_file) write_two_by_two_png(source, "");
  place_obstacle(obstacle, c.obstacle);

  std::vector<std::string> arguments {"planet", "Elev", entry};
  arguments.insert(arguments.end(), c.options.begin(), c.options.end());
  const ProcessResult result = run_morvet(tree.base(), arguments, null_input(), std::chrono::milliseconds(10000));
  ASSERT_FALSE(result.timed_out) << "waited on " << obstacle;
  std::string out = c.out;
  if (const auto at = out.find("{path}"); at != std::string::npos) out.replace(at, 6, obstacle.string());
  EXPECT_EQ(result.out, out) << result;
  EXPECT_EQ(result.exit_status, c.exit_status);
  EXPECT_EQ(fs::exists(output), c.output_written);
}

INSTANTIATE_TEST_SUITE_P(Sources, UnreadableSource, ::testing::ValuesIn(source_cases),
                         test_support::case_name);

// A file list may still be a pipe.
TEST_F(PlanetTreeTest, FileListFromAProcessSubstitution) {
  write_tile(tree.in_elev("/a.elv"), tile_header(-16, 3, 2));
  const ProcessResult result =
      run_program("/bin/bash", tree.base(), {"-c", "\"$0\" planet Elev -F <(printf '/a.elv\\n')", morvet_binary()});
  EXPECT_EQ(result.out, "/a.png\n") << result;
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_TRUE(fs::exists(tree.in_elev("/a.png")));
}

// ---- sample types and colormaps ----------------------------------------------

struct TypeCase : test_support::NamedCase {
  std::int32_t type;
  std::string out;  // "{path}" stands for the tile's full path
  int exit_status;
};

const TypeCase type_cases[] = {
    {"type_16", 16, "error: file {path} has an unusable header: sample type 16\n", 255},
    {"type_minus_24", -24, "error: file {path} has an unusable header: sample type -24\n", 255},
    {"type_32", 32, "error: file {path} has an unusable header: sample type 32\n", 255},
    {"type_15", 15, "/t.png\n", 0},
    {"type_minus_8", -8, "/t.png\n", 0},
};

class SampleType : public PlanetTreeTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(SampleType, ExportedOnlyWhenItsSamplesReadBack) {
  const TypeCase& c = GetParam();
  const fs::path tile = tree.in_elev("/t.elv");
  // Enough data for the widest type, so only the type can stop the export.
  write_bytes(tile, tile_file_bytes(tile_header(c.type, 3, 2), std::vector<std::uint8_t>(24, 7)));
  const ProcessResult result = run_morvet(tree.base(), {"planet", "Elev", "/t.elv"});
  std::string out = c.out;
  if (const auto at = out.find("{path}"); at != std::string::npos) out.replace(at, 6, tile.string());
  EXPECT_EQ(result.out, out) << result;
  EXPECT_EQ(result.exit_status, c.exit_status);
  EXPECT_EQ(fs::exists(tree.in_elev("/t.png")), c.exit_status == 0);
  EXPECT_EQ(fs::exists(tree.in_elev("/t.png.hdr")), c.exit_status == 0);
}

INSTANTIATE_TEST_SUITE_P(Types, SampleType, ::testing::ValuesIn(type_cases),
                         test_support::case_name);

struct RecordCase : test_support::NamedCase {
  std::int32_t type;
  std::int32_t colormap;
  const char* mode;
  std::string out;
  std::optional<std::int32_t> written_type;  // none: no tile written
};

const std::string mode0_skip =
    "/p.elv\nMetadata mode 0 is selected, but no PNG comment and no metadata file present, skipping..\n";

const RecordCase record_cases[] = {
    {"type_16_mode_0_skips", 16, 0, "-m0", mode0_skip, std::nullopt},
    {"type_16_mode_1_default_info", 16, 0, "-m1", "/p.elv\n", -16},
    {"type_minus_24_mode_0_skips", -24, 0, "-m0", mode0_skip, std::nullopt},
    {"colormap_3_mode_0_skips", 8, 3, "-m0", mode0_skip, std::nullopt},
    {"colormap_3_mode_1_default_info", 8, 3, "-m1", "/p.elv\n", -16},
    {"type_15_taken", 15, 0, "-m1", "/p.elv\n", 15},
};

class RecordValues : public PlanetTreeTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RecordValues, OnlyValidRecordsAreTaken) {
  const RecordCase& c = GetParam();
  TileMetadata record = good_png_record();
  record.type = c.type;
  record.colormap = static_cast<Colormap>(c.colormap);  // 3 too: a record no export writes
  write_two_by_two_png(tree.in_elev("/p.png"), format_tile_metadata(record));
  const ProcessResult result = run_morvet(tree.base(), {"planet", "Elev", "/p.png", c.mode});
  EXPECT_EQ(result.out, c.out) << result;
  EXPECT_EQ(result.exit_status, 0);
  const fs::path tile = tree.in_elev("/p.elv");
  ASSERT_EQ(fs::exists(tile), c.written_type.has_value());
  if (!c.written_type) return;
  const std::optional<TileFile> written = read_tile_file(tile);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->header.type, *c.written_type);
  // Whatever the import writes, the export reads back.
  const ProcessResult again = run_morvet(tree.base(), {"planet", "Elev", "/p.elv", "-y"});
  EXPECT_EQ(again.out, "/p.png\n") << again;
  EXPECT_EQ(again.exit_status, 0);
}

INSTANTIATE_TEST_SUITE_P(Records, RecordValues, ::testing::ValuesIn(record_cases),
                         test_support::case_name);

// ---- permissions of replaced outputs ------------------------------------------

struct ModeCase : test_support::NamedCase {
  bool import;
  std::optional<unsigned> existing;  // permission bits of the file replaced; none: no file
  unsigned expected;                 // under umask 022
};

const ModeCase mode_cases[] = {
    {"export_over_0600", false, 0600, 0600},
    {"export_over_0755", false, 0755, 0755},
    // Set-id bits mean nothing on a height-map and are not taken over.
    {"export_over_setuid", false, 04755, 0755},
    {"export_new", false, std::nullopt, 0644},
    {"import_over_0600", true, 0600, 0600},
    {"import_over_0640", true, 0640, 0640},
    {"import_new", true, std::nullopt, 0644},
};

class ReplacedOutput : public PlanetTreeTest, public ::testing::WithParamInterface<ModeCase> {};

struct stat status_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

TEST_P(ReplacedOutput, KeepsPermissionsAndOwner) {
  const ModeCase& c = GetParam();
  const mode_t saved_umask = ::umask(022);
  const std::string source = c.import ? "/s.png" : "/s.elv";
  std::vector<fs::path> outputs {tree.in_elev(c.import ? "/s.elv" : "/s.png")};
  if (!c.import) outputs.push_back(tree.in_elev("/s.png.hdr"));
  if (c.import) write_two_by_two_png(tree.in_elev(source), format_tile_metadata(good_png_record()));
  else write_tile(tree.in_elev(source), tile_header(-16, 3, 2));
  // Root may hand the old files to someone else; their new versions must follow.
  const bool chown_possible = ::geteuid() == 0;
  for (const fs::path& output : outputs) {
    if (!c.existing) break;
    write_bytes(output, {'o', 'l', 'd'});
    ASSERT_EQ(::chmod(output.c_str(), *c.existing), 0);
    if (chown_possible) {
      ASSERT_EQ(::lchown(output.c_str(), 4242, 4343), 0);
    }
  }

  const ProcessResult result = run_morvet(tree.base(), {"planet", "Elev", source, "-y"});
  ::umask(saved_umask);
  EXPECT_EQ(result.exit_status, 0) << result;
  for (const fs::path& output : outputs) {
    SCOPED_TRACE(output);
    const struct stat status = status_of(output);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_GT(status.st_size, 3);
    EXPECT_EQ(status.st_mode & 07777, c.expected);
    if (c.existing && chown_possible) {
      EXPECT_EQ(status.st_uid, 4242u);
      EXPECT_EQ(status.st_gid, 4343u);
    } else {
      EXPECT_EQ(status.st_uid, ::geteuid());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Outputs, ReplacedOutput, ::testing::ValuesIn(mode_cases),
                         test_support::case_name);

// A conversion whose outputs come out byte for byte equal to the regular files
// already there leaves those files alone (same inode, same time); anything
// else replaces them, a link included, and an export's pair goes together.
struct RepeatCase : test_support::NamedCase {
  bool import;
  int flip_a_byte;  // in which output the file there differs, at the same size; -1: none
  bool as_link;     // the first output there is a link to a file of the same bytes
  bool kept;
};

const RepeatCase repeat_cases[] = {
    {"import_same_bytes", true, -1, false, true},
    {"import_same_size_other_bytes", true, 0, false, false},
    {"import_over_link_to_same_bytes", true, -1, true, false},
    {"export_same_bytes", false, -1, false, true},
    {"export_side_file_differs", false, 1, false, false},
};

class RepeatedConversion : public PlanetTreeTest, public ::testing::WithParamInterface<RepeatCase> {};

TEST_P(RepeatedConversion, LeavesOutputsOfTheSameBytesAlone) {
  const RepeatCase& c = GetParam();
  const std::string source = c.import ? "/s.png" : "/s.elv";
  std::vector<fs::path> outputs {tree.in_elev(c.import ? "/s.elv" : "/s.png")};
  if (!c.import) outputs.push_back(tree.in_elev("/s.png.hdr"));
  if (c.import) write_two_by_two_png(tree.in_elev(source), format_tile_metadata(good_png_record()));
  else write_tile(tree.in_elev(source), tile_header(-16, 3, 2));
  const ProcessResult first = run_morvet(tree.base(), {"planet", "Elev", source, "-y"});
  ASSERT_EQ(first.exit_status, 0) << first;
  std::vector<std::vector<std::uint8_t>> written;
  for (const fs::path& output : outputs) written.push_back(read_bytes(output));
  const fs::path real = tree.in_elev("/real");
  std::vector<struct stat> before;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    std::vector<std::uint8_t> there = written[i];
    if (c.flip_a_byte == static_cast<int>(i)) there.back() ^= 1;
    fs::remove(outputs[i]);
    const bool link = c.as_link && i == 0;
    write_bytes(link ? real : outputs[i], there);
    if (link) fs::create_symlink(real, outputs[i]);
    const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, outputs[i].c_str(), old_times, AT_SYMLINK_NOFOLLOW), 0);
    before.push_back(status_of(outputs[i]));
  }

  const ProcessResult second = run_morvet(tree.base(), {"planet", "Elev", source, "-y"});
  EXPECT_EQ(second.exit_status, 0) << second;
  EXPECT_EQ(second.out, first.out);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    SCOPED_TRACE(outputs[i]);
    const struct stat after = status_of(outputs[i]);
    EXPECT_TRUE(S_ISREG(after.st_mode));
    EXPECT_EQ(read_bytes(outputs[i]), written[i]);
    EXPECT_EQ(after.st_ino == before[i].st_ino && after.st_mtim.tv_sec == before[i].st_mtim.tv_sec, c.kept);
  }
  if (c.as_link) {
    EXPECT_EQ(read_bytes(real), written[0]);
  }
}

// Workers compare ahead of the question; a tile that changes while the
// question waits is replaced all the same.
TEST_F(PlanetTreeTest, TileChangedWhileAskedIsReplaced) {
  write_two_by_two_png(tree.in_elev("/s.png"), format_tile_metadata(good_png_record()));
  const ProcessResult first = run_morvet(tree.base(), {"planet", "Elev", "/s.png", "-y"});
  ASSERT_EQ(first.exit_status, 0) << first;
  const fs::path tile = tree.in_elev("/s.elv");
  const std::vector<std::uint8_t> imported = read_bytes(tile);
  std::vector<std::uint8_t> changed = imported;
  changed.back() ^= 1;

  const TerminalResult result = run_morvet_in_terminal(tree.base(), {"planet", "Elev", "/s.png", "-j2"}, "Y",
                                                       default_timeout, [&](std::size_t, int) { write_bytes(tile, changed); });
  EXPECT_EQ(result.exit_status, 0) << result;
  EXPECT_EQ(result.prompts, 1u) << result;
  EXPECT_EQ(read_bytes(tile), imported);
}

INSTANTIATE_TEST_SUITE_P(Outputs, RepeatedConversion, ::testing::ValuesIn(repeat_cases),
                         test_support::case_name);

// ---- termination signals in the middle of a write ----------------------------

bool is_temporary(const std::string& name) { return name.find(".morvet-") != std::string::npos; }

std::vector<std::string> temporary_files(const fs::path& folder) {
  std::vector<std::string> found;
  for (const std::string& name : names_in(folder))
    if (is_temporary(name)) found.push_back(name);
  return found;
}

struct SignalCase : test_support::NamedCase {
  int signal_number;
};

const SignalCase signal_cases[] = {{"sigint", SIGINT}, {"sigterm", SIGTERM}, {"sighup", SIGHUP}};

class InterruptedWrite : public PlanetTreeTest, public ::testing::WithParamInterface<SignalCase> {};

// The import of a large, well-compressed image writes a tile of 18 MB: the
// child is stopped as soon as its temporary file appears and, while it still
// writes there, sent the signal.
TEST_P(InterruptedWrite, SignalRemovesTheTemporaryFile) {
  const int signal_number = GetParam().signal_number;
  const std::uint32_t side = 3000;
  const fs::path png = tree.in_elev("/big.png");
  write_png_file(png, {side, side, 16, 0}, std::vector<std::vector<std::uint8_t>>(side, std::vector<std::uint8_t>(2 * side, 0x41)),
                 format_tile_metadata(good_png_record()));
  const fs::path tile = tree.in_elev("/big.elv");

  bool caught_mid_write = false;
  for (int attempt = 0; attempt < 8 && !caught_mid_write; ++attempt) {
    fs::remove(tile);
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, tree.elev().c_str(), IN_CREATE), 0);
    const pid_t child = start_morvet(tree.base(), {"planet", "Elev", "/big.png", "-y"});
    ASSERT_GT(child, 0);
    alignas(inotify_event) char events[4096];
    bool created = false;
    pollfd ready {watch, POLLIN, 0};
    while (!created && ::poll(&ready, 1, 30000) == 1) {
      const ssize_t got = ::read(watch, events, sizeof events);
      if (got <= 0) break;
      for (char* at = events; at < events + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if (event->len > 0 && is_temporary(event->name)) created = true;
        at += sizeof(inotify_event) + event->len;
      }
    }
    ::kill(child, SIGSTOP);
    ::close(watch);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status));
    caught_mid_write = !fs::exists(tile) && temporary_files(tree.elev()).size() == 1;
    ::kill(child, signal_number);
    ::kill(child, SIGCONT);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (!caught_mid_write) continue;
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), signal_number);
  }
  ASSERT_TRUE(caught_mid_write) << "the write always ended before the child stopped";
  EXPECT_EQ(temporary_files(tree.elev()), std::vector<std::string>());
  EXPECT_FALSE(fs::exists(tile));
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedWrite, ::testing::ValuesIn(signal_cases),
                         test_support::case_name);

// ---- SIGKILL at random moments of parallel batches ---------------------------

// ".<name>.morvet-XXXXXX": what a killed run may leave, and nothing else.
bool is_temporary_name(const std::string& name) {
  const std::string marker = ".morvet-";
  const std::size_t at = name.rfind(marker);
  return name.size() > 1 && name[0] == '.' && at != std::string::npos && at > 1 &&
         name.size() == at + marker.size() + 6;
}

// Runs morvet to the end; how long it took.
std::chrono::steady_clock::duration timed_run(const fs::path& base, const std::vector<std::string>& arguments) {
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult result = run_morvet(base, arguments);
  EXPECT_EQ(result.exit_status, 0) << result;
  return std::chrono::steady_clock::now() - start;
}

// Every file under its real name is whole as the product's readers see it;
// the rest are the temporary files a kill leaves. Returns how many of those.
std::size_t check_tree_after_kills(const fs::path& layer) {
  std::size_t temporaries = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(layer)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    const std::string path = entry.path().string();
    if (is_temporary_name(name)) {
      ++temporaries;
    } else if (name.ends_with(".png")) {
      PngImage image;
      PngMessages messages;
      EXPECT_FALSE(read_png_image(path, image, messages)) << path;
    } else if (name.ends_with(".png.hdr")) {
      EXPECT_TRUE(parse_tile_metadata(file_text(path).value_or(""))) << path;
    } else if (name.ends_with(".elv")) {
      ElevationTile tile;
      EXPECT_FALSE(read_elevation_tile(path, tile)) << path;
    } else {
      ADD_FAILURE() << "unexpected file " << path;
    }
  }
  return temporaries;
}

// A few hundred small tiles exported and imported at -j2, each run killed
// at a seeded random moment within the time a whole run takes.
TEST_F(PlanetTreeTest, KilledBatchesLeaveOnlyCompleteFilesAndTemporaries) {
  ASSERT_TRUE(sample::write_sample_tree({tree.root().string(), 3, 11, 33}));
  const std::string layers[] = {"Elev", "Elev_mod"};
  for (const std::string& layer : layers) {
    std::ifstream in(tree.root() / (layer + ".list"));
    std::ofstream out(tree.root() / (layer + ".png.list"));
    for (std::string entry; std::getline(in, entry);) out << entry.substr(0, entry.size() - 3) << "png\n";
  }
  auto arguments = [&](const std::string& layer, bool import) {
    return std::vector<std::string> {"planet", layer, "-F", "planet/" + layer + (import ? ".png.list" : ".list"),
                                     "-j2", "-y"};
  };
  // Whole runs first: every PNG exists for the imports, and their length
  // bounds the moments of the kills.
  std::chrono::steady_clock::duration whole {};
  for (const bool import : {false, true})
    for (const std::string& layer : layers) whole = std::max(whole, timed_run(tree.base(), arguments(layer, import)));
  ASSERT_FALSE(HasFailure());

  std::mt19937 random(20240611);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int kills = 0;
  for (; kills < 30 && std::chrono::steady_clock::now() < deadline; ++kills) {
    const std::string& layer = layers[random() % 2];
    const bool import = random() % 2 == 1;
    const auto moment = std::chrono::microseconds(
        random() % std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(whole).count()));
    const pid_t child = start_morvet(tree.base(), arguments(layer, import));
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(moment);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
  }
  EXPECT_GE(kills, 10) << "too few kills within the time bound";

  std::size_t temporaries = 0;
  for (const std::string& layer : layers) temporaries += check_tree_after_kills(tree.root() / layer);
  // A later run is not disturbed by what the kills left.
  for (const std::string& layer : layers) timed_run(tree.base(), arguments(layer, false));
  std::printf("%d kills left %zu temporary files\n", kills, temporaries);
}

}  // namespace
}  // namespace morvet::test_support
