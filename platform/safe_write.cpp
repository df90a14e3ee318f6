#include "platform/safe_write.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "platform/background_close.h"
#include "platform/file_stamp.h"
#include "platform/signal_cleanup.h"
#include "platform/temporaries.h"
#include "platform/termination.h"

namespace morvet::platform {
namespace {

// The "Umask:" line of /proc/self/status reads the mask without setting it;
// only where that is missing is the mask flipped and restored.
mode_t read_umask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Umask:", 0) != 0) continue;
    char* end = nullptr;
    const unsigned long mask = std::strtoul(line.c_str() + 6, &end, 8);
    if (end != line.c_str() + 6) return static_cast<mode_t>(mask & 0777);
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Temporary files a termination signal must not leave behind. The handler
// may only read what is complete, so a slot is claimed (busy), filled, and
// only then published (ready); it reads nothing else.
enum SlotState : int { slot_free, slot_busy, slot_ready };
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free flags");
// A slot: its state and the room its path is written into.
struct CleanupSlot {
  std::atomic<int>& state;
  char* path;
  std::size_t room;
};
// An export holds up to four files at once and as many kept aside; the
// rest is headroom. Room for any path.
constexpr std::size_t fixed_slot_count = 12;
constexpr std::size_t fixed_path_room = 4096;
std::atomic<int> fixed_states[fixed_slot_count] {};
char fixed_paths[fixed_slot_count][fixed_path_room];
// More, for a run that stages many files before publishing them (a block's
// tiles): set once, before any of them is used, and never freed, so that
// the signal handler may read them at any time. Each has the room its
// reservation asked for: a block's thousands of paths at 4 KiB each would
// be megabytes.
struct ExtraSlots {
  std::atomic<int>* states = nullptr;
  char* paths = nullptr;
  std::size_t count = 0;
  std::size_t room = 0;
};
std::atomic<ExtraSlots*> extra_slots {nullptr};

CleanupSlot slot_at(std::size_t index) {
  if (index < fixed_slot_count) return {fixed_states[index], fixed_paths[index], fixed_path_room};
  const ExtraSlots& extra = *extra_slots.load();
  index -= fixed_slot_count;
  return {extra.states[index], extra.paths + index * extra.room, extra.room};
}

// Every slot: the extra ones first, so that a run which reserved them keeps
// the fixed ones, with room for any path, for a path longer than it said.
template <typename Visit>
void for_each_slot(Visit visit) {
  const ExtraSlots* extra = extra_slots.load();
  const std::size_t count = fixed_slot_count + (extra != nullptr ? extra->count : 0);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t index = (i + fixed_slot_count) % count;
    if (!visit(index, slot_at(index))) return;
  }
}

int register_for_cleanup(const std::string& path) {
  int found = -1;
  for_each_slot([&](std::size_t index, CleanupSlot slot) {
    int expected = slot_free;
    if (path.size() < slot.room && slot.state.compare_exchange_strong(expected, slot_busy)) {
      std::memcpy(slot.path, path.c_str(), path.size() + 1);
      slot.state.store(slot_ready);
      found = static_cast<int>(index);
      return false;
    }
    return true;
  });
  return found;
}

// Called once the temporary file is renamed or removed, never before, so
// that a signal in between finds it registered.
void unregister_for_cleanup(SafeWrite& write) {
  if (write.cleanup_slot >= 0) slot_at(static_cast<std::size_t>(write.cleanup_slot)).state.store(slot_free);
  write.cleanup_slot = -1;
}

// An output that replaces a file keeps that file's permissions and, where
// the process may set them, its owner and group; a new output gets the
// usual mode. Failing to take over the owner is not an error.
bool set_new_file_attributes(int fd, const std::string& target, int& error) {
  struct stat existing {};
  if (::lstat(target.c_str(), &existing) != 0 || !S_ISREG(existing.st_mode)) {
    if (::fchmod(fd, static_cast<mode_t>(new_file_mode())) == 0) return true;
    error = errno;
    return false;
  }
  // The group alone may still be possible where the owner is not. Set-id
  // bits are not taken over: they mean nothing on a height-map.
  if (::fchown(fd, existing.st_uid, existing.st_gid) != 0 &&
      ::fchown(fd, static_cast<uid_t>(-1), existing.st_gid) != 0) {
    // Neither could be taken over: the output keeps the process's own.
  }
  if (::fchmod(fd, existing.st_mode & 0777) == 0) return true;
  error = errno;
  return false;
}

// A full disk often shows only when the buffered tail is flushed or the file
// is closed, so each of these results counts. The stream or descriptor is
// gone afterwards.
bool close_checked(SafeWrite& write, int& error, bool sync = false) {
  errno = 0;
  const bool buffered = write.stream != nullptr;
  const bool written = !buffered || (std::fflush(write.stream) == 0 && std::ferror(write.stream) == 0);
  int saved = errno;
  const int fd = buffered ? ::fileno(write.stream) : write.descriptor;
  // Synced on a thread of its own, the file goes to disk while the next one
  // is made. Without a descriptor or the thread, the publish syncs it.
  if (written && sync) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    write.synced = copy >= 0 && sync_in_background(copy);
    if (copy >= 0 && !write.synced) ::close(copy);
  }
  const bool closed = (buffered ? std::fclose(write.stream) : ::close(fd)) == 0;
  if (saved == 0) saved = errno;
  write.stream = nullptr;
  write.descriptor = -1;
  if (written && closed) return true;
  error = saved != 0 ? saved : EIO;
  ::unlink(write.temp_path.c_str());
  unregister_for_cleanup(write);
  return false;
}

}  // namespace

void remove_temporary_files() noexcept {
  for_each_slot([](std::size_t, CleanupSlot slot) {
    if (slot.state.load() == slot_ready) ::unlink(slot.path);
    return true;
  });
}

void reserve_temporary_file_slots(std::size_t count, const std::string& longest_target) {
  if (extra_slots.load() != nullptr || count == 0) return;
  // Kept to the end of the process: the handler may read them at any time.
  std::size_t room = 0;
  try {
    room = temporary_template(longest_target).size() + 1;
  } catch (const std::bad_alloc&) {
    return;
  }
  auto* extra = new (std::nothrow) ExtraSlots;
  if (extra == nullptr) return;
  extra->room = room;
  extra->states = new (std::nothrow) std::atomic<int>[count] {};
  extra->paths = count > SIZE_MAX / extra->room ? nullptr : new (std::nothrow) char[count * extra->room];
  if (extra->states == nullptr || extra->paths == nullptr) {
    delete[] extra->states;
    delete[] extra->paths;
    delete extra;
    return;
  }
  extra->count = count;
  extra_slots.store(extra);
}

unsigned new_file_mode() {
  // mkstemp's 0600 would make every converted tile private to its creator.
  static const mode_t mode = static_cast<mode_t>(0666 & ~read_umask());
  return mode;
}

namespace {

void safe_write_abort(SafeWrite& write);

// A stream only where the output comes piece by piece: a file written
// whole needs none of its buffering (nor the calls that set it up).
bool begin_write(const std::string& target, SafeWrite& write, int& error, bool with_stream = true) {
  // The only allocations are before anything exists on disk; running out of
  // memory there is a failed write like any other, never a thrown exception
  // that would leave an earlier staged file of a pair behind.
  std::string temp;
  try {
    temp = temporary_template(target);
    write.target_path.reserve(target.size());
  } catch (const std::bad_alloc&) {
    error = ENOMEM;
    return false;
  }
  sweep_stale_temporaries(temp.substr(0, temp.rfind('/') + 1));
  int fd = -1;
  int slot = -1;
  {
    // A signal that ends the process waits until the file is registered.
    const StopHold held;
    fd = ::mkstemp(temp.data());
    if (fd < 0) {
      error = errno;
      return false;
    }
    slot = register_for_cleanup(temp);
  }
  write.temp_path = std::move(temp);
  write.cleanup_slot = slot;
  if (!set_new_file_attributes(fd, target, error)) {
    ::close(fd);
    ::unlink(write.temp_path.c_str());
    unregister_for_cleanup(write);
    return false;
  }
  std::FILE* stream = with_stream ? ::fdopen(fd, "wb") : nullptr;
  if (with_stream && stream == nullptr) {
    error = errno;
    ::close(fd);
    ::unlink(write.temp_path.c_str());
    unregister_for_cleanup(write);
    return false;
  }
  write.stream = stream;
  write.descriptor = with_stream ? -1 : fd;
  write.target_path = target;
  return true;
}

// The regular file a rename is about to replace, held open so that the
// rename does not wait for its blocks to be freed (see background_close.h);
// -1 when there is none or it cannot be opened, and the rename waits. Only
// on ext2/3/4, where the wait was measured: elsewhere an open file that is
// replaced may cost more (NFS keeps it under a temporary name until closed).
int hold_replaced(const std::string& target) {
  struct stat status {};
  if (!descriptors_to_spare() || ::lstat(target.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return -1;
  struct statfs file_system {};
  if (::statfs(target.c_str(), &file_system) != 0 || file_system.f_type != EXT4_SUPER_MAGIC) return -1;
  return ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

bool publish(SafeWrite& write, int& error) {
  const int replaced = hold_replaced(write.target_path);
  const bool renamed = ::rename(write.temp_path.c_str(), write.target_path.c_str()) == 0;
  if (!renamed) {
    error = errno;
    ::unlink(write.temp_path.c_str());
  }
  unregister_for_cleanup(write);
  if (replaced >= 0) {
    if (renamed) {
      close_in_background(replaced);
    } else {
      ::close(replaced);
    }
  }
  return renamed;
}

// Something other than a folder is at `path`.
bool removable(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
}

bool remove_stale(const std::string& stale, bool& removed, int& error) {
  removed = false;
  if (!removable(stale)) return true;
  if (::unlink(stale.c_str()) != 0) {
    error = errno;
    return errno == ENOENT;
  }
  removed = true;
  return true;
}

// A fresh temporary name beside `path` that will keep what `path` holds
// while a publish is under way: a second link to it where the file system
// has links (the file never leaves its place), else an empty file whose
// name a rename takes over when the time comes. Registered like any
// temporary file, so that nothing stays behind.
bool keep_aside(const std::string& path, SafeWrite& kept, bool& linked, int& error) {
  linked = false;
  if (!begin_write(path, kept, error)) return false;
  std::fclose(kept.stream);
  kept.stream = nullptr;
  if (::unlink(kept.temp_path.c_str()) == 0 && ::link(path.c_str(), kept.temp_path.c_str()) == 0) {
    linked = true;
    return true;
  }
  const int fd = ::open(kept.temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  error = errno;
  unregister_for_cleanup(kept);
  return false;
}

// The kept file is no longer needed; a replaced file's last link goes
// here, so its blocks are freed on the closing thread (see hold_replaced).
void drop_kept(SafeWrite& kept) {
  const int held = hold_replaced(kept.temp_path);
  ::unlink(kept.temp_path.c_str());
  unregister_for_cleanup(kept);
  if (held >= 0) close_in_background(held);
  kept.temp_path.clear();
}

// Puts what was kept back at `path`.
void restore_kept(SafeWrite& kept, const std::string& path) {
  ::rename(kept.temp_path.c_str(), path.c_str());
  unregister_for_cleanup(kept);
  kept.temp_path.clear();
}

// Whether an unnamed file can be given its name: through /proc, since
// linking an open descriptor directly needs a privilege.
bool can_link_descriptors() {
  static const bool can = ::access("/proc/self/fd", X_OK) == 0;
  return can;
}

// Whether a file made in `folder` with mode 0666 gets new_file_mode()
// without an fchmod: the kernel takes the umask from it, unless the folder
// has a default ACL, which then takes the umask's place. Looked up once a
// folder; a folder that cannot be told gets the fchmod.
bool umask_gives_mode(const std::string& folder) {
  static std::mutex lock;
  static std::map<std::string, bool, std::less<>> known;
  const std::lock_guard hold(lock);
  if (const auto found = known.find(folder); found != known.end()) return found->second;
  const bool plain = ::getxattr(folder.c_str(), "system.posix_acl_default", nullptr, 0) < 0 &&
                     (errno == ENODATA || errno == EOPNOTSUPP);
  known.emplace(folder, plain);
  return plain;
}

// The unnamed file of a target that is not there yet, in its folder, with
// the mode a new output gets; false where there is a target or the file
// system (or the process) cannot make one, and nothing is left.
bool begin_unnamed(const std::string& target, SafeWrite& write, int& error) {
  struct stat status {};
  if (!can_link_descriptors() || ::lstat(target.c_str(), &status) == 0 || errno != ENOENT) return false;
  try {
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    write.target_path = target;
    sweep_stale_temporaries(slash == std::string::npos ? std::string() : target.substr(0, slash + 1));
    const bool plain = umask_gives_mode(folder);
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, plain ? 0666 : 0600);
    if (fd < 0) return false;
    if (!plain && ::fchmod(fd, static_cast<mode_t>(new_file_mode())) != 0) {
      error = errno;
      ::close(fd);
      return false;
    }
    write.descriptor = fd;
    write.unnamed = true;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool write_all(SafeWrite& write, BytePieces pieces, int& error) {
  for (const auto piece : pieces) {
    for (std::size_t at = 0; at < piece.size();) {
      const ssize_t put = ::write(write.descriptor, piece.data() + at, piece.size() - at);
      if (put > 0) {
        at += static_cast<std::size_t>(put);
      } else if (put < 0 && errno == EINTR) {
        continue;
      } else {
        error = put < 0 ? errno : EIO;
        safe_write_abort(write);
        return false;
      }
    }
  }
  return true;
}

// A file whose bytes are all at hand, written through its descriptor;
// unnamed where `unnamed` asks and the target is new.
bool stage(const std::string& target, BytePieces pieces, SafeWrite& write, int& error, bool sync = false,
           bool unnamed = false) {
  if (unnamed && begin_unnamed(target, write, error)) return write_all(write, pieces, error);
  if (!begin_write(target, write, error, false) || !write_all(write, pieces, error)) return false;
  return close_checked(write, error, sync);
}

// Gives an unnamed file its target's name, as a rename would a named one,
// and lets its descriptor go. A target made meanwhile by someone else is
// left as it is (EEXIST): nothing of this publish replaces it.
bool link_unnamed(SafeWrite& write, int& error) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", write.descriptor);
  const bool linked = ::linkat(AT_FDCWD, path, AT_FDCWD, write.target_path.c_str(), AT_SYMLINK_FOLLOW) == 0;
  if (!linked) error = errno;
  // Closing a descriptor whose writes all succeeded fails only on file
  // systems that report late errors there: the file is then not whole.
  const bool closed = ::close(write.descriptor) == 0;
  write.descriptor = -1;
  write.unnamed = false;
  if (linked && !closed) {
    error = errno != 0 ? errno : EIO;
    ::unlink(write.target_path.c_str());
    return false;
  }
  return linked;
}

}  // namespace

namespace {

void safe_write_abort(SafeWrite& write) {
  if (write.stream != nullptr) std::fclose(write.stream);
  if (write.descriptor >= 0) ::close(write.descriptor);
  write.stream = nullptr;
  write.descriptor = -1;
  if (!write.temp_path.empty()) ::unlink(write.temp_path.c_str());
  unregister_for_cleanup(write);
}

}  // namespace

TargetCheck check_target(const std::string& target, BytePieces pieces) {
  TargetCheck check {true, std::nullopt};
  std::size_t total = 0;
  for (const auto& piece : pieces) total += piece.size();
  struct stat status {};
  if (::lstat(target.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<std::uint64_t>(status.st_size) != total)
    return check;
  const int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // Perhaps only for want of a descriptor here and now: the writer compares.
  if (fd < 0) return {};
  // The stamp of the file as opened, before reading: a change while it is
  // read shows as a newer stamp.
  if (::fstat(fd, &status) != 0) {
    ::close(fd);
    return check;
  }
  // The whole of a file of usual size in one read, checked against the
  // pieces as they follow one another.
  const std::size_t buffer_size = std::min<std::size_t>(total, 1 << 20) + 1;
  const auto buffer = std::make_unique_for_overwrite<std::byte[]>(buffer_size);
  std::size_t piece = 0;
  std::size_t offset = 0;  // into pieces[piece]
  bool same = true;
  while (same) {
    const ssize_t got = ::read(fd, buffer.get(), buffer_size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      same = got == 0;
      break;
    }
    for (std::size_t at = 0; same && at < static_cast<std::size_t>(got);) {
      if (piece == pieces.size()) {
        same = false;  // the file grew since it was measured
        break;
      }
      const std::size_t n = std::min(static_cast<std::size_t>(got) - at, pieces[piece].size() - offset);
      same = std::memcmp(buffer.get() + at, pieces[piece].data() + offset, n) == 0;
      at += n;
      offset += n;
      if (offset == pieces[piece].size()) ++piece, offset = 0;
    }
  }
  ::close(fd);
  // Every piece met in full (empty ones need no bytes).
  while (piece < pieces.size() && pieces[piece].size() == offset) ++piece, offset = 0;
  if (same && piece == pieces.size()) check.holding = stamp_of(status);
  return check;
}

bool holds_exactly(const std::string& target, BytePieces pieces, const TargetCheck& check) {
  if (!check.compared) return check_target(target, pieces).holding.has_value();
  if (!check.holding) return false;
  struct stat status {};
  return ::lstat(target.c_str(), &status) == 0 && S_ISREG(status.st_mode) && stamp_of(status) == *check.holding;
}

FileFailure write_file_safely(const std::string& target, BytePieces pieces, const TargetCheck& check) {
  if (holds_exactly(target, pieces, check)) return {};
  SafeWrite write;
  int error = 0;
  if (!stage(target, pieces, write, error) || !publish(write, error)) return {FileError::cannot_write, error};
  return {};
}

StagedOutputs::StagedOutputs(StagedOutputs&& other) noexcept
    : files_(std::move(other.files_)),
      stale_(std::move(other.stale_)),
      durable_(other.durable_),
      link_new_(other.link_new_) {
  other.files_.clear();
  other.stale_.clear();
}

StagedOutputs& StagedOutputs::operator=(StagedOutputs&& other) noexcept {
  if (this != &other) {
    discard();
    files_ = std::move(other.files_);
    stale_ = std::move(other.stale_);
    durable_ = other.durable_;
    link_new_ = other.link_new_;
    other.files_.clear();
    other.stale_.clear();
  }
  return *this;
}

StagedOutputs::~StagedOutputs() { discard(); }

void StagedOutputs::discard() {
  for (SafeWrite& write : files_) safe_write_abort(write);
  files_.clear();
  stale_.clear();
}

FileFailure StagedOutputs::stage(const std::string& target, BytePieces pieces) {
  // Room first, so that a file on disk always has its place in the set.
  try {
    files_.emplace_back();
  } catch (const std::bad_alloc&) {
    return {FileError::cannot_write, ENOMEM};
  }
  int error = 0;
  if (morvet::platform::stage(target, pieces, files_.back(), error, durable_, link_new_ && !durable_)) return {};
  files_.pop_back();
  return {FileError::cannot_write, error};
}

FileFailure StagedOutputs::begin(const std::string& target) {
  // Room first, so that a file on disk always has its place in the set.
  try {
    files_.emplace_back();
  } catch (const std::bad_alloc&) {
    return {FileError::cannot_write, ENOMEM};
  }
  int error = 0;
  if (begin_write(target, files_.back(), error)) return {};
  files_.pop_back();
  return {FileError::cannot_write, error};
}

FileFailure StagedOutputs::append(std::span<const std::byte> bytes) {
  SafeWrite& write = files_.back();
  if (bytes.empty()) return {};
  errno = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), write.stream) == bytes.size()) return {};
  const int error = errno != 0 ? errno : EIO;
  safe_write_abort(write);
  files_.pop_back();
  return {FileError::cannot_write, error};
}

FileFailure StagedOutputs::end() {
  int error = 0;
  if (close_checked(files_.back(), error, durable_)) return {};
  files_.pop_back();
  return {FileError::cannot_write, error};
}

FileFailure StagedOutputs::remove_when_published(const std::string& path) {
  try {
    stale_.push_back(path);
  } catch (const std::bad_alloc&) {
    return {FileError::cannot_write, ENOMEM};
  }
  return {};
}

OutputsWritten StagedOutputs::publish() { return publish_with(nullptr); }

OutputsWritten StagedOutputs::publish_journaled(const std::string& name) { return publish_with(&name); }

namespace {

// What a target held before the publish, until every rename is done, so
// that a failure part way can undo the renames before it.
struct Replaced {
  SafeWrite kept;
  bool existed = false;
  bool linked = false;    // kept is a second link to what is still at the target
  bool moved = false;     // the target was renamed onto kept, its new file not yet in place
  bool renamed = false;   // the new file is at the target
};

// Undoes a publish part way: renamed targets get back what they held (or
// go, where they were new), targets moved aside come back, kept links go.
void undo_publish(std::vector<SafeWrite>& files, std::vector<Replaced>& replaced) {
  for (std::size_t i = replaced.size(); i-- > 0;) {
    Replaced& r = replaced[i];
    if ((r.renamed || r.moved) && r.existed) {
      restore_kept(r.kept, files[i].target_path);
    } else if (r.renamed) {
      ::unlink(files[i].target_path.c_str());
    } else if (!r.kept.temp_path.empty()) {
      ::unlink(r.kept.temp_path.c_str());
      unregister_for_cleanup(r.kept);
    }
  }
}

}  // namespace

OutputsWritten StagedOutputs::publish_with(const std::string* journal_name) {
  OutputsWritten written;
  // From the last look at a stop request to the last rename, no signal
  // ends the process: the targets change together or not at all.
  const StopHold hold;
  if (stop_requested() != 0) {
    discard();
    written.stopped = true;
    return written;
  }
  int error = 0;
  std::vector<Replaced> replaced;
  std::vector<SafeWrite> asides;
  const auto failed = [&](const std::string& path) {
    undo_publish(files_, replaced);
    for (std::size_t i = 0; i < asides.size(); ++i)
      if (!asides[i].temp_path.empty()) restore_kept(asides[i], stale_[i]);
    written.failure = {FileError::cannot_write, error};
    written.failed = path;
    discard();
    return written;
  };
  std::vector<JournalEntry> entries;
  try {
    replaced.resize(files_.size());
    asides.resize(stale_.size());
    written.removed.reserve(stale_.size());
    if (journal_name != nullptr) entries.resize(files_.size());
  } catch (const std::bad_alloc&) {
    error = ENOMEM;
    return failed(files_.empty() ? std::string() : files_.front().target_path);
  }
  // Each target looked at once: a folder in the way fails before anything
  // changes, and whatever else is there is kept until every rename is done.
  // One output alone needs neither: its rename finds a folder, and changes
  // everything or nothing.
  const bool several = files_.size() > 1;
  for (std::size_t i = 0; i < files_.size() && several; ++i) {
    // An unnamed file's target was not there as it was staged, just
    // before; should anything be there now, its link fails (EEXIST) and
    // the publish is undone.
    struct stat status {};
    if (files_[i].unnamed || ::lstat(files_[i].target_path.c_str(), &status) != 0) continue;
    if (S_ISDIR(status.st_mode)) {
      error = EISDIR;
      return failed(files_[i].target_path);
    }
    replaced[i].existed = true;
  }
  for (std::size_t i = 0; i < stale_.size(); ++i) {
    if (!removable(stale_[i])) continue;
    bool linked = false;
    if (!keep_aside(stale_[i], asides[i], linked, error)) return failed(stale_[i]);
    const bool moved =
        (linked ? ::unlink(stale_[i].c_str()) : ::rename(stale_[i].c_str(), asides[i].temp_path.c_str())) == 0;
    if (!moved) {
      error = errno;
      ::unlink(asides[i].temp_path.c_str());
      unregister_for_cleanup(asides[i]);
      asides[i].temp_path.clear();
      return failed(stale_[i]);
    }
  }
  for (std::size_t i = 0; i < files_.size(); ++i) {
    Replaced& r = replaced[i];
    if (r.existed && !keep_aside(files_[i].target_path, r.kept, r.linked, error)) return failed(files_[i].target_path);
  }
  Journal journal;
  if (journal_name != nullptr) {
    try {
      for (std::size_t i = 0; i < files_.size(); ++i)
        entries[i] = {files_[i].temp_path, files_[i].target_path, replaced[i].kept.temp_path, files_[i].synced};
    } catch (const std::bad_alloc&) {
      error = ENOMEM;
      return failed(files_.front().target_path);
    }
    if (!write_journal(*journal_name, entries, journal, error)) return failed(files_.front().target_path);
  }
  for (std::size_t i = 0; i < files_.size(); ++i) {
    SafeWrite& write = files_[i];
    Replaced& r = replaced[i];
    if (!r.kept.temp_path.empty() && !r.linked) {
      if (::rename(write.target_path.c_str(), r.kept.temp_path.c_str()) != 0) {
        error = errno;
        remove_journal(journal);
        return failed(write.target_path);
      }
      r.moved = true;
    }
    if (write.unnamed) {
      if (!link_unnamed(write, error)) {
        remove_journal(journal);
        return failed(write.target_path);
      }
      r.renamed = true;
      continue;
    }
    // Of several, a target there is kept (and freed by drop_kept), and one
    // that was not has nothing to hold.
    const int held_open = several ? -1 : hold_replaced(write.target_path);
    if (::rename(write.temp_path.c_str(), write.target_path.c_str()) != 0) {
      error = errno;
      if (held_open >= 0) ::close(held_open);
      remove_journal(journal);
      return failed(write.target_path);
    }
    r.renamed = true;
    unregister_for_cleanup(write);
    write.temp_path.clear();
    if (held_open >= 0) close_in_background(held_open);
  }
  remove_journal(journal);
  for (Replaced& r : replaced)
    if (!r.kept.temp_path.empty()) drop_kept(r.kept);
  for (std::size_t i = 0; i < asides.size(); ++i) {
    if (asides[i].temp_path.empty()) continue;
    drop_kept(asides[i]);
    // Room was made for every stale file before the first rename.
    written.removed.push_back(stale_[i]);
  }
  files_.clear();
  stale_.clear();
  return written;
}

OutputsWritten write_outputs_safely(const Outputs& outputs) {
  OutputsWritten written;
  if (stop_requested() != 0) {
    written.stopped = true;
    return written;
  }
  const auto fail = [&](const FileFailure& failure, const std::string& path) {
    written.failure = failure;
    written.failed = path;
    return written;
  };
  try {
    written.removed.reserve(outputs.sides.size());
  } catch (const std::bad_alloc&) {
    return fail({FileError::cannot_write, ENOMEM}, outputs.main.path);
  }
  const auto writes = [](const SideOutput& side) { return side.rule == SideRule::write; };
  const auto holds = [](const OutputFile& file) { return holds_exactly(file.path, file.pieces, file.there); };
  if (holds(outputs.main) && std::all_of(outputs.sides.begin(), outputs.sides.end(), [&](const SideOutput& side) {
        return !writes(side) || holds(side.file);
      })) {
    // Outputs already as they should be may still have stale files beside them.
    for (const SideOutput& side : outputs.sides) {
      int error = 0;
      bool removed = false;
      if (side.rule != SideRule::remove_stale) continue;
      if (!remove_stale(side.file.path, removed, error)) return fail({FileError::cannot_write, error}, side.file.path);
      if (removed) written.removed.push_back(side.file.path);
    }
    return written;
  }
  StagedOutputs staged;
  staged.link_new_files();
  if (const FileFailure failure = staged.stage(outputs.main.path, outputs.main.pieces))
    return fail(failure, outputs.main.path);
  for (const SideOutput& side : outputs.sides) {
    if (writes(side)) {
      if (const FileFailure failure = staged.stage(side.file.path, side.file.pieces))
        return fail(failure, side.file.path);
    } else if (side.rule == SideRule::remove_stale) {
      if (const FileFailure noted = staged.remove_when_published(side.file.path))
        return fail(noted, outputs.main.path);
    }
  }
  return staged.publish();
}

}  // namespace morvet::platform
