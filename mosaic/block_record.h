// The record of a block: where its tiles lie, how they overlap, what they
// share, and each tile's own record with the fingerprint of the tile as it
// was joined. Far longer than a PNG comment, it travels in the block's side
// file and in a compressed text chunk of its image under a keyword of its
// own. Its text:
//
//   morvet tile block 2
//   layer=Elev level=6 lat=1 lng=62 rows=4 columns=4 kx=1 ky=1
//   width=258 height=258 type=-16 padding=1x1 scale=1 offset=0 colormap=2 vmin=-120 vmax=850
//   crc32=5f0c21aa <the record of the tile at row 0, column 0 (format_tile_metadata)>
//   crc32=... <row 0, column 1> ... row by row from the north, each from the west
//
// one line per tile, "missing" for a place without a tile (Elev_mod only),
// every line ended by a line feed. The first line names the format, so a
// single tile's record is never taken for a block's, nor a block's for a
// tile's (which must begin "vmin="). Records of the first format
// ("morvet tile block 1", written before the fingerprints) have tile lines
// without them, and their blocks never wrap around the level: they still
// read, and split as they were written.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "metadata/tile_metadata.h"
#include "mosaic/block_layout.h"
#include "mosaic/block_window.h"

namespace morvet::mosaic {

// The keyword of the image's text chunk that holds the record.
inline constexpr std::string_view block_text_keyword = "Tile block";
// The first line of the records written now, and of those written before.
inline constexpr std::string_view block_record_format = "morvet tile block 2";
inline constexpr std::string_view block_record_format_1 = "morvet tile block 1";
inline constexpr std::string_view missing_tile_line = "missing";

// A line holds at most this many characters (a tile's record, like the PNG
// comment, fits 1023), and a record at most block_record_limit.
inline constexpr std::size_t block_line_limit = 1023;
inline constexpr std::size_t block_record_limit =
    (static_cast<std::size_t>(block_tile_limit) + 3) * (block_line_limit + 1);

struct BlockRecord {
  std::int32_t version = 2;  // of the format: 1 or 2
  bool modification_layer = false;  // written as the layer's name
  std::int32_t level = 0;
  std::int32_t lat0 = 0;  // the northernmost row of tiles
  std::int32_t lng0 = 0;  // the westernmost column
  std::int32_t rows = 0;
  std::int32_t columns = 0;
  std::int32_t kx = 0;
  std::int32_t ky = 0;
  // What every tile of the block shares.
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t type = 0;
  std::int32_t padding_x = 0;
  std::int32_t padding_y = 0;
  double scale = 0.0;
  double offset = 0.0;
  std::int32_t colormap = 0;
  std::int32_t vmin = 0;  // one value range for the whole block
  std::int32_t vmax = 0;
  // Each tile's record text in block order; empty where the place has no tile.
  std::vector<std::optional<std::string>> tiles;
  // The CRC-32 of each tile's file as it was joined, in block order; empty
  // where the place has no tile and throughout a record of format 1.
  std::vector<std::optional<std::uint32_t>> fingerprints;
};

// Whether `text` begins with the first line of a block record of either
// format: the comment of a block's image, or its side file.
bool is_block_record_text(std::string_view text);

// What the tiles of a block must share with its first tile, compared as
// stored (one scale and offset bit for bit): the first that differs, or none.
enum class SharedField { none, size, type, padding, scale, offset };
SharedField differing_field(const ElevationTileHeader& tile, const ElevationTileHeader& first);

// A tile of a block as the join read it: its header, the statistics of
// its samples and the fingerprint of its file.
struct JoinedTile {
  ElevationTileHeader header;
  ElevationStatistics evaluated;
  std::uint32_t fingerprint = 0;
};

// The record of a block of `layout`, overlapping by kx and ky, its tiles
// (per place, empty where none is; at least one) sharing the first one's
// header, encoded over [vmin, vmax] through `colormap`.
BlockRecord make_block_record(const BlockLayout& layout, bool modification_layer, std::int32_t kx, std::int32_t ky,
                              std::span<const std::optional<JoinedTile>> tiles, Colormap colormap, std::int32_t vmin,
                              std::int32_t vmax);

std::string format_block_record(const BlockRecord& record);

enum class BlockRecordError {
  none,
  too_long,           // more than block_record_limit characters
  not_a_block,        // the first line is not block_record_format
  malformed,          // `line` is not of the form expected there, or a value does not convert
  out_of_range,       // a value on `line` lies outside what it may be (a level, an overlap, a type...)
  tile_count,         // the tile lines are not rows * columns, or the text goes on after them
  tile_record,        // `line` is neither a valid tile record (after its fingerprint) nor "missing"
  tile_disagrees,     // the tile record on `line` has another type, padding, scale, offset, colormap or range
  missing_not_allowed,  // a tile is missing outside Elev_mod, or every tile is
};

struct BlockRecordParse {
  BlockRecordError error = BlockRecordError::none;
  std::int32_t line = 0;  // 1 for the first line
  std::optional<BlockRecord> record;
};

// The record, checked line by line: keys in their order with single
// blanks between them, numbers that convert whole (integers within 32
// bits, finite doubles), no carriage return, nothing after the last tile.
// Checked as a whole: level 4 to 33 and the block inside it, at most
// block_tile_limit tiles, overlaps within overlap_bound and 0 where the
// block is one tile wide, an image that fits a PNG, a convertible type,
// colormap 0 to 2, and every tile record valid and agreeing with the
// block's shared values.
BlockRecordParse parse_block_record(std::string_view text);

// The message for a failed parse, without "error: " and without naming
// where the record came from.
std::string block_record_error_message(const BlockRecordParse& parse);

// The layout the record describes: its places, each present unless missing
// (the index is the place's own slot); it wraps when it holds every column
// of its level and its format has blocks wrap.
BlockLayout record_layout(const BlockRecord& record);
BlockGeometry record_geometry(const BlockRecord& record);

// The header fields every tile of the block shares, as the record keeps them.
ElevationTileHeader shared_header(const BlockRecord& record);

// The record of the tile at `slot`; empty where the place has no tile.
std::optional<TileMetadata> record_tile(const BlockRecord& record, std::size_t slot);

}  // namespace morvet::mosaic
