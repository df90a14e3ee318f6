// The record parser and the tile path decoder on arbitrary text: no undefined
// behaviour, text and stream agree, and a valid record survives a round trip.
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

bool same_kind(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) && std::signbit(a) == std::signbit(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

void check_round_trip(const morvet::TileMetadata& r) {
  const std::optional<morvet::TileMetadata> back = morvet::parse_tile_metadata(morvet::format_tile_metadata(r));
  if (!back) std::abort();
  if (back->vmin != r.vmin || back->vmax != r.vmax || back->type != r.type || back->padding_x != r.padding_x ||
      back->padding_y != r.padding_y || back->colormap != r.colormap)
    std::abort();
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

  // The stream sees every byte while the text stops at a zero byte, so they
  // agree only on zero-free input that fits the stream's window.
  if (size > 0 && size <= morvet::metadata_stream_limit && std::memchr(data, 0, size) == nullptr) {
    std::string copy(text);
    if (std::FILE* stream = fmemopen(copy.data(), copy.size(), "rb")) {
      const bool from_stream = morvet::parse_tile_metadata(stream).has_value();
      std::fclose(stream);
      if (from_stream != record.has_value()) std::abort();
    }
  }

  morvet::default_tile_metadata(std::string(text), 0);
  return 0;
}
