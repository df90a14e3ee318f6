// Closing the last descriptor of a file that a rename has replaced frees the
// file's blocks, and some file systems (ext4) do that before close returns:
// up to milliseconds a file. Publishing a batch of replaced tiles would wait
// that long on each; one thread of its own does those closes instead, and
// syncs the files that must be on disk before a journal names them.
#pragma once

namespace morvet::platform {

// Whether a file may be held open for close_in_background: not when the
// process may open so few files that the conversion needs every one.
bool descriptors_to_spare();

// Closes `fd` on the closing thread, started on first use. Should that
// thread not start, or hold too many descriptors already, `fd` is closed
// here and now. Descriptors still queued at exit are closed by the system.
void close_in_background(int fd);

// Makes the file behind `fd` durable on that same thread (fdatasync), then
// closes `fd` there: a file that must be on disk before something refers to
// it is written out while the thread that made it goes on with the next.
// Files handed over in a row are synced together once the thread has
// nothing else queued, so that one journal commit serves many of them.
// False, with `fd` left open, when the thread cannot take it.
bool sync_in_background(int fd);

// Returns once every file handed to sync_in_background so far is synced:
// the first error of those syncs since the last call, 0 when there was none.
int wait_for_syncs();

}  // namespace morvet::platform
