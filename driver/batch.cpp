#include "driver/batch.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include "platform/platform.h"
#include "platform/termination.h"
#include "platform/worker_pool.h"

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
EntryProblem entry_problem(const JobSettings& settings, const std::string& entry) {
  if (entry.size() < 3) return EntryProblem::too_short;
  if (settings.layer_folder.size() + entry.size() > max_path_length) return EntryProblem::too_long;
  // The output differs from the source only in its last three characters,
  // which can turn a trailing ".." into a name: both are checked.
  const std::string source = settings.layer_folder + entry;
  const std::string output = output_path(settings, entry);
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

// A later entry that shares any of the entry's files (entry_files), however
// spelled (".." segments, symlinked folders, links to the file, hard links),
// must not be read ahead of an earlier one's writes.
std::vector<std::string> shared_files_keys(const JobSettings& settings, const std::string& entry) {
  std::vector<std::string> keys = platform::file_identities(entry_files(settings, entry));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// Reading ahead stops once the entries in flight are estimated to hold this
// much, unless nothing else is in flight: room for dozens of ordinary tiles
// at once, while images that inflate to hundreds of megabytes each are
// converted one after another, as with -j1.
constexpr std::uint64_t read_ahead_budget_cap = std::uint64_t {512} << 20;

// At most a quarter of what the process may hold: a -jN run under a memory
// limit must not fail an entry that -j1 converts.
std::uint64_t read_ahead_budget() {
  const std::uint64_t limit = platform::memory_limit();
  return limit == 0 ? read_ahead_budget_cap : std::min(read_ahead_budget_cap, limit / 4);
}

// An entry estimated at this much or more gives back what it freed once it is
// done; smaller ones leave their memory to the next entry of the same size.
constexpr std::uint64_t large_entry_bytes = std::uint64_t {64} << 20;

// Hands entries to the workers ahead of the main thread, at most two per
// worker and within the memory budget, and gives their results back in
// entry order.
class ReadAhead {
 public:
  ReadAhead(const ConversionSettings& settings, const RunState& state, const FileSet& files,
            const std::vector<bool>& convert, unsigned jobs)
      : settings_(settings), state_(state), files_(files), convert_(convert), budget_(read_ahead_budget()),
        pool_(jobs) {
    window_ = 2 * std::size_t {pool_.started()};
  }

  unsigned workers() const { return pool_.started(); }
  int start_error() const { return pool_.start_error(); }

  // Entry `index`, the next to convert. fill() always reaches it: nothing
  // before it is in flight any more, so nothing can hold it back. Should not
  // even its bookkeeping find memory, it is read here, as one at a time.
  EntryJob take(std::size_t index) {
    fill();
    if (in_flight_.empty() || in_flight_.front().index != index) {
      if (next_ <= index) {
        next_ = index + 1;
        next_bytes_.reset();
      }
      return start_entry_job(settings_.job, files_[index], false);
    }
    InFlight head = std::move(in_flight_.front());
    in_flight_.pop_front();
    taken_bytes_ = head.bytes;
    taken_ = true;
    return head.result.get();
  }

  // The main thread is done with the entry; later entries sharing its files
  // may now be read.
  void done(std::size_t index) {
    bytes_in_flight_ -= taken_bytes_;
    if (taken_bytes_ >= large_entry_bytes) release_pending_ = true;
    taken_bytes_ = 0;
    if (!std::exchange(taken_, false)) return;
    release_keys(keys_[index], keys_[index].size());
  }

  // Lets go of everything read ahead once the running tasks are over, so that
  // the entry at `index` can be read again with nothing else held, as with
  // -j1. Reading ahead goes on after it.
  void drop_all(std::size_t index) {
    pool_.drop_queued();
    for (InFlight& entry : in_flight_) entry.result.wait();
    in_flight_.clear();
    busy_keys_.clear();
    bytes_in_flight_ = 0;
    taken_bytes_ = 0;
    taken_ = false;
    next_ = index + 1;
    next_bytes_.reset();
    platform::release_freed_memory();
  }

 private:
  struct InFlight {
    std::size_t index;
    std::uint64_t bytes;
    std::future<EntryJob> result;
  };

  void fill() {
    // The large entry just finished is gone by now, the rows its worker freed
    // included.
    if (std::exchange(release_pending_, false)) platform::release_freed_memory();
    // Reading ahead only saves time: an allocation it cannot make leaves the
    // rest to later calls, or to the main thread.
    try {
      while (next_ < files_.size() && in_flight_.size() < window_) {
        if (!convert_[next_]) {
          ++next_;
          continue;
        }
        if (keys_.size() <= next_) keys_.resize(files_.size());
        // Named anew each time: the files may have changed since an entry held
        // back here was last looked at.
        keys_[next_] = shared_files_keys(settings_.job, files_[next_]);
        for (const std::string& key : keys_[next_])
          if (busy_keys_.contains(key)) return;
        if (!next_bytes_) next_bytes_ = estimated_job_bytes(settings_.job, files_[next_]);
        // Past the budget only an entry with nothing else in flight starts,
        // so a large one is converted alone.
        if (!in_flight_.empty() && bytes_in_flight_ + *next_bytes_ > budget_) return;
        submit(next_, *next_bytes_);
        ++next_;
        next_bytes_.reset();
      }
    } catch (const std::bad_alloc&) {
    }
  }

  // The first `count` of the keys are no longer busy for this entry.
  void release_keys(const std::vector<std::string>& keys, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const auto found = busy_keys_.find(keys[i]);
      if (found != busy_keys_.end() && --found->second == 0) busy_keys_.erase(found);
    }
  }

  // Either the entry is in flight and counted, or nothing has changed.
  void submit(std::size_t index, std::uint64_t bytes) {
    const std::string& entry = files_[index];
    // An output that is there and will be kept needs no conversion; should
    // that change by the time the entry is finished, it is converted then.
    const bool kept = !settings_.job.dry_run && state_.standing_answer == StandingAnswer::keep_all &&
                      platform::path_kind(output_path(settings_.job, entry)) != platform::PathKind::none;
    // An entry past the budget has nothing else in flight, so converting it
    // ahead gains nothing: the worker only reads it and the main thread
    // converts it where -j1 does, so that what does not fit fails there too.
    const bool convert = !kept && bytes <= budget_;
    std::packaged_task<EntryJob()> task(
        [this, &entry, convert] { return start_entry_job(settings_.job, entry, convert); });
    const std::vector<std::string>& keys = keys_[index];
    std::size_t counted = 0;
    try {
      for (; counted < keys.size(); ++counted) ++busy_keys_[keys[counted]];
      in_flight_.push_back({index, bytes, task.get_future()});
      try {
        pool_.submit(std::packaged_task<void()>([task = std::move(task)]() mutable { task(); }));
      } catch (...) {
        in_flight_.pop_back();
        throw;
      }
    } catch (...) {
      release_keys(keys, counted);
      throw;
    }
    bytes_in_flight_ += bytes;
  }

  const ConversionSettings& settings_;
  const RunState& state_;
  const FileSet& files_;
  const std::vector<bool>& convert_;
  const std::uint64_t budget_;
  std::size_t window_ = 0;
  std::size_t next_ = 0;
  std::optional<std::uint64_t> next_bytes_;  // estimate for entry next_, read once
  std::vector<std::vector<std::string>> keys_;
  std::unordered_map<std::string, int> busy_keys_;
  std::deque<InFlight> in_flight_;
  std::uint64_t bytes_in_flight_ = 0;  // of the entries in flight and the one taken
  std::uint64_t taken_bytes_ = 0;
  bool taken_ = false;  // the entry being finished came from a worker
  bool release_pending_ = false;
  platform::WorkerPool pool_;  // last: its threads stop before the members they use go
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
    if (selected[i]) problems[i] = entry_problem(settings.job, files[i]);
    convert[i] = selected[i] && problems[i] == EntryProblem::none;
  }
  std::optional<ReadAhead> read_ahead;
  if (jobs > 1) start_read_ahead(read_ahead, settings, state, files, convert, jobs);
  state.entries = files.size();
  // A stop request is noticed between entries and while an entry waits; the
  // entry it interrupts is not counted as done.
  for (std::size_t i = 0; i < files.size() && !state.cancelled && platform::stop_requested() == 0;
       state.entries_done = ++i) {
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
    EntryJob job = read_ahead ? read_ahead->take(i) : start_entry_job(settings.job, entry, false);
    if (platform::stop_requested() != 0) break;
    // Next to other entries in flight an entry may lack memory or file
    // descriptors that it has alone: it is read again as -j1 reads it, so
    // that every -jN prints and writes what -j1 does.
    if (read_ahead && ran_short_of_resources(job)) {
      job = EntryOutOfMemory {};
      read_ahead->drop_all(i);
      job = start_entry_job(settings.job, entry, false);
    }
    // So are its outputs, should they find no descriptor to be written with.
    const auto alone = [&] { read_ahead->drop_all(i); };
    finish_entry(state, settings, entry, job, read_ahead ? alone : std::function<void()> {});
    if (read_ahead) read_ahead->done(i);
    if (state.interrupted) break;
  }
}

}  // namespace morvet
