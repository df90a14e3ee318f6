/*
 * Words what became of a tile, its metadata and its georeference. The functions that return
 * nothing print at once, while those that return a string leave the printing, and its moment, to
 * the caller. Where a verbosity is passed in, the function itself decides whether to speak; the
 * others rely on the caller to have checked it. An empty string means there is nothing to tell.
 */
#include "driver/reports.h"

#include <cmath>
#include <cstdio>

namespace morvet {
namespace {

// The header holds its bounds in radians and they are shown in degrees. Seventeen significant
// digits are enough to read a double back exactly, at the price of output such as
// 0.10000000000000001 for 0.1.
void print_tile_bounds(const ElevationTileHeader& header) {
  std::printf("Range lat: %.17g\u00b0 to %.17g\u00b0  lon: %.17g\u00b0 to %.17g\u00b0\n",
              header.latmin * radians_to_degrees, header.latmax * radians_to_degrees,
              header.lngmin * radians_to_degrees, header.lngmax * radians_to_degrees);
}

void print_tile_elevation(const ElevationTileHeader& header) {
  std::printf("Elevation min:%.17g mean:%.17g max:%.17g scale:%.17g offset:%.17g\n", header.elevation_min,
              header.elevation_mean, header.elevation_max, header.scale, header.offset);
}

}  // namespace

// The ID is printed as three single characters, so it needs no terminating NUL. The two helpers
// are shared with the import report, which keeps the wording of both the same.
void report_tile_header(const ElevationTileHeader& header) {
  std::printf("Header ID:%c%c%c%d size:%d type:%d %dx%d (+%dx%d)\n", header.id[0], header.id[1], header.id[2],
              header.version, header.size, header.type, header.width, header.height, header.padding_x,
              header.padding_y);
  print_tile_bounds(header);
  print_tile_elevation(header);
}

void report_import(const PngImageInfo& info, const ImportedTile& imported) {
  const ElevationTileHeader& header = imported.tile.header;
  std::printf("Input PNG is %s %d-bit %s alpha channel for ELV type %d with colormap %s\n",
              png_is_colour(info) ? "colored" : "grayscaled", info.bit_depth,
              png_has_alpha(info) ? "with" : "no", header.type, imported.colormap_name);
  std::printf("Size: %dx%d (+%dx%d)\n", header.width, header.height, header.padding_x, header.padding_y);
  print_tile_bounds(header);
  print_tile_elevation(header);
  if (imported.off_colormap > 0)
    std::printf("Pixels off the colormap: %lld\n", static_cast<long long>(imported.off_colormap));
  // The stored error is a squared distance, hence the root: a value of 9 is printed as 3. Zero, an
  // exact match throughout, gets no line.
  if (imported.max_error > 0)
    std::printf("Highest LUT error distance: %.17g\n", std::sqrt(static_cast<double>(imported.max_error)));
}

// The first case that fits returns, so a misplaced record hides whatever else the lookup found.
// The tests that ignore verbosity must stay above the one that looks at it.
std::string metadata_lookup_report(const MetadataLookup& lookup, MetadataMode mode, const std::string& comment,
                                   const std::string& entry, int verbosity) {
  if (lookup.misplaced) {
    return "warning: the record of '" + entry + "' has the bounds of " + lookup.misplaced->record_place +
           ", not of " + lookup.misplaced->path_place + " that its path names: the record's bounds are used\n";
  }
  // Tested before the missing record, so that a side file that failed is not reported as one that
  // is absent.
  if (lookup.stored || lookup.side_file_failure) return {};
  if (!lookup.record) return "Metadata mode 0 is selected, but no PNG comment and no metadata file present, skipping..\n";
  if (verbosity < 1) return {};
  // A record that was not stored is a default one. Only the comment-only mode quotes the comment
  // it was given; the modes that also involve a file show empty quotes.
  std::string report = mode == MetadataMode::none
                           ? "Using default tile info\n"
                           : "Using default tile info, because metainfo missing/corrupt: '" +
                                 (mode == MetadataMode::comment_only ? comment : std::string()) + "'\n";
  // Joined to the line above, so it is told only from verbosity 1 on, unlike the misplaced
  // warning.
  if (lookup.path_undecodable)
    report += "warning: can't decode file path '" + entry + "' to lvl/lat/lon data - clearing information\n";
  return report;
}

// The text is quoted as it stands, and the mode without metadata leaves the switch for the last
// line, so this report is never empty.
std::string metadata_store_report(MetadataMode mode, const std::string& side_path, const std::string& text) {
  switch (mode) {
    case MetadataMode::comment_and_file:
      return "Writing metadata to PNG comment and file '" + side_path + "': " + text + "\n";
    case MetadataMode::comment_only: return "Writing metadata to PNG comment: " + text + "\n";
    case MetadataMode::file_only: return "Writing metadata to file '" + side_path + "': " + text + "\n";
    case MetadataMode::none: break;
  }
  return "No metadata written\n";
}

// A removed path counts as metadata only when it equals the side path character for character, so
// both must be spelled alike; any other is called georeference. Without georeference and with
// nothing removed the text is empty.
std::string georeference_store_report(bool georeference, const std::string& png_path,
                                      const std::vector<std::string>& removed, const std::string& side_path) {
  std::string text;
  if (georeference)
    text += "Writing georeference to files '" + mosaic::world_file_path(png_path) + "' and '" +
            mosaic::gdal_side_path(png_path) + "'\n";
  for (const std::string& path : removed)
    text += "Removed " + std::string(path == side_path ? "metadata" : "georeference") + " file '" + path +
            "' of an earlier export\n";
  return text;
}

// At most one line comes back. An undecided overlap gives the warning at verbosity 1 and 2 alike;
// a decided one gives nothing at 1 and the plain line at 2.
std::string georeference_overlap_report(const std::string& image, const mosaic::TileOverlap& overlap,
                                        mosaic::Axis axis, int verbosity) {
  const std::string description = mosaic::tile_overlap_description(overlap, axis);
  if (verbosity >= 1 && mosaic::tile_overlap_undecided(overlap))
    return "warning: the georeference of " + image + " takes " + description + "\n";
  if (verbosity >= 2) return "Georeference " + description + "\n";
  return {};
}

// The world file is looked at first, so when both files are foreign only that one is named. The
// text has no newline, unlike the reports above.
std::string georeference_refusal(const std::string& png_path, const GeoreferenceBeside& beside) {
  if (beside.world_file == FileBeside::other)
    return mosaic::world_file_path(png_path) + " is not a world file, and -G would replace it: no file written";
  if (beside.gdal_side == FileBeside::other)
    return mosaic::gdal_side_path(png_path) + " is not a GDAL side file, and -G would replace it: no file written";
  return {};
}

void print_png_messages(const PngMessages& messages) {
  // Standard output is buffered: its lines so far must come first where
  // both streams go to one log.
  if (!messages.empty()) std::fflush(stdout);
  for (const PngMessage& message : messages)
    std::fprintf(stderr, "libpng %s: %s\n", message.error ? "error" : "warning", message.text.c_str());
}

}  // namespace morvet
