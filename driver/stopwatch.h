#pragma once

#include <cstdint>

namespace morvet {

// Started by -w; a frequency of 0 means it never was.
struct Stopwatch {
  double frequency = 0.0;
  std::int64_t start_count = 0;
};

// False after printing why timing is unavailable (the run then ends with -2).
bool start_stopwatch(Stopwatch& stopwatch);

// "Elapsed time: ..." when the stop-watch runs; nothing otherwise.
void print_elapsed_time(const Stopwatch& stopwatch);

}  // namespace morvet
