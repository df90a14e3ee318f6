/*
 * Feeds argument lists, range texts and regex error codes to the command line code and compares
 * the resulting settings and the text printed on standard output. Most checks are table rows run
 * through parameterised tests: parse() turns a row's arguments into an argv, calls the parser and
 * prints its failure inside a stdout capture, and the test compares the result with the row's
 * Expected. Range resolution is tested apart from parsing, on RunSettings filled in by hand. gtest
 * permits one stdout capture at a time, so a capture has to be collected before the next one
 * starts.
 */
#include "driver/command_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "driver/stopwatch.h"
#include "png/png_image.h"
#include "support/case_names.h"
#include "support/expected_text.h"

namespace morvet {
namespace {

using test_support::with_usage;

// `timed` stands beside `line` because a failed parse has no settings to hold it, yet a -w read
// before the failure must still be seen.
struct ParsedLine {
  // Empty when the parser refused the arguments; tests assert on it before they dereference it.
  std::optional<CommandLine> line;
  bool timed = false;
  // Whatever the parser printed itself, followed by the failure message if there was one.
  std::string out;
};

// `arguments` follow the program name, the root "root" and `layer`.
ParsedLine parse(const std::vector<std::string>& arguments, const std::string& layer = "Elev") {
  // For {"-w"} this gives four strings, so argc is 4 while argv holds five pointers, the last one
  // null.
  std::vector<std::string> strings {"morvet", "root", layer};
  strings.insert(strings.end(), arguments.begin(), arguments.end());
  std::vector<const char*> argv;
  // The pointers refer into `strings`, which must not grow or change from here until the parser
  // has returned.
  for (const std::string& s : strings) argv.push_back(s.c_str());
  // Mirrors what main() receives, where argv[argc] is null. It is left out of argc, which is taken
  // from `strings`.
  argv.push_back(nullptr);
  ParsedLine parsed;
  ::testing::internal::CaptureStdout();
  ParsedCommandLine result = parse_command_line(static_cast<int>(strings.size()), argv.data());
  // The parser hands its failure back as data, so the message has to be printed here, before the
  // capture ends, to land in `out`.
  if (!result.line) print_command_line_failure(result.failure);
  parsed.out = ::testing::internal::GetCapturedStdout();
  parsed.line = std::move(result.line);
  parsed.timed = result.timed;
  return parsed;
}

// What a successful parse should give; every field a case leaves alone must
// keep its default.
struct Expected {
  // Designated initializers must follow the order of declaration, so moving a field breaks the
  // rows that name it together with a neighbour.
  std::optional<std::string> include;
  std::optional<std::string> exclude;
  std::vector<FileList> lists;
  bool grayscale = false;
  // Compared with the metadata mode cast to int. Digits above 3 and other characters give 0, so
  // -m4 after -m3 resets the mode.
  int mode = 0;
  RangeOption range = RangeOption::none;
  std::string range_argument;  // compared only for RangeOption::argument
  int verbosity = 0;
  int answer = 0;  // 1 overwrite all, -1 keep all
  // 0 is the value without -j as well as after a bare -j or -j0, which lets a later -j undo an
  // earlier -j3.
  unsigned jobs = 0;
  // Holds the level after mapping, not the digit typed: -z8 expects 10 and -z9 expects 12.
  int level = png_default_deflate_level;  // the libdeflate level -z asks for
  FileSet files;
};

// What -F gives when it is the last argument or an option follows it. It must stay above
// parse_cases, whose rows copy it while the file's constants are initialised in order.
const FileList stdin_list {ListSource::standard_input, {}};

// The leading string of a row initialises the NamedCase base; the arguments and expected values
// follow it.
struct ParseCase : test_support::NamedCase {
  std::vector<std::string> arguments;
  Expected expected;
};

// Each case names only the fields it changes; g++ 12 warns about the rest
// even though they have default member initializers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const ParseCase parse_cases[] = {
    {"nothing_after_layer", {}, {}},
    {"include_ignores_glued_text", {"-Ifoo", "pat"}, {.include = "pat"}},
    {"exclude", {"-X", "x.*"}, {.exclude = "x.*"}},
    {"include_claims_an_option_as_pattern", {"-I", "-v"}, {.include = "-v"}},
    {"exclude_claims_an_option_as_pattern", {"-X", "-y"}, {.exclude = "-y"}},
    {"last_include_and_exclude_win", {"-I", "a", "-X", "b", "-I", "c", "-X", "d"}, {.include = "c", .exclude = "d"}},
    {"mode_digit", {"-m2"}, {.mode = 2}},
    {"mode_three", {"-m3"}, {.mode = 3}},
    {"mode_only_first_digit", {"-m23"}, {.mode = 2}},
    {"mode_bare_is_zero", {"-m3", "-m"}, {.mode = 0}},
    {"mode_four_is_zero", {"-m3", "-m4"}, {.mode = 0}},
    {"mode_seven_is_zero", {"-m1", "-m7"}, {.mode = 0}},
    {"mode_letter_is_zero", {"-m1", "-mx"}, {.mode = 0}},
    {"mode_below_digits_is_zero", {"-m1", "-m/"}, {.mode = 0}},
    {"mode_digit_must_be_glued", {"-m", "2"}, {.mode = 0, .files = {"2"}}},
    {"verbosity_adds_up", {"-v", "-vv"}, {.verbosity = 3}},
    {"verbosity_run", {"-vvv"}, {.verbosity = 3}},
    {"verbosity_counts_consecutive_v_only", {"-vxv"}, {.verbosity = 1}},
    {"yes", {"-y"}, {.answer = 1}},
    {"yes_zero_is_no", {"-y0"}, {.answer = -1}},
    {"yes_one", {"-y1"}, {.answer = 1}},
    {"yes_word", {"-yes"}, {.answer = 1}},
    {"last_yes_wins_positive", {"-y0", "-y"}, {.answer = 1}},
    {"last_yes_wins_negative", {"-y", "-y0"}, {.answer = -1}},
    {"yes_digit_must_be_glued", {"-y", "0"}, {.answer = 1, .files = {"0"}}},
    {"jobs_bare_is_one_per_core", {"-j3", "-j"}, {.jobs = 0}},
    {"jobs_zero_is_one_per_core", {"-j0"}, {.jobs = 0}},
    {"jobs_one", {"-j1"}, {.jobs = 1}},
    {"jobs_leading_zero", {"-j08"}, {.jobs = 8}},
    {"jobs_most", {"-j1024"}, {.jobs = 1024}},
    {"jobs_digit_must_be_glued", {"-j", "4"}, {.jobs = 0, .files = {"4"}}},
    {"compression_fastest", {"-z1"}, {.level = 1}},
    {"compression_last_wins", {"-z9", "-z0"}, {.level = 0}},
    {"compression_seven_is_seven", {"-z7"}, {.level = 7}},
    {"compression_eight_is_ten", {"-z8"}, {.level = 10}},
    {"compression_nine_is_twelve", {"-z9"}, {.level = 12}},
    {"range_fixed_maximum", {"-r0"}, {.range = RangeOption::fixed_maximum}},
    {"range_fixed_maximum_extra_text", {"-r05"}, {.range = RangeOption::fixed_maximum}},
    {"range_argument", {"-r", "1:2"}, {.range = RangeOption::argument, .range_argument = "1:2"}},
    {"range_glued_text_ignored", {"-r5:10", "3:4"}, {.range = RangeOption::argument, .range_argument = "3:4"}},
    {"range_argument_after_fixed_maximum", {"-r0", "-r", "1:2"},
     {.range = RangeOption::argument, .range_argument = "1:2"}},
    {"range_fixed_maximum_after_argument", {"-r", "1:2", "-r0"}, {.range = RangeOption::fixed_maximum}},
    {"range_claims_an_option", {"-r", "-r0"}, {.range = RangeOption::argument, .range_argument = "-r0"}},
    {"list_last_reads_stdin", {"-F"}, {.lists = {stdin_list}}},
    {"list_before_option_reads_stdin_and_option_counts", {"-F", "-g"}, {.lists = {stdin_list}, .grayscale = true}},
    {"list_before_include_keeps_pattern", {"-F", "-I", "x"}, {.include = "x", .lists = {stdin_list}}},
    {"list_file", {"-F", "list.txt"}, {.lists = {{ListSource::file, "list.txt"}}}},
    {"every_list_in_order", {"-F", "b.txt", "/s.elv", "-F", "-F", "a.txt", "-F"},
     {.lists = {{ListSource::file, "b.txt"}, stdin_list, {ListSource::file, "a.txt"}, stdin_list},
      .files = {"/s.elv"}}},
    {"grayscale_ignores_rest", {"-gray"}, {.grayscale = true}},
    {"ignored_options", {"-n", "-h", "--help", "-", "-Z"}, {}},
    {"sources_in_order_with_forward_slashes", {"\\05\\000000\\000000.elv", "-g", "/b.png", "c\\d"},
     {.grayscale = true, .files = {"/05/000000/000000.elv", "/b.png", "c/d"}}},
};
#pragma GCC diagnostic pop

class ParseCommandLine : public ::testing::TestWithParam<ParseCase> {};

// The row every_list_in_order shows how -F looks ahead: the first takes b.txt, /s.elv is then a
// plain source, the second sees another -F and means standard input, the third takes a.txt, and
// the last has nothing after it and means standard input again. Lists and sources are kept apart,
// each in the order given.
TEST_P(ParseCommandLine, GivesSettingsAndSources) {
  const ParseCase& c = GetParam();
  const ParsedLine parsed = parse(c.arguments);
  // Stops the test on a refused line, since the checks below dereference it, and shows the
  // parser's message as the reason.
  ASSERT_TRUE(parsed.line.has_value()) << parsed.out;
  EXPECT_EQ(parsed.out, "");
  const RunSettings& s = parsed.line->settings;
  const Expected& e = c.expected;
  EXPECT_EQ(s.planet_root, "root");
  EXPECT_EQ(s.layer_name, "Elev");
  EXPECT_FALSE(s.modification_layer);
  EXPECT_EQ(s.include_pattern, e.include);
  EXPECT_EQ(s.exclude_pattern, e.exclude);
  // A pattern and its filter must come together: a pattern without a filter would be accepted and
  // then select nothing.
  EXPECT_EQ(parsed.line->include_filter.has_value(), e.include.has_value());
  EXPECT_EQ(parsed.line->exclude_filter.has_value(), e.exclude.has_value());
  EXPECT_EQ(s.lists, e.lists);
  EXPECT_EQ(s.grayscale, e.grayscale);
  EXPECT_EQ(static_cast<int>(s.metadata_mode), e.mode);
  EXPECT_EQ(s.range_option, e.range);
  // After "-r 1:2 -r0" the option alone is pinned down; what the argument field still holds is
  // left open.
  if (e.range == RangeOption::argument) {
    EXPECT_EQ(s.range_argument, e.range_argument);
  }
  EXPECT_EQ(s.verbosity, e.verbosity);
  // Adding 1 turns the answers -1, 0 and 1 into the indexes 0, 1 and 2, so the array must keep
  // this order and a row must not use another value.
  const StandingAnswer answers[] = {StandingAnswer::keep_all, StandingAnswer::ask, StandingAnswer::overwrite_all};
  EXPECT_EQ(s.standing_answer, answers[e.answer + 1]);
  EXPECT_EQ(s.jobs, e.jobs);
  // Goes through deflate_level() because the setting and the libdeflate level are different
  // scales: -z7 stays 7, but -z8 becomes 10.
  EXPECT_EQ(deflate_level(s.compression_level), e.level);
  EXPECT_EQ(parsed.line->files, e.files);
  // No row passes -w, so both records of it must be off.
  EXPECT_FALSE(parsed.timed);
  EXPECT_FALSE(s.timed);
}

// gtest needs the generated names to be unique within the suite and made of letters, digits and
// underscores, which limits how a row can be named.
INSTANTIATE_TEST_SUITE_P(Options, ParseCommandLine, ::testing::ValuesIn(parse_cases),
                         test_support::case_name);

// Both calls pass no further arguments, so the flag can come from nothing but the layer name. The
// name itself must stay as typed, suffix included.
TEST(ParseCommandLineLayer, ModificationLayerOnlyForElevMod) {
  const ParsedLine mod = parse({}, "Elev_mod");
  ASSERT_TRUE(mod.line.has_value());
  EXPECT_TRUE(mod.line->settings.modification_layer);
  EXPECT_EQ(mod.line->settings.layer_name, "Elev_mod");
  const ParsedLine plain = parse({}, "Elev");
  ASSERT_TRUE(plain.line.has_value());
  EXPECT_FALSE(plain.line->settings.modification_layer);
}

// The request has to show up twice: in the parse result, which outlives a failure, and in the
// settings of a successful parse.
TEST(ParseCommandLineStopwatch, RecordsTheRequestAndTheClockStarts) {
  const ParsedLine parsed = parse({"-w"});
  ASSERT_TRUE(parsed.line.has_value());
  EXPECT_TRUE(parsed.timed);
  EXPECT_TRUE(parsed.line->settings.timed);
  Stopwatch stopwatch;
  // The frequency is looked at only once the start has succeeded.
  ASSERT_TRUE(start_stopwatch(stopwatch));
  EXPECT_GT(stopwatch.frequency, 0.0);
}

// Parsing stops at a bad option: a -w after it was never read.
TEST(ParseCommandLineStopwatch, CountsOnlyBeforeAFailure) {
  // -w is read first and -jx fails afterwards, so there is no line but the request is kept.
  const ParsedLine before = parse({"-w", "-jx"});
  EXPECT_FALSE(before.line.has_value());
  EXPECT_TRUE(before.timed);
  const ParsedLine after = parse({"-jx", "-w"});
  EXPECT_FALSE(after.line.has_value());
  EXPECT_FALSE(after.timed);
  // The message quotes the option exactly as typed and names the first bad one.
  EXPECT_EQ(after.out, with_usage("error: invalid job count -jx\n"));
}

// `range` and `report` are read for valid rows alone; the others leave them empty and null.
struct RangeCase : test_support::NamedCase {
  RangeOption option;
  // Also quoted back in the error message when the row is invalid.
  const char* argument;
  bool valid;
  ElevationRange range;
  const char* report;  // at verbosity 1
};

// Stores the bounds as given without sorting them, so a row for swapped input has to list the
// lower bound first: "10:5" expects fixed(5.0, 10.0).
constexpr ElevationRange fixed(double min, double max) { return {RangeRule::fixed, min, max}; }

// An argument is a number, a colon straight after it, and a second number. Blanks may precede
// either number but not the colon, and text after the second is ignored, so "5:10abc" is 5 to 10.
// Both numbers must be finite: "inf", "nan" and 1e400, which is too large for a double, are
// refused on the side where they appear.
const RangeCase range_cases[] = {
    {"none_is_dynamic", RangeOption::none, "", true, {RangeRule::dynamic}, "Using dynamic range\n"},
    {"fixed_maximum", RangeOption::fixed_maximum, "", true, {RangeRule::full_type}, "Using fixed maximum range\n"},
    {"ordered", RangeOption::argument, "-1.5:2e3", true, fixed(-1.5, 2000.0), "Using fixed range -1.5m to 2000m\n"},
    {"swapped", RangeOption::argument, "10:5", true, fixed(5.0, 10.0), "Using fixed range 5m to 10m\n"},
    {"equal", RangeOption::argument, "5:5", true, fixed(5.0, 5.0), "Using fixed range 5m to 5m\n"},
    // A fixed range that ends at -1 is a fixed range like any other.
    {"negative_swapped", RangeOption::argument, "-1:-2", true, fixed(-2.0, -1.0), "Using fixed range -2m to -1m\n"},
    {"trailing_text_ignored", RangeOption::argument, "5:10abc", true, fixed(5.0, 10.0), "Using fixed range 5m to 10m\n"},
    {"space_after_colon", RangeOption::argument, "5: 10", true, fixed(5.0, 10.0), "Using fixed range 5m to 10m\n"},
    {"space_before_first", RangeOption::argument, " 5:10", true, fixed(5.0, 10.0), "Using fixed range 5m to 10m\n"},
    {"space_before_colon", RangeOption::argument, "5 :10", false, {}, nullptr},
    {"one_number", RangeOption::argument, "5", false, {}, nullptr},
    {"nothing_after_colon", RangeOption::argument, "5:", false, {}, nullptr},
    {"words", RangeOption::argument, "low:high", false, {}, nullptr},
    {"empty", RangeOption::argument, "", false, {}, nullptr},
    {"option_text", RangeOption::argument, "-r0", false, {}, nullptr},
    {"infinite_first", RangeOption::argument, "inf:5", false, {}, nullptr},
    {"infinite_second", RangeOption::argument, "1:-infinity", false, {}, nullptr},
    {"overflows_to_infinity", RangeOption::argument, "1e400:5", false, {}, nullptr},
    {"not_a_number", RangeOption::argument, "nan:1", false, {}, nullptr},
    {"not_a_number_second", RangeOption::argument, "1:NAN", false, {}, nullptr},
};

class ResolveRange : public ::testing::TestWithParam<RangeCase> {};

// The option decides whether the text matters: an empty argument passes with `none` and
// `fixed_maximum` but is an error with `argument`.
TEST_P(ResolveRange, GivesPairOrReportsArgument) {
  const RangeCase& c = GetParam();
  RunSettings settings;
  settings.range_option = c.option;
  settings.range_argument = c.argument;
  // At this level a resolved range is announced, which makes the wording of the report testable.
  settings.verbosity = 1;
  ::testing::internal::CaptureStdout();
  const std::optional<ElevationRange> range = resolve_range(settings);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Covers both directions, a wrongly accepted and a wrongly refused argument, and ends the test
  // before an empty result could be dereferenced.
  ASSERT_EQ(range.has_value(), c.valid) << out;
  if (c.valid) {
    EXPECT_EQ(*range, c.range);
    EXPECT_EQ(out, c.report);
  } else {
    // The std::string on the left makes + join text; two plain character pointers could not be
    // added.
    EXPECT_EQ(out, with_usage(std::string("error: invalid range argument ") + c.argument + "\n"));
  }
}

INSTANTIATE_TEST_SUITE_P(Arguments, ResolveRange, ::testing::ValuesIn(range_cases),
                         test_support::case_name);

// Leaves verbosity at its default and expects the same kind of range with no output at all.
TEST(ResolveRangeQuiet, NoReportBelowVerbosityOne) {
  RunSettings settings;
  settings.range_option = RangeOption::argument;
  settings.range_argument = "1:2";
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(resolve_range(settings), fixed(1.0, 2.0));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// `kind` is the standard library's constant, whose numeric value differs between implementations;
// `code` is the number the tool uses for it, which must stay the same everywhere.
struct RegexErrorCase {
  std::regex_constants::error_type kind;
  int code;
  const char* description;
};

// Checks the two steps separately: the library's constant to a code, then the code to its text,
// newline included.
TEST(RegexErrors, CodesAndDescriptions) {
  namespace rc = std::regex_constants;
  const RegexErrorCase cases[] = {
      {rc::error_collate, 0, "the expression contained an invalid collating element name\n"},
      {rc::error_ctype, 1, "the expression contained an invalid character class name\n"},
      {rc::error_escape, 2, "the expression contained an invalid escape sequence\n"},
      {rc::error_backref, 3, "the expression contained an invalid back reference\n"},
      {rc::error_brack, 4, "the expression contained an unmatched '[' or ']'\n"},
      {rc::error_paren, 5, "the expression contained an unmatched '(' or ')'\n"},
      {rc::error_brace, 6, "the expression contained an unmatched '{' or '}'\n"},
      {rc::error_badbrace, 7, "the expression contained an invalid count in a { } expression\n"},
      {rc::error_range, 8, "the expression contained an invalid character range specifier\n"},
      {rc::error_space, 9,
       "parsing a regular expression failed because there were not enough resources available\n"},
      {rc::error_badrepeat, 10,
       "a repeat expression (one of '*', '?', '+', '{' in most contexts) was not preceded by an expression\n"},
      {rc::error_complexity, 11, "an attempted match failed because it was too complex\n"},
      {rc::error_stack, 12, "an attempted match failed because there was not enough memory available\n"},
  };
  for (const RegexErrorCase& c : cases) {
    // Adds the code to a failure message, as all rows run inside one test.
    SCOPED_TRACE(c.code);
    EXPECT_EQ(regex_error_code(c.kind), c.code);
    ::testing::internal::CaptureStdout();
    print_regex_error(c.code);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.description);
  }
  // 13 is the first code past the table, -1 lies just below it, and the last is the smallest int.
  // That one is written as a subtraction because 2147483648 does not fit an int, and the list
  // needs one common type.
  for (const int code : {13, -1, -2147483647 - 1}) {
    ::testing::internal::CaptureStdout();
    print_regex_error(code);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "unknown error code " + std::to_string(code) + "\n");
  }
}

}  // namespace
}  // namespace morvet
