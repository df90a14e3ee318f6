// The whole job for one entry of a run, from its source files to the
// outputs ready to publish: reading the tile or PNG (and the side file),
// converting in memory, encoding, and comparing with what is already there.
// It prints, asks and writes nothing; the job's value says what to report
// and what to publish, and the driver does both in entry order.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "convert/export.h"
#include "convert/import.h"
#include "platform/safe_write.h"

namespace morvet {

// Longest path the tool forms; longer ones are refused per entry.
inline constexpr std::size_t max_path_length = 1023;

// What every entry of a run shares, read-only once the run starts; each
// choice is held once.
struct JobSettings {
  std::string layer_folder;
  bool modification_layer = false;
  MetadataMode metadata_mode = MetadataMode::comment_and_file;
  bool grayscale = false;
  ElevationRange range;
  // Only a verbose run tells how many samples a wide range loses.
  bool count_not_returned = false;
  bool dry_run = false;
  int deflate_level = png_default_deflate_level;  // libdeflate's 0..12
  const ColourLuts* luts = nullptr;
};

// What export_tile is told for an entry of the run.
ExportOptions export_options(const JobSettings& settings);

// True for entries whose last three characters read "png" in any case.
bool is_png_path(std::string_view path);

// The output's name relative to the layer folder: the entry without its
// last three characters, then "elv" for a PNG and "png" for anything else.
// Entries shorter than three characters are refused before this is asked.
std::string output_name(std::string_view entry);

// The layer folder and output_name.
std::string output_path(const JobSettings& settings, std::string_view entry);

struct ExportJob {
  TileFailure read;
  ElevationTile tile;  // the header is kept for the report; the data is released once encoded
  ExportedImage image;
  std::vector<std::uint8_t> png_file;
  PngFailure encode;
  PngMessages messages;
  bool converted = false;  // false: only read so far
  // The outputs already there, compared with what is to be written where
  // the conversion ran.
  platform::TargetCheck png_there;
  platform::TargetCheck side_there;
};

struct ImportJob {
  PngFailure read;
  PngImageInfo info;
  PngMessages messages;
  std::string comment;  // the PNG's comment, for the report of a record not found in it
  MetadataLookup lookup;
  ImportedTile imported;
  PngImage image;  // held until converted
  bool converted = false;
  std::array<std::uint8_t, tile_header_bytes> tile_header {};  // the imported tile's, as written
  platform::TargetCheck tile_there;  // the tile already there, compared where the conversion ran
  // The image of a block of tiles (its comment, or its side file, says so):
  // only a split (-M) gives its tiles back.
  bool block_image = false;
};

// An entry whose job ran out of memory somewhere below; whatever it had
// taken is released.
struct EntryOutOfMemory {};

using EntryJob = std::variant<ExportJob, ImportJob, EntryOutOfMemory>;

// Reads the entry's source and, when `convert`, also converts it as if the
// answer to any question will be yes. May run on any thread. Throws nothing:
// an allocation that fails on the way makes the job EntryOutOfMemory.
EntryJob start_entry_job(const JobSettings& settings, const std::string& entry, bool convert);

// Converts what start_entry_job only read, once the output is to be written.
// May throw std::bad_alloc.
void convert_entry_job(const JobSettings& settings, const std::string& entry, EntryJob& job);

// Whether the job failed for want of memory (thrown or told by a reader,
// the side file or the encoder) or of file descriptors (a source or side
// file that could not be opened for them): where other entries were held at
// the same time, the entry may well succeed when it runs alone.
bool ran_short_of_resources(const EntryJob& job);

// What becomes of the side file beside an image written under `mode`:
// written with it, or removed as stale, since an image without its record
// beside it must not keep an earlier one that would decode it by the old
// range.
platform::SideRule side_file_rule(MetadataMode mode);

// The files a converted job writes, their bytes viewed in the job (which
// must outlive the value): an export's PNG with its side file or with the
// removal of a stale one, an import's tile.
platform::Outputs entry_outputs(const JobSettings& settings, const std::string& entry, const ExportJob& job);
platform::Outputs entry_outputs(const JobSettings& settings, const std::string& entry, const ImportJob& job);

// The files the entry reads or writes: its source, its output and the side
// file of whichever is the PNG.
std::vector<std::string> entry_files(const JobSettings& settings, const std::string& entry);

// What the entry's job may hold at its peak, told by the size of its source
// and the header at its start before the source is read whole. A source that
// cannot be read costs nothing worth counting.
std::uint64_t estimated_job_bytes(const JobSettings& settings, const std::string& entry);

}  // namespace morvet
