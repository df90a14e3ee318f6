// The per-file lines the run prints beyond the progress line.
#pragma once

#include "convert/import.h"
#include "png/png_image.h"
#include "tile/elevation_tile.h"

namespace morvet {

// The header report of an export at -vv.
void report_tile_header(const ElevationTileHeader& header);

// The report of an import at -vv: image kind, size, bounds, elevations and
// the farthest colour off the colormap.
void report_import(const PngImageInfo& info, const ImportedTile& imported);

// libpng's messages on standard error, in the words of its default handlers.
void print_png_messages(const PngMessages& messages);

}  // namespace morvet
