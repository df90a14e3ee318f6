// Where an exported tile or a joined block lies on the planet, for GIS
// tools (-G): a tile's overlaps, found from its neighbours in the tree as a
// join finds them across a block's seams, and the world file and GDAL side
// file an image's overlaps and place give.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "convert/export.h"
#include "mosaic/georeference.h"
#include "mosaic/overlap.h"
#include "platform/platform.h"
#include "tile/elevation_tile.h"

namespace morvet {

// The edges of the tiles exports read, whole (their own, and their west and
// east neighbours), kept for the exports after them: in the order a tree
// lists its tiles, the tile west of an export was exported just before, the
// tile north of it a row earlier. Each holds only while its file is as it
// was read. Shared by the threads of a run.
class NeighbourEdges {
 public:
  std::optional<mosaic::TileEdges> find(const std::string& path, const ElevationTileHeader& header);
  void keep(const std::string& path, const platform::FileStamp& stamp, const ElevationTileHeader& header,
            const mosaic::TileEdges& edges);

  // The last tile an export read whole as its eastern neighbour, which in
  // that order is the next to be exported: its file's bytes, for that
  // export to take instead of reading it again, while the file is as read.
  // Only tiles of at most kept_file_limit bytes are kept.
  static constexpr std::size_t kept_file_limit = std::size_t {1} << 20;
  void keep_file(const std::string& path, platform::FileBytes&& file);
  std::optional<platform::FileBytes> take_file(const std::string& path);

 private:
  struct Kept {
    std::string path;
    platform::FileStamp stamp;
    ElevationTileHeader header;
    mosaic::TileEdges edges;
  };
  // A row of tiles of the levels most trees are made of, and a few exports
  // ahead at every -j (about 6 KiB each for 258 x 258 samples).
  static constexpr std::size_t capacity = 64;
  std::mutex lock_;
  std::deque<Kept> kept_;  // the newest last
  std::string file_path_;
  platform::FileBytes file_;
};

struct TileOverlaps {
  mosaic::TileOverlap x;  // across longitude seams
  mosaic::TileOverlap y;  // across latitude seams
};

// The tiles beside the one `entry` names (west, east, north, south, at its
// level, as the tree names them), relative to the layer folder: the tiles
// neighbour_overlaps reads. None when the entry names no place of a level
// from 4 on.
std::vector<std::string> neighbour_entries(const std::string& entry);

// The overlaps of `tile` (its data whole, as read) with those of its
// neighbours under `layer_folder` that are there and agree with it in size,
// sample type, padding, scale and offset. A neighbour that cannot be read
// is no neighbour. `kept` (when given) serves the neighbours' edges where
// it can, and keeps the tile's own (its file as `stamp` tells) and those of
// the neighbours read whole.
TileOverlaps neighbour_overlaps(const std::string& layer_folder, const std::string& entry, const ElevationTile& tile,
                                const platform::FileStamp& stamp, NeighbourEdges* kept = nullptr);

struct Georeference {
  TileOverlaps overlaps;   // what placed the image
  std::string world_file;  // the texts of <name>.pgw and <name>.png.aux.xml
  std::string gdal_side;
};

// The texts of an image placed by `transform`, its tiles overlapping so;
// the band scaling where the image is gray.
Georeference georeference_of(const mosaic::GeoTransform& transform, const TileOverlaps& overlaps,
                             const std::optional<mosaic::BandScaling>& gray);

// The georeference of `image`, exported from a tile of `header` with these
// overlaps; the band scaling where the image is gray.
Georeference tile_georeference(const ElevationTileHeader& header, const TileOverlaps& overlaps,
                               const ExportedImage& image, bool grayscale);

// What lies at a path beside the PNG where -G writes a file, by what it
// holds (see is_world_file_text): with -G only nothing, a folder (which the
// publishing refuses) or a file of that kind is replaced; without it only a
// file of that kind is removed as stale.
enum class FileBeside { none, georeference, other };

struct GeoreferenceBeside {
  FileBeside world_file = FileBeside::none;
  FileBeside gdal_side = FileBeside::none;
};

// What lies beside `png_path` where -G writes: looked at once, and read
// only where a file is there (most PNGs have none).
GeoreferenceBeside georeference_beside(const std::string& png_path);

}  // namespace morvet
