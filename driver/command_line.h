// The command line: run settings, the first file-set entries, the filters.
#pragma once

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "convert/export.h"

namespace morvet {

enum class ListSource { file, standard_input };

// One -F: a list file, or standard input.
struct FileList {
  ListSource source = ListSource::standard_input;
  std::string path;  // for ListSource::file
  bool operator==(const FileList&) const = default;
};

enum class RangeOption { none, fixed_maximum, argument };

// The standing answer for existing outputs: ask each time, overwrite all, keep all.
enum class StandingAnswer { ask, overwrite_all, keep_all };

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
  std::string range_argument;  // for RangeOption::argument, read by resolve_range
  int verbosity = 0;
  // -n: read and convert everything, write nothing, ask nothing.
  bool dry_run = false;
  StandingAnswer standing_answer = StandingAnswer::ask;
  // -jN: files converted at once; 0 for one per processor.
  unsigned jobs = 0;
  // -zN: the digit N of the deflate level option; -1 without -z.
  int compression_level = -1;
  // -w: the run tells its elapsed time.
  bool timed = false;
  // -M <png>: the block's image, relative to the current folder.
  std::optional<std::string> mosaic_path;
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

enum class CommandLineError {
  none,
  too_few_arguments,
  unknown_layer,
  bad_job_count,
  bad_compression_level,
  argument_missing,  // an option's argument is missing at the end
  bad_include_filter,
  bad_exclude_filter,
};

struct CommandLineFailure {
  CommandLineError code = CommandLineError::none;
  std::string argument {};  // the argument at fault
  int number = 0;        // the pending option's number, or the regex error code
};

struct ParsedCommandLine {
  std::optional<CommandLine> line;  // empty on failure
  CommandLineFailure failure;
  // A -w came before parsing stopped: the clock is started before a
  // failure is told, as a -w read on the way would.
  bool timed = false;
};

// Parses argv; prints nothing.
ParsedCommandLine parse_command_line(int argc, const char* const* argv);

// The failure's message and, where due, the usage text.
void print_command_line_failure(const CommandLineFailure& failure);

// "morvet --help": the usage text is all that is asked for.
bool is_help_request(int argc, const char* const* argv);

// The range the options ask for, told at -v; empty after reporting a range
// argument that is not two finite numbers. A split decodes by the range of
// its block's record, and says so instead.
std::optional<ElevationRange> resolve_range(const RunSettings& settings, bool splitting = false);

void print_usage();
void print_regex_error(int code);

inline constexpr int no_regex_error = -2;

// The position of a regex error kind in the standard list of kinds (0 for
// error_collate ... 12 for error_stack), -1 for anything else.
int regex_error_code(std::regex_constants::error_type kind);

}  // namespace morvet
