#include "platform/termination.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "platform/signal_cleanup.h"

namespace morvet::platform {
namespace {

static_assert(std::atomic<int>::is_always_lock_free, "the signal handlers need lock-free flags");

const int termination_signals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<int> stop_signal {0};
// Holds alive, and the signal that is to end the process once they are gone.
std::atomic<int> holds {0};
std::atomic<int> end_pending {0};
std::atomic<bool> continued {false};
// Made when first waited on, and never closed.
std::atomic<int> wake_fd {-1};

void wake() noexcept {
  const std::uint64_t one = 1;
  if (const int fd = wake_fd.load(); fd >= 0) (void)!::write(fd, &one, sizeof one);
}

void set_action(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  for (const int other : termination_signals) sigaddset(&action.sa_mask, other);
  sigaddset(&action.sa_mask, SIGQUIT);
  // Interrupted writes to a full pipe resume instead of failing the log;
  // the question waits in poll, which a handler always interrupts.
  action.sa_flags = SA_RESTART;
  ::sigaction(signal_number, &action, nullptr);
}

// What the system does with the signal when nobody handles it, here and now
// (also inside its own handler).
void take_default_action(int signal_number) noexcept {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(signal_number, &default_action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal_number);
}

[[noreturn]] void end_now(int signal_number) noexcept {
  restore_console_modes();
  remove_temporary_files();
  take_default_action(signal_number);
  ::_exit(128 + signal_number);
}

// Ends the process by `signal_number` unless a hold is alive; then the last
// hold to go does, by the first such signal. Whichever side takes the
// pending signal ends.
void end_when_no_hold(int signal_number) noexcept {
  int none = 0;
  end_pending.compare_exchange_strong(none, signal_number);
  if (holds.load() != 0) return;
  if (const int pending = end_pending.exchange(0); pending != 0) end_now(pending);
}

extern "C" void on_termination_signal(int signal_number) {
  const int saved_errno = errno;
  int none = 0;
  if (stop_signal.compare_exchange_strong(none, signal_number)) {
    wake();
  } else if (signal_number != SIGHUP) {
    // Asked twice: the user wants out now.
    end_when_no_hold(signal_number);
  }
  errno = saved_errno;
}

extern "C" void on_quit(int signal_number) { end_when_no_hold(signal_number); }

extern "C" void on_terminal_stop(int signal_number) {
  const int saved_errno = errno;
  // The shell the user returns to needs its echo and line editing.
  restore_console_modes();
  // Stopped here until SIGCONT, unless the system declines to stop a
  // process that nobody could continue (an orphaned process group).
  take_default_action(signal_number);
  set_action(signal_number, on_terminal_stop);
  if (reading_console_key()) {
    continued.store(true);
    wake();
  }
  errno = saved_errno;
}

void install(int signal_number, void (*handler)(int)) {
  struct sigaction current {};
  if (::sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) return;
  set_action(signal_number, handler);
}

}  // namespace

int wake_descriptor() noexcept {
  // Not before a question needs it: a run that never asks keeps every
  // descriptor for its files (ulimit -n).
  if (wake_fd.load() < 0) {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd >= 0) wake_fd.store(fd);
  }
  return wake_fd.load();
}

bool take_continued() noexcept { return continued.exchange(false); }

void stop_on_termination_signals() {
  for (const int signal_number : termination_signals) install(signal_number, on_termination_signal);
  install(SIGQUIT, on_quit);
  install(SIGTSTP, on_terminal_stop);
}

int stop_requested() noexcept { return stop_signal.load(); }

const char* signal_name(int signal_number) {
  switch (signal_number) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

void end_by_stop_request() { end_now(stop_signal.load()); }

StopHold::StopHold() noexcept { holds.fetch_add(1); }

StopHold::~StopHold() {
  if (holds.fetch_sub(1) != 1) return;
  if (const int pending = end_pending.exchange(0); pending != 0) end_now(pending);
}

void block_termination_signals() {
  sigset_t held;
  sigemptyset(&held);
  for (const int signal_number : termination_signals) sigaddset(&held, signal_number);
  ::pthread_sigmask(SIG_BLOCK, &held, nullptr);
}

}  // namespace morvet::platform
