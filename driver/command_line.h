// The command line: run settings, the first file-set entries, the filters.
#pragma once

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "metadata/tile_metadata.h"

namespace morvet {

struct Stopwatch;

enum class ListSource { file, standard_input };

// One -F: a list file, or standard input.
struct FileList {
  ListSource source = ListSource::standard_input;
  std::string path;  // for ListSource::file
  bool operator==(const FileList&) const = default;
};

enum class RangeOption { none, fixed_maximum, argument };

// The standing answer for existing outputs: ask each time, overwrite all, keep all.
enum class OverwriteAnswer { ask, overwrite_all, keep_all };

// Most workers -j accepts; far more than any machine this runs on has cores.
inline constexpr unsigned max_jobs = 1024;

struct RunSettings {
  std::string planet_root;
  std::string layer_name;
  bool modification_layer = false;
  std::optional<std::string> include_pattern;
  std::optional<std::string> exclude_pattern;
  std::vector<FileList> lists;  // every -F, in command-line order
  bool grayscale = false;
  MetadataMode metadata_mode = MetadataMode::comment_and_file;
  RangeOption range_option = RangeOption::none;
  std::string range_argument;
  // (0, -1) dynamic, (-1, -2) fixed maximum, min <= max a fixed range in metres.
  double range_min = 0.0;
  double range_max = -1.0;
  int verbosity = 0;
  // -n: read and convert everything, write nothing, ask nothing.
  bool dry_run = false;
  OverwriteAnswer overwrite_answer = OverwriteAnswer::ask;
  // -jN: files converted at once; 0 for one per processor.
  unsigned jobs = 0;
  // -zN: the digit N of the deflate level option; -1 without -z.
  int compression_level = -1;
};

// The libdeflate level (0 to 12) a -zN option asks for: N itself up to 7,
// then 10 and 12, the levels that still make files smaller (8 and 9 give
// height-maps no smaller than 7, at twice its time or more);
// png_default_deflate_level without -z.
int deflate_level(int compression_level);

// Entries relative to the layer folder, '/' as separator, in run order.
using FileSet = std::vector<std::string>;

struct CommandLine {
  RunSettings settings;
  FileSet files;
  std::optional<std::regex> include_filter;
  std::optional<std::regex> exclude_filter;
};

// Parses argv. On failure the message (and usage text where due) has been
// printed and `exit_status` holds the status to end with.
std::optional<CommandLine> parse_command_line(int argc, const char* const* argv, Stopwatch& stopwatch,
                                              int& exit_status);

// "morvet --help": the usage text is all that is asked for.
bool is_help_request(int argc, const char* const* argv);

// Turns the range option into (range_min, range_max); false after reporting.
bool resolve_range(RunSettings& settings);

void print_usage();
void print_regex_error(int code);

// The position of a regex error kind in the standard list of kinds (0 for
// error_collate ... 12 for error_stack), -1 for anything else.
int regex_error_code(std::regex_constants::error_type kind);

}  // namespace morvet
