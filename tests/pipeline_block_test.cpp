// The block's pipeline without the driver: the survey's steps and the
// failures it gives as values, the join's staged outputs (nothing at the
// targets until published, nothing left when let go), and the split's
// rows, changes, staged tiles and the edges it shares with the tiles
// outside the block.
#include "pipeline/block_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_mosaic_support.h"
#include "png/png_image.h"
#include "support/planet_tree.h"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using test_support::PlanetTree;

// The 16-bit tiles of a two-a-side tree: level 5, columns 3 and 0.
const std::vector<std::string> level5 {"/05/000000/000003.elv", "/05/000000/000000.elv", "/05/000001/000003.elv",
                                       "/05/000001/000000.elv"};

class BlockPipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::write_mosaic_tree(tree, sample::Geometry::shared);
    settings.layer_folder = tree.elev().string();
    settings.luts = &luts;
  }
  // Joined and published at `png`.
  void join(const std::string& png) {
    const BlockSurvey survey = survey_block(settings, level5);
    ASSERT_FALSE(survey.failure);
    BlockJoined joined = join_block(settings, survey, png);
    ASSERT_FALSE(joined.failure);
    ASSERT_FALSE(joined.outputs.publish().failure);
  }
  std::vector<std::string> temporaries() const { return test_support::temporaries_below(tree.base()); }

  PlanetTree tree;
  ColourLuts luts;
  JobSettings settings;
};

TEST_F(BlockPipeline, SurveyDecidesLayoutOverlapsRangeAndRecord) {
  const BlockSurvey survey = survey_block(settings, level5);
  ASSERT_FALSE(survey.failure);
  EXPECT_EQ(survey.layout.level, 5);
  EXPECT_EQ(survey.layout.lng0, 3);
  EXPECT_FALSE(survey.layout.wraps);
  EXPECT_EQ(survey.overlap_x.k, 1);
  EXPECT_EQ(survey.overlap_y.k, 1);
  EXPECT_EQ(survey.overlap_x.basis, mosaic::OverlapBasis::block);
  const mosaic::BlockRecord& record = survey.record;
  EXPECT_EQ(record.version, 2);
  EXPECT_EQ(survey.info.width, 2u * 32 + 1);
  EXPECT_EQ(survey.info.height, 2u * 32 + 1);
  // Each tile's fingerprint is that of the tile as it lies in the tree.
  for (std::size_t slot = 0; slot < level5.size(); ++slot) {
    const ElevationTile tile = test_support::read_tile(settings.layer_folder + survey.slot_entries[slot]);
    EXPECT_EQ(record.fingerprints[slot], tile_fingerprint(tile)) << slot;
  }
  EXPECT_EQ(mosaic::format_block_record(record), survey.record_text);
}

// The survey's refusals, each a value naming what the driver words.
TEST_F(BlockPipeline, SurveyFailuresAreValues) {
  std::vector<std::string> three(level5.begin(), level5.begin() + 3);
  const BlockSurvey missing = survey_block(settings, three);
  EXPECT_EQ(missing.failure.code, BlockError::layout);
  EXPECT_EQ(missing.failure.layout.error, mosaic::LayoutError::missing_tile);

  std::vector<std::string> misnamed = level5;
  misnamed[0] = "/05/0/3.elv";
  const BlockSurvey spelled = survey_block(settings, misnamed);
  EXPECT_EQ(spelled.failure.code, BlockError::misnamed_entry);
  EXPECT_EQ(spelled.failure.tiles, (std::vector<std::string> {"/05/0/3.elv", level5[0]}));

  ElevationTile tile = test_support::read_tile(settings.layer_folder + level5[3]);
  tile.header.scale = 2;
  test_support::write_tile(settings.layer_folder + level5[3], tile.header, tile.data);
  const BlockSurvey scaled = survey_block(settings, level5);
  EXPECT_EQ(scaled.failure.code, BlockError::tiles_disagree);
  EXPECT_EQ(scaled.failure.field, mosaic::SharedField::scale);
  EXPECT_EQ(scaled.failure.tiles, (std::vector<std::string> {settings.layer_folder + level5[3],
                                                             settings.layer_folder + level5[0]}));
}

// The join stages its image and side file; nothing is at the targets until
// the set is published, and nothing at all once it is let go unpublished.
TEST_F(BlockPipeline, JoinStagesImageAndSideFileUntilPublished) {
  const std::string png = (tree.base() / "block.png").string();
  const BlockSurvey survey = survey_block(settings, level5);
  ASSERT_FALSE(survey.failure);
  {
    BlockJoined joined = join_block(settings, survey, png);
    ASSERT_FALSE(joined.failure);
    ASSERT_EQ(joined.outputs.size(), 2u);
    EXPECT_EQ(temporaries().size(), 2u);
    EXPECT_FALSE(fs::exists(png));
  }
  EXPECT_EQ(temporaries(), std::vector<std::string>());
  EXPECT_FALSE(fs::exists(png));

  BlockJoined joined = join_block(settings, survey, png);
  platform::StagedOutputs moved = std::move(joined.outputs);
  EXPECT_EQ(joined.outputs.size(), 0u);
  ASSERT_FALSE(moved.publish().failure);
  EXPECT_EQ(temporaries(), std::vector<std::string>());
  EXPECT_EQ(test_support::read_text(png + ".hdr"), survey.record_text);
  PngImage image;
  PngMessages messages;
  ASSERT_FALSE(read_png_image(png, image, messages));
  EXPECT_EQ(image.info.width, survey.info.width);

  settings.dry_run = true;
  BlockJoined dry = join_block(settings, survey, (tree.base() / "dry.png").string());
  EXPECT_FALSE(dry.failure);
  EXPECT_EQ(dry.outputs.size(), 0u);
}

// A changed tile is replaced, a removed one created, the rest left alone;
// only what changes is staged, and nothing of it outlives the set.
TEST_F(BlockPipeline, SplitStagesOnlyTheTilesThatChange) {
  const std::string png = (tree.base() / "block.png").string();
  join(png);
  test_support::flatten(settings.layer_folder + level5[1]);
  fs::remove(settings.layer_folder + level5[2]);
  platform::WorkerPool pool(2);
  BlockSplit split;
  ASSERT_FALSE(split.open(settings, png, &pool));
  std::vector<SplitTile> all;
  std::vector<SplitTile> row;
  BlockFailure failure;
  while (split.next_row(row, failure)) std::move(row.begin(), row.end(), std::back_inserter(all));
  ASSERT_FALSE(failure);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].change, TileChange::unchanged);
  EXPECT_EQ(all[1].change, TileChange::replaced);
  EXPECT_TRUE(all[1].changed_since_join);
  EXPECT_EQ(all[2].change, TileChange::created);
  EXPECT_EQ(all[3].change, TileChange::unchanged);
  EXPECT_TRUE(split.share_edges(failure).empty());
  ASSERT_FALSE(failure);
  {
    platform::StagedOutputs staged = split.take_outputs();
    EXPECT_EQ(staged.size(), 2u);
    EXPECT_EQ(temporaries().size(), 2u);
  }
  EXPECT_EQ(temporaries(), std::vector<std::string>());
  EXPECT_FALSE(fs::exists(settings.layer_folder + level5[2]));
}

TEST_F(BlockPipeline, SplitFailuresAreValues) {
  const std::string png = (tree.base() / "block.png").string();
  BlockSplit none;
  EXPECT_EQ(none.open(settings, png, nullptr).code, BlockError::image_unreadable);
  join(png);
  settings.modification_layer = true;
  BlockSplit layer;
  const BlockFailure other = layer.open(settings, png, nullptr);
  EXPECT_EQ(other.code, BlockError::other_layer);
  EXPECT_FALSE(other.modification_layer);
  settings.modification_layer = false;
  settings.metadata_mode = MetadataMode::file_only;
  fs::remove(png + ".hdr");
  BlockSplit without;
  const BlockFailure no_record = without.open(settings, png, nullptr);
  EXPECT_EQ(no_record.code, BlockError::no_record);
  EXPECT_EQ(no_record.path, png + ".hdr");
}

// A tile next to the block takes the block's new edge samples where its
// copies equalled the old ones, and is staged with them.
TEST_F(BlockPipeline, SplitGivesTheTilesOutsideTheirNewEdges) {
  const std::string png = (tree.base() / "strip.png").string();
  const std::vector<std::string> strip {level5[0], level5[1]};
  settings.grayscale = true;
  const BlockSurvey survey = survey_block(settings, strip);
  ASSERT_FALSE(survey.failure);
  BlockJoined joined = join_block(settings, survey, png);
  ASSERT_FALSE(joined.outputs.publish().failure);
  // The strip's bottom row edited: the southern tiles hold it too.
  PngImage image;
  PngMessages messages;
  ASSERT_FALSE(read_png_image(png, image, messages));
  std::fill_n(image.rows.back().get(), image.info.width * 2, std::uint8_t {0x80});
  std::vector<std::uint8_t> file;
  ASSERT_FALSE(encode_png_image(image.info, std::move(image.rows), "", {}, file, messages));
  test_support::write_bytes(png, file);
  BlockSplit split;
  ASSERT_FALSE(split.open(settings, png, nullptr));
  std::vector<SplitTile> row;
  BlockFailure failure;
  while (split.next_row(row, failure)) {
  }
  ASSERT_FALSE(failure);
  const std::vector<OutsideTile> outside = split.share_edges(failure);
  ASSERT_FALSE(failure);
  ASSERT_EQ(outside.size(), 2u);
  for (const OutsideTile& tile : outside) {
    EXPECT_TRUE(tile.updated) << tile.entry;
    EXPECT_FALSE(tile.differs) << tile.entry;
  }
  EXPECT_EQ(outside[0].entry, level5[2]);
  EXPECT_EQ(outside[1].entry, level5[3]);
  platform::StagedOutputs staged = split.take_outputs();
  EXPECT_EQ(staged.size(), 4u);
  ASSERT_FALSE(staged.publish().failure);
  EXPECT_EQ(test_support::inconsistent_seams(tree.elev(), level5, 1), std::vector<std::string>());
}

// Every column of level 5: the block wraps, its image one column narrower.
TEST(BlockPipelineWhole, WholeLevelWraps) {
  PlanetTree tree;
  test_support::write_mosaic_tree(tree, sample::Geometry::shared, 2, test_support::mosaic_tile_size, true);
  ColourLuts luts;
  JobSettings settings;
  settings.layer_folder = tree.elev().string();
  settings.luts = &luts;
  const BlockSurvey survey = survey_block(settings, test_support::level_entries(tree, "Elev", 5));
  ASSERT_FALSE(survey.failure);
  EXPECT_TRUE(survey.layout.wraps);
  EXPECT_EQ(survey.overlap_x.k, 1);
  EXPECT_EQ(survey.info.width, 4u * 32);
}

}  // namespace
}  // namespace morvet
