// A block of tiles as one height-map, and back: the second pipeline, below
// the driver like the entry's job. Joining reads the tiles twice, first for
// their headers, statistics and edges (what decides the range and the
// overlaps), then a row of tiles at a time to stream the image's rows;
// splitting streams the image's rows and decodes a row of tiles at a time.
// Neither prints, asks or publishes: the driver does, in block order.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "convert/export.h"
#include "convert/import.h"
#include "mosaic/block_layout.h"
#include "mosaic/block_record.h"
#include "mosaic/overlap.h"
#include "pipeline/entry_job.h"
#include "png/png_stream.h"

namespace morvet {

// What a join found before writing anything: where the tiles lie, how they
// overlap, the one range of the block and its record. `error` (without
// "error: ") when the tiles cannot be joined.
struct BlockSurvey {
  std::string error;
  mosaic::BlockLayout layout;
  std::vector<std::string> slot_entries;  // per place: the entry of its tile, empty where none
  mosaic::AxisOverlap overlap_x;
  mosaic::AxisOverlap overlap_y;
  // Two diagonal tiles (no tile beside either between them) whose shared
  // corner differs: they are why overlap_y was given up.
  std::optional<std::pair<std::string, std::string>> corner_conflict;
  mosaic::BlockRecord record;
  std::string record_text;
  PngImageInfo info;  // the image's kind and size
  const char* colormap_name = "";
};

// Reads every tile of `entries` (relative to the layer folder) once and
// decides the block. Further pairs of the tree are read only when the
// block's own seams leave the overlap open.
BlockSurvey survey_block(const JobSettings& settings, std::span<const std::string> entries);

// Streams the block's image into `sink`, the record in its own text chunk
// and, when the metadata mode keeps a comment, a comment that says what the
// image is. `failed_entry` names the tile that could not be read again.
struct BlockJoined {
  PngFailure png;
  TileFailure read;
  std::string failed_entry;
  bool changed = false;  // the tile at failed_entry no longer agrees with the block since it was surveyed
  std::int64_t outside = 0;  // samples outside a fixed range, encoded clamped
  // Samples inside the range an unchanged split will not give back (counted
  // only where the settings ask, as for single exports).
  std::int64_t not_returned = 0;
};
BlockJoined join_block(const JobSettings& settings, const BlockSurvey& survey, PngSink sink);

// The comment of a block's image: it tells a single import what it is.
inline constexpr std::string_view block_image_comment = mosaic::block_record_format;

// Whether an image's comment or side file text is a block's: a single
// import refuses such an image.
bool is_block_text(std::string_view text);

// One decoded tile of a split.
struct SplitTile {
  std::string entry;  // relative to the layer folder
  ImportedTile imported;
  std::array<std::uint8_t, tile_header_bytes> header {};  // as written
};

// Splits an image back into its tiles, a row of tiles at a time.
class BlockSplit {
 public:
  BlockSplit();
  BlockSplit(const BlockSplit&) = delete;
  BlockSplit& operator=(const BlockSplit&) = delete;
  ~BlockSplit();

  // Reads the image's header and the block record (its text chunk, or the
  // side file, as the metadata mode says) and checks that they agree.
  // Returns the error (without "error: "), empty when the split can go on.
  // Up to `workers` tiles of a row are decoded at once.
  std::string open(const JobSettings& settings, const std::string& png_path, unsigned workers = 1);
  const mosaic::BlockRecord& record() const;
  const PngImageInfo& info() const;
  const PngMessages& messages() const;

  // The next row of tiles, decoded; false after the last one or on a failure
  // (then `error` says what, without "error: ").
  bool next_row(std::vector<SplitTile>& tiles, std::string& error);

  // Opaque pixels where the block has no tile (Elev_mod), counted so far.
  std::int64_t opaque_without_tile() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace morvet
