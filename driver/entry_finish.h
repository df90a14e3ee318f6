// The second half of an entry, on the main thread in entry order: its lines,
// the question about an existing output, and the publishing of what the job
// (pipeline/entry_job.h) made ready.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "driver/command_line.h"
#include "pipeline/entry_job.h"

namespace morvet {

// What the driver adds to the job's settings: only how much it tells.
struct ConversionSettings {
  JobSettings job;
  int verbosity = 0;
};

// What the main thread keeps across entries.
struct RunState {
  StandingAnswer standing_answer = StandingAnswer::ask;
  int exit_status = 0;
  bool cancelled = false;
  // For the line of a run that a signal stops: entries in the run, and how
  // many of them, in order, are done with.
  std::size_t entries = 0;
  std::size_t entries_done = 0;
  // The entry being finished was left undone for a stop request.
  bool interrupted = false;
};

// Prints the entry's lines, asks about an existing output, converts what
// was only read and publishes. Sets the failure status, the cancel flag and
// `interrupted` in `state`. Throws nothing: an allocation that fails is the
// entry's error, and the next entry goes on. `alone`, when given, lets the
// entry have the process to itself (what other threads hold is let go):
// outputs that found no file descriptor to be written with are written
// again after it.
void finish_entry(RunState& state, const ConversionSettings& settings, const std::string& entry, EntryJob& job,
                  const std::function<void()>& alone = {});

}  // namespace morvet
