#include "driver/batch.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/safe_write.h"

namespace morvet {
namespace {

enum class EntryProblem { none, too_short, too_long, leaves_layer, name_too_short };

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
  // The three characters replaced must belong to the file's own name, or the
  // output lands in another folder (/05/000000/ab would give /05/000000png).
  if (entry.find('/', entry.size() - 3) != std::string::npos) return EntryProblem::name_too_short;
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
    case EntryProblem::name_too_short:
      std::printf("error: entry '%s' ends in a file name too short to name an output\n", entry.c_str());
      break;
  }
}

// What the files an entry reads or writes are: its source, its output and
// the side file of whichever is the PNG. A later entry that shares any of
// them, however spelled (".." segments, symlinked folders, links to the
// file, hard links), must not be read ahead of an earlier one's writes.
std::vector<std::string> shared_files_keys(const ConversionSettings& settings, const std::string& entry) {
  const std::string source = settings.layer_folder + entry;
  const std::string output = output_path(settings, entry);
  std::vector<std::string> keys;
  for (const std::string& file : {source, output, metadata_side_path(is_png_path(entry) ? source : output)}) {
    std::vector<std::string> identities = platform::file_identities(file);
    keys.insert(keys.end(), identities.begin(), identities.end());
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// A fixed set of threads taking tasks in the order they were queued.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned count) {
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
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
  std::vector<std::thread> threads_;
};

// Hands entries to the workers ahead of the main thread, at most `window`
// at a time, and gives their results back in entry order.
class ReadAhead {
 public:
  ReadAhead(const ConversionSettings& settings, const RunState& state, const FileSet& files,
            const std::vector<bool>& convert, unsigned jobs)
      : settings_(settings), state_(state), files_(files), convert_(convert), window_(2 * jobs), pool_(jobs) {}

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
    for (const std::string& key : keys_[index]) {
      const auto found = busy_keys_.find(key);
      if (found != busy_keys_.end() && --found->second == 0) busy_keys_.erase(found);
    }
  }

 private:
  void fill() {
    while (next_ < files_.size() && in_flight_.size() < window_) {
      if (!convert_[next_]) {
        ++next_;
        continue;
      }
      if (keys_.size() <= next_) keys_.resize(files_.size());
      // Named anew each time: the files may have changed since an entry held
      // back here was last looked at.
      keys_[next_] = shared_files_keys(settings_, files_[next_]);
      for (const std::string& key : keys_[next_])
        if (busy_keys_.contains(key)) return;
      for (const std::string& key : keys_[next_]) ++busy_keys_[key];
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
  std::size_t window_;
  std::size_t next_ = 0;
  std::vector<std::vector<std::string>> keys_;
  std::unordered_map<std::string, int> busy_keys_;
  std::deque<std::future<PreparedEntry>> in_flight_;
  WorkerPool pool_;  // last: its threads stop before the members they use go
};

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
  if (jobs > 1) read_ahead.emplace(settings, state, files, convert, jobs);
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
