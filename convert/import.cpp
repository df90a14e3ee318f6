#include "convert/import.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "colormap/colormap.h"
#include "colormap/decoders.h"
#include "metadata/number_text.h"

namespace morvet {
namespace {

// Which decoder a pixel goes through, by the image's kind.
enum class PixelKind { hue_value16, hue10, rgb16, gray16, gray8, gray_packed };

struct ImageLayout {
  PixelKind kind;
  std::size_t pixel_bytes;  // 0 for packed gray
  std::size_t alpha_offset;
  bool alpha;
  // 16-bit colour whose hue colours sit in the high bytes.
  bool high_bytes = false;
};

ImageLayout image_layout(const PngImageInfo& info, Colormap colormap) {
  const bool colour = png_is_colour(info);
  const bool alpha = png_has_alpha(info);
  const std::size_t sample_bytes = info.bit_depth == 16 ? 2 : 1;
  const std::size_t colour_samples = colour ? 3 : 1;
  ImageLayout layout {PixelKind::gray8, sample_bytes * (colour_samples + (alpha ? 1 : 0)),
                      sample_bytes * colour_samples, alpha};
  if (colour) {
    if (info.bit_depth == 16) layout.kind = PixelKind::rgb16;
    else layout.kind = colormap == Colormap::HueValue16 ? PixelKind::hue_value16 : PixelKind::hue10;
  } else if (info.bit_depth == 16) {
    layout.kind = PixelKind::gray16;
  } else if (info.bit_depth < 8) {
    layout.kind = PixelKind::gray_packed;
    layout.pixel_bytes = 0;
  }
  return layout;
}

const char* colormap_report_name(const ImageLayout& layout) {
  if (layout.kind == PixelKind::hue_value16) return colormap_name(Colormap::HueValue16);
  if (layout.kind == PixelKind::hue10) return colormap_name(Colormap::Hue10);
  return colormap_name(Colormap::Grayscale);
}

// s / levels * (vmax - vmin) + vmin, truncated toward zero. The difference
// wraps in 32 bits; the result stays within +-2^33, so the conversion is exact.
std::int64_t gray_rule(std::uint32_t s, double levels, const TileMetadata& record) {
  return static_cast<std::int64_t>(s / levels * range_width(record.vmin, record.vmax) + record.vmin);
}

// The value a colour decodes to depends only on the colour and the record,
// so each colour of an image is decoded once: an unchanged height-map holds a
// few thousand colours at most, an edited one not many more, while the
// decoding costs far more than a lookup. Each colour also counts its pixels,
// which is all the tile's statistics need.
//
// A 16-bit height-map's neighbours rarely share a colour, so nearly every
// pixel looks its colour up: the probed slots hold only key and value (8
// bytes), at most half of them in use, and the counts and distances a lookup
// does not need lie apart. A slot is valid until the next colour is added.
class DecodedColours {
 public:
  struct Colour {
    std::uint16_t value;    // the low 16 bits, all a tile keeps of a sample
    bool off_colormap;
    std::uint32_t pixels;   // a tile has fewer than 2^31 samples
    std::int32_t error;     // squared distance to the table colour it took
  };

  static std::uint32_t key_of(const std::uint8_t* rgb) {
    return 1u << 24 | std::uint32_t {rgb[0]} << 16 | std::uint32_t {rgb[1]} << 8 | rgb[2];
  }

  // Empties the table for the next image, keeping its size.
  void clear() {
    for (const std::uint32_t slot : used_) slots_[slot].key = 0;
    used_.clear();
  }

  // The slot of the colour, and whether it still has to be decoded.
  std::uint32_t find(std::uint32_t key, bool& fresh) {
    std::size_t at = first_slot(key);
    for (;; at = (at + 1) & mask_) {
      if (slots_[at].key == key) {
        fresh = false;
        return static_cast<std::uint32_t>(at);
      }
      if (slots_[at].key == 0) break;
    }
    fresh = true;
    return add(key, at);
  }

  std::uint16_t value(std::uint32_t slot) const { return static_cast<std::uint16_t>(slots_[slot].value); }
  void count(std::uint32_t slot, std::uint32_t pixels) { pixels_[slot] += pixels; }
  void set(std::uint32_t slot, std::uint16_t value, bool off_colormap, std::int32_t error) {
    slots_[slot].value = value | (off_colormap ? off_bit : 0);
    errors_[slot] = error;
  }

  // The colours of the image, each once.
  template <typename Visit>
  void for_each(Visit visit) const {
    for (const std::uint32_t slot : used_)
      visit(Colour {value(slot), (slots_[slot].value & off_bit) != 0, pixels_[slot], errors_[slot]});
  }

 private:
  struct Slot {
    std::uint32_t key;    // 1 << 24 | R << 16 | G << 8 | B; 0 for a free slot
    std::uint32_t value;  // off_bit | the value
  };
  static constexpr std::uint32_t off_bit = 1u << 16;

  // A multiplicative hash, whose high bits mix every bit of the colour.
  std::size_t first_slot(std::uint32_t key) const { return static_cast<std::uint32_t>(key * 2654435761u) >> shift_; }

  // Linear probing; stops at the key or a free slot.
  std::size_t slot_of(std::uint32_t key) const {
    std::size_t at = first_slot(key);
    while (slots_[at].key != 0 && slots_[at].key != key) at = (at + 1) & mask_;
    return at;
  }

  // Off the path of a colour already seen, which runs once per pixel.
  [[gnu::noinline]] std::uint32_t add(std::uint32_t key, std::size_t at) {
    // At most half full: a lookup mostly finds its colour at the first slot.
    if (2 * (used_.size() + 1) > slots_.size()) {
      grow();
      at = slot_of(key);
    }
    used_.push_back(static_cast<std::uint32_t>(at));
    slots_[at] = Slot {key, 0};
    pixels_[at] = 0;
    errors_[at] = 0;
    return static_cast<std::uint32_t>(at);
  }

  void grow() {
    std::vector<Slot> old_slots(2 * slots_.size(), Slot {0, 0});
    std::vector<std::uint32_t> old_pixels(old_slots.size());
    std::vector<std::int32_t> old_errors(old_slots.size());
    old_slots.swap(slots_);
    old_pixels.swap(pixels_);
    old_errors.swap(errors_);
    mask_ = slots_.size() - 1;
    shift_ = 32 - std::countr_zero(slots_.size());
    for (std::uint32_t& slot : used_) {
      const std::size_t from = slot;
      slot = static_cast<std::uint32_t>(slot_of(old_slots[from].key));
      slots_[slot] = old_slots[from];
      pixels_[slot] = old_pixels[from];
      errors_[slot] = old_errors[from];
    }
  }

  std::vector<Slot> slots_ = std::vector<Slot>(8192, Slot {0, 0});
  std::vector<std::uint32_t> pixels_ = std::vector<std::uint32_t>(8192);
  std::vector<std::int32_t> errors_ = std::vector<std::int32_t>(8192);
  std::size_t mask_ = 8192 - 1;
  std::vector<std::uint32_t> used_;  // slots in use, in the order taken
  int shift_ = 32 - 13;
};

// Each thread keeps its table from image to image: emptying the entries an
// image used costs less than a fresh table, which a 16-bit height-map would
// grow three times.
DecodedColours& thread_colours() {
  thread_local DecodedColours colours;
  colours.clear();
  return colours;
}

// What a pixel decodes to depends only on its gray level, or on its step
// when its colour is one of the 10-bit colormap's: each such image decodes
// through a table indexed by level or step, whose entries are filled the
// first time a pixel needs them. The decoding's arithmetic then runs once per
// level or step, not once per pixel, without hashing a colour, and each
// entry counts its pixels for the statistics. An entry is the image's own
// while it carries the image's stamp, so nothing is cleared between images.
class IndexedValues {
 public:
  // 65536 gray levels; the 10-bit colormap's 1276 steps.
  static constexpr std::size_t size = 65536;
  // What `decode` gives for a colour the table cannot hold (see take).
  static constexpr std::int32_t not_held = -1;

  // Starts the next image.
  void start() {
    if (entries_.empty()) entries_.assign(size, 0);
    stamp_ = (stamp_ + 1) & 0x7FFF;
    if (stamp_ == 0) {
      // The stamps went round: entries of an image 32768 images ago would pass.
      std::fill(entries_.begin(), entries_.end(), 0);
      stamp_ = 1;
    }
    used_.clear();
  }

  // The value (its low 16 bits) of `index`, counting one more pixel of it;
  // `decode` gives it the first time (as its low 16 bits, never negative), or
  // not_held, which is given back for every pixel of the index and counts none.
  template <typename Decode>
  [[gnu::always_inline]] std::int32_t take(std::size_t index, Decode decode) {
    std::uint64_t& entry = entries_[index];
    if (entry >> 49 != stamp_) entry = fill(index, decode());
    if ((entry & held_bit) == 0) return not_held;
    ++entry;  // stamp << 49 | held << 48 | value << 32 | pixels
    return static_cast<std::uint16_t>(entry >> 32);
  }

  // Each index of the image that holds pixels once: its value and its pixels.
  template <typename Visit>
  void for_each(Visit visit) const {
    for (const std::uint32_t index : used_) {
      const std::uint64_t entry = entries_[index];
      if ((entry & held_bit) != 0)
        visit(static_cast<std::uint16_t>(entry >> 32), static_cast<std::uint32_t>(entry));
    }
  }

 private:
  static constexpr std::uint64_t held_bit = std::uint64_t {1} << 48;

  [[gnu::noinline]] std::uint64_t fill(std::size_t index, std::int32_t value) {
    used_.push_back(static_cast<std::uint32_t>(index));
    if (value == not_held) return stamp_ << 49;
    return stamp_ << 49 | held_bit | std::uint64_t {static_cast<std::uint16_t>(value)} << 32;
  }

  std::vector<std::uint64_t> entries_;  // allocated by the first image a thread decodes this way
  std::vector<std::uint32_t> used_;     // indexes of the image, in the order met
  std::uint64_t stamp_ = 0;
};

IndexedValues& thread_indexed_values() {
  thread_local IndexedValues values;
  values.start();
  return values;
}

struct Decoder {
  Decoder(const TileMetadata& record, const ColourLuts& luts, ImageLayout layout, std::int32_t bit_depth)
      : record(record), luts(luts), layout(layout), bit_depth(bit_depth) {}
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  const TileMetadata& record;
  const ColourLuts& luts;
  ImageLayout layout;
  std::int32_t bit_depth;
  std::int32_t max_error = 0;
  std::int64_t off_colormap = 0;
  DecodedColours& colours = thread_colours();
  // The previous pixel's colour: neighbours often share one. Starts on a key
  // no colour has.
  std::uint32_t last_key = 0;
  std::uint32_t last_slot = 0;

  // Once per pixel: inlined into the row loops.
  [[gnu::always_inline]] std::int32_t colour_value(const std::uint8_t* pixel) {
    const std::uint32_t key = DecodedColours::key_of(pixel);
    if (key != last_key) {
      last_slot = look_up(pixel, key);
      last_key = key;
    }
    colours.count(last_slot, 1);
    return colours.value(last_slot);
  }

  // The slot of the pixel's colour, decoded the first time; slots taken
  // earlier may move.
  [[gnu::always_inline]] std::uint32_t look_up(const std::uint8_t* pixel, std::uint32_t key) {
    bool fresh = false;
    const std::uint32_t slot = colours.find(key, fresh);
    if (fresh) {
      std::int64_t off = 0;
      std::int32_t error = 0;
      const auto value = static_cast<std::uint16_t>(
          layout.kind == PixelKind::hue10 ? decode_hue10(pixel, record.vmin, record.vmax, luts, error, off)
                                          : decode_hue_value16(pixel, record.vmin, record.vmax, luts, error, off));
      colours.set(slot, value, off != 0, error);
    }
    return slot;
  }

  // What the colour lookups saw: the pixels off the colormap and the largest
  // distance of their colours. A colour of the colormap that the table lacks
  // is found at a distance too, but decodes exactly: it is no error.
  void tally_colours() {
    colours.for_each([this](const DecodedColours::Colour& colour) {
      if (!colour.off_colormap) return;
      max_error = std::max(max_error, colour.error);
      off_colormap += colour.pixels;
    });
  }

  std::int64_t value(const std::uint8_t* row, std::size_t x) {
    const std::uint8_t* pixel = row + x * layout.pixel_bytes;
    std::uint8_t narrowed[3];
    if (layout.high_bytes) {
      narrowed[0] = pixel[0];
      narrowed[1] = pixel[2];
      narrowed[2] = pixel[4];
      pixel = narrowed;
    }
    switch (layout.kind) {
      case PixelKind::hue_value16:
      case PixelKind::hue10: return colour_value(pixel);
      case PixelKind::rgb16: return decode_rgb16_magnitude(pixel, record.vmin, record.vmax);
      case PixelKind::gray16: return decode_gray16(pixel, record.vmin, record.vmax);
      case PixelKind::gray8: return gray_rule(pixel[0], 255.0, record);
      case PixelKind::gray_packed: break;
    }
    const auto bits = static_cast<std::uint32_t>(bit_depth);
    const std::size_t per_byte = 8 / bits;
    const std::uint32_t mask = (1u << bits) - 1;
    const std::uint32_t shift = static_cast<std::uint32_t>(per_byte - 1 - x % per_byte) * bits;
    return gray_rule((row[x / per_byte] >> shift) & mask, static_cast<double>(mask), record);
  }

  // Whether a pixel is other than what the export writes over an empty
  // range: level 0, or the colour of the colormap's first step.
  bool off_empty_range(const std::uint8_t* row, std::size_t x) const {
    const std::uint8_t* pixel = row + x * layout.pixel_bytes;
    switch (layout.kind) {
      case PixelKind::hue_value16:
      case PixelKind::hue10: {
        const std::size_t stride = layout.high_bytes ? 2 : 1;
        const auto first = layout.kind == PixelKind::hue10 ? hue10_colour(0) : hue_value16_colour(0);
        return pixel[0] != first[0] || pixel[stride] != first[1] || pixel[2 * stride] != first[2];
      }
      case PixelKind::rgb16: return std::any_of(pixel, pixel + 6, [](std::uint8_t b) { return b != 0; });
      case PixelKind::gray16: return pixel[0] != 0 || pixel[1] != 0;
      case PixelKind::gray8: return pixel[0] != 0;
      case PixelKind::gray_packed: break;
    }
    const auto bits = static_cast<std::uint32_t>(bit_depth);
    const std::size_t per_byte = 8 / bits;
    const std::uint32_t shift = static_cast<std::uint32_t>(per_byte - 1 - x % per_byte) * bits;
    return ((row[x / per_byte] >> shift) & ((1u << bits) - 1)) != 0;
  }

  // Only the top bit of the (first byte of the) alpha sample decides.
  bool transparent(const std::uint8_t* row, std::size_t x) const {
    return layout.alpha && (row[x * layout.pixel_bytes + layout.alpha_offset] & 0x80) == 0;
  }

  // An alpha neither all zero bits nor all one bits.
  bool partly_transparent(const std::uint8_t* row, std::size_t x) const {
    if (!layout.alpha) return false;
    const std::uint8_t* alpha = row + x * layout.pixel_bytes + layout.alpha_offset;
    const bool wide = bit_depth == 16;
    const bool clear = alpha[0] == 0 && (!wide || alpha[1] == 0);
    const bool opaque = alpha[0] == 0xFF && (!wide || alpha[1] == 0xFF);
    return !clear && !opaque;
  }
};

void put_sample(std::vector<std::uint8_t>& samples, bool wide, std::size_t index, std::int64_t value) {
  // Only the low 16 or 8 bits are kept; the import does no clamping of its own.
  const auto bits = static_cast<std::uint64_t>(value);
  if (wide) {
    samples[2 * index] = static_cast<std::uint8_t>(bits & 0xFF);
    samples[2 * index + 1] = static_cast<std::uint8_t>((bits >> 8) & 0xFF);
  } else {
    samples[index] = static_cast<std::uint8_t>(bits & 0xFF);
  }
}

// What every row loop reads of the image and its layout.
struct RowShape {
  std::size_t width;
  std::size_t height;
  std::size_t pixel_bytes;
  std::size_t alpha_offset;
};

RowShape row_shape(const PngImageInfo& info, const ImageLayout& layout) {
  return {info.width, info.height, layout.pixel_bytes, layout.alpha_offset};
}

// Where image row `r` (top first) lands in the tile's grid, stored bottom row first.
template <bool wide>
std::uint8_t* stored_row(std::uint8_t* samples, std::size_t width, std::size_t height, std::size_t r) {
  return samples + (height - 1 - r) * width * (wide ? 2 : 1);
}

// Only the low 16 or 8 bits are kept; the import does no clamping of its own.
template <bool wide>
std::uint8_t* put_sample(std::uint8_t* out, std::uint32_t bits) {
  *out++ = static_cast<std::uint8_t>(bits & 0xFF);
  if constexpr (wide) *out++ = static_cast<std::uint8_t>((bits >> 8) & 0xFF);
  return out;
}

// The colour images of the tool's own exports are the bulk of every batch:
// one loop per sample width and kind, without a decision per pixel beyond
// the lookup and the hole test.
//
// 10-bit colour images: a colour of the colormap decodes by its step, through
// a table of 1276 entries that stays in the first level of cache; the few
// colours a 10-bit table lacks, and every colour off the colormap, through
// the colour cache.
template <bool wide>
void decode_hue10_rows(Decoder& decoder, IndexedValues& steps, PngRows& rows, const PngImageInfo& info, bool masks,
                       std::int32_t no_data, std::uint8_t* samples, std::int64_t& partly_transparent) {
  const auto [width, height, pixel_bytes, alpha_offset] = row_shape(info, decoder.layout);
  const std::int32_t vmin = decoder.record.vmin;
  const std::int32_t vmax = decoder.record.vmax;
  const auto step_value = [&](const std::uint8_t* pixel) -> std::int32_t {
    if (hue10_entry(pixel) < 0) return IndexedValues::not_held;
    std::int32_t error = 0;
    std::int64_t off = 0;
    return decode_hue10(pixel, vmin, vmax, decoder.luts, error, off);
  };
  for (std::size_t r = 0; r < height; ++r) {
    const std::uint8_t* pixel = rows[r].get();
    std::uint8_t* out = stored_row<wide>(samples, width, height, r);
    for (std::size_t x = 0; x < width; ++x, pixel += pixel_bytes) {
      std::int32_t value = no_data;
      // Neither 0 nor 255.
      if (masks) partly_transparent += static_cast<std::uint8_t>(pixel[alpha_offset] + 1) > 1;
      if (!masks || (pixel[alpha_offset] & 0x80) != 0) {
        const std::int32_t step = hue10_step(pixel);
        value = step >= 0 ? steps.take(static_cast<std::size_t>(step), [&] { return step_value(pixel); })
                          : IndexedValues::not_held;
        if (value == IndexedValues::not_held) value = decoder.colour_value(pixel);
      }
      const auto bits = static_cast<std::uint32_t>(value);
      out = put_sample<wide>(out, bits);
    }
    rows[r].reset();
  }
  rows.clear();
}

// 16-bit colour images, and 10-bit ones whose colours an editor moved off
// the colormap: the colour cache alone. Its entries are as many as the image
// has colours, and stay in cache where a table of all 66671 steps would not.
template <bool wide>
void decode_cached_rows(Decoder& decoder, PngRows& rows, const PngImageInfo& info, bool masks, std::int32_t no_data,
                        std::uint8_t* samples, std::int64_t& partly_transparent) {
  const auto [width, height, pixel_bytes, alpha_offset] = row_shape(info, decoder.layout);
  // Neighbours may share a colour: a run of one colour is counted in a
  // register and added to its slot when the colour changes, before a lookup
  // may move the slots.
  DecodedColours& colours = decoder.colours;
  std::uint32_t slot = 0;
  std::uint32_t key = 0;  // no colour's key
  std::uint32_t run = 0;
  std::uint32_t value = 0;
  for (std::size_t r = 0; r < height; ++r) {
    const std::uint8_t* pixel = rows[r].get();
    std::uint8_t* out = stored_row<wide>(samples, width, height, r);
    for (std::size_t x = 0; x < width; ++x, pixel += pixel_bytes) {
      std::uint32_t bits = static_cast<std::uint32_t>(no_data);
      // Neither 0 nor 255.
      if (masks) partly_transparent += static_cast<std::uint8_t>(pixel[alpha_offset] + 1) > 1;
      if (!masks || (pixel[alpha_offset] & 0x80) != 0) {
        const std::uint32_t pixel_key = DecodedColours::key_of(pixel);
        if (pixel_key != key) {
          if (run > 0) colours.count(slot, run);
          run = 0;
          slot = decoder.look_up(pixel, pixel_key);
          key = pixel_key;
          value = colours.value(slot);
        }
        ++run;
        bits = value;
      }
      out = put_sample<wide>(out, bits);
    }
    rows[r].reset();
  }
  if (run > 0) colours.count(slot, run);
  rows.clear();
}

// The 16-bit gray images of the tool's own exports (and RGB ones of equal
// channels): a table lookup per pixel, the hole test and nothing else.
template <bool wide>
void decode_gray_rows(const Decoder& decoder, IndexedValues& levels, PngRows& rows, const PngImageInfo& info,
                      bool masks, std::int32_t no_data, std::uint8_t* samples, std::int64_t& partly_transparent) {
  const auto [width, height, pixel_bytes, alpha_offset] = row_shape(info, decoder.layout);
  const std::int32_t vmin = decoder.record.vmin;
  const std::int32_t vmax = decoder.record.vmax;
  for (std::size_t r = 0; r < height; ++r) {
    const std::uint8_t* pixel = rows[r].get();
    std::uint8_t* out = stored_row<wide>(samples, width, height, r);
    for (std::size_t x = 0; x < width; ++x, pixel += pixel_bytes) {
      const bool hole = masks && (pixel[alpha_offset] & 0x80) == 0;
      if (masks) partly_transparent += decoder.partly_transparent(rows[r].get(), x);
      const std::size_t level = std::size_t {pixel[0]} << 8 | pixel[1];
      const auto bits = static_cast<std::uint32_t>(
          hole ? no_data : levels.take(level, [&] { return std::uint16_t(decode_gray16(pixel, vmin, vmax)); }));
      out = put_sample<wide>(out, bits);
    }
    rows[r].reset();
  }
  rows.clear();
}

// The statistics of the samples that `for_each` gives as (the low 16 bits of
// a value, pixels decoded to it), each sample taken as the tile stores it,
// as sample_statistics would find them.
template <typename ForEach>
SampleStatistics histogram_statistics(ForEach for_each, std::int32_t type, bool modification_layer) {
  SampleCounter counter(type, modification_layer);
  const bool wide = type == tile_type_int16;
  for_each([&](std::uint16_t value, std::uint32_t pixels) {
    counter.add(wide ? static_cast<std::int16_t>(value) : static_cast<std::int32_t>(value & 0xFF), pixels);
  });
  return counter.statistics();
}

// Whether most pixels of the top row are colours of the 10-bit colormap, as
// in an unchanged image, rather than moved off it by an editor: a guess
// that picks the faster way, both being exact.
bool mostly_on_hue10(const PngRows& rows, const PngImageInfo& info, const ImageLayout& layout) {
  if (rows.empty()) return false;
  const std::uint8_t* pixel = rows[0].get();
  std::size_t on = 0;
  for (std::uint32_t x = 0; x < info.width; ++x, pixel += layout.pixel_bytes) on += hue10_step(pixel) >= 0 ? 1 : 0;
  return 2 * on >= info.width;
}

// Decodes every pixel into its stored position, releasing each row as soon
// as it is done. Gives the samples' statistics where the colour lookups
// already hold them.
std::optional<SampleStatistics> decode_rows(Decoder& decoder, PngRows& rows, const PngImageInfo& info,
                                            const ElevationTileHeader& header, bool modification_layer,
                                            std::vector<std::uint8_t>& samples, std::int64_t& partly_transparent) {
  const bool wide = header.type == tile_type_int16;
  const std::int32_t no_data = tile_no_data_value(header.type);
  const std::size_t width = info.width;
  const std::size_t height = info.height;
  const bool masks = modification_layer && decoder.layout.alpha;
  const PixelKind kind = decoder.layout.kind;
  const auto colours = [&](auto visit) {
    decoder.colours.for_each([&](const DecodedColours::Colour& colour) { visit(colour.value, colour.pixels); });
  };
  if ((kind == PixelKind::hue_value16 || (kind == PixelKind::hue10 && !mostly_on_hue10(rows, info, decoder.layout))) &&
      !decoder.layout.high_bytes) {
    if (wide)
      decode_cached_rows<true>(decoder, rows, info, masks, no_data, samples.data(), partly_transparent);
    else
      decode_cached_rows<false>(decoder, rows, info, masks, no_data, samples.data(), partly_transparent);
    decoder.tally_colours();
    return histogram_statistics(colours, header.type, modification_layer);
  }
  if (kind == PixelKind::hue10 && !decoder.layout.high_bytes) {
    IndexedValues& steps = thread_indexed_values();
    if (wide)
      decode_hue10_rows<true>(decoder, steps, rows, info, masks, no_data, samples.data(), partly_transparent);
    else
      decode_hue10_rows<false>(decoder, steps, rows, info, masks, no_data, samples.data(), partly_transparent);
    decoder.tally_colours();
    return histogram_statistics(
        [&](auto visit) {
          steps.for_each(visit);
          colours(visit);
        },
        header.type, modification_layer);
  }
  if (kind == PixelKind::gray16) {
    IndexedValues& levels = thread_indexed_values();
    if (wide)
      decode_gray_rows<true>(decoder, levels, rows, info, masks, no_data, samples.data(), partly_transparent);
    else
      decode_gray_rows<false>(decoder, levels, rows, info, masks, no_data, samples.data(), partly_transparent);
    return histogram_statistics([&](auto visit) { levels.for_each(visit); }, header.type, modification_layer);
  }
  for (std::size_t r = 0; r < height; ++r) {
    const std::uint8_t* row = rows[r].get();
    const std::size_t stored_row = (height - 1 - r) * width;
    for (std::size_t x = 0; x < width; ++x) {
      if (masks) partly_transparent += decoder.partly_transparent(row, x);
      const std::int64_t value = masks && decoder.transparent(row, x) ? no_data : decoder.value(row, x);
      put_sample(samples, wide, stored_row + x, value);
    }
    rows[r].reset();
  }
  rows.clear();
  decoder.tally_colours();
  return std::nullopt;
}

// The pixels with a value that an image over an empty range holds besides
// the one its export writes: rare enough (flat tiles) to take a pass of
// their own before the rows are decoded and released.
std::int64_t changed_over_empty_range(const Decoder& decoder, const PngRows& rows, const PngImageInfo& info,
                                      bool masks) {
  std::int64_t changed = 0;
  for (std::size_t r = 0; r < info.height; ++r)
    for (std::size_t x = 0; x < info.width; ++x)
      if (!(masks && decoder.transparent(rows[r].get(), x)) && decoder.off_empty_range(rows[r].get(), x)) ++changed;
  return changed;
}

// The heights a stored record's export evaluated, when they reach outside
// its range in metres (either way round). A tile without a counted sample
// evaluates its minimum above its maximum and clipped nothing.
std::optional<std::pair<double, double>> clipped_heights(const TileMetadata& record, double low, double high) {
  if (!(record.emin <= record.emax)) return std::nullopt;
  if (record.emin < std::min(low, high) || record.emax > std::max(low, high))
    return std::pair {record.emin, record.emax};
  return std::nullopt;
}

// A statistic decoding reproduced: equal, or both not a number (the mean of
// a modification tile without one counted sample).
bool reproduced(double evaluated, double recorded) {
  return evaluated == recorded || (std::isnan(evaluated) && std::isnan(recorded));
}

// Each statistic keeps the record's tile value when decoding reproduced the
// value evaluated at export.
void set_statistics(ElevationTileHeader& header, const TileMetadata& record, const ElevationStatistics& evaluated) {
  header.elevation_min = reproduced(evaluated.minimum, record.emin) ? record.smin : evaluated.minimum;
  header.elevation_mean = reproduced(evaluated.mean, record.emean) ? record.smean : evaluated.mean;
  header.elevation_max = reproduced(evaluated.maximum, record.emax) ? record.smax : evaluated.maximum;
}


// What the colour samples of every pixel have in common.
struct ChannelTraits {
  bool equal = true;     // R = G = B
  bool widened = true;   // every 16-bit colour sample a multiple of 257: an 8-bit image stretched
};

ChannelTraits colour_traits(const PngRows& rows, const PngImageInfo& info, const ImageLayout& layout) {
  ChannelTraits traits;
  const std::size_t sample_bytes = info.bit_depth == 16 ? 2 : 1;
  for (std::size_t r = 0; r < info.height && (traits.equal || traits.widened); ++r) {
    const std::uint8_t* pixel = rows[r].get();
    for (std::uint32_t x = 0; x < info.width; ++x, pixel += layout.pixel_bytes) {
      traits.equal = traits.equal && std::equal(pixel, pixel + sample_bytes, pixel + sample_bytes) &&
                     std::equal(pixel, pixel + sample_bytes, pixel + 2 * sample_bytes);
      traits.widened = traits.widened && sample_bytes == 2 && pixel[0] == pixel[1] && pixel[2] == pixel[3] &&
                       pixel[4] == pixel[5];
    }
  }
  return traits;
}

std::string depth_name(std::int32_t bit_depth) { return std::to_string(bit_depth) + "-bit"; }

// How the export writes an image of the record's colormap.
std::string written_kind(const TileMetadata& record) {
  if (record.colormap == Colormap::Grayscale) return "16-bit gray";
  return "8-bit RGB (" + std::string(colormap_name(record.colormap)) + ")";
}

// Decides how an image that left the kind it was written as still decodes,
// adjusting `layout`; no value when the image matches what was written.
std::optional<KindChange> kind_change(const PngRows& rows, const PngImageInfo& info, const TileMetadata& record,
                                      ImageLayout& layout) {
  const bool colour = png_is_colour(info);
  const bool gray_written = record.colormap == Colormap::Grayscale;
  KindChange change {written_kind(record), depth_name(info.bit_depth) + (colour ? " RGB" : " gray"), {}, 0};
  if (!colour) {
    // 16-bit gray under a colour record is a gray height-map made on purpose
    // (no editor turns a colour height-map into one): the gray rule over the
    // record's range. Fewer bits are refused: no colour is left to look up.
    if (!gray_written) {
      if (info.bit_depth == 16) change.decoded_as = change.now;
      return change;
    }
    if (info.bit_depth == 16) return std::nullopt;
    // The gray rules already scale any depth onto the range; only levels were lost.
    change.decoded_as = change.now;
    change.levels_left = 1 << info.bit_depth;
    return change;
  }
  if (!gray_written && info.bit_depth == 8) return std::nullopt;
  const ChannelTraits traits = colour_traits(rows, info, layout);
  if (gray_written && traits.equal) {
    change.now += " with equal channels";
    change.decoded_as = depth_name(info.bit_depth) + " gray";
    if (info.bit_depth == 8) change.levels_left = 256;
    layout.kind = info.bit_depth == 16 ? PixelKind::gray16 : PixelKind::gray8;
  } else if (!gray_written && traits.widened) {
    change.now += " with every sample a multiple of 257";
    change.decoded_as = "8-bit RGB from the high bytes";
    layout.kind = record.colormap == Colormap::HueValue16 ? PixelKind::hue_value16 : PixelKind::hue10;
    layout.high_bytes = true;
  }
  return change;
}

// A tile holds at most 2^31 - 1 data bytes, which its reader can size.
bool fits_tile(const PngImageInfo& info, std::size_t sample_bytes) {
  const std::uint64_t bytes = std::uint64_t {info.width} * info.height * sample_bytes;
  return info.width > 0 && info.height > 0 && bytes <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
}

}  // namespace

ImportedTile import_png(PngImage& image, const TileMetadata& record, const ColourLuts& luts,
                        bool modification_layer, RecordOrigin origin) {
  const PngImageInfo& info = image.info;
  ImportedTile imported;
  ElevationTileHeader& header = imported.tile.header;
  header = header_from_record(record, static_cast<std::int32_t>(info.width), static_cast<std::int32_t>(info.height));
  const std::size_t sample_bytes = tile_sample_bytes(header.type);
  if (!fits_tile(info, sample_bytes)) {
    imported.error = ImportError::too_large;
    return imported;
  }
  const std::size_t count = std::size_t {info.width} * info.height;
  std::vector<std::uint8_t>& samples = imported.tile.data;
  ImageLayout layout = image_layout(info, record.colormap);
  // A stored record comes from an export, which gives every modification
  // height-map an alpha channel: without it, the points without value took
  // the colour they were drawn with and would come back as values.
  if (origin == RecordOrigin::stored && modification_layer && !layout.alpha) {
    imported.error = ImportError::no_alpha;
    return imported;
  }
  if (origin == RecordOrigin::stored) {
    imported.kind_change = kind_change(image.rows, info, record, layout);
    if (imported.kind_change && imported.kind_change->decoded_as.empty()) {
      imported.error = ImportError::kind_mismatch;
      return imported;
    }
  }
  samples.resize(count * sample_bytes);
  Decoder decoder {record, luts, layout, info.bit_depth};
  imported.origin = origin;
  imported.range_low = record.vmin * record.scale + record.offset;
  imported.range_high = record.vmax * record.scale + record.offset;
  if (record.vmin == record.vmax)
    imported.changed_over_empty_range =
        changed_over_empty_range(decoder, image.rows, info, modification_layer && layout.alpha);
  if (origin == RecordOrigin::stored)
    imported.clipped_heights = clipped_heights(record, imported.range_low, imported.range_high);
  std::optional<SampleStatistics> statistics =
      decode_rows(decoder, image.rows, info, header, modification_layer, samples, imported.partly_transparent);
  if (!statistics) statistics = sample_statistics(header.type, samples.data(), count, modification_layer);
  set_statistics(header, record, evaluate_elevation(*statistics, header.scale, header.offset));
  imported.max_error = decoder.max_error;
  imported.off_colormap = decoder.off_colormap;
  imported.colormap_name = colormap_report_name(decoder.layout);
  return imported;
}

std::int64_t pixels_with_value(const PngImageInfo& info, const std::uint8_t* pixels, std::size_t count) {
  const ImageLayout layout = image_layout(info, Colormap::Grayscale);
  if (!layout.alpha) return static_cast<std::int64_t>(count);
  std::int64_t valued = 0;
  for (std::size_t i = 0; i < count; ++i) valued += (pixels[i * layout.pixel_bytes + layout.alpha_offset] & 0x80) != 0;
  return valued;
}

void restate_statistics(ElevationTile& tile, const ElevationStatistics& before, bool modification_layer) {
  ElevationTileHeader& header = tile.header;
  const std::size_t samples = static_cast<std::size_t>(header.width) * static_cast<std::size_t>(header.height);
  const SampleStatistics now = sample_statistics(header.type, tile.data.data(), samples, modification_layer);
  const TileMetadata record = tile_record(header, Colormap::Grayscale, 0, 0, before);
  set_statistics(header, record, evaluate_elevation(now, header.scale, header.offset));
}

std::string import_error_message(const ImportedTile& imported, const PngImageInfo& info, const std::string& png_path) {
  if (imported.error == ImportError::none) return {};
  if (imported.error == ImportError::no_alpha)
    return "image " + png_path + " has no alpha channel: the points without value cannot be told apart, no tile written";
  if (imported.error == ImportError::kind_mismatch && imported.kind_change) {
    const KindChange& change = *imported.kind_change;
    std::string text = png_path + " was written as " + change.written + " and is now " + change.now +
                       ": no rule decodes it, no tile written";
    if (!png_is_colour(info)) text += " (a gray height-map made on purpose imports with colormap=0 in its record)";
    return text;
  }
  return "image " + png_path + " is too large for a tile (" + std::to_string(info.width) + "x" +
         std::to_string(info.height) + ")";
}

std::vector<std::string> import_warning_messages(const ImportedTile& imported, const std::string& png_path) {
  std::vector<std::string> warnings;
  if (imported.kind_change && !imported.kind_change->decoded_as.empty()) {
    const KindChange& change = *imported.kind_change;
    std::string text = png_path + " was written as " + change.written + " and is now " + change.now +
                       ": decoded as " + change.decoded_as;
    if (change.levels_left > 0) text += ", " + std::to_string(change.levels_left) + " levels left";
    warnings.push_back(std::move(text));
  }
  if (imported.partly_transparent > 0)
    warnings.push_back(std::to_string(imported.partly_transparent) + " pixels of " + png_path +
                       " are partly transparent: those at least half opaque were decoded, the others have no value");
  return warnings;
}

std::vector<std::string> import_edit_warnings(const ImportedTile& imported, const std::string& png_path) {
  std::vector<std::string> warnings;
  if (imported.clipped_heights)
    warnings.push_back(clipped_export_warning(imported.range_low, imported.range_high, imported.clipped_heights->first,
                                              imported.clipped_heights->second, png_path));
  if (imported.changed_over_empty_range > 0)
    warnings.push_back(empty_range_warning(imported.changed_over_empty_range, imported.range_low, png_path));
  if (imported.off_colormap > 0 && imported.origin == RecordOrigin::stored)
    warnings.push_back(off_colormap_warning(imported.off_colormap, png_path));
  return warnings;
}

std::string off_colormap_warning(std::int64_t pixels, const std::string& png_path) {
  return std::to_string(pixels) + " pixels of " + png_path +
         " are not colours of the colormap (blurred or resampled?): each was decoded to the height of its nearest "
         "colormap colour; edit colour height-maps with hard brushes, or export with -g for soft tools";
}

std::string empty_range_warning(std::int64_t pixels, double value, const std::string& png_path) {
  const std::string height = digits17(value);
  return std::to_string(pixels) + " pixels of " + png_path + " were changed, but its range " + height + ":" + height +
         " is empty and carries no edit: they were decoded as " + height + "; export the tile with -r to edit it";
}

std::string clipped_export_warning(double range_low, double range_high, double emin, double emax,
                                   const std::string& png_path) {
  return png_path + " was exported with range " + digits17(range_low) + ":" + digits17(range_high) +
         ", narrower than its tile's heights (" + digits17(emin) + " to " + digits17(emax) +
         " m): samples outside it come back clipped";
}

}  // namespace morvet
