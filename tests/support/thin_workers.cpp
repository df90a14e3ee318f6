// Preloaded into the tool by tests: an allocation of 1 MiB or more fails on
// every thread but the main one, as when the entries the workers hold have
// taken the memory. The main thread keeps its memory, as it would once those
// entries are let go.
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

extern "C" {

void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);

namespace {

constexpr std::size_t large = std::size_t {1} << 20;

bool withheld(std::size_t size) {
  if (size < large || ::gettid() == ::getpid()) return false;
  errno = ENOMEM;
  return true;
}

}  // namespace

void* malloc(std::size_t size) { return withheld(size) ? nullptr : __libc_malloc(size); }

void* calloc(std::size_t count, std::size_t size) {
  const bool overflows = size != 0 && count > static_cast<std::size_t>(-1) / size;
  return !overflows && withheld(count * size) ? nullptr : __libc_calloc(count, size);
}

}  // extern "C"
