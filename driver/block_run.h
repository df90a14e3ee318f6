// -M: a block of tiles joined into one height-map, or a height-map split
// back into its tiles. The driver's half: the lines, the questions and the
// publishing of what pipeline/block_job.h makes.
#pragma once

#include <vector>

#include "driver/command_line.h"
#include "driver/entry_finish.h"

namespace morvet {

// Joins the selected entries into settings' mosaic image. Returns the exit status.
int run_block_join(RunState& state, const ConversionSettings& settings, const std::string& png_path,
                   const FileSet& files, const std::vector<bool>& selected);

// Splits the mosaic image back into its tiles. Returns the exit status.
int run_block_split(RunState& state, const ConversionSettings& settings, const std::string& png_path,
                    unsigned jobs);

}  // namespace morvet
