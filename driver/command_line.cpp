/*
 * Turns argv into run settings, source entries and compiled filters, or into one failure that the
 * caller prints separately. parse_command_line takes the planet root and layer by position, then
 * scan_arguments walks the rest with a single pending value: an option that needs an argument sets
 * it, and the next argument consumes it. Filters are compiled only after the whole line has been
 * scanned, and the result holds a CommandLine only if every step succeeded. The text of a range
 * argument is merely stored here; resolve_range reads it later and can still reject it, printing
 * its own error.
 */
#include "driver/command_line.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "png/png_image.h"

namespace morvet {
namespace {

// What the next argument is claimed for; the number shows in "arguments invalid".
enum PendingOption { pending_none = 0, pending_include = 1, pending_exclude = 2, pending_list = 3, pending_range = 4,
                     pending_mosaic = 5 };

constexpr const char* usage_text =
    "\n"
    "morvet: Ulvara elevation to height-map converter\n"
    "  Converts Ulvara elevation tiles to height-maps and back again.\n"
    "\n"
    "Usage: morvet <Planet-tree-root> <Layer> [<Source>] [<Options>]\n"
    "\n"
    "<Planet-tree-root>:\n"
    "  Path to planet textures, e.g.\n"
    "  c:\\Ulvara\\Textures\\Earth\n"
    "\n"
    "<Layer>:\n"
    "  Elev       elevation tiles\n"
    "  Elev_mod   elevation modification tiles\n"
    "\n"
    "<Source>:\n"
    "  Path to source file to be converted, relative to planet tree root's elevation\n"
    "  folder, e.g. \\05\\000000\\000000.elv or \\05\\000000\\000000.png\n"
    "  If extension is ELV, a PNG will be created with the same name and path.\n"
    "  If extension is PNG, an Ulvara elevation tile with same name and path\n"
    "  will be created.\n"
    "  If no source is specified, the -F option must be set.\n"
    "\n"
    "<Options>:\n"
    "  -I <rgx>   file filter include regular expression - default is include all files\n"
    "  -X <rgx>   file filter exclude regular expression - default is exclude no files\n"
    "  -F <path>  file list - if defined, this list defines the base file set for actions\n"
    "             if no path is given, standard input is read until EOF\n"
    "             entries in the list are newline separated, can use '\\' or '/' as\n"
    "             separator, padding whitespace and empty lines will be removed\n"
    "  -M <png>   mosaic - join the tiles given into the one height-map <png>, or\n"
    "             with no tiles given split <png> back into the tiles it holds\n"
    "  -g         produce 16-bit grayscale PNGs if converting from ELV\n"
    "  -j[N]      convert N files at once - default is one per core, -j1 one at a time\n"
    "  -zN        deflate level 0..9 of written PNGs (libdeflate's 0..7, 10, 12) - default 4\n"
    "  -m[mode]   sets metadata handling mode\n"
    "             [mode] is an optional single digit specifying the handling mode,\n"
    "             defaults to 0 if omitted:\n"
    "             0..produce both file and comment, consume comment first, fallback to file\n"
    "             1..produce only comment, consume comment, fallback to default meta\n"
    "             2..produce only file, consume file, fallback to default meta\n"
    "             3..produce neither file nor comment, consume default meta\n"
    "  -r <range> use fixed range instead of dynamic range (colon-separated min:max value)\n"
    "  -r0        use fixed maximum range instead of dynamic range\n"
    "  -n         dry run - all file writing actions will be skipped\n"
    "  -v         increase verbosity level (-vvv supported)\n"
    "  -w         run stop-watch for timing information\n"
    "  -y         acknowledge all questions positively\n"
    "  -y0        acknowledge all questions negatively\n";

// Indexed by the code regex_error_code returns, so the order must stay that of its kinds array:
// code 4 is error_brack and picks the text about '[' and ']'. Each text ends in its own newline
// because print_regex_error writes it unchanged.
constexpr const char* regex_error_texts[] = {
    "the expression contained an invalid collating element name\n",
    "the expression contained an invalid character class name\n",
    "the expression contained an invalid escape sequence\n",
    "the expression contained an invalid back reference\n",
    "the expression contained an unmatched '[' or ']'\n",
    "the expression contained an unmatched '(' or ')'\n",
    "the expression contained an unmatched '{' or '}'\n",
    "the expression contained an invalid count in a { } expression\n",
    "the expression contained an invalid character range specifier\n",
    "parsing a regular expression failed because there were not enough resources available\n",
    "a repeat expression (one of '*', '?', '+', '{' in most contexts) was not preceded by an expression\n",
    "an attempted match failed because it was too complex\n",
    "an attempted match failed because there was not enough memory available\n",
};

// Works on its own copy, since argv is const. A leading separator is kept: "\05\a.elv" becomes
// "/05/a.elv". Sources from the command line pass through here; -F and -M paths are stored as
// typed.
std::string with_forward_slashes(std::string text) {
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}


// "-j" alone or with a decimal count glued on; empty for anything else.
std::optional<unsigned> job_count(const char* digits) {
  // An empty digit string skips the loop and gives 0, the same as "-j0", which the settings take
  // as one worker per processor.
  unsigned count = 0;
  for (const char* c = digits; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
    count = count * 10 + static_cast<unsigned>(*c - '0');
    // Checked after each digit and not once at the end: count is at most 1024 before the next
    // multiplication, so it can reach 10249 at most and never wraps, however long the digit string
    // is. "-j1024" passes, "-j1025" is refused at its last digit.
    if (count > max_jobs) return std::nullopt;
  }
  return count;
}

// Acts on an argument that starts with '-'. Only the second character picks
// the option; unknown letters are ignored.
CommandLineError scan_option(const char* arg, RunSettings& settings, PendingOption& pending) {
  const std::size_t length = std::strlen(arg);
  // A lone "-" has the terminating null as its second character and ends in the default case.
  // Letters cannot be bundled: "-nw" sets the dry run and leaves the stop-watch off.
  switch (arg[1]) {
    case 'I': pending = pending_include; break;
    case 'X': pending = pending_exclude; break;
    case 'F': pending = pending_list; break;
    case 'M': pending = pending_mosaic; break;
    case 'r':
      // Just the character after the letter tells the two forms apart: "-r0" is complete in
      // itself, while "-r" leaves the range to be taken from the next argument.
      if (length > 2 && arg[2] == '0') {
        settings.range_option = RangeOption::fixed_maximum;
      } else {
        pending = pending_range;
      }
      break;
    case 'g': settings.grayscale = true; break;
    case 'n': settings.dry_run = true; break;
    case 'm': {
      // Unlike -z and -j, a bad mode is no error: anything outside 0 to 3 becomes mode 0, so "-m7"
      // and "-mx" act like "-m". The clamp comes before the cast, so the enum receives none but
      // the four known values.
      const int mode = length == 2 ? 0 : arg[2] - '0';
      settings.metadata_mode = static_cast<MetadataMode>(mode < 0 || mode > 3 ? 0 : mode);
      break;
    }
    case 'z':
      // Exactly one digit is required, so "-z" alone and "-z10" both stop parsing. The digit is
      // stored as given; deflate_level maps it to a libdeflate level later.
      if (length != 3 || arg[2] < '0' || arg[2] > '9') return CommandLineError::bad_compression_level;
      settings.compression_level = arg[2] - '0';
      break;
    case 'j': {
      const std::optional<unsigned> count = job_count(arg + 2);
      if (!count) return CommandLineError::bad_job_count;
      settings.jobs = *count;
      break;
    }
    case 'v':
      // Counts the unbroken run of v's and adds to what is already there: "-vvv" adds 3, and so do
      // "-v -vv" together.
      for (std::size_t i = 1; arg[i] == 'v'; ++i) ++settings.verbosity;
      break;
    case 'w': settings.timed = true; break;
    case 'y':
      settings.standing_answer =
          length > 2 && arg[2] == '0' ? StandingAnswer::keep_all : StandingAnswer::overwrite_all;
      break;
    default: break;
  }
  return CommandLineError::none;
}

// libstdc++ matches by backtracking unless told otherwise, so "(a*)*b" would
// take exponential time on an entry of a few dozen a's. Its polynomial mode
// bounds every match by the lengths of entry and expression, and refuses
// back-references as too complex.
constexpr std::regex::flag_type filter_syntax = std::regex::ECMAScript
#if defined(__GLIBCXX__)
                                                | std::regex_constants::__polynomial
#endif
    ;

// libstdc++ reads the number of a back-reference or of a {m,n} repeat into a
// long without an overflow check, so a long digit run is undefined behaviour
// inside its compiler. Such expressions are refused before it sees them: a
// back-reference is refused by the polynomial mode anyway, and a repeat of a
// billion or more exceeds its state limit.
std::optional<std::regex_constants::error_type> refused_before_compiling(const std::string& pattern) {
  constexpr std::size_t longest_count = 9;
  bool in_brackets = false;
  bool in_braces = false;
  std::size_t digits = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    const bool digit = c >= '0' && c <= '9';
    // Length of the digit run ending at this character; any other character resets it, so the two
    // bounds of "{m,n}" are measured separately.
    digits = digit ? digits + 1 : 0;
    // The tenth digit in a row inside braces triggers the refusal: "a{123456789}" goes on to the
    // compiler, "a{1234567890}" does not. Digits outside braces may run to any length.
    if (in_braces && digits > longest_count) return std::regex_constants::error_badbrace;
    if (c == '\\' && i + 1 < pattern.size()) {
      if (pattern[i + 1] >= '1' && pattern[i + 1] <= '9') return std::regex_constants::error_complexity;
      // Steps over the escaped character so that "\[" or "\{" does not open a bracket or brace and
      // "\]" does not close one. The reset is needed because the skipped character never reaches
      // the digit count.
      ++i;
      digits = 0;
    } else if (c == '[' && !in_brackets) {
      // Braces are literal inside a bracket expression, so while this is set a '{' does not start
      // a repeat count.
      in_brackets = true;
    } else if (c == ']' && in_brackets) {
      in_brackets = false;
    } else if (c == '{' && !in_brackets) {
      in_braces = true;
    } else if (c == '}' && in_braces) {
      in_braces = false;
    }
  }
  return std::nullopt;
}

// The code of the regex error the pattern makes, or -2 when it compiles.
int compile_filter(const std::optional<std::string>& pattern, std::optional<std::regex>& filter) {
  // An option that was not given counts as success and leaves the filter empty, which is how later
  // code can tell "no filter" from a compiled one.
  if (!pattern) return no_regex_error;
  try {
    // Thrown here so that an early refusal and an error from the compiler itself take the same
    // path through the catch block to a numbered code.
    if (const auto refused = refused_before_compiling(*pattern)) throw std::regex_error(*refused);
    filter.emplace(*pattern, filter_syntax);
  } catch (const std::regex_error& error) {
    return regex_error_code(error.code());
  }
  return no_regex_error;
}

// One number as "%lf" reads it: leading white space skipped, then the longest
// decimal (or hexadecimal) floating-point text. Null when nothing converts.
const char* read_number(const char* text, double& value) {
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  // strtod leaves end at text when nothing converts, which is what the comparison below relies on.
  // It also accepts "inf" and "nan", so a caller that needs finite numbers must test for them.
  char* end = nullptr;
  value = std::strtod(text, &end);
  return end == text ? nullptr : end;
}

// Options and sources from argv[3] on. Stops at a bad option; a -w before
// it has been recorded.
CommandLineFailure scan_arguments(int argc, const char* const* argv, CommandLine& line, PendingOption& pending) {
  RunSettings& settings = line.settings;
  for (int i = 3; i < argc; ++i) {
    const char* arg = argv[i];
    // A waiting option takes the next argument whatever it looks like, even with a leading '-'.
    // That is what lets "-r -100:500" give a negative bound; it also means "-I -n" filters by "-n"
    // and sets no dry run. The exception is -F. A repeated -I, -X, -M or -r replaces the earlier
    // value, while each -F adds a list.
    switch (pending) {
      case pending_include: settings.include_pattern = arg; pending = pending_none; continue;
      case pending_exclude: settings.exclude_pattern = arg; pending = pending_none; continue;
      case pending_mosaic: settings.mosaic_path = arg; pending = pending_none; continue;
      case pending_range:
        settings.range_option = RangeOption::argument;
        settings.range_argument = arg;
        pending = pending_none;
        continue;
      case pending_list:
        pending = pending_none;
        if (arg[0] != '-') {
          settings.lists.push_back({ListSource::file, arg});
          continue;
        }
        // A -F followed by another option reads standard input; that option still counts.
        settings.lists.push_back({ListSource::standard_input, {}});
        // Leaves the switch and not the loop, so the same argument goes on to scan_option. For "-F
        // -n" that records standard input and then the dry run; for "-F -" the lone dash is then
        // ignored.
        break;
      case pending_none: break;
    }
    if (arg[0] != '-') {
      line.files.push_back(with_forward_slashes(arg));
      continue;
    }
    // Settings are written straight into line, so whatever came before the bad option is still
    // there for the caller, which needs the -w flag from it.
    if (const CommandLineError error = scan_option(arg, settings, pending); error != CommandLineError::none)
      return {error, arg};
  }
  return {};
}

}  // namespace

void print_usage() { std::fputs(usage_text, stdout); }

// Matches only when "--help" is the sole argument. parse_command_line would report the same line
// as having too few arguments, so this has to be asked first.
bool is_help_request(int argc, const char* const* argv) {
  return argc == 2 && std::strcmp(argv[1], "--help") == 0;
}

// The usage text names the default level.
static_assert(png_default_deflate_level == 4);

int deflate_level(int compression_level) {
  if (compression_level < 0) return png_default_deflate_level;
  if (compression_level <= 7) return compression_level;
  // The parser lets through one digit, so this line sees 8 or 9: 8 becomes 10 and 9 the highest
  // level.
  return compression_level == 8 ? 10 : png_deflate_level_max;
}

int regex_error_code(std::regex_constants::error_type kind) {
  namespace rc = std::regex_constants;
  // Searched by value because the standard does not fix the numbers behind these constants; the
  // position in this array is the portable code. It must keep step with regex_error_texts.
  const rc::error_type kinds[] = {rc::error_collate, rc::error_ctype,    rc::error_escape,     rc::error_backref,
                                  rc::error_brack,   rc::error_paren,    rc::error_brace,      rc::error_badbrace,
                                  rc::error_range,   rc::error_space,    rc::error_badrepeat,  rc::error_complexity,
                                  rc::error_stack};
  for (int code = 0; code < static_cast<int>(std::size(kinds)); ++code)
    if (kinds[code] == kind) return code;
  // Differs from no_regex_error, so an error kind of the library's own still fails the parse and
  // prints as "unknown error code -1".
  return -1;
}

void print_regex_error(int code) {
  if (code >= 0 && code < static_cast<int>(std::size(regex_error_texts))) {
    std::fputs(regex_error_texts[code], stdout);
  } else {
    std::printf("unknown error code %d\n", code);
  }
}

ParsedCommandLine parse_command_line(int argc, const char* const* argv) {
  ParsedCommandLine parsed;
  if (argc < 3) {
    parsed.failure = {CommandLineError::too_few_arguments};
    return parsed;
  }
  CommandLine line;
  RunSettings& settings = line.settings;
  settings.planet_root = argv[1];
  settings.layer_name = argv[2];
  if (settings.layer_name != elevation_layer_name && settings.layer_name != modification_layer_name) {
    parsed.failure = {CommandLineError::unknown_layer, argv[2]};
    return parsed;
  }
  settings.modification_layer = settings.layer_name == modification_layer_name;

  // Outlives the scan because an option at the very end of the line is still waiting when the loop
  // finishes.
  PendingOption pending = pending_none;
  parsed.failure = scan_arguments(argc, argv, line, pending);
  // A -w read before parsing stopped counts.
  parsed.timed = settings.timed;
  if (parsed.failure.code != CommandLineError::none) return parsed;
  // A closing -F is complete without a path and means standard input. Any other option still
  // waiting is an error: a final "-X" is told as "arguments invalid (2)".
  if (pending == pending_list) {
    settings.lists.push_back({ListSource::standard_input, {}});
  } else if (pending != pending_none) {
    parsed.failure = {CommandLineError::argument_missing, {}, static_cast<int>(pending)};
    return parsed;
  }
  // The include filter goes first, so when both expressions are bad only this one is reported.
  if (const int code = compile_filter(settings.include_pattern, line.include_filter); code != no_regex_error) {
    parsed.failure = {CommandLineError::bad_include_filter, {}, code};
    return parsed;
  }
  if (const int code = compile_filter(settings.exclude_pattern, line.exclude_filter); code != no_regex_error) {
    parsed.failure = {CommandLineError::bad_exclude_filter, {}, code};
    return parsed;
  }
  // Filled last, so a result with a failure has no line. The settings reference points into the
  // moved-from object from here on and must not be used again.
  parsed.line = std::move(line);
  return parsed;
}

void print_command_line_failure(const CommandLineFailure& failure) {
  switch (failure.code) {
    case CommandLineError::none: return;
    // Has no message of its own; the usage text printed after the switch is the whole answer.
    case CommandLineError::too_few_arguments: break;
    case CommandLineError::unknown_layer: std::printf("error: unknown layer '%s'\n", failure.argument.c_str()); break;
    case CommandLineError::bad_job_count: std::printf("error: invalid job count %s\n", failure.argument.c_str()); break;
    case CommandLineError::bad_compression_level:
      std::printf("error: invalid compression level %s\n", failure.argument.c_str());
      break;
    case CommandLineError::argument_missing: std::printf("error: arguments invalid (%d)\n", failure.number); break;
    case CommandLineError::bad_include_filter:
    case CommandLineError::bad_exclude_filter:
      std::printf("error: invalid %s filter regular expression: ",
                  failure.code == CommandLineError::bad_include_filter ? "include" : "exclude");
      print_regex_error(failure.number);
      break;
  }
  print_usage();
}

std::optional<ElevationRange> resolve_range(const RunSettings& settings, bool splitting) {
  ElevationRange range;
  switch (settings.range_option) {
    case RangeOption::none: range.rule = RangeRule::dynamic; break;
    case RangeOption::fixed_maximum: range.rule = RangeRule::full_type; break;
    case RangeOption::argument: {
      double low = 0.0;
      double high = 0.0;
      // read_number returns where the number stopped, so the colon must follow it directly: "0:
      // 100" is read, since the second call skips leading space, but "0 :100" is refused.
      const char* rest = read_number(settings.range_argument.c_str(), low);
      if (rest != nullptr && *rest == ':') rest = read_number(rest + 1, high);
      else rest = nullptr;
      // Infinite or undefined bounds cannot be mapped onto any tile.
      if (rest == nullptr || !std::isfinite(low) || !std::isfinite(high)) {
        std::printf("error: invalid range argument %s\n", settings.range_argument.c_str());
        print_usage();
        return std::nullopt;
      }
      // Bounds given the wrong way round are swapped, not refused: "500:-100" becomes -100 to 500.
      range = {RangeRule::fixed, high < low ? high : low, high < low ? low : high};
      break;
    }
  }
  // Chooses just the message. The range argument has been read by this point, so a malformed one
  // stops a split as well, although the split decodes by its record.
  if (settings.verbosity >= 1 && splitting) {
    std::printf("Using the value range of the block's record\n");
  } else if (settings.verbosity >= 1) {
    switch (range.rule) {
      case RangeRule::fixed: std::printf("Using fixed range %.17gm to %.17gm\n", range.min, range.max); break;
      case RangeRule::dynamic: std::printf("Using dynamic range\n"); break;
      case RangeRule::full_type: std::printf("Using fixed maximum range\n"); break;
    }
  }
  return range;
}

}  // namespace morvet
