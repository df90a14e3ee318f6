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
// The export holds two files at once; the rest is headroom.
CleanupSlot cleanup_slots[8];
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
// is closed, so each of these results counts. The stream is gone afterwards.
bool close_checked(SafeWrite& write, int& error) {
  errno = 0;
  const bool written = std::fflush(write.stream) == 0 && std::ferror(write.stream) == 0;
  int saved = errno;
  const bool closed = std::fclose(write.stream) == 0;
  if (saved == 0) saved = errno;
  write.stream = nullptr;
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

bool begin_write(const std::string& target, SafeWrite& write, int& error) {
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
  std::FILE* stream = ::fdopen(fd, "wb");
  if (stream == nullptr) {
    error = errno;
    ::close(fd);
    ::unlink(write.temp_path.c_str());
    unregister_for_cleanup(write);
    return false;
  }
  write.stream = stream;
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

bool publish_pair(SafeWrite& first, SafeWrite& second, int& error, std::string& failed) {
  for (SafeWrite* write : {&first, &second}) {
    struct stat status {};
    if (::lstat(write->target_path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      error = EISDIR;
      failed = write->target_path;
      safe_write_abort(first);
      safe_write_abort(second);
      return false;
    }
  }
  if (!publish(first, error)) {
    failed = first.target_path;
    safe_write_abort(second);
    return false;
  }
  if (!publish(second, error)) {
    failed = second.target_path;
    ::unlink(first.target_path.c_str());
    return false;
  }
  return true;
}

// Something other than a folder is at `path`.
bool removable(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
}

bool publish_removing(SafeWrite& write, const std::string& stale, bool& removed, int& error, std::string& failed) {
  removed = false;
  if (!removable(stale)) {
    failed = write.target_path;
    return publish(write, error);
  }
  // Moved aside over a fresh temporary name, so a signal before the end
  // removes it like any temporary file. Each step that fails leaves nothing.
  SafeWrite aside;
  bool moved = begin_write(stale, aside, error) && close_checked(aside, error);
  if (moved && ::rename(stale.c_str(), aside.temp_path.c_str()) != 0) {
    error = errno;
    safe_write_abort(aside);
    moved = false;
  }
  if (!moved) {
    failed = stale;
    safe_write_abort(write);
    return false;
  }
  if (!publish(write, error)) {
    ::rename(aside.temp_path.c_str(), stale.c_str());
    unregister_for_cleanup(aside);
    failed = write.target_path;
    return false;
  }
  safe_write_abort(aside);
  removed = true;
  return true;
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

bool stage(const std::string& target, BytePieces pieces, SafeWrite& write, int& error) {
  if (!begin_write(target, write, error)) return false;
  for (const auto piece : pieces) {
    if (piece.empty()) continue;
    errno = 0;
    if (std::fwrite(piece.data(), 1, piece.size(), write.stream) != piece.size()) {
      error = errno != 0 ? errno : EIO;
      safe_write_abort(write);
      return false;
    }
  }
  return close_checked(write, error);
}


}  // namespace

void safe_write_abort(SafeWrite& write) {
  if (write.stream != nullptr) std::fclose(write.stream);
  write.stream = nullptr;
  if (!write.temp_path.empty()) ::unlink(write.temp_path.c_str());
  unregister_for_cleanup(write);
}

namespace {

FileStamp stamp_of(const struct stat& status) {
  const auto nanoseconds = [](const struct timespec& time) {
    return std::int64_t {time.tv_sec} * 1000000000 + time.tv_nsec;
  };
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
          static_cast<std::int64_t>(status.st_size), nanoseconds(status.st_mtim), nanoseconds(status.st_ctim)};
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
  if (!begin_write(target, write, error)) return {FileError::cannot_write, error};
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
  const StopHold hold;
  if (stop_requested() != 0) {
    safe_write_abort(main);
    safe_write_abort(side);
    written.stopped = true;
    return written;
  }
  int error = 0;
  bool done = true;
  if (rule == SideRule::write) {
    done = publish_pair(main, side, error, written.failed);
  } else if (rule == SideRule::remove_stale) {
    done = publish_removing(main, side_path, written.stale_removed, error, written.failed);
  } else {
    written.failed = main.target_path;
    done = publish(main, error);
  }
  if (done) {
    written.failed.clear();
  } else {
    written.failure = {FileError::cannot_write, error};
  }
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
  const OutputFile& main = outputs.main;
  const OutputFile& side = outputs.side;
  const bool pair = outputs.side_rule == SideRule::write;
  if (stop_requested() != 0) {
    written.stopped = true;
    return written;
  }
  const bool main_unchanged = holds_exactly(main.path, main.pieces, main.there);
  if (outputs.side_rule == SideRule::none && main_unchanged) return written;
  if (main_unchanged && (!pair || holds_exactly(side.path, side.pieces, side.there))) {
    if (pair) return written;
    // A PNG already as it should be may still have a stale file beside it.
    int error = 0;
    if (!remove_stale(side.path, written.stale_removed, error)) {
      written.failure = {FileError::cannot_write, error};
      written.failed = side.path;
    }
    return written;
  }
  SafeWrite first;
  SafeWrite second;
  int error = 0;
  if (!stage(main.path, main.pieces, first, error)) {
    written.failure = {FileError::cannot_write, error};
    written.failed = main.path;
    return written;
  }
  if (pair && !stage(side.path, side.pieces, second, error)) {
    safe_write_abort(first);
    written.failure = {FileError::cannot_write, error};
    written.failed = side.path;
    return written;
  }
  return publish_staged(first, outputs.side_rule, second, side.path);
}

}  // namespace morvet::platform
