// Closing the last descriptor of a file that a rename has replaced frees the
// file's blocks, and some file systems (ext4) do that before close returns:
// up to milliseconds a file. Publishing a batch of replaced tiles would wait
// that long on each; one thread of its own does those closes instead.
#pragma once

namespace morvet::platform {

// Whether a file may be held open for close_in_background: not when the
// process may open so few files that the conversion needs every one.
bool descriptors_to_spare();

// Closes `fd` on the closing thread, started on first use. Should that
// thread not start, or hold too many descriptors already, `fd` is closed
// here and now. Descriptors still queued at exit are closed by the system.
void close_in_background(int fd);

}  // namespace morvet::platform
