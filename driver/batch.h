// The per-file loop: entries converted in order on one thread, or read and
// converted by worker threads ahead of the main thread, which still prints,
// asks and writes strictly in entry order.
#pragma once

#include <vector>

#include "driver/command_line.h"
#include "driver/entry_finish.h"

namespace morvet {

// Converts the selected entries; at -vv the others are named as filtered
// out where they stand. `jobs` workers (1: no threads at all). Stops after
// a cancel.
void run_conversions(RunState& state, const ConversionSettings& settings, const FileSet& files,
                     const std::vector<bool>& selected, unsigned jobs);

}  // namespace morvet
