// The overwrite question as a user meets it: the binary runs on a
// pseudo-terminal and keys are typed one at a time at each "(YnAsc?) ".
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/expected_text.h"
#include "support/planet_tree.h"
#include "support/run_process.h"

namespace morvet::test_support {
namespace {

namespace fs = std::filesystem;

// The -vv report of tile_header(-16, 3, 2); it shows that a file goes on to
// be converted rather than skipped.
const std::string report =
    "Header ID:ELE1 size:100 type:-16 3x2 (+0x0)\n"
    "Range lat: 0\u00b0 to 0\u00b0  lon: 0\u00b0 to 0\u00b0\n"
    "Elevation min:0 mean:0 max:0 scale:1 offset:0\n";

std::string named(char tile) { return std::string("/") + tile + ".png\n"; }

// The first question for a file, answered with `echo`.
std::string asked(char echo) {
  return std::string(overwrite_question) + std::string(overwrite_prompt) + echo + "\n";
}

// After a help key: the help, then only the prompt again.
std::string asked_again(char echo) {
  return std::string(overwrite_help) + std::string(overwrite_prompt) + echo + "\n";
}

struct PromptCase {
  const char* name;
  std::string keys;
  std::string transcript;  // after the "Using dynamic range" line
  std::string converted;   // tiles whose existing output may be replaced
  const char* directory_output = "";  // tiles whose output path is a directory
};

void PrintTo(const PromptCase& c, std::ostream* out) { *out << c.name; }

// Three tiles a, b, c, each with an existing output unless named in
// directory_output.
const PromptCase prompt_cases[] = {
    {"yes_no_no", "YnN", named('a') + asked('Y') + report + named('b') + asked('n') + named('c') + asked('N'), "a"},
    {"all_overwrites_later_files_unasked", "A",
     named('a') + asked('A') + report + named('b') + report + named('c') + report, "abc"},
    {"skip_skips_later_files_unasked", "s", named('a') + asked('s') + named('b') + named('c'), ""},
    {"upper_skip", "nS", named('a') + asked('n') + named('b') + asked('S') + named('c'), ""},
    {"cancel_stops_before_later_files", "Yc", named('a') + asked('Y') + report + named('b') + asked('c'), "a"},
    {"upper_cancel", "C", named('a') + asked('C'), ""},
    {"ctrl_c_is_cancel", "\x03", named('a') + asked('C'), ""},
    {"help_keys_ask_again", "xYy?n\raN",
     named('a') + asked('x') + asked_again('Y') + report +                    //
         named('b') + asked('y') + asked_again('?') + asked_again('n') +       //
         named('c') + asked('?') + asked_again('a') + asked_again('N'),
     "a"},
    {"directory_output_not_asked_even_after_skip", "s", named('a') + asked('s') + named('b') + named('c') + report, "",
     "c"},
    {"directory_output_not_asked_first", "Y", named('a') + report + named('b') + asked('Y') + report + named('c') + report,
     "b", "ac"},
};

class OverwritePrompt : public PlanetTreeTest, public ::testing::WithParamInterface<PromptCase> {};

TEST_P(OverwritePrompt, KeysDecideFiles) {
  const PromptCase& c = GetParam();
  const std::vector<std::uint8_t> old_bytes {'o', 'l', 'd'};
  for (const char tile : std::string("abc")) {
    write_tile(tree.in_elev(std::string("/") + tile + ".elv"), tile_header(-16, 3, 2));
    const fs::path output = tree.in_elev(std::string("/") + tile + ".png");
    if (std::string(c.directory_output).find(tile) != std::string::npos) {
      fs::create_directory(output);
    } else {
      write_bytes(output, old_bytes);
    }
  }

  const TerminalResult result =
      run_morvet_in_terminal(tree.base(), {"planet", "Elev", "/a.elv", "/b.elv", "/c.elv", "-vv"}, c.keys);
  EXPECT_EQ(result.transcript, "Using dynamic range\n" + c.transcript) << result;
  EXPECT_EQ(result.keys_sent, c.keys.size()) << result;
  EXPECT_EQ(result.prompts, c.keys.size()) << result;
  EXPECT_FALSE(result.ran_out_of_keys);
  EXPECT_FALSE(result.timed_out);
  // A cancel must not leave the user's terminal without echo or line editing.
  EXPECT_TRUE(result.modes_restored) << result;
  EXPECT_EQ(result.exit_status, 0) << result;
  EXPECT_EQ(result.err, "");
  for (const char tile : std::string("abc")) {
    const fs::path output = tree.in_elev(std::string("/") + tile + ".png");
    if (fs::is_regular_file(output) && c.converted.find(tile) == std::string::npos) {
      EXPECT_EQ(read_bytes(output), old_bytes) << output;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, OverwritePrompt, ::testing::ValuesIn(prompt_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlanetTreeTest, CancelStillReportsElapsedTimeAndEarlierFailure) {
  write_tile(tree.in_elev("/a.elv"), tile_header(-16, 3, 2));
  write_tile(tree.in_elev("/b.elv"), tile_header(-16, 3, 2));
  write_bytes(tree.in_elev("/a.png"), {0});
  const TerminalResult result =
      run_morvet_in_terminal(tree.base(), {"planet", "Elev", "-w", "/missing.elv", "/a.elv", "/b.elv"}, "c");
  const std::string before = "error: unable to open file " + tree.elev().string() + "/missing.elv, error 2\n" +
                             named('a') + asked('c');
  ASSERT_EQ(result.transcript.substr(0, before.size()), before) << result;
  EXPECT_TRUE(std::regex_match(result.transcript.substr(before.size()),
                               std::regex("Elapsed time: [0-9][0-9.e+-]* sec\n")))
      << result;
  EXPECT_EQ(result.exit_status, 255) << result;
}

}  // namespace
}  // namespace morvet::test_support
