#include "platform/worker_pool.h"

#include <cerrno>
#include <new>
#include <system_error>

#include "platform/platform.h"
#include "platform/termination.h"

namespace morvet::platform {

WorkerPool::WorkerPool(unsigned count) {
  try {
    threads_.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
      // Under an address-space limit each worker's stack counts against
      // it: workers stop at half of it, so that the files keep the rest.
      const AddressSpace space = address_space();
      if (space.limit != 0 && space.mapped > space.limit / 2) {
        start_error_ = ENOMEM;
        break;
      }
      threads_.emplace_back([this] { work(); });
    }
  } catch (const std::system_error& error) {
    start_error_ = error.code().value();
  } catch (const std::bad_alloc&) {
    start_error_ = ENOMEM;
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void WorkerPool::submit(std::packaged_task<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void WorkerPool::drop_queued() {
  std::lock_guard lock(mutex_);
  queue_.clear();
}

void WorkerPool::work() {
  // Workers only read; a termination signal belongs to the thread that
  // writes and knows the temporary files.
  block_termination_signals();
  for (;;) {
    std::packaged_task<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

}  // namespace morvet::platform
