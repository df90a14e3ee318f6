#include "driver/conversion.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <new>

#include "driver/reports.h"
#include "platform/safe_write.h"

namespace morvet {
namespace {

constexpr const char* overwrite_help =
    "\nY - Yes, overwrite this file - upper case mandatory\n"
    "n - No, skip this file\n"
    "A - All, overwrite all existing files without further notice - upper case mandatory\n"
    "s - Skip, all existing files will be skipped without further notice\n"
    "c - Cancel, stops executing immediatly\n"
    "? - Help, show this help - default\n\n";

void print_error(const std::string& message) { std::printf("error: %s\n", message.c_str()); }

// One message for every allocation that fails while an entry is converted,
// wherever it happened: what the user can do about it is the same. The
// source path is not formed again, which could fail in turn.
void print_memory_error(const ConversionSettings& settings, const std::string& entry) {
  std::printf("error: not enough memory to convert %s%s\n", settings.layer_folder.c_str(), entry.c_str());
}

void print_write_error(const std::string& path, int error) {
  std::printf("error: unable to write file %s, error %d\n", path.c_str(), error);
}

RangeRule range_rule(RangeOption option) {
  switch (option) {
    case RangeOption::none: break;
    case RangeOption::fixed_maximum: return RangeRule::full_type;
    case RangeOption::argument: return RangeRule::fixed;
  }
  return RangeRule::dynamic;
}

// An export's two outputs as the writes take them.
std::array<std::span<const std::byte>, 1> png_pieces(const PreparedExport& prepared) {
  return {std::as_bytes(std::span(prepared.png_file))};
}

std::array<std::span<const std::byte>, 1> side_pieces(const PreparedExport& prepared) {
  return {std::as_bytes(std::span(prepared.image.record))};
}

// Outputs that already hold exactly what is to be written stay as they are,
// so that converting a tree again touches only what changes. The comparing
// is done here, on the thread that converts; the thread that writes then only
// checks that nothing has changed since.
void convert_export(const ConversionSettings& settings, const std::string& entry, PreparedExport& prepared) {
  prepared.converted = true;
  if (prepared.read) return;
  prepared.image = export_tile(prepared.tile, settings.export_options, *settings.luts);
  // A fresh vector, not `= {}`: that would only empty it, keeping the whole
  // tile's memory while the image is deflated.
  prepared.tile.data = std::vector<std::uint8_t>();
  // A dry run converts but never deflates: nothing will be written.
  if (prepared.image.error != ExportError::none || settings.dry_run) return;
  prepared.encode = encode_png_image(prepared.image.info, std::move(prepared.image.rows), prepared.image.comment,
                                     {settings.deflate_level, prepared.image.filter}, prepared.png_file,
                                     prepared.messages);
  prepared.image.rows.clear();
  if (prepared.encode) return;
  const std::string png_path = output_path(settings, entry);
  prepared.png_there = platform::check_target(png_path, png_pieces(prepared));
  if (prepared.png_there.holding && uses_side_file(settings.export_options.metadata_mode))
    prepared.side_there = platform::check_target(metadata_side_path(png_path), side_pieces(prepared));
}

void convert_import(const ConversionSettings& settings, const std::string& entry, const std::string& source,
                    PreparedImport& prepared) {
  prepared.converted = true;
  if (prepared.read || is_palette_image(prepared.info)) return;
  prepared.lookup = load_tile_metadata(settings.export_options.metadata_mode, prepared.image.comment, source, entry,
                                       {prepared.info.width, prepared.info.height}, settings.verbosity);
  if (prepared.lookup.record)
    prepared.imported = import_png(prepared.image, *prepared.lookup.record, *settings.luts,
                                   settings.modification_layer,
                                   prepared.lookup.stored ? RecordOrigin::stored : RecordOrigin::default_info);
  prepared.image = {};
  const ElevationTile& tile = prepared.imported.tile;
  if (prepared.lookup.record && prepared.imported.error == ImportError::none && !settings.dry_run)
    prepared.tile_there = check_tile_target(output_path(settings, entry), tile.header, tile.data);
}

struct OutputTarget {
  std::string path;
  Answer answer = Answer::overwrite;
};

// Prints the relative output name, forms the output path and asks before an
// existing file is replaced.
OutputTarget prepare_output(RunState& state, const ConversionSettings& settings, const std::string& entry,
                            std::string_view extension) {
  std::string name = entry.substr(0, entry.size() - 3);
  name += extension;
  std::printf("%s\n", name.c_str());
  OutputTarget target;
  target.path = settings.layer_folder + name;
  // A dry run writes nothing, so there is nothing to ask about.
  const platform::PathKind existing =
      settings.dry_run ? platform::PathKind::none : platform::path_kind(target.path);
  if (existing != platform::PathKind::none) target.answer = ask_overwrite(existing, state.overwrite_answer);
  if (target.answer == Answer::cancel) state.cancelled = true;
  return target;
}

// The PNG and its side file are both complete on disk before either
// replaces what was there, so a side file that cannot be written leaves the
// earlier pair untouched.
bool write_export(const ConversionSettings& settings, const std::string& png_path, const PreparedExport& prepared) {
  const MetadataMode mode = settings.export_options.metadata_mode;
  const std::string side_path = metadata_side_path(png_path);
  const auto png_bytes = png_pieces(prepared);
  const auto side_bytes = side_pieces(prepared);
  platform::SafeWrite png;
  platform::SafeWrite side;
  int error = 0;
  const bool unchanged = platform::holds_exactly(png_path, png_bytes, prepared.png_there) &&
                         (!uses_side_file(mode) || platform::holds_exactly(side_path, side_bytes, prepared.side_there));
  std::string failed = png_path;
  bool written = true;
  // A PNG written without a side file must not keep one from an earlier
  // export: with its comment gone, it would decode by the old range.
  bool stale_removed = false;
  if (!unchanged) {
    written = platform::safe_write_stage(png_path, png_bytes, png, error);
    if (written && uses_side_file(mode)) {
      written = platform::safe_write_stage(side_path, side_bytes, side, error);
      if (!written) {
        platform::safe_write_abort(png);
        failed = side_path;
      } else {
        written = platform::safe_write_publish_pair(png, side, error, failed);
      }
    } else if (written) {
      written = platform::safe_write_publish_removing(png, side_path, stale_removed, error, failed);
    }
  } else if (!uses_side_file(mode)) {
    written = platform::remove_stale_file(side_path, stale_removed, error);
    failed = side_path;
  }
  if (!written) {
    print_write_error(failed, error);
    return false;
  }
  if (settings.verbosity >= 2) {
    std::fputs(metadata_store_report(mode, side_path, prepared.image.record).c_str(), stdout);
    if (stale_removed) std::printf("Removed metadata file '%s' of an earlier export\n", side_path.c_str());
  }
  return true;
}

bool finish_export(RunState& state, const ConversionSettings& settings, const std::string& entry,
                   const std::string& source, PreparedExport& prepared) {
  if (prepared.read.code == TileError::out_of_memory) {
    print_memory_error(settings, entry);
    return false;
  }
  if (prepared.read) {
    print_error(tile_error_message(prepared.read, source));
    return false;
  }
  // A tile that cannot be converted at all is a bad source, like one that
  // cannot be read: no output is named or asked about.
  if (const ExportedImage refused = check_exportable(prepared.tile.header, settings.export_options);
      refused.error != ExportError::none) {
    print_error(export_error_message(refused, settings.export_options, prepared.tile.header, source, {}));
    return false;
  }
  const OutputTarget target = prepare_output(state, settings, entry, "png");
  if (target.answer != Answer::overwrite) return true;
  if (!prepared.converted) convert_export(settings, entry, prepared);
  const ElevationTileHeader& header = prepared.tile.header;
  if (settings.verbosity >= 2) report_tile_header(header);
  const ExportedImage& image = prepared.image;
  if (image.error != ExportError::none) {
    print_error(export_error_message(image, settings.export_options, header, source, target.path));
    return false;
  }
  if (image.outside > 0 && settings.verbosity >= 1) {
    std::printf("warning: %d values were outside range %.17g:%.17g - truncated\n", image.outside,
                image.range.vmin * header.scale + header.offset, image.range.vmax * header.scale + header.offset);
  }
  if (image.not_returned > 0 && settings.verbosity >= 1) {
    std::printf("warning: %lld samples of %s will not come back exactly: range %.17g:%.17g is wider than colormap %s "
                "resolves\n",
                static_cast<long long>(image.not_returned), target.path.c_str(),
                image.range.vmin * header.scale + header.offset, image.range.vmax * header.scale + header.offset,
                image.colormap_name);
  }
  if (settings.dry_run) return true;
  print_png_messages(prepared.messages);
  if (prepared.encode.code == PngError::out_of_memory) {
    print_memory_error(settings, entry);
    return false;
  }
  if (prepared.encode) {
    print_error(png_error_message(prepared.encode, target.path, image.info));
    return false;
  }
  return write_export(settings, target.path, prepared);
}

bool finish_import(RunState& state, const ConversionSettings& settings, const std::string& entry,
                   const std::string& source, PreparedImport& prepared) {
  print_png_messages(prepared.messages);
  if (prepared.read.code == PngError::out_of_memory || prepared.lookup.side_file_error == ENOMEM) {
    print_memory_error(settings, entry);
    return false;
  }
  if (prepared.read) {
    print_error(png_error_message(prepared.read, source, prepared.info));
    return false;
  }
  // The side file is a source too: one that is there but cannot be read
  // fails the entry before an output is named.
  if (const std::string failure = metadata_error_message(prepared.lookup); !failure.empty()) {
    print_error(failure);
    return false;
  }
  const OutputTarget target = prepare_output(state, settings, entry, "elv");
  if (target.answer != Answer::overwrite) return true;
  if (!prepared.converted) convert_import(settings, entry, source, prepared);
  if (is_palette_image(prepared.info)) {
    std::printf("Indexed PNG (color palette) is not supported, skipping..\n");
    return true;
  }
  std::fputs(prepared.lookup.report.c_str(), stdout);
  if (!prepared.lookup.record) return true;
  const ImportedTile& imported = prepared.imported;
  if (imported.error != ImportError::none) {
    print_error(import_error_message(imported, prepared.info, source));
    return false;
  }
  // Told at every verbosity: the tile may have lost precision or holes.
  for (const std::string& warning : import_warning_messages(imported, source))
    std::printf("warning: %s\n", warning.c_str());
  if (settings.verbosity >= 2) report_import(prepared.info, imported);
  if (settings.dry_run) return true;
  const TileFailure written =
      write_elevation_tile(target.path, imported.tile.header, imported.tile.data, prepared.tile_there);
  if (written) {
    print_error(tile_error_message(written, target.path));
    return false;
  }
  return true;
}

}  // namespace

ConversionSettings conversion_settings(const RunSettings& settings, std::string layer_folder, const ColourLuts& luts) {
  ConversionSettings conversion;
  conversion.layer_folder = std::move(layer_folder);
  ExportOptions& options = conversion.export_options;
  options.grayscale = settings.grayscale;
  options.modification_layer = settings.modification_layer;
  options.range_rule = range_rule(settings.range_option);
  options.range_min = settings.range_min;
  options.range_max = settings.range_max;
  options.metadata_mode = settings.metadata_mode;
  // Only a verbose run prints how many samples a wide range loses.
  options.count_not_returned = settings.verbosity >= 1;
  conversion.modification_layer = settings.modification_layer;
  conversion.dry_run = settings.dry_run;
  conversion.verbosity = settings.verbosity;
  conversion.deflate_level = deflate_level(settings.compression_level);
  conversion.luts = &luts;
  return conversion;
}

bool is_png_path(std::string_view path) {
  if (path.size() < 3) return false;
  const std::string_view tail = path.substr(path.size() - 3);
  return std::tolower(static_cast<unsigned char>(tail[0])) == 'p' &&
         std::tolower(static_cast<unsigned char>(tail[1])) == 'n' &&
         std::tolower(static_cast<unsigned char>(tail[2])) == 'g';
}

PreparedEntry prepare_entry(const ConversionSettings& settings, const std::string& entry, bool convert) {
  // Everything the entry took is released on the way out of the try block,
  // so the value handed back costs nothing.
  try {
    const std::string source = settings.layer_folder + entry;
    if (is_png_path(source)) {
      PreparedImport prepared;
      prepared.read = read_png_image(source, prepared.image, prepared.messages);
      prepared.info = prepared.image.info;
      if (convert) convert_import(settings, entry, source, prepared);
      return prepared;
    }
    PreparedExport prepared;
    prepared.read = read_elevation_tile(source, prepared.tile);
    if (convert) convert_export(settings, entry, prepared);
    return prepared;
  } catch (const std::bad_alloc&) {
    return EntryOutOfMemory {};
  }
}

bool ran_out_of_memory(const PreparedEntry& prepared) {
  if (std::holds_alternative<EntryOutOfMemory>(prepared)) return true;
  if (const auto* exported = std::get_if<PreparedExport>(&prepared))
    return exported->read.code == TileError::out_of_memory || exported->encode.code == PngError::out_of_memory;
  const auto& imported = std::get<PreparedImport>(prepared);
  return imported.read.code == PngError::out_of_memory || imported.lookup.side_file_error == ENOMEM;
}

std::string output_path(const ConversionSettings& settings, const std::string& entry) {
  return settings.layer_folder + entry.substr(0, entry.size() - 3) + (is_png_path(entry) ? "elv" : "png");
}

void finish_entry(RunState& state, const ConversionSettings& settings, const std::string& entry,
                  PreparedEntry& prepared) {
  bool converted = false;
  try {
    const std::string source = settings.layer_folder + entry;
    converted = std::visit(
        [&](auto& half) {
          using Half = std::decay_t<decltype(half)>;
          if constexpr (std::is_same_v<Half, PreparedExport>) {
            return finish_export(state, settings, entry, source, half);
          } else if constexpr (std::is_same_v<Half, PreparedImport>) {
            return finish_import(state, settings, entry, source, half);
          } else {
            print_memory_error(settings, entry);
            return false;
          }
        },
        prepared);
  } catch (const std::bad_alloc&) {
    // What the entry holds goes before the next one is read.
    prepared = EntryOutOfMemory {};
    print_memory_error(settings, entry);
  }
  if (!converted) state.exit_status = -1;
}

Answer ask_overwrite(platform::PathKind existing, OverwriteAnswer& overwrite_answer) {
  if (existing == platform::PathKind::directory) return Answer::overwrite;
  if (overwrite_answer == OverwriteAnswer::overwrite_all) return Answer::overwrite;
  if (overwrite_answer == OverwriteAnswer::keep_all) return Answer::keep;
  const std::optional<int> console = platform::open_console();
  if (!console) {
    std::printf("warning: no console to ask, keeping existing file (use -y or -y0)\n");
    return Answer::keep;
  }
  std::printf("File already exists! Overwrite? ");
  Answer answer = Answer::keep;
  for (bool asking = true; asking;) {
    std::printf("(YnAsc?) ");
    std::fflush(stdout);
    const std::optional<int> read = platform::read_console_key(*console);
    if (!read) {
      std::printf("\nwarning: no console to ask, keeping existing file (use -y or -y0)\n");
      break;
    }
    int key = *read;
    if (key == 13) key = '?';
    if (key == 3) key = 'C';
    std::printf("%c\n", key);
    asking = false;
    switch (key) {
      case 'Y': answer = Answer::overwrite; break;
      case 'A': answer = Answer::overwrite; overwrite_answer = OverwriteAnswer::overwrite_all; break;
      case 'n': case 'N': answer = Answer::keep; break;
      case 's': case 'S': answer = Answer::keep; overwrite_answer = OverwriteAnswer::keep_all; break;
      case 'c': case 'C': answer = Answer::cancel; overwrite_answer = OverwriteAnswer::keep_all; break;
      default: std::fputs(overwrite_help, stdout); asking = true; break;
    }
  }
  platform::close_console(*console);
  return answer;
}

}  // namespace morvet
