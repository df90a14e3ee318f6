#include "driver/reports.h"

#include <cmath>
#include <cstdio>

namespace morvet {
namespace {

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
              (info.color_type & 2) != 0 ? "colored" : "grayscaled", info.bit_depth,
              (info.color_type & 4) != 0 ? "with" : "no", header.type, imported.colormap_name);
  std::printf("Size: %dx%d (+%dx%d)\n", header.width, header.height, header.padding_x, header.padding_y);
  print_tile_bounds(header);
  print_tile_elevation(header);
  if (imported.off_colormap > 0)
    std::printf("Pixels off the colormap: %lld\n", static_cast<long long>(imported.off_colormap));
  if (imported.max_error > 0)
    std::printf("Highest LUT error distance: %.17g\n", std::sqrt(static_cast<double>(imported.max_error)));
}

void print_png_messages(const PngMessages& messages) {
  // Standard output is buffered: its lines so far must come first where
  // both streams go to one log.
  if (!messages.empty()) std::fflush(stdout);
  for (const PngMessage& message : messages)
    std::fprintf(stderr, "libpng %s: %s\n", message.error ? "error" : "warning", message.text.c_str());
}

}  // namespace morvet
