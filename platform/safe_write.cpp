#include "platform/safe_write.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>

#include "platform/background_close.h"
#include "platform/file_stamp.h"
#include "platform/signal_cleanup.h"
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
struct CleanupSlot {
  std::atomic<int> state {slot_free};
  char path[4096];
};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free flags");
// An export holds up to four files at once and as many stale ones moved
// aside; the rest is headroom.
CleanupSlot cleanup_slots[12];
// More, for a run that stages many files before publishing them (a block's
// tiles): set once, before any of them is used, and never freed, so that
// the signal handler may read them at any time.
std::atomic<CleanupSlot*> extra_slots {nullptr};
std::atomic<std::size_t> extra_slot_count {0};

// Every slot: the fixed ones, then the extra ones.
template <typename Visit>
void for_each_slot(Visit visit) {
  for (CleanupSlot& slot : cleanup_slots)
    if (!visit(slot)) return;
  CleanupSlot* extra = extra_slots.load();
  const std::size_t count = extra_slot_count.load();
  for (std::size_t i = 0; extra != nullptr && i < count; ++i)
    if (!visit(extra[i])) return;
}

int register_for_cleanup(const std::string& path) {
  if (path.size() >= sizeof CleanupSlot::path) return -1;
  int index = 0;
  int found = -1;
  for_each_slot([&](CleanupSlot& slot) {
    int expected = slot_free;
    if (slot.state.compare_exchange_strong(expected, slot_busy)) {
      std::memcpy(slot.path, path.c_str(), path.size() + 1);
      slot.state.store(slot_ready);
      found = index;
      return false;
    }
    ++index;
    return true;
  });
  return found;
}

CleanupSlot& slot_at(int index) {
  const auto fixed = static_cast<int>(std::size(cleanup_slots));
  return index < fixed ? cleanup_slots[index] : extra_slots.load()[index - fixed];
}

// Called once the temporary file is renamed or removed, never before, so
// that a signal in between finds it registered.
void unregister_for_cleanup(SafeWrite& write) {
  if (write.cleanup_slot >= 0) slot_at(write.cleanup_slot).state.store(slot_free);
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

std::string temp_template(const std::string& target) {
  const std::size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // Keeps the name below the usual 255-byte limit of one path component.
  if (base.size() > 200) base.resize(200);
  return folder + "." + base + ".morvet-XXXXXX";
}

// A full disk often shows only when the buffered tail is flushed or the file
// is closed, so each of these results counts. The stream or descriptor is
// gone afterwards.
bool close_checked(SafeWrite& write, int& error) {
  errno = 0;
  bool written = true;
  bool closed = true;
  int saved = 0;
  if (write.stream != nullptr) {
    written = std::fflush(write.stream) == 0 && std::ferror(write.stream) == 0;
    saved = errno;
    closed = std::fclose(write.stream) == 0;
  } else {
    closed = ::close(write.descriptor) == 0;
  }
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
  for_each_slot([](CleanupSlot& slot) {
    if (slot.state.load() == slot_ready) ::unlink(slot.path);
    return true;
  });
}

void reserve_temporary_file_slots(std::size_t count) {
  if (extra_slots.load() != nullptr || count == 0) return;
  // Kept to the end of the process: the handler may read them at any time.
  CleanupSlot* slots = new (std::nothrow) CleanupSlot[count];
  if (slots == nullptr) return;
  extra_slot_count.store(count);
  extra_slots.store(slots);
}

unsigned new_file_mode() {
  // mkstemp's 0600 would make every converted tile private to its creator.
  static const mode_t mode = static_cast<mode_t>(0666 & ~read_umask());
  return mode;
}

void safe_write_abort(SafeWrite& write);

namespace {

// A stream only where the output comes piece by piece: a file written
// whole needs none of its buffering (nor the calls that set it up).
bool begin_write(const std::string& target, SafeWrite& write, int& error, bool with_stream) {
  // The only allocations are before anything exists on disk; running out of
  // memory there is a failed write like any other, never a thrown exception
  // that would leave an earlier staged file of a pair behind.
  std::string temp;
  try {
    temp = temp_template(target);
    write.target_path.reserve(target.size());
  } catch (const std::bad_alloc&) {
    error = ENOMEM;
    return false;
  }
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
// `known` is what an lstat of the target found just before, if anything
// was looked up (nullptr: nothing there).
int hold_replaced(const std::string& target, const struct stat* known) {
  struct stat status {};
  if (known == nullptr && ::lstat(target.c_str(), &status) == 0) known = &status;
  if (!descriptors_to_spare() || known == nullptr || !S_ISREG(known->st_mode)) return -1;
  struct statfs file_system {};
  if (::statfs(target.c_str(), &file_system) != 0 || file_system.f_type != EXT4_SUPER_MAGIC) return -1;
  return ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

bool publish(SafeWrite& write, int& error, const struct stat* known = nullptr) {
  const int replaced = hold_replaced(write.target_path, known);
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


// A stale file moved over a fresh temporary name of its own, so that a
// signal before the end removes it like any temporary file. Each step that
// fails leaves nothing.
bool move_aside(const std::string& stale, SafeWrite& aside, int& error) {
  if (!begin_write(stale, aside, error, false) || !close_checked(aside, error)) return false;
  if (::rename(stale.c_str(), aside.temp_path.c_str()) == 0) return true;
  error = errno;
  safe_write_abort(aside);
  return false;
}

void move_back(const std::string& stale, SafeWrite& aside) {
  ::rename(aside.temp_path.c_str(), stale.c_str());
  unregister_for_cleanup(aside);
  aside.temp_path.clear();
}

// The staged files published as one change, the stale files removed with
// them; on failure the staged files are gone, those already renamed
// included, and the stale ones are back.
bool publish_set(std::span<SafeWrite* const> staged, std::span<const std::string> stale,
                 std::vector<std::string>& removed, int& error, std::string& failed) {
  const auto abort_from = [&](std::size_t first) {
    for (std::size_t i = first; i < staged.size(); ++i) safe_write_abort(*staged[i]);
  };
  std::vector<SafeWrite> asides;
  // What is at each target now: a folder fails the whole set, a regular
  // file is held open across its rename.
  std::vector<struct stat> targets;
  std::vector<bool> there;
  try {
    asides.resize(stale.size());
    removed.reserve(stale.size());
    targets.resize(staged.size());
    there.resize(staged.size());
  } catch (const std::bad_alloc&) {
    error = ENOMEM;
    failed = staged.empty() ? std::string() : staged.front()->target_path;
    abort_from(0);
    return false;
  }
  const auto restore = [&] {
    for (std::size_t i = 0; i < stale.size(); ++i)
      if (!asides[i].temp_path.empty()) move_back(stale[i], asides[i]);
  };
  for (std::size_t i = 0; i < staged.size(); ++i) {
    there[i] = ::lstat(staged[i]->target_path.c_str(), &targets[i]) == 0;
    if (!there[i] || !S_ISDIR(targets[i].st_mode)) continue;
    error = EISDIR;
    failed = staged[i]->target_path;
    abort_from(0);
    return false;
  }
  for (std::size_t i = 0; i < stale.size(); ++i) {
    if (!removable(stale[i]) || move_aside(stale[i], asides[i], error)) continue;
    failed = stale[i];
    restore();
    abort_from(0);
    return false;
  }
  for (std::size_t i = 0; i < staged.size(); ++i) {
    if (publish(*staged[i], error, there[i] ? &targets[i] : nullptr)) continue;
    failed = staged[i]->target_path;
    for (std::size_t j = 0; j < i; ++j) ::unlink(staged[j]->target_path.c_str());
    abort_from(i + 1);
    restore();
    return false;
  }
  for (std::size_t i = 0; i < stale.size(); ++i) {
    if (asides[i].temp_path.empty()) continue;
    safe_write_abort(asides[i]);
    removed.push_back(stale[i]);
  }
  return true;
}

// Outputs that stay as they are may still have stale files beside them.
bool remove_stale_files(std::span<const std::string> stale, std::vector<std::string>& removed, int& error,
                        std::string& failed) {
  removed.reserve(stale.size());
  for (const std::string& path : stale) {
    if (!removable(path)) continue;
    if (::unlink(path.c_str()) == 0) {
      removed.push_back(path);
    } else if (errno != ENOENT) {
      error = errno;
      failed = path;
      return false;
    }
  }
  return true;
}

bool stage(const std::string& target, BytePieces pieces, SafeWrite& write, int& error) {
  if (!begin_write(target, write, error, false)) return false;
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
  return close_checked(write, error);
}


}  // namespace

void safe_write_abort(SafeWrite& write) {
  if (write.stream != nullptr) std::fclose(write.stream);
  if (write.descriptor >= 0) ::close(write.descriptor);
  write.stream = nullptr;
  write.descriptor = -1;
  if (!write.temp_path.empty()) ::unlink(write.temp_path.c_str());
  unregister_for_cleanup(write);
}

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

FileFailure safe_write_stage(const std::string& target, BytePieces pieces, SafeWrite& write) {
  int error = 0;
  if (!stage(target, pieces, write, error)) return {FileError::cannot_write, error};
  return {};
}

FileFailure write_file_safely(const std::string& target, BytePieces pieces, const TargetCheck& check) {
  if (holds_exactly(target, pieces, check)) return {};
  SafeWrite write;
  int error = 0;
  if (!stage(target, pieces, write, error) || !publish(write, error)) return {FileError::cannot_write, error};
  return {};
}

FileFailure safe_write_open(const std::string& target, SafeWrite& write) {
  int error = 0;
  if (!begin_write(target, write, error, true)) return {FileError::cannot_write, error};
  return {};
}

FileFailure safe_write_append(SafeWrite& write, std::span<const std::byte> bytes) {
  if (bytes.empty()) return {};
  errno = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), write.stream) == bytes.size()) return {};
  const int error = errno != 0 ? errno : EIO;
  safe_write_abort(write);
  return {FileError::cannot_write, error};
}

FileFailure safe_write_close(SafeWrite& write) {
  int error = 0;
  if (!close_checked(write, error)) return {FileError::cannot_write, error};
  return {};
}

OutputsWritten publish_staged(SafeWrite& main, SideRule rule, SafeWrite& side, const std::string& side_path) {
  OutputsWritten written;
  SafeWrite* const staged[] = {&main, &side};
  const std::span<SafeWrite* const> writes(staged, rule == SideRule::write ? 2 : 1);
  const std::span<const std::string> stale(&side_path, rule == SideRule::remove_stale ? 1 : 0);
  const StopHold hold;
  if (stop_requested() != 0) {
    safe_write_abort(main);
    safe_write_abort(side);
    written.stopped = true;
    return written;
  }
  int error = 0;
  if (!publish_set(writes, stale, written.removed, error, written.failed))
    written.failure = {FileError::cannot_write, error};
  return written;
}

OutputsWritten publish_staged_files(std::span<SafeWrite> writes) {
  OutputsWritten written;
  const auto abort_from = [&](std::size_t first) {
    for (std::size_t i = first; i < writes.size(); ++i) safe_write_abort(writes[i]);
  };
  const StopHold hold;
  if (stop_requested() != 0) {
    abort_from(0);
    written.stopped = true;
    return written;
  }
  for (const SafeWrite& write : writes) {
    struct stat status {};
    if (::lstat(write.target_path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      written.failure = {FileError::cannot_write, EISDIR};
      written.failed = write.target_path;
      abort_from(0);
      return written;
    }
  }
  for (std::size_t i = 0; i < writes.size(); ++i) {
    int error = 0;
    const std::string target = writes[i].target_path;
    if (!publish(writes[i], error)) {
      written.failure = {FileError::cannot_write, error};
      written.failed = target;
      abort_from(i + 1);
      return written;
    }
  }
  return written;
}

OutputsWritten write_outputs_safely(const Outputs& outputs) {
  OutputsWritten written;
  if (stop_requested() != 0) {
    written.stopped = true;
    return written;
  }
  std::vector<const OutputFile*> files {&outputs.main};
  std::vector<std::string> stale;
  for (const SideOutput& side : outputs.sides) {
    if (side.rule == SideRule::write) files.push_back(&side.file);
    if (side.rule == SideRule::remove_stale) stale.push_back(side.file.path);
  }
  int error = 0;
  const bool unchanged = std::all_of(files.begin(), files.end(), [](const OutputFile* file) {
    return holds_exactly(file->path, file->pieces, file->there);
  });
  if (unchanged) {
    if (!remove_stale_files(stale, written.removed, error, written.failed))
      written.failure = {FileError::cannot_write, error};
    return written;
  }
  // Nothing is on disk yet: running out of memory here stages nothing.
  std::vector<SafeWrite> writes(files.size());
  std::vector<SafeWrite*> staged;
  staged.reserve(files.size());
  const auto abort_staged = [&] {
    for (SafeWrite* write : staged) safe_write_abort(*write);
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (stage(files[i]->path, files[i]->pieces, writes[i], error)) {
      staged.push_back(&writes[i]);
      continue;
    }
    abort_staged();
    written.failure = {FileError::cannot_write, error};
    written.failed = files[i]->path;
    return written;
  }
  const StopHold hold;
  if (stop_requested() != 0) {
    abort_staged();
    written.stopped = true;
    return written;
  }
  if (!publish_set(staged, stale, written.removed, error, written.failed))
    written.failure = {FileError::cannot_write, error};
  return written;
}

}  // namespace morvet::platform
