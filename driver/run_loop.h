// The main sequence: start-up, the per-file loop, output naming and the
// overwrite question.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "driver/command_line.h"
#include "png/png_import.h"
#include "platform/platform.h"

namespace morvet {

// Longest path the tool forms; longer ones are refused per entry.
inline constexpr std::size_t max_path_length = 1023;

struct RunContext {
  RunSettings& settings;
  std::string layer_folder;
  int exit_status = 0;
  // 1 convert, 0 skip this entry, -1 cancel the run; reset for every entry.
  int file_answer = 0;
};

struct OutputTarget {
  std::string path;
  int answer = 0;
};

// The whole run: what main returns.
int run_morvet(int argc, const char* const* argv);

// The planet root made absolute, one trailing '/' dropped, then "/" and the
// layer. Empty after printing the error when that fails.
std::optional<std::string> form_layer_folder(const RunSettings& settings);

// Converts the selected entries in order; at -vv the others are named as
// filtered out where they stand.
void run_conversions(RunContext& context, const FileSet& files, const std::vector<bool>& selected,
                     const ColourLuts& luts);

// Prints the relative output name, forms the output path and asks before an
// existing file is replaced. Records the answer in the context.
OutputTarget prepare_output(RunContext& context, const std::string& entry, std::string_view extension);

// 1 overwrite, 0 skip, -1 cancel; may change the standing answer.
int ask_overwrite(platform::PathKind existing, int& overwrite_answer);

// True for entries whose last three characters read "png" in any case.
bool is_png_path(std::string_view path);

}  // namespace morvet
