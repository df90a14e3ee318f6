// "morvet --version" and "morvet --help" through the real binary, and the
// command lines that merely contain the text and must keep their old meaning.
#include <gtest/gtest.h>

#include <png.h>

#include <string>
#include <vector>

#include "support/case_names.h"
#include "support/expected_text.h"
#include "support/planet_tree.h"
#include "support/run_process.h"

namespace morvet::test_support {
namespace {

// Both macros must expand to string literals, since the expected line is joined from adjacent
// literals at compile time. The libpng version is therefore the one in the png.h this test was
// built with. The empty name list shows that the run left nothing in the folder.
TEST(Version, PrintsProgramAndLibpngVersionAndSucceeds) {
  TemporaryFolder folder;
  const ProcessResult result = run_morvet(folder.path(), {"--version"}, closed_input());
  EXPECT_EQ(result.out, "morvet " MORVET_TEST_VERSION " (libpng " PNG_LIBPNG_VER_STRING ")\n") << result;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_status, 0) << result;
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{});
}

// The usage text alone does not prove success: several NotVersion cases expect the same text with
// status 255, so the status of 0 is what sets a real request for help apart.
TEST(Help, PrintsUsageOnStandardOutputAndSucceeds) {
  TemporaryFolder folder;
  const ProcessResult result = run_morvet(folder.path(), {"--help"}, closed_input());
  EXPECT_EQ(result.out, usage_text) << result;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_status, 0) << result;
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{});
}

struct NotVersionCase : test_support::NamedCase {
  std::vector<std::string> arguments;
  std::string out;  // "{base}" stands for the temporary folder
};

// A lone argument that is not an exact match gets the usage text. Among several arguments the
// position decides: the first is the planet root and the second the layer, so "--version", "Elev",
// "/a.elv" looks for {base}/--version/Elev/a.elv.
const NotVersionCase not_version_cases[] = {
    {"longer", {"--versions"}, std::string(usage_text)},
    {"single_dash", {"-version"}, std::string(usage_text)},
    {"other_case", {"--VERSION"}, std::string(usage_text)},
    {"trailing_space", {"--version "}, std::string(usage_text)},
    {"as_planet_root", {"--version", "Elev", "/a.elv"},
     "error: unable to open file {base}/--version/Elev/a.elv, error 2\n"},
    {"as_layer", {"planet", "--version"}, with_usage("error: unknown layer '--version'\n")},
    {"among_options", {"planet", "Elev", "/a.elv", "--version"},
     "error: unable to open file {base}/planet/Elev/a.elv, error 2\n"},
    {"help_as_planet_root", {"--help", "Elev", "/a.elv"},
     "error: unable to open file {base}/--help/Elev/a.elv, error 2\n"},
    {"help_as_layer", {"planet", "--help"}, with_usage("error: unknown layer '--help'\n")},
    {"help_among_options", {"planet", "Elev", "/a.elv", "--help"},
     "error: unable to open file {base}/planet/Elev/a.elv, error 2\n"},
};

// PlanetTreeTest already brings the gtest base class, so the parameter comes through
// WithParamInterface; TestWithParam would add a second one.
class NotVersion : public PlanetTreeTest, public ::testing::WithParamInterface<NotVersionCase> {};

TEST_P(NotVersion, KeepsItsOldMeaning) {
  const NotVersionCase& c = GetParam();
  std::string expected = c.out;
  // The folder is known only at run time, so the table holds a placeholder of 6 characters. Rows
  // without it are compared as they stand.
  if (const auto at = expected.find("{base}"); at != std::string::npos) expected.replace(at, 6, tree.base());
  const ProcessResult result = run_morvet(tree.base(), c.arguments);
  EXPECT_EQ(result.out, expected) << result;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_status, 255) << result;
}

INSTANTIATE_TEST_SUITE_P(Arguments, NotVersion, ::testing::ValuesIn(not_version_cases),
                         test_support::case_name);

}  // namespace
}  // namespace morvet::test_support
