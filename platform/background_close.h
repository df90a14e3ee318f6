// Closing the last descriptor of a file that a rename has replaced frees the
// file's blocks, and some file systems (ext4) do that before close returns:
// up to milliseconds a file. Publishing a batch of replaced tiles would wait
// that long on each; one thread of its own does those closes instead, and
// starts the writing to disk of files that are to be synced later.
#pragma once

namespace morvet::platform {

// Whether a file may be held open for close_in_background: not when the
// process may open so few files that the conversion needs every one.
bool descriptors_to_spare();

// Closes `fd` on the closing thread, started on first use. Should that
// thread not start, or hold too many descriptors already, `fd` is closed
// here and now. Descriptors still queued at exit are closed by the system.
void close_in_background(int fd);

// Starts the writing to disk of the file behind `fd` on that same thread,
// then closes `fd` there: a file that is to be synced later has little left
// to wait for by then, and the thread that made it never waits for the disk
// meanwhile. False, with `fd` left open, when the thread cannot take it.
bool write_back_in_background(int fd);

// Returns once the thread has started the writing of every file handed to
// write_back_in_background so far.
void wait_for_write_backs();

}  // namespace morvet::platform
