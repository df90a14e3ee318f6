// The block record's parser on arbitrary text: no undefined behaviour, and a
// record it takes describes a block whose windows lie inside its image (a
// block around its level runs on into the image's first columns) and whose
// text comes back the same through format and parse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mosaic/block_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace mosaic = morvet::mosaic;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const mosaic::BlockRecordParse parsed = mosaic::parse_block_record(text);
  if (!parsed.record) {
    if (mosaic::block_record_error_message(parsed).empty()) std::abort();
    return 0;
  }
  const mosaic::BlockRecord& record = *parsed.record;
  const std::string formatted = mosaic::format_block_record(record);
  const mosaic::BlockRecordParse again = mosaic::parse_block_record(formatted);
  if (!again.record || mosaic::format_block_record(*again.record) != formatted) std::abort();
  const mosaic::BlockGeometry geometry = mosaic::record_geometry(record);
  const std::uint64_t width = mosaic::image_width(geometry);
  const std::uint64_t height = mosaic::image_height(geometry);
  const mosaic::BlockLayout layout = mosaic::record_layout(record);
  for (std::int32_t a = 0; a < record.rows; ++a) {
    for (std::int32_t b = 0; b < record.columns; ++b) {
      const mosaic::TileWindow window = mosaic::tile_window(geometry, a, b);
      const std::uint64_t wrapped = geometry.wraps ? static_cast<std::uint64_t>(geometry.kx) : 0;
      if (std::uint64_t {window.x} + window.width > width + wrapped ||
          std::uint64_t {window.y} + window.height > height)
        std::abort();
      const std::size_t slot = static_cast<std::size_t>(a) * static_cast<std::size_t>(record.columns) +
                               static_cast<std::size_t>(b);
      if (mosaic::record_tile(record, slot).has_value() != (layout.tiles[slot] >= 0)) std::abort();
    }
  }
  return 0;
}
