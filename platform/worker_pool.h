// The one set of worker threads of a run: the batch reads and converts
// entries ahead on it, a split decodes the tiles of a row on it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace morvet::platform {

// A fixed set of threads taking tasks in the order they were queued: as many
// of those asked for as the system lets the process start. Workers only
// read and convert; termination signals stay with the thread that writes.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned count);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Tasks not yet started are dropped; running ones finish first.
  ~WorkerPool();

  unsigned started() const { return static_cast<unsigned>(threads_.size()); }
  // Why the rest could not be started (an errno), 0 when all were.
  int start_error() const { return start_error_; }

  // May throw std::bad_alloc; the task is then dropped unrun.
  void submit(std::packaged_task<void()> task);

  // Tasks not yet started are dropped: their futures are ready at once.
  void drop_queued();

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<void()>> queue_;
  bool stopping_ = false;
  int start_error_ = 0;
  std::vector<std::thread> threads_;
};

// Runs task(0) .. task(count - 1) on the calling thread and as many of the
// pool's workers (none without a pool) as there are tasks for, and returns
// once every one has run. An exception a task throws (an allocation that
// failed) stops the rest and is thrown again here once every thread is done
// with them, as it would be on one thread. A worker that cannot be handed
// its share leaves it to the others.
template <typename Task>
void run_at_once(WorkerPool* pool, std::size_t count, const Task& task) {
  std::atomic<std::size_t> next {0};
  std::mutex failure_lock;
  std::exception_ptr failure;
  const auto work = [&] {
    try {
      for (std::size_t i = next++; i < count; i = next++) task(i);
    } catch (...) {
      const std::lock_guard lock(failure_lock);
      if (!failure) failure = std::current_exception();
      next = count;
    }
  };
  std::vector<std::future<void>> helpers;
  const std::size_t wanted = pool == nullptr || count == 0 ? 0 : std::min<std::size_t>(pool->started(), count - 1);
  try {
    helpers.reserve(wanted);
    for (std::size_t t = 0; t < wanted; ++t) {
      std::packaged_task<void()> helper(work);
      helpers.push_back(helper.get_future());
      pool->submit(std::move(helper));
    }
  } catch (const std::bad_alloc&) {
  }
  work();
  for (std::future<void>& helper : helpers) helper.wait();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace morvet::platform
