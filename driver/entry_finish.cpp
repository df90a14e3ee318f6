#include "driver/entry_finish.h"

#include <cerrno>
#include <cstdio>
#include <new>
#include <utility>

#include "driver/prompt.h"
#include "driver/reports.h"
#include "mosaic/georeference.h"

namespace morvet {
namespace {

void print_error(const std::string& message) { std::printf("error: %s\n", message.c_str()); }

// One message for every allocation that fails while an entry is converted,
// wherever it happened: what the user can do about it is the same. The
// source path is not formed again, which could fail in turn.
void print_memory_error(const ConversionSettings& settings, const std::string& entry) {
  std::printf("error: not enough memory to convert %s%s\n", settings.job.layer_folder.c_str(), entry.c_str());
}

struct OutputTarget {
  std::string path;
  Decision decision = Decision::replace;
  bool refused = false;  // an error line said why nothing is written
};

// Prints the relative output name, then libpng's messages about the source
// (a reader of a log gives them to the line above), forms the output path
// and asks before an existing file is replaced; a `refusal` is told instead
// of asking anything.
OutputTarget prepare_output(RunState& state, const ConversionSettings& settings, const std::string& entry,
                            const PngMessages& source_messages = {}, const std::string& refusal = {}) {
  const std::string name = output_name(entry);
  std::printf("%s\n", name.c_str());
  print_png_messages(source_messages);
  OutputTarget target;
  target.path = settings.job.layer_folder + name;
  if (!refusal.empty()) {
    print_error(refusal);
    target.decision = Decision::keep;
    target.refused = true;
    return target;
  }
  // A dry run writes nothing, so there is nothing to ask about.
  const platform::PathKind existing =
      settings.job.dry_run ? platform::PathKind::none : platform::path_kind(target.path);
  if (existing != platform::PathKind::none)
    target.decision = ask_before_replacing(existing, state.standing_answer);
  if (target.decision == Decision::cancel) state.cancelled = true;
  if (target.decision == Decision::stop) state.interrupted = true;
  return target;
}

// False after an error line. An entry whose outputs a stop request kept
// from being published is interrupted, with nothing to say.
bool publish(RunState& state, const platform::Outputs& outputs, const std::function<void()>& alone,
             platform::OutputsWritten& written) {
  written = platform::write_outputs_safely(outputs);
  if (const int error = written.failure.error; (error == EMFILE || error == ENFILE) && alone) {
    alone();
    written = platform::write_outputs_safely(outputs);
  }
  if (written.stopped) state.interrupted = true;
  if (written.failure) print_error(platform::file_failure_message(written.failure, written.failed));
  return !written.failure;
}

bool publish_export(RunState& state, const ConversionSettings& settings, const std::string& entry,
                    const ExportJob& job, const std::function<void()>& alone) {
  const platform::Outputs outputs = entry_outputs(settings.job, entry, job);
  platform::OutputsWritten written;
  if (!publish(state, outputs, alone, written)) return false;
  if (settings.verbosity >= 2 && !written.stopped) {
    const std::string side_path = metadata_side_path(outputs.main.path);
    std::fputs(metadata_store_report(settings.job.metadata_mode, side_path, job.image.record).c_str(), stdout);
    std::fputs(
        georeference_store_report(settings.job.georeference, outputs.main.path, written.removed, side_path).c_str(),
        stdout);
  }
  return true;
}

void report_georeference(const ConversionSettings& settings, const ExportJob& job, const std::string& source) {
  if (!settings.job.georeference) return;
  for (const auto& [overlap, axis] : {std::pair {&job.georeference.overlaps.x, mosaic::Axis::columns},
                                      std::pair {&job.georeference.overlaps.y, mosaic::Axis::rows}})
    std::fputs(georeference_overlap_report(source, *overlap, axis, settings.verbosity).c_str(), stdout);
}

// A tile that cannot be read or converted at all is a bad source: no output
// is named or asked about.
bool export_source_failed(const ConversionSettings& settings, const std::string& entry, const std::string& source,
                          const ExportJob& job) {
  if (job.read.code == TileError::out_of_memory) {
    print_memory_error(settings, entry);
  } else if (job.read) {
    print_error(tile_error_message(job.read, source));
  } else if (const ExportedImage refused = check_exportable(job.tile.header, export_options(settings.job));
             refused.error != ExportError::none) {
    // Checked on the header, not on job.image: one at a time, the entry is
    // converted only after its output is named.
    print_error(export_error_message(refused, export_options(settings.job), job.tile.header, source, {}));
  } else {
    return false;
  }
  return true;
}

void print_export_warnings(const ConversionSettings& settings, const ExportJob& job, const std::string& source,
                           const std::string& png_path) {
  const ExportedImage& image = job.image;
  const ElevationTileHeader& header = job.tile.header;
  if (settings.verbosity < 1) return;
  const double low = image.range.vmin * header.scale + header.offset;
  const double high = image.range.vmax * header.scale + header.offset;
  // Every sample of a flat tile goes out as the range's first colour or
  // level, and so does any edit: said before anyone paints on it.
  if (settings.job.range.rule == RangeRule::dynamic && image.range.vmin == image.range.vmax)
    std::printf("warning: tile %s is flat: its height-map cannot carry an edit; give -r for one that can\n",
                source.c_str());
  if (image.outside > 0)
    std::printf("warning: %d values were outside range %.17g:%.17g - truncated\n", image.outside, low, high);
  if (image.not_returned > 0) {
    std::printf("warning: %lld samples of %s will not come back exactly: range %.17g:%.17g is wider than colormap %s "
                "resolves\n",
                static_cast<long long>(image.not_returned), png_path.c_str(), low, high, image.colormap_name);
  }
}

bool finish_export(RunState& state, const ConversionSettings& settings, const std::string& entry,
                   const std::string& source, EntryJob& entry_job, const std::function<void()>& alone) {
  ExportJob& job = std::get<ExportJob>(entry_job);
  if (export_source_failed(settings, entry, source, job)) return false;
  // A file beside the PNG that -G would replace but that holds no
  // georeference is told before anything is asked.
  const std::string png_path = output_path(settings.job, entry);
  const std::string refusal =
      settings.job.georeference ? georeference_refusal(png_path, georeference_beside(png_path)) : std::string();
  const OutputTarget target = prepare_output(state, settings, entry, {}, refusal);
  if (target.refused) return false;
  if (target.decision != Decision::replace) return true;
  convert_entry_job(settings.job, entry, entry_job);
  const ElevationTileHeader& header = job.tile.header;
  if (settings.verbosity >= 2) report_tile_header(header);
  if (job.image.error != ExportError::none) {
    print_error(export_error_message(job.image, export_options(settings.job), header, source, target.path));
    return false;
  }
  print_export_warnings(settings, job, source, target.path);
  report_georeference(settings, job, source);
  if (settings.job.dry_run) return true;
  print_png_messages(job.messages);
  if (job.encode.code == PngError::out_of_memory) {
    print_memory_error(settings, entry);
    return false;
  }
  if (job.encode) {
    print_error(png_error_message(job.encode, target.path, job.image.info));
    return false;
  }
  return publish_export(state, settings, entry, job, alone);
}

// The PNG or its side file cannot be read: the entry fails before an
// output is named.
bool import_source_failed(const ConversionSettings& settings, const std::string& entry, const std::string& source,
                          const ImportJob& job) {
  const MetadataLookup& lookup = job.lookup;
  if (job.read.code == PngError::out_of_memory || lookup.side_file_failure.error == ENOMEM) {
    print_memory_error(settings, entry);
  } else if (job.read) {
    print_error(png_error_message(job.read, source, job.info));
  } else if (lookup.side_file_failure) {
    print_error(platform::file_failure_message(lookup.side_file_failure, lookup.side_file));
  } else {
    return false;
  }
  return true;
}

bool finish_import(RunState& state, const ConversionSettings& settings, const std::string& entry,
                   const std::string& source, EntryJob& entry_job, const std::function<void()>& alone) {
  ImportJob& job = std::get<ImportJob>(entry_job);
  // An entry that fails here has its error line as its line.
  const bool source_failed = import_source_failed(settings, entry, source, job);
  if (source_failed || job.block_image) {
    if (!source_failed) print_error(source + " holds a block of tiles, not one tile: split it with -M");
    print_png_messages(job.messages);
    return false;
  }
  const OutputTarget target = prepare_output(state, settings, entry, job.messages);
  if (target.decision != Decision::replace) return true;
  convert_entry_job(settings.job, entry, entry_job);
  if (png_is_palette(job.info)) {
    std::printf("Indexed PNG (color palette) is not supported, skipping..\n");
    return true;
  }
  std::fputs(
      metadata_lookup_report(job.lookup, settings.job.metadata_mode, job.comment, entry, settings.verbosity).c_str(),
      stdout);
  if (!job.lookup.record) return true;
  const ImportedTile& imported = job.imported;
  if (imported.error != ImportError::none) {
    print_error(import_error_message(imported, job.info, source));
    return false;
  }
  // Told at every verbosity: the tile may have lost precision, holes or edits.
  for (const std::string& warning : import_warning_messages(imported, source))
    std::printf("warning: %s\n", warning.c_str());
  for (const std::string& warning : import_edit_warnings(imported, source))
    std::printf("warning: %s\n", warning.c_str());
  if (settings.verbosity >= 2) report_import(job.info, imported);
  if (settings.job.dry_run) return true;
  platform::OutputsWritten written;
  return publish(state, entry_outputs(settings.job, entry, job), alone, written);
}

}  // namespace

void finish_entry(RunState& state, const ConversionSettings& settings, const std::string& entry, EntryJob& job,
                  const std::function<void()>& alone) {
  bool converted = false;
  try {
    const std::string source = settings.job.layer_folder + entry;
    if (std::holds_alternative<ExportJob>(job)) {
      converted = finish_export(state, settings, entry, source, job, alone);
    } else if (std::holds_alternative<ImportJob>(job)) {
      converted = finish_import(state, settings, entry, source, job, alone);
    } else {
      print_memory_error(settings, entry);
    }
  } catch (const std::bad_alloc&) {
    // What the entry holds goes before the next one is read.
    job = EntryOutOfMemory {};
    print_memory_error(settings, entry);
  }
  if (!converted) state.exit_status = -1;
}

}  // namespace morvet
