#include "platform/platform.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/file_stamp.h"
#include "platform/signal_cleanup.h"
#include "platform/termination.h"

namespace morvet::platform {
namespace {

// The terminal whose key is being read and the modes to give back to it. The
// modes are complete before the descriptor is published, so the termination
// handler reads nothing half-written.
std::atomic<int> console_in_raw_mode {-1};
termios console_saved_modes {};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the descriptor");

}  // namespace

void restore_console_modes() noexcept {
  const int console = console_in_raw_mode.load();
  if (console >= 0) ::tcsetattr(console, TCSANOW, &console_saved_modes);
}

bool reading_console_key() noexcept { return console_in_raw_mode.load() >= 0; }

std::optional<std::string> absolute_path(std::string_view path, std::size_t max_length) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(path), error);
  if (error) return std::nullopt;
  std::string text = absolute.lexically_normal().string();
  if (text.empty() || text.size() > max_length) return std::nullopt;
  return text;
}

PathKind path_kind(const std::string& path) {
  // lstat: a rename into place replaces a symlink itself,
  // so a link (even a dangling one, or one to a folder) is an existing file
  // that the user is asked about.
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return PathKind::none;
  return S_ISDIR(status.st_mode) ? PathKind::directory : PathKind::file;
}

namespace {

// Folders already resolved for the paths of one call, so that files side by
// side cost one resolution.
using ResolvedFolders = std::vector<std::pair<std::string, std::string>>;

// The resolved folder of `path` plus its last name; the path lexically
// normalised when its folder does not resolve.
std::string place_of(const std::string& path, ResolvedFolders& resolved_folders) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto known = std::find_if(resolved_folders.begin(), resolved_folders.end(),
                            [&](const auto& pair) { return pair.first == folder; });
  if (known == resolved_folders.end()) {
    // Empty when the folder does not resolve.
    char* resolved = ::realpath(folder.c_str(), nullptr);
    std::string place = resolved == nullptr ? std::string() : std::string(resolved);
    std::free(resolved);
    if (!place.empty() && place.back() != '/') place += '/';
    known = resolved_folders.emplace(resolved_folders.end(), folder, std::move(place));
  }
  return known->second.empty() ? std::filesystem::path(path).lexically_normal().string() : known->second + name;
}

void add_identities(const std::string& path, ResolvedFolders& resolved_folders,
                    std::vector<std::string>& identities) {
  // A link is followed by hand, so that one whose target does not exist yet
  // still names the place an earlier entry may create.
  std::string at = path;
  for (int hop = 0; hop < 40; ++hop) {
    const std::string place = place_of(at, resolved_folders);
    identities.push_back("place:" + place);
    struct stat status {};
    if (::lstat(at.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) break;
    std::string target(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : 4095) + 1, '\0');
    const ssize_t length = ::readlink(at.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<std::size_t>(length) >= target.size()) break;
    target.resize(static_cast<std::size_t>(length));
    at = target.front() == '/' ? target : place.substr(0, place.rfind('/') + 1) + target;
  }
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0)
    identities.push_back("inode:" + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino));
}

}  // namespace

std::vector<std::string> file_identities(std::span<const std::string> paths) {
  std::vector<std::string> identities;
  ResolvedFolders resolved_folders;
  for (const std::string& path : paths) add_identities(path, resolved_folders, identities);
  return identities;
}

FileStamp stamp_of(const struct stat& status) {
  const auto nanoseconds = [](const struct timespec& time) {
    return std::int64_t {time.tv_sec} * 1000000000 + time.tv_nsec;
  };
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
          static_cast<std::int64_t>(status.st_size), nanoseconds(status.st_mtim), nanoseconds(status.st_ctim)};
}

std::optional<FileStamp> file_stamp(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return stamp_of(status);
}

namespace {

// The regular file at `path`, open, with its size and stamp in `file`; -1
// with its failure there otherwise.
int open_regular(const std::string& path, FileBytes& file) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer that may
  // never come. It changes nothing for the regular files that get read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    file.failure = {FileError::cannot_open, errno};
    // A socket cannot be opened at all (ENXIO), and a device may refuse too:
    // what is there is told before why it would not open.
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode))
      file.failure = {FileError::not_regular};
    return -1;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) file.failure = {FileError::cannot_open, errno};
  else if (S_ISDIR(status.st_mode)) file.failure = {FileError::cannot_open, EISDIR};
  else if (!S_ISREG(status.st_mode)) file.failure = {FileError::not_regular};
  if (file.failure) {
    ::close(fd);
    return -1;
  }
  file.size = static_cast<std::uint64_t>(status.st_size);
  file.stamp = stamp_of(status);
  return fd;
}

}  // namespace

FileBytes read_file(const std::string& path, std::uint64_t limit, bool whole_or_nothing) {
  FileBytes file;
  int error = 0;
  const int fd = open_regular(path, file);
  if (fd < 0) return file;
  if (whole_or_nothing && file.size > limit) {
    ::close(fd);
    file.more = true;
    return file;
  }
  // Reading one byte past the limit tells whether the file goes on.
  const std::uint64_t most = limit + 1;
  const std::uint64_t size = file.size;
  std::uint64_t next = size + 1;
  std::size_t used = 0;
  while (error == 0) {
    if (used == file.bytes.size()) {
      if (used >= most) break;
      try {
        file.bytes.resize(static_cast<std::size_t>(next < most ? next : most));
      } catch (const std::bad_alloc&) {
        error = ENOMEM;
        break;
      }
      next = 2 * static_cast<std::uint64_t>(file.bytes.size());
    }
    const ssize_t got = ::read(fd, file.bytes.data() + used, file.bytes.size() - used);
    if (got == 0) break;
    if (got > 0) used += static_cast<std::size_t>(got);
    else if (errno != EINTR) error = errno;
  }
  ::close(fd);
  if (error != 0) {
    file.bytes = {};
    file.failure = {FileError::cannot_open, error};
    return file;
  }
  file.more = used > limit;
  file.bytes.resize(file.more ? static_cast<std::size_t>(limit) : used);
  return file;
}


FileBytes read_file_parts(const std::string& path, std::span<const FilePart> parts) {
  FileBytes file;
  const int fd = open_regular(path, file);
  if (fd < 0) return file;
  std::uint64_t total = 0;
  for (const FilePart& part : parts) total += part.length;
  try {
    file.bytes.resize(static_cast<std::size_t>(total));
  } catch (const std::bad_alloc&) {
    ::close(fd);
    file.failure = {FileError::cannot_open, ENOMEM};
    return file;
  }
  std::size_t used = 0;
  for (const FilePart& part : parts) {
    std::uint64_t done = 0;
    while (done < part.length) {
      const ssize_t got = ::pread(fd, file.bytes.data() + used, static_cast<std::size_t>(part.length - done),
                                  static_cast<off_t>(part.offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        file.failure = {FileError::cannot_open, errno};
        ::close(fd);
        file.bytes = {};
        return file;
      }
      if (got == 0) break;
      done += static_cast<std::uint64_t>(got);
      used += static_cast<std::size_t>(got);
    }
  }
  ::close(fd);
  file.bytes.resize(used);
  return file;
}

std::string file_failure_message(const FileFailure& failure, const std::string& path) {
  const std::string number = std::to_string(failure.error);
  switch (failure.code) {
    case FileError::none: break;
    case FileError::cannot_open: return "unable to open file " + path + ", error " + number;
    case FileError::not_regular: return "file " + path + " is not a regular file";
    case FileError::cannot_read: return "unable to read file " + path + ", error " + number;
    case FileError::cannot_write: return "unable to write file " + path + ", error " + number;
  }
  return {};
}

std::uint64_t memory_limit() {
  std::uint64_t limit = 0;
  const auto lower = [&limit](std::uint64_t bytes) {
    if (bytes > 0) limit = limit == 0 ? bytes : std::min(limit, bytes);
  };
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && page_size > 0) lower(static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size));
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit current {};
    if (::getrlimit(resource, &current) == 0 && current.rlim_cur != RLIM_INFINITY) lower(current.rlim_cur);
  }
  const auto text = [](const FileBytes& file) {
    return std::string_view(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size());
  };
  const FileBytes mountinfo = read_file("/proc/self/mountinfo", std::uint64_t {1} << 20);
  const FileBytes cgroups = read_file("/proc/self/cgroup", std::uint64_t {1} << 16);
  lower(cgroup_memory_limit(text(mountinfo), text(cgroups)));
  return limit;
}

AddressSpace address_space() {
  AddressSpace space;
  rlimit current {};
  if (::getrlimit(RLIMIT_AS, &current) == 0 && current.rlim_cur != RLIM_INFINITY) space.limit = current.rlim_cur;
  // The first field of /proc/self/statm: the whole mapped size, in pages.
  const FileBytes statm = read_file("/proc/self/statm", 64);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  std::uint64_t pages = 0;
  for (const std::uint8_t c : statm.bytes) {
    if (c < '0' || c > '9') break;
    pages = pages * 10 + (c - '0');
  }
  if (page_size > 0) space.mapped = pages * static_cast<std::uint64_t>(page_size);
  return space;
}

bool address_space_to_spare(std::size_t bytes) {
  void* const probe = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (probe == MAP_FAILED) return false;
  ::munmap(probe, bytes);
  return true;
}

void keep_freed_memory() {
  // Below these sizes blocks come from the heap and the heap is not trimmed;
  // 32 MiB is the largest threshold the allocator accepts.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 128 << 20);
  // One heap for all threads: a heap of a worker's own keeps the free top
  // of its largest file (up to 64 MiB a worker) where release_freed_memory
  // cannot reach, so -jN would end up holding N times what -j1 does. Rows
  // are allocated a few hundred at a time, so the threads hardly meet.
  ::mallopt(M_ARENA_MAX, 1);
}

void release_freed_memory() { ::malloc_trim(0); }

void release_pages(void* begin, std::size_t size) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto first = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(begin) + size) / page * page;
  // Only advice: where the system declines, the pages merely stay.
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}

unsigned processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  const unsigned count = std::thread::hardware_concurrency();
  return count > 0 ? count : 1;
}

std::optional<int> open_console() {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  termios mode {};
  if (::tcgetattr(fd, &mode) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return fd;
}

namespace {

// Waits for the key or for a wake-up; what ended the wait.
ConsoleKey wait_for_key(int console) {
  const int wake = wake_descriptor();
  for (;;) {
    if (stop_requested() != 0) return {ConsoleKey::Kind::stop_requested};
    if (take_continued()) return {ConsoleKey::Kind::continued};
    pollfd ready[2] = {{console, POLLIN, 0}, {wake, POLLIN, 0}};
    // Not forever: a sanitizer's runtime may hold a signal back until the
    // next call it intercepts, and without a wake descriptor a stop that
    // comes just before the wait would not end it.
    if (::poll(ready, 2, 250) < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (ready[1].revents != 0) {
      std::uint64_t count = 0;
      while (::read(wake, &count, sizeof count) > 0) {
      }
      continue;
    }
    if (ready[0].revents == 0) continue;
    unsigned char key = 0;
    ssize_t got = 0;
    do {
      got = ::read(console, &key, 1);
    } while (got < 0 && errno == EINTR);
    if (got != 1) return {};
    return {ConsoleKey::Kind::key, key};
  }
}

// tcsetattr from a background process group stops it (SIGTTOU) until the
// shell brings it back; that wait may end in EINTR.
bool set_modes(int console, const termios& modes) {
  int result = 0;
  do {
    result = ::tcsetattr(console, TCSANOW, &modes);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

}  // namespace

ConsoleKey read_console_key(int console) {
  termios saved {};
  if (::tcgetattr(console, &saved) != 0) return {};
  termios raw = saved;
  // ISIG off so that Ctrl-C arrives as the key 3 the prompt answers to;
  // ICRNL off so that Enter arrives as 13.
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG);
  raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  console_saved_modes = saved;
  console_in_raw_mode.store(console);
  // A continuation from before this question is not one to ask again for.
  take_continued();
  if (!set_modes(console, raw)) {
    console_in_raw_mode.store(-1);
    return {};
  }
  const ConsoleKey key = wait_for_key(console);
  set_modes(console, saved);
  // Only now: a signal in between finds the modes to give back either way.
  console_in_raw_mode.store(-1);
  return key;
}

void close_console(int console) { ::close(console); }

bool query_counter_frequency(double& frequency) {
  using period = std::chrono::steady_clock::period;
  frequency = static_cast<double>(period::den) / static_cast<double>(period::num);
  return frequency > 0.0;
}

std::int64_t query_counter() {
  return static_cast<std::int64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace morvet::platform
