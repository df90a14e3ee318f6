// The tile metadata record: what a PNG height-map cannot say about the tile
// it came from. One line of text, kept in the PNG comment, in a side file
// "<png>.hdr", in both or in neither, as the metadata mode says.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "colormap/colormap.h"
#include "metadata/tile_grid.h"
#include "platform/failure.h"
#include "tile/elevation_tile.h"

namespace morvet {

enum class MetadataMode : std::int32_t { comment_and_file = 0, comment_only = 1, file_only = 2, none = 3 };

struct TileMetadata {
  std::int32_t vmin = 0, vmax = 0;  // value range the pixels encode, sample units
  double scale = 0.0, offset = 0.0;
  std::int32_t type = 0, padding_x = 0, padding_y = 0;
  Colormap colormap = Colormap::Grayscale;
  double smin = 0.0, emin = 0.0, smean = 0.0, emean = 0.0, smax = 0.0, emax = 0.0;  // s: tile header, e: evaluated
  double latmin = 0.0, latmax = 0.0, lngmin = 0.0, lngmax = 0.0;  // radians
};

// The record of a tile exported over [vmin, vmax] through `colormap`, with
// the statistics `evaluated` from its samples, and the header an import of
// an image of `width` x `height` gives back from a record. Both go through
// one list of the fields a record copies from the header, so that the round
// trip cannot drift; the evaluated statistics are not part of the header.
TileMetadata tile_record(const ElevationTileHeader& header, Colormap colormap, std::int32_t vmin, std::int32_t vmax,
                         const ElevationStatistics& evaluated);
ElevationTileHeader header_from_record(const TileMetadata& record, std::int32_t width, std::int32_t height);

// One line, no terminator; bounds in degrees, every double with 17 digits.
// Independent of the C locale, like the parser.
std::string format_tile_metadata(const TileMetadata& record);

// Empty unless all 18 values convert; vmin and vmax are truncated toward zero
// and must fit 32 bits, scale, offset and the bounds must be finite, the
// padding not negative, the type one the converters read
// (tile_type_convertible) and the colormap 0, 1 or 2. The statistics may be
// anything, a mean that is not a number included (a modification tile
// without a counted sample). Bounds come back in radians. Only the first
// metadata_text_limit bytes are looked at.
std::optional<TileMetadata> parse_tile_metadata(std::string_view text);
inline constexpr std::size_t metadata_text_limit = 64 * 1024;

std::string metadata_side_path(const std::string& png_path);

// The PNG comment for a mode: the record in modes 0 and 1, empty otherwise.
std::string metadata_comment_text(MetadataMode mode, const std::string& text);

// Whether the mode writes and reads a side file, and a comment (or a text of its own).
bool uses_side_file(MetadataMode mode);
bool uses_comment(MetadataMode mode);

// The size of the image a record is looked up for: a record whose padding
// exceeds it is not valid for that image.
struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What keeps a record from being valid for an image of `image`'s size,
// whatever the rest holds: a scale, offset or bound (radians, and degrees on
// the way back) that is not a finite number, or padding that is negative or
// larger than the image. The statistics may be anything.
enum class RecordProblem { none, scale, offset, bounds, padding };
RecordProblem record_problem(const TileMetadata& record, ImageSize image);

// A stored record whose bounds lie in another place than the one its entry
// names: both places, as "/<level>/<lat>/<lng>" (or the point itself where
// no tile of the level holds it).
struct PlaceMismatch {
  std::string record_place;
  std::string path_place;
};

// The text of a record by the mode's rules: the image's own text (its
// comment, or the text a block keeps under its keyword) where the mode
// reads it and `accept` takes it, else the side file's where the mode reads
// side files and `accept` takes it. A side file that is there but cannot
// be read fails the lookup (`side_file_failure`: cannot_read with errno, or
// not_regular); a missing one does not. `found` tells which texts there
// were at all, taken or not.
struct FoundRecordText {
  std::optional<std::string> text;
  bool from_side_file = false;
  bool image_text_found = false;
  bool side_file_found = false;
  platform::FileFailure side_file_failure;
  std::string side_file;
};
FoundRecordText look_up_record_text(MetadataMode mode, const std::optional<std::string>& image_text,
                                    const std::string& png_path, std::size_t limit,
                                    const std::function<bool(std::string_view)>& accept);

// A stored record whose bounds lie in another place than `path`: both places.
std::optional<PlaceMismatch> record_place_mismatch(const TileMetadata& record, const TilePath& path);

// The record by the mode's rules, in tile units. No record means skip this
// file: mode 0 without a valid record. A stored record whose bounds lie in
// another place than the one `entry` names is used all the same, and
// `misplaced` tells where. A side file that is there but cannot be read
// fails the lookup (`side_file_failure`: cannot_read with errno, or
// not_regular; `side_file` its path); a missing one does not. When `entry`
// decodes to a tile place, a record bound within a few units in the last
// place of the place's bound is taken as that bound: the trip through
// degrees moves about one bound in ten by an ulp or two.
struct MetadataLookup {
  std::optional<TileMetadata> record;
  // The record was read from the comment or the side file, so it tells how
  // the image was written; default tile info tells nothing of the kind.
  bool stored = false;
  std::optional<PlaceMismatch> misplaced;
  // Default tile info for an entry whose path names no tile place: its
  // bounds are all 0.
  bool path_undecodable = false;
  platform::FileFailure side_file_failure;
  std::string side_file;
};
MetadataLookup load_tile_metadata(MetadataMode mode, const std::string& comment, const std::string& png_path,
                                  const std::string& entry, ImageSize image);

// Fallback record with the bounds decoded from the tile's relative path (all
// four 0 when it cannot be decoded).
TileMetadata default_tile_metadata(std::string_view entry);

// A record bound within a few units in the last place of the place's bound
// taken as that bound, as load_tile_metadata does for an entry of a place.
void snap_record_bounds(TileMetadata& record, const TilePath& place);

}  // namespace morvet
