#include "driver/start_up.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>

#include "driver/batch.h"
#include "driver/block_run.h"
#include "driver/file_list.h"
#include "driver/stopwatch.h"
#include "driver/version.h"
#include "platform/platform.h"
#include "platform/safe_write.h"
#include "platform/termination.h"

namespace morvet {

std::optional<std::string> form_layer_folder(const RunSettings& settings) {
  std::optional<std::string> root = platform::absolute_path(settings.planet_root, max_path_length);
  if (root) {
    if (!root->empty() && root->back() == '/') root->pop_back();
    *root += "/";
    *root += settings.layer_name;
    if (root->size() > max_path_length) root.reset();
  }
  if (!root) std::printf("error: can't find path %s\n", settings.planet_root.c_str());
  return root;
}

ConversionSettings conversion_settings(const RunSettings& settings, const ElevationRange& range,
                                       std::string layer_folder, const ColourLuts& luts) {
  ConversionSettings conversion;
  JobSettings& job = conversion.job;
  job.layer_folder = std::move(layer_folder);
  job.modification_layer = settings.modification_layer;
  job.metadata_mode = settings.metadata_mode;
  job.grayscale = settings.grayscale;
  job.range = range;
  job.count_not_returned = settings.verbosity >= 1;
  job.dry_run = settings.dry_run;
  job.deflate_level = deflate_level(settings.compression_level);
  job.luts = &luts;
  conversion.verbosity = settings.verbosity;
  return conversion;
}

namespace {

// A split that a crash or SIGKILL cut short in its renames is finished
// before anything else of a run on its layer, and said so.
void complete_interrupted_splits(const std::string& layer_folder, RunState& state) {
  platform::keep_journals_in(layer_folder);
  for (const platform::InterruptedPublish& publish : platform::complete_interrupted_publishes()) {
    if (publish.failure) {
      std::printf("error: the interrupted split of %s cannot be completed: %s\n", publish.name.c_str(),
                  platform::file_failure_message(publish.failure, publish.failed).c_str());
      state.exit_status = -1;
    } else if (publish.completed) {
      std::printf("completed the interrupted split of %s: %zu tiles\n", publish.name.c_str(), publish.files);
    }
  }
}

int run(int argc, const char* const* argv, RunState& state) {
  if (is_version_request(argc, argv)) {
    print_version();
    return 0;
  }
  if (is_help_request(argc, argv)) {
    print_usage();
    return 0;
  }
  ParsedCommandLine parsed = parse_command_line(argc, argv);
  Stopwatch stopwatch;
  if (parsed.timed && !start_stopwatch(stopwatch)) return -2;
  if (!parsed.line) {
    print_command_line_failure(parsed.failure);
    return -1;
  }
  std::optional<CommandLine>& line = parsed.line;
  std::optional<std::string> layer_folder = form_layer_folder(line->settings);
  if (!layer_folder) return -1;
  complete_interrupted_splits(*layer_folder, state);
  if (!read_file_lists(line->settings, line->files)) return -1;
  // From here on nothing waits for input but the question, which a stop
  // request wakes; every line printed is flushed before a signal ends the run.
  platform::stop_on_termination_signals();
  state.entries = line->files.size();
  report_file_set(line->settings, line->files);
  bool filter_failed = false;
  const std::vector<bool> selected = select_entries(*line, filter_failed);
  const std::optional<std::string>& mosaic = line->settings.mosaic_path;
  const bool splitting = mosaic && line->files.empty();
  const std::optional<ElevationRange> range = resolve_range(line->settings, splitting);
  if (!range) return -1;
  if (mosaic && !is_png_path(*mosaic)) {
    std::printf("error: -M names '%s', which is not a .png file: a block's height-map is a PNG\n", mosaic->c_str());
    return -1;
  }
  if (splitting && (line->settings.include_pattern || line->settings.exclude_pattern)) {
    std::printf("error: -I and -X select the tiles of a join; a split (-M without entries) writes every tile of its "
                "block\n");
    return -1;
  }
  if (mosaic && line->settings.metadata_mode == MetadataMode::none) {
    std::printf("error: -m3 keeps no record, and a block of tiles cannot come back without its record: use -M with "
                "-m0, -m1 or -m2\n");
    return -1;
  }
  if (line->files.empty() && !mosaic) {
    std::printf("error: no files specified\n");
    print_usage();
    return -1;
  }
  // Filters that leave nothing are a complete run over what was asked for.
  if (!line->files.empty() && std::find(selected.begin(), selected.end(), true) == selected.end())
    std::printf("warning: the filters let no entry through (%zu given)\n", line->files.size());
  // Read before any worker exists, so that no thread ever sees it change.
  platform::new_file_mode();
  platform::keep_freed_memory();
  const ColourLuts luts;
  const ConversionSettings settings = conversion_settings(line->settings, *range, std::move(*layer_folder), luts);
  state.standing_answer = line->settings.standing_answer;
  if (filter_failed) state.exit_status = -1;
  const unsigned jobs = line->settings.jobs != 0 ? line->settings.jobs : platform::processor_count();
  if (mosaic) {
    const int status = line->files.empty()
                           ? run_block_split(state, settings, *mosaic, jobs)
                           : run_block_join(state, settings, *mosaic, line->files, selected);
    if (platform::stop_requested() == 0) print_elapsed_time(stopwatch);
    return status != 0 ? status : state.exit_status;
  }
  run_conversions(state, settings, line->files, selected, jobs);
  if (platform::stop_requested() == 0) print_elapsed_time(stopwatch);
  return state.exit_status;
}

// Where a run that a signal stopped got to, at every verbosity: a big run
// started again can tell from its log what is done.
void report_stop(const RunState& state, int signal_number) {
  if (signal_number != 0)
    std::printf("stopped by %s after %zu of %zu entries\n", platform::signal_name(signal_number), state.entries_done,
                state.entries);
}

// Lines that never reached standard output (a full disk, a closed
// descriptor) fail the run, said on standard error, the one stream left.
int finish_standard_output(int status) {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  const int error = errno;
  if (flushed && std::ferror(stdout) == 0) return status;
  // An earlier failed write may have left nothing to flush, and so no reason.
  if (error != 0) {
    std::fprintf(stderr, "error: unable to write standard output, error %d\n", error);
  } else {
    std::fprintf(stderr, "error: unable to write standard output\n");
  }
  return status == 0 ? -1 : status;
}

// A process started with almost no address space left may not even have
// had the few kilobytes the C++ runtime keeps to throw with, and a failed
// allocation would abort it: such a start ends with the memory line.
bool room_to_start() { return platform::address_space_to_spare(std::size_t {256} << 10); }

}  // namespace

int run_morvet(int argc, const char* const* argv) {
  // Each entry answers for its own allocations; this is for the rest of the
  // run (a file list of millions of lines, the lookup tables), which ends
  // with an error line instead of an abort that loses what was printed.
  int status = -1;
  RunState state;
  try {
    if (room_to_start()) {
      status = run(argc, argv, state);
    } else {
      std::printf("error: not enough memory\n");
    }
  } catch (const std::bad_alloc&) {
    std::printf("error: not enough memory\n");
  }
  // Read once: a signal that comes after the stop line is settled finds the
  // run done with every line printed, and it ends as a finished run.
  const int stopped_by = platform::stop_requested();
  report_stop(state, stopped_by);
  status = finish_standard_output(status);
  // Every line is out: the run ends as the signal would have ended it.
  if (stopped_by != 0) platform::end_by_stop_request();
  return status;
}

}  // namespace morvet
