// Start-up of the real binary: argument errors, the usage text, and how the
// planet root becomes the layer folder that every source path starts with.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/case_names.h"
#include "support/expected_text.h"
#include "support/planet_tree.h"
#include "support/run_process.h"

namespace morvet::test_support {
namespace {

namespace fs = std::filesystem;

struct ArgumentErrorCase : test_support::NamedCase {
  std::vector<std::string> arguments;  // after the program name
  std::string out;
};

// These must stay above the table: objects in one file are initialised in order, and rows below
// build their expected text from them.
const std::string paren_error = "the expression contained an unmatched '(' or ')'\n";
const std::string brack_error = "the expression contained an unmatched '[' or ']'\n";

// The number in "arguments invalid" tells which option was still waiting for its argument: 1 for
// -I, 2 for -X, 4 for -r. In -I a -X the first option has its pattern, so only -X is reported. -r
// takes whatever comes next, even -r0, and a bad include filter is reported before a bad exclude
// filter even when -X comes first. Many rows name an entry, so that a missing file list is not
// what fails.
const ArgumentErrorCase argument_error_cases[] = {
    {"no_arguments", {}, std::string(usage_text)},
    {"root_only", {"planet"}, std::string(usage_text)},
    {"layer_lower_case", {"planet", "elev", "/a.elv"}, with_usage("error: unknown layer 'elev'\n")},
    {"layer_upper_case", {"planet", "ELEV", "/a.elv"}, with_usage("error: unknown layer 'ELEV'\n")},
    {"layer_mod_wrong_case", {"planet", "Elev_Mod", "/a.elv"}, with_usage("error: unknown layer 'Elev_Mod'\n")},
    {"layer_with_trailing_slash", {"planet", "Elev/", "/a.elv"}, with_usage("error: unknown layer 'Elev/'\n")},
    // The layer is checked before any option takes effect.
    {"layer_before_options", {"planet", "Elevation", "-w", "-I", "("},
     with_usage("error: unknown layer 'Elevation'\n")},
    {"include_without_pattern", {"planet", "Elev", "/a.elv", "-I"}, with_usage("error: arguments invalid (1)\n")},
    {"exclude_without_pattern", {"planet", "Elev", "/a.elv", "-X"}, with_usage("error: arguments invalid (2)\n")},
    {"range_without_argument", {"planet", "Elev", "/a.elv", "-r"}, with_usage("error: arguments invalid (4)\n")},
    {"jobs_not_a_number", {"planet", "Elev", "/a.elv", "-jx"}, with_usage("error: invalid job count -jx\n")},
    {"jobs_word", {"planet", "Elev", "/a.elv", "-jobs"}, with_usage("error: invalid job count -jobs\n")},
    {"jobs_negative", {"planet", "Elev", "/a.elv", "-j-2"}, with_usage("error: invalid job count -j-2\n")},
    {"jobs_trailing_text", {"planet", "Elev", "/a.elv", "-j2x"}, with_usage("error: invalid job count -j2x\n")},
    {"jobs_too_many", {"planet", "Elev", "/a.elv", "-j1025"}, with_usage("error: invalid job count -j1025\n")},
    {"compression_bare", {"planet", "Elev", "/a.elv", "-z"}, with_usage("error: invalid compression level -z\n")},
    {"compression_two_digits", {"planet", "Elev", "/a.elv", "-z10"},
     with_usage("error: invalid compression level -z10\n")},
    {"compression_letter", {"planet", "Elev", "/a.elv", "-zip"}, with_usage("error: invalid compression level -zip\n")},
    {"last_pending_option_counts", {"planet", "Elev", "-I", "a", "-X"},
     with_usage("error: arguments invalid (2)\n")},
    {"pending_reported_before_stopwatch_line", {"planet", "Elev", "-w", "/a.elv", "-r"},
     with_usage("error: arguments invalid (4)\n")},
    {"invalid_include", {"planet", "Elev", "/a.elv", "-I", "("},
     with_usage("error: invalid include filter regular expression: " + paren_error)},
    {"invalid_exclude", {"planet", "Elev", "/a.elv", "-X", "["},
     with_usage("error: invalid exclude filter regular expression: " + brack_error)},
    {"both_invalid_only_include", {"planet", "Elev", "/a.elv", "-X", "[", "-I", "("},
     with_usage("error: invalid include filter regular expression: " + paren_error)},
    // Matching stays polynomial only without back-references.
    {"include_back_reference", {"planet", "Elev", "/aa.elv", "-I", "(a)\\1"},
     with_usage("error: invalid include filter regular expression: "
                "an attempted match failed because it was too complex\n")},
    // A count past 32 bits would overflow inside the library's compiler.
    {"exclude_repeat_count_too_long", {"planet", "Elev", "/a.elv", "-X", "a{1,99999999999999999999}"},
     with_usage("error: invalid exclude filter regular expression: "
                "the expression contained an invalid count in a { } expression\n")},
    {"range_not_numbers", {"planet", "Elev", "/a.elv", "-r", "low:high"},
     with_usage("error: invalid range argument low:high\n")},
    {"range_space_before_colon", {"planet", "Elev", "/a.elv", "-r", "5 :10"},
     with_usage("error: invalid range argument 5 :10\n")},
    {"range_claims_option", {"planet", "Elev", "/a.elv", "-r", "-r0"},
     with_usage("error: invalid range argument -r0\n")},
    {"range_infinite", {"planet", "Elev", "/a.elv", "-r", "inf:5"},
     with_usage("error: invalid range argument inf:5\n")},
    {"range_not_a_number", {"planet", "Elev", "/a.elv", "-r", "nan:1"},
     with_usage("error: invalid range argument nan:1\n")},
    {"no_files", {"planet", "Elev"}, with_usage("error: no files specified\n")},
    {"no_files_with_options", {"planet", "Elev", "-g", "-m2", "-y", "-n"}, with_usage("error: no files specified\n")},
    // A start-up failure never prints the elapsed time.
    {"no_files_with_stopwatch", {"planet", "Elev", "-w"}, with_usage("error: no files specified\n")},
};

// PlanetTreeTest supplies the folder behind `tree`; the parameter interface hands each test one
// row.
class ArgumentError : public PlanetTreeTest, public ::testing::WithParamInterface<ArgumentErrorCase> {};

TEST_P(ArgumentError, PrintsMessageAndUsageAndFails) {
  const ArgumentErrorCase& c = GetParam();
  const ProcessResult result = run_morvet(tree.base(), c.arguments);
  // Compares the whole output, so a stray line, such as an elapsed time, fails the test too.
  EXPECT_EQ(result.out, c.out) << result;
  EXPECT_EQ(result.err, "");
  // The tests of failed entries expect the same 255, so the status alone does not tell a start-up
  // error from a failed conversion.
  EXPECT_EQ(result.exit_status, 255) << result;
}

// Makes one test of each row; without it the TEST_P body above would never run on the table.
INSTANTIATE_TEST_SUITE_P(StartUp, ArgumentError, ::testing::ValuesIn(argument_error_cases),
                         test_support::case_name);

// A planet root as typed and the layer folder it must turn into. `entry` names a file that is not
// there, so the run ends in an error message holding the path.
struct LayerFolderCase : test_support::NamedCase {
  std::string root;    // "{base}" stands for the temporary folder
  const char* layer;
  std::string folder;  // the expected layer folder, same placeholder
  const char* entry = "/missing.elv";
};

// Needed because the temporary folder is known only once a test runs, after the table is built.
// Replaces the first placeholder; text without one, such as "planet" or "/", comes back unchanged.
std::string expand(std::string text, const fs::path& base) {
  const std::string placeholder = "{base}";
  if (const auto at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), base);
  return text;
}

// The rows pin a purely textual clean-up: ./planet/../planet/. becomes planet, a trailing slash
// goes, .. at the file system root stays there, and neither a missing folder nor a symlink changes
// the result.
const LayerFolderCase layer_folder_cases[] = {
    {"relative", "planet", "Elev", "{base}/planet/Elev"},
    {"relative_trailing_slash", "planet/", "Elev", "{base}/planet/Elev"},
    {"dot_segments", "./planet/../planet/.", "Elev", "{base}/planet/Elev"},
    {"absolute", "{base}/planet", "Elev", "{base}/planet/Elev"},
    {"absolute_trailing_slash", "{base}/planet/", "Elev", "{base}/planet/Elev"},
    {"root_need_not_exist", "nowhere/deeper", "Elev", "{base}/nowhere/deeper/Elev"},
    {"symlink_not_resolved", "link", "Elev", "{base}/link/Elev"},
    {"modification_layer", "planet", "Elev_mod", "{base}/planet/Elev_mod"},
    {"file_system_root", "/", "Elev", "/Elev"},
    {"above_file_system_root", "/../..", "Elev", "/Elev"},
};

class LayerFolder : public PlanetTreeTest, public ::testing::WithParamInterface<LayerFolderCase> {};

// A missing source names its full path, which shows the layer folder.
TEST_P(LayerFolder, SourcePathStartsWithIt) {
  const LayerFolderCase& c = GetParam();
  // The target is relative and so resolves from the link's own folder. Were the link followed, the
  // reported path would show planet instead of link.
  fs::create_directory_symlink("planet", tree.base() / "link");
  const std::string source = expand(c.folder, tree.base()) + c.entry;
  const ProcessResult result = run_morvet(tree.base(), {expand(c.root, tree.base()), c.layer, c.entry});
  // Error 2 is ENOENT. The rows that expect plain /Elev need a machine on which /Elev/missing.elv
  // does not exist.
  EXPECT_EQ(result.out, "error: unable to open file " + source + ", error 2\n") << result;
  EXPECT_EQ(result.exit_status, 255);
}

INSTANTIATE_TEST_SUITE_P(Roots, LayerFolder, ::testing::ValuesIn(layer_folder_cases),
                         test_support::case_name);

// A relative root whose absolute form, under `base`, is `length` characters.
std::string relative_root_of_length(const fs::path& base, std::size_t length) {
  // The 1 is the slash between base and root. `length` must be at least the base's size plus 1, or
  // this unsigned subtraction wraps round to a huge number.
  std::size_t left = length - base.string().size() - 1;
  std::string root;
  while (left > 0) {
    if (!root.empty()) {
      root += '/';
      --left;
    }
    // Parts stop at 200 characters because common file systems allow only 255 in one name.
    const std::size_t part = std::min<std::size_t>(left, 200);
    root += std::string(part, 'd');
    left -= part;
    // A separator must never end the path.
    if (left == 1) {
      // Turns the last letter into the separator: a length of 201 comes out as 199 letters, a
      // slash and an e.
      root.back() = '/';
      root += 'e';
      left = 0;
    }
  }
  return root;
}

TEST_F(PlanetTreeTest, PathsAreLimitedTo1023Characters) {
  // Keeps the lengths asked for below, the least of which is 995, well clear of the base's own
  // size.
  ASSERT_LT(tree.base().string().size(), 500u) << "temporary folder too deep for this test";

  // A layer folder of 1024 characters cannot be formed.
  const std::string too_long = relative_root_of_length(tree.base(), 1024 - 5);
  // 5 is the length of "/Elev": an absolute root of 1019 characters makes a folder of 1024.
  ProcessResult result = run_morvet(tree.base(), {too_long, "Elev", "/a.elv"});
  EXPECT_EQ(result.out, "error: can't find path " + too_long + "\n") << result;
  EXPECT_EQ(result.exit_status, 255);

  // 1023 is fine, but then no entry fits any more.
  const std::string longest = relative_root_of_length(tree.base(), 1023 - 5);
  // The folder alone uses up the limit: with 6 more for "/a.elv" the path would have 1029
  // characters.
  result = run_morvet(tree.base(), {longest, "Elev", "/a.elv"});
  EXPECT_EQ(result.out, "error: path of entry '/a.elv' is longer than 1023 characters\n") << result;
  EXPECT_EQ(result.exit_status, 255);

  // Under a 1000-character layer folder an entry of 23 characters still fits;
  // one of 24 is refused and the run goes on with the next entry.
  const std::string root = relative_root_of_length(tree.base(), 1000 - 5);
  const std::string folder = tree.base().string() + "/" + root + "/Elev";
  ASSERT_EQ(folder.size(), 1000u);
  // 1 + 18 + 4 = 23 characters bring the path to exactly 1023; one letter more makes 1024.
  const std::string fits = "/" + std::string(18, 'f') + ".elv";
  const std::string too_much = "/" + std::string(19, 'f') + ".elv";
  // The refused entry comes first, so the second line of output proves that the run went on. The
  // fitting entry fails only because no such file exists.
  result = run_morvet(tree.base(), {root, "Elev", too_much, fits});
  EXPECT_EQ(result.out, "error: path of entry '" + too_much + "' is longer than 1023 characters\n" +
                            "error: unable to open file " + folder + fits + ", error 2\n")
      << result;
  EXPECT_EQ(result.exit_status, 255);

  // The root itself may not exceed the limit once made absolute.
  const std::string huge = std::string(1100, 'h');
  // Too long even before the base is put in front; the message gives the root as typed.
  result = run_morvet(tree.base(), {huge, "Elev", "/a.elv"});
  EXPECT_EQ(result.out, "error: can't find path " + huge + "\n") << result;
  EXPECT_EQ(result.exit_status, 255);
}

}  // namespace
}  // namespace morvet::test_support
