#include "driver/batch.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/safe_write.h"

namespace morvet {
namespace {

enum class EntryProblem { none, too_short, too_long, leaves_layer };

// Whether `path`, made of the layer folder and an entry, still lies inside
// the folder once "." and ".." are resolved as text (symlinks stay as they are).
bool inside_layer(const std::string& layer_folder, const std::string& path) {
  const std::string normal = std::filesystem::path(path).lexically_normal().string();
  return normal.size() > layer_folder.size() && normal.compare(0, layer_folder.size(), layer_folder) == 0 &&
         normal[layer_folder.size()] == '/';
}

// Entries the loop cannot form paths for, or whose paths climb out of the
// layer folder, are refused one by one before anything is read.
EntryProblem entry_problem(const ConversionSettings& settings, const std::string& entry) {
  if (entry.size() < 3) return EntryProblem::too_short;
  if (settings.layer_folder.size() + entry.size() > max_path_length) return EntryProblem::too_long;
  // The output differs from the source only in its last three characters,
  // which can turn a trailing ".." into a name: both are checked.
  const std::string source = settings.layer_folder + entry;
  const std::string output = source.substr(0, source.size() - 3) + "png";
  if (!inside_layer(settings.layer_folder, source) || !inside_layer(settings.layer_folder, output))
    return EntryProblem::leaves_layer;
  return EntryProblem::none;
}

void report_unusable_entry(EntryProblem problem, const std::string& entry) {
  switch (problem) {
    case EntryProblem::none: break;
    case EntryProblem::too_short:
      std::printf("error: entry '%s' is too short to name an output\n", entry.c_str());
      break;
    case EntryProblem::too_long:
      std::printf("error: path of entry '%s' is longer than %zu characters\n", entry.c_str(), max_path_length);
      break;
    case EntryProblem::leaves_layer:
      std::printf("error: entry '%s' leaves the layer folder\n", entry.c_str());
      break;
  }
}

// Two entries whose paths agree but for the last three characters read or
// write each other's files (a tile, its PNG, the side file), so a later one
// must not be read ahead of an earlier one's writes.
std::string shared_files_key(const std::string& entry) {
  return std::filesystem::path(entry.substr(0, entry.size() - 3)).lexically_normal().string();
}

// A fixed set of threads taking tasks in the order they were queued: as many
// of those asked for as the system lets the process start.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned count) {
    try {
      threads_.reserve(count);
      for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
    } catch (const std::system_error& error) {
      start_error_ = error.code().value();
    } catch (const std::bad_alloc&) {
      start_error_ = ENOMEM;
    }
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Tasks not yet started are dropped; running ones finish first.
  ~WorkerPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      queue_.clear();
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  unsigned started() const { return static_cast<unsigned>(threads_.size()); }
  // Why the rest could not be started (an errno), 0 when all were.
  int start_error() const { return start_error_; }

  void submit(std::packaged_task<PreparedEntry()> task) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
    }
    wake_.notify_one();
  }

 private:
  void work() {
    // Workers only read; a termination signal belongs to the thread that
    // writes and knows the temporary files.
    platform::block_termination_signals();
    for (;;) {
      std::packaged_task<PreparedEntry()> task;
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

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<PreparedEntry()>> queue_;
  bool stopping_ = false;
  int start_error_ = 0;
  std::vector<std::thread> threads_;
};

// Hands entries to the workers ahead of the main thread, at most two per
// worker, and gives their results back in entry order.
class ReadAhead {
 public:
  ReadAhead(const ConversionSettings& settings, const RunState& state, const FileSet& files,
            const std::vector<bool>& convert, unsigned jobs)
      : settings_(settings), state_(state), files_(files), convert_(convert), pool_(jobs) {
    window_ = 2 * std::size_t {pool_.started()};
  }

  unsigned workers() const { return pool_.started(); }
  int start_error() const { return pool_.start_error(); }

  // The next entry to convert. fill() always reaches it: nothing before it
  // is in flight any more, so nothing can hold it back.
  PreparedEntry take() {
    fill();
    std::future<PreparedEntry> result = std::move(in_flight_.front());
    in_flight_.pop_front();
    return result.get();
  }

  // The main thread is done with the entry; later entries sharing its files
  // may now be read.
  void done(std::size_t index) {
    const auto found = busy_keys_.find(keys_[index]);
    if (found != busy_keys_.end() && --found->second == 0) busy_keys_.erase(found);
  }

 private:
  void fill() {
    while (next_ < files_.size() && in_flight_.size() < window_) {
      if (!convert_[next_]) {
        ++next_;
        continue;
      }
      if (keys_.size() <= next_) keys_.resize(files_.size());
      keys_[next_] = shared_files_key(files_[next_]);
      if (busy_keys_.contains(keys_[next_])) return;
      ++busy_keys_[keys_[next_]];
      const std::string& entry = files_[next_];
      // An output that is there and will be kept needs no conversion; should
      // that change by the time the entry is finished, it is converted then.
      const bool kept = !settings_.dry_run && state_.overwrite_answer == OverwriteAnswer::keep_all &&
                        platform::path_kind(output_path(settings_, entry)) != platform::PathKind::none;
      std::packaged_task<PreparedEntry()> task(
          [this, &entry, kept] { return prepare_entry(settings_, entry, !kept); });
      in_flight_.push_back(task.get_future());
      pool_.submit(std::move(task));
      ++next_;
    }
  }

  const ConversionSettings& settings_;
  const RunState& state_;
  const FileSet& files_;
  const std::vector<bool>& convert_;
  std::size_t window_ = 0;
  std::size_t next_ = 0;
  std::vector<std::string> keys_;
  std::unordered_map<std::string, int> busy_keys_;
  std::deque<std::future<PreparedEntry>> in_flight_;
  WorkerPool pool_;  // last: its threads stop before the members they use go
};

// Workers for -jN; none when not a single one can be started, and then the
// main thread converts everything itself. A shortfall is told at -v.
void start_read_ahead(std::optional<ReadAhead>& read_ahead, const ConversionSettings& settings, const RunState& state,
                      const FileSet& files, const std::vector<bool>& convert, unsigned jobs) {
  int error = 0;
  try {
    read_ahead.emplace(settings, state, files, convert, jobs);
    error = read_ahead->start_error();
  } catch (const std::bad_alloc&) {
    error = ENOMEM;
  }
  const unsigned started = read_ahead ? read_ahead->workers() : 0;
  if (started < jobs && settings.verbosity >= 1) {
    if (started == 0)
      std::printf("warning: no worker thread could be started (%s), converting one file at a time\n",
                  std::strerror(error));
    else
      std::printf("warning: only %u of %u worker threads could be started (%s), converting with %u\n", started, jobs,
                  std::strerror(error), started);
  }
  if (started == 0) read_ahead.reset();
}

}  // namespace

void run_conversions(RunState& state, const ConversionSettings& settings, const FileSet& files,
                     const std::vector<bool>& selected, unsigned jobs) {
  // Which entries get converted is known up front, so workers can run ahead;
  // the lines about the others still come where those entries stand.
  std::vector<EntryProblem> problems(files.size(), EntryProblem::none);
  std::vector<bool> convert(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (selected[i]) problems[i] = entry_problem(settings, files[i]);
    convert[i] = selected[i] && problems[i] == EntryProblem::none;
  }
  std::optional<ReadAhead> read_ahead;
  if (jobs > 1) start_read_ahead(read_ahead, settings, state, files, convert, jobs);
  for (std::size_t i = 0; i < files.size() && !state.cancelled; ++i) {
    const std::string& entry = files[i];
    if (!selected[i]) {
      if (settings.verbosity >= 2) std::printf("filtered out '%s'\n", entry.c_str());
      continue;
    }
    if (!convert[i]) {
      report_unusable_entry(problems[i], entry);
      state.exit_status = -1;
      continue;
    }
    // One at a time, an entry is converted only once its output is to be
    // written, so a kept output costs no conversion.
    PreparedEntry prepared = read_ahead ? read_ahead->take() : prepare_entry(settings, entry, false);
    finish_entry(state, settings, entry, prepared);
    if (read_ahead) read_ahead->done(i);
  }
}

}  // namespace morvet
