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
#include "platform/platform.h"

namespace morvet::platform {

// One staged output: a temporary file beside its target, open while it is
// written. Only StagedOutputs makes and holds them.
struct SafeWrite {
  std::FILE* stream = nullptr;  // an output staged piece by piece
  int descriptor = -1;          // one staged whole, written without a stream
  // A new target's file with no name until it is published (O_TMPFILE),
  // held open by `descriptor` (temp_path is empty).
  bool unnamed = false;
  std::string temp_path;
  std::string target_path;
  int cleanup_slot = -1;  // where the signal handler finds temp_path, or -1
  bool synced = false;    // made durable on the closing thread once complete
};

using BytePieces = std::span<const std::span<const std::byte>>;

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

// What happens to a file that belongs beside an output (an export's side
// file, its georeference): nothing, written with it, or removed as stale
// with it.
enum class SideRule { none, write, remove_stale };

struct SideOutput {
  SideRule rule = SideRule::write;
  OutputFile file;  // path only for SideRule::remove_stale
};

struct Outputs {
  OutputFile main;
  std::vector<SideOutput> sides;
};

struct OutputsWritten {
  FileFailure failure;
  std::string failed;                // the path that could not be written or removed
  std::vector<std::string> removed;  // the stale files found and removed
  bool stopped = false;              // a stop was requested first: nothing changed, nothing is left staged
};

// Writes an entry's output and the files beside it so that they change
// together or not at all, through StagedOutputs. When the output and every
// file written beside it already hold exactly their bytes, they stay as
// they are and only the stale files go.
OutputsWritten write_outputs_safely(const Outputs& outputs);

// Outputs staged in temporary files beside their targets, each written
// whole and closed, then published together: their targets change
// together or not at all. Whatever is not published goes with the set, so
// no path out of a job (a failure, a cancel, an exception) leaves a
// temporary file behind. Move-only.
class StagedOutputs {
 public:
  StagedOutputs() = default;
  StagedOutputs(StagedOutputs&& other) noexcept;
  StagedOutputs& operator=(StagedOutputs&& other) noexcept;
  StagedOutputs(const StagedOutputs&) = delete;
  StagedOutputs& operator=(const StagedOutputs&) = delete;
  ~StagedOutputs();

  // An output in one call. An existing regular file at `target` lends the
  // new one its permission bits, and its owner and group as far as the
  // process may set them; otherwise it gets new_file_mode(). On failure
  // (cannot_write, with errno) nothing of it is left; what was staged
  // before stays staged.
  FileFailure stage(const std::string& target, BytePieces pieces);

  // An output too large to hold (a block's image), piece by piece as it is
  // made: begin, append, end. One at a time; a failed call leaves nothing
  // of that output.
  FileFailure begin(const std::string& target);
  FileFailure append(std::span<const std::byte> bytes);
  FileFailure end();

  // A file beside the outputs that must not outlive their publishing (a
  // stale side file): moved aside first, back should the publish fail. A
  // folder there is left alone.
  // Fails only for want of memory to note it (cannot_write, ENOMEM).
  FileFailure remove_when_published(const std::string& path);

  // The files staged from now on are synced on the closing thread as each
  // is closed, for a set that publish_journaled must have on disk before
  // its journal: the thread that stages never waits for the disk meanwhile.
  void sync_as_staged() { durable_ = true; }

  // The files staged whole from now on whose target is not there yet stay
  // without a name, open, until publish() links each in place: no rename,
  // and nothing of them can be left behind. Where the file system cannot,
  // they are staged as any other. Not for publish_journaled, whose journal
  // names every staged file; a few files at a time (each holds a
  // descriptor until it is published).
  void link_new_files() { link_new_ = true; }

  std::size_t size() const { return files_.size(); }
  const std::string& target(std::size_t i) const { return files_[i].target_path; }

  // Renames every staged file over its target, once none of the targets is
  // a folder (EISDIR, nothing changed). Should a rename fail anyway, the
  // targets renamed so far get back what they replaced (or go, where
  // nothing was there) and the stale file comes back. A stop requested
  // before the first rename (termination.h) publishes nothing (`stopped`);
  // once begun, every rename completes before a signal may end the
  // process. Whatever the outcome, the set is empty afterwards.
  OutputsWritten publish();

  // The same, for a publish so large that a crash part way through its
  // renames must not leave it half done (a block's tiles): once every
  // staged file is on disk, a journal of it named `name` is written to the
  // journal folder (keep_journals_in), so that the next run completes what
  // this one could not (complete_interrupted_publishes).
  OutputsWritten publish_journaled(const std::string& name);

  // Removes every temporary file; the targets are not touched.
  void discard();

 private:
  OutputsWritten publish_with(const std::string* journal_name);

  std::vector<SafeWrite> files_;  // the last one still open while begin() .. end() runs
  std::vector<std::string> stale_;
  bool durable_ = false;
  bool link_new_ = false;
};

// Where the run keeps the journals of its publishes and finds those of
// runs that did not live to finish theirs: the layer folder. Set once at
// start-up, before anything is staged.
void keep_journals_in(const std::string& folder);

// What the journals of the journal folder that no running process holds
// were left for: a publish whose journal was written whole had begun its
// renames, and they are finished now (a file already renamed is passed
// over); one cut short while its journal was written had not, and its
// staged files go. The temporary files of runs no longer running are
// removed as well, folder by folder, the first time a run stages a file
// there. One result per journal that held anything still to do.
struct InterruptedPublish {
  std::string name;        // what its journal says was published
  std::size_t files = 0;   // how many files it published
  bool completed = false;  // its renames were finished; false: nothing of it was published
  FileFailure failure;     // a rename that failed; the journal stays for the next run
  std::string failed;
};
std::vector<InterruptedPublish> complete_interrupted_publishes();

// A signal that ends the process (termination.h) first removes the
// temporary files still open, a few at a time. Room for `count` more, for
// a run that stages many outputs before publishing any (a block's tiles),
// none of whose targets is longer than `longest_target`. Once per process;
// without memory for them, the files beyond the first few are not covered.
void reserve_temporary_file_slots(std::size_t count, const std::string& longest_target);

// Permission bits of a new output: 0666 less the process's umask, read once
// without changing the umask (other threads may be creating files).
unsigned new_file_mode();

}  // namespace morvet::platform
