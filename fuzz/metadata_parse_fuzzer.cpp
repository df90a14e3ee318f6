// The record parser and the tile path decoder on arbitrary text: no undefined
// behaviour, and a valid record survives a round trip.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "metadata/tile_metadata.h"

namespace {

// Bit patterns are compared so that -0.0 and 0.0 count as different; NaNs need only share their
// sign, since the text carries no payload.
bool same_kind(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) && std::signbit(a) == std::signbit(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The four bounds are left out: they are written in degrees and read back into radians, and that
// rounding may change their last bits.
void check_round_trip(const morvet::TileMetadata& r) {
  const std::optional<morvet::TileMetadata> back = morvet::parse_tile_metadata(morvet::format_tile_metadata(r));
  if (!back) std::abort();
  if (back->vmin != r.vmin || back->vmax != r.vmax || back->type != r.type || back->padding_x != r.padding_x ||
      back->padding_y != r.padding_y || back->colormap != r.colormap)
    std::abort();
  // Seventeen significant digits bring each finite value back exactly; the statistics may also be
  // infinite or NaN, which the parser lets through.
  const double morvet::TileMetadata::*fields[] = {
      &morvet::TileMetadata::scale, &morvet::TileMetadata::offset, &morvet::TileMetadata::smin,
      &morvet::TileMetadata::emin,  &morvet::TileMetadata::smean,  &morvet::TileMetadata::emean,
      &morvet::TileMetadata::smax,  &morvet::TileMetadata::emax};
  for (const auto field : fields)
    if (!same_kind((*back).*field, r.*field)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<morvet::TileMetadata> record = morvet::parse_tile_metadata(text);
  if (record) check_round_trip(*record);

  // Runs even when no record parsed: "/1028/0/0" makes the row count 2^1024, which is infinite,
  // and the bounds are divided by it.
  morvet::default_tile_metadata(text);
  morvet::decode_tile_path(text);
  return 0;
}
