// The main sequence: start-up, then the per-file loop.
#pragma once

#include <optional>
#include <string>

#include "driver/command_line.h"

namespace morvet {

// The whole run: what main returns.
int run_morvet(int argc, const char* const* argv);

// The planet root made absolute, one trailing '/' dropped, then "/" and the
// layer. Empty after printing the error when that fails.
std::optional<std::string> form_layer_folder(const RunSettings& settings);

}  // namespace morvet
