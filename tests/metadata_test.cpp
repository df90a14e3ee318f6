/*
 * Checks the record that travels with a height-map PNG: its one-line text form, where it is stored
 * and looked for in each mode, and the bounds that follow from a tile's path. Tests build a record
 * or edit the shared example line, send it through the formatter and parser or through look_up,
 * then compare fields, bit patterns or report text exactly. The tables copy the example and the
 * strings made from it during static initialization, so those strings must stay defined above the
 * tables. The locale test changes process-wide state and has to put the "C" locale back before it
 * asserts.
 */
#include "metadata/tile_metadata.h"

#include <gtest/gtest.h>

#include <bit>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <tuple>

#include "driver/reports.h"
#include "support/case_names.h"
#include "support/folders.h"
#include "support/text_edit.h"

namespace morvet {
namespace {

using test_support::replaced;

namespace fs = std::filesystem;

// Radians per degree. Records hold bounds in radians in memory and in degrees in text, so expected
// values here are degree numbers times this constant. Exact comparisons depend on multiplying by
// it; dividing by 57.29577951308232 instead could differ in the last bit.
constexpr double degree = 0.017453292519943295;

// Large enough for any padding the tests write.
constexpr ImageSize any_size {1u << 20, 1u << 20};

// A lookup and the lines the driver words for it at `verbosity`.
struct ReportedLookup : MetadataLookup {
  std::string report;
};

// The PNG path leads to the side file, while the entry names the tile's place on the planet; tests
// vary the two independently. The image size limits the padding a record may claim.
ReportedLookup look_up(MetadataMode mode, const std::string& comment, const std::string& png_path,
                       const std::string& entry, ImageSize image, int verbosity) {
  // Aggregate initialization: the first initializer fills the base with the lookup, the second
  // leaves the report empty. The report is set afterwards because its wording is derived from the
  // finished lookup.
  ReportedLookup looked {load_tile_metadata(mode, comment, png_path, entry, image), {}};
  looked.report = metadata_lookup_report(looked, mode, comment, entry, verbosity);
  return looked;
}

// A complete valid record in the exact form the formatter writes. The parse cases edit it by
// searching for pieces such as "scale=1 " with the trailing blank, and one case cuts the last
// three characters to remove "-90", so a change to this text has to be followed through the
// tables.
const std::string example =
    "vmin=-120 vmax=850 scale=1 offset=0 type=-16 padding=1x1 colormap=2 smin=-120 emin=-120 smean=312.5 "
    "emean=312.5 smax=850 emax=850 latmin=+0 latmax=+90 lngmin=-180 lngmax=-90";

// Swaps each blank for a separator of any length. An empty separator joins the fields, so
// "vmin=-120 vmax=850" becomes "vmin=-120vmax=850".
std::string every_blank_as(std::string text, const std::string& separator) {
  std::string out;
  for (char c : text) out += c == ' ' ? separator : std::string(1, c);
  return out;
}

// ---- text form -----------------------------------------------------------

TEST(MetadataText, FormatsTheRecordOnOneLine) {
  TileMetadata record;
  record.vmin = -120;
  record.vmax = 850;
  record.scale = 1;
  record.offset = 0;
  record.type = -16;
  record.padding_x = 1;
  record.padding_y = 1;
  record.colormap = Colormap::HueValue16;
  record.smin = record.emin = -120;
  record.smean = record.emean = 312.5;
  record.smax = record.emax = 850;
  record.latmin = 0;
  // Given in radians but expected as "+90" in the text, so the conversion to degrees must land on
  // 90 exactly at 17 digits. The zero of latmin likewise has to come out with its sign, as "+0".
  record.latmax = 90 * degree;
  record.lngmin = -180 * degree;
  record.lngmax = -90 * degree;
  EXPECT_EQ(format_tile_metadata(record), example);
}

// Same kind of value for NaN (sign kept), bit for bit for everything else.
void expect_same_double(double actual, double expected, const char* field) {
  // NaN never equals itself, and the text "nan" carries no payload bits, so only its sign can
  // survive. Comparing bits for the other values also tells -0 from +0, which == would treat as
  // equal.
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << field;
    EXPECT_EQ(std::signbit(actual), std::signbit(expected)) << field;
  } else {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(actual), std::bit_cast<std::uint64_t>(expected))
        << field << ": " << actual << " != " << expected;
  }
}

// The record as the C library's printf writes it in the "C" locale: the
// text every earlier height-map carries.
std::string printf_text(const TileMetadata& r) {
  char text[1024];
  // 17 significant digits are enough to restore any double exactly. The plus flag on the four
  // bounds forces a sign on positive values and zero. Twelve doubles of at most 24 characters or
  // so, plus the integers and keys, stay well within the buffer.
  std::snprintf(text, sizeof text,
                "vmin=%d vmax=%d scale=%.17g offset=%.17g type=%d padding=%dx%d colormap=%d smin=%.17g emin=%.17g "
                "smean=%.17g emean=%.17g smax=%.17g emax=%.17g latmin=%+.17g latmax=%+.17g lngmin=%+.17g lngmax=%+.17g",
                r.vmin, r.vmax, r.scale, r.offset, r.type, r.padding_x, r.padding_y, static_cast<int>(r.colormap), r.smin, r.emin,
                r.smean, r.emean, r.smax, r.emax, r.latmin * 57.29577951308232, r.latmax * 57.29577951308232,
                r.lngmin * 57.29577951308232, r.lngmax * 57.29577951308232);
  return text;
}

TEST(MetadataText, RandomRecordsReadBackBitForBit) {
  // The fixed seed makes a failing record come back on each run, since the standard fixes the
  // sequence of this generator.
  std::mt19937_64 random(20240611);
  // Takes a random 64-bit pattern as a double, so the statistics also meet NaNs with payloads,
  // infinities, subnormals and very large or small exponents.
  const auto any_double = [&] { return std::bit_cast<double>(random()); };
  const auto any_int = [&] { return static_cast<std::int32_t>(random()); };
  // Scale, offset and bounds must be finite, in degrees and in radians.
  const auto any_finite = [&] {
    // Draws again until the value is usable. A double above about 3.1e306 would overflow to
    // infinity when multiplied by 57.29577951308232, and the parser refuses an infinite bound; the
    // limit of 1e300 keeps well below that.
    for (;;)
      if (const double x = any_double(); std::isfinite(x) && std::abs(x) < 1e300) return x;
  };
  for (int i = 0; i < 2000; ++i) {
    TileMetadata r;
    r.vmin = any_int();
    r.vmax = any_int();
    // Only the types and colormaps a record may hold.
    const std::int32_t types[] = {-16, -15, -8, 8, 12, 15};
    r.type = types[random() % std::size(types)];
    // Masking the sign bit leaves 0 to 2147483647, because a record with negative padding would
    // not read back.
    r.padding_x = any_int() & 0x7FFFFFFF;
    r.padding_y = any_int() & 0x7FFFFFFF;
    r.colormap = static_cast<Colormap>(random() % 3);
    // The six statistics may be NaN or infinite and still make a valid record. The six fields on
    // the next line may not, so they draw from the finite generator.
    for (double* field : {&r.smin, &r.emin, &r.smean, &r.emean, &r.smax, &r.emax}) *field = any_double();
    for (double* field : {&r.scale, &r.offset, &r.latmin, &r.latmax, &r.lngmin, &r.lngmax}) *field = any_finite();
    const std::string text = format_tile_metadata(r);
    // Compares the text before parsing it: a formatter and parser that shared the same deviation
    // would still agree with each other in the round trip below.
    EXPECT_EQ(text, printf_text(r));
    const std::optional<TileMetadata> back = parse_tile_metadata(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->vmin, r.vmin);
    EXPECT_EQ(back->vmax, r.vmax);
    EXPECT_EQ(back->type, r.type);
    EXPECT_EQ(back->padding_x, r.padding_x);
    EXPECT_EQ(back->padding_y, r.padding_y);
    EXPECT_EQ(back->colormap, r.colormap);
    expect_same_double(back->scale, r.scale, "scale");
    expect_same_double(back->offset, r.offset, "offset");
    expect_same_double(back->smin, r.smin, "smin");
    expect_same_double(back->emin, r.emin, "emin");
    expect_same_double(back->smean, r.smean, "smean");
    expect_same_double(back->emean, r.emean, "emean");
    expect_same_double(back->smax, r.smax, "smax");
    expect_same_double(back->emax, r.emax, "emax");
    // Bounds travel as degrees: the degree value itself must come back exactly.
    expect_same_double(back->latmin, r.latmin * 57.29577951308232 * degree, "latmin");
    // Expected values repeat the trip through degrees instead of using the original radians,
    // because the two multiplications may change the last bits.
    expect_same_double(back->latmax, r.latmax * 57.29577951308232 * degree, "latmax");
    expect_same_double(back->lngmin, r.lngmin * 57.29577951308232 * degree, "lngmin");
    expect_same_double(back->lngmax, r.lngmax * 57.29577951308232 * degree, "lngmax");
  }
}

// A locale whose decimal separator is a comma, for the calling process; the
// system's locale sources are compiled into `folder` when it has none
// installed. False when neither works here.
bool use_decimal_comma_locale(const std::string& folder) {
  // Tries installed locales first. A failed setlocale returns null and leaves the current locale
  // as it was, so the loop can simply go on to the next name.
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"})
    if (std::setlocale(LC_ALL, name) != nullptr) return true;
  const std::string command = "localedef -i de_DE -f UTF-8 '" + folder + "/de_DE.UTF-8' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return false;
  ::setenv("LOCPATH", folder.c_str(), 1);
  // LOCPATH makes the C library look for compiled locales in the folder. The result is kept in a
  // variable so that the environment is restored whether or not the locale could be set.
  const bool set = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  ::unsetenv("LOCPATH");
  return set;
}

// A host program (an editor plug-in, a binding) may run with a decimal
// comma; the records it writes and reads must stay those of every other host.
TEST(MetadataText, DecimalCommaHostWritesRecordsThatReadBack) {
  // The three values set below are exact binary fractions, so they can be compared with == after
  // reading back, and each one has a decimal separator in its text.
  TileMetadata r = default_tile_metadata("/07/000005/000005.png");
  r.scale = 0.25;
  r.offset = -1234.5;
  r.smean = r.emean = 312.03125;
  // Written before the locale changes, this text is the reference for the host's output and also
  // the input that the host has to parse.
  const std::string c_text = format_tile_metadata(r);

  test_support::TemporaryFolder folder;
  if (!use_decimal_comma_locale(folder.file(""))) GTEST_SKIP() << "no locale with a decimal comma on this machine";
  // The probe shows that printf really uses a comma under the chosen locale. Without it, the test
  // would pass on a locale that changes nothing.
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  const std::string host_text = format_tile_metadata(r);
  const std::optional<TileMetadata> back = parse_tile_metadata(c_text);
  // Goes back to "C" before the assertions: a failing ASSERT returns at once and would leave the
  // comma locale active for the tests that run after this one.
  std::setlocale(LC_ALL, "C");

  ASSERT_STREQ(probe, "1,5") << "the locale does not use a decimal comma";
  EXPECT_EQ(host_text, c_text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->scale, 0.25);
  EXPECT_EQ(back->offset, -1234.5);
  EXPECT_EQ(back->smean, 312.03125);
  EXPECT_EQ(back->latmin, r.latmin * 57.29577951308232 * degree);
}

// The mean of a modification tile without a counted sample is not a
// number, and the record carries it; bounds must be finite (see the parse
// cases).
TEST(MetadataText, NonFiniteStatisticsKeepTheirKind) {
  TileMetadata r;
  // The parser refuses a type outside its accepted set, 0 among them, so the record needs a valid
  // type to read back.
  r.type = -16;
  r.smin = std::nan("");
  r.emin = -std::nan("");
  r.smean = INFINITY;
  r.emean = -INFINITY;
  const std::string text = format_tile_metadata(r);
  // The blanks around the pattern pin each value as a whole field, so a longer spelling such as
  // "nan(...)" would not match.
  EXPECT_NE(text.find(" smin=nan emin=-nan smean=inf emean=-inf "), std::string::npos) << text;
  const std::optional<TileMetadata> back = parse_tile_metadata(text);
  ASSERT_TRUE(back);
  expect_same_double(back->smin, r.smin, "smin");
  expect_same_double(back->emin, r.emin, "emin");
  expect_same_double(back->smean, r.smean, "smean");
  expect_same_double(back->emean, r.emean, "emean");
}

struct ParseCase : test_support::NamedCase {
  std::string text;
  bool valid;
  // Rows that expect a refusal leave both numbers out, since the test returns before it looks at
  // them.
  std::int32_t vmin = 0;  // checked when valid
  std::int32_t vmax = 0;
};

enum class Source { text, side_file };

class MetadataParse : public testing::TestWithParam<std::tuple<ParseCase, Source>> {};

// The same table runs through the text and a side file.
TEST_P(MetadataParse, AcceptsExactlyTheCompleteRecords) {
  const auto& [c, source] = GetParam();
  std::optional<TileMetadata> record;
  if (source == Source::text) {
    record = parse_tile_metadata(c.text);
  } else {
    test_support::TemporaryFolder folder;
    // Only the side file is created. The PNG it belongs to does not exist, so the lookup has to
    // work from the path alone.
    folder.put("x.png.hdr", c.text);
    // Mode 0 without a comment takes the side file or nothing.
    record = look_up(MetadataMode::comment_and_file, "", folder.file("x.png"), "/05/0/0.png", any_size, 0)
                 .record;
  }
  // In mode 0 with an empty comment a refused side file gives no record rather than defaults,
  // which is what lets one expected flag serve both sources.
  ASSERT_EQ(record.has_value(), c.valid) << c.text;
  if (!c.valid) return;
  EXPECT_EQ(record->vmin, c.vmin);
  EXPECT_EQ(record->vmax, c.vmax);
  // The last value read proves the whole line was walked.
  EXPECT_DOUBLE_EQ(record->lngmax, -90 * degree);
}

// vmin and vmax may be written as real numbers and are cut toward zero before the range check:
// 2147483647.9 gives 2147483647 and is valid, while -2147483649 is refused. The type takes no
// fraction. Blanks between fields may be line breaks, several characters or absent, but one before
// the first key or inside the padding pair breaks the record.
const ParseCase parse_cases[] = {
    {"example", example, true, -120, 850},
    {"vmin_fraction_truncated", replaced(example, "vmin=-120 ", "vmin=-120.9 "), true, -120, 850},
    {"vmin_exponent", replaced(example, "vmin=-120 ", "vmin=5e2 "), true, 500, 850},
    {"vmax_fraction_truncated", replaced(example, "vmax=850 ", "vmax=+850.99 "), true, -120, 850},
    {"range_at_32_bit_ends", replaced(replaced(example, "vmin=-120 ", "vmin=-2147483648.9 "), "vmax=850 ",
                                      "vmax=2147483647.9 "),
     true, INT32_MIN, INT32_MAX},
    {"vmin_below_32_bits", replaced(example, "vmin=-120 ", "vmin=-2147483649 "), false},
    {"vmax_above_32_bits", replaced(example, "vmax=850 ", "vmax=1e10 "), false},
    {"vmin_nan", replaced(example, "vmin=-120 ", "vmin=nan "), false},
    {"vmax_infinite", replaced(example, "vmax=850 ", "vmax=1e999 "), false},
    {"type_above_32_bits", replaced(example, "type=-16 ", "type=2147483648 "), false},
    {"padding_far_out_of_range", replaced(example, "padding=1x1", "padding=1x99999999999999999999"), false},
    {"type_with_fraction", replaced(example, "type=-16 ", "type=-16.5 "), false},
    {"cut_before_lngmax", example.substr(0, example.find(" lngmax")), false},
    {"lngmax_without_value", example.substr(0, example.size() - 3), false},
    {"empty", "", false},
    {"line_breaks_as_separators", every_blank_as(example, "\n"), true, -120, 850},
    {"crlf_and_tabs_as_separators", every_blank_as(example, "\r\n\t "), true, -120, 850},
    {"no_separators", every_blank_as(example, ""), true, -120, 850},
    {"leading_blank", " " + example, false},
    {"blank_inside_padding", replaced(example, "padding=1x1", "padding=1 x1"), false},
    {"blank_after_key", replaced(example, "colormap=2", "colormap= 2"), true, -120, 850},
    {"key_in_other_case", replaced(example, "scale=", "Scale="), false},
    {"trailing_text_ignored", example + " more=1\nand another line", true, -120, 850},
    // Types whose samples the converters read as the file does, and no others.
    {"type_8", replaced(example, "type=-16 ", "type=8 "), true, -120, 850},
    {"type_15", replaced(example, "type=-16 ", "type=15 "), true, -120, 850},
    {"type_minus_8", replaced(example, "type=-16 ", "type=-8 "), true, -120, 850},
    {"type_16", replaced(example, "type=-16 ", "type=16 "), false},
    {"type_minus_17", replaced(example, "type=-16 ", "type=-17 "), false},
    {"type_7", replaced(example, "type=-16 ", "type=7 "), false},
    {"type_minus_24", replaced(example, "type=-16 ", "type=-24 "), false},
    {"type_0", replaced(example, "type=-16 ", "type=0 "), false},
    {"colormap_0", replaced(example, "colormap=2", "colormap=0"), true, -120, 850},
    {"colormap_3", replaced(example, "colormap=2", "colormap=3"), false},
    {"colormap_minus_1", replaced(example, "colormap=2", "colormap=-1"), false},
    // Every sample and bound is computed from these.
    {"scale_nan", replaced(example, "scale=1 ", "scale=nan "), false},
    {"scale_infinite", replaced(example, "scale=1 ", "scale=-inf "), false},
    {"offset_beyond_double", replaced(example, "offset=0 ", "offset=1e400 "), false},
    {"latmin_nan", replaced(example, "latmin=+0 ", "latmin=nan "), false},
    {"latmax_infinite", replaced(example, "latmax=+90 ", "latmax=inf "), false},
    {"lngmin_beyond_double", replaced(example, "lngmin=-180 ", "lngmin=-1e400 "), false},
    {"lngmax_beyond_double", replaced(example, "lngmax=-90", "lngmax=+1e400"), false},
    {"padding_x_negative", replaced(example, "padding=1x1", "padding=-1x1"), false},
    {"padding_y_negative", replaced(example, "padding=1x1", "padding=0x-3"), false},
    {"padding_zero", replaced(example, "padding=1x1", "padding=0x0"), true, -120, 850},
    // Statistics may be anything.
    {"mean_not_a_number", replaced(replaced(example, "smean=312.5 ", "smean=nan "), "emean=312.5 ", "emean=-nan "),
     true, -120, 850},
    {"minimum_infinite", replaced(example, "emin=-120 ", "emin=inf "), true, -120, 850},
};

// Combine runs each row once per source. The source has to be part of the name because test names
// within a suite must be unique.
INSTANTIATE_TEST_SUITE_P(Cases, MetadataParse,
                         testing::Combine(testing::ValuesIn(parse_cases), testing::Values(Source::text, Source::side_file)),
                         [](const auto& param) {
                           return std::string(std::get<0>(param.param).name) +
                                  (std::get<1>(param.param) == Source::text ? "_text" : "_stream");
                         });

// No two numbers on the line are equal, so a value stored in a neighbouring field cannot go
// unnoticed.
TEST(MetadataText, ParsedFieldsLandInTheirPlaces) {
  const std::optional<TileMetadata> r = parse_tile_metadata(
      "vmin=1 vmax=2 scale=0.25 offset=-7 type=8 padding=3x4 colormap=1 smin=10 emin=11 smean=12 emean=13 smax=14 "
      "emax=15 latmin=-45 latmax=+22.5 lngmin=-67.5 lngmax=180");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::tie(r->vmin, r->vmax, r->type, r->padding_x, r->padding_y, r->colormap),
            std::make_tuple(1, 2, 8, 3, 4, Colormap::Hue10));
  EXPECT_EQ(std::tie(r->scale, r->offset, r->smin, r->emin, r->smean, r->emean, r->smax, r->emax),
            std::make_tuple(0.25, -7.0, 10.0, 11.0, 12.0, 13.0, 14.0, 15.0));
  // Exact equality holds because the expected value uses the same single multiplication by the
  // degree constant as the parsed one.
  EXPECT_EQ(r->latmin, -45 * degree);
  EXPECT_EQ(r->latmax, 22.5 * degree);
  EXPECT_EQ(r->lngmin, -67.5 * degree);
  EXPECT_EQ(r->lngmax, 180 * degree);
}

// ---- storing by mode -----------------------------------------------------

struct StoreCase {
  MetadataMode mode;
  bool side_file;
  bool in_comment;
  std::string message;  // at verbosity 2; "%s" stands for the side file's path
};

// Without this overload the test framework would print the struct as raw bytes, including pointers
// inside the string that differ between runs. It is found by argument-dependent lookup, so it must
// stay in the namespace of StoreCase.
void PrintTo(const StoreCase& c, std::ostream* out) { *out << "mode " << static_cast<int>(c.mode); }

class MetadataStore : public testing::TestWithParam<StoreCase> {};

TEST_P(MetadataStore, CommentAndReportFollowTheMode) {
  const StoreCase& c = GetParam();
  // Supplies a path that exists on this machine; the test itself puts nothing into the folder.
  test_support::TemporaryFolder folder;
  const std::string png = folder.file("000003.png");
  const std::string side = folder.file("000003.png.hdr");
  EXPECT_EQ(metadata_side_path(png), side);
  EXPECT_EQ(metadata_comment_text(c.mode, example), c.in_comment ? example : "");
  EXPECT_EQ(uses_side_file(c.mode), c.side_file);
  std::string expected = c.message;
  // Replaces the first "%s" only, two characters long. Messages of modes without a side file have
  // no placeholder and are compared as they stand.
  if (const std::size_t at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, side);
  EXPECT_EQ(metadata_store_report(c.mode, side, example), expected);
}

// In numbers the modes are 0 for both places, 1 for the comment, 2 for the side file and 3 for
// neither. The name of the side file appears in the message only where one is used.
const StoreCase store_cases[] = {
    {MetadataMode::comment_and_file, true, true, "Writing metadata to PNG comment and file '%s': " + example + "\n"},
    {MetadataMode::comment_only, false, true, "Writing metadata to PNG comment: " + example + "\n"},
    {MetadataMode::file_only, true, false, "Writing metadata to file '%s': " + example + "\n"},
    {MetadataMode::none, false, false, "No metadata written\n"},
};
INSTANTIATE_TEST_SUITE_P(Modes, MetadataStore, testing::ValuesIn(store_cases));

// ---- loading by mode -----------------------------------------------------

enum class Found { comment, side_file, defaults, skip };

struct LoadCase : test_support::NamedCase {
  MetadataMode mode;
  std::string comment;
  // An empty string means a side file that exists with no content, which is a different case from
  // no file.
  std::string side_file;  // "-" for none
  int verbosity;
  Found found;
  std::string message;
};

const std::string comment_record = example;  // vmin -120
// Differs from the comment's record in vmin alone, so the vmin that comes back tells which source
// was used: -120 for the comment, 7 for the side file.
const std::string side_record = replaced(example, "vmin=-120 ", "vmin=7 ");
const std::string side_record_by_lines = every_blank_as(side_record, "\n");

class MetadataLoad : public testing::TestWithParam<LoadCase> {};

TEST_P(MetadataLoad, FollowsTheModeRules) {
  const LoadCase& c = GetParam();
  test_support::TemporaryFolder folder;
  const std::string png = folder.file("000003.png");
  if (c.side_file != "-") folder.put("000003.png.hdr", c.side_file);

  const ReportedLookup lookup =
      look_up(c.mode, c.comment, png, "/05/000000/000000.png", any_size, c.verbosity);
  EXPECT_EQ(lookup.report, c.message);
  const std::optional<TileMetadata>& record = lookup.record;

  ASSERT_EQ(record.has_value(), c.found != Found::skip);
  // Has to come before the array access below: skip is the fourth enumerator, and the array has
  // three elements.
  if (!record) return;
  // Indexed by Found, so the order must match its enumerators: comment, side file, defaults.
  // -32768 is the vmin of the default record.
  const std::int32_t expected_vmin[] = {-120, 7, -32768};
  EXPECT_EQ(record->vmin, expected_vmin[static_cast<int>(c.found)]);
  // Every source is in tile units: radians.
  EXPECT_NEAR(record->latmax, M_PI / 2, 1e-15);
}

const std::string default_because = "Using default tile info, because metainfo missing/corrupt: ";
const std::string mode0_skip =
    "Metadata mode 0 is selected, but no PNG comment and no metadata file present, skipping..\n";

// Mode 0 falls from comment to side file and then gives up, and says so even at verbosity 0. Modes
// 1 and 2 look in one place and fall back to defaults, which is reported from verbosity 1 on. The
// quoted text is the comment in mode 1; in mode 2 it is empty even when the PNG has a comment.
const LoadCase load_cases[] = {
    {"m0_comment_first", MetadataMode::comment_and_file, comment_record, side_record, 2, Found::comment, ""},
    {"m0_side_file_when_comment_is_no_record", MetadataMode::comment_and_file, "junk", side_record, 2,
     Found::side_file, ""},
    {"m0_side_file_by_lines", MetadataMode::comment_and_file, "", side_record_by_lines, 0, Found::side_file, ""},
    {"m0_neither_skips_even_quietly", MetadataMode::comment_and_file, "", "-", 0, Found::skip, mode0_skip},
    {"m0_broken_side_file_skips", MetadataMode::comment_and_file, "junk", side_record.substr(0, 50), 0, Found::skip,
     mode0_skip},
    {"m1_comment", MetadataMode::comment_only, comment_record, side_record, 1, Found::comment, ""},
    {"m1_never_reads_side_file", MetadataMode::comment_only, "", side_record, 1, Found::defaults,
     default_because + "''\n"},
    {"m1_names_the_bad_comment", MetadataMode::comment_only, "junk", "-", 1, Found::defaults,
     default_because + "'junk'\n"},
    {"m1_quiet_at_verbosity_0", MetadataMode::comment_only, "junk", "-", 0, Found::defaults, ""},
    {"m2_side_file", MetadataMode::file_only, comment_record, side_record, 0, Found::side_file, ""},
    {"m2_missing_side_file", MetadataMode::file_only, comment_record, "-", 1, Found::defaults,
     default_because + "''\n"},
    {"m2_empty_side_file", MetadataMode::file_only, "", "", 1, Found::defaults, default_because + "''\n"},
    {"m3_ignores_both", MetadataMode::none, comment_record, side_record, 1, Found::defaults,
     "Using default tile info\n"},
    {"m3_quiet_at_verbosity_0", MetadataMode::none, "", "-", 0, Found::defaults, ""},
};
INSTANTIATE_TEST_SUITE_P(Cases, MetadataLoad, testing::ValuesIn(load_cases),
                         [](const auto& param) { return std::string(param.param.name); });

// A record bound a few ulps from the bound of the tile's place is the
// place's bound that lost its last bits on the way through degrees.
struct SnapCase : test_support::NamedCase {
  int ulps;           // how far the written bounds lie from the place's
  const char* entry;  // where the image lies
  bool snapped;
};

// Moves to the next representable double once per step, upward for positive counts and downward
// for negative ones; 0 returns the value unchanged. At most one of the loops runs. Starting from
// zero would give tiny subnormals, so the count means a small relative distance only for nonzero
// values.
double stepped(double value, int ulps) {
  for (; ulps > 0; --ulps) value = std::nextafter(value, INFINITY);
  for (; ulps < 0; ++ulps) value = std::nextafter(value, -INFINITY);
  return value;
}

class MetadataBoundSnap : public testing::TestWithParam<SnapCase> {};

TEST_P(MetadataBoundSnap, PlaceBoundsReplaceNearbyRecordBounds) {
  const SnapCase& c = GetParam();
  // Level 6, row 0, column 5: a quarter to a half pi each, none of them 0.
  const TileMetadata place = default_tile_metadata("/06/000000/000005.png");
  // Level 6 tiles span 45 degrees. Row 0 covers latitude 45 to 90 and column 5 longitude -180 + 5
  // * 45 = 45 to 90, which is a quarter to a half pi on both axes.
  ASSERT_DOUBLE_EQ(place.latmin, M_PI / 4);
  TileMetadata written = place;
  // For a positive count the lower bounds move up and the upper bounds move down, so errors in
  // both directions are tried in one case.
  written.latmin = stepped(place.latmin, c.ulps);
  written.latmax = stepped(place.latmax, -c.ulps);
  written.lngmin = stepped(place.lngmin, c.ulps);
  written.lngmax = stepped(place.lngmax, -c.ulps);
  const std::string text = format_tile_metadata(written);
  // Bounds that are not snapped are compared with this parsed record and not with the written one,
  // because the way through degrees may already have moved them.
  const std::optional<TileMetadata> parsed = parse_tile_metadata(text);
  ASSERT_TRUE(parsed);

  const ReportedLookup lookup = look_up(MetadataMode::comment_only, text, "x.png", c.entry, any_size, 0);
  ASSERT_TRUE(lookup.record);
  for (auto bound : {&TileMetadata::latmin, &TileMetadata::latmax, &TileMetadata::lngmin, &TileMetadata::lngmax}) {
    const double expected = c.snapped ? place.*bound : (*parsed).*bound;
    EXPECT_EQ(std::bit_cast<std::uint64_t>((*lookup.record).*bound), std::bit_cast<std::uint64_t>(expected)) << text;
    // If the parsed bound happened to equal the place's, the comparison above would pass with or
    // without snapping. This check makes sure that the case can tell the two apart.
    if (!c.snapped) {
      EXPECT_NE((*lookup.record).*bound, place.*bound);
    }
  }
}

// A bound written 2 ulps off may arrive up to 4 away and must still snap, while 40 is too far.
// Tile 1/6 covers latitude 0 to 45 and longitude 90 to 135, so it touches the record's tile at a
// corner, yet none of its bounds matches the same bound of the record.
const SnapCase snap_cases[] = {
    // The round trip through degrees moves a bound by at most 2 ulps.
    {"exact_bounds", 0, "/06/000000/000005.png", true},
    {"two_ulps_off", 2, "/06/000000/000005.png", true},
    {"forty_ulps_off_kept", 40, "/06/000000/000005.png", false},
    {"other_place_kept", 1, "/06/000001/000006.png", false},
    {"path_without_place_kept", 1, "/x/000005.png", false},
};
INSTANTIATE_TEST_SUITE_P(Cases, MetadataBoundSnap, testing::ValuesIn(snap_cases),
                         [](const auto& param) { return std::string(param.param.name); });

// A record's padding is part of the stored grid: no larger than the image.
struct PaddingCase {
  const char* padding;
  ImageSize image;
  bool valid;
};

class MetadataPadding : public testing::TestWithParam<PaddingCase> {};

TEST_P(MetadataPadding, FitsTheImageOrIsNoRecord) {
  const PaddingCase& c = GetParam();
  const std::string text = replaced(example, "padding=1x1", std::string("padding=") + c.padding);
  // The text alone is a valid record, so a refusal below can come only from the image size.
  ASSERT_TRUE(parse_tile_metadata(text));
  // The path is relative, so the refused cases count on there being no x.png.hdr in the working
  // directory; mode 0 would read it and return a record instead of skipping.
  const ReportedLookup lookup = look_up(MetadataMode::comment_and_file, text, "x.png",
                                                   "/05/000000/000000.png", c.image, 0);
  EXPECT_EQ(lookup.record.has_value(), c.valid) << c.padding;
  EXPECT_EQ(lookup.report, c.valid ? "" : mode0_skip);
}

// Each axis is checked against its own side, and equal is allowed: 5x5 fits a 5 by 5 image. 2x1
// fails on a width of 1, although the height of 5 would hold it, and 1x6 fails on a height of 5.
const PaddingCase padding_cases[] = {
    {"1x1", {1, 1}, true}, {"5x5", {5, 5}, true}, {"2x1", {1, 5}, false}, {"1x6", {5, 5}, false},
    {"2147483647x0", {4, 4}, false},
};
INSTANTIATE_TEST_SUITE_P(Cases, MetadataPadding, testing::ValuesIn(padding_cases));

// A height-map and its side file copied to another tile keep the bounds of
// the first: the record is used, with a warning naming both places.
struct PlaceCase : test_support::NamedCase {
  const char* bounds_of;  // the tile whose bounds the record holds
  const char* entry;
  std::string warning;    // empty for none
};

class MetadataPlace : public testing::TestWithParam<PlaceCase> {};

TEST_P(MetadataPlace, WarnsWhenTheBoundsLieElsewhere) {
  const PlaceCase& c = GetParam();
  TileMetadata written = default_tile_metadata(c.bounds_of);
  const std::string text = format_tile_metadata(written);
  // The warning must be the same at both levels: it concerns the data in use and is not silenced
  // by verbosity 0.
  for (const int verbosity : {0, 2}) {
    const ReportedLookup lookup = look_up(MetadataMode::comment_only, text, "x.png", c.entry, any_size,
                                                     verbosity);
    ASSERT_TRUE(lookup.record);
    EXPECT_EQ(lookup.report, c.warning);
    EXPECT_EQ(lookup.record->latmin, written.latmin);
    EXPECT_EQ(lookup.record->lngmax, written.lngmax);
  }
}

// The warning names the tile of the entry's level that holds the middle of the record's bounds.
// Level 5 tile 1/3 covers latitude -90 to 0 and longitude 90 to 180, with its middle at -45, 135.
// At 45 degrees per tile that gives row (90 + 45) / 45 = 3 and column (135 + 180) / 45 = 7, hence
// /06/000003/000007.
const PlaceCase place_cases[] = {
    {"own_place", "/06/000001/000005.png", "/06/000001/000005.png", ""},
    {"other_tile", "/06/000000/000005.png", "/06/000001/000006.png",
     "warning: the record of '/06/000001/000006.png' has the bounds of /06/000000/000005, not of /06/000001/000006 "
     "that its path names: the record's bounds are used\n"},
    // The middle of a tile of level 5 lies in one of level 6.
    {"inside_at_other_level", "/05/000001/000003.png", "/06/000003/000007.png", ""},
    {"other_level", "/05/000001/000003.png", "/06/000000/000007.png",
     "warning: the record of '/06/000000/000007.png' has the bounds of /06/000003/000007, not of /06/000000/000007 "
     "that its path names: the record's bounds are used\n"},
    // Below level 4 a tile spans the planet.
    {"whole_planet_level", "/07/000005/000002.png", "/03/000000/000000.png", ""},
    {"no_place_in_path", "/06/000000/000005.png", "/p.png", ""},
};
INSTANTIATE_TEST_SUITE_P(Cases, MetadataPlace, testing::ValuesIn(place_cases),
                         [](const auto& param) { return std::string(param.param.name); });

// A middle off the planet has no tile: the point is named instead.
TEST(MetadataPlaceOffPlanet, NamesThePoint) {
  // With latmin 0 the middle latitude becomes (0 + 300) / 2 = 150, beyond the pole at 90. The
  // longitude middle is (-180 - 90) / 2 = -135. The record is still used.
  std::string text = replaced(example, "latmax=+90 ", "latmax=+300 ");
  const ReportedLookup lookup =
      look_up(MetadataMode::comment_only, text, "x.png", "/05/000000/000000.png", any_size, 0);
  ASSERT_TRUE(lookup.record);
  EXPECT_EQ(lookup.report,
            "warning: the record of '/05/000000/000000.png' has the bounds of lat 150 lon -135, not of "
            "/05/000000/000000 that its path names: the record's bounds are used\n");
}

// ---- default tile info and tile paths ------------------------------------

TEST(MetadataDefaults, HoldTheFixedValues) {
  const TileMetadata r = default_tile_metadata("/05/000000/000003.png");
  EXPECT_EQ(std::tie(r.vmin, r.vmax, r.type, r.padding_x, r.padding_y, r.colormap),
            std::make_tuple(-32768, 32767, -16, 1, 1, Colormap::HueValue16));
  EXPECT_EQ(std::tie(r.scale, r.offset, r.smin, r.emin, r.smean, r.emean, r.smax, r.emax),
            std::make_tuple(1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0));
}

struct PathCase : test_support::NamedCase {
  std::string entry;
  // Level, latitude index and longitude index, or nothing for a path that cannot be decoded; the
  // expected bounds of such a path are all 0.
  std::optional<std::tuple<int, int, int>> decoded;
  double latmin, latmax, lngmin, lngmax;  // degrees
};

class MetadataPath : public testing::TestWithParam<PathCase> {};

TEST_P(MetadataPath, DecodesLevelAndIndicesIntoBounds) {
  const PathCase& c = GetParam();
  const std::optional<TilePath> path = decode_tile_path(c.entry);
  ASSERT_EQ(path.has_value(), c.decoded.has_value());
  if (path) {
    EXPECT_EQ(std::make_tuple(path->level, path->lat_index, path->lng_index), *c.decoded);
  }

  const TileMetadata r = default_tile_metadata(c.entry);
  // The fallback names a path it cannot decode from verbosity 1 on.
  const ReportedLookup loud = look_up(MetadataMode::none, "", "x.png", c.entry, any_size, 1);
  // The warning is a second line after the notice about defaults and appears only when decoding
  // failed.
  EXPECT_EQ(loud.report, "Using default tile info\n" +
                             (path ? "" : "warning: can't decode file path '" + c.entry +
                                              "' to lvl/lat/lon data - clearing information\n"));
  ASSERT_TRUE(loud.record);
  // Compared exactly, since the lookup in mode 3 must return the same bounds as the direct call.
  // The expected degrees below are converted here, so those comparisons allow for rounding.
  EXPECT_EQ(loud.record->latmin, r.latmin);
  EXPECT_NEAR(r.latmin, c.latmin * degree, 1e-14);
  EXPECT_NEAR(r.latmax, c.latmax * degree, 1e-14);
  EXPECT_NEAR(r.lngmin, c.lngmin * degree, 1e-14);
  EXPECT_NEAR(r.lngmax, c.lngmax * degree, 1e-14);

  EXPECT_EQ(look_up(MetadataMode::none, "", "x.png", c.entry, any_size, 0).report, "");
}

const PathCase path_cases[] = {
    {"level5", "/05/000000/000003.png", std::make_tuple(5, 0, 3), 0, 90, 90, 180},
    {"level7", "/07/000005/000005.png", std::make_tuple(7, 5, 5), -45, -22.5, -67.5, -45},
    {"level4_west", "/04/000000/000000.png", std::make_tuple(4, 0, 0), -90, 90, -180, 0},
    {"level4_east", "/4/0/1.elv", std::make_tuple(4, 0, 1), -90, 90, 0, 180},
    {"level3_whole_planet", "/03/000000/000000.png", std::make_tuple(3, 0, 0), -90, 90, -180, 180},
    {"negative_level_whole_planet", "/-2147483648/5/5", std::make_tuple(INT32_MIN, 5, 5), -90, 90, -180, 180},
    // Beyond level 1027 the tile count is infinite and the bounds collapse.
    {"huge_level", "/2147483647/2147483647/2147483647", std::make_tuple(INT32_MAX, INT32_MAX, INT32_MAX), 90, 90,
     -180, -180},
    {"no_leading_separator", "05/000000/000000.png", std::nullopt, 0, 0, 0, 0},
    {"two_numbers_only", "/05/000000.png", std::nullopt, 0, 0, 0, 0},
    {"index_beyond_32_bits", "/05/0/99999999999.png", std::nullopt, 0, 0, 0, 0},
    {"empty", "", std::nullopt, 0, 0, 0, 0},
};
INSTANTIATE_TEST_SUITE_P(Cases, MetadataPath, testing::ValuesIn(path_cases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace morvet
