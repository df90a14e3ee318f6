// The export refuses a tile whose PNG rows would exceed what the reader
// accepts, before it looks at a sample: the check must hold where the row
// size no longer fits 32 bits.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "colormap/colour_lut.h"
#include "convert/export.h"
#include "tile/elevation_tile.h"
#include "support/case_names.h"

namespace morvet {
namespace {

struct SizeCase : test_support::NamedCase {
  bool grayscale;
  bool modification_layer;
  std::int32_t type, width, height;
  ExportError expected;
};

constexpr std::int32_t widest = std::numeric_limits<std::int32_t>::max();

const SizeCase size_cases[] = {
    {"small_tile_exported", false, false, tile_type_int16, 3, 2, ExportError::none},
    {"colour_rows_over_limit", false, false, tile_type_int16, 20000, 20000, ExportError::too_large},
    // 3 * (2^30 + 1) and 4 * (2^31 - 1) wrap a 32-bit row size to something small.
    {"colour_row_wraps_32_bits", false, false, 8, (1 << 30) + 1, 1, ExportError::too_large},
    {"gray_alpha_row_wraps_32_bits", true, true, 8, widest, 1, ExportError::too_large},
    {"gray_tall_grid_over_limit", true, false, tile_type_int16, 2, widest / 2, ExportError::too_large},
};

class ExportSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ExportSize, RowsOverTheReadersLimitAreRefused) {
  const SizeCase& c = GetParam();
  ElevationTile tile;
  tile.header.type = c.type;
  tile.header.width = c.width;
  tile.header.height = c.height;
  // Refused tiles get no data at all: a look at a sample would be caught by
  // the sanitizers.
  if (c.expected == ExportError::none)
    tile.data.assign(static_cast<std::size_t>(c.width) * c.height * tile_sample_bytes(c.type), 1);
  ExportOptions options;
  options.grayscale = c.grayscale;
  options.modification_layer = c.modification_layer;
  const ColourLuts luts;
  const ExportedImage image = export_tile(tile, options, luts);
  EXPECT_EQ(image.error, c.expected);
  if (c.expected == ExportError::too_large) {
    EXPECT_TRUE(image.rows.empty());
    EXPECT_EQ(export_error_message(image, options, tile.header, "/t/a.elv", "/t/a.png"),
              "tile /t/a.elv is too large for a PNG (" + std::to_string(c.width) + "x" + std::to_string(c.height) +
                  ", more than 1073741824 bytes of rows)");
  } else {
    EXPECT_EQ(image.rows.size(), static_cast<std::size_t>(c.height));
  }
}

INSTANTIATE_TEST_SUITE_P(Grids, ExportSize, ::testing::ValuesIn(size_cases),
                         test_support::case_name);

}  // namespace
}  // namespace morvet
