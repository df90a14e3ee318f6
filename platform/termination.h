// A run asked to stop by SIGINT, SIGTERM or SIGHUP ends where its output
// still makes sense: the signal is only recorded, the driver notices it
// between steps, prints what it owes and then ends as the signal would have.
// What is being published meanwhile completes first.
#pragma once

namespace morvet::platform {

// From now on SIGINT, SIGTERM and SIGHUP only record a stop request and
// wake a question waiting for its key (read_console_key). A second SIGINT
// or SIGTERM ends the process at once, as does SIGQUIT; either way the
// temporary files still open are removed and the terminal gets back the
// modes a question took from it. A repeated SIGHUP is only recorded: a
// hangup comes from the terminal and again from the shell. SIGTSTP at a
// question gives the terminal back before the process stops, and the
// question is asked again once it continues. A signal the process was
// started with ignored stays ignored.
void stop_on_termination_signals();

// The signal that asked the run to stop, 0 while none has.
int stop_requested() noexcept;

// "SIGINT", "SIGTERM" or "SIGHUP"; "a signal" for any other.
const char* signal_name(int signal_number);

// Removes the temporary files still open and ends the process by the
// signal that asked it to stop. Only once stop_requested() is not 0.
[[noreturn]] void end_by_stop_request();

// While any StopHold lives, no signal ends the process: a stop is recorded
// as always, and a signal that would end the process at once ends it only
// when the last hold goes. For steps that must complete once begun (the
// renames that publish a pair or a batch of files, with what records them).
class StopHold {
 public:
  StopHold() noexcept;
  StopHold(const StopHold&) = delete;
  StopHold& operator=(const StopHold&) = delete;
  ~StopHold();
};

// Keeps SIGINT, SIGTERM and SIGHUP away from the calling thread, so that
// they reach the thread that writes and asks (a worker only reads).
void block_termination_signals();

}  // namespace morvet::platform
