// PNG height-map to tile, in memory: every pixel decoded into a sample by the
// metadata record's rules.
#pragma once

#include <cstdint>

#include "colormap/colour_lut.h"
#include "metadata/tile_metadata.h"
#include "png/png_image.h"
#include "tile/elevation_tile.h"

namespace morvet {

// Palette images carry no height-map; the import turns them away.
bool is_palette_image(const PngImageInfo& info);

enum class ImportError { none, too_large };

struct ImportedTile {
  ImportError error = ImportError::none;
  ElevationTile tile;
  // Squared RGB distance of the farthest colour that was not on the colormap.
  std::int32_t max_error = 0;
  // The colormap the pixels were decoded through, for the report.
  const char* colormap_name = "";
};

// Decodes the image's rows (releasing each as it is done) into a tile whose
// header comes from the record. A modification tile takes transparent
// pixels as the no-data value.
ImportedTile import_png(PngImage& image, const TileMetadata& record, const ColourLuts& luts,
                        bool modification_layer);

// The message for a failed import of the PNG at `png_path`, without "error: ".
std::string import_error_message(const ImportedTile& imported, const PngImageInfo& info, const std::string& png_path);

}  // namespace morvet
