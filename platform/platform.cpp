#include "platform/platform.h"

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <new>
#include <system_error>
#include <thread>

namespace morvet::platform {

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

FileBytes read_file(const std::string& path, std::uint64_t limit) {
  FileBytes file;
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer that may
  // never come. It changes nothing for the regular files that get read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    file.error = errno;
    return file;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) file.error = errno;
  else if (S_ISDIR(status.st_mode)) file.error = EISDIR;
  else if (!S_ISREG(status.st_mode)) file.not_regular = true;
  if (file.failed()) {
    ::close(fd);
    return file;
  }
  // Reading one byte past the limit tells whether the file goes on.
  const std::uint64_t most = limit + 1;
  std::uint64_t next = static_cast<std::uint64_t>(status.st_size) + 1;
  std::size_t used = 0;
  while (file.error == 0) {
    if (used == file.bytes.size()) {
      if (used >= most) break;
      try {
        file.bytes.resize(static_cast<std::size_t>(next < most ? next : most));
      } catch (const std::bad_alloc&) {
        file.error = ENOMEM;
        break;
      }
      next = 2 * static_cast<std::uint64_t>(file.bytes.size());
    }
    const ssize_t got = ::read(fd, file.bytes.data() + used, file.bytes.size() - used);
    if (got == 0) break;
    if (got > 0) used += static_cast<std::size_t>(got);
    else if (errno != EINTR) file.error = errno;
  }
  ::close(fd);
  if (file.error != 0) {
    file.bytes = {};
    return file;
  }
  file.more = used > limit;
  file.bytes.resize(file.more ? static_cast<std::size_t>(limit) : used);
  return file;
}

void keep_freed_memory() {
  // Below these sizes blocks come from the heap and the heap is not trimmed;
  // 32 MiB is the largest threshold the allocator accepts.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 128 << 20);
}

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

std::optional<int> read_console_key(int console) {
  termios saved {};
  if (::tcgetattr(console, &saved) != 0) return std::nullopt;
  termios raw = saved;
  // ISIG off so that Ctrl-C arrives as the key 3 the prompt answers to;
  // ICRNL off so that Enter arrives as 13.
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG);
  raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(console, TCSANOW, &raw) != 0) return std::nullopt;
  unsigned char key = 0;
  ssize_t got = 0;
  do {
    got = ::read(console, &key, 1);
  } while (got < 0 && errno == EINTR);
  ::tcsetattr(console, TCSANOW, &saved);
  if (got != 1) return std::nullopt;
  return static_cast<int>(key);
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
