#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <vector>

#include <cerrno>
#include <filesystem>
#include <span>
#include <string>

#include "platform/background_close.h"
#include "platform/safe_write.h"
#include "support/folders.h"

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
  EXPECT_TRUE(written.stale_removed);
  EXPECT_EQ(test_support::read_text(first), "new first");
  EXPECT_EQ(test_support::read_text(folder.file("second")), "new second");
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(temporaries_in(folder.path()), std::vector<std::string>());
}

}  // namespace
}  // namespace morvet::platform
