/*
 * Turns a PNG height-map into an elevation tile. The import reads the image and its metadata
 * record, fills a tile header from the record, decodes the pixels into stored samples, then sets
 * the header's elevation statistics from those samples before writing. image_layout picks one
 * decoding for the whole image, and Decoder carries that choice through the rows together with the
 * record, the lookup tables and the highest table error so far. The PNG's top row becomes the
 * tile's last row.
 */
#include "png/png_import.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "colormap/colormap.h"
#include "metadata/tile_metadata.h"
#include "png/png_image.h"
#include "tile/elevation_tile.h"

namespace morvet {
namespace {

// Flags within PNG's colour type: 6 (4 + 2) is RGB with alpha, 3 (2 + 1) a palette image.
constexpr std::int32_t colour_bit = 2;
constexpr std::int32_t alpha_bit = 4;
constexpr std::int32_t palette_bit = 1;

// Which decoder a pixel goes through, by the image's kind.
enum class PixelKind { hue_value16, hue10, rgb16, gray16, gray8, gray_packed };

struct ImageLayout {
  PixelKind kind;
  std::size_t pixel_bytes;  // 0 for packed gray
  // Counted from the pixel's first byte; filled in without alpha too, where nothing reads it.
  std::size_t alpha_offset;
  bool alpha;
};

ImageLayout image_layout(const PngImageInfo& info, std::int32_t colormap) {
  const bool colour = (info.color_type & colour_bit) != 0;
  const bool alpha = (info.color_type & alpha_bit) != 0;
  const std::size_t sample_bytes = info.bit_depth == 16 ? 2 : 1;
  const std::size_t colour_samples = colour ? 3 : 1;
  // 16-bit RGBA gives 2 * (3 + 1) = 8 bytes a pixel with alpha at 6; 8-bit gray with alpha gives 2
  // bytes with alpha at 1.
  ImageLayout layout {PixelKind::gray8, sample_bytes * (colour_samples + (alpha ? 1 : 0)),
                      sample_bytes * colour_samples, alpha};
  if (colour) {
    // The record's colormap counts only for 8-bit colour, where any value but HueValue16 is
    // decoded as hue10.
    if (info.bit_depth == 16) layout.kind = PixelKind::rgb16;
    else layout.kind = colormap == static_cast<std::int32_t>(Colormap::HueValue16) ? PixelKind::hue_value16
                                                                                   : PixelKind::hue10;
  } else if (info.bit_depth == 16) {
    layout.kind = PixelKind::gray16;
  } else if (info.bit_depth < 8) {
    layout.kind = PixelKind::gray_packed;
    // Several pixels share a byte, so value() must find the byte from x; a size of 0 keeps its
    // pixel pointer at the row's start.
    layout.pixel_bytes = 0;
  }
  return layout;
}

// 16-bit RGB is reported under the grayscale name as well.
const char* colormap_report_name(const ImageLayout& layout) {
  if (layout.kind == PixelKind::hue_value16) return colormap_name(Colormap::HueValue16);
  if (layout.kind == PixelKind::hue10) return colormap_name(Colormap::Hue10);
  return colormap_name(Colormap::Grayscale);
}

// s / levels * (vmax - vmin) + vmin, truncated toward zero. The difference
// wraps in 32 bits; the result stays within +-2^33, so the conversion is exact.
std::int64_t gray_rule(std::uint32_t s, double levels, const TileMetadata& record) {
  // Subtracted as unsigned because signed overflow is undefined: vmin -2^31 with vmax 2^31 - 1
  // gives -1.
  const auto difference = static_cast<std::int32_t>(static_cast<std::uint32_t>(record.vmax) -
                                                    static_cast<std::uint32_t>(record.vmin));
  // With levels 255, s = 128 over 0..1000 gives 501.96, stored as 501; over -1000..0 it gives
  // -498.04, stored as -498.
  return static_cast<std::int64_t>(s / levels * difference + record.vmin);
}

// Holds references, so the record and the tables must outlive it. One instance serves the whole
// image, which lets max_error build up over all its pixels.
struct Decoder {
  const TileMetadata& record;
  const ColourLuts& luts;
  ImageLayout layout;
  std::int32_t bit_depth;
  std::int32_t max_error = 0;

  std::int64_t value(const std::uint8_t* row, std::size_t x) {
    const std::uint8_t* pixel = row + x * layout.pixel_bytes;
    switch (layout.kind) {
      case PixelKind::hue_value16:
        return decode_huevalue16(pixel, record.vmin, record.vmax, luts.hue_value16, max_error);
      case PixelKind::hue10: return decode_hue10(pixel, record.vmin, record.vmax, luts.hue10, max_error);
      case PixelKind::rgb16: return decode_rgb16_magnitude(pixel, record.vmin, record.vmax);
      case PixelKind::gray16: return decode_gray16(pixel, record.vmin, record.vmax);
      case PixelKind::gray8: return gray_rule(pixel[0], 255.0, record);
      case PixelKind::gray_packed: break;
    }
    const auto bits = static_cast<std::uint32_t>(bit_depth);
    const std::size_t per_byte = 8 / bits;
    const std::uint32_t mask = (1u << bits) - 1;
    // The leftmost pixel sits in the highest bits. At 2 bits, x = 5 is in byte 5 / 4 = 1 at place
    // 5 % 4 = 1, so the shift is (4 - 1 - 1) * 2 = 4 and the mask 3.
    const std::uint32_t shift = static_cast<std::uint32_t>(per_byte - 1 - x % per_byte) * bits;
    return gray_rule((row[x / per_byte] >> shift) & mask, static_cast<double>(mask), record);
  }

  // Only the top bit of the (first byte of the) alpha sample decides.
  bool transparent(const std::uint8_t* row, std::size_t x) const {
    // An alpha byte of 0x7F is transparent, 0x80 is not.
    return layout.alpha && (row[x * layout.pixel_bytes + layout.alpha_offset] & 0x80) == 0;
  }
};

void put_sample(std::vector<std::uint8_t>& samples, bool wide, std::size_t index, std::int64_t value) {
  // Only the low 16 or 8 bits are kept; the import does no clamping of its own.
  const auto bits = static_cast<std::uint64_t>(value);
  if (wide) {
    // Low byte first whatever the host's order: -2 becomes FE FF, and 70000 (0x11170) becomes 70
    // 11, which reads back as 4464.
    samples[2 * index] = static_cast<std::uint8_t>(bits & 0xFF);
    samples[2 * index + 1] = static_cast<std::uint8_t>((bits >> 8) & 0xFF);
  } else {
    samples[index] = static_cast<std::uint8_t>(bits & 0xFF);
  }
}

// Decodes every pixel into its stored position, releasing each row as soon
// as it is done.
void decode_rows(Decoder& decoder, PngRows& rows, const PngImageInfo& info, const ElevationTileHeader& header,
                 bool modification_layer, std::vector<std::uint8_t>& samples) {
  // The caller sized the samples with tile_sample_bytes for this same type; both must agree on
  // which type takes two bytes, or put_sample would write past the end.
  const bool wide = header.type == tile_type_int16;
  const std::int32_t no_data = tile_no_data_value(header.type);
  const std::size_t width = info.width;
  const std::size_t height = info.height;
  // Outside a modification layer alpha is ignored, and a transparent pixel gets the value its
  // colour decodes to.
  const bool masks = modification_layer && decoder.layout.alpha;
  for (std::size_t r = 0; r < height; ++r) {
    const std::uint8_t* row = rows[r].get();
    // Flips the image: at 256x256, row 0 starts at sample 255 * 256 = 65280 and row 255 at sample
    // 0.
    const std::size_t stored_row = (height - 1 - r) * width;
    for (std::size_t x = 0; x < width; ++x) {
      // A masked pixel is never decoded, so its colour cannot raise max_error.
      const std::int64_t value = masks && decoder.transparent(row, x) ? no_data : decoder.value(row, x);
      put_sample(samples, wide, stored_row + x, value);
    }
    rows[r].reset();
  }
  rows.clear();
}

// Each statistic keeps the record's tile value when decoding reproduced the
// value evaluated at export (NaN never compares equal).
void set_statistics(ElevationTileHeader& header, const TileMetadata& record, const ElevationStatistics& evaluated) {
  // The comparison is exact: an evaluated minimum differing from emin in its last bit goes into
  // the header itself, not smin.
  header.elevation_min = evaluated.minimum == record.emin ? record.smin : evaluated.minimum;
  header.elevation_mean = evaluated.mean == record.emean ? record.smean : evaluated.mean;
  header.elevation_max = evaluated.maximum == record.emax ? record.smax : evaluated.maximum;
}

// The size comes from the image, the rest from the record. The casts run before fits_tile, so the
// header's size holds only once that check has passed. The three elevation values are provisional
// until set_statistics.
ElevationTileHeader header_from_record(const PngImageInfo& info, const TileMetadata& record) {
  ElevationTileHeader header;
  header.width = static_cast<std::int32_t>(info.width);
  header.height = static_cast<std::int32_t>(info.height);
  header.type = record.type;
  header.padding_x = record.padding_x;
  header.padding_y = record.padding_y;
  header.scale = record.scale;
  header.offset = record.offset;
  header.latmin = record.latmin;
  header.latmax = record.latmax;
  header.lngmin = record.lngmin;
  header.lngmax = record.lngmax;
  header.elevation_min = record.smin;
  header.elevation_max = record.smax;
  header.elevation_mean = record.smean;
  return header;
}

void report_import(const PngImageInfo& info, const ImageLayout& layout, const ElevationTileHeader& header,
                   std::int32_t max_error) {
  std::printf("Input PNG is %s %d-bit %s alpha channel for ELV type %d with colormap %s\n",
              (info.color_type & colour_bit) != 0 ? "colored" : "grayscaled", info.bit_depth,
              layout.alpha ? "with" : "no", header.type, colormap_report_name(layout));
  std::printf("Size: %dx%d (+%dx%d)\n", header.width, header.height, header.padding_x, header.padding_y);
  print_tile_bounds(header);
  print_tile_elevation(header);
  // Stays silent for gray and 16-bit RGB, whose decoders are not given max_error.
  if (max_error > 0) std::printf("Highest LUT error distance: %.17g\n", std::sqrt(static_cast<double>(max_error)));
}

// A tile holds at most 2^31 - 1 data bytes, which its reader can size.
bool fits_tile(const PngImageInfo& info, std::size_t sample_bytes) {
  // Widened before multiplying, as 65536x65536 would wrap to 0 in 32 bits. At two bytes a sample,
  // 32768x32768 makes 2^31 bytes, one too many.
  const std::uint64_t bytes = std::uint64_t {info.width} * info.height * sample_bytes;
  return info.width > 0 && info.height > 0 && bytes <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
}

}  // namespace

ColourLuts build_colour_luts() {
  ColourLuts luts;
  // The flag tells the two tables apart; swapped, each decoder would search the other's colours.
  luts.hue_value16 = build_colour_lut(false);
  luts.hue10 = build_colour_lut(true);
  return luts;
}

bool import_png_to_tile(const std::string& png_path, const std::string& entry, const RunSettings& settings,
                        const ColourLuts& luts, const OutputRequest& request_output) {
  PngImageInfo info;
  PngRows rows;
  std::string comment;
  if (!read_png_image(png_path, info, rows, comment)) return false;
  // Asked only after the image has been read, so an unreadable PNG raises no question about its
  // output.
  const std::optional<std::string> tile_path = request_output("elv");
  if (!tile_path) return true;
  // Must come before image_layout: a palette type also has the colour bit set and would pass there
  // for RGB.
  if ((info.color_type & palette_bit) != 0) {
    std::printf("Indexed PNG (color palette) is not supported, skipping..\n");
    return true;
  }
  const auto mode = static_cast<MetadataMode>(settings.metadata_mode);
  const std::optional<TileMetadata> record = load_tile_metadata(mode, comment, png_path, entry, settings.verbosity);
  if (!record) return true;

  ElevationTileHeader header = header_from_record(info, *record);
  const std::size_t sample_bytes = tile_sample_bytes(header.type);
  // Checked before the sample buffer is allocated, so an oversized image fails with a message
  // instead of a huge allocation.
  if (!fits_tile(info, sample_bytes)) {
    std::printf("error: image %s is too large for a tile (%ux%u)\n", png_path.c_str(), info.width, info.height);
    return false;
  }
  const std::size_t count = std::size_t {info.width} * info.height;
  std::vector<std::uint8_t> samples(count * sample_bytes);
  Decoder decoder {*record, luts, image_layout(info, record->colormap), info.bit_depth};
  decode_rows(decoder, rows, info, header, settings.modification_layer, samples);

  // Taken from the samples as stored, after truncation to 8 or 16 bits, so it must follow
  // decode_rows.
  const SampleStatistics statistics =
      sample_statistics(header.type, samples.data(), count, settings.modification_layer);
  set_statistics(header, *record, evaluate_elevation(statistics, header.scale, header.offset));
  if (settings.verbosity >= 2) report_import(info, decoder.layout, header, decoder.max_error);
  // A dry run does everything but the write, including the output request and the report.
  if (settings.dry_run) return true;
  return write_elevation_tile(*tile_path, header, samples);
}

}  // namespace morvet
