// Writes that never leave a half-written output behind: data goes into a
// temporary file beside the target, which replaces the target only once every
// byte is written and the file is closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>

namespace morvet::platform {

struct SafeWrite {
  std::FILE* stream = nullptr;
  std::string temp_path;
  std::string target_path;
  int cleanup_slot = -1;  // where the signal handler finds temp_path, or -1
};

// Opens the temporary file for `target`. An existing regular file at
// `target` lends the new file its permission bits, and its owner and group
// as far as the process may set them; otherwise the file gets
// new_file_mode(). On failure returns false with errno in `error` and
// leaves nothing behind.
bool safe_write_begin(const std::string& target, SafeWrite& write, int& error);

// Flushes and closes the stream, then renames the temporary file over the
// target. On failure returns false with errno in `error`; the temporary file is
// removed and an existing target keeps its old contents.
bool safe_write_commit(SafeWrite& write, int& error);

// Closes and removes the temporary file; the target is not touched.
void safe_write_abort(SafeWrite& write);

using BytePieces = std::span<const std::span<const std::byte>>;

// Writes the pieces in order into a closed temporary file for `target`,
// ready for safe_write_publish. On failure returns false with errno in
// `error` and leaves nothing behind.
bool safe_write_stage(const std::string& target, BytePieces pieces, SafeWrite& write, int& error);

// Renames a staged file over its target; on failure the temporary file is
// removed and the target keeps its old contents.
bool safe_write_publish(SafeWrite& write, int& error);

// Publishes two staged files that belong together. A target that is a
// folder fails both before either is renamed; should the second rename fail
// anyway, the first target is removed, so the pair is never mixed. On
// failure `failed` names the target that could not be written.
bool safe_write_publish_pair(SafeWrite& first, SafeWrite& second, int& error, std::string& failed);

// Publishes a staged file and removes `stale`, a file that belongs with the
// old target but not with the new one, as one step: `stale` is first moved
// aside, and moved back should the publish fail, so either both change or
// neither does. A `stale` that is not there (or is a folder, which is left
// alone) only publishes. `removed` tells whether a file was removed; on
// failure `failed` names the file that could not be changed.
bool safe_write_publish_removing(SafeWrite& write, const std::string& stale, bool& removed, int& error,
                                 std::string& failed);

// Removes `stale` when it is there and not a folder; `removed` tells whether
// it was. False with errno in `error` when it cannot be removed.
bool remove_stale_file(const std::string& stale, bool& removed, int& error);

// What tells whether a file has changed, short of reading it again.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// What is known of a target before it is written: whether it was compared
// with the bytes to be written and, if it held them, its stamp then. Lets a
// thread that only reads do the comparing.
struct TargetCheck {
  bool compared = false;
  std::optional<FileStamp> holding;
};

// Compares `target` with the pieces: it holds them when it is a regular
// file, not a link, of exactly these bytes.
TargetCheck check_target(const std::string& target, BytePieces pieces);

// Whether `target` holds exactly the pieces now: by `check` when it was
// compared (and has not changed since), else by comparing.
bool holds_exactly(const std::string& target, BytePieces pieces, const TargetCheck& check = {});

// Whole output in one call: stage, then publish. A target that already holds
// exactly these bytes is left as it is: replacing it would change nothing
// but its times, and on some file systems a replacing rename waits for the
// new data to reach the disk.
bool write_file_safely(const std::string& target, BytePieces pieces, int& error, const TargetCheck& check = {});

// From now on SIGINT, SIGTERM and SIGHUP first remove the temporary files
// still open, then end the process as the signal would have. A signal the
// process was started with ignored stays ignored. Temporary files beyond a
// few at a time are not covered; writes happen on one thread.
void remove_temporary_files_on_signals();

// Keeps SIGINT, SIGTERM and SIGHUP away from the calling thread, so that
// they reach the thread that writes (a worker only reads).
void block_termination_signals();

// Permission bits of a new output: 0666 less the process's umask, read once
// without changing the umask (other threads may be creating files).
unsigned new_file_mode();

}  // namespace morvet::platform
