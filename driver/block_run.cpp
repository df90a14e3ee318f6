#include "driver/block_run.h"

#include <algorithm>
#include <cstdio>
#include <span>
#include <string>

#include "driver/prompt.h"
#include "driver/reports.h"
#include "metadata/number_text.h"
#include "pipeline/block_job.h"
#include "platform/platform.h"
#include "platform/termination.h"

namespace morvet {
namespace {

void print_error(const std::string& message) { std::printf("error: %s\n", message.c_str()); }

// "scale 2 where tile <first> has 1"
std::string shared_field_difference(const BlockFailure& failure) {
  const ElevationTileHeader& tile = failure.header;
  const ElevationTileHeader& first = failure.first;
  const auto pair = [](std::int32_t x, std::int32_t y) { return std::to_string(x) + "x" + std::to_string(y); };
  const auto differs = [&](const std::string& what, const std::string& value, const std::string& first_value) {
    return what + " " + value + " where tile " + failure.tiles[1] + " has " + first_value;
  };
  switch (failure.field) {
    case mosaic::SharedField::none:
    case mosaic::SharedField::size:
      return differs("size", pair(tile.width, tile.height), pair(first.width, first.height));
    case mosaic::SharedField::type: return differs("sample type", std::to_string(tile.type), std::to_string(first.type));
    case mosaic::SharedField::padding:
      return differs("padding", pair(tile.padding_x, tile.padding_y), pair(first.padding_x, first.padding_y));
    case mosaic::SharedField::scale: return differs("scale", digits17(tile.scale), digits17(first.scale));
    case mosaic::SharedField::offset: return differs("offset", digits17(tile.offset), digits17(first.offset));
  }
  return {};
}

// Where a split looked for its record, by the metadata mode.
std::string record_places(MetadataMode mode, const std::string& side_file) {
  std::string where = uses_comment(mode) ? "its \"" + std::string(mosaic::block_text_keyword) + "\" text" : "";
  if (uses_side_file(mode)) where += std::string(where.empty() ? "" : " or ") + "its side file " + side_file;
  return where;
}

// Every failure of a join or a split in words, here and nowhere else.
// `png_path` is the block's image; `entries` those of a join.
std::string block_failure_message(const BlockFailure& failure, const ConversionSettings& settings,
                                  const std::string& png_path, std::span<const std::string> entries, bool split) {
  const JobSettings& job = settings.job;
  const auto tile = [&failure](std::size_t i) { return i < failure.tiles.size() ? failure.tiles[i] : std::string(); };
  switch (failure.code) {
    case BlockError::none: return {};
    case BlockError::layout: return mosaic::layout_error_message(failure.layout, entries);
    case BlockError::misnamed_entry:
      return "entry '" + tile(0) + "' does not name its tile as the tree does: " + tile(1);
    case BlockError::tile_unreadable: return tile_error_message(failure.tile, tile(0));
    case BlockError::tile_unexportable: {
      ExportedImage refused;
      refused.error = failure.export_error;
      refused.header_problem = failure.header_problem;
      return export_error_message(refused, export_options(job), failure.header, tile(0), {});
    }
    case BlockError::tiles_disagree:
      return "tile " + tile(0) + " has " + shared_field_difference(failure) + ": the tiles of a block must agree";
    case BlockError::range_unmappable: {
      ExportedImage refused;
      refused.error = ExportError::range_unmappable;
      return export_error_message(refused, export_options(job), failure.header, {}, tile(0));
    }
    case BlockError::image_too_large: return "the block's image would be larger than a PNG can be";
    case BlockError::tile_changed: return "tile " + tile(0) + " changed while the block was joined, nothing written";
    case BlockError::image_unwritable: return png_error_message(failure.png, png_path, failure.info);
    case BlockError::output_unwritable: return platform::file_failure_message(failure.file, failure.path);
    case BlockError::out_of_memory: return "not enough memory to " + std::string(split ? "split " : "join the block into ") + png_path;
    case BlockError::image_unreadable: return png_error_message(failure.png, failure.path, failure.info);
    case BlockError::record_unreadable: return platform::file_failure_message(failure.file, failure.path);
    case BlockError::no_record:
      return png_path + " holds no block record (" + record_places(job.metadata_mode, failure.path) +
             "): nothing to split";
    case BlockError::record_invalid:
      return "the block record of " + png_path + ": " + mosaic::block_record_error_message(failure.record);
    case BlockError::other_layer:
      return png_path + " holds a block of layer " + std::string(layer_name(failure.modification_layer)) + ", not " +
             std::string(layer_name(job.modification_layer));
    case BlockError::other_size:
      return png_path + " is " + std::to_string(failure.info.width) + "x" + std::to_string(failure.info.height) +
             ", its block record asks for " + std::to_string(failure.width) + "x" + std::to_string(failure.height);
    case BlockError::packed_image:
      return png_path + " is " + std::to_string(failure.info.bit_depth) +
             "-bit: a block's image must keep at least 8 bits a sample to be split";
    case BlockError::tile_refused: return import_error_message(failure.imported, failure.info, png_path);
    case BlockError::misplaced_tile:
      return "the record of tile " + tile(0) + " (row " + std::to_string(failure.row) + ", column " +
             std::to_string(failure.column) + " of " + png_path + ") has the bounds of " +
             failure.place->record_place + ", not of " + failure.place->path_place + " where the block places it";
  }
  return {};
}

// Asks before an existing output is replaced; a dry run asks nothing.
Decision decide(RunState& state, const ConversionSettings& settings, const std::string& path) {
  const platform::PathKind existing = settings.job.dry_run ? platform::PathKind::none : platform::path_kind(path);
  if (existing == platform::PathKind::none) return Decision::replace;
  const Decision decision = ask_before_replacing(existing, state.standing_answer);
  // A stop at the question ends the block as a cancel does; the run then
  // ends by the signal.
  if (decision == Decision::cancel || decision == Decision::stop) {
    state.cancelled = true;
    return Decision::cancel;
  }
  return decision;
}

void report_overlaps(const ConversionSettings& settings, const BlockSurvey& survey) {
  const mosaic::BlockLayout& layout = survey.layout;
  // A single tile has no seam to keep.
  if (layout.rows == 1 && layout.columns == 1) return;
  // Told at every verbosity: an edit near a seam would leave the copies
  // of its samples in the neighbour stale.
  for (const auto& [overlap, axis] : {std::pair {&survey.overlap_x, mosaic::Axis::columns},
                                      std::pair {&survey.overlap_y, mosaic::Axis::rows}}) {
    const bool columns = axis == mosaic::Axis::columns;
    if (!columns && survey.corner_conflict) {
      std::printf("warning: tiles %s and %s differ where their corners meet: the block's tiles stand side by side "
                  "across latitude seams, and copies of edge samples will not follow edits\n",
                  survey.corner_conflict->first.c_str(), survey.corner_conflict->second.c_str());
    } else if (overlap->basis == mosaic::OverlapBasis::inconsistent) {
      std::printf("warning: no overlap fits every %s of the block: its tiles stand side by side, and copies of "
                  "edge samples will not follow edits\n",
                  columns ? "longitude seam" : "latitude seam");
    } else if (overlap->basis == mosaic::OverlapBasis::undecided) {
      std::printf("warning: overlap %s\n", mosaic::overlap_description(*overlap, axis).c_str());
    } else if (settings.verbosity >= 2) {
      std::printf("Overlap %s\n", mosaic::overlap_description(*overlap, axis).c_str());
    }
  }
}

// The block's image must not be the file of anything it is made of or
// written into: a tile, or a tile's own height-map or side file. The files
// are told apart all at once; only a clash is looked for among them.
std::optional<std::string> image_among(const std::string& png_path, const std::vector<std::string>& files) {
  const std::vector<std::string> image = platform::file_identities(std::span(&png_path, 1));
  const auto shares = [&image](const std::vector<std::string>& identities) {
    return std::any_of(identities.begin(), identities.end(), [&image](const std::string& identity) {
      return std::find(image.begin(), image.end(), identity) != image.end();
    });
  };
  if (!shares(platform::file_identities(files))) return std::nullopt;
  for (const std::string& file : files)
    if (shares(platform::file_identities(std::span(&file, 1)))) return file;
  return std::nullopt;
}

std::string counted(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string named_list(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

// What a split found, tile by tile, for its question and its report.
struct SplitTally {
  std::size_t replaced = 0;
  std::size_t created = 0;
  std::size_t outside = 0;
  std::vector<std::string> changed_since_join;
  // What the block's tiles found in the image, as one tile's import of all
  // of it would: its warnings are then a single import's, told once.
  ImportedTile image;
};

// Adds a tile's findings to the image's: pixels counted in each tile that
// decodes them, the one range, the widest heights an export clipped.
void add_to_image(ImportedTile& image, const ImportedTile& tile) {
  image.origin = tile.origin;
  image.range_low = tile.range_low;
  image.range_high = tile.range_high;
  if (!image.kind_change) image.kind_change = tile.kind_change;
  image.partly_transparent += tile.partly_transparent;
  image.off_colormap += tile.off_colormap;
  image.changed_over_empty_range += tile.changed_over_empty_range;
  if (tile.clipped_heights) {
    if (!image.clipped_heights) image.clipped_heights = tile.clipped_heights;
    image.clipped_heights->first = std::min(image.clipped_heights->first, tile.clipped_heights->first);
    image.clipped_heights->second = std::max(image.clipped_heights->second, tile.clipped_heights->second);
  }
}

// Told at every verbosity, once for the whole image, in a single import's words.
void report_image_warnings(const SplitTally& tally, const std::string& png_path) {
  for (const std::string& warning : import_warning_messages(tally.image, png_path))
    std::printf("warning: %s\n", warning.c_str());
  for (const std::string& warning : import_edit_warnings(tally.image, png_path))
    std::printf("warning: %s\n", warning.c_str());
}

// "The split replaces 14 existing tiles, of which ... changed since ..., and
// the edge samples of 3 tiles next to the block! Overwrite? "
std::string split_question(const SplitTally& tally, const std::string& png_path) {
  std::string text = "The split replaces ";
  if (tally.replaced > 0) {
    text += counted(tally.replaced, "existing tile", "existing tiles");
    if (!tally.changed_since_join.empty())
      text += ", of which " + named_list(tally.changed_since_join) +
              (tally.changed_since_join.size() == 1 ? " has" : " have") + " changed since " + png_path + " was joined" +
              (tally.outside > 0 ? "," : "");
    if (tally.outside > 0) text += " and ";
  }
  if (tally.outside > 0) text += "the edge samples of " + counted(tally.outside, "tile", "tiles") + " next to the block";
  return text + "! Overwrite? ";
}

std::string split_report(const SplitTally& tally, const std::string& png_path) {
  if (tally.replaced + tally.created + tally.outside == 0) return "Every tile of " + png_path + " is as it was: nothing written";
  std::string text = "Wrote ";
  if (tally.replaced + tally.created > 0) text += counted(tally.replaced + tally.created, "tile", "tiles") + " of " + png_path;
  if (tally.outside > 0) {
    text += tally.replaced + tally.created > 0 ? " and " : "";
    text += "the edge samples of " + counted(tally.outside, "tile", "tiles") + " next to the block" +
            (tally.replaced + tally.created > 0 ? "" : " of " + png_path);
  }
  return text;
}

// The tiles of a split as they come: a line for each that changes and, at
// -vv, its report; what they found in the image is gathered for its warnings.
void report_split_tiles(const ConversionSettings& settings, const BlockSplit& split,
                        const std::vector<SplitTile>& tiles, SplitTally& tally) {
  for (const SplitTile& tile : tiles) {
    add_to_image(tally.image, tile.imported);
    if (tile.change == TileChange::unchanged) continue;
    (tile.change == TileChange::replaced ? tally.replaced : tally.created)++;
    if (tile.changed_since_join) tally.changed_since_join.push_back(tile.entry);
    std::printf("%s\n", tile.entry.c_str());
    if (settings.verbosity >= 2) {
      PngImageInfo info = split.info();
      info.width = static_cast<std::uint32_t>(tile.imported.tile.header.width);
      info.height = static_cast<std::uint32_t>(tile.imported.tile.header.height);
      report_import(info, tile.imported);
    }
  }
}

void report_outside_tiles(const std::vector<OutsideTile>& outside, SplitTally& tally) {
  for (const OutsideTile& tile : outside) {
    if (tile.updated) {
      ++tally.outside;
      std::printf("%s\n", tile.entry.c_str());
    }
    if (tile.differs)
      std::printf("warning: tile %s next to the block held copies of its edge samples that differed already: they "
                  "stay as they are\n",
                  tile.entry.c_str());
    if (tile.unreadable)
      std::printf("warning: tile %s next to the block cannot be read: its copies of the block's edge samples stay "
                  "as they are\n",
                  tile.entry.c_str());
  }
}

// One question for the whole block, only where it replaces what is there.
Decision decide_split(RunState& state, const ConversionSettings& settings, const SplitTally& tally,
                      const std::string& png_path) {
  if (tally.replaced + tally.outside == 0) return Decision::replace;
  // Without a question the changes it overwrites are told all the same.
  if (settings.job.dry_run || state.standing_answer == StandingAnswer::overwrite_all) {
    for (const std::string& entry : tally.changed_since_join)
      std::printf("warning: tile %s has changed since %s was joined: the split replaces it\n", entry.c_str(),
                  png_path.c_str());
    return Decision::replace;
  }
  const std::string question = split_question(tally, png_path);
  const Decision decision = ask_before_replacing(platform::PathKind::file, state.standing_answer, question.c_str());
  if (decision == Decision::cancel || decision == Decision::stop) {
    state.cancelled = true;
    return Decision::cancel;
  }
  return decision;
}

// The overlaps of an axis in which the block has no seam of its own come
// from the tree, and are told as a single tile's are; those of the others
// are the join's, told with its overlaps.
void report_block_georeference(const ConversionSettings& settings, const BlockSurvey& survey,
                               const std::string& png_path) {
  if (!settings.job.georeference) return;
  const mosaic::BlockLayout& layout = survey.layout;
  const TileOverlaps& overlaps = survey.georeference.overlaps;
  for (const auto& [overlap, axis] :
       {std::pair {&overlaps.x, mosaic::Axis::columns}, std::pair {&overlaps.y, mosaic::Axis::rows}})
    if (mosaic::without_seam(layout, axis))
      std::fputs(georeference_overlap_report(png_path, *overlap, axis, settings.verbosity).c_str(), stdout);
}

}  // namespace

int run_block_join(RunState& state, const ConversionSettings& settings, const std::string& png_path,
                   const FileSet& files, const std::vector<bool>& selected) {
  std::vector<std::string> entries;
  std::vector<std::string> entry_paths;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!selected[i]) {
      if (settings.verbosity >= 2) std::printf("filtered out '%s'\n", files[i].c_str());
      continue;
    }
    if (is_png_path(files[i])) {
      print_error("entry '" + files[i] + "' is a height-map: -M joins tiles (.elv), or splits " + png_path +
                  " when no entry is given");
      return -1;
    }
    entries.push_back(files[i]);
    for (std::string& path : entry_files(settings.job, files[i])) entry_paths.push_back(std::move(path));
  }
  // The filters let nothing through: said at start-up, and the run is complete.
  if (entries.empty()) return 0;
  state.entries = entries.size();
  if (const std::optional<std::string> clash = image_among(png_path, entry_paths)) {
    print_error("-M " + png_path + " is " + *clash + ", a file of the block's tiles: the block's image needs a name "
                "of its own");
    return -1;
  }
  const BlockSurvey survey = survey_block(settings.job, entries);
  if (survey.failure) {
    print_error(block_failure_message(survey.failure, settings, png_path, entries, false));
    return -1;
  }
  report_overlaps(settings, survey);
  std::printf("%s\n", png_path.c_str());
  const GeoreferenceBeside beside = georeference_beside(png_path);
  if (const std::string refusal = georeference_refusal(png_path, beside);
      settings.job.georeference && !refusal.empty()) {
    print_error(refusal);
    return -1;
  }
  report_block_georeference(settings, survey, png_path);
  if (decide(state, settings, png_path) != Decision::replace) return 0;
  if (settings.verbosity >= 2)
    std::printf("Block of %d x %d tiles at level %d, image %ux%u, colormap %s, range %d:%d\n", survey.record.rows,
                survey.record.columns, survey.record.level, survey.info.width, survey.info.height,
                survey.colormap_name, survey.record.vmin, survey.record.vmax);
  BlockJoined joined = join_block(settings.job, survey, png_path, beside);
  if (joined.failure) {
    print_error(block_failure_message(joined.failure, settings, png_path, entries, false));
    return -1;
  }
  if (!settings.job.dry_run) {
    const platform::OutputsWritten written = joined.outputs.publish();
    if (written.failure) {
      print_error(platform::file_failure_message(written.failure, written.failed));
      return -1;
    }
    if (written.stopped) return 0;
    if (settings.verbosity >= 2) {
      const std::string side_path = metadata_side_path(png_path);
      const std::string text = "PNG text '" + std::string(mosaic::block_text_keyword) + "'";
      const std::string file = "file '" + side_path + "'";
      const MetadataMode mode = settings.job.metadata_mode;
      std::printf("Writing the block record to %s\n",
                  (mode == MetadataMode::comment_and_file ? text + " and " + file
                   : mode == MetadataMode::comment_only   ? text
                                                          : file)
                      .c_str());
      std::fputs(georeference_store_report(settings.job.georeference, png_path, written.removed, side_path).c_str(),
                 stdout);
    }
  }
  state.entries_done = entries.size();
  const mosaic::BlockRecord& r = survey.record;
  const double low = r.vmin * r.scale + r.offset;
  const double high = r.vmax * r.scale + r.offset;
  if (settings.verbosity >= 1 && joined.outside > 0)
    std::printf("warning: %lld values were outside range %.17g:%.17g - truncated\n",
                static_cast<long long>(joined.outside), low, high);
  if (joined.not_returned > 0)
    std::printf("warning: %lld samples of %s will not come back exactly: range %.17g:%.17g is wider than colormap %s "
                "resolves\n",
                static_cast<long long>(joined.not_returned), png_path.c_str(), low, high, survey.colormap_name);
  return 0;
}

int run_block_split(RunState& state, const ConversionSettings& settings, const std::string& png_path,
                    unsigned jobs) {
  const JobSettings& job = settings.job;
  // This thread decodes too: -jN is N threads in all.
  platform::WorkerPool pool(jobs > 1 ? jobs - 1 : 0);
  BlockSplit split;
  const auto fail = [&](const BlockFailure& failure, bool begun) {
    print_png_messages(split.messages());
    print_error(block_failure_message(failure, settings, png_path, {}, true) +
                (begun ? ": nothing of the block was written" : ""));
    return -1;
  };
  if (const BlockFailure failure = split.open(job, png_path, &pool)) return fail(failure, false);
  const mosaic::BlockRecord& record = split.record();
  const mosaic::BlockLayout layout = mosaic::record_layout(record);
  std::vector<std::string> tile_paths;
  for (std::int32_t row = 0; row < record.rows; ++row)
    for (std::int32_t column = 0; column < record.columns; ++column)
      tile_paths.push_back(job.layer_folder + tile_place_entry(mosaic::block_place(layout, row, column)));
  if (const std::optional<std::string> clash = image_among(png_path, tile_paths)) {
    print_error("-M " + png_path + " is " + *clash + ", a tile of its block: a split would write its tiles over it");
    return -1;
  }
  // Every tile, and every tile next to the block, may be staged before any
  // is published, and each keeps what it replaces until all are: each
  // temporary file must still go on a termination signal. The tiles next to
  // the block lie on its level, so their paths are as long as its tiles'.
  const std::size_t outside_bound = 2 * static_cast<std::size_t>(record.rows + record.columns) + 4;
  const auto longest = std::max_element(tile_paths.begin(), tile_paths.end(),
                                        [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  platform::reserve_temporary_file_slots(2 * (record.tiles.size() + outside_bound),
                                         longest != tile_paths.end() ? *longest : job.layer_folder);
  state.entries = record.tiles.size();
  std::vector<SplitTile> tiles;
  SplitTally tally;
  BlockFailure failure;
  // Once the split is under way, a failure must say that nothing of it was
  // written, whatever lines came before.
  while (platform::stop_requested() == 0 && split.next_row(tiles, failure))
    report_split_tiles(settings, split, tiles, tally);
  if (failure) return fail(failure, true);
  // Stopped while the tiles were read: what is staged goes with the split.
  if (platform::stop_requested() != 0) return 0;
  const std::vector<OutsideTile> outside = split.share_edges(failure);
  if (failure) return fail(failure, true);
  report_image_warnings(tally, png_path);
  report_outside_tiles(outside, tally);
  print_png_messages(split.messages());
  if (split.opaque_without_tile() > 0)
    std::printf("warning: %lld opaque pixels of %s lie where the block has no tile: no tile is made for them\n",
                static_cast<long long>(split.opaque_without_tile()), png_path.c_str());
  platform::StagedOutputs staged = split.take_outputs();
  if (decide_split(state, settings, tally, png_path) != Decision::replace || job.dry_run) return 0;
  // A crash part way through the renames leaves a journal, from which the
  // next run on the layer finishes them.
  const platform::OutputsWritten written = staged.publish_journaled(png_path);
  if (written.failure) {
    print_error(platform::file_failure_message(written.failure, written.failed) + ": nothing of the block was written");
    return -1;
  }
  if (written.stopped) return 0;
  state.entries_done = state.entries;
  std::printf("%s\n", split_report(tally, png_path).c_str());
  return 0;
}

}  // namespace morvet
