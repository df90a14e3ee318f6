// decode_elevation_tile on arbitrary bytes, then the export of what it read
// and the PNG encoding of that export, all in memory. The first
// tile_options_bytes pick the export: colour or gray, Elev or Elev_mod, the
// range rule and a fixed range. An unchanged export imported through its own
// record must give back every sample it claims to keep.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "colormap/colour_lut.h"
#include "convert/export.h"
#include "convert/import.h"
#include "metadata/tile_metadata.h"
#include "png/png_image.h"
#include "tile/elevation_tile.h"

namespace {

constexpr std::size_t tile_options_bytes = 5;

const morvet::ColourLuts luts;

morvet::ExportOptions options_from(const std::uint8_t* bytes) {
  morvet::ExportOptions options;
  options.grayscale = (bytes[0] & 1) != 0;
  options.modification_layer = (bytes[0] & 2) != 0;
  switch ((bytes[0] >> 2) & 3) {
    case 1: options.range.rule = morvet::RangeRule::full_type; break;
    case 2: options.range.rule = morvet::RangeRule::fixed; break;
    default: options.range.rule = morvet::RangeRule::dynamic; break;
  }
  options.metadata_mode = static_cast<morvet::MetadataMode>((bytes[0] >> 4) & 3);
  // The command line hands over a fixed range in order.
  const double first = static_cast<std::int16_t>(bytes[1] | bytes[2] << 8);
  const double second = static_cast<std::int16_t>(bytes[3] | bytes[4] << 8);
  options.range.min = std::min(first, second);
  options.range.max = std::max(first, second);
  return options;
}

// Decodes the deflated export and imports it through the record the export
// wrote, as a later run would.
void check_round_trip(const morvet::ElevationTile& tile, const morvet::ExportOptions& options,
                      const morvet::ExportedImage& image, const std::vector<std::uint8_t>& file) {
  morvet::PngImage decoded;
  morvet::PngMessages messages;
  if (morvet::decode_png_image(file, decoded, messages)) std::abort();
  const std::optional<morvet::TileMetadata> record = morvet::parse_tile_metadata(image.record);
  if (!record) std::abort();
  const morvet::ImportedTile back =
      morvet::import_png(decoded, *record, luts, options.modification_layer, morvet::RecordOrigin::stored);
  if (back.error != morvet::ImportError::none || back.kind_change) std::abort();
  // Padding and a lossy range aside, the samples must come back bit for bit.
  if (image.outside == 0 && image.not_returned == 0 && back.tile.data != tile.data) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < tile_options_bytes) return 0;
  const morvet::ExportOptions options = options_from(data);
  morvet::ElevationTile tile;
  if (morvet::decode_elevation_tile({data + tile_options_bytes, size - tile_options_bytes}, tile)) return 0;

  morvet::ExportedImage image = morvet::export_tile(tile, options, luts);
  if (image.error != morvet::ExportError::none) return 0;
  if (image.rows.size() != image.info.height) std::abort();

  std::vector<std::uint8_t> file;
  morvet::PngMessages messages;
  if (morvet::encode_png_image(image.info, std::move(image.rows), image.comment, {1, image.filter}, file, messages)) std::abort();
  check_round_trip(tile, options, image, file);
  return 0;
}
