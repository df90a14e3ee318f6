#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <cerrno>

#include "platform/background_close.h"
#include "platform/platform.h"
#include "platform/safe_write.h"
#include "platform/signal_cleanup.h"
#include "platform/termination.h"
#include "support/case_names.h"
#include "support/folders.h"
#include "support/run_process.h"

namespace morvet::platform {
namespace {

// Every descriptor handed over gets closed, also beyond what the closing
// thread queues (the caller closes those itself): the read end of each pipe
// sees its write end go.
TEST(BackgroundClose, ClosesEveryDescriptorHandedOver) {
  constexpr int pipes = 200;
  std::vector<int> read_ends;
  for (int i = 0; i < pipes; ++i) {
    std::array<int, 2> ends{};
    ASSERT_EQ(::pipe(ends.data()), 0);
    read_ends.push_back(ends[0]);
    close_in_background(ends[1]);
  }
  for (const int fd : read_ends) {
    pollfd wait {fd, POLLIN, 0};
    ASSERT_EQ(::poll(&wait, 1, 10000), 1) << "write end still open";
    char byte = 0;
    EXPECT_EQ(::read(fd, &byte, 1), 0);
    ::close(fd);
  }
}

// A descriptor the thread takes to sync is closed once synced, and the wait
// returns only after the last of them, with the first error among them, once.
// Pipes queued behind a file of many unwritten megabytes are still open for
// a while unless the wait waits; a pipe cannot be synced (EINVAL).
TEST(BackgroundClose, WaitReturnsOnceEverySyncIsDoneWithItsFirstError) {
  const test_support::TemporaryFolder folder;
  const int file = ::open(folder.file("dirty").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  const std::string block(1 << 20, 'x');
  for (int i = 0; i < 64; ++i) ASSERT_EQ(::write(file, block.data(), block.size()), static_cast<ssize_t>(block.size()));
  ASSERT_TRUE(sync_in_background(file));
  std::vector<int> read_ends;
  std::vector<int> kept_here;
  for (int i = 0; i < 40; ++i) {
    std::array<int, 2> ends{};
    ASSERT_EQ(::pipe(ends.data()), 0);
    read_ends.push_back(ends[0]);
    if (!sync_in_background(ends[1])) kept_here.push_back(ends[1]);
  }
  // The thread may hold fewer than this many at once; those it refused stay open here.
  ASSERT_LT(kept_here.size(), read_ends.size());
  EXPECT_EQ(wait_for_syncs(), EINVAL);
  for (const int fd : kept_here) ::close(fd);
  for (const int fd : read_ends) {
    pollfd ready {fd, POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 0), 1) << "write end still open after the wait";
    ::close(fd);
  }
  EXPECT_EQ(wait_for_syncs(), 0) << "an error is told once";
}

namespace fs = std::filesystem;

std::vector<std::string> temporaries_in(const fs::path& folder) {
  std::vector<std::string> found;
  for (const std::string& name : test_support::names_in(folder))
    if (name.find(".morvet-") != std::string::npos) found.push_back(name);
  return found;
}

FileFailure stage_text(StagedOutputs& staged, const std::string& target, const std::string& text) {
  const std::span<const std::byte> pieces[] = {std::as_bytes(std::span(text))};
  return staged.stage(target, pieces);
}

// A rename that fails part way gives back what the ones before it replaced,
// removes what they created, and puts a stale file back: the targets
// change together or not at all.
TEST(StagedOutputs, PublishThatFailsPartWayUndoesTheRenamesBeforeIt) {
  const test_support::TemporaryFolder folder;
  const std::string first = folder.put("first", "old first");
  const std::string second = folder.file("second");
  const std::string third = folder.put("third", "old third");
  const std::string stale = folder.put("stale", "stale");
  StagedOutputs staged;
  ASSERT_FALSE(stage_text(staged, first, "new first"));
  ASSERT_FALSE(stage_text(staged, second, "new second"));
  ASSERT_FALSE(stage_text(staged, third, "new third"));
  ASSERT_FALSE(staged.remove_when_published(stale));
  ASSERT_EQ(temporaries_in(folder.path()).size(), 3u);
  // The third staged file goes behind the set's back: its rename fails.
  std::vector<std::string> before = temporaries_in(folder.path());
  for (const std::string& name : before)
    if (name.starts_with(".third.")) fs::remove(folder.path() / name);
  const OutputsWritten written = staged.publish();
  EXPECT_EQ(written.failure.code, FileError::cannot_write);
  EXPECT_EQ(written.failure.error, ENOENT);
  EXPECT_EQ(written.failed, third);
  EXPECT_EQ(test_support::read_text(first), "old first");
  EXPECT_FALSE(fs::exists(second));
  EXPECT_EQ(test_support::read_text(third), "old third");
  EXPECT_EQ(test_support::read_text(stale), "stale");
  EXPECT_EQ(temporaries_in(folder.path()), std::vector<std::string>());
  EXPECT_EQ(staged.size(), 0u);
}

TEST(StagedOutputs, PublishedTogetherOrLetGo) {
  const test_support::TemporaryFolder folder;
  const std::string first = folder.put("first", "old first");
  const std::string stale = folder.put("stale", "stale");
  {
    StagedOutputs staged;
    ASSERT_FALSE(stage_text(staged, first, "never"));
    StagedOutputs moved = std::move(staged);
    EXPECT_EQ(temporaries_in(folder.path()).size(), 1u);
  }
  EXPECT_EQ(temporaries_in(folder.path()), std::vector<std::string>());
  EXPECT_EQ(test_support::read_text(first), "old first");
  StagedOutputs staged;
  ASSERT_FALSE(stage_text(staged, first, "new first"));
  ASSERT_FALSE(stage_text(staged, folder.file("second"), "new second"));
  ASSERT_FALSE(staged.remove_when_published(stale));
  const OutputsWritten written = staged.publish();
  EXPECT_FALSE(written.failure);
  EXPECT_EQ(written.removed, std::vector<std::string> {stale});
  EXPECT_EQ(test_support::read_text(first), "new first");
  EXPECT_EQ(test_support::read_text(folder.file("second")), "new second");
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(temporaries_in(folder.path()), std::vector<std::string>());
}
// What a termination signal's handler removes: every file staged and not
// yet published, beyond the few slots every process has, each in the room
// reserved for it; a path longer than the reservation still takes one of
// those few.
TEST(StagedOutputs, EveryStagedFileIsRemovedBySignalCleanup) {
  const test_support::TemporaryFolder folder;
  const std::string longest = folder.file("tile-00");
  reserve_temporary_file_slots(60, longest);
  StagedOutputs staged;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "tile-" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    ASSERT_FALSE(stage_text(staged, folder.file(name), "staged"));
  }
  ASSERT_FALSE(stage_text(staged, folder.file("a-name-longer-than-the-reservation"), "staged"));
  ASSERT_EQ(temporaries_in(folder.path()).size(), 41u);
  remove_temporary_files();
  EXPECT_EQ(temporaries_in(folder.path()), std::vector<std::string>());
}

// New targets staged without a name show nowhere until the publish links
// them in place, with a new output's mode; a publish that fails part way
// takes them away again, and one made meanwhile by someone else is left as
// it is.
TEST(StagedOutputs, NewFilesAreLinkedInPlaceOnlyWhenPublished) {
  const test_support::TemporaryFolder folder;
  if (const int probe = ::open(folder.path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600); probe >= 0) {
    ::close(probe);
  } else {
    GTEST_SKIP() << "no unnamed files here (errno " << errno << "): new targets are staged as any other";
  }
  const std::string first = folder.file("first");
  const std::string second = folder.file("second");
  const std::string third = folder.put("third", "old third");
  const auto stage_all = [&](StagedOutputs& staged) {
    staged.link_new_files();
    ASSERT_FALSE(stage_text(staged, first, "new first"));
    ASSERT_FALSE(stage_text(staged, second, "new second"));
    ASSERT_FALSE(stage_text(staged, third, "new third"));
  };
  {
    StagedOutputs staged;
    stage_all(staged);
    // Only the replacing file has a temporary name.
    const std::vector<std::string> names = test_support::names_in(folder.path());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(temporaries_in(folder.path()).size(), 1u);
    fs::remove(folder.path() / temporaries_in(folder.path()).front());
    const OutputsWritten written = staged.publish();
    EXPECT_EQ(written.failure.error, ENOENT);
    EXPECT_EQ(written.failed, third);
    EXPECT_EQ(test_support::names_in(folder.path()), std::vector<std::string> {"third"});
    EXPECT_EQ(test_support::read_text(third), "old third");
  }
  {
    StagedOutputs staged;
    stage_all(staged);
    folder.put("second", "someone else's");
    const OutputsWritten written = staged.publish();
    EXPECT_EQ(written.failure.error, EEXIST);
    EXPECT_EQ(written.failed, second);
    EXPECT_FALSE(fs::exists(first));
    EXPECT_EQ(test_support::read_text(second), "someone else's");
    EXPECT_EQ(test_support::read_text(third), "old third");
    EXPECT_EQ(temporaries_in(folder.path()), std::vector<std::string>());
    fs::remove(second);
  }
  StagedOutputs staged;
  stage_all(staged);
  EXPECT_FALSE(staged.publish().failure);
  EXPECT_EQ(test_support::read_text(first), "new first");
  EXPECT_EQ(test_support::read_text(second), "new second");
  EXPECT_EQ(test_support::read_text(third), "new third");
  struct stat status {};
  ASSERT_EQ(::stat(first.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, new_file_mode());
  EXPECT_EQ(status.st_nlink, 1u);
  EXPECT_EQ(temporaries_in(folder.path()), std::vector<std::string>());
}

// A folder's default ACL takes the umask's place for files made in it: a
// new output there still gets a new output's mode.
TEST(StagedOutputs, NewFileInAFolderWithADefaultAclGetsANewOutputsMode) {
  const test_support::TemporaryFolder folder;
  // The ACL a folder gets from "setfacl -d -m u::rwx,g::rwx,o::rwx": every
  // file made in it would be 0666, whatever the umask.
  const std::uint8_t acl[] = {2, 0, 0, 0,                               // version
                              0x01, 0, 7, 0, 0xff, 0xff, 0xff, 0xff,    // owner rwx
                              0x04, 0, 7, 0, 0xff, 0xff, 0xff, 0xff,    // group rwx
                              0x20, 0, 7, 0, 0xff, 0xff, 0xff, 0xff};   // others rwx
  if (::setxattr(folder.path().c_str(), "system.posix_acl_default", acl, sizeof acl, 0) != 0)
    GTEST_SKIP() << "no ACLs here (errno " << errno << ")";
  const std::string target = folder.file("new");
  StagedOutputs staged;
  staged.link_new_files();
  ASSERT_FALSE(stage_text(staged, target, "new"));
  ASSERT_FALSE(staged.publish().failure);
  struct stat status {};
  ASSERT_EQ(::stat(target.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, new_file_mode());
}

// Parts of one file through one descriptor, one after another; a part the
// file ends inside is cut short, and what is not a regular file fails as
// read_file does.
TEST(ReadFileParts, GivesEachPartAsFarAsTheFileHoldsIt) {
  const test_support::TemporaryFolder folder;
  const std::string path = folder.put("file", "0123456789");
  const FilePart parts[] = {{0, 3}, {6, 2}, {8, 5}};
  const FileBytes read = read_file_parts(path, parts);
  ASSERT_FALSE(read.failure);
  EXPECT_EQ(std::string(read.bytes.begin(), read.bytes.end()), "01267" "89");
  EXPECT_EQ(read.size, 10u);
  EXPECT_EQ(read.stamp, file_stamp(path));
  EXPECT_EQ(read_file_parts(folder.path().string(), parts).failure.error, EISDIR);
  EXPECT_EQ(read_file_parts(folder.file("none"), parts).failure.error, ENOENT);
}

// ---- cgroup memory limits ----------------------------------------------------

// A mount table and a cgroup list as /proc/self shows them, the limit files
// below the mount points, and the limit the process is held to. "{dir}"
// stands for the test's folder, where the hierarchies are made up.
struct CgroupCase : test_support::NamedCase {
  std::string mountinfo;
  std::string cgroups;
  std::vector<std::pair<std::string, std::string>> files;
  std::uint64_t limit;
};

const std::string v2_mount = "30 25 0:26 / {dir}/v2 rw,nosuid,nodev - cgroup2 cgroup2 rw,nsdelegate\n";
const std::string v1_mount = "40 36 0:36 / {dir}/memory rw,relatime - cgroup cgroup rw,memory\n";

const CgroupCase cgroup_cases[] = {
    {{"v2_own_limit"}, v2_mount, "0::/job\n", {{"v2/job/memory.max", "67108864\n"}}, 67108864},
    {{"v2_lower_above"},
     v2_mount,
     "0::/a/b\n",
     {{"v2/a/memory.max", "1000000\n"}, {"v2/a/b/memory.max", "max\n"}, {"v2/memory.max", "2000000\n"}},
     1000000},
    {{"v2_no_limit"}, v2_mount, "0::/a\n", {{"v2/a/memory.max", "max\n"}}, 0},
    {{"v1_beside_v2_without_memory"},
     v2_mount + v1_mount,
     "4:memory:/docker/x\n1:cpu:/\n0::/\n",
     {{"memory/docker/x/memory.limit_in_bytes", "536870912\n"},
      {"memory/memory.limit_in_bytes", "9223372036854771712\n"}},
     536870912},
    {{"v1_container_sees_its_own_part"},
     "40 36 0:36 /docker/x {dir}/memory rw - cgroup cgroup rw,nosuid,memory,noexec\n",
     "4:memory:/docker/x\n",
     {{"memory/memory.limit_in_bytes", "268435456\n"}},
     268435456},
    {{"cgroup_outside_the_mount"},
     "40 36 0:36 /docker/x {dir}/memory rw - cgroup cgroup rw,memory\n",
     "4:memory:/other\n",
     {{"memory/memory.limit_in_bytes", "268435456\n"}},
     0},
    {{"escaped_mount_point"},
     "30 25 0:26 / {dir}/with\\040space rw - cgroup2 cgroup2 rw\n",
     "0::/\n",
     {{"with space/memory.max", "123456789\n"}},
     123456789},
    {{"v1_line_in_a_v2_hierarchy_ignored"}, v2_mount, "4:memory:/job\n", {{"v2/job/memory.max", "4096\n"}}, 0},
};

std::string with_folder(std::string text, const std::string& folder) {
  for (std::size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at + folder.size()))
    text.replace(at, 5, folder);
  return text;
}

class CgroupLimit : public ::testing::TestWithParam<CgroupCase> {};

TEST_P(CgroupLimit, IsTheLowestOnTheWayUp) {
  const CgroupCase& c = GetParam();
  const test_support::TemporaryFolder folder;
  for (const auto& [name, text] : c.files) {
    std::filesystem::create_directories((folder.path() / name).parent_path());
    std::ofstream(folder.path() / name) << text;
  }
  const std::string mountinfo = with_folder(c.mountinfo, folder.path().string());
  EXPECT_EQ(cgroup_memory_limit(mountinfo, c.cgroups), c.limit);
}

INSTANTIATE_TEST_SUITE_P(Hierarchies, CgroupLimit, ::testing::ValuesIn(cgroup_cases), test_support::case_name);

// ---- journals of publishes a crash cut short ----------------------------------


// "<pid>.<start>" of a process that has ended.
std::string ended_owner() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    std::_Exit(0);
  }
  const std::string owner = std::to_string(child) + "." + test_support::start_time_of(child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return owner;
}

// A journal as a split writes it: its staged files, renamed over their
// targets by whoever finds it once its run is gone, when it was written
// whole; when it was cut short, none of its renames had begun, and its
// staged files go.
class InterruptedPublishJournal : public ::testing::TestWithParam<bool> {};

TEST_P(InterruptedPublishJournal, IsCompletedOrDroppedWhole) {
  const bool whole = GetParam();
  const test_support::TemporaryFolder folder;
  const std::string owner = ended_owner();
  const std::string target = folder.put("tile", "old");
  const std::string staged = folder.put(".tile.morvet-" + owner + "-aBcDeF", "new");
  const std::string kept = folder.put(".tile.morvet-" + owner + "-kEpT00", "old");
  std::string text = std::string("morvet publish journal 1\n") + "block.png" + '\0' + staged + '\0' + target + '\0' +
                     kept + '\0';
  if (whole) text += "end\n";
  const std::string journal = folder.put(".morvet-publish-" + owner + "-j0urnl", text);
  keep_journals_in(folder.path().string());
  const std::vector<InterruptedPublish> done = complete_interrupted_publishes();
  keep_journals_in({});
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].name, "block.png");
  EXPECT_EQ(done[0].files, 1u);
  EXPECT_EQ(done[0].completed, whole);
  EXPECT_FALSE(done[0].failure);
  EXPECT_EQ(test_support::read_text(target), whole ? "new" : "old");
  EXPECT_EQ(test_support::names_in(folder.path()), std::vector<std::string> {"tile"});
}

INSTANTIATE_TEST_SUITE_P(Journals, InterruptedPublishJournal, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "written_whole" : "cut_short"; });

// ---- stop requests ----------------------------------------------------------

// The child of a death test: handlers installed, a pair staged in `folder`
// (two temporary files), then the case's own steps. Exits with 0 when those
// steps saw what they expected, else with the number of the step that did not.
using StagedPair = StagedOutputs;

std::size_t temporary_count(const std::string& folder) { return temporaries_in(folder).size(); }

StagedPair stage_pair(const std::string& folder) {
  stop_on_termination_signals();
  StagedPair pair;
  if (stage_text(pair, folder + "/pair.png", "staged") || stage_text(pair, folder + "/pair.png.hdr", "staged") ||
      temporary_count(folder) != 2)
    std::_Exit(100);
  return pair;
}

struct StopCase : test_support::NamedCase {
  void (*steps)(const std::string& folder, StagedPair& pair);
  int ends_by;                     // the signal that ends the child; 0: it exits with 0
  std::size_t temporaries;         // left in the folder
  std::vector<std::string> named;  // the other names left there
};

const StopCase stop_cases[] = {
    {{"first_signal_only_asks"},
     [](const std::string& folder, StagedPair&) {
       ::raise(SIGTERM);
       if (stop_requested() != SIGTERM) std::_Exit(1);
       if (temporary_count(folder) != 2) std::_Exit(2);
       std::_Exit(0);
     },
     0, 2, {}},
    {{"second_signal_ends_at_once"},
     [](const std::string&, StagedPair&) {
       ::raise(SIGINT);
       ::raise(SIGINT);
       std::_Exit(1);
     },
     SIGINT, 0, {}},
    {{"second_hangup_only_asks"},
     [](const std::string& folder, StagedPair&) {
       ::raise(SIGHUP);
       ::raise(SIGHUP);
       if (stop_requested() != SIGHUP || temporary_count(folder) != 2) std::_Exit(1);
       end_by_stop_request();
     },
     SIGHUP, 0, {}},
    {{"hold_lets_its_steps_complete"},
     [](const std::string& folder, StagedPair&) {
       {
         const StopHold hold;
         ::raise(SIGTERM);
         ::raise(SIGTERM);
         ::raise(SIGQUIT);
         std::ofstream(folder + "/completed") << "yes";
       }
       std::_Exit(1);
     },
     SIGTERM, 0, {"completed"}},
    {{"quit_ends_at_once"},
     [](const std::string&, StagedPair&) {
       const rlimit no_core {0, 0};
       ::setrlimit(RLIMIT_CORE, &no_core);
       ::raise(SIGQUIT);
       std::_Exit(1);
     },
     SIGQUIT, 0, {}},
    {{"nothing_published_once_asked"},
     [](const std::string&, StagedPair& pair) {
       ::raise(SIGTERM);
       const OutputsWritten written = pair.publish();
       std::_Exit(written.stopped && !written.failure ? 0 : 1);
     },
     0, 0, {}},
};

class StopRequest : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopRequest, EndsWhenAndHowItShould) {
  const StopCase& c = GetParam();
  const test_support::TemporaryFolder folder;
  const std::string path = folder.path().string();
  // Forked, not re-run: the child must write into this test's folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  const auto ended = [&c](int status) {
    return c.ends_by == 0 ? WIFEXITED(status) && WEXITSTATUS(status) == 0
                          : WIFSIGNALED(status) && WTERMSIG(status) == c.ends_by;
  };
  EXPECT_EXIT(
      {
        StagedPair pair = stage_pair(path);
        c.steps(path, pair);
      },
      ended, "");
  EXPECT_EQ(temporary_count(path), c.temporaries);
  std::vector<std::string> named;
  for (const std::string& name : test_support::names_in(path))
    if (name.find(".morvet-") == std::string::npos) named.push_back(name);
  EXPECT_EQ(named, c.named);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopRequest, ::testing::ValuesIn(stop_cases), test_support::case_name);

}  // namespace
}  // namespace morvet::platform
