// PNG height-map to tile, in memory: every pixel decoded into a sample by the
// metadata record's rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "colormap/colour_lut.h"
#include "metadata/tile_metadata.h"
#include "png/png_image.h"
#include "tile/elevation_tile.h"

namespace morvet {

// The reader expands palettes into the RGB images they stand for; an image
// still of palette indices (from a reader that does not) is turned away.
bool is_palette_image(const PngImageInfo& info);

// no_alpha: a modification height-map with a stored record but without an
// alpha channel, whose points without value can no longer be told apart.
enum class ImportError { none, too_large, kind_mismatch, no_alpha };

// Where the record came from. A stored record (comment or side file) says
// how the image was written, so an image an editor has turned into another
// kind is noticed; default tile info says nothing of the kind.
enum class RecordOrigin { stored, default_info };

// An image that is no longer of the kind its record says was written:
// gray records are written as 16-bit gray, hue colormaps as 8-bit RGB
// (alpha aside). Empty `decoded_as` means the import refused it.
struct KindChange {
  std::string written;     // e.g. "16-bit gray"
  std::string now;         // e.g. "8-bit RGB with equal channels"
  std::string decoded_as;  // e.g. "8-bit gray"
  std::int32_t levels_left = 0;  // distinct levels the image can still hold; 0 when nothing was lost
};

struct ImportedTile {
  ImportError error = ImportError::none;
  ElevationTile tile;
  // Squared RGB distance of the farthest colour that was not on the colormap.
  std::int32_t max_error = 0;
  // Pixels whose colour was not one of the colormap's own.
  std::int64_t off_colormap = 0;
  // Pixels of a modification height-map whose alpha is neither opaque nor
  // transparent (a soft brush, a halved layer opacity).
  std::int64_t partly_transparent = 0;
  // The colormap the pixels were decoded through, for the report.
  const char* colormap_name = "";
  std::optional<KindChange> kind_change;
};

// Decodes the image's rows (releasing each as it is done) into a tile whose
// header comes from the record. A modification tile takes transparent
// pixels as the no-data value. With a stored record, an image of another
// kind is decoded by what its pixels still mean (kind_change tells how), or
// refused with kind_mismatch and no tile; a modification height-map that
// lost its alpha channel is refused with no_alpha.
ImportedTile import_png(PngImage& image, const TileMetadata& record, const ColourLuts& luts,
                        bool modification_layer, RecordOrigin origin);

// Pixels of `count` at `pixels`, a run of one row of an image of `info`'s
// kind (8 or 16 bits a sample), that an import into the modification layer
// takes as values: those without alpha, or whose alpha is at least half.
std::int64_t pixels_with_value(const PngImageInfo& info, const std::uint8_t* pixels, std::size_t count);

// The statistics of a tile whose samples were changed where it lies (the
// neighbour of a split block given the block's new edge samples), as an
// import gives them: each header statistic stays where the samples still
// evaluate to what they did before (`before`), else it is evaluated anew.
void restate_statistics(ElevationTile& tile, const ElevationStatistics& before, bool modification_layer);

// The message for a failed import of the PNG at `png_path`, without "error: ".
std::string import_error_message(const ImportedTile& imported, const PngImageInfo& info, const std::string& png_path);

// The warnings of a decoded image, each without "warning: ": its kind
// changed, or some of its pixels are partly transparent.
std::vector<std::string> import_warning_messages(const ImportedTile& imported, const std::string& png_path);

}  // namespace morvet
