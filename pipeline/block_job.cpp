/*
 * Joins a block of elevation tiles into one PNG and cuts such a PNG back into tiles. survey_block
 * reads the listed tiles and settles layout, overlaps, value range and block record; join_block
 * needs that finished survey, rereads the tiles one row of tiles at a time and streams image rows
 * through the writer. BlockSplit goes the other way: open has to succeed first, then next_row is
 * called until it returns false, while its State carries the reader's position and a band of image
 * rows from call to call. Both directions derive their geometry from the record, so the split cuts
 * where the join pasted.
 */
#include "pipeline/block_job.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "platform/platform.h"

namespace morvet {
namespace {

// Runs task(0) .. task(count - 1) on up to `workers` threads, this one among
// them. An exception (an allocation that failed) is thrown again here once
// every thread has stopped, so the caller sees it as it would with one.
// Threads that cannot be started leave their share to the others.
template <typename Task>
void for_each_at_once(unsigned workers, std::size_t count, const Task& task) {
  // Each next++ hands its index to one thread, so no task runs twice and a thread with quick tasks
  // simply takes more of them.
  std::atomic<std::size_t> next {0};
  std::mutex failure_lock;
  std::exception_ptr failure;
  const auto work = [&] {
    try {
      for (std::size_t i = next++; i < count; i = next++) task(i);
    } catch (...) {
      const std::lock_guard lock(failure_lock);
      // Only the first exception is kept; later ones from tasks already running are dropped.
      if (!failure) failure = std::current_exception();
      // Raising the counter to count makes every later fetch fail the loop test, so no new task
      // starts while those under way run out.
      next = count;
    }
  };
  std::vector<std::thread> threads;
  // This thread counts as a worker, so one thread fewer than wanted is started: 8 workers and 3
  // tasks give wanted = 3 and two new threads.
  const std::size_t wanted = std::min<std::size_t>(workers, count);
  for (std::size_t t = 1; t < wanted; ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  // Joining has to come before the rethrow: the threads hold references to this frame's locals,
  // and destroying a joinable std::thread ends the program. After it, failure can be read without
  // the lock.
  for (std::thread& thread : threads) thread.join();
  if (failure) std::rethrow_exception(failure);
}

using mosaic::Axis;
using mosaic::BlockGeometry;
using mosaic::BlockLayout;

// The record stores this name and BlockSplit::open compares it with the run's own, so both sides
// must take it from here.
std::string layer_name(const JobSettings& settings) { return settings.modification_layer ? "Elev_mod" : "Elev"; }

// Seventeen significant digits tell any two different finite doubles apart, so a message about
// unequal scales never shows the same number twice. The longest such text has 24 characters and
// fits the buffer.
std::string digits17(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// What a tile must share with the first tile of the block: "scale 2 where
// tile <first> has 1", empty when it does.
std::string disagreement(const ElevationTileHeader& tile, const ElevationTileHeader& first, const std::string& first_path) {
  const auto differs = [&](const std::string& what, const std::string& value, const std::string& first_value) {
    return what + " " + value + " where tile " + first_path + " has " + first_value;
  };
  const auto pair = [](std::int32_t x, std::int32_t y) { return std::to_string(x) + "x" + std::to_string(y); };
  // The checks run in order and the first difference ends them, so a message names one field even
  // where several differ.
  if (tile.width != first.width || tile.height != first.height)
    return differs("size", pair(tile.width, tile.height), pair(first.width, first.height));
  if (tile.type != first.type)
    return differs("sample type", std::to_string(tile.type), std::to_string(first.type));
  if (tile.padding_x != first.padding_x || tile.padding_y != first.padding_y)
    return differs("padding", pair(tile.padding_x, tile.padding_y), pair(first.padding_x, first.padding_y));
  // Compared as stored: a block shares one scale and offset bit for bit.
  if (std::memcmp(&tile.scale, &first.scale, sizeof tile.scale) != 0)
    return differs("scale", digits17(tile.scale), digits17(first.scale));
  // Comparing bits also tells 0.0 from -0.0 and lets a NaN agree with an identical NaN, where ==
  // would do the opposite.
  if (std::memcmp(&tile.offset, &first.offset, sizeof tile.offset) != 0)
    return differs("offset", digits17(tile.offset), digits17(first.offset));
  return {};
}

BlockGeometry geometry_of(const BlockLayout& layout, const ElevationTileHeader& header, std::int32_t kx,
                          std::int32_t ky) {
  return {layout.rows, layout.columns, header.width, header.height, kx, ky};
}

// Tiles of the layer at `level`, from its folders: the further pairs an
// undecided overlap may be asked about.
std::vector<TilePath> tree_places(const JobSettings& settings, std::int32_t level) {
  std::vector<TilePath> places;
  char level_name[16];
  // The level is padded to two digits, so level 7 looks in "/07".
  std::snprintf(level_name, sizeof level_name, "/%02d", level);
  namespace fs = std::filesystem;
  std::error_code error;
  const std::string level_folder = settings.layer_folder + level_name;
  // The error_code forms keep a missing or unreadable folder from throwing: its loop just ends. An
  // error inside one row folder, or a plain file in its place, drops that entry alone, and the
  // result is a shorter list of places.
  for (fs::directory_iterator rows(level_folder, error), end; !error && rows != end; rows.increment(error)) {
    std::error_code inner;
    for (fs::directory_iterator tiles(rows->path(), inner); !inner && tiles != end; tiles.increment(inner)) {
      const std::string name = tiles->path().filename().string();
      // The length test comes first because size() - 4 would wrap around for a shorter name.
      if (name.size() < 4 || name.compare(name.size() - 4, 4, ".elv") != 0) continue;
      const std::string entry = std::string(level_name) + "/" + rows->path().filename().string() + "/" + name;
      // A name that does not decode, or that decodes to another level than the folder searched, is
      // passed over.
      if (const std::optional<TilePath> place = decode_tile_path(entry); place && place->level == level)
        places.push_back(*place);
    }
  }
  return places;
}

// Gives nothing for a tile that cannot be read or whose header disagrees with the block's, since
// raw edge samples compare meaningfully only under the same size, type, scale and offset.
std::optional<mosaic::TileEdges> edges_of(const JobSettings& settings, const TilePath& place,
                                          const ElevationTileHeader& block) {
  ElevationTile tile;
  if (read_elevation_tile(settings.layer_folder + mosaic::tile_place_entry(place), tile)) return std::nullopt;
  // The path can stay empty because the text is only tested for being empty, not shown.
  if (!disagreement(tile.header, block, {}).empty()) return std::nullopt;
  return mosaic::tile_edges(tile);
}

// Pairs of the tree narrow an overlap the block's own seams leave open.
void decide_by_tree(const JobSettings& settings, const BlockLayout& layout, const ElevationTileHeader& block,
                    mosaic::AxisOverlap& overlap, Axis axis, std::optional<std::vector<TilePath>>& places) {
  // An overlap the block's seams have settled, or found inconsistent, is left as it is and costs
  // no further reading.
  if (overlap.basis != mosaic::OverlapBasis::undecided) return;
  // The listing is kept in the caller's optional, so the folders are walked once at most for both
  // axes, and not at all when neither is undecided.
  if (!places) places = tree_places(settings, layout.level);
  for (const auto& [first, second] : mosaic::further_pairs(layout, *places, axis)) {
    const std::optional<mosaic::TileEdges> a = edges_of(settings, first, block);
    // The second tile is read only when the first gave edges; a pair with either missing says
    // nothing about the overlap.
    const std::optional<mosaic::TileEdges> b = a ? edges_of(settings, second, block) : std::nullopt;
    if (!b) continue;
    // A true result ends the search, which spares the reading of the remaining pairs.
    if (mosaic::narrow_overlap(overlap, mosaic::seam_overlaps(*a, *b, axis), first, second)) return;
  }
}

PngImageInfo block_image_info(const JobSettings& settings, const BlockGeometry& geometry) {
  PngImageInfo info;
  info.width = static_cast<std::uint32_t>(mosaic::image_width(geometry));
  info.height = static_cast<std::uint32_t>(mosaic::image_height(geometry));
  info.bit_depth = settings.grayscale ? 16 : 8;
  const std::int32_t colour_type = settings.grayscale ? 0 : 2;
  // In a PNG colour type the 4 bit adds alpha: grey 0 becomes 4 and RGB 2 becomes 6. The
  // modification layer needs it to mark points without value.
  info.color_type = settings.modification_layer ? colour_type | 4 : colour_type;
  // The row size follows from the width, depth and colour type, so it is worked out after they are
  // set.
  info.row_bytes = static_cast<std::uint32_t>(png_row_bytes(info));
  return info;
}

// ISA-L's four levels for libdeflate's 0..12: the default 4 takes its
// default, the fast end its fastest, the slow end its smallest.
int stream_level(int deflate_level) {
  if (deflate_level <= 2) return 0;
  if (deflate_level <= 6) return png_stream_default_level;
  return deflate_level <= 9 ? 2 : png_stream_level_max;
}

}  // namespace

bool is_block_text(std::string_view text) {
  // The format name must fill the whole first line: a longer word that merely begins with it fails
  // on the character after the name. The size test comes before that character is read, so text
  // ending right after the name is accepted without reading past it.
  return text.substr(0, mosaic::block_record_format.size()) == mosaic::block_record_format &&
         (text.size() == mosaic::block_record_format.size() || text[mosaic::block_record_format.size()] == '\n');
}

// Stops at the first problem with error set; the other fields are then only partly filled and must
// not go to join_block. Slots number the places of the block row by row, and the per-slot vectors
// all share that index.
BlockSurvey survey_block(const JobSettings& settings, std::span<const std::string> entries) {
  BlockSurvey survey;
  const mosaic::LayoutResult laid = mosaic::block_layout(entries, settings.modification_layer);
  if (laid.error != mosaic::LayoutError::none) {
    survey.error = mosaic::layout_error_message(laid, entries);
    return survey;
  }
  survey.layout = laid.layout;
  const BlockLayout& layout = survey.layout;
  const std::size_t places = layout.tiles.size();
  const ExportOptions options = export_options(settings);
  survey.slot_entries.assign(places, {});
  std::vector<ElevationTileHeader> headers(places);
  std::vector<SampleStatistics> statistics(places);
  std::vector<mosaic::TileEdges> edges(places);
  std::optional<std::size_t> first;
  // The extremes start reversed so that the first counted tile replaces both. A count still at 0
  // after the loop means no tile had a sample to count.
  SampleStatistics block {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min(), 0.0, 0};
  for (std::size_t slot = 0; slot < places; ++slot) {
    // A negative entry marks a place without a tile; any other value is an index into entries.
    if (layout.tiles[slot] < 0) continue;
    const std::string& entry = entries[static_cast<std::size_t>(layout.tiles[slot])];
    // The split writes each tile under the name the tree gives its place:
    // the join reads it from there too, never from another spelling.
    const auto row = static_cast<std::int32_t>(slot / static_cast<std::size_t>(layout.columns));
    // With 3 columns, slot 7 is row 2, column 1.
    const auto column = static_cast<std::int32_t>(slot % static_cast<std::size_t>(layout.columns));
    if (const std::string name = mosaic::tile_place_entry(mosaic::block_place(layout, row, column)); entry != name) {
      survey.error = "entry '" + entry + "' does not name its tile as the tree does: " + name;
      return survey;
    }
    survey.slot_entries[slot] = entry;
    const std::string path = settings.layer_folder + entry;
    ElevationTile tile;
    if (const TileFailure read = read_elevation_tile(path, tile)) {
      survey.error = tile_error_message(read, path);
      return survey;
    }
    if (const ExportedImage refused = check_exportable(tile.header, options); refused.error != ExportError::none) {
      survey.error = export_error_message(refused, options, tile.header, path, {});
      return survey;
    }
    if (!first) first = slot;
    // The first tile found is the yardstick for all later ones, so agreement with it means that
    // all tiles agree with each other.
    if (first != slot) {
      const std::string first_path = settings.layer_folder + survey.slot_entries[*first];
      if (const std::string differs = disagreement(tile.header, headers[*first], first_path); !differs.empty()) {
        survey.error = "tile " + path + " has " + differs + ": the tiles of a block must agree";
        return survey;
      }
    }
    headers[slot] = tile.header;
    // Both factors are widened before the multiplication, so the product is not formed in 32 bits.
    const std::size_t samples = static_cast<std::size_t>(tile.header.width) * static_cast<std::size_t>(tile.header.height);
    statistics[slot] = sample_statistics(tile.header.type, tile.data.data(), samples, settings.modification_layer);
    // A tile with no counted samples is left out, as its extremes would not describe real values.
    if (statistics[slot].count > 0) {
      block.minimum = std::min(block.minimum, statistics[slot].minimum);
      block.maximum = std::max(block.maximum, statistics[slot].maximum);
      block.count += statistics[slot].count;
    }
    // Only the edges outlive this pass; the samples go with the local tile, so one full tile is
    // held at a time however large the block is.
    edges[slot] = mosaic::tile_edges(tile);
  }
  // This relies on a successful layout having placed at least one tile, which the loop then
  // recorded in first.
  const ElevationTileHeader& header = headers[*first];
  survey.overlap_x = mosaic::block_overlap(mosaic::block_seams(layout, edges, Axis::columns));
  survey.overlap_y = mosaic::block_overlap(mosaic::block_seams(layout, edges, Axis::rows));
  // Shared by both calls below, so the second axis reuses a listing made for the first.
  std::optional<std::vector<TilePath>> tree;
  decide_by_tree(settings, layout, header, survey.overlap_x, Axis::columns, tree);
  decide_by_tree(settings, layout, header, survey.overlap_y, Axis::rows, tree);
  // Corners held by four tiles must agree too, or the image cannot show
  // every tile's samples: then the tiles stand apart in that axis.
  if (survey.overlap_x.k > 0 && survey.overlap_y.k > 0) {
    if (const auto corner = mosaic::diagonal_conflict(layout, edges, survey.overlap_x.k, survey.overlap_y.k)) {
      // Giving up one axis is enough: with ky at 0 neighbouring rows of tiles share no image rows,
      // so no corner is held by four tiles any more, and the overlap in x can stay.
      survey.overlap_y.k = 0;
      survey.overlap_y.basis = mosaic::OverlapBasis::inconsistent;
      survey.corner_conflict = {survey.slot_entries[static_cast<std::size_t>(corner->first)],
                                survey.slot_entries[static_cast<std::size_t>(corner->second)]};
    }
  }
  // The range can be settled only now, because it may depend on the extremes of every tile; all
  // tiles are then encoded with this one range.
  const std::optional<ValueRange> range = tile_value_range(options, header, block);
  if (!range) {
    ExportedImage refused;
    refused.error = ExportError::range_unmappable;
    survey.error = export_error_message(refused, options, header, {}, settings.layer_folder + survey.slot_entries[*first]);
    return survey;
  }
  // Built after the corner check, so that an overlap given up there also counts in the image size
  // and the record.
  const BlockGeometry geometry = geometry_of(layout, header, survey.overlap_x.k, survey.overlap_y.k);
  if (!mosaic::image_fits_png(geometry)) {
    survey.error = "the block's image would be larger than a PNG can be";
    return survey;
  }
  const Colormap colormap = export_colormap(options, header.type);
  mosaic::BlockRecord& record = survey.record;
  record.layer = layer_name(settings);
  record.level = layout.level;
  record.lat0 = layout.lat0;
  record.lng0 = layout.lng0;
  record.rows = layout.rows;
  record.columns = layout.columns;
  record.kx = geometry.kx;
  record.ky = geometry.ky;
  record.width = header.width;
  record.height = header.height;
  record.type = header.type;
  record.padding_x = header.padding_x;
  record.padding_y = header.padding_y;
  record.scale = header.scale;
  record.offset = header.offset;
  record.colormap = static_cast<std::int32_t>(colormap);
  record.vmin = range->vmin;
  record.vmax = range->vmax;
  record.tiles.assign(places, std::nullopt);
  for (std::size_t slot = 0; slot < places; ++slot) {
    if (layout.tiles[slot] < 0) continue;
    // The second pass over the slots is needed because each tile's metadata holds the block's
    // common range beside the tile's own statistics.
    const ElevationStatistics evaluated = evaluate_elevation(statistics[slot], header.scale, header.offset);
    record.tiles[slot] = format_tile_metadata(tile_record(headers[slot], colormap, range->vmin, range->vmax, evaluated));
  }
  survey.record_text = mosaic::format_block_record(record);
  survey.info = block_image_info(settings, geometry);
  survey.colormap_name = colormap_name(colormap);
  return survey;
}

// Needs a survey without error. Stops at the first failure, telling through png, read or changed
// which kind it was, with failed_entry naming the tile at fault; rows already given to the writer
// are not taken back.
BlockJoined join_block(const JobSettings& settings, const BlockSurvey& survey, PngSink sink) {
  BlockJoined joined;
  const BlockLayout& layout = survey.layout;
  const mosaic::BlockRecord& record = survey.record;
  const BlockGeometry geometry {record.rows, record.columns, record.width, record.height, record.kx, record.ky};
  const ExportOptions options = export_options(settings);
  const ValueRange range {record.vmin, record.vmax};
  const PngImageInfo& info = survey.info;
  const std::size_t pixel_bytes = exported_pixel_bytes(options);
  const bool keeps_text = settings.metadata_mode == MetadataMode::comment_and_file ||
                          settings.metadata_mode == MetadataMode::comment_only;
  PngKeywordText text;
  if (keeps_text) text = {std::string(mosaic::block_text_keyword), survey.record_text};
  const bool wide = record.type == tile_type_int16;
  // The up filter is used when a grayscale image meets int16 samples or a colour image meets
  // another type; the two mixed cases, such as colour from int16, go unfiltered.
  const PngFilter filter = settings.grayscale == wide ? PngFilter::up : PngFilter::none;
  PngRowWriter writer;
  joined.png = writer.start(info, std::string(block_image_comment), text,
                            {stream_level(settings.deflate_level), filter}, std::move(sink));
  if (joined.png) return joined;
  std::vector<std::uint8_t> row(info.row_bytes);
  // Holds one exported tile per column and is refilled for each row of tiles, so memory grows with
  // the block's width and not with its number of rows.
  std::vector<ExportedImage> band(static_cast<std::size_t>(record.columns));
  // Successive rows of tiles start this many image rows apart: height 5 with ky 1 gives 4.
  const std::uint32_t stride = static_cast<std::uint32_t>(record.height - record.ky);
  for (std::int32_t a = 0; a < record.rows; ++a) {
    for (std::int32_t b = 0; b < record.columns; ++b) {
      const std::size_t slot = static_cast<std::size_t>(a) * static_cast<std::size_t>(record.columns) +
                               static_cast<std::size_t>(b);
      ExportedImage& image = band[static_cast<std::size_t>(b)];
      // Cleared even where no tile follows, so that a gap does not keep the image of the tile
      // above it.
      image = ExportedImage {};
      if (layout.tiles[slot] < 0) continue;
      ElevationTile tile;
      const std::string path = settings.layer_folder + survey.slot_entries[slot];
      joined.read = read_elevation_tile(path, tile);
      // The tile is read a second time here, so its header is checked against the one the record
      // was built with; the image would otherwise carry a record that does not fit its tiles.
      joined.changed = !joined.read && !disagreement(tile.header,
                                                     header_from_record(*record_tile(record, slot), record.width,
                                                                        record.height),
                                                     {})
                                             .empty();
      if (joined.read || joined.changed) {
        joined.failed_entry = path;
        return joined;
      }
      // The range comes from the record and not from this tile, so equal heights get equal pixels
      // across the whole image.
      image = export_tile_over(tile, options, range, *settings.luts);
      joined.outside += image.outside;
      joined.not_returned += image.not_returned;
    }
    const std::uint32_t top = static_cast<std::uint32_t>(a) * stride;
    // Below the first row of tiles the shared image rows are already written and are skipped. With
    // height 5 and ky 1, row 0 writes image rows 0 to 4; row 1 has top 4 and writes 5 to 8.
    const std::uint32_t from = a == 0 ? 0 : top + static_cast<std::uint32_t>(record.ky);
    for (std::uint32_t y = from; y < top + static_cast<std::uint32_t>(record.height); ++y) {
      for (const mosaic::RowSegment& segment : mosaic::join_row_segments(geometry, layout.tiles, y)) {
        std::uint8_t* out = row.data() + std::size_t {segment.x} * pixel_bytes;
        const std::size_t bytes = std::size_t {segment.count} * pixel_bytes;
        if (segment.slot < 0) {
          // The row buffer is reused, so a gap must be overwritten or it would show pixels of an
          // earlier row. Zero bytes also mean zero alpha where the image has an alpha channel.
          std::fill_n(out, bytes, std::uint8_t {0});
          continue;
        }
        // The remainder gives the column: with 3 columns, slot 7 is band entry 1. This needs the
        // segments of these rows to name tiles of row a, the one row the band holds.
        const ExportedImage& image = band[static_cast<std::size_t>(segment.slot % record.columns)];
        std::memcpy(out, image.rows[segment.tile_y].get() + std::size_t {segment.tile_x} * pixel_bytes, bytes);
      }
      joined.png = writer.write_row(row);
      if (joined.png) return joined;
    }
  }
  joined.png = writer.finish();
  return joined;
}

// Everything that must last from open to the final next_row. The file stays open throughout
// because the reader draws on it row by row, and the destructor closes it.
struct BlockSplit::State {
  JobSettings settings;
  std::string png_path;
  std::FILE* file = nullptr;
  PngRowReader reader;
  mosaic::BlockRecord record;
  BlockLayout layout;
  BlockGeometry geometry;
  PngImageInfo info;
  std::size_t pixel_bytes = 0;
  std::size_t alpha_offset = 0;
  bool alpha = false;
  std::vector<std::vector<std::uint8_t>> band;  // the image rows of one row of tiles
  // The row of tiles the next call decodes, not an image row.
  std::int32_t next_row = 0;
  std::int64_t opaque_without_tile = 0;
  unsigned workers = 1;

  ~State() {
    if (file != nullptr) std::fclose(file);
  }

  // Counts the opaque pixels of image row `y` where no tile lies.
  void count_opaque(std::uint32_t y, const std::uint8_t* pixels) {
    // Without an alpha channel there is no opacity to test, and alpha_offset would point at a
    // colour or grey byte.
    if (!alpha) return;
    for (const mosaic::RowSegment& segment : mosaic::join_row_segments(geometry, layout.tiles, y)) {
      if (segment.slot >= 0) continue;
      const std::uint8_t* pixel = pixels + std::size_t {segment.x} * pixel_bytes + alpha_offset;
      // The top bit of the first alpha byte splits the range in half: 128 and above count at 8
      // bits, and 32768 and above at 16 bits, as PNG puts the high byte first.
      for (std::uint32_t i = 0; i < segment.count; ++i, pixel += pixel_bytes) opaque_without_tile += (*pixel & 0x80) != 0;
    }
  }
};

BlockSplit::BlockSplit() : state_(std::make_unique<State>()) {}
// Defaulted here, where State is complete, because unique_ptr cannot delete an incomplete type.
BlockSplit::~BlockSplit() = default;

const mosaic::BlockRecord& BlockSplit::record() const { return state_->record; }
const PngImageInfo& BlockSplit::info() const { return state_->info; }
const PngMessages& BlockSplit::messages() const { return state_->reader.messages(); }
std::int64_t BlockSplit::opaque_without_tile() const { return state_->opaque_without_tile; }

// Returns an empty string on success and otherwise the message to show; next_row may be used only
// after an empty result, since a failure leaves the state half set. No pixel row is read yet.
std::string BlockSplit::open(const JobSettings& settings, const std::string& png_path, unsigned workers) {
  State& s = *state_;
  s.settings = settings;
  s.workers = std::max(workers, 1u);
  s.png_path = png_path;
  s.file = std::fopen(png_path.c_str(), "rb");
  if (s.file == nullptr) return png_error_message({PngError::cannot_open, errno}, png_path, {});
  const std::optional<PngSource> source = png_file_source(s.file);
  if (!source) return png_error_message({PngError::cannot_open, errno}, png_path, {});
  if (const PngFailure failure = s.reader.open(*source, mosaic::block_text_keyword))
    return png_error_message(failure, png_path, s.reader.info());
  s.info = s.reader.info();
  std::optional<std::string> text;
  const MetadataMode mode = settings.metadata_mode;
  // The image's own text goes first where the mode allows it; the side file is consulted only if
  // that gave nothing.
  const bool from_text = mode == MetadataMode::comment_and_file || mode == MetadataMode::comment_only;
  if (from_text && s.reader.keyword_text()) text = *s.reader.keyword_text();
  const std::string side = metadata_side_path(png_path);
  if (!text && uses_side_file(mode)) {
    // Asking for one byte beyond the limit makes an oversized file arrive longer than the limit
    // instead of looking like one that just fits.
    const platform::FileBytes read = platform::read_file(side, mosaic::block_record_limit + 1);
    if (!read.failure) {
      text = std::string(read.bytes.begin(), read.bytes.end());
    } else if (platform::path_kind(side) != platform::PathKind::none) {
      // A side file that exists but cannot be read is an error of its own; one that is not there
      // falls through to the message about a missing record.
      return platform::file_failure_message(read.failure, side);
    }
  }
  if (!text) {
    // Names just the places this mode has looked in.
    std::string where = from_text ? "its \"" + std::string(mosaic::block_text_keyword) + "\" text" : "";
    if (uses_side_file(mode)) where += std::string(where.empty() ? "" : " or ") + "its side file " + side;
    return png_path + " holds no block record (" + where + "): nothing to split";
  }
  const mosaic::BlockRecordParse parsed = mosaic::parse_block_record(*text);
  if (!parsed.record) return "the block record of " + png_path + ": " + mosaic::block_record_error_message(parsed);
  s.record = *parsed.record;
  if (s.record.layer != layer_name(settings))
    return png_path + " holds a block of layer " + s.record.layer + ", not " + layer_name(settings);
  s.layout = mosaic::record_layout(s.record);
  s.geometry = mosaic::record_geometry(s.record);
  const std::uint64_t width = mosaic::image_width(s.geometry);
  const std::uint64_t height = mosaic::image_height(s.geometry);
  // Tile windows are computed from the record and applied to the image's rows, so a size that
  // differs would cut tiles in the wrong place or past a row's end.
  if (s.info.width != width || s.info.height != height)
    return png_path + " is " + std::to_string(s.info.width) + "x" + std::to_string(s.info.height) +
           ", its block record asks for " + std::to_string(width) + "x" + std::to_string(height);
  s.alpha = png_has_alpha(s.info);
  if (settings.modification_layer && !s.alpha)
    return "image " + png_path + " has no alpha channel: the points without value cannot be told apart, no tile written";
  // Pixels are cut out by whole bytes below, which needs each sample to fill at least one, and
  // palette indices are not sample values.
  if (s.info.bit_depth < 8 || png_is_palette(s.info))
    return png_path + " is " + std::to_string(s.info.bit_depth) +
           "-bit: a block's image must keep at least 8 bits a sample to be split";
  const std::size_t channels = png_channels(s.info);
  const std::size_t sample_bytes = s.info.bit_depth == 16 ? 2 : 1;
  s.pixel_bytes = channels * sample_bytes;
  // Alpha is the last channel, so 16-bit RGBA has 8-byte pixels with alpha starting at byte 6.
  s.alpha_offset = (channels - 1) * sample_bytes;
  // The band is as tall as one tile and as wide as the whole image; its row length is also the
  // number of bytes next_row copies from the reader.
  s.band.assign(static_cast<std::size_t>(s.record.height), std::vector<std::uint8_t>(std::size_t {s.info.width} * s.pixel_bytes));
  return {};
}

// False means either the end or a failure, and error tells them apart; it is not cleared here, so
// pass it in empty. After a failed import, tiles may already hold those to the left of it.
bool BlockSplit::next_row(std::vector<SplitTile>& tiles, std::string& error) {
  State& s = *state_;
  tiles.clear();
  const mosaic::BlockRecord& record = s.record;
  if (s.next_row >= record.rows) return false;
  // Advanced before any reading, so a failed row is not tried again.
  const std::int32_t a = s.next_row++;
  const std::uint32_t stride = static_cast<std::uint32_t>(record.height - record.ky);
  const std::uint32_t top = static_cast<std::uint32_t>(a) * stride;
  // The rows the tiles above share with these are in the band already.
  std::size_t first = 0;
  if (a > 0) {
    // The last ky rows of the band become its first: with height 5 and ky 1, row 4 moves to row 0
    // and the reader then fills 1 to 4. Swapping moves no pixels and keeps every row's buffer
    // allocated.
    for (std::size_t i = 0; i < static_cast<std::size_t>(record.ky); ++i) s.band[i].swap(s.band[stride + i]);
    first = static_cast<std::size_t>(record.ky);
  }
  for (std::size_t i = first; i < s.band.size(); ++i) {
    const std::uint8_t* row = nullptr;
    if (const PngFailure failure = s.reader.read_row(row)) {
      error = png_error_message(failure, s.png_path, s.info);
      return false;
    }
    std::memcpy(s.band[i].data(), row, s.band[i].size());
    // Shared rows are not read again, so each image row is counted once.
    s.count_opaque(top + static_cast<std::uint32_t>(i), row);
  }
  // The image's end is checked before the last row of tiles is decoded, so a failure there keeps
  // those tiles from being handed on.
  if (a + 1 == record.rows) {
    if (const PngFailure failure = s.reader.finish()) {
      error = png_error_message(failure, s.png_path, s.info);
      return false;
    }
  }
  // A tile keeps the image's depth and colour type; only its size, and with it the row length, is
  // its own.
  PngImageInfo tile_info = s.info;
  tile_info.width = static_cast<std::uint32_t>(record.width);
  tile_info.height = static_cast<std::uint32_t>(record.height);
  tile_info.row_bytes = static_cast<std::uint32_t>(png_row_bytes(tile_info));
  const std::size_t row_bytes = tile_info.row_bytes;
  // The tiles of the row decode independently, -j of them at once; they are
  // handed on in block order.
  const auto columns = static_cast<std::size_t>(record.columns);
  // Sized before the threads start, so each task writes its own element and needs no lock. An
  // element left empty is a place without a tile.
  std::vector<std::optional<SplitTile>> decoded(columns);
  const auto decode = [&](std::size_t b) {
    const std::size_t slot = static_cast<std::size_t>(a) * columns + b;
    std::optional<TileMetadata> tile_record = mosaic::record_tile(record, slot);
    if (!tile_record) return;
    const TilePath place = mosaic::block_place(s.layout, a, static_cast<std::int32_t>(b));
    snap_record_bounds(*tile_record, place);
    const mosaic::TileWindow window = mosaic::tile_window(s.geometry, a, static_cast<std::int32_t>(b));
    PngImage image;
    image.info = tile_info;
    image.rows.resize(tile_info.height);
    for (std::size_t r = 0; r < tile_info.height; ++r) {
      image.rows[r] = new_png_row(row_bytes);
      // The exception may arise on a worker thread; for_each_at_once carries it back and throws it
      // out of next_row.
      if (image.rows[r] == nullptr) throw std::bad_alloc();
      // The band starts at this row of tiles, so r needs no offset; just the window's x has to be
      // turned into bytes.
      std::memcpy(image.rows[r].get(), s.band[r].data() + std::size_t {window.x} * s.pixel_bytes, row_bytes);
    }
    SplitTile& tile = decoded[b].emplace();
    tile.entry = mosaic::tile_place_entry(place);
    tile.imported = import_png(image, *tile_record, *s.settings.luts, s.settings.modification_layer, RecordOrigin::stored);
    // A failed import gets no header; its error is picked up by the loop after the threads have
    // stopped.
    if (tile.imported.error == ImportError::none) tile.header = encode_tile_header(tile.imported.tile.header);
  };
  for_each_at_once(s.workers, columns, decode);
  // Going through the columns in order makes the reported failure the leftmost one, whichever
  // thread finished first.
  for (std::optional<SplitTile>& tile : decoded) {
    if (!tile) continue;
    if (tile->imported.error != ImportError::none) {
      error = import_error_message(tile->imported, s.info, s.png_path);
      return false;
    }
    tiles.push_back(std::move(*tile));
  }
  return true;
}

}  // namespace morvet
