// The per-file loop of the real binary without a terminal: progress lines,
// per-entry failures, output naming, the header report, standing answers
// for existing outputs and the stop-watch line.
#include <gtest/gtest.h>

#include <filesystem>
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

// One missing entry between two good ones: the error line must keep its place in the order, the
// files around it must still be converted, and the exit status must be 255 all the same.
TEST_F(PlanetTreeTest, UnopenableEntryFailsRunButOthersConvert) {
  write_tile(tree.in_elev("/05/000000/000000.elv"), tile_header(-16, 3, 2));
  write_tile(tree.in_elev("/05/000000/000002.elv"), tile_header(8, 3, 2));
  const ProcessResult result = run_morvet(
      tree.base(), {"planet", "Elev", "/05/000000/000000.elv", "/05/000000/000001.elv", "/05/000000/000002.elv"});
  EXPECT_EQ(result.out, "/05/000000/000000.png\n"
                        "error: unable to open file " + tree.elev().string() + "/05/000000/000001.elv, error 2\n"
                        "/05/000000/000002.png\n")
      << result;
  EXPECT_EQ(result.exit_status, 255);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(export_outcome(tree.in_elev("/05/000000/000000.png")), "exported");
  EXPECT_FALSE(fs::exists(tree.in_elev("/05/000000/000001.png")));
  EXPECT_EQ(png_summary(tree.in_elev("/05/000000/000002.png")), "3x2 colour 8-bit");
}

TEST_F(PlanetTreeTest, CompleteRunSucceeds) {
  write_tile(tree.in_elev("/a.elv"), tile_header(-16, 3, 2));
  write_tile(tree.elev_mod().string() + "/b.elv", tile_header(8, 3, 2));
  ProcessResult result = run_morvet(tree.base(), {"planet", "Elev", "/a.elv"});
  EXPECT_EQ(result.out, "/a.png\n") << result;
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(export_outcome(tree.in_elev("/a.png")), "exported");
  result = run_morvet(tree.base(), {"planet", "Elev_mod", "/b.elv"});
  EXPECT_EQ(result.out, "/b.png\n") << result;
  EXPECT_EQ(result.exit_status, 0);
  // An 8-bit tile of the modification layer comes out with an alpha channel; the same kind of tile
  // under Elev gives plain colour in the test above.
  EXPECT_EQ(png_summary(tree.elev_mod() / "b.png"), "3x2 colour with alpha 8-bit");
}

// What stands at the source path before the run; the switch in the test body builds it.
enum class SourceKind { none, tile, truncated_header, truncated_data, unusable_header, directory };

// With whole_line false the line ends in a reason that is not spelled out here, and the test asks
// only that there is one.
struct EntryFailureCase : test_support::NamedCase {
  std::string entry;
  SourceKind source;
  std::string line;       // "{src}" stands for the full source path
  bool whole_line = true; // else `line` is the fixed start of the line
};

// The output name comes from replacing the last three characters, which explains the short
// entries: "ab" and the empty entry have too few, and in /05/000000/ab the three would be "/ab",
// giving /05/000000png.
const EntryFailureCase entry_failure_cases[] = {
    {"missing", "/m.elv", SourceKind::none, "error: unable to open file {src}, error 2\n"},
    {"header_cut_short", "/h.elv", SourceKind::truncated_header, "error: file {src} is truncated\n"},
    {"data_cut_short", "/d.elv", SourceKind::truncated_data, "error: file {src} is truncated\n"},
    {"unusable_header", "/u.elv", SourceKind::unusable_header, "error: file {src} has an unusable header: ", false},
    {"entry_too_short", "ab", SourceKind::none, "error: entry 'ab' is too short to name an output\n"},
    {"entry_empty", "", SourceKind::none, "error: entry '' is too short to name an output\n"},
    // A readable tile whose output would otherwise land in the folder above.
    {"file_name_too_short", "/05/000000/ab", SourceKind::tile,
     "error: entry '/05/000000/ab' ends in a file name too short to name an output\n"},
    // A folder is no tile: it cannot be opened as one, and says so with the
    // system's reason (EISDIR), not as a short file.
    {"directory_source", "/f.elv", SourceKind::directory, "error: unable to open file {src}, error 21\n"},
};

class EntryFailure : public PlanetTreeTest, public ::testing::WithParamInterface<EntryFailureCase> {};

// Puts the broken entry before a good one, so that /ok.png in the output shows the run going on
// past the failure.
TEST_P(EntryFailure, ReportedAndRunGoesOn) {
  const EntryFailureCase& c = GetParam();
  const fs::path source = tree.in_elev(c.entry);
  const ElevationTileHeader header = tile_header(-16, 3, 2);
  std::vector<std::uint8_t> bytes = tile_file_bytes(header, sample_data(header));
  switch (c.source) {
    case SourceKind::none: break;
    case SourceKind::tile: write_bytes(source, bytes); break;
    case SourceKind::truncated_header: bytes.resize(50); write_bytes(source, bytes); break;
    // One missing byte is enough to count as truncated.
    case SourceKind::truncated_data: bytes.pop_back(); write_bytes(source, bytes); break;
    case SourceKind::directory: fs::create_directories(source); break;
    case SourceKind::unusable_header:
      // Width 0 makes the header unusable, while the 12 bytes of data are as many as the good 3x2
      // tile has at two bytes a sample.
      write_bytes(source, tile_file_bytes(tile_header(-16, 0, 2), std::vector<std::uint8_t>(12)));
      break;
  }
  write_tile(tree.in_elev("/ok.elv"), header);

  const ProcessResult result = run_morvet(tree.base(), {"planet", "Elev", c.entry, "/ok.elv"});
  std::string line = c.line;
  if (const auto at = line.find("{src}"); at != std::string::npos) line.replace(at, 5, source.string());
  const std::size_t line_end = result.out.find('\n');
  // Stops here if there is no newline: npos + 1 is 0, and the comparisons below would then look at
  // the wrong pieces.
  ASSERT_NE(line_end, std::string::npos) << result;
  const std::string first = result.out.substr(0, line_end + 1);
  if (c.whole_line) {
    EXPECT_EQ(first, line) << result;
  } else {
    EXPECT_EQ(first.substr(0, line.size()), line) << result;
    // The fixed start and the newline alone make line.size() + 1 characters, so anything longer
    // holds at least one character of reason.
    EXPECT_GT(first.size(), line.size() + 1) << "no reason given";
  }
  // Everything after the first line must be the good entry's progress line, so a failure may take
  // up one line and no more.
  EXPECT_EQ(result.out.substr(line_end + 1), "/ok.png\n") << result;
  EXPECT_EQ(result.exit_status, 255);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(export_outcome(tree.in_elev("/ok.png")), "exported");
  // Guards the unsigned subtraction for "ab" and the empty entry. For /05/000000/ab the path
  // checked is /05/000000png, in the folder above.
  if (c.entry.size() >= 3) {
    EXPECT_EQ(export_outcome(tree.in_elev(c.entry.substr(0, c.entry.size() - 3) + "png")), "absent");
  }
}

INSTANTIATE_TEST_SUITE_P(Entries, EntryFailure, ::testing::ValuesIn(entry_failure_cases),
                         test_support::case_name);

// `entry` is what is typed and `file` is where the source is put; they differ only where the entry
// uses backslashes.
struct NamingCase : test_support::NamedCase {
  std::string entry;
  std::string file;    // where the source lies under Elev
  bool png_source;     // an import; else a tile to export
  std::string output;  // the progress line
};

const NamingCase naming_cases[] = {
    {"elv_exported", "/05/000000/000000.elv", "/05/000000/000000.elv", false, "/05/000000/000000.png"},
    {"upper_elv_exported", "/05/000000/000000.ELV", "/05/000000/000000.ELV", false, "/05/000000/000000.png"},
    {"bin_exported", "/05/000000/000000.bin", "/05/000000/000000.bin", false, "/05/000000/000000.png"},
    {"last_three_replaced", "/x/tile.dat", "/x/tile.dat", false, "/x/tile.png"},
    {"backslashes_become_slashes", "\\05\\000000\\000001.elv", "/05/000000/000001.elv", false,
     "/05/000000/000001.png"},
    {"png_imported", "/05/000000/000000.png", "/05/000000/000000.png", true, "/05/000000/000000.elv"},
    {"upper_png_imported", "/05/000000/000000.PNG", "/05/000000/000000.PNG", true, "/05/000000/000000.elv"},
    {"mixed_case_png_imported", "/05/000000/000000.pNg", "/05/000000/000000.pNg", true, "/05/000000/000000.elv"},
    {"png_without_dot_imported", "/x/tilepng", "/x/tilepng", true, "/x/tileelv"},
};

class OutputNaming : public PlanetTreeTest, public ::testing::WithParamInterface<NamingCase> {};

// -m3 lets the PNG, which carries no record, be imported with default tile
// info; the export writes its PNG alone.
TEST_P(OutputNaming, DirectionFromLastThreeCharacters) {
  const NamingCase& c = GetParam();
  if (c.png_source) {
    write_gray_png(tree.in_elev(c.file), 3, 2);
  } else {
    write_tile(tree.in_elev(c.file), tile_header(-16, 3, 2));
  }
  const ProcessResult result = run_morvet(tree.base(), {"planet", "Elev", c.entry, "-m3"});
  EXPECT_EQ(result.out, c.output + "\n") << result;
  EXPECT_EQ(result.exit_status, 0) << result;
  if (c.png_source) {
    // The gray PNG carries no tile record, so type -16 shows the default tile info at work.
    EXPECT_EQ(tile_summary(tree.in_elev(c.output)), "ELE 3x2 type -16");
  } else {
    EXPECT_EQ(png_summary(tree.in_elev(c.output)), "3x2 colour 8-bit");
  }
}

INSTANTIATE_TEST_SUITE_P(Entries, OutputNaming, ::testing::ValuesIn(naming_cases),
                         test_support::case_name);

TEST_F(PlanetTreeTest, HeaderReportAtVerbosityTwo) {
  ElevationTileHeader header = tile_header(8, 3, 2);
  header.id[0] = 'a';
  header.id[1] = 'b';
  header.id[2] = 'c';
  // The version is printed straight after the id, so -3 gives "abc-3". The two paddings differ so
  // that swapping them would show: 1 and 2 must print as +1x2.
  header.version = -3;
  header.size = 7;
  header.padding_x = 1;
  header.padding_y = 2;
  header.scale = 0.5;
  header.offset = -10.25;
  // Bounds are held in radians and reported in degrees: latmax 1.0 prints as about 57.296 and
  // lngmin -2.0 as about -114.592.
  header.latmin = 0.0;
  header.latmax = 1.0;
  header.lngmin = -2.0;
  header.lngmax = 0.5;
  header.elevation_min = -10.25;
  header.elevation_max = 117.25;
  // 0.1 has no exact binary form; the expected 0.10000000000000001 pins a report with 17
  // significant digits.
  header.elevation_mean = 0.1;
  write_tile(tree.in_elev("/r.elv"), header);
  const fs::path png = tree.in_elev("/r.png");

  // One -v adds only the dynamic range line; the header report takes a second v.
  const ProcessResult quiet = run_morvet(tree.base(), {"planet", "Elev", "/r.elv", "-v"});
  EXPECT_EQ(quiet.out, "Using dynamic range\n/r.png\n") << quiet;
  EXPECT_EQ(quiet.exit_status, 0);
  EXPECT_EQ(png_summary(png), "3x2 colour 8-bit");

  // Without the first run's outputs, so that nothing is asked; -m3 keeps the
  // record, which is not the subject here, out of the report.
  fs::remove(png);
  fs::remove(png.string() + ".hdr");
  const ProcessResult result = run_morvet(tree.base(), {"planet", "Elev", "/r.elv", "-vv", "-m3"});
  EXPECT_EQ(result.out,
            "Using dynamic range\n"
            "/r.png\n"
            "Header ID:abc-3 size:7 type:8 3x2 (+1x2)\n"
            "Range lat: 0\u00b0 to 57.295779513082323\u00b0  lon: -114.59155902616465\u00b0 to 28.647889756541161\u00b0\n"
            "Elevation min:-10.25 mean:0.10000000000000001 max:117.25 scale:0.5 offset:-10.25\n"
            "No metadata written\n")
      << result;
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(png_summary(png), "3x2 colour 8-bit");
}

// What exists at the output path, against the standing answer from the
// command line. No terminal: a question that would be asked is answered by
// keeping the file. A folder there is never asked about; the export goes on
// and fails to write over it.
enum class Existing { nothing, file, directory };

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Existing. The words go into test names through existing_output_name, and their order must follow
// the enum, whose value is the index.
void PrintTo(Existing existing, std::ostream* out) {
  const char* names[] = {"nothing", "file", "directory"};
  *out << names[static_cast<int>(existing)];
}

struct StandingAnswer : test_support::NamedCase {
  std::vector<std::string> options;
};

// "ask" passes no option, which leaves the question open; -yes must act as -y does, and -y0
// refuses.
const StandingAnswer standing_answers[] = {{"ask", {}}, {"yes", {"-y"}}, {"no", {"-y0"}}, {"yes_word", {"-yes"}}};
const Existing existing_kinds[] = {Existing::nothing, Existing::file, Existing::directory};

class ExistingOutput : public PlanetTreeTest,
                       public ::testing::WithParamInterface<std::tuple<StandingAnswer, Existing>> {};

TEST_P(ExistingOutput, DecidedWithoutTerminal) {
  const auto& [answer, existing] = GetParam();
  write_tile(tree.in_elev("/t.elv"), tile_header(-16, 3, 2));
  const fs::path output = tree.in_elev("/t.png");
  const std::vector<std::uint8_t> old_bytes {'o', 'l', 'd'};
  if (existing == Existing::file) write_bytes(output, old_bytes);
  if (existing == Existing::directory) fs::create_directory(output);

  std::vector<std::string> arguments {"planet", "Elev", "/t.elv", "-vv"};
  arguments.insert(arguments.end(), answer.options.begin(), answer.options.end());
  const ProcessResult result = run_morvet(tree.base(), arguments, closed_input());

  const bool asks = existing == Existing::file && answer.options.empty();
  // The answer matters only for an existing file: -y0 with nothing or a folder at the output still
  // goes on to convert.
  const bool converts = existing != Existing::file || answer.options == std::vector<std::string> {"-y"} ||
                        answer.options == std::vector<std::string> {"-yes"};
  std::string expected = "Using dynamic range\n/t.png\n";
  if (asks) expected += no_console_warning;
  // The header report comes before the write error, so the tile has been read by the time the
  // folder gets in the way. Error 21 is EISDIR.
  if (converts && existing == Existing::directory) {
    expected += std::string(test_tile_header_report) + "error: unable to write file " + output.string() + ", error 21\n";
  } else if (converts) {
    expected += test_tile_exported(output.string());
  }
  EXPECT_EQ(result.out, expected) << result;
  EXPECT_EQ(result.exit_status, existing == Existing::directory ? 255 : 0);

  // "placed" is expected where the old bytes must still be there, after a refusal and after an
  // unanswered question alike.
  const char* outcome = existing == Existing::directory ? "directory" : converts ? "exported" : "placed";
  EXPECT_EQ(export_outcome(output, old_bytes), outcome);
  // t.png is in the list in every case, as the export, the old file or the folder; the .hdr file
  // comes only with a finished export.
  std::vector<std::string> names {"t.elv", "t.png"};
  // Compared through a std::string, since == on two char pointers would compare addresses.
  if (outcome == std::string("exported")) names.push_back("t.png.hdr");
  EXPECT_EQ(names_in(tree.elev()), names) << "a failed or refused write left something behind";
}

// Builds names such as yes_word_directory. GoogleTest requires them to be unique and made of
// letters, digits and underscores.
std::string existing_output_name(const ::testing::TestParamInfo<std::tuple<StandingAnswer, Existing>>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + ::testing::PrintToString(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Answers, ExistingOutput,
                         ::testing::Combine(::testing::ValuesIn(standing_answers), ::testing::ValuesIn(existing_kinds)),
                         existing_output_name);

// A symlink at the output path is asked about like a file, whatever it points
// to: outputs are renamed into place, so a yes replaces the link itself, and
// without an answer the link must survive untouched.
TEST_F(PlanetTreeTest, SymlinkAtOutputIsAskedAbout) {
  const fs::path folder = tree.base() / "elsewhere";
  fs::create_directory(folder);
  write_bytes(folder / "old.png", {'o', 'l', 'd'});
  // A file, a folder and a target that does not exist. If links were followed, the last would look
  // like a free path, and the folder would be treated like a real one, for which no question is
  // asked.
  const fs::path targets[] = {folder / "old.png", folder, tree.base() / "nowhere"};
  for (const fs::path& target : targets) {
    SCOPED_TRACE(target.string());
    write_tile(tree.in_elev("/t.elv"), tile_header(-16, 3, 2));
    const fs::path output = tree.in_elev("/t.png");
    // create_symlink fails if something is already at the path, and the previous pass leaves an
    // exported file there. In the first pass the path is empty and remove does nothing.
    fs::remove(output);
    fs::remove(tree.in_elev("/t.png.hdr"));
    fs::create_symlink(target, output);

    ProcessResult result = run_morvet(tree.base(), {"planet", "Elev", "/t.elv"}, closed_input());
    EXPECT_EQ(result.out, "/t.png\n" + std::string(no_console_warning)) << result;
    // Keeping the old output is not a failure, so the status is 0.
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(fs::is_symlink(output));
    EXPECT_EQ(fs::read_symlink(output), target);

    result = run_morvet(tree.base(), {"planet", "Elev", "/t.elv", "-y"}, closed_input());
    EXPECT_EQ(result.out, "/t.png\n") << result;
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_FALSE(fs::is_symlink(output));
    EXPECT_EQ(export_outcome(output), "exported");
    EXPECT_EQ(export_outcome(folder / "old.png", {'o', 'l', 'd'}), "placed") << "the link's target was written";
  }
}

// The question must come from the terminal: answers waiting on standard
// input are never taken, whatever they say.
TEST_F(PlanetTreeTest, NoTerminalNeverReadsStandardInput) {
  // Two files, so that the run meets a second question after the first; the warning is expected
  // for each.
  for (const char* name : {"/a", "/b"}) {
    write_tile(tree.in_elev(std::string(name) + ".elv"), tile_header(-16, 3, 2));
    write_bytes(tree.in_elev(std::string(name) + ".png"), {'o', 'l', 'd'});
  }
  const ProcessResult result =
      run_morvet(tree.base(), {"planet", "Elev", "/a.elv", "/b.elv", "-vv"}, text_input("A\nY\ny\n"));
  EXPECT_EQ(result.out, "Using dynamic range\n/a.png\n" + std::string(no_console_warning) + "/b.png\n" +
                            std::string(no_console_warning))
      << result;
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(export_outcome(tree.in_elev("/a.png"), {'o', 'l', 'd'}), "placed");
  EXPECT_EQ(export_outcome(tree.in_elev("/b.png"), {'o', 'l', 'd'}), "placed");
}

TEST_F(PlanetTreeTest, StopwatchLineEndsEveryCompleteRun) {
  write_tile(tree.in_elev("/a.elv"), tile_header(-16, 3, 2));
  write_tile(tree.in_elev("/b.elv"), tile_header(-16, 3, 2));
  ProcessResult result = run_morvet(tree.base(), {"planet", "Elev", "-w", "/a.elv"});
  // "/a.png" and its newline are 7 characters, and the rest goes to the time check. Stopping on a
  // mismatch keeps substr(7) from throwing on shorter output.
  ASSERT_EQ(result.out.substr(0, 7), "/a.png\n") << result;
  EXPECT_TRUE(is_elapsed_time_line(result.out.substr(7))) << result;
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(export_outcome(tree.in_elev("/a.png")), "exported");

  // A failed entry does not stop the run, so the time is still reported.
  result = run_morvet(tree.base(), {"planet", "Elev", "/missing.elv", "/b.elv", "-w"});
  // The error line contains the temporary folder's path, so the place to cut is measured from the
  // expected text instead of being a fixed number.
  const std::string before = "error: unable to open file " + tree.elev().string() + "/missing.elv, error 2\n/b.png\n";
  EXPECT_EQ(result.out.substr(0, before.size()), before) << result;
  EXPECT_TRUE(is_elapsed_time_line(result.out.substr(before.size()))) << result;
  EXPECT_EQ(result.exit_status, 255);
  EXPECT_EQ(export_outcome(tree.in_elev("/b.png")), "exported");
}

}  // namespace
}  // namespace morvet::test_support
