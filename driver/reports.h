// The per-file lines the run prints beyond the progress line.
#pragma once

#include <string>

#include "pipeline/entry_job.h"

namespace morvet {

// The header report of an export at -vv.
void report_tile_header(const ElevationTileHeader& header);

// The report of an import at -vv: image kind, size, bounds, elevations and
// the farthest colour off the colormap.
void report_import(const PngImageInfo& info, const ImportedTile& imported);

// The lines (each ending in a newline) that tell what a metadata lookup for
// `entry` used at this verbosity: a skipped file at every verbosity, default
// tile info from -v on, and the warning of a record whose bounds lie
// elsewhere at every verbosity.
std::string metadata_lookup_report(const MetadataLookup& lookup, MetadataMode mode, const std::string& comment,
                                   const std::string& entry, int verbosity);

// The line the export prints at -vv once the record is stored.
std::string metadata_store_report(MetadataMode mode, const std::string& side_path, const std::string& text);

// libpng's messages on standard error, in the words of its default handlers.
void print_png_messages(const PngMessages& messages);

}  // namespace morvet
