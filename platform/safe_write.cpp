#include "platform/safe_write.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace morvet::platform {
namespace {

// Permissions a plain fopen would have given the output: 0666 less the umask.
// mkstemp's 0600 would make every converted tile private to its creator.
mode_t new_file_mode() {
  static const mode_t mode = [] {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

std::string temp_template(const std::string& target) {
  const std::size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // Keeps the name below the usual 255-byte limit of one path component.
  if (base.size() > 200) base.resize(200);
  return folder + "." + base + ".morvet-XXXXXX";
}

}  // namespace

bool safe_write_begin(const std::string& target, SafeWrite& write, int& error) {
  std::string temp = temp_template(target);
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    error = errno;
    return false;
  }
  if (::fchmod(fd, new_file_mode()) != 0) {
    error = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return false;
  }
  std::FILE* stream = ::fdopen(fd, "wb");
  if (stream == nullptr) {
    error = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return false;
  }
  write.stream = stream;
  write.temp_path = std::move(temp);
  write.target_path = target;
  return true;
}

bool safe_write_commit(SafeWrite& write, int& error) {
  errno = 0;
  // A full disk often shows only when the buffered tail is flushed or the
  // file is closed, so each of these results counts.
  const bool written = std::fflush(write.stream) == 0 && std::ferror(write.stream) == 0;
  int saved = errno;
  const bool closed = std::fclose(write.stream) == 0;
  if (saved == 0) saved = errno;
  write.stream = nullptr;
  if (!written || !closed) {
    error = saved != 0 ? saved : EIO;
    ::unlink(write.temp_path.c_str());
    return false;
  }
  if (::rename(write.temp_path.c_str(), write.target_path.c_str()) != 0) {
    error = errno;
    ::unlink(write.temp_path.c_str());
    return false;
  }
  return true;
}

void safe_write_abort(SafeWrite& write) {
  if (write.stream != nullptr) std::fclose(write.stream);
  write.stream = nullptr;
  if (!write.temp_path.empty()) ::unlink(write.temp_path.c_str());
}

bool write_file_safely(const std::string& target,
                       std::span<const std::span<const std::byte>> pieces, int& error) {
  SafeWrite write;
  if (!safe_write_begin(target, write, error)) return false;
  for (const auto piece : pieces) {
    if (piece.empty()) continue;
    if (std::fwrite(piece.data(), 1, piece.size(), write.stream) != piece.size()) {
      error = errno != 0 ? errno : EIO;
      safe_write_abort(write);
      return false;
    }
  }
  return safe_write_commit(write, error);
}

}  // namespace morvet::platform
