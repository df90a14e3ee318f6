// Parallel batches through the real binary: whatever the number of workers,
// a run prints the same lines, asks the same questions with the same effect
// and leaves the same files as a run that converts one file at a time. Also
// under limits set from outside: too little memory, too few threads; and
// stopped by a signal, at -j1 as at -jN.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli_convert_support.h"
#include "support/case_names.h"
#include "support/planet_tree.h"
#include "support/run_process.h"
#include "samples/inflating_png.h"
#include "samples/sample_tree.h"

namespace morvet::test_support {
namespace {

namespace fs = std::filesystem;

// Every file below `folder` (hidden temporary files included) with its bytes.
std::map<std::string, std::vector<std::uint8_t>> snapshot(const fs::path& folder) {
  std::map<std::string, std::vector<std::uint8_t>> files;
  for (const std::string& name : paths_below(folder, Below::regular_files)) files[name] = read_bytes(folder / name);
  return files;
}

std::string replaced_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::vector<std::string> list_entries(const fs::path& list) {
  std::vector<std::string> entries;
  const std::optional<std::string> text = file_text(list);
  std::size_t begin = 0;
  for (std::size_t end; text && (end = text->find('\n', begin)) != std::string::npos; begin = end + 1)
    entries.push_back(text->substr(begin, end - begin));
  return entries;
}

// A generated tree under `base`/planet and the list `base`/batch.list for
// one layer: every tile exported, every other one with a PNG from an
// earlier run that is asked about and imported again right after its
// export, an unreadable PNG, a truncated tile and an entry listed twice.
void make_batch(const fs::path& base, const std::string& layer) {
  const fs::path root = base / "planet";
  ASSERT_TRUE(sample::write_sample_tree({root.string(), 5, 3, 24}));
  const std::vector<std::string> tiles = list_entries(root / (layer + ".list"));
  ASSERT_GE(tiles.size(), 10u);

  std::string earlier;
  for (std::size_t i = 0; i < tiles.size(); i += 2) earlier += tiles[i] + "\n";
  write_bytes(base / "earlier.list", std::vector<std::uint8_t>(earlier.begin(), earlier.end()));
  const ProcessResult exported = run_morvet(base, {"planet", layer, "-F", "earlier.list", "-j1"});
  ASSERT_EQ(exported.exit_status, 0) << exported;

  const fs::path folder = root / layer;
  write_bytes(folder / "bad.png", {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'});
  const std::vector<std::uint8_t> tile = read_bytes(folder.string() + tiles[1]);
  write_bytes(folder / "short.elv", std::vector<std::uint8_t>(tile.begin(), tile.begin() + 150));

  std::string batch;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    batch += tiles[i] + "\n";
    if (i % 2 == 0) batch += tiles[i].substr(0, tiles[i].size() - 3) + "png\n";
    if (i == 3) batch += "/bad.png\n/short.elv\n" + tiles[1] + "\n";
  }
  write_bytes(base / "batch.list", std::vector<std::uint8_t>(batch.begin(), batch.end()));
}

struct ParallelCase : test_support::NamedCase {
  std::string layer;
  std::string keys;
};

const ParallelCase parallel_cases[] = {
    {{"elev_yes_no_all"}, "Elev", "YnA"},
    {{"elev_mod_yes_no_all"}, "Elev_mod", "nYA"},
    // After a standing skip the workers read but do not convert what will be
    // kept; the lines must not show it.
    {{"elev_skip_all"}, "Elev", "Ys"},
    // After the cancel nothing more is written, not even what the workers
    // had converted ahead.
    {{"elev_cancel"}, "Elev", "nYc"},
    {{"elev_mod_cancel"}, "Elev_mod", "Yc"},
};

class ParallelBatch : public ::testing::TestWithParam<ParallelCase> {};

TEST_P(ParallelBatch, SameLinesQuestionsAndFilesAsOneAtATime) {
  const ParallelCase& c = GetParam();
  const TemporaryFolder one_at_a_time;
  make_batch(one_at_a_time.path(), c.layer);
  const TemporaryFolder parallel;
  fs::copy(one_at_a_time.path(), parallel.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);

  // A narrow fixed range, so that some tiles warn about samples outside it.
  const std::vector<std::string> arguments = {"planet", c.layer, "-F", "batch.list", "-vv", "-r", "400:2500"};
  std::vector<std::string> serial_arguments = arguments;
  serial_arguments.push_back("-j1");
  std::vector<std::string> parallel_arguments = arguments;
  parallel_arguments.push_back("-j4");
  const TerminalResult serial = run_morvet_in_terminal(one_at_a_time.path(), serial_arguments, c.keys);
  const TerminalResult threaded = run_morvet_in_terminal(parallel.path(), parallel_arguments, c.keys);

  // A run that writes to the end must have met every kind of line the
  // comparison is about.
  const bool cancelled = c.keys.back() == 'c';
  if (!cancelled && c.keys.back() != 's') {
    for (const char* expected : {"warning: ", "error: file ", "error: unable to read PNG file", "Writing metadata",
                                 "Input PNG is"})
      EXPECT_NE(serial.transcript.find(expected), std::string::npos) << expected << "\n" << serial;
    EXPECT_NE(serial.err.find("libpng error"), std::string::npos) << serial;
  }
  EXPECT_EQ(serial.prompts, c.keys.size()) << serial;
  EXPECT_FALSE(serial.ran_out_of_keys);
  EXPECT_EQ(serial.exit_status, cancelled ? 0 : 255);

  EXPECT_EQ(replaced_all(threaded.transcript, parallel.path().string(), one_at_a_time.path().string()),
            serial.transcript);
  EXPECT_EQ(threaded.err, serial.err);
  EXPECT_EQ(threaded.exit_status, serial.exit_status);
  EXPECT_EQ(threaded.prompts, serial.prompts);
  EXPECT_FALSE(threaded.timed_out);
  EXPECT_TRUE(snapshot(parallel.path()) == snapshot(one_at_a_time.path()))
      << "the two runs left different files";
}

INSTANTIATE_TEST_SUITE_P(Batches, ParallelBatch, ::testing::ValuesIn(parallel_cases),
                         test_support::case_name);

// Without questions the streams are compared apart, as a script sees them.
TEST(ParallelBatchPiped, SameOutputStreamsAndFiles) {
  const TemporaryFolder one_at_a_time;
  make_batch(one_at_a_time.path(), "Elev");
  const TemporaryFolder parallel;
  fs::copy(one_at_a_time.path(), parallel.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);

  const ProcessResult serial = run_morvet(one_at_a_time.path(), {"planet", "Elev", "-F", "batch.list", "-y", "-vv", "-j1"});
  const ProcessResult threaded = run_morvet(parallel.path(), {"planet", "Elev", "-F", "batch.list", "-y", "-vv", "-j3"});
  EXPECT_EQ(serial.exit_status, 255) << serial;
  EXPECT_EQ(replaced_all(threaded.out, parallel.path().string(), one_at_a_time.path().string()), serial.out);
  EXPECT_EQ(threaded.err, serial.err);
  EXPECT_EQ(threaded.exit_status, serial.exit_status);
  EXPECT_TRUE(snapshot(parallel.path()) == snapshot(one_at_a_time.path())) << "the two runs left different files";
}

// A tree whose tiles were exported, then edited, and a list that exports
// each edited tile and imports its PNG again right after, the import naming
// the same files in another spelling: through "..", through a symlinked
// folder, through a symlink to the PNG. Run one at a time, every import reads
// the PNG its export has just written.
void make_spelled_batch(const fs::path& base) {
  const fs::path root = base / "planet";
  ASSERT_TRUE(sample::write_sample_tree({root.string(), 7, 2, 20}));
  const std::vector<std::string> tiles = list_entries(root / "Elev.list");
  ASSERT_GE(tiles.size(), 3u);
  const ProcessResult exported = run_morvet(base, {"planet", "Elev", "-F", "planet/Elev.list", "-j1"});
  ASSERT_EQ(exported.exit_status, 0) << exported;
  const fs::path elev = root / "Elev";
  for (const std::string& tile : tiles) {
    std::vector<std::uint8_t> bytes = read_bytes(elev.string() + tile);
    for (std::size_t i = 100; i < bytes.size(); i += 7) bytes[i] ^= 0x15;  // an edit the old PNG does not hold
    write_bytes(elev.string() + tile, bytes);
  }
  const auto stem = [](const std::string& entry) { return entry.substr(0, entry.size() - 4); };
  // tiles[1] lies in a folder reached through a link; tiles[2]'s PNG also
  // through a link to the file itself.
  const std::string folder = stem(tiles[1]).substr(0, stem(tiles[1]).rfind('/'));
  fs::create_directory_symlink(elev.string() + folder, elev / "alias");
  const std::string name2 = stem(tiles[2]).substr(stem(tiles[2]).rfind('/') + 1);
  fs::create_symlink(name2 + ".png", elev.string() + stem(tiles[2]) + "_link.png");

  std::string batch;
  batch += tiles[0] + "\n/../Elev" + stem(tiles[0]) + ".png\n";
  batch += tiles[1] + "\n/alias" + stem(tiles[1]).substr(folder.size()) + ".png\n";
  batch += tiles[2] + "\n" + stem(tiles[2]) + "_link.png\n";
  write_bytes(base / "spelled.list", std::vector<std::uint8_t>(batch.begin(), batch.end()));
}

// The wait that keeps an entry from overtaking an earlier one that writes
// its files compares what the files are, not how they are spelled.
TEST(ParallelBatchSpellings, SameFilesAndOutputAsOneAtATime) {
  const TemporaryFolder one_at_a_time;
  make_spelled_batch(one_at_a_time.path());
  const ProcessResult serial =
      run_morvet(one_at_a_time.path(), {"planet", "Elev", "-F", "spelled.list", "-y", "-vv", "-j1"});
  EXPECT_EQ(serial.exit_status, 0) << serial;
  const auto files = snapshot(one_at_a_time.path());
  for (const char* jobs : {"-j2", "-j4"}) {
    for (int run = 0; run < 3; ++run) {
      const TemporaryFolder parallel;
      make_spelled_batch(parallel.path());
      const ProcessResult threaded =
          run_morvet(parallel.path(), {"planet", "Elev", "-F", "spelled.list", "-y", "-vv", jobs});
      EXPECT_EQ(replaced_all(threaded.out, parallel.path().string(), one_at_a_time.path().string()), serial.out)
          << jobs;
      EXPECT_EQ(threaded.err, serial.err);
      EXPECT_EQ(threaded.exit_status, serial.exit_status);
      EXPECT_TRUE(snapshot(parallel.path()) == files) << jobs << ": the runs left different files";
    }
  }
}

// ---- under limits set from outside ------------------------------------------

// `ulimit -v 1000000`: room for the tool, its workers and ordinary tiles, not
// for a 16384 x 16384 16-bit gray image and its tile (512 MiB each).
ChildLimits short_of_memory() {
  ChildLimits limits;
  limits.address_space = std::uint64_t {1000000} * 1024;
  return limits;
}

class MemoryShortage : public PlanetTreeTest, public ::testing::WithParamInterface<const char*> {};

// The image, about 512 KB on disk, is read but its tile cannot be had; the
// entries around it are converted, whatever the number of workers.
TEST_P(MemoryShortage, FailsOnlyTheEntryThatDoesNotFit) {
  if (!address_space_limits_work()) GTEST_SKIP() << "a sanitizer build cannot start under an address-space limit";
  write_tile(tree.in_elev("/a.elv"), tile_header(-16, 3, 2));
  ASSERT_TRUE(sample::write_inflating_png(tree.in_elev("/big.png"), 16384, 16384));
  const std::string record = format_tile_metadata(good_png_record());
  write_bytes(tree.in_elev("/big.png.hdr"), std::vector<std::uint8_t>(record.begin(), record.end()));
  write_tile(tree.in_elev("/c.elv"), tile_header(-16, 3, 2));

  const ProcessResult result = run_morvet(tree.base(), {"planet", "Elev", "/a.elv", "/big.png", "/c.elv", "-y", GetParam()},
                                          null_input(), default_timeout, short_of_memory());
  EXPECT_EQ(result.out,
            "/a.png\n/big.elv\nerror: not enough memory to convert " + tree.elev().string() + "/big.png\n/c.png\n")
      << result;
  EXPECT_EQ(result.exit_status, 255) << result;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(export_outcome(tree.in_elev("/a.png")), "exported");
  EXPECT_EQ(export_outcome(tree.in_elev("/c.png")), "exported");
  EXPECT_EQ(names_in(tree.elev()), (std::vector<std::string> {"a.elv", "a.png", "a.png.hdr", "big.png", "big.png.hdr",
                                                              "c.elv", "c.png", "c.png.hdr"}));
}

INSTANTIATE_TEST_SUITE_P(Jobs, MemoryShortage, ::testing::Values("-j1", "-j2", "-j4"),
                         [](const auto& info) { return std::string(info.param + 1); });

// One entry converted under address-space limits from 4 MiB up, half a MiB
// apart, so that the memory runs out wherever the entry allocates: reading
// the source, libpng's own buffers, the image's rows, the tile, the PNG being
// written. Each run either converts the entry or fails it with the one
// memory line, never an abort or another error; the sweep ends once three
// runs in a row have converted. The sources are two rows a million pixels
// wide, which gives every buffer, libpng's among them, megabytes: an 8-bit
// tile (3 MB rows in colour), and a 16-bit RGBA PNG (8 MB rows, 16 KB on
// disk).
struct SweepCase : test_support::NamedCase {
  const char* entry;
  const char* output;
  const char* jobs;
};

const SweepCase sweep_cases[] = {
    {{"tile_export_j1"}, "/long.elv", "/long.png", "-j1"},
    {{"tile_export_j2"}, "/long.elv", "/long.png", "-j2"},
    {{"wide_image_import_j1"}, "/wide.png", "/wide.elv", "-j1"},
    {{"wide_image_import_j2"}, "/wide.png", "/wide.elv", "-j2"},
};

class AddressSpaceSweep : public PlanetTreeTest, public ::testing::WithParamInterface<SweepCase> {};

TEST_P(AddressSpaceSweep, EntryConvertsOrFailsForWantOfMemory) {
  if (!address_space_limits_work()) GTEST_SKIP() << "a sanitizer build cannot start under an address-space limit";
  const SweepCase& c = GetParam();
  const ElevationTile tile = sample::make_sample_tile(sample::TileSpec {5, 0, 0, 8, 1000000, 2});
  write_tile(tree.in_elev("/long.elv"), tile.header, tile.data);
  ASSERT_TRUE(sample::write_inflating_png(tree.in_elev("/wide.png"), 1000000, 2, true));
  const std::string named = std::string(c.output) + "\n";
  const std::string memory_line = "error: not enough memory to convert " + tree.elev().string() + c.entry + "\n";
  const std::regex libpng_line("libpng (error|warning): [^\n]*memory\n");
  int converted = 0;
  int failed = 0;
  int in_a_row = 0;
  for (std::uint64_t kib = 4096; kib <= 128 * 1024 && in_a_row < 3; kib += 512) {
    SCOPED_TRACE(std::to_string(kib) + " KiB");
    for (const char* output : {"/long.png", "/long.png.hdr", "/wide.elv"}) fs::remove(tree.in_elev(output));
    ChildLimits limits;
    limits.address_space = kib << 10;
    const ProcessResult result =
        run_morvet(tree.base(), {"planet", "Elev", c.entry, "-y", "-m3", c.jobs}, null_input(), default_timeout, limits);
    // Too little even to load the tool: the dynamic loader gives up with 127
    // ("error while loading shared libraries", or for its thread-local
    // storage, depending on how the libraries happen to lie), a status the
    // tool itself never ends with.
    if (result.exit_status == 127 && result.out.empty()) continue;
    in_a_row = result.exit_status == 0 ? in_a_row + 1 : 0;
    if (result.exit_status == 0) {
      ++converted;
      EXPECT_EQ(result.out, named) << result;
    } else {
      ++failed;
      EXPECT_EQ(result.exit_status, 255) << result;
      EXPECT_TRUE(result.out == memory_line || result.out == named + memory_line ||
                  result.out == "error: not enough memory\n")
          << result;
    }
    EXPECT_EQ(std::regex_replace(result.err, libpng_line, ""), "") << result;
  }
  EXPECT_GT(converted, 0);
  EXPECT_GT(failed, 0);
}

INSTANTIATE_TEST_SUITE_P(Entries, AddressSpaceSweep, ::testing::ValuesIn(sweep_cases),
                         test_support::case_name);

// Workers that get no allocation of 1 MiB or more, as when the entries in
// flight have taken the memory, among them the PNG and tile buffers of the
// large entries added to the batch: each entry they cannot convert is read
// again on the main thread, and the run prints and writes what -j1 does.
TEST(WorkersShortOfMemory, LeaveTheirEntriesToTheMainThread) {
  // The same builds want their own allocator first.
  if (!address_space_limits_work()) GTEST_SKIP() << "a sanitizer's runtime cannot have an allocator preloaded before it";
  const TemporaryFolder one_at_a_time;
  make_batch(one_at_a_time.path(), "Elev");
  const fs::path folder = one_at_a_time.path() / "planet" / "Elev";
  std::string large_entries;
  for (const sample::TileSpec spec : {sample::TileSpec {8, 0, 0, tile_type_int16, 1024, 1024},
                                      sample::TileSpec {8, 0, 1, 8, 1200, 1000}}) {
    const std::string entry = sample::tile_entry(spec);
    const ElevationTile tile = sample::make_sample_tile(spec);
    write_tile(folder.string() + entry, tile.header, tile.data);
    large_entries += entry + "\n" + entry.substr(0, entry.size() - 3) + "png\n";
  }
  std::optional<std::string> batch = file_text(one_at_a_time.path() / "batch.list");
  ASSERT_TRUE(batch);
  batch->insert(batch->find('\n') + 1, large_entries);
  write_bytes(one_at_a_time.path() / "batch.list", std::vector<std::uint8_t>(batch->begin(), batch->end()));
  const TemporaryFolder parallel;
  fs::copy(one_at_a_time.path(), parallel.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);

  const std::vector<std::string> arguments = {"planet", "Elev", "-F", "batch.list", "-y", "-vv"};
  std::vector<std::string> serial_arguments = arguments;
  serial_arguments.push_back("-j1");
  std::vector<std::string> parallel_arguments = arguments;
  parallel_arguments.push_back("-j4");
  ChildLimits thin_workers;
  thin_workers.environment = {std::string("LD_PRELOAD=") + MORVET_THIN_WORKERS};
  const ProcessResult serial = run_morvet(one_at_a_time.path(), serial_arguments);
  const ProcessResult threaded = run_morvet(parallel.path(), parallel_arguments, null_input(), default_timeout, thin_workers);
  EXPECT_NE(serial.out.find("Writing metadata"), std::string::npos) << serial;
  EXPECT_EQ(serial.out.find("not enough memory"), std::string::npos) << serial;
  EXPECT_EQ(replaced_all(threaded.out, parallel.path().string(), one_at_a_time.path().string()), serial.out);
  EXPECT_EQ(threaded.err, serial.err);
  EXPECT_EQ(threaded.exit_status, serial.exit_status) << threaded;
  EXPECT_TRUE(snapshot(parallel.path()) == snapshot(one_at_a_time.path())) << "the two runs left different files";
}

// Runs make_batch's Elev batch at -j1, and at `jobs` under `limits` in a
// copy of it; the limited run prints -j1's lines and one warning after the
// start-up reports, matched by `warning`, and leaves the same files.
void expect_one_at_a_time_but_warning(const TemporaryFolder& one_at_a_time, const TemporaryFolder& limited,
                                      const std::string& jobs, const ChildLimits& limits, const std::regex& warning,
                                      const std::string& program = morvet_binary()) {
  const std::vector<std::string> arguments = {"planet", "Elev", "-F", "batch.list", "-y", "-v"};
  std::vector<std::string> serial_arguments = arguments;
  serial_arguments.push_back("-j1");
  std::vector<std::string> parallel_arguments = arguments;
  parallel_arguments.push_back(jobs);
  const ProcessResult serial = run_morvet(one_at_a_time.path(), serial_arguments);
  const ProcessResult threaded = run_program(program, limited.path(), parallel_arguments, null_input(), default_timeout, limits);

  std::string out = replaced_all(threaded.out, limited.path().string(), one_at_a_time.path().string());
  std::smatch found;
  ASSERT_TRUE(std::regex_search(out, found, warning)) << threaded;
  out.erase(static_cast<std::size_t>(found.position(0)), static_cast<std::size_t>(found.length(0)));
  EXPECT_EQ(out.find("worker thread"), std::string::npos) << threaded;
  EXPECT_EQ(out, serial.out);
  EXPECT_EQ(threaded.err, serial.err);
  EXPECT_EQ(threaded.exit_status, serial.exit_status) << threaded;
  EXPECT_TRUE(snapshot(limited.path()) == snapshot(one_at_a_time.path())) << "the two runs left different files";
}

// The warning's words with `started` of `asked` and the system's reason.
std::regex worker_warning(const std::string& started, const std::string& asked, int error) {
  const std::string reason = std::string("\\(") + std::strerror(error) + "\\)";
  if (started == "0") return std::regex("warning: no worker thread could be started " + reason +
                                        ", converting one file at a time\n");
  return std::regex("warning: only " + started + " of " + asked + " worker threads could be started " + reason +
                    ", converting with " + started + "\n");
}

// RLIMIT_NPROC counts the processes and threads of the child's user, which
// is exact only for a user that runs nothing else: one of its own, picked by
// the test's process id. The process itself is one, so `processes` - 1
// workers start; under the thread sanitizer its own thread takes one more.
#if defined(__SANITIZE_THREAD__)
constexpr unsigned runtime_threads = 1;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr unsigned runtime_threads = 1;
#else
constexpr unsigned runtime_threads = 0;
#endif
#else
constexpr unsigned runtime_threads = 0;
#endif

struct WorkerCase : test_support::NamedCase {
  std::uint64_t processes;
  unsigned started;
};

const WorkerCase worker_cases[] = {{{"none"}, 1, 0}, {{"two_of_eight"}, 3, 2}};

class WorkersThatCannotStart : public ::testing::TestWithParam<WorkerCase> {};

TEST_P(WorkersThatCannotStart, RunWithThoseThatDid) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "RLIMIT_NPROC holds only for a user of the tool's own, and only root can switch to one";
  const WorkerCase& c = GetParam();
  const TemporaryFolder one_at_a_time;
  make_batch(one_at_a_time.path(), "Elev");
  const TemporaryFolder limited;
  fs::copy(one_at_a_time.path(), limited.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  const unsigned user = 200000 + static_cast<unsigned>(::getpid()) % 100000;
  for (const fs::directory_entry& item : fs::recursive_directory_iterator(limited.path()))
    ASSERT_EQ(::lchown(item.path().c_str(), user, user), 0) << item.path();
  ASSERT_EQ(::lchown(limited.path().c_str(), user, user), 0);
  // The build folder may lie where that user cannot go (root's home): the
  // binary it runs is a copy in a folder of its own that anyone may enter.
  const TemporaryFolder program_folder;
  fs::permissions(program_folder.path(), fs::perms(0755));
  const fs::path program = program_folder.path() / "morvet";
  fs::copy_file(morvet_binary(), program);
  fs::permissions(program, fs::perms(0755));

  ChildLimits own_user;
  own_user.user = user;
  // The leak check of a sanitizer build needs a thread of its own at the
  // end, which the limit may not leave it; leaks are not what this is about.
  own_user.environment = {"LSAN_OPTIONS=detect_leaks=0"};
  const ProcessResult reachable = run_program(program, limited.path(), {"--version"}, null_input(), default_timeout,
                                              own_user);
  if (reachable.exit_status == 127)
    GTEST_SKIP() << "user " << user << " cannot run " << program << " (a folder above it is closed to others): "
                 << reachable.err;
  ASSERT_EQ(reachable.exit_status, 0) << reachable;
  own_user.processes = c.processes;
  const unsigned started = c.started > runtime_threads ? c.started - runtime_threads : 0;
  expect_one_at_a_time_but_warning(one_at_a_time, limited, "-j8", own_user,
                                   worker_warning(std::to_string(started), "8", EAGAIN), program.string());
}

INSTANTIATE_TEST_SUITE_P(ProcessLimits, WorkersThatCannotStart, ::testing::ValuesIn(worker_cases),
                         test_support::case_name);

// Under `ulimit -v 100000` the stacks of 64 workers (8 MiB each) would take
// all of the address space and leave the files none: the workers stop at
// half of it, however many that makes.
TEST(WorkersUnderAddressSpaceLimit, LeaveHalfOfItToTheFiles) {
  if (!address_space_limits_work()) GTEST_SKIP() << "a sanitizer build cannot start under an address-space limit";
  const TemporaryFolder one_at_a_time;
  make_batch(one_at_a_time.path(), "Elev");
  const TemporaryFolder limited;
  fs::copy(one_at_a_time.path(), limited.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  ChildLimits limits;
  limits.address_space = std::uint64_t {100000} * 1024;
  expect_one_at_a_time_but_warning(one_at_a_time, limited, "-j64", limits, worker_warning("[1-9][0-9]?", "64", ENOMEM));
}

// ---- a container's memory limit ------------------------------------------

// A cgroup's memory limit bounds the read-ahead as `ulimit -v` does, to a
// quarter of it: in a container the kernel's OOM killer acts at that limit
// long before an allocation fails. Eight images that inflate to 8 MiB of
// rows and an 8 MiB tile each, at -j4 under a cgroup of 64 MiB (made up in
// files the test provides), are converted one at a time: the run holds what
// -j1 holds, where without the limit it holds several at once.
TEST(CgroupMemoryLimit, HoldsTheReadAheadToAQuarterOfIt) {
  if (!address_space_limits_work()) GTEST_SKIP() << "a sanitizer's runtime cannot have a library preloaded before it";
  const TemporaryFolder base;
  fs::create_directories(base.path() / "planet/Elev");
  std::string list;
  for (int i = 0; i < 8; ++i) {
    const std::string entry = "/bomb" + std::to_string(i) + ".png";
    ASSERT_TRUE(sample::write_inflating_png((base.path() / "planet/Elev").string() + entry, 2048, 2048));
    list += entry + "\n";
  }
  write_bytes(base.path() / "bombs.list", std::vector<std::uint8_t>(list.begin(), list.end()));
  // The hierarchy, and what /proc/self says of it.
  const TemporaryFolder system;
  fs::create_directories(system.path() / "hierarchy/job");
  fs::create_directories(system.path() / "proc");
  const auto put = [&](const std::string& name, const std::string& text) {
    write_bytes(system.path() / name, std::vector<std::uint8_t>(text.begin(), text.end()));
  };
  put("hierarchy/job/memory.max", "67108864\n");
  put("proc/mountinfo", "30 25 0:26 / " + (system.path() / "hierarchy").string() + " rw - cgroup2 cgroup2 rw\n");
  put("proc/cgroup", "0::/job\n");
  ChildLimits in_cgroup;
  in_cgroup.environment = {std::string("LD_PRELOAD=") + MORVET_CGROUP_FILES,
                           "MORVET_TEST_PROC_SELF=" + (system.path() / "proc").string()};

  const auto run = [&](const std::string& jobs, const ChildLimits& limits) {
    const ProcessResult result = run_morvet(base.path(), {"planet", "Elev", "-F", "bombs.list", "-m3", "-y", jobs},
                                            null_input(), default_timeout, limits);
    EXPECT_EQ(result.exit_status, 0) << result;
    return result.peak_kib;
  };
  const std::uint64_t one_at_a_time = run("-j1", {});
  const std::uint64_t unbounded = run("-j4", {});
  const std::uint64_t bounded = run("-j4", in_cgroup);
  // Without the limit the run must hold several at once, or this shows nothing.
  ASSERT_GT(unbounded, 2 * one_at_a_time) << "-j1 " << one_at_a_time << " KiB, -j4 " << unbounded << " KiB";
  EXPECT_LT(bounded, one_at_a_time + one_at_a_time / 4)
      << "-j1 " << one_at_a_time << " KiB, -j4 in the cgroup " << bounded << " KiB";
}

// ---- too few file descriptors ----------------------------------------------

struct DescriptorCase : test_support::NamedCase {
  std::uint64_t open_files;
  bool import;
};

const DescriptorCase descriptor_cases[] = {
    {{"import_6"}, 6, true},  {{"import_7"}, 7, true},   {{"import_16"}, 16, true},
    {{"export_6"}, 6, false}, {{"export_7"}, 7, false}, {{"export_16"}, 16, false},
};

class DescriptorLimit : public ::testing::TestWithParam<DescriptorCase> {};

// 2048 tiles converted over outputs that all change, under `ulimit -n`: at
// -j8 an entry that finds no descriptor while other entries hold theirs is
// read, or written, again alone, so the run prints and writes exactly what
// -j1 does under the same limit, which converts every one.
TEST_P(DescriptorLimit, ParallelRunMatchesOneAtATime) {
  if (!descriptor_limits_work()) GTEST_SKIP() << "a sanitizer's runtime fails without descriptors of its own";
  const DescriptorCase& c = GetParam();
  const TemporaryFolder one_at_a_time;
  const fs::path root = one_at_a_time.path() / "planet";
  ASSERT_TRUE(sample::write_sample_tree({root.string(), 3, 32, 17}));
  ASSERT_EQ(run_morvet(one_at_a_time.path(), {"planet", "Elev", "-F", "planet/Elev.list", "-y"}).exit_status, 0);
  // Other terrain under the same names: every PNG and every tile changes.
  ASSERT_TRUE(sample::write_sample_tree({root.string(), 4, 32, 17}));
  std::string pngs;
  for (const std::string& entry : list_entries(root / "Elev.list")) pngs += entry.substr(0, entry.size() - 3) + "png\n";
  write_bytes(root / "png.list", std::vector<std::uint8_t>(pngs.begin(), pngs.end()));
  const TemporaryFolder parallel;
  fs::copy(one_at_a_time.path(), parallel.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);

  ChildLimits limits;
  limits.open_files = c.open_files;
  const std::string list = c.import ? "planet/png.list" : "planet/Elev.list";
  const ProcessResult serial = run_morvet(one_at_a_time.path(), {"planet", "Elev", "-F", list, "-y", "-j1"},
                                          null_input(), default_timeout, limits);
  ASSERT_EQ(serial.exit_status, 0) << serial;
  const ProcessResult threaded = run_morvet(parallel.path(), {"planet", "Elev", "-F", list, "-y", "-j8"}, null_input(),
                                            default_timeout, limits);
  EXPECT_EQ(threaded.exit_status, 0) << threaded;
  EXPECT_EQ(replaced_all(threaded.out, parallel.path().string(), one_at_a_time.path().string()), serial.out);
  EXPECT_EQ(threaded.err, serial.err);
  EXPECT_TRUE(snapshot(parallel.path()) == snapshot(one_at_a_time.path())) << "the two runs left different files";
}

INSTANTIATE_TEST_SUITE_P(ProcessLimits, DescriptorLimit, ::testing::ValuesIn(descriptor_cases),
                         test_support::case_name);

// ---- a batch stopped by a signal ---------------------------------------------

struct StoppedBatchCase : test_support::NamedCase {
  bool log_file;  // standard output to a file, else through a pipe
  const char* jobs;
  const char* verbosity;
  int signal_number;
  const char* signal_name;
};

const StoppedBatchCase stopped_batch_cases[] = {
    {{"pipe_j1_sigterm"}, false, "-j1", "-v0", SIGTERM, "SIGTERM"},
    {{"file_j4_sigint"}, true, "-j4", "-v0", SIGINT, "SIGINT"},
    {{"pipe_j4_sighup_vv"}, false, "-j4", "-vv", SIGHUP, "SIGHUP"},
    {{"file_j1_sigterm_vv"}, true, "-j1", "-vv", SIGTERM, "SIGTERM"},
};

class StoppedBatch : public PlanetTreeTest, public ::testing::WithParamInterface<StoppedBatchCase> {};

// 2048 small tiles exported, the signal sent once the first entry's line
// reached the log: the log names every entry whose outputs were published, in
// order, and says how many of the list are done; the tree holds the outputs
// of exactly those entries and no temporary file.
TEST_P(StoppedBatch, LogSaysWhatIsDone) {
  const StoppedBatchCase& c = GetParam();
  ASSERT_TRUE(sample::write_sample_tree({tree.root().string(), 3, 32, 17}));
  std::vector<std::string> entries;
  {
    std::ifstream list(tree.root() / "Elev.list");
    for (std::string entry; std::getline(list, entry);) entries.push_back(entry);
  }
  ASSERT_EQ(entries.size(), 2048u);
  const fs::path log = tree.base() / "run.log";
  OutputRouting routing;
  if (c.log_file) routing.out_path = log.string();
  bool sent = false;
  const ProcessResult result = run_morvet_watched(
      tree.base(), {"planet", "Elev", "-F", "planet/Elev.list", "-y", c.jobs, c.verbosity}, routing,
      [&](const std::string& out, int child) {
        if (sent || (c.log_file ? read_text(log) : out).find("\n/") == std::string::npos) return;
        // To the thread that takes it in a plain build: a sanitizer's own
        // thread may take a signal sent to the process and hold it back.
        ::syscall(SYS_tgkill, child, child, c.signal_number);
        sent = true;
      });
  ASSERT_TRUE(sent) << result;
  EXPECT_EQ(result.signal, c.signal_number) << result;
  const std::string out = c.log_file ? read_text(log) : result.out;

  const std::string stop = std::string("stopped by ") + c.signal_name + " after ";
  const std::size_t at = out.rfind(stop);
  ASSERT_NE(at, std::string::npos) << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
  std::size_t done = 0;
  char rest[64] = {};
  ASSERT_EQ(std::sscanf(out.c_str() + at + stop.size(), "%zu of 2048 entries%63[^x]", &done, rest), 2);
  EXPECT_STREQ(rest, "\n") << "the stop line is the last";
  EXPECT_LT(done, entries.size()) << "the run ended before the signal came";

  // Lines of the entries done, and perhaps that of the one the stop interrupted.
  std::vector<std::string> named;
  std::istringstream lines(out.substr(0, at));
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("/")) named.push_back(line);
  ASSERT_GE(named.size(), done);
  ASSERT_LE(named.size(), done + 1);
  std::vector<std::string> expected_files;
  for (std::size_t i = 0; i < named.size(); ++i) {
    const std::string png = entries[i].substr(0, entries[i].size() - 3) + "png";
    EXPECT_EQ(named[i], png);
    if (i < done) expected_files.insert(expected_files.end(), {png.substr(1), png.substr(1) + ".hdr"});
  }
  std::vector<std::string> written;
  for (const std::string& path : paths_below(tree.elev(), Below::all_but_folders))
    if (!path.ends_with(".elv")) written.push_back(path);
  std::sort(expected_files.begin(), expected_files.end());
  EXPECT_EQ(written, expected_files);
}

INSTANTIATE_TEST_SUITE_P(Signals, StoppedBatch, ::testing::ValuesIn(stopped_batch_cases), test_support::case_name);

}  // namespace
}  // namespace morvet::test_support
