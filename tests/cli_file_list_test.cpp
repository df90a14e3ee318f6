// Batches through the real binary: the -F list from a file or a pipe, its
// reports, the include and exclude filters, and the dry run (-n).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/case_names.h"
#include "support/expected_text.h"
#include "support/planet_tree.h"
#include "support/run_process.h"

namespace morvet::test_support {
namespace {

namespace fs = std::filesystem;

std::string png_name(const std::string& entry) { return entry.substr(0, entry.size() - 3) + "png"; }

void write_list(const fs::path& path, const std::string& text) { write_bytes(path, {text.begin(), text.end()}); }

std::vector<std::string> with_arguments(std::vector<std::string> arguments, const std::vector<std::string>& more) {
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}

// How the list reaches the tool. `arguments` go after the command-line
// sources; a list on standard input comes through a pipe.
struct ListForm : test_support::NamedCase {
  std::vector<std::string> arguments;
  bool piped;
};

const ListForm list_forms[] = {
    {"file", {"-F", "list.txt", "-vv"}, false},
    {"stdin_at_end", {"-vv", "-F"}, true},
    // The option after -F is not taken as the list path, and still counts.
    {"stdin_before_option", {"-F", "-vv"}, true},
};

struct ListContent : test_support::NamedCase {
  std::vector<std::string> sources;  // on the command line
  std::string list;
  std::vector<std::string> entries;  // the whole file set, in run order
};

const ListContent list_contents[] = {
    {"line_ends_and_open_last_line", {}, "/a.elv\n/b.elv\r\n/c.elv\r/d.elv", {"/a.elv", "/b.elv", "/c.elv", "/d.elv"}},
    {"padding_blank_lines_and_backslashes",
     {},
     "\t\\05\\000000\\000000.elv  \r\n\n   \n\t\r\n /x y.elv\xa0\n",
     {"/05/000000/000000.elv", "/x y.elv"}},
    {"command_line_sources_first", {"/a.elv"}, "/b.elv\n/c.elv\n", {"/a.elv", "/b.elv", "/c.elv"}},
    {"duplicates_kept", {"/a.elv"}, "/a.elv\n", {"/a.elv", "/a.elv"}},
    {"padding_only_list", {}, "\n  \r\n\t\n", {}},
    // As "find -print0" writes names.
    {"nul_separated", {}, std::string("/a.elv\0\\b\\c.elv\0/d.elv\0", 23), {"/a.elv", "/b/c.elv", "/d.elv"}},
};

// What a -vv run with a list prints when `entries` is its whole file set and
// each entry is the test tile.
std::string expected_list_run(const PlanetTree& tree, const std::vector<std::string>& entries) {
  std::string expected;
  for (const std::string& entry : entries) expected += "read '" + entry + "'\n";
  expected += "Using file list with " + std::to_string(entries.size()) + " files\n";
  expected += "Using dynamic range\n";
  if (entries.empty()) expected += with_usage("error: no files specified\n");
  std::set<std::string> converted;
  for (const std::string& entry : entries) {
    expected += png_name(entry) + "\n";
    // A repeated entry finds the output of its first conversion, and with
    // no terminal to ask on, keeps it.
    if (converted.insert(entry).second) {
      expected += test_tile_exported(tree.in_elev(png_name(entry)).string());
    } else {
      expected += no_console_warning;
    }
  }
  return expected;
}

class ListReading : public PlanetTreeTest,
                    public ::testing::WithParamInterface<std::tuple<ListForm, ListContent>> {};

TEST_P(ListReading, EntriesReportedCountedAndConverted) {
  const auto& [form, content] = GetParam();
  for (const std::string& entry : content.entries) write_tile(tree.in_elev(entry), tile_header(-16, 3, 2));
  if (!form.piped) write_list(tree.base() / "list.txt", content.list);

  const std::vector<std::string> arguments =
      with_arguments(with_arguments({"planet", "Elev"}, content.sources), form.arguments);
  const ProcessResult result =
      run_morvet(tree.base(), arguments, form.piped ? text_input(content.list) : null_input());

  EXPECT_EQ(result.out, expected_list_run(tree, content.entries)) << result;
  EXPECT_EQ(result.exit_status, content.entries.empty() ? 255 : 0);
  EXPECT_EQ(result.err, "");
  for (const std::string& entry : content.entries) {
    EXPECT_EQ(export_outcome(tree.in_elev(png_name(entry))), "exported") << entry;
  }
  if (content.entries.empty()) {
    EXPECT_TRUE(fs::is_empty(tree.elev()));
  }
}

std::string list_reading_name(const ::testing::TestParamInfo<std::tuple<ListForm, ListContent>>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Lists, ListReading,
                         ::testing::Combine(::testing::ValuesIn(list_forms), ::testing::ValuesIn(list_contents)),
                         list_reading_name);

// Several -F, with a.list holding /a1.elv and /a2.elv, b.list /b1.elv.
struct SeveralListsCase : test_support::NamedCase {
  std::vector<std::string> arguments;  // after "planet Elev", before -vv
  std::string piped;                   // standard input, when not empty
  std::vector<std::string> entries;    // the whole file set, in run order
};

const SeveralListsCase several_lists_cases[] = {
    {"two_files_in_order", {"-F", "a.list", "-F", "b.list"}, "", {"/a1.elv", "/a2.elv", "/b1.elv"}},
    {"two_files_other_order", {"-F", "b.list", "-F", "a.list"}, "", {"/b1.elv", "/a1.elv", "/a2.elv"}},
    {"command_line_sources_first", {"-F", "b.list", "/s.elv", "-F", "a.list"}, "",
     {"/s.elv", "/b1.elv", "/a1.elv", "/a2.elv"}},
    {"standard_input_between_files", {"-F", "a.list", "-F", "-F", "b.list"}, "/p.elv\n",
     {"/a1.elv", "/a2.elv", "/p.elv", "/b1.elv"}},
    {"standard_input_named_twice_read_once", {"-F", "-F"}, "/p.elv\n", {"/p.elv"}},
    {"same_file_twice", {"-F", "b.list", "-F", "b.list"}, "", {"/b1.elv", "/b1.elv"}},
};

class SeveralLists : public PlanetTreeTest, public ::testing::WithParamInterface<SeveralListsCase> {};

TEST_P(SeveralLists, EveryListReadInOrder) {
  const SeveralListsCase& c = GetParam();
  for (const char* entry : {"/a1.elv", "/a2.elv", "/b1.elv", "/p.elv", "/s.elv"})
    write_tile(tree.in_elev(entry), tile_header(-16, 3, 2));
  write_list(tree.base() / "a.list", "/a1.elv\n/a2.elv");
  write_list(tree.base() / "b.list", "/b1.elv\r\n");
  const ProcessResult result =
      run_morvet(tree.base(), with_arguments(with_arguments({"planet", "Elev"}, c.arguments), {"-vv"}),
                 c.piped.empty() ? null_input() : text_input(c.piped));
  EXPECT_EQ(result.out, expected_list_run(tree, c.entries)) << result;
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  // Tiles outside the file set stay without a PNG.
  std::set<std::string> expected {"a1.elv", "a2.elv", "b1.elv", "p.elv", "s.elv"};
  for (const std::string& entry : c.entries) {
    expected.insert(png_name(entry).substr(1));
    expected.insert(png_name(entry).substr(1) + ".hdr");
  }
  const std::vector<std::string> names = names_in(tree.elev());
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
}

INSTANTIATE_TEST_SUITE_P(Lists, SeveralLists, ::testing::ValuesIn(several_lists_cases),
                         test_support::case_name);

struct UnreadableList : test_support::NamedCase {
  std::vector<std::string> lists;  // each after a -F; good.list names /a.elv
  std::string message;
};

const std::string overlong_list_path = "lists/" + std::string(1100, 'l') + ".txt";

const UnreadableList unreadable_lists[] = {
    // The absolute form of this path differs from what was typed.
    {"missing_file", {"./lists/../none.txt"}, "error: can't open file ./lists/../none.txt\n"},
    {"folder", {"planet"}, "error: can't open file planet\n"},
    {"path_too_long", {overlong_list_path}, "error: can't find path " + overlong_list_path + "\n"},
    // One list that cannot be read ends the run, wherever it stands.
    {"first_of_two_missing", {"none.txt", "good.list"}, "error: can't open file none.txt\n"},
    {"second_of_two_missing", {"good.list", "none.txt"}, "error: can't open file none.txt\n"},
};

class UnreadableListEndsRun : public PlanetTreeTest, public ::testing::WithParamInterface<UnreadableList> {};

TEST_P(UnreadableListEndsRun, NamesArgumentAsTyped) {
  const UnreadableList& c = GetParam();
  write_tile(tree.in_elev("/a.elv"), tile_header(-16, 3, 2));
  write_list(tree.base() / "good.list", "/a.elv\n");
  std::vector<std::string> arguments {"planet", "Elev", "/a.elv", "-v"};
  for (const std::string& list : c.lists) arguments = with_arguments(arguments, {"-F", list});
  const ProcessResult result = run_morvet(tree.base(), arguments);
  // No usage text, no report and no conversion of the command-line source.
  EXPECT_EQ(result.out, c.message) << result;
  EXPECT_EQ(result.exit_status, 255);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(export_outcome(tree.in_elev("/a.png")), "absent");
}

INSTANTIATE_TEST_SUITE_P(Lists, UnreadableListEndsRun, ::testing::ValuesIn(unreadable_lists),
                         test_support::case_name);

struct FilterReport : test_support::NamedCase {
  std::vector<std::string> options;
  std::string line;  // before "Using dynamic range"
};

const FilterReport filter_reports[] = {
    {"include_only_without_list", {"-v", "-I", "abc"}, "Filtering with include regex 'abc' \n"},
    // The pattern is shown as typed: its backslash is not a path separator.
    {"exclude_only_as_typed", {"-v", "-X", "\\d"}, "Filtering with exclude regex '\\d' \n"},
    {"both_include_first", {"-X", "z", "-v", "-I", "a"}, "Filtering with include regex 'a' exclude regex 'z' \n"},
    {"quiet_without_v", {"-I", "a", "-X", "z"}, ""},
};

class FilterLine : public PlanetTreeTest, public ::testing::WithParamInterface<FilterReport> {};

TEST_P(FilterLine, ReportedAtVerbosityOne) {
  const FilterReport& c = GetParam();
  write_tile(tree.in_elev("/abc.elv"), tile_header(-16, 3, 2));
  const ProcessResult result = run_morvet(tree.base(), with_arguments({"planet", "Elev", "/abc.elv"}, c.options));
  const std::string range = c.line.empty() ? "" : "Using dynamic range\n";
  EXPECT_EQ(result.out, c.line + range + "/abc.png\n") << result;
  EXPECT_EQ(result.exit_status, 0);
}

INSTANTIATE_TEST_SUITE_P(Patterns, FilterLine, ::testing::ValuesIn(filter_reports),
                         test_support::case_name);

struct FilterCase : test_support::NamedCase {
  std::vector<std::string> options;
  std::string out;
};

const FilterCase filter_cases[] = {
    // The backslashed source is matched in its '/' form.
    {"include_prefix", {"-I", "^/05/"}, "/05/000000/000001.png\n/05/000000/000000.png\n"},
    {"include_found_anywhere", {"-I", "000001"}, "/06/000001/000000.png\n/05/000000/000001.png\n"},
    {"exclude", {"-X", "^/06/"}, "/05/000000/000001.png\n/05/000000/000000.png\n"},
    {"include_and_exclude", {"-I", "^/05/", "-X", "1\\.elv$"}, "/05/000000/000000.png\n"},
    // Entries were given: a run with nothing to do, not a missing argument.
    {"include_is_case_sensitive", {"-I", "\\.ELV$"}, "warning: the filters let no entry through (3 given)\n"},
    {"exclude_everything", {"-X", "."}, "warning: the filters let no entry through (3 given)\n"},
};

class FilterSelection : public PlanetTreeTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(FilterSelection, KeepsMatchingEntriesInOrder) {
  const FilterCase& c = GetParam();
  for (const char* entry : {"/06/000001/000000.elv", "/05/000000/000001.elv", "/05/000000/000000.elv"})
    write_tile(tree.in_elev(entry), tile_header(-16, 3, 2));
  const ProcessResult result = run_morvet(
      tree.base(),
      with_arguments({"planet", "Elev", "/06/000001/000000.elv", "/05/000000/000001.elv", "\\05\\000000\\000000.elv"},
                     c.options));
  EXPECT_EQ(result.out, c.out) << result;
  EXPECT_EQ(result.exit_status, c.out.find("error:") == std::string::npos ? 0 : 255);
}

INSTANTIATE_TEST_SUITE_P(Filters, FilterSelection, ::testing::ValuesIn(filter_cases),
                         test_support::case_name);

// Nested repeats that fail on a long run of zeros cost a backtracking matcher
// 2^40 steps; the filter must still answer at once.
TEST_F(PlanetTreeTest, NestedRepeatsFilterWithoutBacktracking) {
  std::string entry(41, '0');
  entry[0] = '/';
  entry.append(".elv");
  const ProcessResult result =
      run_morvet(tree.base(), {"planet", "Elev", entry, "-I", "(0*)*1"}, null_input(), std::chrono::seconds(20));
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.out, "warning: the filters let no entry through (1 given)\n") << result;
  EXPECT_EQ(result.exit_status, 0);
}

// The run is complete, so the stop-watch line still ends it; -vv names each
// entry left out where it stands.
TEST_F(PlanetTreeTest, FiltersThatLeaveNothingStillEndTheRun) {
  const ProcessResult result =
      run_morvet(tree.base(), {"planet", "Elev", "/a.elv", "-F", "-I", "zzz", "-vv", "-w"}, text_input("/b.elv\n"));
  const std::string head = "read '/a.elv'\nread '/b.elv'\nUsing file list with 2 files\n"
                           "Filtering with include regex 'zzz' \nUsing dynamic range\n"
                           "warning: the filters let no entry through (2 given)\n"
                           "filtered out '/a.elv'\nfiltered out '/b.elv'\n";
  ASSERT_EQ(result.out.substr(0, head.size()), head) << result;
  EXPECT_PRED1(is_elapsed_time_line, result.out.substr(head.size())) << result;
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
}

struct VerbosityCase : test_support::NamedCase {
  std::vector<std::string> flag;
  std::string out;
};

const std::string both_filters = "Filtering with include regex '^/[a-c]' exclude regex 'b' \n";

// /a.elv on the command line, /b.elv, /c.elv and /d.elv piped as the list;
// b is excluded and d not included. "{a}" and "{c}" stand for what -vv
// prints when that tile is exported.
const VerbosityCase verbosity_cases[] = {
    {"quiet", {}, "/a.png\n/c.png\n"},
    {"v", {"-v"}, "Using file list with 4 files\n" + both_filters + "Using dynamic range\n/a.png\n/c.png\n"},
    {"vv",
     {"-vv"},
     "read '/a.elv'\nread '/b.elv'\nread '/c.elv'\nread '/d.elv'\n"
     "Using file list with 4 files\n" +
         both_filters + "Using dynamic range\n/a.png\n{a}filtered out '/b.elv'\n/c.png\n{c}filtered out '/d.elv'\n"},
};

class FilteredList : public PlanetTreeTest, public ::testing::WithParamInterface<VerbosityCase> {};

TEST_P(FilteredList, ReportsWholeSetAndConvertsSelection) {
  const VerbosityCase& c = GetParam();
  // Only the selected entries exist: touching another one would fail the run.
  write_tile(tree.in_elev("/a.elv"), tile_header(-16, 3, 2));
  write_tile(tree.in_elev("/c.elv"), tile_header(-16, 3, 2));
  const ProcessResult result =
      run_morvet(tree.base(), with_arguments({"planet", "Elev", "/a.elv", "-X", "b", "-F", "-I", "^/[a-c]"}, c.flag),
                 text_input("/b.elv\n/c.elv\n/d.elv\n"));
  std::string expected = c.out;
  for (const char* tile : {"a", "c"}) {
    const std::string marker = std::string("{") + tile + "}";
    if (const auto at = expected.find(marker); at != std::string::npos)
      expected.replace(at, marker.size(), test_tile_exported(tree.in_elev(std::string("/") + tile + ".png").string()));
  }
  EXPECT_EQ(result.out, expected) << result;
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(names_in(tree.elev()),
            (std::vector<std::string> {"a.elv", "a.png", "a.png.hdr", "c.elv", "c.png", "c.png.hdr"}));
  EXPECT_EQ(export_outcome(tree.in_elev("/a.png")), "exported");
  EXPECT_EQ(export_outcome(tree.in_elev("/c.png")), "exported");
}

INSTANTIATE_TEST_SUITE_P(Verbosity, FilteredList, ::testing::ValuesIn(verbosity_cases),
                         test_support::case_name);

// A dry run in either direction: the two sources, and the options under
// which a real run would write the most (a side file for an export, a tile
// from default tile info for an import).
struct Direction : test_support::NamedCase {
  bool import;
  std::vector<std::string> options;
};

const Direction directions[] = {{"export", false, {"-m0"}}, {"import", true, {"-m3"}}};

std::string source_of(const Direction& d, const std::string& stem) { return stem + (d.import ? ".png" : ".elv"); }
std::string output_of(const Direction& d, const std::string& stem) { return stem + (d.import ? ".elv" : ".png"); }

void write_source(const PlanetTree& tree, const Direction& d, const std::string& stem) {
  if (d.import) {
    write_gray_png(tree.in_elev(source_of(d, stem)), 3, 2);
  } else {
    write_tile(tree.in_elev(source_of(d, stem)), tile_header(-16, 3, 2));
  }
}

struct StandingAnswer : test_support::NamedCase {
  std::vector<std::string> options;
};

const StandingAnswer standing_answers[] = {{"ask", {}}, {"yes", {"-y"}}};

class DryRun : public PlanetTreeTest, public ::testing::WithParamInterface<std::tuple<Direction, StandingAnswer>> {};

TEST_P(DryRun, WritesNothingAndAsksNothing) {
  const auto& [direction, answer] = GetParam();
  const std::string fresh = "/05/000000/000000";
  const std::string existing = "/05/000000/000001";
  write_source(tree, direction, fresh);
  write_source(tree, direction, existing);
  write_bytes(tree.in_elev(output_of(direction, existing)), {'o', 'l', 'd'});
  const std::vector<std::string> before = folder_snapshot(tree.base());

  // On a terminal, so that a question would be asked, and answered yes.
  std::vector<std::string> arguments {"planet", "Elev", source_of(direction, fresh), source_of(direction, existing),
                                      "-n"};
  arguments = with_arguments(with_arguments(arguments, direction.options), answer.options);
  const TerminalResult result = run_morvet_in_terminal(tree.base(), arguments, "YY");

  EXPECT_EQ(result.prompts, 0u) << result;
  EXPECT_EQ(folder_snapshot(tree.base()), before);
  EXPECT_EQ(result.transcript, output_of(direction, fresh) + "\n" + output_of(direction, existing) + "\n") << result;
  EXPECT_EQ(result.exit_status, 0) << result;
  EXPECT_FALSE(result.timed_out);
}

std::string dry_run_name(const ::testing::TestParamInfo<std::tuple<Direction, StandingAnswer>>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Directions, DryRun,
                         ::testing::Combine(::testing::ValuesIn(directions), ::testing::ValuesIn(standing_answers)),
                         dry_run_name);

// Every line but those about writing metadata.
std::string without_metadata_lines(const std::string& out) {
  std::istringstream in(out);
  std::string kept;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Writing metadata", 0) == 0 || line == "No metadata written") continue;
    kept += line + "\n";
  }
  return kept;
}

class DryRunReports : public PlanetTreeTest, public ::testing::WithParamInterface<Direction> {};

TEST_P(DryRunReports, SameAsRealRunExceptMetadataLines) {
  const Direction& direction = GetParam();
  const std::string stem = "/05/000000/000000";
  write_source(tree, direction, stem);
  std::vector<std::string> arguments =
      with_arguments({"planet", "Elev", source_of(direction, stem), "-vv"}, direction.options);

  const std::vector<std::string> before = folder_snapshot(tree.base());
  const ProcessResult dry = run_morvet(tree.base(), with_arguments(arguments, {"-n"}));
  EXPECT_EQ(folder_snapshot(tree.base()), before);
  const ProcessResult real = run_morvet(tree.base(), arguments);

  EXPECT_EQ(dry.out.rfind("Using dynamic range\n" + output_of(direction, stem) + "\n", 0), 0u) << dry;
  EXPECT_EQ(without_metadata_lines(dry.out), without_metadata_lines(real.out)) << "dry run:\n"
                                                                                << dry << "\nreal run:\n"
                                                                                << real;
  EXPECT_EQ(dry.exit_status, real.exit_status);
}

INSTANTIATE_TEST_SUITE_P(Directions, DryRunReports, ::testing::ValuesIn(directions),
                         test_support::case_name);

// A list larger than the memory the run may use (here 400000 entries, 8.8 MB
// of text, under `ulimit -v 16000`) ends the run with an error line, not an
// abort.
TEST_F(PlanetTreeTest, ListBeyondMemoryEndsRunWithError) {
  if (!address_space_limits_work()) GTEST_SKIP() << "a sanitizer build cannot start under an address-space limit";
  std::string list;
  for (int i = 0; i < 400000; ++i) list += "/05/000000/" + std::to_string(1000000 + i).substr(1) + ".elv\n";
  write_bytes(tree.base() / "huge.list", std::vector<std::uint8_t>(list.begin(), list.end()));
  ChildLimits limits;
  limits.address_space = std::uint64_t {16000} * 1024;
  const ProcessResult result =
      run_morvet(tree.base(), {"planet", "Elev", "-F", "huge.list", "-y"}, null_input(), default_timeout, limits);
  EXPECT_EQ(result.out, "error: not enough memory\n") << result;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_status, 255) << result;
  EXPECT_EQ(names_in(tree.elev()), std::vector<std::string> {});
}

}  // namespace
}  // namespace morvet::test_support
