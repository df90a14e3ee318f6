// The command-line parser on argument vectors cut from the input at NUL
// bytes: any option, value and filter expression must be taken or refused
// with a message, never crash. What it prints goes to /dev/null.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "driver/command_line.h"
#include "driver/file_list.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The parser's messages would flood the fuzzer's own output.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> arguments {"morvet"};
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      arguments.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (!current.empty()) arguments.push_back(current);
  std::vector<const char*> argv;
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);

  morvet::ParsedCommandLine parsed = morvet::parse_command_line(static_cast<int>(arguments.size()), argv.data());
  if (!parsed.line) morvet::print_command_line_failure(parsed.failure);
  std::fflush(stdout);
  if (!parsed.line) return 0;
  std::optional<morvet::CommandLine>& line = parsed.line;
  // The run goes on to the range and the filters; both only report.
  morvet::resolve_range(line->settings);
  bool failed = false;
  morvet::select_entries(*line, failed);
  std::fflush(stdout);
  return 0;
}
