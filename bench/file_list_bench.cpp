// Reading a list of 100,000 entries. The baseline reads the same file with
// std::getline, which does none of the trimming and line-end handling.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "driver/file_list.h"

namespace {

namespace fs = std::filesystem;

constexpr int list_lines = 100000;

const fs::path& list_file() {
  static const fs::path path = [] {
    const fs::path file = fs::temp_directory_path() / ("morvet-bench-list-" + std::to_string(std::random_device {}()));
    std::ofstream out(file, std::ios::binary);
    char line[64];
    for (int i = 0; i < list_lines; ++i) {
      // Mixed line ends and padding, as lists from several tools come.
      std::snprintf(line, sizeof line, "  \\12\\%06d\\%06d.elv\t%s", i / 512, i % 512, i % 3 == 0 ? "\r\n" : "\n");
      out << line;
    }
    return file;
  }();
  return path;
}

void BM_ReadFileList(benchmark::State& state) {
  morvet::RunSettings settings;
  settings.list_source = morvet::ListSource::file;
  settings.list_path = list_file().string();
  for (auto _ : state) {
    morvet::FileSet files;
    morvet::read_file_list(settings, files);
    if (files.size() != list_lines) state.SkipWithError("wrong number of entries");
    benchmark::DoNotOptimize(files.data());
  }
}

void BM_GetlineBaseline(benchmark::State& state) {
  for (auto _ : state) {
    std::ifstream in(list_file(), std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    benchmark::DoNotOptimize(lines.data());
  }
}

BENCHMARK(BM_ReadFileList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetlineBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
