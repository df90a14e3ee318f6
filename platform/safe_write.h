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
#include <vector>

#include "platform/failure.h"

namespace morvet::platform {

struct SafeWrite {
  std::FILE* stream = nullptr;
  std::string temp_path;
  std::string target_path;
  int cleanup_slot = -1;  // where the signal handler finds temp_path, or -1
};

using BytePieces = std::span<const std::span<const std::byte>>;

// Writes the pieces in order into a closed temporary file for `target`,
// registered for removal on a termination signal. An existing regular file
// at `target` lends the new file its permission bits, and its owner and
// group as far as the process may set them; otherwise the file gets
// new_file_mode(). On failure (cannot_write, with errno) nothing is left.
FileFailure safe_write_stage(const std::string& target, BytePieces pieces, SafeWrite& write);

// Closes and removes the temporary file; the target is not touched.
void safe_write_abort(SafeWrite& write);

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

// Whole output in one call: stage, then rename over the target. A target
// that already holds exactly these bytes is left as it is: replacing it would
// change nothing but its times, and on some file systems a replacing rename
// waits for the new data to reach the disk. On failure (cannot_write, with
// errno) the temporary file is gone and an existing target keeps its old
// contents.
FileFailure write_file_safely(const std::string& target, BytePieces pieces, const TargetCheck& check = {});

// One output file: its bytes in pieces that stay alive while it is written,
// and what a reading thread found at its path before.
struct OutputFile {
  std::string path;
  std::vector<std::span<const std::byte>> pieces;
  TargetCheck there;
};

// What happens to the file that belongs beside an output (an export's side
// file): nothing, written with it as a pair, or removed as stale with it.
enum class SideRule { none, write, remove_stale };

struct Outputs {
  OutputFile main;
  SideRule side_rule = SideRule::none;
  OutputFile side;  // path only for SideRule::remove_stale
};

struct OutputsWritten {
  FileFailure failure;
  std::string failed;          // the path that could not be written or removed
  bool stale_removed = false;  // SideRule::remove_stale found a file and removed it
  bool stopped = false;        // a stop was requested first: nothing changed, nothing is left staged
};

// Writes an entry's outputs so that they change together or not at all.
// A pair is staged whole before either replaces what was there; a target
// that is a folder fails both before either is renamed; should the second
// rename fail anyway, the first target is removed, so the pair is never
// mixed. A stale side file is moved aside first and moved back should the
// publish fail (a folder there is left alone). Outputs that already hold
// exactly their bytes stay as they are. Once a stop is requested
// (termination.h) nothing more is published, and the renames once begun
// complete before a signal may end the process.
OutputsWritten write_outputs_safely(const Outputs& outputs);

// Outputs too large to hold (a block of tiles joined into one image) are
// staged piece by piece as they are made: a temporary file left open for
// safe_write_append, then closed by safe_write_close. Each call that fails
// removes the temporary file (cannot_write, with errno).
FileFailure safe_write_open(const std::string& target, SafeWrite& write);
FileFailure safe_write_append(SafeWrite& write, std::span<const std::byte> bytes);
FileFailure safe_write_close(SafeWrite& write);

// Publishes a staged (closed) output with the file beside it, by `rule`:
// `side` staged as a pair (SideRule::write), or `side_path` removed as stale
// (SideRule::remove_stale), as write_outputs_safely does for outputs held
// whole, stop requests included (what is staged is then removed).
OutputsWritten publish_staged(SafeWrite& main, SideRule rule, SafeWrite& side, const std::string& side_path);

// Publishes staged (closed) files one after another, once none of their
// targets is a folder. Each file published is whole; should a rename fail,
// the files not yet published are removed, those published stay. After a
// stop request none is published and all are removed; once begun, every
// rename completes before a signal may end the process.
OutputsWritten publish_staged_files(std::span<SafeWrite> writes);

// A signal that ends the process (termination.h) first removes the
// temporary files still open, a few at a time. Room for `count` more, for
// a run that stages many outputs before publishing any (a block's tiles).
// Once per process; without memory for them, the files beyond the first
// few are not covered.
void reserve_temporary_file_slots(std::size_t count);

// Permission bits of a new output: 0666 less the process's umask, read once
// without changing the umask (other threads may be creating files).
unsigned new_file_mode();

}  // namespace morvet::platform
