#include "platform/background_close.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <new>

namespace morvet::platform {
namespace {

// Enough to cover a closer that falls behind now and then; a steady backlog
// means closing is the bottleneck, and then the caller may as well wait.
constexpr std::size_t queue_bound = 64;
// Held descriptors take at most a sixteenth of what the process may open,
// and none below this many.
constexpr rlim_t fewest_open_files = 256;

// How many descriptors may wait for the closer, from the open-file limit
// at first use.
std::size_t held_most() {
  static const std::size_t most = [] {
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < fewest_open_files) return std::size_t {0};
    return limit.rlim_cur == RLIM_INFINITY ? queue_bound : std::min<std::size_t>(queue_bound, limit.rlim_cur / 16);
  }();
  return most;
}

// Closing needs next to no stack; a small one keeps the thread cheap under
// `ulimit -v`.
constexpr std::size_t closer_stack_bytes = 64 * 1024;

struct Closer {
  std::mutex mutex;
  std::condition_variable queued;
  std::array<int, queue_bound> ring{};
  std::size_t first = 0;
  std::size_t count = 0;
  enum class State { not_started, running, unavailable } state = State::not_started;
};

// Never destroyed: the thread may still wait on it while static objects are
// torn down at exit. Null when there was no memory for it.
Closer* closer() {
  static Closer* const instance = new (std::nothrow) Closer;
  return instance;
}

extern "C" void* close_queued(void*) {
  Closer& c = *closer();
  for (;;) {
    int fd = -1;
    {
      std::unique_lock lock(c.mutex);
      c.queued.wait(lock, [&] { return c.count > 0; });
      fd = c.ring[c.first];
      c.first = (c.first + 1) % queue_bound;
      --c.count;
    }
    ::close(fd);
  }
  return nullptr;
}

// Termination signals stay with the thread that writes, which removes the
// temporary files; the closer inherits a mask that blocks every signal.
bool start_closer() {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  bool started = pthread_attr_setstacksize(&attributes, closer_stack_bytes) == 0 &&
                 pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0;
  if (started) {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t thread;
    started = pthread_create(&thread, &attributes, close_queued, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  pthread_attr_destroy(&attributes);
  return started;
}

}  // namespace

bool descriptors_to_spare() { return held_most() > 0; }

void close_in_background(int fd) {
  Closer* const found = closer();
  if (found != nullptr) {
    Closer& c = *found;
    std::lock_guard lock(c.mutex);
    if (c.state == Closer::State::not_started)
      c.state = start_closer() ? Closer::State::running : Closer::State::unavailable;
    if (c.state == Closer::State::running && c.count < held_most()) {
      c.ring[(c.first + c.count) % queue_bound] = fd;
      ++c.count;
      c.queued.notify_one();
      return;
    }
  }
  ::close(fd);
}

}  // namespace morvet::platform
