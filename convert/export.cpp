#include "convert/export.h"

#include <cmath>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "colormap/colormap.h"
#include "colormap/decoders.h"
#include "metadata/number_text.h"

namespace morvet {
namespace {

// Metres to sample units, truncated toward zero. Empty when the result is
// not a number or does not fit 32 bits (also for a scale of 0).
std::optional<std::int32_t> sample_units(double metres, const ElevationTileHeader& header) {
  const double units = std::trunc((metres - header.offset) / header.scale);
  if (!(units >= std::numeric_limits<std::int32_t>::min() && units <= std::numeric_limits<std::int32_t>::max()))
    return std::nullopt;
  return static_cast<std::int32_t>(units);
}

PngImageInfo image_info(const ExportOptions& options, std::uint32_t width, std::uint32_t height) {
  PngImageInfo info;
  info.width = width;
  info.height = height;
  info.bit_depth = options.grayscale ? 16 : 8;
  const std::int32_t colour_type = options.grayscale ? 0 : 2;
  info.color_type = options.modification_layer ? colour_type | 4 : colour_type;
  return info;
}

Colormap choose_colormap(const ExportOptions& options, std::int32_t type) {
  if (options.grayscale) return Colormap::Grayscale;
  return type == tile_type_int16 ? Colormap::HueValue16 : Colormap::Hue10;
}

// Encodes one sample into `pixel`; false when it lay outside the range.
bool encode_pixel(Colormap colormap, std::int32_t value, const ValueRange& range, std::uint8_t* pixel) {
  // The colour encoders take 16 bits: the two's-complement low half.
  const auto narrow = static_cast<std::int16_t>(static_cast<std::uint16_t>(value));
  switch (colormap) {
    case Colormap::HueValue16: return encode_hue_value16(narrow, pixel, range.vmin, range.vmax);
    case Colormap::Hue10: return encode_hue10(narrow, pixel, range.vmin, range.vmax);
    case Colormap::Grayscale: break;
  }
  const GrayLevel gray = encode_gray16(value, range.vmin, range.vmax);
  pixel[0] = static_cast<std::uint8_t>(gray.level >> 8);
  pixel[1] = static_cast<std::uint8_t>(gray.level & 0xFF);
  return gray.in_range;
}

struct EncodedImage {
  PngImageInfo info;
  PngRows rows;
  std::int32_t outside = 0;
};

EncodedImage encode_image(const ExportOptions& options, const ElevationTileHeader& header, const std::uint8_t* data,
                          Colormap colormap, const ValueRange& range) {
  EncodedImage image;
  image.info = image_info(options, static_cast<std::uint32_t>(header.width), static_cast<std::uint32_t>(header.height));
  const std::size_t width = image.info.width;
  const std::size_t height = image.info.height;
  const std::size_t pixel_bytes = exported_pixel_bytes(options);
  const auto row_bytes = static_cast<std::size_t>(png_row_bytes(image.info));
  const std::size_t colour_bytes = options.grayscale ? 2 : 3;
  const bool wide = header.type == tile_type_int16;
  const std::int32_t bottom = wide ? -32768 : 0;
  const std::int32_t no_data = tile_no_data_value(header.type);
  // A pixel depends only on its sample's value, and a tile holds at most
  // 65536 values, each usually many times: each is encoded once, as
  // 1 << 31 | in range << 24 | the colour bytes; 0 where not yet.
  const auto encoded = [&](std::int32_t value) {
    std::uint8_t bytes[3] = {};
    const bool in_range = encode_pixel(colormap, value, range, bytes);
    return 1u << 31 | std::uint32_t {in_range} << 24 | std::uint32_t {bytes[0]} << 16 | std::uint32_t {bytes[1]} << 8 |
           bytes[2];
  };
  std::vector<std::uint32_t> by_value(wide ? 65536 : 256, 0);
  // Holes go out as the top of the range under a transparent alpha.
  const std::uint32_t hole = encoded(range.vmax);
  image.rows.resize(height);
  for (std::size_t r = 0; r < height; ++r) {
    image.rows[r] = new_png_row(row_bytes);
    if (image.rows[r] == nullptr) throw std::bad_alloc();
    std::uint8_t* pixel = image.rows[r].get();
    // The grid is stored bottom row first.
    const std::size_t stored_row = (height - 1 - r) * width;
    for (std::size_t i = 0; i < width; ++i, pixel += pixel_bytes) {
      const std::int32_t sample = tile_sample(header.type, data, stored_row + i);
      const bool missing = options.modification_layer && sample == no_data;
      std::uint32_t& known = by_value[static_cast<std::size_t>(sample - bottom)];
      if (known == 0 && !missing) known = encoded(sample);
      const std::uint32_t code = missing ? hole : known;
      if ((code >> 24 & 1) == 0) ++image.outside;
      pixel[0] = static_cast<std::uint8_t>(code >> 16);
      pixel[1] = static_cast<std::uint8_t>(code >> 8);
      if (!options.grayscale) pixel[2] = static_cast<std::uint8_t>(code);
      if (options.modification_layer) {
        const std::uint8_t alpha = missing ? 0x00 : 0xFF;
        pixel[colour_bytes] = alpha;
        if (options.grayscale) pixel[colour_bytes + 1] = alpha;
      }
    }
  }
  return image;
}

// Measured on generated terrain of both sample widths: the colours of 16-bit
// tiles and the gray of 8-bit tiles repeat whole pixels along a row, which
// deflate finds unfiltered; the hue colours of 8-bit tiles and the gray of
// 16-bit tiles change by small steps from row to row, which Up turns into
// runs. The other choice costs 1 to 45% more bytes on these kinds.
PngFilter row_filter(Colormap colormap, bool wide) {
  const bool gray = colormap == Colormap::Grayscale;
  return gray == wide ? PngFilter::up : PngFilter::none;
}

// The widest range (vmax - vmin) over which every sample is known to come
// back, found by encoding and decoding every width: the 10-bit colormap
// first gives two values one step at 1275 units (its table's missing steps
// decode by their own colour), the 16-bit colormap at 66670, gray only
// beyond its 65535 levels.
std::int64_t widest_exact_range(Colormap colormap) {
  switch (colormap) {
    case Colormap::Hue10: return 1274;
    case Colormap::HueValue16: break;
    case Colormap::Grayscale: break;
  }
  return 65535;
}

// What the import of the unchanged image decodes the 8-bit `value` to.
std::int32_t round_trip_8(Colormap colormap, std::int32_t value, const ValueRange& range, const ColourLuts& luts) {
  std::uint8_t pixel[3];
  encode_pixel(colormap, value, range, pixel);
  if (colormap == Colormap::Grayscale) return static_cast<std::uint8_t>(decode_gray16(pixel, range.vmin, range.vmax));
  std::int32_t error = 0;
  std::int64_t off_colormap = 0;
  return decode_hue10(pixel, range.vmin, range.vmax, luts, error, off_colormap);
}

}  // namespace

std::uint32_t exported_pixel_bytes(const ExportOptions& options) {
  return options.modification_layer ? 4 : options.grayscale ? 2 : 3;
}

std::optional<ValueRange> tile_value_range(const ExportOptions& options, const ElevationTileHeader& header,
                                           const SampleStatistics& statistics) {
  const bool wide = header.type == tile_type_int16;
  if (options.range.rule == RangeRule::fixed) {
    const std::optional<std::int32_t> low = sample_units(options.range.min, header);
    const std::optional<std::int32_t> high = sample_units(options.range.max, header);
    if (!low || !high) return std::nullopt;
    // The encoders form vmax - vmin in 32 bits; a range wider than that
    // would wrap.
    const std::int64_t difference = std::int64_t {*high} - *low;
    if (difference > std::numeric_limits<std::int32_t>::max() || difference < std::numeric_limits<std::int32_t>::min())
      return std::nullopt;
    return ValueRange {*low, *high};
  }
  if (options.range.rule == RangeRule::full_type || statistics.count == 0) {
    return wide ? ValueRange {-32768, 32767} : ValueRange {0, 255};
  }
  return ValueRange {statistics.minimum, statistics.maximum};
}

ExportedImage check_exportable(const ElevationTileHeader& header, const ExportOptions& options) {
  ExportedImage exported;
  if (!tile_type_convertible(header.type)) {
    exported.error = ExportError::unusable_type;
    return exported;
  }
  // The record must read back, or the height-map could never be imported.
  exported.header_problem = record_problem(tile_record(header, choose_colormap(options, header.type), 0, 0, {}),
                                           {static_cast<std::uint32_t>(header.width),
                                            static_cast<std::uint32_t>(header.height)});
  if (exported.header_problem != RecordProblem::none) {
    exported.error = ExportError::unusable_header;
    return exported;
  }
  // In 64 bits: pixel bytes times a width near 2^31 would wrap the image's
  // 32-bit row size.
  const std::uint64_t pixel_bytes = exported_pixel_bytes(options);
  const auto grid_width = static_cast<std::uint64_t>(header.width);
  if (!png_row_set_fits(static_cast<std::uint64_t>(header.height), pixel_bytes * grid_width))
    exported.error = ExportError::too_large;
  return exported;
}

namespace {

ExportedImage export_over(const ElevationTile& tile, const ExportOptions& options,
                          const std::optional<ValueRange>& chosen, const ColourLuts& luts) {
  const ElevationTileHeader& header = tile.header;
  ExportedImage exported = check_exportable(header, options);
  if (exported.error != ExportError::none) return exported;
  const std::size_t samples = static_cast<std::size_t>(header.width) * static_cast<std::size_t>(header.height);
  const SampleStatistics statistics =
      sample_statistics(header.type, tile.data.data(), samples, options.modification_layer);
  const ElevationStatistics evaluated = evaluate_elevation(statistics, header.scale, header.offset);
  const std::optional<ValueRange> range = chosen ? chosen : tile_value_range(options, header, statistics);
  if (!range) {
    exported.error = ExportError::range_unmappable;
    return exported;
  }
  const Colormap colormap = choose_colormap(options, header.type);
  EncodedImage image = encode_image(options, header, tile.data.data(), colormap, *range);
  exported.info = image.info;
  exported.rows = std::move(image.rows);
  exported.outside = image.outside;
  exported.range = *range;
  exported.colormap_name = colormap_name(colormap);
  exported.filter = row_filter(colormap, header.type == tile_type_int16);
  // A negative scale turns a fixed range around (vmin > vmax); the encoders
  // take it so, and it loses samples as readily as one the right way round.
  const std::int64_t width = std::int64_t {range->vmax} - range->vmin;
  if (options.count_not_returned && (width < 0 ? -width : width) > widest_exact_range(colormap))
    exported.not_returned = samples_not_returned(tile, options, *range, luts);
  exported.record = format_tile_metadata(tile_record(header, colormap, range->vmin, range->vmax, evaluated));
  exported.comment = metadata_comment_text(options.metadata_mode, exported.record);
  return exported;
}

}  // namespace

ExportedImage export_tile(const ElevationTile& tile, const ExportOptions& options, const ColourLuts& luts) {
  return export_over(tile, options, std::nullopt, luts);
}

ExportedImage export_tile_over(const ElevationTile& tile, const ExportOptions& options, const ValueRange& range,
                               const ColourLuts& luts) {
  return export_over(tile, options, range, luts);
}

Colormap export_colormap(const ExportOptions& options, std::int32_t type) { return choose_colormap(options, type); }

PngImageInfo export_image_info(const ExportOptions& options, std::uint32_t width, std::uint32_t height) {
  PngImageInfo info = image_info(options, width, height);
  info.row_bytes = static_cast<std::uint32_t>(png_row_bytes(info));
  return info;
}

PngFilter export_row_filter(const ExportOptions& options, std::int32_t type) {
  return row_filter(choose_colormap(options, type), type == tile_type_int16);
}

// Each distinct sample value is encoded and decoded once: a tile has at most
// 65536 of them, however large it is.
std::int64_t samples_not_returned(const ElevationTile& tile, const ExportOptions& options, const ValueRange& range,
                                  const ColourLuts& luts) {
  const ElevationTileHeader& header = tile.header;
  const Colormap colormap = choose_colormap(options, header.type);
  const bool wide = header.type == tile_type_int16;
  const std::int32_t bottom = wide ? -32768 : 0;
  const std::int32_t no_data = tile_no_data_value(header.type);
  std::vector<std::uint32_t> counts(wide ? 65536 : 256, 0);
  const std::size_t samples = static_cast<std::size_t>(header.width) * static_cast<std::size_t>(header.height);
  for (std::size_t i = 0; i < samples; ++i)
    ++counts[static_cast<std::size_t>(tile_sample(header.type, tile.data.data(), i) - bottom)];
  // Holes travel in the alpha channel and always come back.
  if (options.modification_layer) counts[static_cast<std::size_t>(no_data - bottom)] = 0;
  // Samples outside the range are clamped and have their own warning; only
  // what the range's width loses is counted here.
  for (std::size_t i = 0; i < counts.size(); ++i) {
    std::uint8_t pixel[3];
    if (counts[i] != 0 && !encode_pixel(colormap, static_cast<std::int32_t>(i) + bottom, range, pixel)) counts[i] = 0;
  }
  if (wide)
    return samples_not_returned_16(colormap, std::span<const std::uint32_t, 65536>(counts), range.vmin, range.vmax);
  std::int64_t lost = 0;
  for (std::int32_t value = 0; value < 256; ++value)
    if (counts[static_cast<std::size_t>(value)] != 0 && round_trip_8(colormap, value, range, luts) != value)
      lost += counts[static_cast<std::size_t>(value)];
  return lost;
}

std::string export_error_message(const ExportedImage& exported, const ExportOptions& options,
                                 const ElevationTileHeader& header, const std::string& tile_path,
                                 const std::string& png_path) {
  const ExportError error = exported.error;
  const RecordProblem problem = exported.header_problem;
  if (error == ExportError::none) return {};
  if (error == ExportError::unusable_type)
    return "file " + tile_path + " has an unusable header: sample type " + std::to_string(header.type);
  if (error == ExportError::unusable_header) {
    switch (problem) {
      case RecordProblem::scale: return "file " + tile_path + " has an unusable header: scale " + digits17(header.scale);
      case RecordProblem::offset:
        return "file " + tile_path + " has an unusable header: offset " + digits17(header.offset);
      case RecordProblem::bounds: return "file " + tile_path + " has an unusable header: bounds are not finite";
      case RecordProblem::padding:
      case RecordProblem::none:
        return "file " + tile_path + " has an unusable header: padding " + std::to_string(header.padding_x) + "x" +
               std::to_string(header.padding_y) + " outside its " + std::to_string(header.width) + "x" +
               std::to_string(header.height) + " grid";
    }
  }
  if (error == ExportError::too_large)
    return "tile " + tile_path + " is too large for a PNG (" + std::to_string(header.width) + "x" +
           std::to_string(header.height) + ", more than " + std::to_string(png_row_set_limit) + " bytes of rows)";
  return "range " + digits17(options.range.min) + "m to " + digits17(options.range.max) +
         "m cannot be mapped onto the samples of " + png_path + " (scale " + digits17(header.scale) + ", offset " +
         digits17(header.offset) + ")";
}

}  // namespace morvet
