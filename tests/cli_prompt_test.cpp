// The overwrite question as a user meets it: the binary runs on a
// pseudo-terminal and keys are typed one at a time at each "(YnAsc?) ".
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/case_names.h"
#include "support/expected_text.h"
#include "support/planet_tree.h"
#include "support/run_process.h"

namespace morvet::test_support {
namespace {

namespace fs = std::filesystem;

// "{elev}" in a transcript stands for the layer folder.
constexpr std::string_view elev_placeholder = "{elev}";

std::string output(char tile) { return std::string("/") + tile + ".png"; }
std::string named(char tile) { return output(tile) + "\n"; }

// What follows the answer when the test tile `tile` goes on to be exported.
std::string exported(char tile) { return test_tile_exported(std::string(elev_placeholder) + output(tile)); }

// The same when its output path is a folder: the write fails.
std::string write_refused(char tile) {
  return std::string(test_tile_header_report) + "error: unable to write file " + std::string(elev_placeholder) +
         output(tile) + ", error 21\n";
}

// The first question for a file, answered with `echo`.
std::string asked(char echo) {
  return std::string(overwrite_question) + std::string(overwrite_prompt) + echo + "\n";
}

// After a help key: the help, then only the prompt again.
std::string asked_again(char echo) {
  return std::string(overwrite_help) + std::string(overwrite_prompt) + echo + "\n";
}

std::string with_layer_folder(std::string text, const std::string& folder) {
  for (std::size_t at = text.find(elev_placeholder); at != std::string::npos;
       at = text.find(elev_placeholder, at + folder.size()))
    text.replace(at, elev_placeholder.size(), folder);
  return text;
}

// Three test tiles a, b and c. Per tile, in that order, `before` says what
// lies at its output path: 'f' a file of other bytes, 'd' a folder, '-'
// nothing; `after` says what the run leaves there: 'E' the export, 'K' the
// file kept byte for byte, 'D' the folder untouched, '-' still nothing.
struct PromptCase : test_support::NamedCase {
  std::string keys;
  std::string transcript;  // after the "Using dynamic range" line
  std::string before;
  std::string after;
  int exit_status = 0;     // a folder that cannot be written over fails the run
};

const PromptCase prompt_cases[] = {
    {"yes_no_no", "YnN", named('a') + asked('Y') + exported('a') + named('b') + asked('n') + named('c') + asked('N'),
     "fff", "EKK"},
    {"all_overwrites_later_files_unasked", "A",
     named('a') + asked('A') + exported('a') + named('b') + exported('b') + named('c') + exported('c'), "fff", "EEE"},
    {"skip_skips_later_files_unasked", "s", named('a') + asked('s') + named('b') + named('c'), "fff", "KKK"},
    // A standing skip concerns existing outputs only.
    {"skip_still_converts_new_outputs", "s", named('a') + asked('s') + named('b') + exported('b') + named('c'), "f-f",
     "KEK"},
    {"upper_skip", "nS", named('a') + asked('n') + named('b') + asked('S') + named('c'), "fff", "KKK"},
    // The later tiles have no output yet: only a stopped loop leaves them so.
    {"cancel_stops_before_later_files", "Yc", named('a') + asked('Y') + exported('a') + named('b') + asked('c'), "ff-",
     "EK-"},
    {"upper_cancel", "C", named('a') + asked('C'), "f--", "K--"},
    {"ctrl_c_is_cancel", "\x03", named('a') + asked('C'), "f--", "K--"},
    {"help_keys_ask_again", "xYy?n\raN",
     named('a') + asked('x') + asked_again('Y') + exported('a') +         //
         named('b') + asked('y') + asked_again('?') + asked_again('n') +  //
         named('c') + asked('?') + asked_again('a') + asked_again('N'),
     "fff", "EKK"},
    {"directory_output_not_asked_even_after_skip", "s",
     named('a') + asked('s') + named('b') + named('c') + write_refused('c'), "ffd", "KKD", 255},
    {"directory_output_not_asked_first", "Y",
     named('a') + write_refused('a') + named('b') + asked('Y') + exported('b') + named('c') + write_refused('c'), "dfd",
     "DED", 255},
};

class OverwritePrompt : public PlanetTreeTest, public ::testing::WithParamInterface<PromptCase> {};

TEST_P(OverwritePrompt, KeysDecideFiles) {
  const PromptCase& c = GetParam();
  const std::vector<std::uint8_t> old_bytes {'o', 'l', 'd'};
  const std::string tiles = "abc";
  std::vector<std::string> names_after;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const std::string stem = std::string("/") + tiles[i];
    write_tile(tree.in_elev(stem + ".elv"), tile_header(-16, 3, 2));
    if (c.before[i] == 'f') write_bytes(tree.in_elev(stem + ".png"), old_bytes);
    if (c.before[i] == 'd') fs::create_directory(tree.in_elev(stem + ".png"));
    names_after.push_back(stem.substr(1) + ".elv");
    if (c.after[i] != '-') names_after.push_back(stem.substr(1) + ".png");
    if (c.after[i] == 'E') names_after.push_back(stem.substr(1) + ".png.hdr");
  }

  const TerminalResult result =
      run_morvet_in_terminal(tree.base(), {"planet", "Elev", "/a.elv", "/b.elv", "/c.elv", "-vv"}, c.keys);
  EXPECT_EQ(result.transcript, "Using dynamic range\n" + with_layer_folder(c.transcript, tree.elev().string()))
      << result;
  EXPECT_EQ(result.keys_sent, c.keys.size()) << result;
  EXPECT_EQ(result.prompts, c.keys.size()) << result;
  EXPECT_FALSE(result.ran_out_of_keys);
  EXPECT_FALSE(result.timed_out);
  // A cancel must not leave the user's terminal without echo or line editing.
  EXPECT_TRUE(result.modes_restored) << result;
  EXPECT_EQ(result.exit_status, c.exit_status) << result;
  EXPECT_EQ(result.err, "");

  const std::map<char, std::string> outcomes {{'E', "exported"}, {'K', "placed"}, {'D', "directory"}, {'-', "absent"}};
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    EXPECT_EQ(export_outcome(tree.in_elev(output(tiles[i])), old_bytes), outcomes.at(c.after[i]))
        << "tile " << tiles[i];
  }
  std::sort(names_after.begin(), names_after.end());
  EXPECT_EQ(names_in(tree.elev()), names_after) << "a skipped or failed write left something behind";
}

INSTANTIATE_TEST_SUITE_P(Keys, OverwritePrompt, ::testing::ValuesIn(prompt_cases),
                         test_support::case_name);

TEST_F(PlanetTreeTest, CancelStillReportsElapsedTimeAndEarlierFailure) {
  write_tile(tree.in_elev("/a.elv"), tile_header(-16, 3, 2));
  write_tile(tree.in_elev("/b.elv"), tile_header(-16, 3, 2));
  write_bytes(tree.in_elev("/a.png"), {0});
  const TerminalResult result =
      run_morvet_in_terminal(tree.base(), {"planet", "Elev", "-w", "/missing.elv", "/a.elv", "/b.elv"}, "c");
  const std::string before = "error: unable to open file " + tree.elev().string() + "/missing.elv, error 2\n" +
                             named('a') + asked('c');
  ASSERT_EQ(result.transcript.substr(0, before.size()), before) << result;
  EXPECT_TRUE(is_elapsed_time_line(result.transcript.substr(before.size()))) << result;
  EXPECT_EQ(result.exit_status, 255) << result;
  EXPECT_EQ(export_outcome(tree.in_elev("/a.png"), {0}), "placed");
  EXPECT_EQ(export_outcome(tree.in_elev("/b.png")), "absent");
}

// Sends the signal and waits, up to the usual timeout, until the child has
// ended; the harness collects it.
void end_and_wait(int child, int signal_number) {
  ::kill(child, signal_number);
  const auto deadline = std::chrono::steady_clock::now() + default_timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    siginfo_t info {};
    if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child)
      return;
    ::usleep(10000);
  }
}

struct SignalCase : test_support::NamedCase {
  int signal_number;
  const char* signal_name;
};

const SignalCase signal_cases[] = {
    {{"sigint"}, SIGINT, "SIGINT"}, {{"sigterm"}, SIGTERM, "SIGTERM"}, {{"sighup"}, SIGHUP, "SIGHUP"}};

class SignalAtPrompt : public PlanetTreeTest, public ::testing::WithParamInterface<SignalCase> {};

// The question has switched off echo and line editing; a signal that ends
// the run before a key comes must not leave the user's terminal so. The
// question ends its line, and the run says where it stopped.
TEST_P(SignalAtPrompt, EndsTheRunWithTheTerminalAsItWas) {
  const int signal_number = GetParam().signal_number;
  const std::vector<std::uint8_t> old_bytes {'o', 'l', 'd'};
  write_tile(tree.in_elev("/a.elv"), tile_header(-16, 3, 2));
  write_bytes(tree.in_elev("/a.png"), old_bytes);
  const TerminalResult result =
      run_morvet_in_terminal(tree.base(), {"planet", "Elev", "/a.elv", "-j2"}, "Y", default_timeout,
                             [&](std::size_t, int child) { end_and_wait(child, signal_number); });
  EXPECT_EQ(result.signal, signal_number) << result;
  // The harness still types its key once the run has ended; a terminal whose
  // echo is back may show it.
  const std::string asked = named('a') + std::string(overwrite_question) + std::string(overwrite_prompt) + "\nstopped by " +
                            GetParam().signal_name + " after 0 of 1 entries\n";
  EXPECT_TRUE(result.transcript == asked || result.transcript == asked + "Y") << result;
  EXPECT_TRUE(result.modes_restored) << result;
  EXPECT_EQ(export_outcome(tree.in_elev("/a.png"), old_bytes), "placed");
  EXPECT_EQ(names_in(tree.elev()), (std::vector<std::string> {"a.elv", "a.png"}));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalAtPrompt, ::testing::ValuesIn(signal_cases),
                         test_support::case_name);

// Whether `done` holds within the usual timeout, asked every 10 ms.
template <typename Done>
bool comes_true(Done done) {
  for (const auto deadline = std::chrono::steady_clock::now() + default_timeout;
       std::chrono::steady_clock::now() < deadline; ::usleep(10000))
    if (done()) return true;
  return false;
}

// The state letter of /proc/<pid>/stat: 'T' once stopped. The job is not
// this process's child, so waitid cannot tell.
char process_state(int pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() ? stat[name_end + 2] : '?';
}

// The child's terminal, reached through its standard output.
bool terminal_in_line_mode(int child) {
  const int terminal = ::open(("/proc/" + std::to_string(child) + "/fd/1").c_str(), O_RDONLY | O_NOCTTY);
  termios mode {};
  const bool got = terminal >= 0 && ::tcgetattr(terminal, &mode) == 0;
  if (terminal >= 0) ::close(terminal);
  return got && (mode.c_lflag & (ICANON | ECHO)) == (ICANON | ECHO);
}

// Stopped from another terminal while the question waits (kill -TSTP), the
// run gives the terminal back before it stops; continued, it asks again in
// single-key mode and takes the answer.
TEST_F(PlanetTreeTest, StoppedAtPromptGivesTheTerminalBackAndAsksAgain) {
  write_tile(tree.in_elev("/a.elv"), tile_header(-16, 3, 2));
  write_bytes(tree.in_elev("/a.png"), {'o', 'l', 'd'});
  bool stopped = false;
  bool line_mode_while_stopped = false;
  bool single_keys_again = false;
  const TerminalResult result =
      run_morvet_in_terminal(tree.base(), {"planet", "Elev", "/a.elv"}, "Y", default_timeout, [&](std::size_t, int child) {
        if (stopped) return;
        ::kill(child, SIGTSTP);
        stopped = comes_true([&] { return process_state(child) == 'T'; });
        line_mode_while_stopped = terminal_in_line_mode(child);
        ::kill(child, SIGCONT);
        single_keys_again = comes_true([&] { return !terminal_in_line_mode(child); });
      }, true);
  ASSERT_TRUE(stopped) << result;
  EXPECT_TRUE(line_mode_while_stopped);
  EXPECT_TRUE(single_keys_again);
  const std::string question = std::string(overwrite_question) + std::string(overwrite_prompt);
  EXPECT_EQ(result.transcript, named('a') + question + "\n" + question + "Y\n") << result;
  EXPECT_EQ(result.exit_status, 0) << result;
  EXPECT_TRUE(result.modes_restored) << result;
  EXPECT_EQ(export_outcome(tree.in_elev("/a.png")), "exported");
}

// SIGQUIT at the question ends the run at once, as it always did, but with
// the terminal as it was and no temporary file.
TEST_F(PlanetTreeTest, QuitAtPromptEndsTheRunWithTheTerminalAsItWas) {
  const std::vector<std::uint8_t> old_bytes {'o', 'l', 'd'};
  write_tile(tree.in_elev("/a.elv"), tile_header(-16, 3, 2));
  write_bytes(tree.in_elev("/a.png"), old_bytes);
  // No core file: the child inherits this process's limit.
  rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &saved), 0);
  const rlimit none {0, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &none), 0);
  const TerminalResult result = run_morvet_in_terminal(tree.base(), {"planet", "Elev", "/a.elv"}, "Y", default_timeout,
                                                       [&](std::size_t, int child) { end_and_wait(child, SIGQUIT); });
  ::setrlimit(RLIMIT_CORE, &saved);
  EXPECT_EQ(result.signal, SIGQUIT) << result;
  const std::string asked = named('a') + std::string(overwrite_question) + std::string(overwrite_prompt);
  EXPECT_TRUE(result.transcript == asked || result.transcript == asked + "Y") << result;
  EXPECT_TRUE(result.modes_restored) << result;
  EXPECT_EQ(export_outcome(tree.in_elev("/a.png"), old_bytes), "placed");
  EXPECT_EQ(names_in(tree.elev()), (std::vector<std::string> {"a.elv", "a.png"}));
}

}  // namespace
}  // namespace morvet::test_support
