// A block of tiles as one height-map, and back: the entry's pipeline for
// many tiles at once, below the driver like the entry's job and on its
// contracts. Joining reads the tiles twice, first for their headers,
// statistics, edges and fingerprints (what decides the range, the overlaps
// and the record), then a row of tiles at a time to stream the image's rows
// into a staged file; splitting streams the image's rows, decodes a row of
// tiles at a time and stages every tile that changes, and the edge samples
// of the tiles outside the block that hold them too. Neither prints, asks
// or publishes: failures come back as values and outputs as a staged set,
// and the driver words the one, asks about the other and publishes it.
#pragma once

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
#include "platform/safe_write.h"
#include "platform/worker_pool.h"

namespace morvet {

// Why a block cannot be joined or split, with what the driver needs to
// word it: `tiles` the tiles it names (paths), `path` the file at fault
// where that is no tile, and the unit failure it wraps.
enum class BlockError {
  none,
  layout,             // the entries make no block: `layout`, whose indices are into the entries
  misnamed_entry,     // the entry tiles[0] spells its place otherwise than the tree does: tiles[1]
  tile_unreadable,    // `tile` for tiles[0]
  tile_unexportable,  // `export_error` (an export's refusal, `header_problem`) for tiles[0], whose header is `header`
  tiles_disagree,     // tiles[0] differs in `field` from tiles[1], the block's first tile (headers `header`, `first`)
  range_unmappable,   // the fixed range through the scale and offset of tiles[0] (`header`)
  image_too_large,    // the block's image would be wider or taller than a PNG can be
  tile_changed,       // tiles[0] changed between the join's two readings of it
  image_unwritable,   // `png` while the image was written
  output_unwritable,  // `file` for `path`, staging the outputs
  out_of_memory,
  image_unreadable,   // `png` (with `info`) for the image at `path`
  record_unreadable,  // `file` for the side file `path`
  no_record,          // neither the image's text nor its side file (`path`) holds a record, as the mode looked
  record_invalid,     // `record`, the parse of the record found
  other_layer,        // the record's layer is `modification_layer`'s, not the run's
  other_size,         // the image is `info`'s size, the record asks for `width` x `height`
  packed_image,       // the image keeps fewer than 8 bits a sample (`info`)
  tile_refused,       // `imported` for the tile at tiles[0]
  misplaced_tile,     // the record of the tile at (`row`, `column`) has the bounds of `place`
};

struct BlockFailure {
  BlockError code = BlockError::none;
  std::vector<std::string> tiles;
  std::string path;
  mosaic::LayoutResult layout;
  TileFailure tile;
  ExportError export_error = ExportError::none;
  RecordProblem header_problem = RecordProblem::none;
  ElevationTileHeader header;
  ElevationTileHeader first;
  mosaic::SharedField field = mosaic::SharedField::none;
  PngFailure png;
  PngImageInfo info;
  platform::FileFailure file;
  mosaic::BlockRecordParse record;
  ImportedTile imported;
  std::optional<PlaceMismatch> place;
  std::int32_t row = 0;
  std::int32_t column = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  bool modification_layer = false;
  explicit operator bool() const { return code != BlockError::none; }
};

// A failure of `code` naming `tiles`.
BlockFailure block_failure(BlockError code, std::vector<std::string> tiles = {});

// The fingerprint of a tile a block's record keeps: the CRC-32 of its
// header and samples as a file holds them.
std::uint32_t tile_fingerprint(const ElevationTile& tile);

// What a join found before writing anything: where the tiles lie, how they
// overlap, the one range of the block and its record.
struct BlockSurvey {
  BlockFailure failure;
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
// decides the block: its layout, the tiles, the overlaps, the range and the
// record, each a step of its own. Further pairs of the tree are read only
// when the block's own seams leave an overlap open. Throws nothing.
BlockSurvey survey_block(const JobSettings& settings, std::span<const std::string> entries);

// The image streamed into a staged file at `png_path` with its side file
// beside it or the stale one marked to go, as the metadata mode says for
// any export; in a dry run nothing is staged. The image holds the record
// in a text chunk of its own and, where the mode keeps a comment, a
// comment that says what it is. Throws nothing.
struct BlockJoined {
  BlockFailure failure;
  platform::StagedOutputs outputs;
  std::int64_t outside = 0;  // samples outside a fixed range, encoded clamped
  // Samples inside the range an unchanged split will not give back (counted
  // only where the settings ask, as for single exports).
  std::int64_t not_returned = 0;
};
BlockJoined join_block(const JobSettings& settings, const BlockSurvey& survey, const std::string& png_path);

// What a split does with one tile of its block.
enum class TileChange {
  unchanged,  // the tile there already holds exactly these bytes: left alone
  created,
  replaced,
};

// One tile of a split, in block order.
struct SplitTile {
  std::string entry;  // relative to the layer folder
  TileChange change = TileChange::unchanged;
  // The tile it replaces is not the one the block was joined from.
  bool changed_since_join = false;
  ImportedTile imported;  // for the reports; the samples are let go once staged
};

// A tile of the tree just outside the block that holds some of the block's
// edge samples too.
struct OutsideTile {
  std::string entry;
  bool updated = false;     // its copies equalled the tiles' old samples and take the new ones
  bool differs = false;     // some copies were different already and stay as they are
  bool unreadable = false;  // it is there but cannot be read, and stays as it is
};

// Splits an image back into its tiles, a row of tiles at a time.
class BlockSplit {
 public:
  BlockSplit();
  BlockSplit(const BlockSplit&) = delete;
  BlockSplit& operator=(const BlockSplit&) = delete;
  ~BlockSplit();

  // Reads the image's header and the block record (its text chunk, then the
  // side file, as the metadata mode says, by the rule every import follows)
  // and checks that they agree. The tiles of a row are decoded on the
  // calling thread and the pool's workers (none without a pool).
  BlockFailure open(const JobSettings& settings, const std::string& png_path, platform::WorkerPool* pool);
  const mosaic::BlockRecord& record() const;
  const PngImageInfo& info() const;
  const PngMessages& messages() const;

  // The next row of tiles, decoded, compared with the tiles there and
  // staged where they change (nothing is staged in a dry run); false after
  // the last one or on a failure. Throws nothing.
  bool next_row(std::vector<SplitTile>& tiles, BlockFailure& failure);

  // Once every row is read: the tiles outside the block that hold some of
  // its edge samples, each given the new samples where its copies equalled
  // the old ones (with its statistics as an import gives them) and staged.
  // Throws nothing.
  std::vector<OutsideTile> share_edges(BlockFailure& failure);

  // Opaque pixels where the block has no tile (Elev_mod), counted so far.
  std::int64_t opaque_without_tile() const;

  // What is staged, for the driver to publish or let go.
  platform::StagedOutputs take_outputs();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace morvet
