// A throw-away planet tree and the sample files the tests put into it. Every
// file a test reads is generated here; nothing comes from outside.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/folders.h"
#include "tile/elevation_tile.h"

namespace morvet::test_support {

// <temporary folder>/planet with its two layer folders. Tests run the tool
// with the temporary folder as working directory and "planet" as the root.
class PlanetTree {
 public:
  PlanetTree();
  const std::filesystem::path& base() const { return folder_.path(); }
  std::filesystem::path root() const { return base() / "planet"; }
  std::filesystem::path elev() const { return root() / "Elev"; }
  std::filesystem::path elev_mod() const { return root() / "Elev_mod"; }

  // `entry` as given on the command line ("/05/000000/000000.elv") under the
  // Elev layer.
  std::filesystem::path in_elev(const std::string& entry) const { return elev().string() + entry; }

 private:
  TemporaryFolder folder_;
};

class PlanetTreeTest : public ::testing::Test {
 protected:
  PlanetTree tree;
};

// A header the writer would produce for a `width` x `height` grid of `type`.
ElevationTileHeader tile_header(std::int32_t type, std::int32_t width, std::int32_t height);

// width x height samples of the type's size, counting up from 1 so that no
// two neighbouring bytes are equal.
std::vector<std::uint8_t> sample_data(const ElevationTileHeader& header);

// The bytes of a tile file: the encoded header followed by `data`.
std::vector<std::uint8_t> tile_file_bytes(const ElevationTileHeader& header, const std::vector<std::uint8_t>& data);

// Writes exactly `bytes`, creating missing parent folders.
void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

// A complete tile through the product's own writer, creating missing parent
// folders. Failures of these helpers throw, which fails the test.
void write_tile(const std::filesystem::path& path, const ElevationTileHeader& header,
                const std::vector<std::uint8_t>& data);
void write_tile(const std::filesystem::path& path, const ElevationTileHeader& header);

// A small 16-bit grayscale PNG, creating missing parent folders.
void write_gray_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height);

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);

// What a file holds, told apart by an independent reader, for comparing
// with a short expected text. A whole PNG gives its size and pixel format,
// e.g. "3x2 colour 8-bit" or "3x2 gray with alpha 16-bit"; a whole tile its
// id, size and type, e.g. "ELE 3x2 type -16". Anything else is described.
std::string png_summary(const std::filesystem::path& path);
std::string tile_summary(const std::filesystem::path& path);

// What a run left at an export's PNG path and its side file beside it:
// "absent" (neither exists), "directory" (an empty folder, no side file),
// "placed" (exactly `placed`, the bytes the test put there, and no side
// file), "exported" (a whole 3x2 colour PNG, and a side file holding the
// test tile's record). Anything else is described.
std::string export_outcome(const std::filesystem::path& png, const std::vector<std::uint8_t>& placed = {});

}  // namespace morvet::test_support
