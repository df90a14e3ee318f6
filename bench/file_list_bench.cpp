// Reading a list of 100,000 entries, held in memory. The baseline reads the
// same text with std::getline, which does none of the trimming and line-end
// handling.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "driver/file_list.h"

namespace {

constexpr int list_lines = 100000;

const std::string& list_text() {
  static const std::string text = [] {
    std::string all;
    char line[64];
    for (int i = 0; i < list_lines; ++i) {
      // Mixed line ends and padding, as lists from several tools come.
      std::snprintf(line, sizeof line, "  \\12\\%06d\\%06d.elv\t%s", i / 512, i % 512, i % 3 == 0 ? "\r\n" : "\n");
      all += line;
    }
    return all;
  }();
  return text;
}

void BM_ReadFileList(benchmark::State& state) {
  std::string text = list_text();
  for (auto _ : state) {
    std::FILE* stream = fmemopen(text.data(), text.size(), "rb");
    morvet::FileSet files;
    morvet::read_list_entries(stream, files);
    std::fclose(stream);
    if (files.size() != list_lines) state.SkipWithError("wrong number of entries");
    benchmark::DoNotOptimize(files.data());
  }
}

void BM_GetlineBaseline(benchmark::State& state) {
  for (auto _ : state) {
    std::istringstream in(list_text());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    benchmark::DoNotOptimize(lines.data());
  }
}

BENCHMARK(BM_ReadFileList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetlineBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
