// The two output streams of the real binary: their lines in order when both
// go to one log, and a standard output that cannot be written.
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

// A PNG signature and a header chunk whose checksum is wrong: libpng says so
// on standard error, the tool on standard output.
std::vector<std::uint8_t> png_with_bad_header_crc() {
  const std::string bytes("\x89PNG\r\n\x1a\n"
                          "\0\0\0\x0dIHDR\0\0\0\x02\0\0\0\x02\x08\0\0\0\0"
                          "BAD!",
                          33);
  return {bytes.begin(), bytes.end()};
}

class OneLog : public PlanetTreeTest, public ::testing::WithParamInterface<const char*> {};

// As "> log 2>&1": standard output goes to a pipe, fully buffered, so its
// lines must be flushed before libpng's message is written.
TEST_P(OneLog, LibpngMessageStandsWithItsEntry) {
  write_tile(tree.in_elev("/a.elv"), tile_header(-16, 3, 2));
  write_bytes(tree.in_elev("/bad.png"), png_with_bad_header_crc());
  write_tile(tree.in_elev("/c.elv"), tile_header(-16, 3, 2));
  const ProcessResult result =
      run_morvet_routed(tree.base(), {"planet", "Elev", "/a.elv", "/bad.png", "/c.elv", GetParam()}, {"", true});
  // The entry's error line is its line; libpng's words follow it.
  EXPECT_EQ(result.out, "/a.png\n"
                        "error: unable to read PNG file " + tree.in_elev("/bad.png").string() + "\n"
                        "libpng error: IHDR: CRC error\n"
                        "/c.png\n")
      << result;
  EXPECT_EQ(result.exit_status, 255);
  EXPECT_EQ(export_outcome(tree.in_elev("/c.png")), "exported");
}

// A height-map in the middle of a list with a damaged ancillary chunk
// imports, with libpng's warning right after the line of its entry: before
// it, a reader of the log would give the warning to the entry above.
TEST_P(OneLog, LibpngWarningFollowsTheLineOfItsEntry) {
  const std::vector<std::string> names = {"a", "b", "c", "d", "e"};
  std::vector<std::string> tiles = {"planet", "Elev"};
  std::vector<std::string> images = {"planet", "Elev", "-y", GetParam()};
  for (const std::string& name : names) {
    write_tile(tree.in_elev("/" + name + ".elv"), tile_header(-16, 3, 2));
    tiles.push_back("/" + name + ".elv");
    images.push_back("/" + name + ".png");
  }
  ASSERT_EQ(run_morvet(tree.base(), tiles).exit_status, 0);
  // A tIME chunk whose checksum is wrong, right after the header chunk.
  std::vector<std::uint8_t> png = read_bytes(tree.in_elev("/c.png"));
  const std::uint8_t damaged[] = {0, 0, 0, 7, 't', 'I', 'M', 'E', 7, 0xe8, 1, 2, 3, 4, 5, 0, 0, 0, 0};
  png.insert(png.begin() + 33, std::begin(damaged), std::end(damaged));
  write_bytes(tree.in_elev("/c.png"), png);
  const ProcessResult result = run_morvet_routed(tree.base(), images, {"", true});
  EXPECT_EQ(result.out, "/a.elv\n/b.elv\n/c.elv\nlibpng warning: tIME: CRC error\n/d.elv\n/e.elv\n") << result;
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(tile_summary(tree.in_elev("/c.elv")), "ELE 3x2 type -16");
}

INSTANTIATE_TEST_SUITE_P(Jobs, OneLog, ::testing::Values("-j1", "-j2", "-j4"),
                         [](const auto& info) { return std::string(info.param + 1); });

struct FullOutputCase : test_support::NamedCase {
  std::vector<std::string> arguments;
  bool exported;  // the tile /a.elv is still converted
  int missing = 0;  // entries added that fail, each with a line
};

const FullOutputCase full_output_cases[] = {
    {"conversion", {"planet", "Elev", "/a.elv"}, true},
    // Far more than a buffer of output: writes fail long before the end.
    {"long_log", {"planet", "Elev", "/a.elv"}, true, 500},
    {"version", {"--version"}, false},
    {"help", {"--help"}, false},
    {"argument_error", {"planet", "elev", "/a.elv"}, false},
};

class FullStandardOutput : public PlanetTreeTest, public ::testing::WithParamInterface<FullOutputCase> {};

TEST_P(FullStandardOutput, OneMessageOnStandardErrorAndFailure) {
  const FullOutputCase& c = GetParam();
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  write_tile(tree.in_elev("/a.elv"), tile_header(-16, 3, 2));
  std::vector<std::string> arguments = c.arguments;
  for (int i = 0; i < c.missing; ++i) arguments.push_back("/missing/" + std::to_string(i) + ".elv");
  const ProcessResult result = run_morvet_routed(tree.base(), arguments, {"/dev/full", false});
  // ENOSPC, the error every write to /dev/full gives.
  EXPECT_EQ(result.err, "error: unable to write standard output, error 28\n") << result;
  EXPECT_EQ(result.exit_status, 255);
  EXPECT_EQ(export_outcome(tree.in_elev("/a.png")), c.exported ? "exported" : "absent");
}

INSTANTIATE_TEST_SUITE_P(Runs, FullStandardOutput, ::testing::ValuesIn(full_output_cases),
                         test_support::case_name);

}  // namespace
}  // namespace morvet::test_support
