// A split is all or nothing, whatever ends it: SIGINT, SIGTERM and SIGHUP at
// seeded moments of a split of 256 tiles leave every tile old or every tile
// new, every line printed and no temporary file; SIGKILL in the middle of
// its renames leaves a journal from which the next run on the layer
// completes them; and temporary files whose run is gone are removed by the
// next run that writes beside them.
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_mosaic_support.h"
#include "support/case_names.h"
#include "support/folders.h"
#include "support/planet_tree.h"
#include "support/run_process.h"

namespace morvet::test_support {
namespace {

namespace fs = std::filesystem;

// The 16-bit tiles of a sixteen-a-side tree, 16 x 16 of 65 samples on level
// 8, joined into one block; then every tile changed, so that a split of the
// unchanged image replaces all 256.
class LargeSplit : public ::testing::Test {
 protected:
  void SetUp() override {
    write_mosaic_tree(tree, sample::Geometry::shared, 16, 65);
    entries = level_entries(tree, "Elev", 8);
    ASSERT_EQ(entries.size(), 256u);
    joined = tile_bytes(tree.elev(), entries);
    ASSERT_EQ(run_morvet(tree.base(), mosaic_arguments("Elev", entries, {"-M", "block.png", "-g"})).exit_status, 0);
    for (const std::string& entry : entries) flatten(tree.elev().string() + entry);
    flat = tile_bytes(tree.elev(), entries);
  }
  void restore_flat() const {
    for (const auto& [entry, bytes] : flat) write_bytes(tree.elev().string() + entry, bytes);
  }
  // How many tiles hold what the image gives back, and whether every other
  // one is still as it was before the split.
  std::size_t tiles_new(bool& rest_old) const {
    std::size_t count = 0;
    rest_old = true;
    for (const std::string& entry : entries) {
      const std::vector<std::uint8_t> bytes = read_bytes(tree.elev().string() + entry);
      if (bytes == joined.at(entry)) {
        ++count;
      } else if (bytes != flat.at(entry)) {
        rest_old = false;
      }
    }
    return count;
  }
  std::vector<std::string> journals() const {
    std::vector<std::string> found;
    for (const std::string& name : names_in(tree.elev()))
      if (name.starts_with(".morvet-publish-")) found.push_back(name);
    return found;
  }

  PlanetTree tree;
  std::vector<std::string> entries;
  std::map<std::string, std::vector<std::uint8_t>> joined;
  std::map<std::string, std::vector<std::uint8_t>> flat;
};

struct SignalCase : NamedCase {
  int signal_number;
  const char* signal_name;
};

const SignalCase signal_cases[] = {
    {{"sigint"}, SIGINT, "SIGINT"},
    {{"sigterm"}, SIGTERM, "SIGTERM"},
    {{"sighup"}, SIGHUP, "SIGHUP"},
};

class MosaicSplitSignal : public LargeSplit, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(MosaicSplitSignal, EveryTileOldOrEveryTileNewAndEveryLinePrinted) {
  const SignalCase& c = GetParam();
  const std::vector<std::string> split {"planet", "Elev", "-M", "block.png", "-y"};
  // How long a whole split takes bounds the moments of the signals.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(run_morvet(tree.base(), split).exit_status, 0);
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  std::mt19937 random(static_cast<unsigned>(c.signal_number) * 7919u);
  int stopped_before = 0;
  int stopped_after = 0;
  for (int run = 0; run < 8; ++run) {
    restore_flat();
    const auto moment = std::chrono::microseconds(random() % static_cast<unsigned>(std::max<std::int64_t>(1, whole.count())));
    const auto began = std::chrono::steady_clock::now();
    bool sent = false;
    const ProcessResult result = run_morvet_watched(tree.base(), split, {}, [&](const std::string&, int child) {
      if (sent || std::chrono::steady_clock::now() - began < moment) return;
      ::syscall(SYS_tgkill, child, child, c.signal_number);
      sent = true;
    });
    bool rest_old = false;
    const std::size_t renewed = tiles_new(rest_old);
    EXPECT_TRUE(rest_old) << result;
    EXPECT_TRUE(renewed == 0 || renewed == entries.size()) << renewed << " tiles new " << result;
    EXPECT_EQ(temporaries_below(tree.root()), std::vector<std::string>()) << result;
    EXPECT_EQ(journals(), std::vector<std::string>()) << result;
    if (result.signal == 0) {
      EXPECT_EQ(result.exit_status, 0) << result;
      EXPECT_EQ(renewed, entries.size()) << result;
      continue;
    }
    EXPECT_EQ(result.signal, c.signal_number) << result;
    // The run says how far it got, and that is what the tree holds. A
    // signal that comes once the stop line is settled finds the run done:
    // it ends as a finished run, above.
    const bool wrote = result.out.find("Wrote 256 tiles of block.png\n") != std::string::npos;
    EXPECT_EQ(wrote, renewed == entries.size()) << result;
    const std::string stop = std::string("stopped by ") + c.signal_name + " after " +
                             (renewed == 0 ? "0" : "256") + " of 256 entries\n";
    // One that comes before the run has set up its handling ends it at once,
    // before it has staged or said anything.
    const bool before_start = result.out.empty() && renewed == 0;
    if (!before_start) {
      EXPECT_TRUE(result.out.ends_with(stop)) << result;
    }
    ++(renewed == 0 ? stopped_before : stopped_after);
  }
  std::printf("%s: %d runs stopped before publishing, %d after\n", c.signal_name, stopped_before, stopped_after);
}

INSTANTIATE_TEST_SUITE_P(Signals, MosaicSplitSignal, ::testing::ValuesIn(signal_cases), case_name);

// SIGKILL as soon as the first tile is renamed into place: some tiles are
// new, the others old, and the journal says what remains; the next run on
// the layer, whatever it is asked to do, finishes the split first and says
// so.
TEST_F(LargeSplit, KilledInItsRenamesIsCompletedByTheNextRun) {
  bool caught = false;
  for (int attempt = 0; attempt < 20 && !caught; ++attempt) {
    restore_flat();
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    for (const auto& folder : fs::directory_iterator(tree.elev() / "08"))
      ASSERT_GE(::inotify_add_watch(watch, folder.path().c_str(), IN_MOVED_TO), 0);
    const pid_t child = start_morvet(tree.base(), {"planet", "Elev", "-M", "block.png", "-y"});
    ASSERT_GT(child, 0);
    alignas(inotify_event) char events[4096];
    pollfd ready {watch, POLLIN, 0};
    bool renamed = false;
    while (!renamed && ::poll(&ready, 1, 30000) == 1) {
      const ssize_t got = ::read(watch, events, sizeof events);
      if (got <= 0) break;
      for (char* at = events; at < events + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if (event->len > 0 && event->name[0] != '.') renamed = true;
        at += sizeof(inotify_event) + event->len;
      }
    }
    ::kill(child, SIGKILL);
    ::close(watch);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    bool rest_old = false;
    const std::size_t renewed = tiles_new(rest_old);
    ASSERT_TRUE(rest_old);
    caught = renewed > 0 && renewed < entries.size();
    if (!caught) continue;
    ASSERT_EQ(journals().size(), 1u);
    const ProcessResult next = run_morvet(tree.base(), {"planet", "Elev", entries.front(), "-y0"});
    EXPECT_EQ(next.exit_status, 0) << next;
    EXPECT_TRUE(next.out.starts_with("completed the interrupted split of block.png: 256 tiles\n")) << next;
    EXPECT_EQ(tiles_new(rest_old), entries.size());
    EXPECT_EQ(journals(), std::vector<std::string>());
    EXPECT_EQ(temporaries_below(tree.root()), std::vector<std::string>());
    // Done once: the run after says nothing of it.
    const ProcessResult after = run_morvet(tree.base(), {"planet", "Elev", entries.front(), "-y0"});
    EXPECT_EQ(after.out.find("completed"), std::string::npos) << after;
  }
  ASSERT_TRUE(caught) << "the kill never came in the middle of the renames";
}

// ---- temporary files of runs that are gone ------------------------------------


// The temporary name of a process: one that has ended, or this test's own.
std::string temporary_name(const std::string& file, bool ended) {
  pid_t pid = ::getpid();
  std::string start = start_time_of(pid);
  if (ended) {
    pid = ::fork();
    if (pid == 0) {
      ::pause();
      std::_Exit(0);
    }
    start = start_time_of(pid);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return "." + file + ".morvet-" + std::to_string(pid) + "." + start + "-a1B2c3";
}

// A temporary file whose run has ended goes the first time a later run
// writes in its folder; one of a run still going, and anything else, stays.
TEST(MosaicTemporaries, StaleOnesGoWhenARunWritesBesideThem) {
  PlanetTree tree;
  write_mosaic_tree(tree, sample::Geometry::shared);
  const fs::path folder = tree.elev() / "05" / "000000";
  const std::string stale = temporary_name("000003.png", true);
  const std::string live = temporary_name("000000.png", false);
  const std::string old_style = ".000000.png.morvet-x1Y2z3";
  for (const std::string& name : {stale, live, old_style}) write_bytes(folder / name, {1, 2, 3});
  const ProcessResult export_run = run_morvet(tree.base(), {"planet", "Elev", "/05/000000/000003.elv"});
  ASSERT_EQ(export_run.exit_status, 0) << export_run;
  EXPECT_FALSE(fs::exists(folder / stale));
  EXPECT_TRUE(fs::exists(folder / live));
  EXPECT_TRUE(fs::exists(folder / old_style));
}

// A split killed while it stages its tiles (before any is published)
// leaves them behind; the next split of the same block removes them.
TEST_F(LargeSplit, TilesStagedByAKilledSplitGoWithTheNextSplit) {
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (tree.elev() / "08" / "000008").c_str(), IN_CLOSE_WRITE), 0);
  const pid_t child = start_morvet(tree.base(), {"planet", "Elev", "-M", "block.png", "-y"});
  ASSERT_GT(child, 0);
  pollfd ready {watch, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 30000), 1);
  ::kill(child, SIGKILL);
  ::close(watch);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  bool rest_old = false;
  ASSERT_EQ(tiles_new(rest_old), 0u);
  ASSERT_FALSE(temporaries_below(tree.root()).empty());
  const ProcessResult split = run_morvet(tree.base(), {"planet", "Elev", "-M", "block.png", "-y"});
  ASSERT_EQ(split.exit_status, 0) << split;
  EXPECT_EQ(tiles_new(rest_old), entries.size());
  EXPECT_EQ(temporaries_below(tree.root()), std::vector<std::string>());
}

}  // namespace
}  // namespace morvet::test_support
