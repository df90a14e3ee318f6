#include "platform/background_close.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <new>

namespace morvet::platform {
namespace {

// Enough to cover a closer that falls behind now and then; a steady backlog
// means closing is the bottleneck, and then the caller may as well wait.
constexpr std::size_t queue_bound = 64;
// Descriptors waiting in the queue take at most a sixteenth of what the
// process may open, and as many again those held for a sync; none below
// this many.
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

struct Job {
  int fd = -1;
  bool sync = false;
};

struct Closer {
  std::mutex mutex;
  std::condition_variable queued;
  std::condition_variable drained;
  std::array<Job, queue_bound> ring{};
  std::size_t first = 0;
  std::size_t count = 0;
  // Syncs queued or under way.
  std::size_t syncing = 0;
  // The first failed sync since wait_for_syncs last looked.
  int sync_error = 0;
  enum class State { not_started, running, unavailable } state = State::not_started;
};

// Never destroyed: the thread may still wait on it while static objects are
// torn down at exit. Null when there was no memory for it.
Closer* closer() {
  static Closer* const instance = new (std::nothrow) Closer;
  return instance;
}

// Syncs the files the thread holds and closes them. Their writing began as
// each came, so the first fdatasync mostly waits for one journal commit that
// takes in the others' blocks too, and the rest find little left to do.
void sync_held(Closer& c, std::array<int, queue_bound>& held, std::size_t& count) {
  int failed = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (::fdatasync(held[i]) != 0 && failed == 0) failed = errno;
    ::close(held[i]);
  }
  const std::lock_guard lock(c.mutex);
  if (c.sync_error == 0) c.sync_error = failed;
  c.syncing -= count;
  count = 0;
  if (c.syncing == 0) c.drained.notify_all();
}

extern "C" void* close_queued(void*) {
  Closer& c = *closer();
  // Files to sync, held open until the queue runs dry or this is full.
  std::array<int, queue_bound> held {};
  std::size_t held_count = 0;
  for (;;) {
    Job job;
    {
      std::unique_lock lock(c.mutex);
      if (c.count == 0 && held_count > 0) {
        lock.unlock();
        sync_held(c, held, held_count);
        continue;
      }
      c.queued.wait(lock, [&] { return c.count > 0; });
      job = c.ring[c.first];
      c.first = (c.first + 1) % queue_bound;
      --c.count;
    }
    if (!job.sync) {
      ::close(job.fd);
      continue;
    }
    // Its writing to disk starts now; the sync that waits for it comes
    // once the files behind it are on their way too.
    ::sync_file_range(job.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    held[held_count++] = job.fd;
    if (held_count == held_most()) sync_held(c, held, held_count);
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

// Queues `job` for the thread, starting it on first use; false when it
// cannot take one more.
bool hand_over(Job job) {
  Closer* const found = closer();
  if (found == nullptr) return false;
  Closer& c = *found;
  const std::lock_guard lock(c.mutex);
  if (c.state == Closer::State::not_started)
    c.state = start_closer() ? Closer::State::running : Closer::State::unavailable;
  if (c.state != Closer::State::running || c.count >= held_most()) return false;
  c.ring[(c.first + c.count) % queue_bound] = job;
  ++c.count;
  if (job.sync) ++c.syncing;
  c.queued.notify_one();
  return true;
}

}  // namespace

bool descriptors_to_spare() { return held_most() > 0; }

void close_in_background(int fd) {
  if (!hand_over({fd, false})) ::close(fd);
}

bool sync_in_background(int fd) { return hand_over({fd, true}); }

int wait_for_syncs() {
  Closer* const found = closer();
  if (found == nullptr) return 0;
  std::unique_lock lock(found->mutex);
  found->drained.wait(lock, [&] { return found->syncing == 0; });
  const int failed = found->sync_error;
  found->sync_error = 0;
  return failed;
}

}  // namespace morvet::platform
