/*
 * Takes a joined PNG apart into elevation tiles again and stages those that differ from the tree.
 * open reads the image's header and record and checks that they fit each other; next_row, called
 * until it returns false, reads the image rows of one row of tiles, decodes its tiles in parallel
 * and stages the changed ones in block order. share_edges comes after the last row, since it uses
 * the edges next_row has gathered to carry changes into the copies that tiles outside the block
 * hold. take_outputs comes last and hands over what both have staged. The calls share one State,
 * so they must not overlap.
 */
#include <libdeflate.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <system_error>

#include "pipeline/block_job.h"
#include "pipeline/block_tree.h"
#include "platform/platform.h"
#include "png/png_stream.h"

namespace morvet {

BlockFailure block_failure(BlockError code, std::vector<std::string> tiles) {
  BlockFailure failure;
  failure.code = code;
  failure.tiles = std::move(tiles);
  return failure;
}

// The CRC of the header is the seed for that of the data, which gives the CRC of the two as one
// run of bytes. The header is encoded afresh from its fields, so the join and the split get the
// same value for the same tile wherever it came from.
std::uint32_t tile_fingerprint(const ElevationTile& tile) {
  const auto header = encode_tile_header(tile.header);
  const auto crc = static_cast<std::uint32_t>(libdeflate_crc32(0, header.data(), header.size()));
  return static_cast<std::uint32_t>(libdeflate_crc32(crc, tile.data.data(), tile.data.size()));
}

namespace {

using mosaic::BlockGeometry;
using mosaic::BlockLayout;

// `info` is what was known of the image when it failed; it is empty if the file could not be
// opened.
BlockFailure png_failure(const PngFailure& png, const std::string& path, const PngImageInfo& info) {
  BlockFailure failure =
      block_failure(png.code == PngError::out_of_memory ? BlockError::out_of_memory : BlockError::image_unreadable);
  failure.png = png;
  failure.path = path;
  failure.info = info;
  return failure;
}

// The system's ENOMEM is told as a lack of memory, not as a fault of the output path.
BlockFailure unwritable(const platform::FileFailure& file, const std::string& path) {
  BlockFailure failure =
      block_failure(file.error == ENOMEM ? BlockError::out_of_memory : BlockError::output_unwritable);
  failure.file = file;
  failure.path = path;
  return failure;
}

// Samples of a tile by image column and row (the grid is stored bottom row first).
std::uint8_t* tile_sample_at(ElevationTile& tile, std::uint32_t x, std::uint32_t y) {
  const std::size_t sample = tile_sample_bytes(tile.header.type);
  const auto width = static_cast<std::size_t>(tile.header.width);
  // Image row 0 is the top, stored last: with a height of 257, y 0 is stored row 256 and y 256 is
  // stored row 0.
  const std::size_t stored_row = static_cast<std::size_t>(tile.header.height) - 1 - y;
  return tile.data.data() + (stored_row * width + x) * sample;
}

// What a tile of the split holds beside what it is decoded to: what is
// there in the tree already, and the edges a tile outside the block may
// share with it.
struct Decoded {
  // Filled in even when the import is refused, so next_row can name the tile and pass on the
  // reason.
  SplitTile tile;
  // The encoded header, kept so that the bytes compared with the tree are the very bytes that get
  // staged.
  std::array<std::uint8_t, tile_header_bytes> header {};
  // Set for a tile on the block's border whose old file could be read and decoded.
  std::optional<mosaic::TileEdges> old_edges;
  // Set for a tile on the block's border once it has been imported.
  std::optional<mosaic::TileEdges> new_edges;
};

}  // namespace

// What the steps of a split share. open fills it, next_row moves it on by one row of tiles, and
// share_edges reads the edges left in it. While tiles are being decoded on several threads it is
// only read.
struct BlockSplit::State {
  JobSettings settings;
  std::string png_path;
  // Not owned; it must outlive the calls to next_row.
  platform::WorkerPool* pool = nullptr;
  // Stays open between calls, because the reader draws its rows from it as the bands are read.
  std::FILE* file = nullptr;
  PngRowReader reader;
  mosaic::BlockRecord record;
  BlockLayout layout;
  BlockGeometry geometry;
  PngImageInfo info;
  // The image's format with the size of a single tile, so that a window cut from the band can be
  // imported like a PNG of its own.
  PngImageInfo tile_info;
  std::size_t pixel_bytes = 0;
  std::vector<std::vector<std::uint8_t>> band;  // the image rows of one row of tiles
  // The next row of tiles to read. It only goes up, as the image is read from top to bottom.
  std::int32_t next_row = 0;
  std::int64_t opaque_without_tile = 0;
  // Tiles of the block and changed neighbours collect here until take_outputs.
  platform::StagedOutputs staged;
  // The edges of the tiles on the block's border, before the split and
  // after: what the tiles outside the block are compared with and given.
  std::vector<std::optional<mosaic::TileEdges>> old_edges;
  // Indexed by slot, as old_edges is. Inner tiles and places without a tile stay empty.
  std::vector<std::optional<mosaic::TileEdges>> new_edges;

  ~State() {
    if (file != nullptr) std::fclose(file);
  }

  // A block that goes round the whole level has no west or east border. In a block of 3 by 3 just
  // slot 4 is inside; if it wraps, slots 3, 4 and 5 are.
  bool on_border(std::size_t slot) const {
    const auto row = static_cast<std::int32_t>(slot / static_cast<std::size_t>(record.columns));
    const auto column = static_cast<std::int32_t>(slot % static_cast<std::size_t>(record.columns));
    return row == 0 || row + 1 == record.rows || (!layout.wraps && (column == 0 || column + 1 == record.columns));
  }

  // Counts the opaque pixels of image row `y` where no tile lies.
  void count_opaque(std::uint32_t y, const std::uint8_t* pixels) {
    // Outside the modification layer the count stays 0.
    if (!settings.modification_layer) return;
    for (const mosaic::RowSegment& segment : mosaic::join_row_segments(geometry, layout.tiles, y))
      if (segment.slot < 0)
        opaque_without_tile += pixels_with_value(info, pixels + std::size_t {segment.x} * pixel_bytes, segment.count);
  }

  // The record of the tile at (a, b), its bounds taken as its place's where
  // they are within a few units in the last place; empty where none is.
  std::optional<TileMetadata> placed_record(std::int32_t a, std::int32_t b, TilePath& place) const {
    const std::size_t slot = static_cast<std::size_t>(a) * static_cast<std::size_t>(record.columns) +
                             static_cast<std::size_t>(b);
    std::optional<TileMetadata> tile = mosaic::record_tile(record, slot);
    // Set even where there is no tile; the bounds below are snapped to it, so it has to come
    // first.
    place = mosaic::block_place(layout, a, b);
    if (tile) snap_record_bounds(*tile, place);
    return tile;
  }

  BlockFailure read_record();
  BlockFailure check_places() const;
  BlockFailure read_band(std::int32_t a);
  void decode(std::int32_t a, std::int32_t b, std::optional<Decoded>& decoded) const;
  BlockFailure stage(Decoded& decoded);
};

// The record by the rule every import follows: the image's own text, then
// the side file, as the mode says.
BlockFailure BlockSplit::State::read_record() {
  std::optional<mosaic::BlockRecordParse> first_found;
  // The limit is passed with one more byte, so a text that is too long is not cut to a length that
  // would pass.
  const FoundRecordText found = look_up_record_text(
      settings.metadata_mode, reader.keyword_text(), png_path, mosaic::block_record_limit + 1,
      [&](std::string_view text) {
        // The first text found is kept even if it is invalid, so its problem can be told when no
        // other is valid; a valid one takes its place. With a broken text in the image and a good
        // side file, the side file's record is used; with both broken, the image's fault is
        // reported.
        mosaic::BlockRecordParse parse = mosaic::parse_block_record(text);
        const bool valid = parse.record.has_value();
        if (!first_found) first_found = std::move(parse);
        else if (valid) first_found = std::move(parse);
        return valid;
      });
  if (found.side_file_failure) {
    BlockFailure failure = block_failure(found.side_file_failure.error == ENOMEM ? BlockError::out_of_memory
                                                                                 : BlockError::record_unreadable);
    failure.file = found.side_file_failure;
    failure.path = found.side_file;
    return failure;
  }
  // No text was offered at all, which is told apart from a text that did not parse; the path names
  // the side file that could have held it.
  if (!first_found) {
    BlockFailure failure = block_failure(BlockError::no_record);
    failure.path = metadata_side_path(png_path);
    return failure;
  }
  // Text was there, but the parser accepted none of it.
  if (!found.text) {
    BlockFailure failure = block_failure(BlockError::record_invalid);
    failure.record = *first_found;
    return failure;
  }
  // A text is found when the function above accepted it, so the parse kept here holds a record.
  record = std::move(*first_found->record);
  return {};
}

// Every tile's record must lie where its slot in the block puts it.
BlockFailure BlockSplit::State::check_places() const {
  for (std::int32_t a = 0; a < record.rows; ++a) {
    for (std::int32_t b = 0; b < record.columns; ++b) {
      TilePath place {};
      const std::optional<TileMetadata> tile = placed_record(a, b, place);
      if (!tile) continue;
      // The first mismatch in block order ends the check. It runs in open, before a tile is
      // decoded or staged.
      if (std::optional<PlaceMismatch> mismatch = record_place_mismatch(*tile, place)) {
        BlockFailure failure = block_failure(BlockError::misplaced_tile, {tile_place_entry(place)});
        failure.place = std::move(mismatch);
        failure.row = a;
        failure.column = b;
        return failure;
      }
    }
  }
  return {};
}

// Reads the image rows of row `a` of tiles into the band; the rows the
// tiles above share with these are in the band already.
BlockFailure BlockSplit::State::read_band(std::int32_t a) {
  // With a height of 257 and a ky of 1 the stride is 256: row 1 of tiles starts at image row 256,
  // which is already in the band, and 256 further rows are read.
  const auto stride = static_cast<std::uint32_t>(record.height - record.ky);
  const std::uint32_t top = static_cast<std::uint32_t>(a) * stride;
  std::size_t first = 0;
  if (a > 0) {
    // The last ky rows become the first of the new band. Swapping moves the buffers without
    // copying pixels and keeps all of them at full length for the rows read next.
    for (std::size_t i = 0; i < static_cast<std::size_t>(record.ky); ++i) band[i].swap(band[stride + i]);
    first = static_cast<std::size_t>(record.ky);
  }
  for (std::size_t i = first; i < band.size(); ++i) {
    const std::uint8_t* row = nullptr;
    if (const PngFailure failure = reader.read_row(row)) return png_failure(failure, png_path, info);
    std::memcpy(band[i].data(), row, band[i].size());
    // Counted as rows are read, not per band, so the rows two bands share are not counted twice.
    count_opaque(top + static_cast<std::uint32_t>(i), row);
  }
  // The image ends with the last row of tiles. Finishing here lets a fault at its end stop the
  // split before the last row's tiles are decoded.
  if (a + 1 == record.rows) {
    if (const PngFailure failure = reader.finish()) return png_failure(failure, png_path, info);
  }
  return {};
}

// Decodes the tile at (a, b) and compares it with the tile there. May run
// on any thread; throws std::bad_alloc.
void BlockSplit::State::decode(std::int32_t a, std::int32_t b, std::optional<Decoded>& decoded) const {
  const std::size_t slot = static_cast<std::size_t>(a) * static_cast<std::size_t>(record.columns) +
                           static_cast<std::size_t>(b);
  TilePath place {};
  const std::optional<TileMetadata> tile_record = placed_record(a, b, place);
  // A place without a tile leaves `decoded` empty, and next_row passes over it.
  if (!tile_record) return;
  const mosaic::TileWindow window = mosaic::tile_window(geometry, a, b);
  const std::size_t row_bytes = tile_info.row_bytes;
  const std::size_t image_row_bytes = band.front().size();
  const std::size_t x = std::size_t {window.x} * pixel_bytes;
  // Around the level the last column's window runs on into the image's first columns.
  const std::size_t east = std::min(row_bytes, image_row_bytes - x);
  PngImage image;
  image.info = tile_info;
  image.rows.resize(tile_info.height);
  for (std::size_t r = 0; r < tile_info.height; ++r) {
    image.rows[r] = new_png_row(row_bytes);
    if (image.rows[r] == nullptr) throw std::bad_alloc();
    std::memcpy(image.rows[r].get(), band[r].data() + x, east);
    std::memcpy(image.rows[r].get() + east, band[r].data(), row_bytes - east);
  }
  // Filled before the import, so a refused tile still reaches next_row with its entry and error.
  Decoded& d = decoded.emplace();
  SplitTile& tile = d.tile;
  tile.entry = tile_place_entry(place);
  tile.imported = import_png(image, *tile_record, *settings.luts, settings.modification_layer, RecordOrigin::stored);
  if (tile.imported.error != ImportError::none) return;
  d.header = encode_tile_header(tile.imported.tile.header);
  const std::vector<std::uint8_t>& data = tile.imported.tile.data;
  const platform::FileBytes there = platform::read_file(settings.layer_folder + tile.entry, tile_file_limit);
  // Not having the memory to read the old file must not pass for a file that differs.
  if (there.failure.error == ENOMEM) throw std::bad_alloc();
  // A missing file or folder means there is no tile yet. Another read failure counts as a tile
  // that is there, so it is told as replaced, not created.
  const bool exists = !(there.failure.error == ENOENT || there.failure.error == ENOTDIR);
  // The sizes are compared first, which keeps the comparisons below within the bytes read.
  const bool same = !there.failure && there.bytes.size() == d.header.size() + data.size() &&
                    std::equal(d.header.begin(), d.header.end(), there.bytes.begin()) &&
                    std::equal(data.begin(), data.end(), there.bytes.begin() + static_cast<std::ptrdiff_t>(d.header.size()));
  tile.change = same ? TileChange::unchanged : exists ? TileChange::replaced : TileChange::created;
  ElevationTile old;
  // decode_elevation_tile returns its failure, so a false result means the old tile was read.
  const bool old_read = !there.failure && !decode_elevation_tile(there.bytes, old);
  // Tells whether the tree's tile was altered after the join, so that the split would write over
  // that change. An old file that cannot be read counts as changed; a record without a fingerprint
  // for the slot leaves the question open.
  if (tile.change == TileChange::replaced && record.fingerprints[slot])
    tile.changed_since_join = !old_read || tile_fingerprint(old) != *record.fingerprints[slot];
  // Only tiles on the border are compared with tiles outside, so the inner ones need no edges.
  if (!on_border(slot)) return;
  d.new_edges = mosaic::tile_edges(tile.imported.tile);
  if (old_read) d.old_edges = mosaic::tile_edges(old);
}

// Stages a tile that changes, in the folder its place needs.
BlockFailure BlockSplit::State::stage(Decoded& decoded) {
  const SplitTile& tile = decoded.tile;
  // A dry run stops here, after the change was worked out, so it reports the same tiles as a real
  // run.
  if (tile.change == TileChange::unchanged || settings.dry_run) return {};
  const std::string path = settings.layer_folder + tile.entry;
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
  if (error) return unwritable({platform::FileError::cannot_write, error.value()}, path);
  // Header first, then samples: the order in which decode compared them with the file in the tree.
  const std::span<const std::byte> pieces[] = {std::as_bytes(std::span(decoded.header)),
                                               std::as_bytes(std::span(tile.imported.tile.data))};
  if (const platform::FileFailure failure = staged.stage(path, pieces)) return unwritable(failure, path);
  return {};
}

BlockSplit::BlockSplit() : state_(std::make_unique<State>()) {}
// Defined here, where State is complete, as unique_ptr needs the full type to delete it.
BlockSplit::~BlockSplit() = default;

const mosaic::BlockRecord& BlockSplit::record() const { return state_->record; }
const PngImageInfo& BlockSplit::info() const { return state_->info; }
const PngMessages& BlockSplit::messages() const { return state_->reader.messages(); }
// Grows with the rows read, so it is final once next_row has gone through the last row.
std::int64_t BlockSplit::opaque_without_tile() const { return state_->opaque_without_tile; }
// Moves the staged files out of the state, so it belongs after share_edges, which may still add to
// them.
platform::StagedOutputs BlockSplit::take_outputs() { return std::move(state_->staged); }

// Prepares the state in an order where the later steps rest on the earlier: the image's header,
// the record, the layout and geometry from the record, and then the checks of one against the
// other. No tile is read or staged here.
BlockFailure BlockSplit::open(const JobSettings& settings, const std::string& png_path, platform::WorkerPool* pool) {
  State& s = *state_;
  try {
    s.settings = settings;
    s.pool = pool;
    s.png_path = png_path;
    s.file = std::fopen(png_path.c_str(), "rb");
    if (s.file == nullptr) return png_failure({PngError::cannot_open, errno}, png_path, {});
    const std::optional<PngSource> source = png_file_source(s.file);
    if (!source) return png_failure({PngError::cannot_open, errno}, png_path, {});
    PngFailure opened = s.reader.open(*source, mosaic::block_text_keyword);
    // When the mode reads the image's text and the first keyword finds none, the image is opened
    // once more to look for the text under GDAL's keyword.
    if (!opened && uses_comment(settings.metadata_mode) && !s.reader.keyword_text())
      opened = s.reader.open(*source, mosaic::gdal_block_text_keyword);
    if (opened) return png_failure(opened, png_path, s.reader.info());
    s.info = s.reader.info();
    if (BlockFailure failure = s.read_record()) return failure;
    const mosaic::BlockRecord& record = s.record;
    // The layer decides how samples are counted and imported, so a record of the other layer is
    // refused before any pixel is used.
    if (record.modification_layer != settings.modification_layer) {
      BlockFailure failure = block_failure(BlockError::other_layer);
      failure.modification_layer = record.modification_layer;
      return failure;
    }
    s.layout = mosaic::record_layout(record);
    s.geometry = mosaic::record_geometry(record);
    const std::uint64_t width = mosaic::image_width(s.geometry);
    const std::uint64_t height = mosaic::image_height(s.geometry);
    // The size must match exactly: a scaled or cropped image would put the windows over the wrong
    // samples.
    if (s.info.width != width || s.info.height != height) {
      BlockFailure failure = block_failure(BlockError::other_size);
      failure.info = s.info;
      failure.width = width;
      failure.height = height;
      return failure;
    }
    // A tile's window must start on a whole byte of the image's rows.
    if (s.info.bit_depth < 8 || png_is_palette(s.info)) {
      BlockFailure failure = block_failure(BlockError::packed_image);
      failure.info = s.info;
      return failure;
    }
    if (BlockFailure failure = s.check_places()) return failure;
    // The bytes of a pixel are found as the row size of an image one pixel wide: 3 for 8-bit RGB,
    // 8 for 16-bit RGBA.
    PngImageInfo one_pixel = s.info;
    one_pixel.width = 1;
    s.pixel_bytes = static_cast<std::size_t>(png_row_bytes(one_pixel));
    s.tile_info = s.info;
    s.tile_info.width = static_cast<std::uint32_t>(record.width);
    s.tile_info.height = static_cast<std::uint32_t>(record.height);
    s.tile_info.row_bytes = static_cast<std::uint32_t>(png_row_bytes(s.tile_info));
    // The band is as high as one tile and as wide as the image, so memory does not grow with the
    // number of rows of tiles.
    s.band.assign(static_cast<std::size_t>(record.height), std::vector<std::uint8_t>(std::size_t {s.info.width} * s.pixel_bytes));
    s.old_edges.resize(record.tiles.size());
    s.new_edges.resize(record.tiles.size());
    s.staged.sync_as_staged();
  } catch (const std::bad_alloc&) {
    return block_failure(BlockError::out_of_memory);
  }
  return {};
}

// Returns false both at the end and on a failure, so the caller must look at `failure` to tell
// them apart. A row of places without tiles gives true with an empty list, which is not the end.
// After a refused or unstaged tile the list may hold the row's earlier tiles, which can be staged
// already.
bool BlockSplit::next_row(std::vector<SplitTile>& tiles, BlockFailure& failure) {
  State& s = *state_;
  tiles.clear();
  const mosaic::BlockRecord& record = s.record;
  if (s.next_row >= record.rows) return false;
  // Counted on before the work, as the reader cannot go back; a row that failed is not tried
  // again.
  const std::int32_t a = s.next_row++;
  try {
    if ((failure = s.read_band(a))) return false;
    // The tiles of the row decode independently, -j of them at once; they
    // are handed on in block order.
    const auto columns = static_cast<std::size_t>(record.columns);
    std::vector<std::optional<Decoded>> decoded(columns);
    // Each call writes to its own element of `decoded` and otherwise just reads the state, so no
    // lock is needed.
    platform::run_at_once(s.pool, columns,
                          [&](std::size_t b) { s.decode(a, static_cast<std::int32_t>(b), decoded[b]); });
    for (std::size_t b = 0; b < columns; ++b) {
      if (!decoded[b]) continue;
      Decoded& d = *decoded[b];
      // Handled after the parallel part and in column order, so the same tile is reported whatever
      // the order the threads finished in.
      if (d.tile.imported.error != ImportError::none) {
        failure = block_failure(BlockError::tile_refused, {d.tile.entry});
        failure.imported = std::move(d.tile.imported);
        failure.info = s.info;
        return false;
      }
      if ((failure = s.stage(d))) return false;
      const std::size_t slot = static_cast<std::size_t>(a) * columns + b;
      // Kept past this row for share_edges, which needs the whole border.
      s.old_edges[slot] = std::move(d.old_edges);
      s.new_edges[slot] = std::move(d.new_edges);
      // The samples are staged by now and the caller gets the tile without them. Assigning a new
      // vector gives the memory back, where clear() would keep it.
      d.tile.imported.tile.data = std::vector<std::uint8_t>();
      tiles.push_back(std::move(d.tile));
    }
  } catch (const std::bad_alloc&) {
    tiles.clear();
    failure = block_failure(BlockError::out_of_memory);
    return false;
  }
  return true;
}

// Compares the copies of border samples held by tiles outside the block with the block's old and
// new samples, updates those that followed the old ones, and returns the tiles that were updated,
// differ or could not be read. It needs the edges of all rows, so next_row must have reached its
// end first.
std::vector<OutsideTile> BlockSplit::share_edges(BlockFailure& failure) {
  State& s = *state_;
  std::vector<OutsideTile> outside;
  try {
    const mosaic::BlockRecord& record = s.record;
    const ElevationTileHeader shared = mosaic::shared_header(record);
    // In an axis the block has no seam in, the tree tells how its tiles
    // overlap their neighbours.
    BlockGeometry around = s.geometry;
    const bool without_seam[] = {mosaic::without_seam(s.layout, mosaic::Axis::columns),
                                 mosaic::without_seam(s.layout, mosaic::Axis::rows)};
    if (without_seam[0] || without_seam[1]) {
      std::vector<std::optional<mosaic::TileEdges>> known(record.tiles.size());
      // The old edges are preferred: the tiles outside still hold copies from before the split,
      // and an edited edge would no longer match them. The new edges serve where there was no old
      // tile.
      for (std::size_t slot = 0; slot < known.size(); ++slot)
        known[slot] = s.old_edges[slot] ? s.old_edges[slot] : s.new_edges[slot];
      if (without_seam[1])
        around.ky = overlap_with_outside(s.settings, s.layout, shared, known, mosaic::Axis::rows).k;
      if (without_seam[0])
        around.kx = overlap_with_outside(s.settings, s.layout, shared, known, mosaic::Axis::columns).k;
    }
    // The regions of each tile outside, in the order they are first met.
    std::vector<std::pair<TilePath, std::vector<mosaic::SharedWithOutside>>> places;
    const std::int64_t level_columns_count = level_columns(record.level);
    for (const mosaic::SharedWithOutside& region : mosaic::shared_with_outside(around)) {
      // There is no wrapping in latitude, so a place beyond the first or last row does not exist.
      // A slot without a tile has no samples to share.
      const std::int64_t lat = std::int64_t {record.lat0} + region.row;
      if (lat < 0 || lat >= level_rows(record.level) || s.layout.tiles[static_cast<std::size_t>(region.slot)] < 0)
        continue;
      // The remainder of a negative number is negative in C++, so the count is added and the
      // remainder taken again: in a level of 8 columns, column -1 becomes 7.
      const std::int64_t lng = ((std::int64_t {record.lng0} + region.column) % level_columns_count + level_columns_count) %
                               level_columns_count;
      const TilePath place {record.level, static_cast<std::int32_t>(lat), static_cast<std::int32_t>(lng)};
      // In a block that reaches round the level, the neighbour can be one of the block's own
      // tiles, which the split has handled itself.
      if (mosaic::block_slot(s.layout, place)) continue;
      auto found = std::find_if(places.begin(), places.end(), [&](const auto& p) {
        return p.first.lat_index == place.lat_index && p.first.lng_index == place.lng_index;
      });
      if (found == places.end()) found = places.insert(places.end(), {place, {}});
      found->second.push_back(region);
    }
    const std::size_t sample = tile_sample_bytes(record.type);
    for (const auto& [place, regions] : places) {
      OutsideTile tile;
      tile.entry = tile_place_entry(place);
      const std::string path = s.settings.layer_folder + tile.entry;
      ElevationTile neighbour;
      if (const TileFailure read = read_elevation_tile(path, neighbour)) {
        if (read.code == TileError::out_of_memory) throw std::bad_alloc();
        // A neighbour that does not exist is no fault and goes unmentioned; one that exists but
        // cannot be read is reported and the others are still done.
        if (read.code == TileError::cannot_open && (read.error == ENOENT || read.error == ENOTDIR)) continue;
        tile.unreadable = true;
        outside.push_back(std::move(tile));
        continue;
      }
      // A tile of another kind holds no copies of the block's samples.
      if (mosaic::differing_field(neighbour.header, shared) != mosaic::SharedField::none) continue;
      const std::size_t samples =
          static_cast<std::size_t>(neighbour.header.width) * static_cast<std::size_t>(neighbour.header.height);
      // Taken before the copies change, because restate_statistics needs what the samples gave
      // beforehand.
      const ElevationStatistics before =
          evaluate_elevation(sample_statistics(neighbour.header.type, neighbour.data.data(), samples,
                                               s.settings.modification_layer),
                             neighbour.header.scale, neighbour.header.offset);
      // Sample by sample: a copy that equals the block's new sample stays, one
      // that equals its old sample follows, any other is left and told.
      for (const mosaic::SharedWithOutside& region : regions) {
        const std::optional<mosaic::TileEdges>& now = s.new_edges[static_cast<std::size_t>(region.slot)];
        const std::optional<mosaic::TileEdges>& was = s.old_edges[static_cast<std::size_t>(region.slot)];
        // Without new edges the block has nothing to give in this region.
        if (!now) continue;
        for (std::uint32_t j = 0; j < region.height; ++j) {
          for (std::uint32_t i = 0; i < region.width; ++i) {
            std::uint8_t* copy = tile_sample_at(neighbour, region.outside_x + i, region.outside_y + j);
            const auto x = static_cast<std::int32_t>(region.x + i);
            const auto y = static_cast<std::int32_t>(region.y + j);
            const std::uint8_t* sample_now = mosaic::edge_sample(*now, x, y);
            // With an old sample of 10 and a new one of 12, a copy of 12 stays, a copy of 10
            // becomes 12, and a copy of 11 is left alone and marks the tile as differing.
            if (std::memcmp(copy, sample_now, sample) == 0) continue;
            // Without the old tile there is no telling whether the copy ever followed it, so it is
            // left as it is.
            if (!was || std::memcmp(copy, mosaic::edge_sample(*was, x, y), sample) != 0) {
              tile.differs = true;
              continue;
            }
            std::memcpy(copy, sample_now, sample);
            tile.updated = true;
          }
        }
      }
      if (tile.updated) {
        // The header carries statistics of the samples, so it is brought up to date before it is
        // encoded for staging.
        restate_statistics(neighbour, before, s.settings.modification_layer);
        if (!s.settings.dry_run) {
          const auto header = encode_tile_header(neighbour.header);
          const std::span<const std::byte> pieces[] = {std::as_bytes(std::span(header)),
                                                       std::as_bytes(std::span(neighbour.data))};
          if (const platform::FileFailure staged = s.staged.stage(path, pieces)) {
            // The tiles handled so far are returned with the failure; this one is not among them,
            // as it was not staged.
            failure = unwritable(staged, path);
            return outside;
          }
        }
      }
      // One tile can be both updated and differing. A tile whose copies already match is not
      // listed.
      if (tile.updated || tile.differs) outside.push_back(std::move(tile));
    }
  } catch (const std::bad_alloc&) {
    failure = block_failure(BlockError::out_of_memory);
    outside.clear();
  }
  return outside;
}

}  // namespace morvet
