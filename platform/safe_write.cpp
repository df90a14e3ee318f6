#include "platform/safe_write.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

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
  return false;
}

}  // namespace

unsigned new_file_mode() {
  // mkstemp's 0600 would make every converted tile private to its creator.
  static const mode_t mode = static_cast<mode_t>(0666 & ~read_umask());
  return mode;
}

bool safe_write_begin(const std::string& target, SafeWrite& write, int& error) {
  std::string temp = temp_template(target);
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    error = errno;
    return false;
  }
  if (::fchmod(fd, static_cast<mode_t>(new_file_mode())) != 0) {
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

bool safe_write_publish(SafeWrite& write, int& error) {
  if (::rename(write.temp_path.c_str(), write.target_path.c_str()) != 0) {
    error = errno;
    ::unlink(write.temp_path.c_str());
    return false;
  }
  return true;
}

bool safe_write_publish_pair(SafeWrite& first, SafeWrite& second, int& error, std::string& failed) {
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
  if (!safe_write_publish(first, error)) {
    failed = first.target_path;
    safe_write_abort(second);
    return false;
  }
  if (!safe_write_publish(second, error)) {
    failed = second.target_path;
    ::unlink(first.target_path.c_str());
    return false;
  }
  return true;
}

bool safe_write_commit(SafeWrite& write, int& error) {
  return close_checked(write, error) && safe_write_publish(write, error);
}

void safe_write_abort(SafeWrite& write) {
  if (write.stream != nullptr) std::fclose(write.stream);
  write.stream = nullptr;
  if (!write.temp_path.empty()) ::unlink(write.temp_path.c_str());
}

bool safe_write_stage(const std::string& target, BytePieces pieces, SafeWrite& write, int& error) {
  if (!safe_write_begin(target, write, error)) return false;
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

bool write_file_safely(const std::string& target, BytePieces pieces, int& error) {
  SafeWrite write;
  return safe_write_stage(target, pieces, write, error) && safe_write_publish(write, error);
}

}  // namespace morvet::platform
