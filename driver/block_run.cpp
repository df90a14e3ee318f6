#include "driver/block_run.h"

#include <algorithm>
#include <cstdio>
#include <span>
#include <string>

#include "driver/prompt.h"
#include "driver/reports.h"
#include "pipeline/block_job.h"
#include "platform/platform.h"
#include "platform/termination.h"

namespace morvet {
namespace {

void print_error(const std::string& message) { std::printf("error: %s\n", message.c_str()); }

// Asks before an existing output is replaced; a dry run asks nothing.
Decision decide(RunState& state, const ConversionSettings& settings, const std::string& path) {
  const platform::PathKind existing = settings.job.dry_run ? platform::PathKind::none : platform::path_kind(path);
  if (existing == platform::PathKind::none) return Decision::replace;
  const Decision decision = ask_before_replacing(existing, state.standing_answer);
  // A stop at the question ends the block as a cancel does; the run then
  // ends by the signal.
  if (decision == Decision::cancel || decision == Decision::stop) {
    state.cancelled = true;
    return Decision::cancel;
  }
  return decision;
}

void report_overlaps(const ConversionSettings& settings, const BlockSurvey& survey) {
  const mosaic::BlockLayout& layout = survey.layout;
  // Told at every verbosity: an edit near a seam would leave the copies
  // of its samples in the neighbour stale.
  for (const auto& [overlap, axis] : {std::pair {&survey.overlap_x, mosaic::Axis::columns},
                                      std::pair {&survey.overlap_y, mosaic::Axis::rows}}) {
    const bool columns = axis == mosaic::Axis::columns;
    const bool single = layout.rows == 1 && layout.columns == 1;
    if (!columns && survey.corner_conflict) {
      std::printf("warning: tiles %s and %s differ where their corners meet: the block's tiles stand side by side "
                  "across latitude seams, and copies of edge samples will not follow edits\n",
                  survey.corner_conflict->first.c_str(), survey.corner_conflict->second.c_str());
    } else if (overlap->basis == mosaic::OverlapBasis::inconsistent || (single && columns)) {
      std::printf("warning: no overlap fits every %s of the block: its tiles stand side by side, and copies of "
                  "edge samples will not follow edits\n",
                  single ? "seam" : columns ? "longitude seam" : "latitude seam");
    } else if (overlap->basis == mosaic::OverlapBasis::undecided) {
      std::printf("warning: overlap %s\n", mosaic::overlap_description(*overlap, axis).c_str());
    } else if (settings.verbosity >= 2) {
      std::printf("Overlap %s\n", mosaic::overlap_description(*overlap, axis).c_str());
    }
  }
}

std::span<const std::byte> bytes_of(const std::string& text) { return std::as_bytes(std::span(text)); }

// Streams the image into a staged file (or nowhere, in a dry run) and
// publishes it with its side file. False after an error line.
bool write_joined(const ConversionSettings& settings, const BlockSurvey& survey, const std::string& png_path,
                  BlockJoined& joined) {
  const JobSettings& job = settings.job;
  if (job.dry_run) {
    joined = join_block(job, survey, [](std::span<const std::uint8_t>) { return 0; });
  } else {
    platform::SafeWrite main;
    if (const platform::FileFailure opened = platform::safe_write_open(png_path, main)) {
      print_error(platform::file_failure_message(opened, png_path));
      return false;
    }
    platform::FileFailure appended;
    joined = join_block(job, survey, [&](std::span<const std::uint8_t> bytes) {
      appended = platform::safe_write_append(main, std::as_bytes(bytes));
      return appended ? (appended.error != 0 ? appended.error : 5) : 0;
    });
    if (joined.png || joined.read || joined.changed) {
      if (!appended) platform::safe_write_abort(main);
    } else if (const platform::FileFailure closed = platform::safe_write_close(main)) {
      print_error(platform::file_failure_message(closed, png_path));
      return false;
    } else {
      const std::string side_path = metadata_side_path(png_path);
      platform::SafeWrite side;
      const bool with_side = uses_side_file(job.metadata_mode);
      if (with_side) {
        const std::span<const std::byte> piece = bytes_of(survey.record_text);
        if (const platform::FileFailure staged = platform::safe_write_stage(side_path, {&piece, 1}, side)) {
          platform::safe_write_abort(main);
          print_error(platform::file_failure_message(staged, side_path));
          return false;
        }
      }
      const platform::OutputsWritten written = platform::publish_staged(
          main, with_side ? platform::SideRule::write : platform::SideRule::remove_stale, side, side_path);
      if (written.failure) {
        print_error(platform::file_failure_message(written.failure, written.failed));
        return false;
      }
      if (written.stopped) return false;
      if (settings.verbosity >= 2) {
        const std::string text = "PNG text '" + std::string(mosaic::block_text_keyword) + "'";
        const std::string file = "file '" + side_path + "'";
        const MetadataMode mode = job.metadata_mode;
        std::printf("Writing the block record to %s\n",
                    (mode == MetadataMode::comment_and_file ? text + " and " + file
                     : mode == MetadataMode::comment_only   ? text
                                                            : file)
                        .c_str());
        if (written.stale_removed) std::printf("Removed metadata file '%s' of an earlier export\n", side_path.c_str());
      }
    }
  }
  if (joined.read) {
    print_error(tile_error_message(joined.read, joined.failed_entry));
    return false;
  }
  if (joined.changed) {
    print_error("tile " + joined.failed_entry + " changed while the block was joined, nothing written");
    return false;
  }
  if (joined.png) {
    print_error(png_error_message(joined.png, png_path, survey.info));
    return false;
  }
  return true;
}

}  // namespace

int run_block_join(RunState& state, const ConversionSettings& settings, const std::string& png_path,
                   const FileSet& files, const std::vector<bool>& selected) {
  std::vector<std::string> entries;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!selected[i]) {
      if (settings.verbosity >= 2) std::printf("filtered out '%s'\n", files[i].c_str());
      continue;
    }
    if (is_png_path(files[i])) {
      print_error("entry '" + files[i] + "' is a height-map: -M joins tiles (.elv), or splits " + png_path +
                  " when no entry is given");
      return -1;
    }
    entries.push_back(files[i]);
  }
  state.entries = entries.size();
  const BlockSurvey survey = survey_block(settings.job, entries);
  if (!survey.error.empty()) {
    print_error(survey.error);
    return -1;
  }
  report_overlaps(settings, survey);
  std::printf("%s\n", png_path.c_str());
  if (decide(state, settings, png_path) != Decision::replace) return 0;
  if (settings.verbosity >= 2)
    std::printf("Block of %d x %d tiles at level %d, image %ux%u, colormap %s, range %d:%d\n", survey.record.rows,
                survey.record.columns, survey.record.level, survey.info.width, survey.info.height,
                survey.colormap_name, survey.record.vmin, survey.record.vmax);
  BlockJoined joined;
  if (!write_joined(settings, survey, png_path, joined)) return -1;
  state.entries_done = entries.size();
  const mosaic::BlockRecord& r = survey.record;
  const double low = r.vmin * r.scale + r.offset;
  const double high = r.vmax * r.scale + r.offset;
  if (settings.verbosity >= 1 && joined.outside > 0)
    std::printf("warning: %lld values were outside range %.17g:%.17g - truncated\n",
                static_cast<long long>(joined.outside), low, high);
  if (joined.not_returned > 0)
    std::printf("warning: %lld samples of %s will not come back exactly: range %.17g:%.17g is wider than colormap %s "
                "resolves\n",
                static_cast<long long>(joined.not_returned), png_path.c_str(), low, high, survey.colormap_name);
  return 0;
}

int run_block_split(RunState& state, const ConversionSettings& settings, const std::string& png_path,
                    unsigned jobs) {
  const JobSettings& job = settings.job;
  BlockSplit split;
  if (const std::string error = split.open(job, png_path, jobs); !error.empty()) {
    print_png_messages(split.messages());
    print_error(error);
    return -1;
  }
  // Every tile may be staged before any is published: each temporary file
  // must still go on a termination signal.
  platform::reserve_temporary_file_slots(split.record().tiles.size());
  state.entries = split.record().tiles.size();
  std::vector<platform::SafeWrite> staged;
  const auto abort_staged = [&] {
    for (platform::SafeWrite& write : staged) platform::safe_write_abort(write);
  };
  std::vector<std::string> warned;
  std::vector<SplitTile> tiles;
  std::string error;
  bool more = true;
  while (more && !state.cancelled && platform::stop_requested() == 0) {
    more = split.next_row(tiles, error);
    if (!error.empty()) {
      print_png_messages(split.messages());
      abort_staged();
      print_error(error);
      return -1;
    }
    for (SplitTile& tile : tiles) {
      const std::string path = job.layer_folder + tile.entry;
      std::printf("%s\n", tile.entry.c_str());
      const Decision decision = decide(state, settings, path);
      if (decision == Decision::cancel) break;
      if (decision == Decision::keep) continue;
      // One image: each warning about its kind is told once.
      for (const std::string& warning : import_warning_messages(tile.imported, png_path)) {
        if (std::find(warned.begin(), warned.end(), warning) != warned.end()) continue;
        warned.push_back(warning);
        std::printf("warning: %s\n", warning.c_str());
      }
      if (settings.verbosity >= 2) {
        PngImageInfo info = split.info();
        info.width = static_cast<std::uint32_t>(tile.imported.tile.header.width);
        info.height = static_cast<std::uint32_t>(tile.imported.tile.header.height);
        report_import(info, tile.imported);
      }
      if (job.dry_run) continue;
      const std::span<const std::byte> pieces[] = {std::as_bytes(std::span(tile.header)),
                                                   std::as_bytes(std::span(tile.imported.tile.data))};
      // A tile that already holds exactly these bytes stays as it is.
      if (platform::holds_exactly(path, pieces)) continue;
      staged.emplace_back();
      if (const platform::FileFailure failure = platform::safe_write_stage(path, pieces, staged.back())) {
        staged.pop_back();
        abort_staged();
        print_error(platform::file_failure_message(failure, path));
        return -1;
      }
    }
  }
  print_png_messages(split.messages());
  if (state.cancelled || platform::stop_requested() != 0) {
    abort_staged();
    return 0;
  }
  if (split.opaque_without_tile() > 0)
    std::printf("warning: %lld opaque pixels of %s lie where the block has no tile: no tile is made for them\n",
                static_cast<long long>(split.opaque_without_tile()), png_path.c_str());
  const platform::OutputsWritten written = platform::publish_staged_files(staged);
  if (written.failure) {
    print_error(platform::file_failure_message(written.failure, written.failed));
    return -1;
  }
  if (!written.stopped) state.entries_done = state.entries;
  return 0;
}

}  // namespace morvet
