// Between the console and the termination handler, inside platform/ only:
// while a key is awaited the terminal is out of line mode, and a signal that
// ends the process then must not leave it so.
#pragma once

namespace morvet::platform {

// Puts the terminal of a key being read back into the modes it had before
// the read; does nothing when no key is being read. Async-signal-safe.
void restore_console_modes() noexcept;

}  // namespace morvet::platform
