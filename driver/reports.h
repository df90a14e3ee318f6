// The per-file lines the run prints beyond the progress line.
#pragma once

#include <string>
#include <vector>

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

// The lines (each ending in a newline) that -vv prints once an image of
// `png_path` and the files beside it are published: where its georeference
// went (with -G), and each stale file removed, its metadata side file
// (`side_path`) or a georeference file.
std::string georeference_store_report(bool georeference, const std::string& png_path,
                                      const std::vector<std::string>& removed, const std::string& side_path);

// The line that tells how the georeference of `image` took an overlap: a
// warning from -v on where no neighbour decided it (the image may be placed
// a sample or two off), else what decided it at -vv; empty otherwise.
std::string georeference_overlap_report(const std::string& image, const mosaic::TileOverlap& overlap,
                                        mosaic::Axis axis, int verbosity);

// -G replaces only files that hold a georeference already: a file of that
// name may be anything, a tile named so included. The error text for the
// first beside `png_path` that does not; empty when none is there.
std::string georeference_refusal(const std::string& png_path, const GeoreferenceBeside& beside);

// libpng's messages on standard error, in the words of its default handlers.
void print_png_messages(const PngMessages& messages);

}  // namespace morvet
