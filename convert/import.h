// PNG height-map to tile, in memory: every pixel decoded into a sample by the
// metadata record's rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "colormap/colour_lut.h"
#include "metadata/tile_metadata.h"
#include "png/png_image.h"
#include "tile/elevation_tile.h"

namespace morvet {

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
  // Whether the record was stored: only then does it say which colormap
  // wrote the image, so that a colour off it is an edit.
  RecordOrigin origin = RecordOrigin::default_info;
  // The record's range in metres (vmin, vmax through scale and offset).
  double range_low = 0.0;
  double range_high = 0.0;
  // Over an empty range (a flat tile's export), the pixels other than the
  // one colour or level the export writes there: edits the image could not
  // carry, all decoded as the range's one value.
  std::int64_t changed_over_empty_range = 0;
  // The heights a stored record's export evaluated (emin, emax), when they
  // reach outside its range: the export clipped samples to the range, and
  // they come back clipped.
  std::optional<std::pair<double, double>> clipped_heights;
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

// The warnings about what an edited image could not carry back, each
// without "warning: ": pixels off the colormap, edits over an empty range,
// samples the export clipped. Each is worded by its own function, so that an
// image of many tiles can tell its totals once.
std::vector<std::string> import_edit_warnings(const ImportedTile& imported, const std::string& png_path);
std::string off_colormap_warning(std::int64_t pixels, const std::string& png_path);
std::string empty_range_warning(std::int64_t pixels, double value, const std::string& png_path);
std::string clipped_export_warning(double range_low, double range_high, double emin, double emax,
                                   const std::string& png_path);

}  // namespace morvet
