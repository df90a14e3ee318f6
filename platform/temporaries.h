// What the temporary files of a run are called, whose they are, and the
// journals of publishes that must complete: between safe_write.cpp and
// temporaries.cpp, inside platform/ only. The public side of it is in
// safe_write.h (StagedOutputs::publish_journaled, journals_in,
// complete_interrupted_publishes).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvet::platform {

// The mkstemp template of a temporary file for `target`:
// ".<name>.morvet-<pid>.<start>-XXXXXX" beside it, where pid and the
// process's start time (clock ticks since boot) tell whose it is, so that
// a later run can tell one whose process is gone from one still in use.
std::string temporary_template(const std::string& target);

// The first time this run stages a file in `folder`: removes the temporary
// files there whose process is no longer running and that no journal still
// needs. Best effort: what cannot be looked at or removed stays.
void sweep_stale_temporaries(const std::string& folder) noexcept;

// One file of a journaled publish: its staged file, its target, and the
// file that keeps what the target held until every rename is done (empty
// where the target was new); whether the staged file is synced already.
struct JournalEntry {
  std::string temp;
  std::string target;
  std::string kept;
  bool synced = false;
};

// The journal of a publish under way: its file, empty where none is kept
// (no journal folder set).
struct Journal {
  std::string path;
};

// Makes every staged file of `entries` durable (their data and their
// names), then writes and makes durable the journal of their publish in the
// journal folder, named `name`. False with errno on any failure; nothing of
// the journal is then left. Without a journal folder, nothing is written.
bool write_journal(const std::string& name, const std::vector<JournalEntry>& entries, Journal& journal, int& error);

// The publish is done (or undone): its journal goes.
void remove_journal(Journal& journal) noexcept;

}  // namespace morvet::platform
