// The few operating-system services the converter needs, behind one narrow
// interface so that nothing else in the tree includes POSIX headers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/failure.h"

namespace morvet::platform {

// Absolute form of `path` against the current directory, lexically
// normalised ("." and ".." resolved, symlinks left alone). The path need
// not exist. Empty when it cannot be formed or is longer than max_length.
std::optional<std::string> absolute_path(std::string_view path, std::size_t max_length);

enum class PathKind { none, file, directory };

// What exists at `path`; a symlink is a file whatever it points to (an
// output written there replaces the link). None when nothing is there.
PathKind path_kind(const std::string& path);

// What a path names, as strings that compare equal for two spellings of one
// file: its place (the resolved folder plus its name, so ".." segments and
// symlinked folders fall away), the place of every symlink it leads through,
// and its device and inode when it exists (hard links too). The path need not
// exist; two paths name the same file when any of their identities agree.
// Given several paths, the identities of all of them, each folder resolved
// once.
std::vector<std::string> file_identities(std::span<const std::string> paths);

// What tells whether a file has changed, short of reading it again.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The first `limit` bytes of a regular file (all of it when shorter). A
// failed open or read is cannot_open with its errno (ENOMEM when the bytes
// cannot be held); a folder fails with EISDIR. Anything else that is not a
// regular file (a FIFO, a device, a socket) is refused without waiting for
// it: not_regular, with no bytes. `more` tells that the file went on past the limit; `size` is
// the file's size when it was opened, `stamp` its stamp then.
struct FileBytes {
  std::vector<std::uint8_t> bytes;
  std::uint64_t size = 0;
  FileStamp stamp;
  FileFailure failure;
  bool more = false;
};
// With `whole_or_nothing`, a file already larger than the limit when opened
// is not read at all: no bytes, `more` set.
FileBytes read_file(const std::string& path, std::uint64_t limit, bool whole_or_nothing = false);

// Parts of a regular file through one descriptor, one after another in
// `bytes`, each as far as the file holds it; nothing beyond them is read.
// Fails as read_file does; `size` and `stamp` as it gives them.
struct FilePart {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
FileBytes read_file_parts(const std::string& path, std::span<const FilePart> parts);

// The stamp of the file `path` leads to (links followed, as read_file
// follows them); empty when there is none.
std::optional<FileStamp> file_stamp(const std::string& path);

// Keeps freed memory in the process for the next file instead of handing
// each image's buffers back to the system and faulting them in again: a
// batch allocates the same few sizes over and over. Every thread shares the
// one heap. Called before any other thread exists.
void keep_freed_memory();

// The address space the process has mapped, and the most it may map
// (RLIMIT_AS); the limit is 0 where there is none, the mapped size 0 where
// it cannot be told.
struct AddressSpace {
  std::uint64_t mapped = 0;
  std::uint64_t limit = 0;
};
AddressSpace address_space();

// Whether `bytes` more of address space can be had right now; asks the
// system directly, without the heap, so it answers when the heap cannot.
bool address_space_to_spare(std::size_t bytes);

// Hands the memory kept that way back to the system, from every thread's
// heap: after a file of hundreds of megabytes, each worker would otherwise
// keep what its largest file needed.
void release_freed_memory();

// Hands the whole pages inside [begin, begin + size) back to the system while
// the memory stays allocated: a large buffer already read through need not
// stay resident while what it is turned into grows. The bytes there read as
// zeros afterwards.
void release_pages(void* begin, std::size_t size);

// The number of processors this process may run on; at least 1.
unsigned processor_count();

// The most memory this process can hope to hold: the smallest of the
// physical memory, its address-space and data-size limits and the memory
// limit of its cgroup; 0 when none of them is known.
std::uint64_t memory_limit();

// The memory limit of a process's cgroup, or of a cgroup above it where
// that is lower (cgroup v2's memory.max, v1's memory.limit_in_bytes), found
// through the texts of its /proc/self/mountinfo and /proc/self/cgroup; 0
// when there is none. In a container the kernel's OOM killer acts at that
// limit, long before an allocation fails.
std::uint64_t cgroup_memory_limit(std::string_view mountinfo, std::string_view cgroups);

// The controlling terminal, for questions that must not consume standard
// input (a file list may arrive there). Empty when the process has none.
std::optional<int> open_console();

// One key without echo and without waiting for Enter: Enter arrives as 13 and
// Ctrl-C as 3. The wait ends early, with the terminal's modes given back,
// once a stop is requested (termination.h) or when the process continues
// after SIGTSTP, so that the question can be asked again.
struct ConsoleKey {
  enum class Kind { key, closed, stop_requested, continued };
  Kind kind = Kind::closed;  // closed: the terminal delivers nothing more
  int key = 0;
};
ConsoleKey read_console_key(int console);

void close_console(int console);

// A monotonic high-resolution counter and its frequency in counts per second.
bool query_counter_frequency(double& frequency);
std::int64_t query_counter();

}  // namespace morvet::platform
