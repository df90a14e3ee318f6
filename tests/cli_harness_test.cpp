// The harness itself: a child that hangs or keeps asking must end the test
// with a failure instead of stalling the suite.
#include <gtest/gtest.h>

#include "support/case_names.h"
#include "support/planet_tree.h"
#include "support/run_process.h"

namespace morvet::test_support {
namespace {

using namespace std::chrono_literals;

TEST(Harness, CapturesStreamsExitStatusAndInput) {
  const TemporaryFolder folder;
  const ProcessResult result = run_program(
      "/bin/sh", folder.path(), {"-c", "pwd; cat; echo oops >&2; exit 3"}, text_input("line one\nline two\n"));
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 3);
  EXPECT_EQ(result.out, folder.path().string() + "\nline one\nline two\n");
  EXPECT_EQ(result.err, "oops\n");
}

TEST(Harness, ChildHasNoControllingTerminal) {
  const TemporaryFolder folder;
  const ProcessResult result =
      run_program("/bin/sh", folder.path(), {"-c", "if (: </dev/tty) 2>/dev/null; then echo terminal; else echo none; fi"});
  EXPECT_EQ(result.out, "none\n") << result;
}

struct HungChild : test_support::NamedCase {
  const char* script;
};

const HungChild hung_children[] = {
    {"silent", "exec sleep 600"},
    // With both streams closed, only the child's exit is left to wait for.
    {"streams_closed", "exec >&- 2>&-; exec sleep 600"},
};

class HungChildIsKilled : public ::testing::TestWithParam<HungChild> {};

TEST_P(HungChildIsKilled, AtTimeout) {
  const TemporaryFolder folder;
  const ProcessResult result = run_program("/bin/sh", folder.path(), {"-c", GetParam().script}, null_input(), 300ms);
  EXPECT_TRUE(result.timed_out) << result;
  EXPECT_EQ(result.signal, SIGKILL) << result;
  EXPECT_EQ(result.err, "") << "the shell did not get as far as hanging";
}

INSTANTIATE_TEST_SUITE_P(Harness, HungChildIsKilled, ::testing::ValuesIn(hung_children),
                         test_support::case_name);

// One key for two questions: the second question must end the run at once.
TEST(Harness, PromptAfterLastKeyEndsTheRun) {
  const PlanetTree tree;
  for (const char* name : {"/a", "/b"}) {
    write_tile(tree.in_elev(std::string(name) + ".elv"), tile_header(8, 3, 2));
    write_bytes(tree.in_elev(std::string(name) + ".png"), {0});
  }
  const TerminalResult result = run_morvet_in_terminal(tree.base(), {"planet", "Elev", "/a.elv", "/b.elv"}, "n");
  EXPECT_TRUE(result.ran_out_of_keys) << result;
  EXPECT_FALSE(result.timed_out) << result;
  EXPECT_EQ(result.keys_sent, 1u);
  EXPECT_EQ(result.prompts, 2u);
}

}  // namespace
}  // namespace morvet::test_support
