// The -F list reader at byte level: where lines end, what a line keeps, and
// how a line becomes an entry.
#include "driver/file_list.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/case_names.h"
#include "support/planet_tree.h"

namespace morvet {
namespace {

using test_support::TemporaryFolder;

struct FileCloser {
  void operator()(std::FILE* stream) const { std::fclose(stream); }
};
using Stream = std::unique_ptr<std::FILE, FileCloser>;

// A real file stream, so that push-back and end-of-input behave as they do
// for a list file; embedded NUL bytes survive.
Stream stream_of(const std::string& bytes) {
  Stream stream(std::tmpfile());
  if (!stream) throw std::runtime_error("tmpfile failed");
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stream.get()) != bytes.size())
    throw std::runtime_error("tmpfile write failed");
  std::rewind(stream.get());
  return stream;
}

std::string repeated(char c, std::size_t count) { return std::string(count, c); }

struct LineCase : test_support::NamedCase {
  std::string input;
  std::vector<std::string> lines;  // what each call returns before the -1
};

const std::string tile = "/05/000000/000000.elv";
const std::string kept_part = repeated('x', 1023);

const LineCase line_cases[] = {
    // The following line shows that a CR LF pair is one line end and that the
    // byte after a lone CR is not lost.
    {"lf", tile + "\n/n.elv\n", {tile, "/n.elv"}},
    {"cr_lf", tile + "\r\n/n.elv\r\n", {tile, "/n.elv"}},
    {"lone_cr", tile + "\r/n.elv\r", {tile, "/n.elv"}},
    {"lf_cr_gives_empty_line", "a\n\rb\n", {"a", "", "b"}},
    {"cr_cr_gives_empty_line", "a\r\rb", {"a", "", "b"}},
    {"cr_lf_twice_gives_empty_line", "a\r\n\r\nb", {"a", "", "b"}},
    {"last_line_without_line_end", "a\nb", {"a", "b"}},
    {"cr_at_end_of_input", "a\r", {"a"}},
    {"empty_input", "", {}},
    {"single_line_end", "\n", {""}},
    // "find -print0" separates names by NUL.
    {"nul_is_a_line_end", std::string("ab\0cd\nef\0", 9), {"ab", "cd", "ef"}},
    {"cr_then_nul_gives_empty_line", std::string("a\r\0b", 4), {"a", "", "b"}},
    {"long_line_nul", repeated('x', 1500) + std::string("\0next", 5), {kept_part, "next"}},
    // A byte 0xFF read as a char must not pass for the end of input.
    {"byte_ff_is_data", "/a\xff/b.elv\n/c\n", {"/a\xff/b.elv", "/c"}},
    {"exactly_1023_then_lf", kept_part + "\nnext", {kept_part, "next"}},
    {"exactly_1023_then_cr", kept_part + "\rnext", {kept_part, "next"}},
    {"exactly_1024_then_lf", repeated('x', 1024) + "\nnext", {kept_part, "next"}},
    {"long_line_lf", repeated('x', 1500) + "\nnext\n", {kept_part, "next"}},
    {"long_line_cr_lf", repeated('x', 1500) + "\r\nnext", {kept_part, "next"}},
    {"long_line_lone_cr", repeated('x', 1500) + "\rnext", {kept_part, "next"}},
    {"long_line_lone_cr_then_empty_line", repeated('x', 1500) + "\r\rnext", {kept_part, "", "next"}},
    {"long_line_at_end_of_input", repeated('x', 1500), {kept_part}},
};

class ReadListLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ReadListLine, SplitsLikeTheListFormat) {
  const LineCase& c = GetParam();
  Stream stream = stream_of(c.input);
  std::array<char, list_line_capacity> buffer;
  for (std::size_t i = 0; i < c.lines.size(); ++i) {
    buffer.fill('Z');
    const int stored = read_list_line(stream.get(), buffer);
    ASSERT_EQ(stored, static_cast<int>(c.lines[i].size())) << "line " << i;
    EXPECT_EQ(std::string(buffer.data(), static_cast<std::size_t>(stored)), c.lines[i]) << "line " << i;
    EXPECT_EQ(buffer[static_cast<std::size_t>(stored)], '\0') << "line " << i << " not terminated";
  }
  buffer.fill('Z');
  EXPECT_EQ(read_list_line(stream.get(), buffer), -1);
  EXPECT_EQ(buffer[0], '\0') << "buffer not terminated at the end of input";
  EXPECT_EQ(read_list_line(stream.get(), buffer), -1) << "end of input must stay the end";
}

INSTANTIATE_TEST_SUITE_P(Bytes, ReadListLine, ::testing::ValuesIn(line_cases),
                         test_support::case_name);

struct ListCase : test_support::NamedCase {
  std::string list;
  FileSet appended;  // entries after the one already in the set
};

const ListCase list_cases[] = {
    {"tab_backslash_path_and_spaces", "\t\\05\\000000\\000000.elv  \n", {"/05/000000/000000.elv"}},
    {"blank_and_padding_lines_dropped", "\n  \n\t\t\r\n\x80\xff\n/a.elv\n\n", {"/a.elv"}},
    {"only_padding_lines", " \r\n\t\n\x01\x1f\n", {}},
    {"empty_list", "", {}},
    {"high_bytes_trimmed_at_both_ends", "\xa0\xc3/a.elv\x80\xfe\xff\n", {"/a.elv"}},
    // Entries are byte strings: inner spaces, high bytes and DEL stay.
    {"inner_bytes_kept", "/caf\xc3\xa9 tiles/\x7f.elv\n", {"/caf\xc3\xa9 tiles/\x7f.elv"}},
    {"nul_separated", std::string("/a.elv\0\\b\\c.elv\0\0 \0/d.elv\0", 26), {"/a.elv", "/b/c.elv", "/d.elv"}},
    {"nul_after_padding", std::string("  \0/x.elv\n/b.elv", 16), {"/x.elv", "/b.elv"}},
    // Cut to 1023 characters first, then trimmed: the space at the cut goes.
    {"long_line_cut_then_trimmed", repeated('x', 1022) + " " + repeated('y', 477) + "\n/b.elv",
     {repeated('x', 1022), "/b.elv"}},
    {"order_and_duplicates_kept", "/b.elv\n/a.elv\n/b.elv", {"/b.elv", "/a.elv", "/b.elv"}},
};

class ReadFileList : public ::testing::TestWithParam<ListCase> {};

TEST_P(ReadFileList, AppendsCleanEntriesAfterExisting) {
  const ListCase& c = GetParam();
  const TemporaryFolder folder;
  const std::filesystem::path list = folder.path() / "list.txt";
  {
    std::ofstream out(list, std::ios::binary);
    out.write(c.list.data(), static_cast<std::streamsize>(c.list.size()));
  }
  RunSettings settings;
  settings.lists = {{ListSource::file, list.string()}};
  FileSet files {"/cmd.elv"};
  FileSet expected {"/cmd.elv"};
  expected.insert(expected.end(), c.appended.begin(), c.appended.end());

  ::testing::internal::CaptureStdout();
  const bool read = read_file_lists(settings, files);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(read);
  EXPECT_EQ(out, "");
  EXPECT_EQ(files, expected);
}

INSTANTIATE_TEST_SUITE_P(Lists, ReadFileList, ::testing::ValuesIn(list_cases),
                         test_support::case_name);

}  // namespace
}  // namespace morvet
