/*
 * Converts one elevation tile into a PNG height-map plus a metadata record. Control runs from
 * sample statistics to a value range in sample units, then to pixels, the record text and finally
 * the files. The same range scales the pixels and is stored in the record, so both must come from
 * one tile_value_range call. Failures are passed up as an empty range or false.
 */
#include "tile/tile_export.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "colormap/colormap.h"
#include "metadata/tile_metadata.h"
#include "png/png_image.h"

namespace morvet {
namespace {

// Metres to sample units, truncated toward zero. Empty when the result is
// not a number or does not fit 32 bits (also for a scale of 0).
std::optional<std::int32_t> sample_units(double metres, const ElevationTileHeader& header) {
  // With offset 100 and scale 0.5, 350.3 m gives 500.6 and becomes 500, while 99.3 m gives -1.4
  // and becomes -1.
  const double units = std::trunc((metres - header.offset) / header.scale);
  // The test is negated because comparisons with a NaN are false, which sends NaN to the empty
  // result too. It has to precede the cast, since converting an out-of-range double to an integer
  // is undefined.
  if (!(units >= std::numeric_limits<std::int32_t>::min() && units <= std::numeric_limits<std::int32_t>::max()))
    return std::nullopt;
  return static_cast<std::int32_t>(units);
}

PngImageInfo image_info(const RunSettings& settings, const ElevationTileHeader& header) {
  PngImageInfo info;
  info.width = static_cast<std::uint32_t>(header.width);
  info.height = static_cast<std::uint32_t>(header.height);
  info.bit_depth = settings.grayscale ? 16 : 8;
  const std::int32_t colour_type = settings.grayscale ? 0 : 2;
  // In PNG colour types, 0 is gray and 2 is RGB, and bit 4 adds alpha, giving 4 or 6 for
  // modification tiles.
  info.color_type = settings.modification_layer ? colour_type | 4 : colour_type;
  // Gray with alpha is two 16-bit channels and RGB with alpha four 8-bit ones, so both take 4
  // bytes. A 256-wide RGB tile has rows of 768 bytes.
  const std::uint32_t pixel_bytes = settings.modification_layer ? 4 : (settings.grayscale ? 2 : 3);
  info.row_bytes = pixel_bytes * info.width;
  return info;
}

Colormap choose_colormap(const RunSettings& settings, std::int32_t type) {
  if (settings.grayscale) return Colormap::Grayscale;
  return type == tile_type_int16 ? Colormap::HueValue16 : Colormap::Hue10;
}

// Encodes one sample into `pixel`; false when it lay outside the range.
bool encode_pixel(Colormap colormap, std::int32_t value, const ValueRange& range, std::uint8_t* pixel) {
  // The colour encoders take 16 bits: the two's-complement low half.
  const auto narrow = static_cast<std::int16_t>(static_cast<std::uint16_t>(value));
  // Grayscale leaves the switch to use the full 32-bit value below, not the narrowed one.
  switch (colormap) {
    case Colormap::HueValue16: return encode_huevalue16(narrow, pixel, range.vmin, range.vmax);
    case Colormap::Hue10: return encode_hue10(narrow, pixel, range.vmin, range.vmax);
    case Colormap::Grayscale: break;
  }
  const GrayLevel gray = encode_gray16(value, range.vmin, range.vmax);
  // PNG stores 16-bit samples high byte first, so level 0x1234 is written as 0x12, 0x34.
  pixel[0] = static_cast<std::uint8_t>(gray.level >> 8);
  pixel[1] = static_cast<std::uint8_t>(gray.level & 0xFF);
  return gray.in_range;
}

// Owns the row buffers until the PNG writer takes them; `outside` counts the pixels whose encoder
// reported a value beyond the range.
struct EncodedImage {
  PngImageInfo info;
  PngRows rows;
  std::int32_t outside = 0;
};

// Flips the grid while encoding: with height 4, image row 0 reads stored row 3. The data must hold
// width * height samples, and the width must be at least 1 because the pixel size is found by
// dividing by it.
EncodedImage encode_image(const RunSettings& settings, const ElevationTileHeader& header, const std::uint8_t* data,
                          Colormap colormap, const ValueRange& range) {
  EncodedImage image;
  image.info = image_info(settings, header);
  const std::size_t width = image.info.width;
  const std::size_t height = image.info.height;
  const std::size_t pixel_bytes = image.info.row_bytes / width;
  const std::size_t colour_bytes = settings.grayscale ? 2 : 3;
  const std::int32_t no_data = tile_no_data_value(header.type);
  image.rows.resize(height);
  for (std::size_t r = 0; r < height; ++r) {
    // The buffer starts uninitialised, so the loop below has to fill every byte of the row, alpha
    // included.
    image.rows[r] = std::make_unique_for_overwrite<std::uint8_t[]>(image.info.row_bytes);
    std::uint8_t* pixel = image.rows[r].get();
    // The grid is stored bottom row first.
    const std::size_t stored_row = (height - 1 - r) * width;
    for (std::size_t i = 0; i < width; ++i, pixel += pixel_bytes) {
      const std::int32_t sample = tile_sample(header.type, data, stored_row + i);
      const bool missing = settings.modification_layer && sample == no_data;
      // A missing sample is encoded as vmax because its own no-data value, such as 32767, may lie
      // outside a narrower range like 0 to 1000.
      if (!encode_pixel(colormap, missing ? range.vmax : sample, range, pixel)) ++image.outside;
      if (settings.modification_layer) {
        const std::uint8_t alpha = missing ? 0x00 : 0xFF;
        pixel[colour_bytes] = alpha;
        // Gray alpha is 16 bits wide; repeating the byte gives 0x0000 or 0xFFFF.
        if (settings.grayscale) pixel[colour_bytes + 1] = alpha;
      }
    }
  }
  return image;
}

TileMetadata tile_record(const ElevationTileHeader& header, Colormap colormap, const ValueRange& range,
                         const ElevationStatistics& evaluated) {
  TileMetadata record {};
  record.vmin = range.vmin;
  record.vmax = range.vmax;
  record.scale = header.scale;
  record.offset = header.offset;
  record.type = header.type;
  record.padding_x = header.padding_x;
  record.padding_y = header.padding_y;
  record.colormap = static_cast<std::int32_t>(colormap);
  // The s-values are copied from the tile header, whereas the e-values below were computed from
  // the samples during this export.
  record.smin = header.elevation_min;
  record.smean = header.elevation_mean;
  record.smax = header.elevation_max;
  record.emin = evaluated.minimum;
  record.emean = evaluated.mean;
  record.emax = evaluated.maximum;
  record.latmin = header.latmin;
  record.latmax = header.latmax;
  record.lngmin = header.lngmin;
  record.lngmax = header.lngmax;
  return record;
}

}  // namespace

std::optional<ValueRange> tile_value_range(const RunSettings& settings, const ElevationTileHeader& header,
                                           const SampleStatistics& statistics) {
  const bool wide = header.type == tile_type_int16;
  // An ordered pair is a fixed range in metres; a reversed pair selects a mode. For example, 0 and
  // -2 choose the full range, 0 and -1 the extremes.
  if (settings.range_min <= settings.range_max) {
    const std::optional<std::int32_t> low = sample_units(settings.range_min, header);
    const std::optional<std::int32_t> high = sample_units(settings.range_max, header);
    if (!low || !high) return std::nullopt;
    // The encoders form vmax - vmin in 32 bits; a range wider than that
    // would wrap.
    const std::int64_t difference = std::int64_t {*high} - *low;
    // From -2000000000 to 2000000000 the difference is 4000000000, which is rejected. The lower
    // bound matters because a negative scale reverses the ends: 0 to 100 m at scale -1 gives 0 and
    // -100.
    if (difference > std::numeric_limits<std::int32_t>::max() || difference < std::numeric_limits<std::int32_t>::min())
      return std::nullopt;
    return ValueRange {*low, *high};
  }
  // With no counted samples the statistics still hold their start values, minimum above maximum,
  // which would form a reversed range.
  if (settings.range_max < -1.0 || statistics.count == 0) {
    return wide ? ValueRange {-32768, 32767} : ValueRange {0, 255};
  }
  return ValueRange {statistics.minimum, statistics.maximum};
}

bool export_tile_to_png(const RunSettings& settings, const ElevationTileHeader& header,
                        std::span<const std::uint8_t> data, const std::string& png_path) {
  const std::size_t samples = static_cast<std::size_t>(header.width) * static_cast<std::size_t>(header.height);
  const SampleStatistics statistics =
      sample_statistics(header.type, data.data(), samples, settings.modification_layer);
  const ElevationStatistics evaluated = evaluate_elevation(statistics, header.scale, header.offset);
  const std::optional<ValueRange> range = tile_value_range(settings, header, statistics);
  if (!range) {
    std::printf("error: range %.17gm to %.17gm cannot be mapped onto the samples of %s (scale %.17g, offset %.17g)\n",
                settings.range_min, settings.range_max, png_path.c_str(), header.scale, header.offset);
    return false;
  }
  const Colormap colormap = choose_colormap(settings, header.type);
  EncodedImage image = encode_image(settings, header, data.data(), colormap, *range);
  if (image.outside > 0 && settings.verbosity >= 1) {
    std::printf("warning: %d values were outside range %.17g:%.17g - truncated\n", image.outside,
                range->vmin * header.scale + header.offset, range->vmax * header.scale + header.offset);
  }
  const std::string text = format_tile_metadata(tile_record(header, colormap, *range, evaluated));
  // Returning only here lets a dry run still report range errors and out-of-range warnings.
  if (settings.dry_run) return true;
  const auto mode = static_cast<MetadataMode>(settings.metadata_mode);
  // The rows are moved into the writer, so nothing after this may use them.
  if (!write_png_image(png_path, image.info, std::move(image.rows), metadata_comment_text(mode, text)))
    return false;
  if (store_tile_metadata(mode, png_path, text, settings.verbosity)) return true;
  // A height-map whose record went missing would import with the wrong
  // range, so a failed side file takes its PNG with it.
  std::remove(png_path.c_str());
  return false;
}

}  // namespace morvet
