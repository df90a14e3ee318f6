// Preloaded into the tool by tests: /proc/self/mountinfo and
// /proc/self/cgroup open the files of those names in the folder that
// MORVET_TEST_PROC_SELF names, so that the tool sees a cgroup hierarchy the
// test made up (with its limits in files of the test's own).
#include <dlfcn.h>
#include <fcntl.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using OpenFunction = int (*)(const char*, int, ...);

// The path to open instead of `path`, or `path` itself.
std::string redirected(const char* path) {
  const char* folder = std::getenv("MORVET_TEST_PROC_SELF");
  for (const char* name : {"mountinfo", "cgroup"})
    if (folder != nullptr && std::strcmp(path, (std::string("/proc/self/") + name).c_str()) == 0)
      return std::string(folder) + "/" + name;
  return path;
}

int open_redirected(const char* symbol, const char* path, int flags, va_list arguments) {
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
  const auto real = reinterpret_cast<OpenFunction>(::dlsym(RTLD_NEXT, symbol));
  return real(redirected(path).c_str(), flags, mode);
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const int fd = open_redirected("open", path, flags, arguments);
  va_end(arguments);
  return fd;
}

int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const int fd = open_redirected("open64", path, flags, arguments);
  va_end(arguments);
  return fd;
}

}  // extern "C"
