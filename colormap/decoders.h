// The decoders of a height-map pixel back into a sample value, the inverse
// of the encoders in colormap.h.
#pragma once

#include <cstdint>
#include <span>

#include "colormap/colormap.h"
#include "colormap/colour_lut.h"

namespace morvet {

// The decoders of a pixel; each looks in its table only for a colour off the
// colormap, so an unchanged image never has the table built.
// Each also counts in `off_colormap` each pixel whose colour is not one of
// the colormap's own (a ramp colour or no table colour at all; a colormap
// colour that the table lacks is not counted), and raises `max_error` to the
// squared distance of the table colour taken.
std::uint8_t decode_hue10(const std::uint8_t* pixel, std::int32_t vmin, std::int32_t vmax, const ColourLuts& luts,
                          std::int32_t& max_error, std::int64_t& off_colormap);
std::int16_t decode_hue_value16(const std::uint8_t* pixel, std::int32_t vmin, std::int32_t vmax,
                                const ColourLuts& luts, std::int32_t& max_error, std::int64_t& off_colormap);
// sample[0..1], most significant byte first.
std::int16_t decode_gray16(const std::uint8_t* sample, std::int32_t vmin, std::int32_t vmax);
// pixel[0..5]: three 16-bit samples, most significant byte first.
std::int16_t decode_rgb16_magnitude(const std::uint8_t* pixel, std::int32_t vmin,
                                    std::int32_t vmax);

// Of the 16-bit samples counted in `counts` (index: sample + 32768), how many
// do not come back from the pixel that the colormap's encoder (encode_gray16
// or encode_hue_value16; not Hue10) writes for them over [vmin, vmax]: the
// answer of decoding each such pixel, found without a search or a division
// per sample.
std::int64_t samples_not_returned_16(Colormap colormap, std::span<const std::uint32_t, 65536> counts,
                                     std::int32_t vmin, std::int32_t vmax);

}  // namespace morvet
