/*
 * Runs GDAL's command-line tools through a shell and turns what they print or write into values a
 * test can compare. The conversion to raw pixels and the corner check both go through gdal(), and
 * the latter parses gdalinfo's JSON with json_numbers. The expected position comes from the tile
 * grid by arithmetic alone, so the corner check sets two separate calculations against each other.
 */
#include "cli_gdal_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "support/planet_tree.h"

namespace morvet::test_support {

namespace fs = std::filesystem;

ProcessResult gdal(const std::string& tool, const fs::path& folder, const std::vector<std::string>& arguments,
                   const StandardInput& input) {
  // The word after the script becomes $0 and the rest "$@", so an argument with blanks stays
  // whole; the tool's name is pasted into the script itself and must be a plain command word.
  std::vector<std::string> all {"-c", "exec " + tool + " \"$@\"", tool};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return run_program("/bin/sh", folder, all, input);
}

std::vector<double> json_numbers(const std::string& json, const std::string& key) {
  std::vector<double> numbers;
  const std::size_t at = json.find("\"" + key + "\":");
  const std::size_t open = at == std::string::npos ? at : json.find('[', at);
  if (open == std::string::npos) return numbers;
  for (const char* text = json.c_str() + open + 1; *text != ']' && *text != '\0';) {
    char* end = nullptr;
    const double number = std::strtod(text, &end);
    // Anything but a number, such as a nested array, discards what was already read, so a caller's
    // size check fails instead of passing a partial list.
    if (end == text) return {};
    numbers.push_back(number);
    for (text = end; *text == ' ' || *text == '\n' || *text == ','; ++text) {
    }
  }
  return numbers;
}

std::vector<std::uint8_t> raster_bytes(const fs::path& folder, const std::string& image) {
  // ENVI's header is the name less its extension with ".hdr": never a
  // record's side file.
  std::string raw = image;
  std::replace(raw.begin(), raw.end(), '.', '_');
  raw += ".raw";
  const ProcessResult translated = gdal("gdal_translate", folder, {"-q", "-of", "ENVI", "-co", "INTERLEAVE=BSQ", image, raw});
  // EXPECT, since ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(translated.exit_status, 0) << translated;
  return read_bytes(folder / raw);
}

Placement placement(std::int32_t level, std::int32_t lat, std::int32_t lng, std::int32_t tile_size, std::int32_t kx,
                    std::int32_t ky) {
  // Level 5 has 2 rows of 90 degrees, level 6 has 4 of 45; columns have the same span.
  const double rows = std::ldexp(1.0, level - 4);
  const double lat_span = 180.0 / rows;
  const double lng_span = 180.0 / rows;
  // Neighbours share kx samples, so a tile advances by tile_size - kx: 33 samples overlapping by 1
  // on level 5 lie 90 / 32 = 2.8125 degrees apart. The overlap must stay below tile_size.
  return {90.0 - lat * lat_span, -180.0 + lng * lng_span, lng_span / (tile_size - kx), lat_span / (tile_size - ky),
          static_cast<double>(kx), static_cast<double>(ky)};
}

void expect_corners(const fs::path& folder, const std::string& image, const Placement& p, std::int64_t width,
                    std::int64_t height) {
  const ProcessResult info = gdal("gdalinfo", folder, {"-json", image});
  ASSERT_EQ(info.exit_status, 0) << info;
  const std::vector<double> t = json_numbers(info.out, "geoTransform");
  const std::vector<double> upper_left = json_numbers(info.out, "upperLeft");
  const std::vector<double> lower_right = json_numbers(info.out, "lowerRight");
  const std::vector<double> size = json_numbers(info.out, "size");
  ASSERT_EQ(t.size(), 6u) << info.out;
  ASSERT_EQ(upper_left.size(), 2u) << info.out;
  ASSERT_EQ(lower_right.size(), 2u) << info.out;
  ASSERT_EQ(size, (std::vector<double> {static_cast<double>(width), static_cast<double>(height)})) << info.out;
  // Without rotation terms the corner sums below need just the origin and the two pixel sizes.
  EXPECT_EQ(t[2], 0.0);
  EXPECT_EQ(t[4], 0.0);
  const double w = static_cast<double>(width);
  const double h = static_cast<double>(height);
  const double corners[][2] = {{t[0], t[3]}, {t[0] + w * t[1], t[3] + h * t[5]}};
  // Column 0's centre is at c = 0, so the image's outer edge is at -0.5: with kx = 1, lng_min =
  // -180 and dx = 2.8125 that is -181.40625.
  const double expected[][2] = {{p.column_centre(-0.5), p.row_centre(-0.5)},
                                {p.column_centre(w - 0.5), p.row_centre(h - 0.5)}};
  const std::vector<double>* printed[] = {&upper_left, &lower_right};
  for (int corner = 0; corner < 2; ++corner) {
    for (int axis = 0; axis < 2; ++axis) {
      EXPECT_NEAR(corners[corner][axis], expected[corner][axis], 1e-9) << image << " corner " << corner;
      EXPECT_NEAR((*printed[corner])[static_cast<std::size_t>(axis)], expected[corner][axis], 1e-3);
    }
  }
}

}  // namespace morvet::test_support
