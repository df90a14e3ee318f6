// One entry's conversion in two halves. The first reads and converts in
// memory and may run on any thread; the second runs on the main thread in
// entry order: it prints, asks before replacing an output and writes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "colormap/colour_lut.h"
#include "convert/export.h"
#include "convert/import.h"
#include "driver/command_line.h"
#include "metadata/tile_metadata.h"
#include "platform/platform.h"
#include "platform/safe_write.h"

namespace morvet {

// Longest path the tool forms; longer ones are refused per entry.
inline constexpr std::size_t max_path_length = 1023;

// What every conversion of a run shares, read-only once the run starts.
struct ConversionSettings {
  std::string layer_folder;
  ExportOptions export_options;
  bool modification_layer = false;
  bool dry_run = false;
  int verbosity = 0;
  int deflate_level = png_default_deflate_level;  // libdeflate's 0..12
  const ColourLuts* luts = nullptr;
};

ConversionSettings conversion_settings(const RunSettings& settings, std::string layer_folder, const ColourLuts& luts);

struct PreparedExport {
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

struct PreparedImport {
  PngFailure read;
  PngImageInfo info;
  PngMessages messages;
  MetadataLookup lookup;
  ImportedTile imported;
  PngImage image;  // held until converted
  bool converted = false;
  platform::TargetCheck tile_there;  // the tile already there, compared where the conversion ran
};

// An entry whose preparation ran out of memory somewhere below; whatever it
// had taken is released.
struct EntryOutOfMemory {};

using PreparedEntry = std::variant<PreparedExport, PreparedImport, EntryOutOfMemory>;

// True for entries whose last three characters read "png" in any case.
bool is_png_path(std::string_view path);

// Reads the entry's source and, when `convert`, also converts it as if the
// answer to any question will be yes. Prints nothing and throws nothing: an
// allocation that fails on the way makes the entry EntryOutOfMemory. What is
// not converted here is converted by finish_entry once the output is to be
// written.
PreparedEntry prepare_entry(const ConversionSettings& settings, const std::string& entry, bool convert);

// Whether the preparation failed for want of memory, thrown or told by a
// reader or the encoder: where other entries were held at the same time,
// the entry may well fit when it is prepared alone.
bool ran_out_of_memory(const PreparedEntry& prepared);

// The path the entry's output goes to.
std::string output_path(const ConversionSettings& settings, const std::string& entry);

// What the main thread keeps across entries.
struct RunState {
  OverwriteAnswer overwrite_answer = OverwriteAnswer::ask;
  int exit_status = 0;
  bool cancelled = false;
};

// Prints the entry's lines, asks about an existing output and writes it.
// Sets the failure status and the cancel flag in `state`. Throws nothing: an
// allocation that fails is the entry's error, and the next entry goes on.
void finish_entry(RunState& state, const ConversionSettings& settings, const std::string& entry,
                  PreparedEntry& prepared);

enum class Answer { overwrite, keep, cancel };

// Asks about an existing output on the console; may change the standing answer.
Answer ask_overwrite(platform::PathKind existing, OverwriteAnswer& overwrite_answer);

}  // namespace morvet
