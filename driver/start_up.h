// Start-up: the request checked and turned into settings, the lists read
// and filtered, then the per-file loop; the run's status at the end.
#pragma once

#include <optional>
#include <string>

#include "driver/command_line.h"
#include "driver/entry_finish.h"

namespace morvet {

// The whole run: what main returns.
int run_morvet(int argc, const char* const* argv);

// The planet root made absolute, one trailing '/' dropped, then "/" and the
// layer. Empty after printing the error when that fails.
std::optional<std::string> form_layer_folder(const RunSettings& settings);

// What the entries of the run are converted by: the command line's choices
// that the jobs need, and how much the driver tells.
ConversionSettings conversion_settings(const RunSettings& settings, const ElevationRange& range,
                                       std::string layer_folder, const ColourLuts& luts,
                                       NeighbourEdges& neighbour_edges);

}  // namespace morvet
