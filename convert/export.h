// Tile to PNG height-map, in memory: the encoded rows and the metadata
// record, ready for the PNG writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "colormap/colour_lut.h"
#include "metadata/tile_metadata.h"
#include "png/png_image.h"
#include "tile/elevation_tile.h"

namespace morvet {

// Which value range a height-map encodes.
enum class RangeRule {
  dynamic,     // the counted samples' extremes
  full_type,   // the sample type's whole range
  fixed,       // min..max in metres, through each tile's scale and offset
};

// The range an export asks for: the rule, and its bounds for RangeRule::fixed.
struct ElevationRange {
  RangeRule rule = RangeRule::dynamic;
  double min = 0.0;  // metres, min <= max
  double max = 0.0;
  bool operator==(const ElevationRange&) const = default;
};

// What one export needs to know; nothing of the command line beyond it.
struct ExportOptions {
  bool grayscale = false;
  bool modification_layer = false;
  ElevationRange range;
  MetadataMode metadata_mode = MetadataMode::comment_and_file;
  // Whether to count the samples a wide range loses (ExportedImage's
  // not_returned); a caller that never reports them skips the work.
  bool count_not_returned = true;
};

// Bytes of one pixel of the exported height-map: 16-bit gray (2) or 8-bit
// RGB (3), each with alpha in the modification layer (4).
std::uint32_t exported_pixel_bytes(const ExportOptions& options);

struct ValueRange {
  std::int32_t vmin = 0;
  std::int32_t vmax = 0;
};

// The value range in sample units for one tile: a fixed range in metres
// mapped through the tile's scale and offset, the type's full range, or the
// counted samples' extremes (the full range when nothing is counted). Empty
// when a fixed range cannot be mapped.
std::optional<ValueRange> tile_value_range(const ExportOptions& options, const ElevationTileHeader& header,
                                           const SampleStatistics& statistics);

// unusable_type: a sample type the converters cannot read as its file does
// (see tile_type_convertible); too_large: a grid whose PNG rows would exceed
// png_row_set_limit, which the import could not read back. Both are refused
// before anything is allocated or encoded.
// unusable_header: a scale, offset, bound or padding that no record can
// carry (see record_problem), so that the height-map could never come back.
enum class ExportError { none, unusable_type, unusable_header, too_large, range_unmappable };

struct ExportedImage {
  ExportError error = ExportError::none;
  RecordProblem header_problem = RecordProblem::none;  // for unusable_header
  PngImageInfo info;
  PngRows rows;
  std::string record;        // the metadata record's text
  std::string comment;       // the PNG comment the metadata mode asks for
  ValueRange range;
  std::int32_t outside = 0;  // samples outside the range, encoded clamped
  // Samples inside the range that an import of the unchanged image will
  // not give back, counted only when asked and for a range wider than any
  // over which the colormap gives back every sample.
  std::int64_t not_returned = 0;
  const char* colormap_name = "";
  // The row filter under which this kind of image deflates smallest.
  PngFilter filter = PngFilter::none;
};

// The header's own reasons not to export the tile (unusable_type,
// unusable_header, too_large), told before anything is read past the header
// or allocated: a run refuses such a tile before it names an output.
ExportedImage check_exportable(const ElevationTileHeader& header, const ExportOptions& options);

// `luts` decode the encoded samples back, as the import would, to count
// what a wide range loses.
ExportedImage export_tile(const ElevationTile& tile, const ExportOptions& options, const ColourLuts& luts);

// The same over a range already chosen (options.range is not looked at):
// the tiles of a block share one range, so that a colour means the same
// height in all of them.
ExportedImage export_tile_over(const ElevationTile& tile, const ExportOptions& options, const ValueRange& range,
                               const ColourLuts& luts);

// The colormap an export of a tile of `type` encodes through.
Colormap export_colormap(const ExportOptions& options, std::int32_t type);

// The kind of image (bit depth, colour type) an export writes, of
// `width` x `height` pixels, and the row filter it deflates best under for
// tiles of `type`: a block's image is the same kind as its tiles'.
PngImageInfo export_image_info(const ExportOptions& options, std::uint32_t width, std::uint32_t height);
PngFilter export_row_filter(const ExportOptions& options, std::int32_t type);

// Samples of `tile` inside `range` that an import of its unchanged export
// over it would not give back. Each distinct sample value is encoded and decoded
// once, so the cost is one pass over the samples and at most 65536 values.
std::int64_t samples_not_returned(const ElevationTile& tile, const ExportOptions& options, const ValueRange& range,
                                  const ColourLuts& luts);

// The message for a failed export of the tile at `tile_path` to `png_path`,
// without "error: ".
std::string export_error_message(const ExportedImage& exported, const ExportOptions& options,
                                 const ElevationTileHeader& header, const std::string& tile_path,
                                 const std::string& png_path);

}  // namespace morvet
