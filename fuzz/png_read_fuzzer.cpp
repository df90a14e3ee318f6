// decode_png_image on arbitrary bytes: it must fail cleanly or deliver a row
// set whose every byte is addressable. What it delivers is then imported as
// a run would: the record looked up by every metadata mode (the side file
// path names nothing, so only the comment and default tile info are found),
// and each record imported into both layers.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "colormap/colour_lut.h"
#include "convert/import.h"
#include "driver/reports.h"
#include "metadata/tile_metadata.h"
#include "png/png_image.h"
#include "tile/elevation_tile.h"

namespace {

volatile unsigned row_sum;  // keeps the reads of every row byte from being dropped

const morvet::ColourLuts luts;
const std::string missing_png = "/nonexistent/morvet-fuzz/05/000000/000003.png";
const std::string entry = "/05/000000/000003.png";

morvet::PngImage copy_of(const morvet::PngImage& image) {
  morvet::PngImage copy;
  copy.info = image.info;
  copy.comment = image.comment;
  copy.has_comment = image.has_comment;
  for (const morvet::PngRow& row : image.rows) {
    copy.rows.emplace_back(new std::uint8_t[image.info.row_bytes]);
    std::copy(row.get(), row.get() + image.info.row_bytes, copy.rows.back().get());
  }
  return copy;
}

// An imported tile must be one the tile reader takes back as it is.
void check_tile(const morvet::ImportedTile& imported, const morvet::PngImageInfo& info) {
  if (imported.error != morvet::ImportError::none) {
    if (!imported.tile.data.empty()) std::abort();
    return;
  }
  const morvet::ElevationTileHeader& header = imported.tile.header;
  const std::size_t expected = std::size_t {info.width} * info.height * morvet::tile_sample_bytes(header.type);
  if (imported.tile.data.size() != expected) std::abort();
  const auto head = morvet::encode_tile_header(header);
  std::vector<std::uint8_t> file(head.begin(), head.end());
  file.insert(file.end(), imported.tile.data.begin(), imported.tile.data.end());
  morvet::ElevationTile back;
  if (morvet::decode_elevation_tile(file, back) || back.data != imported.tile.data) std::abort();
}

void import_by_every_mode(const morvet::PngImage& image) {
  const morvet::MetadataMode modes[] = {morvet::MetadataMode::comment_and_file, morvet::MetadataMode::comment_only,
                                        morvet::MetadataMode::file_only, morvet::MetadataMode::none};
  for (const morvet::MetadataMode mode : modes) {
    const morvet::MetadataLookup lookup =
        morvet::load_tile_metadata(mode, image.comment, missing_png, entry, {image.info.width, image.info.height});
    if (lookup.side_file_failure) std::abort();
    // The words of any comment, as the loudest run prints them.
    morvet::metadata_lookup_report(lookup, mode, image.comment, entry, 2);
    // Modes 0 and 2 find what modes 1 and 3 find when the side file is missing.
    if (!lookup.record || mode == morvet::MetadataMode::comment_and_file || mode == morvet::MetadataMode::file_only)
      continue;
    const morvet::RecordOrigin origin = lookup.stored ? morvet::RecordOrigin::stored : morvet::RecordOrigin::default_info;
    for (const bool modification_layer : {false, true}) {
      morvet::PngImage copy = copy_of(image);
      check_tile(morvet::import_png(copy, *lookup.record, luts, modification_layer, origin), image.info);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  morvet::PngImage image;
  morvet::PngMessages messages;
  const morvet::PngFailure failure = morvet::decode_png_image({data, size}, image, messages);
  if (failure) {
    if (!image.rows.empty() || image.has_comment) std::abort();
    return 0;
  }
  const morvet::PngImageInfo& info = image.info;
  if (image.rows.size() != info.height || info.row_bytes == 0 || image.comment.size() > 1023) std::abort();
  // Reading every byte lets the sanitizer catch a row shorter than row_bytes.
  unsigned sum = 0;
  for (const morvet::PngRow& row : image.rows)
    for (std::uint32_t i = 0; i < info.row_bytes; ++i) sum += row[i];
  row_sum = sum;

  if (!morvet::png_is_palette(info)) import_by_every_mode(image);
  return 0;
}
