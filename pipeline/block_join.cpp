/*
 * Joins a block of elevation tiles into one PNG in two passes. survey_block reads the tiles once
 * and settles what needs the whole block: the layout, the overlap in both axes, one value range
 * and the record that describes them. join_block takes that survey, reads the tiles again one row
 * of tiles at a time, holds them against the record's fingerprints and streams the image rows into
 * staged outputs, so the exported samples in memory stay at one row of tiles plus the rows shared
 * with the row above. The survey must have ended without a failure before it goes to join_block,
 * because the streaming relies on its record, layout and image info.
 */
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "pipeline/block_job.h"
#include "pipeline/block_tree.h"
#include "platform/platform.h"
#include "png/png_stream.h"

namespace morvet {
namespace {

using mosaic::Axis;
using mosaic::BlockGeometry;
using mosaic::BlockLayout;

// What the survey keeps of a tile once it has been read: enough to decide
// the range, the overlaps and the record without reading it again.
struct SurveyedTile {
  // The fingerprint in here is set as the tile is read; header and evaluated follow once the tile
  // has passed its checks.
  mosaic::JoinedTile joined;
  SampleStatistics statistics;
  mosaic::TileEdges edges;
};

// The later steps dereference the slot at `first` without a check, so they need a block with at
// least one tile and a read that ended without a failure.
struct BlockTiles {
  std::vector<std::optional<SurveyedTile>> slots;  // in block order
  std::size_t first = 0;                           // the first slot with a tile
};

// A tile read whole, and the fingerprint of what it holds.
TileFailure read_tile_file(const std::string& path, ElevationTile& tile, std::uint32_t& fingerprint) {
  // On a failed read the fingerprint is left as it was, so the caller must look at the result
  // first.
  if (const TileFailure read = read_elevation_tile(path, tile)) return read;
  fingerprint = tile_fingerprint(tile);
  return {};
}

// Running out of memory is kept apart from a bad tile, since it says nothing about the file.
BlockFailure tile_read_failure(const TileFailure& read, const std::string& path) {
  BlockFailure failure = block_failure(read.code == TileError::out_of_memory ? BlockError::out_of_memory
                                                                           : BlockError::tile_unreadable,
                                    {path});
  failure.tile = read;
  return failure;
}

// Step one: every tile of the block read once, under the name the tree
// gives its place (the split writes it there), each exportable and agreeing
// with the first.
BlockTiles read_block_tiles(const JobSettings& settings, const BlockLayout& layout,
                            std::span<const std::string> entries, std::vector<std::string>& slot_entries,
                            BlockFailure& failure) {
  BlockTiles tiles;
  const ExportOptions options = export_options(settings);
  const std::size_t places = layout.tiles.size();
  tiles.slots.resize(places);
  slot_entries.assign(places, {});
  bool any = false;
  for (std::size_t slot = 0; slot < places && !failure; ++slot) {
    // layout.tiles holds an index into `entries`, negative where the block has no tile; such a
    // slot stays empty.
    if (layout.tiles[slot] < 0) continue;
    const std::string& entry = entries[static_cast<std::size_t>(layout.tiles[slot])];
    // Slots run row by row: with 3 columns, slot 7 is row 2, column 1.
    const auto row = static_cast<std::int32_t>(slot / static_cast<std::size_t>(layout.columns));
    const auto column = static_cast<std::int32_t>(slot % static_cast<std::size_t>(layout.columns));
    if (const std::string name = tile_place_entry(mosaic::block_place(layout, row, column)); entry != name) {
      failure = block_failure(BlockError::misnamed_entry, {entry, name});
      return tiles;
    }
    slot_entries[slot] = entry;
    const std::string path = settings.layer_folder + entry;
    ElevationTile tile;
    // The slot is filled before the read, so after a failure it holds a half-set tile;
    // survey_block stops on the failure and does not use it.
    SurveyedTile& surveyed = tiles.slots[slot].emplace();
    if (const TileFailure read = read_tile_file(path, tile, surveyed.joined.fingerprint)) {
      failure = tile_read_failure(read, path);
      return tiles;
    }
    // Refusing here, during the survey, means a tile that cannot be exported is found before any
    // output is begun.
    if (const ExportedImage refused = check_exportable(tile.header, options); refused.error != ExportError::none) {
      failure = block_failure(BlockError::tile_unexportable, {path});
      failure.export_error = refused.error;
      failure.header_problem = refused.header_problem;
      failure.header = tile.header;
      return tiles;
    }
    if (!any) {
      tiles.first = slot;
      any = true;
    }
    const ElevationTileHeader& first = tiles.slots[tiles.first]->joined.header;
    // For the first tile itself, `first` refers to its own header, which is not yet set at this
    // point; the test on the slot keeps that comparison from counting.
    if (const mosaic::SharedField field = mosaic::differing_field(tile.header, first);
        any && tiles.first != slot && field != mosaic::SharedField::none) {
      failure = block_failure(BlockError::tiles_disagree, {path, settings.layer_folder + slot_entries[tiles.first]});
      failure.field = field;
      failure.header = tile.header;
      failure.first = first;
      return tiles;
    }
    const std::size_t samples = static_cast<std::size_t>(tile.header.width) * static_cast<std::size_t>(tile.header.height);
    surveyed.joined.header = tile.header;
    // The sample data goes away with `tile` at the end of this turn, so statistics and edges are
    // taken now; what stays per tile is small beside its samples.
    surveyed.statistics = sample_statistics(tile.header.type, tile.data.data(), samples, settings.modification_layer);
    surveyed.joined.evaluated = evaluate_elevation(surveyed.statistics, tile.header.scale, tile.header.offset);
    surveyed.edges = mosaic::tile_edges(tile);
  }
  return tiles;
}

// Step two: the overlaps, from the block's seams, then the tree's further
// pairs, then the corners four tiles share.
void decide_overlaps(const JobSettings& settings, const BlockTiles& tiles, BlockSurvey& survey) {
  const BlockLayout& layout = survey.layout;
  // Slots without a tile keep default edges, so the indices here match the layout's.
  std::vector<mosaic::TileEdges> edges(tiles.slots.size());
  for (std::size_t slot = 0; slot < tiles.slots.size(); ++slot)
    if (tiles.slots[slot]) edges[slot] = tiles.slots[slot]->edges;
  survey.overlap_x = mosaic::block_overlap(mosaic::block_seams(layout, edges, Axis::columns));
  survey.overlap_y = mosaic::block_overlap(mosaic::block_seams(layout, edges, Axis::rows));
  const ElevationTileHeader& header = tiles.slots[tiles.first]->joined.header;
  std::optional<std::vector<TilePath>> tree;
  // Both axes are passed the same `tree`, empty at first, so what the first call leaves in it is
  // there for the second.
  decide_by_tree(settings, layout, header, survey.overlap_x, Axis::columns, tree);
  decide_by_tree(settings, layout, header, survey.overlap_y, Axis::rows, tree);
  // Corners held by four tiles must agree too, or the image cannot show
  // every tile's samples: then the tiles stand apart in that axis.
  if (survey.overlap_x.k > 0 && survey.overlap_y.k > 0) {
    if (const auto corner = mosaic::diagonal_conflict(layout, edges, survey.overlap_x.k, survey.overlap_y.k)) {
      // Four tiles meet in a corner only where both axes overlap, so giving up one axis is enough:
      // the overlap in x keeps its value and the rows of tiles are set apart.
      survey.overlap_y.k = 0;
      survey.overlap_y.basis = mosaic::OverlapBasis::inconsistent;
      survey.corner_conflict = {survey.slot_entries[static_cast<std::size_t>(corner->first)],
                                survey.slot_entries[static_cast<std::size_t>(corner->second)]};
    }
  }
}

// Step three: one range over every counted sample of the block, as the
// range rule gives it for a single tile of all of them.
std::optional<ValueRange> block_range(const JobSettings& settings, const BlockTiles& tiles) {
  // The limits start crossed so that the first tile with counted samples sets both: tiles of
  // 10..50 and -5..20 give -5..50.
  SampleStatistics block {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min(), 0.0, 0};
  for (const std::optional<SurveyedTile>& tile : tiles.slots) {
    // A tile with no counted sample has no minimum or maximum to offer and must not widen the
    // range.
    if (!tile || tile->statistics.count == 0) continue;
    block.minimum = std::min(block.minimum, tile->statistics.minimum);
    block.maximum = std::max(block.maximum, tile->statistics.maximum);
    block.count += tile->statistics.count;
  }
  // With no counted sample in the whole block the crossed limits go on with a count of 0; an empty
  // result becomes range_unmappable in survey_block.
  return tile_value_range(export_options(settings), tiles.slots[tiles.first]->joined.header, block);
}

BlockGeometry geometry_of(const mosaic::BlockRecord& record) { return mosaic::record_geometry(record); }

// ISA-L's four levels for libdeflate's 0..12: the default 4 takes its
// default, the fast end its fastest, the slow end its smallest.
int stream_level(int deflate_level) {
  // So 2 gives 0, 6 gives the default, 9 gives 2 and 12 gives the maximum.
  if (deflate_level <= 2) return 0;
  if (deflate_level <= 6) return png_stream_default_level;
  return deflate_level <= 9 ? 2 : png_stream_level_max;
}

// The exported rows of one row of tiles, and the last ky rows of the row
// above: an image row where the two overlap takes its samples from the
// northern tile wherever there is one.
struct JoinBand {
  // One image per column; where the block has no tile it is an empty image without rows.
  std::vector<ExportedImage> current;
  std::vector<PngRows> above;  // per column: the last ky rows of the tile above, or none
};

// Moves the band on to row `a` of tiles: the bottom rows of the old images are kept in `above`,
// then the new tiles are read and exported. Rows must be taken in order from 0, as `above` comes
// from whatever the call before left in `current`.
BlockFailure export_band_row(const JobSettings& settings, const BlockSurvey& survey, std::int32_t a, JoinBand& band,
                             BlockJoined& joined) {
  const mosaic::BlockRecord& record = survey.record;
  const ExportOptions options = export_options(settings);
  const ValueRange range {record.vmin, record.vmax};
  const auto columns = static_cast<std::size_t>(record.columns);
  for (std::size_t b = 0; b < columns; ++b) {
    ExportedImage& image = band.current[b];
    if (a > 0) {
      band.above[b].clear();
      PngRows& previous = image.rows;
      // An empty image has no rows, so the smaller of the two sizes is 0 and `above` stays empty.
      // With 257 rows and a ky of 1, r starts at 256 and one row is kept.
      for (std::size_t r = previous.size() - std::min<std::size_t>(previous.size(), static_cast<std::size_t>(record.ky));
           r < previous.size(); ++r)
        band.above[b].push_back(std::move(previous[r]));
    }
    // Comes after the rows above were moved out, as it drops the rest of the old image; it also
    // leaves the column empty if this row has no tile there.
    image = ExportedImage {};
    const std::size_t slot = static_cast<std::size_t>(a) * columns + b;
    if (survey.layout.tiles[slot] < 0) continue;
    const std::string path = settings.layer_folder + survey.slot_entries[slot];
    ElevationTile tile;
    std::uint32_t fingerprint = 0;
    if (const TileFailure read = read_tile_file(path, tile, fingerprint)) return tile_read_failure(read, path);
    // Range and overlaps were decided from the samples the survey read. A tile that has changed
    // since would be exported with values that no longer fit the record, so the join stops.
    if (record.fingerprints[slot] != fingerprint) return block_failure(BlockError::tile_changed, {path});
    image = export_tile_over(tile, options, range, *settings.luts);
    joined.outside += image.outside;
    joined.not_returned += image.not_returned;
  }
  return {};
}

// Streams the image's rows into `sink`, a row of tiles at a time.
BlockFailure stream_image(const JobSettings& settings, const BlockSurvey& survey, PngSink sink, BlockJoined& joined) {
  const mosaic::BlockRecord& record = survey.record;
  const BlockGeometry geometry = geometry_of(record);
  const ExportOptions options = export_options(settings);
  const PngImageInfo& info = survey.info;
  const std::size_t pixel_bytes = exported_pixel_bytes(options);
  PngKeywordText text;
  // Without the comment mode the text stays empty; join_block then relies on the side file rule
  // for the record.
  if (uses_comment(settings.metadata_mode)) text = {std::string(mosaic::block_text_keyword), survey.record_text};
  PngRowWriter writer;
  const PngStreamEncoding encoding {stream_level(settings.deflate_level), export_row_filter(options, record.type)};
  const auto written = [](const PngFailure& png) {
    BlockFailure failure = block_failure(png.code == PngError::out_of_memory ? BlockError::out_of_memory
                                                                          : BlockError::image_unwritable);
    failure.png = png;
    return failure;
  };
  if (const PngFailure started =
          writer.start(info, std::string(mosaic::block_record_format), text, encoding, std::move(sink)))
    return written(started);
  // One buffer serves all image rows, so it still holds the row before when the next is put
  // together.
  std::vector<std::uint8_t> row(info.row_bytes);
  JoinBand band {std::vector<ExportedImage>(static_cast<std::size_t>(record.columns)),
                 std::vector<PngRows>(static_cast<std::size_t>(record.columns))};
  // Image rows from the top of one row of tiles to the top of the next. With a height of 257 and a
  // ky of 1 it is 256, so row 1 of tiles begins at image row 256.
  const auto stride = static_cast<std::uint32_t>(record.height - record.ky);
  for (std::int32_t a = 0; a < record.rows; ++a) {
    if (BlockFailure failure = export_band_row(settings, survey, a, band, joined)) return failure;
    const std::uint32_t top = static_cast<std::uint32_t>(a) * stride;
    // The rows this row of tiles shares with the next are written with the next.
    const std::uint32_t end = a + 1 == record.rows ? top + static_cast<std::uint32_t>(record.height) : top + stride;
    for (std::uint32_t y = top; y < end; ++y) {
      for (const mosaic::RowSegment& segment : mosaic::join_row_segments(geometry, survey.layout.tiles, y)) {
        std::uint8_t* out = row.data() + std::size_t {segment.x} * pixel_bytes;
        const std::size_t bytes = std::size_t {segment.count} * pixel_bytes;
        if (segment.slot < 0) {
          // Places without a tile must be cleared explicitly, or they would show the previous
          // row's pixels.
          std::fill_n(out, bytes, std::uint8_t {0});
          continue;
        }
        const auto column = static_cast<std::size_t>(segment.slot % record.columns);
        // A shared image row is written while row `a` is current, but its samples may belong to a
        // tile of row a - 1.
        const bool from_above = segment.slot / record.columns < a;
        // `above` starts at the tile's row `stride`, not at its row 0: with a stride of 256,
        // tile_y 256 is above[column][0].
        const std::uint8_t* source =
            from_above ? band.above[column][segment.tile_y - stride].get() : band.current[column].rows[segment.tile_y].get();
        std::memcpy(out, source + std::size_t {segment.tile_x} * pixel_bytes, bytes);
      }
      if (const PngFailure failure = writer.write_row(row)) return written(failure);
    }
  }
  if (const PngFailure finished = writer.finish()) return written(finished);
  return {};
}

}  // namespace

BlockSurvey survey_block(const JobSettings& settings, std::span<const std::string> entries) {
  BlockSurvey survey;
  try {
    const mosaic::LayoutResult laid = mosaic::block_layout(entries, settings.modification_layer);
    if (laid.error != mosaic::LayoutError::none) {
      survey.failure = block_failure(BlockError::layout);
      survey.failure.layout = laid;
      return survey;
    }
    survey.layout = laid.layout;
    // The slot entries are filled even for a block that fails later, so failures can name the tile
    // files.
    const BlockTiles tiles = read_block_tiles(settings, survey.layout, entries, survey.slot_entries, survey.failure);
    if (survey.failure) return survey;
    decide_overlaps(settings, tiles, survey);
    const ElevationTileHeader& header = tiles.slots[tiles.first]->joined.header;
    const std::optional<ValueRange> range = block_range(settings, tiles);
    if (!range) {
      survey.failure = block_failure(BlockError::range_unmappable, {settings.layer_folder + survey.slot_entries[tiles.first]});
      survey.failure.header = header;
      return survey;
    }
    const ExportOptions options = export_options(settings);
    std::vector<std::optional<mosaic::JoinedTile>> joined(tiles.slots.size());
    for (std::size_t slot = 0; slot < tiles.slots.size(); ++slot)
      if (tiles.slots[slot]) joined[slot] = tiles.slots[slot]->joined;
    const Colormap colormap = export_colormap(options, header.type);
    survey.record = mosaic::make_block_record(survey.layout, settings.modification_layer, survey.overlap_x.k,
                                              survey.overlap_y.k, joined, colormap, range->vmin, range->vmax);
    const BlockGeometry geometry = geometry_of(survey.record);
    // Must pass before the width and height are narrowed to 32 bits for the image info below.
    if (!mosaic::image_fits_png(geometry)) {
      survey.failure = block_failure(BlockError::image_too_large);
      return survey;
    }
    survey.record_text = mosaic::format_block_record(survey.record);
    survey.info = export_image_info(options, static_cast<std::uint32_t>(mosaic::image_width(geometry)),
                                    static_cast<std::uint32_t>(mosaic::image_height(geometry)));
    survey.colormap_name = colormap_name(colormap);
  } catch (const std::bad_alloc&) {
    // A half-built survey is dropped whole, so the caller sees a failure and no partial record.
    survey = BlockSurvey {};
    survey.failure.code = BlockError::out_of_memory;
  }
  return survey;
}

BlockJoined join_block(const JobSettings& settings, const BlockSurvey& survey, const std::string& png_path) {
  BlockJoined joined;
  try {
    if (settings.dry_run) {
      // The dry run reads, checks, exports and encodes as a real one does; the sink takes the
      // bytes and drops them, so the counts and failures are still found.
      joined.failure = stream_image(settings, survey, [](std::span<const std::uint8_t>) { return 0; }, joined);
      return joined;
    }
    platform::StagedOutputs& outputs = joined.outputs;
    if (const platform::FileFailure begun = outputs.begin(png_path)) {
      joined.failure = block_failure(BlockError::output_unwritable);
      joined.failure.file = begun;
      joined.failure.path = png_path;
      return joined;
    }
    platform::FileFailure appended;
    joined.failure = stream_image(
        settings, survey,
        [&](std::span<const std::uint8_t> bytes) {
          appended = outputs.append(std::as_bytes(bytes));
          // The sink reports success as 0, so a file failure that carries no error number must
          // still come back as something else, or the writer would go on.
          return appended ? (appended.error != 0 ? appended.error : 5) : 0;
        },
        joined);
    // Replaces whatever failure was there and gives up the staged files, so no half-written image
    // is left to publish.
    const auto unwritable = [&](const platform::FileFailure& file, const std::string& path) {
      joined.failure = block_failure(BlockError::output_unwritable);
      joined.failure.file = file;
      joined.failure.path = path;
      joined.outputs.discard();
    };
    // Looked at before joined.failure: a failed append also makes the writer fail, and the file's
    // own error with its path tells more than image_unwritable.
    if (appended) {
      unwritable(appended, png_path);
      return joined;
    }
    if (joined.failure) {
      outputs.discard();
      return joined;
    }
    if (const platform::FileFailure ended = outputs.end()) {
      unwritable(ended, png_path);
      return joined;
    }
    const std::string side_path = metadata_side_path(png_path);
    // The side file is staged with the image, or its removal is noted for the moment the image is
    // published. An old side file therefore cannot outlast the image it described and be taken for
    // the new one's record.
    if (side_file_rule(settings.metadata_mode) == platform::SideRule::write) {
      const std::span<const std::byte> piece = std::as_bytes(std::span(survey.record_text));
      if (const platform::FileFailure staged = outputs.stage(side_path, {&piece, 1})) unwritable(staged, side_path);
    } else if (const platform::FileFailure noted = outputs.remove_when_published(side_path)) {
      unwritable(noted, side_path);
    }
  } catch (const std::bad_alloc&) {
    joined.outputs.discard();
    // Starts from a fresh failure, so no detail of an earlier one is mixed with the lack of
    // memory.
    joined.failure = BlockFailure {};
    joined.failure.code = BlockError::out_of_memory;
  }
  return joined;
}

}  // namespace morvet
