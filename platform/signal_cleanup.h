// Between the signal handlers (termination.cpp) and what they must undo or
// wake, inside platform/ only. Every function here but wake_descriptor is
// async-signal-safe.
#pragma once

namespace morvet::platform {

// Puts the terminal of a key being read back into the modes it had before
// the read; does nothing when no key is being read.
void restore_console_modes() noexcept;

// Whether a key is being read from the terminal right now.
bool reading_console_key() noexcept;

// Removes every temporary file still registered for removal.
void remove_temporary_files() noexcept;

// Readable once a stop has been requested or the process has continued
// after SIGTSTP at a question: what read_console_key waits on besides the
// terminal (an eventfd, made on the first call; -1 when it cannot be made).
int wake_descriptor() noexcept;

// Whether the process continued after SIGTSTP at a question since the
// last call.
bool take_continued() noexcept;

}  // namespace morvet::platform
