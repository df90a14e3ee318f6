/*
 * Times a run: start_stopwatch stores the counter's frequency and first reading, and
 * print_elapsed_time divides the counts since then by that frequency, so 3000 counts at 1000 per
 * second print 3.
 */
#include "driver/stopwatch.h"

#include <cstdio>

#include "platform/platform.h"

namespace morvet {

bool start_stopwatch(Stopwatch& stopwatch) {
  double frequency = 0.0;
  // Queried into a local, so a failure leaves the stopwatch unstarted.
  if (!platform::query_counter_frequency(frequency)) {
    std::printf("error: querying time measurement failed on your platform, -w option unavailable!\n");
    return false;
  }
  stopwatch.frequency = frequency;
  stopwatch.start_count = platform::query_counter();
  return true;
}

void print_elapsed_time(const Stopwatch& stopwatch) {
  if (stopwatch.frequency == 0.0) return;
  // Two's-complement difference, written so that it cannot overflow.
  const auto counts = static_cast<std::int64_t>(static_cast<std::uint64_t>(platform::query_counter()) -
                                                static_cast<std::uint64_t>(stopwatch.start_count));
  std::printf("Elapsed time: %.17g sec\n", static_cast<double>(counts) / stopwatch.frequency);
}

}  // namespace morvet
