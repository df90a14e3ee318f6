/*
 * Carries a run from its arguments to its exit status. run_morvet parses the command line, forms
 * the layer folder, reads and filters the entries, resolves the range and builds the colour tables
 * before run_conversions starts. That loop takes the entries in order and sends each to the import
 * or the export by the last three letters of its path. Both get their output path from
 * prepare_output, which asks about an existing file when no standing answer settles it. The
 * RunContext links these steps: it holds the settings with the standing answer, the answer for the
 * current file and the exit status.
 */
#include "driver/run_loop.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "driver/file_list.h"
#include "driver/stopwatch.h"
#include "driver/version.h"
#include "png/png_import.h"
#include "tile/elevation_tile.h"
#include "tile/tile_export.h"

namespace morvet {
namespace {

constexpr const char* overwrite_help =
    "\nY - Yes, overwrite this file - upper case mandatory\n"
    "n - No, skip this file\n"
    "A - All, overwrite all existing files without further notice - upper case mandatory\n"
    "s - Skip, all existing files will be skipped without further notice\n"
    "c - Cancel, stops executing immediatly\n"
    "? - Help, show this help - default\n\n";

bool export_entry(RunContext& context, const std::string& entry, const std::string& source) {
  ElevationTile tile;
  // The tile is read before the output is prepared, so an unreadable one fails without a question
  // about its output.
  if (read_elevation_tile(source, tile) != TileReadStatus::ok) return false;
  const OutputTarget target = prepare_output(context, entry, "png");
  // A kept file is no failure. A cancel also returns true here and stops the loop through
  // context.file_answer.
  if (target.answer != 1) return true;
  if (context.settings.verbosity >= 2) report_tile_header(tile.header);
  return export_tile_to_png(context.settings, tile.header, tile.data, target.path);
}

bool import_entry(RunContext& context, const std::string& entry, const std::string& source,
                  const ColourLuts& luts) {
  // The import supplies the extension, so the output name is formed, and the question asked, when
  // it calls back. An empty result means that this output must not be written.
  const OutputRequest request_output = [&](std::string_view extension) -> std::optional<std::string> {
    OutputTarget target = prepare_output(context, entry, extension);
    if (target.answer != 1) return std::nullopt;
    return std::move(target.path);
  };
  return import_png_to_tile(source, entry, context.settings, luts, request_output);
}

// Entries the loop cannot form paths for are refused one by one.
bool entry_usable(const RunContext& context, const std::string& entry) {
  // prepare_output cuts three characters off the entry; with a shorter one the subtraction there
  // would wrap around and cut nothing.
  if (entry.size() < 3) {
    std::printf("error: entry '%s' is too short to name an output\n", entry.c_str());
    return false;
  }
  if (context.layer_folder.size() + entry.size() > max_path_length) {
    std::printf("error: path of entry '%s' is longer than %zu characters\n", entry.c_str(), max_path_length);
    return false;
  }
  return true;
}

}  // namespace

// Just the last three letters count, in either case and without a dot, so "a.PNG" and "xpng" both
// match. The casts matter because tolower is undefined for negative char values.
bool is_png_path(std::string_view path) {
  if (path.size() < 3) return false;
  const std::string_view tail = path.substr(path.size() - 3);
  return std::tolower(static_cast<unsigned char>(tail[0])) == 'p' &&
         std::tolower(static_cast<unsigned char>(tail[1])) == 'n' &&
         std::tolower(static_cast<unsigned char>(tail[2])) == 'g';
}

// Returns 1 to replace, 0 to keep and -1 to cancel. In overwrite_answer 1 replaces all and -1
// keeps all without asking; any other value leads to the question.
int ask_overwrite(platform::PathKind existing, int& overwrite_answer) {
  if (existing == platform::PathKind::directory) return 1;
  if (overwrite_answer == 1) return 1;
  if (overwrite_answer == -1) return 0;
  const std::optional<int> console = platform::open_console();
  if (!console) {
    std::printf("warning: no console to ask, keeping existing file (use -y or -y0)\n");
    return 0;
  }
  std::printf("File already exists! Overwrite? ");
  int answer = 0;
  for (bool asking = true; asking;) {
    std::printf("(YnAsc?) ");
    std::fflush(stdout);
    const std::optional<int> read = platform::read_console_key(*console);
    if (!read) {
      std::printf("\nwarning: no console to ask, keeping existing file (use -y or -y0)\n");
      break;
    }
    int key = *read;
    // Both keys are mapped before the echo, so a visible character is printed: key 13 leads to the
    // help and key 3 cancels.
    if (key == 13) key = '?';
    if (key == 3) key = 'C';
    std::printf("%c\n", key);
    asking = false;
    switch (key) {
      case 'Y': answer = 1; break;
      case 'A': answer = 1; overwrite_answer = 1; break;
      case 'n': case 'N': answer = 0; break;
      case 's': case 'S': answer = 0; overwrite_answer = -1; break;
      case 'c': case 'C': answer = -1; overwrite_answer = -1; break;
      // Lower-case 'y' and 'a' end up here too, so replacing a file takes a deliberate capital.
      default: std::fputs(overwrite_help, stdout); asking = true; break;
    }
  }
  platform::close_console(*console);
  return answer;
}

OutputTarget prepare_output(RunContext& context, const std::string& entry, std::string_view extension) {
  // The dot stays in the name: "/05/a.elv" with the extension "png" becomes "/05/a.png".
  std::string name = entry.substr(0, entry.size() - 3);
  name += extension;
  std::printf("%s\n", name.c_str());
  OutputTarget target;
  target.path = context.layer_folder + name;
  // A dry run writes nothing, so there is nothing to ask about.
  const platform::PathKind existing =
      context.settings.dry_run ? platform::PathKind::none : platform::path_kind(target.path);
  target.answer =
      existing == platform::PathKind::none ? 1 : ask_overwrite(existing, context.settings.overwrite_answer);
  // The converters return just success or failure, so run_conversions learns of a cancel from this
  // field.
  context.file_answer = target.answer;
  return target;
}

void run_conversions(RunContext& context, const FileSet& files, const std::vector<bool>& selected,
                     const ColourLuts& luts) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& entry = files[i];
    // Cleared for each entry, since one that fails before prepare_output sets no answer of its
    // own.
    context.file_answer = 0;
    if (!selected[i]) {
      if (context.settings.verbosity >= 2) std::printf("filtered out '%s'\n", entry.c_str());
      continue;
    }
    if (!entry_usable(context, entry)) {
      context.exit_status = -1;
      continue;
    }
    const std::string source = context.layer_folder + entry;
    const bool converted =
        is_png_path(source) ? import_entry(context, entry, source, luts) : export_entry(context, entry, source);
    if (!converted) context.exit_status = -1;
    if (context.file_answer == -1) break;
  }
}

std::optional<std::string> form_layer_folder(const RunSettings& settings) {
  std::optional<std::string> root = platform::absolute_path(settings.planet_root, max_path_length);
  if (root) {
    // A root of "/" becomes empty here, so the layer "Elev" gives "/Elev" and not "//Elev".
    if (!root->empty() && root->back() == '/') root->pop_back();
    *root += "/";
    *root += settings.layer_name;
    if (root->size() > max_path_length) root.reset();
  }
  if (!root) std::printf("error: can't find path %s\n", settings.planet_root.c_str());
  return root;
}

int run_morvet(int argc, const char* const* argv) {
  if (is_version_request(argc, argv)) { print_version(); return 0; }
  Stopwatch stopwatch;
  int status = 0;
  std::optional<CommandLine> line = parse_command_line(argc, argv, stopwatch, status);
  if (!line) return status;
  std::optional<std::string> layer_folder = form_layer_folder(line->settings);
  if (!layer_folder) return -1;
  if (line->settings.list_source != ListSource::none && !read_file_list(line->settings, line->files)) return -1;
  report_file_set(line->settings, line->files);
  // A failed filter does not stop the run: the selected entries are still converted, and the exit
  // status becomes -1 further down.
  bool filter_failed = false;
  const std::vector<bool> selected = select_entries(*line, filter_failed);
  if (!resolve_range(line->settings)) return -1;
  const ColourLuts luts = build_colour_luts();
  if (std::find(selected.begin(), selected.end(), true) == selected.end()) {
    std::printf("error: no files specified\n");
    print_usage();
    return -1;
  }
  RunContext context {line->settings, std::move(*layer_folder)};
  if (filter_failed) context.exit_status = -1;
  run_conversions(context, line->files, selected, luts);
  print_elapsed_time(stopwatch);
  return context.exit_status;
}

}  // namespace morvet
