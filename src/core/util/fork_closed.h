#pragma once
// Descriptors a forked child lets go of. A child that never execs keeps every
// descriptor of its parent, and with it the open file description: the
// advisory locks on a channel file (which belong to the description, not the
// process), the write end of a pipe the parent reads to its end, a connection
// the parent means to close. The descriptors of ours that matter are
// registered here; the child's side of fork closes them (close-on-exec covers
// only exec).
//
// The child checks each one is still the file it was registered as (device
// and inode) before closing it, so a number the parent reused meanwhile for a
// file of the program's is never touched.

#include <sys/types.h>

#include "core/util/own_fd.h"

namespace mervo::detail {

// Registers an open descriptor; the slot to drop it by, or -1 when the
// registry is full (the child then keeps it, as before).
int ForkClosedAdd(int fd);
// After the registered descriptor was closed (by us or by a library).
void ForkClosedDrop(int slot);

// open(2) with O_CLOEXEC, above the standard streams, registered. When a fork ran between the open and
// the registration (its child may hold the descriptor unregistered), the
// file is opened again, a few times at most. `*slot` gets the slot.
int ForkClosedOpen(const char* path, int flags, mode_t mode, int* slot);
// pipe2(2) with O_CLOEXEC, both ends above the standard streams and
// registered, on the same terms.
int ForkClosedPipe(int fds[2], int slots[2]);
// close(2) while the descriptor still names the file registered, then drop;
// false when the number was no longer ours and was left open.
bool ForkClosedClose(int fd, int slot);
// ForkClosedClose while `fd` still names the file `id` was taken of; a number
// the program closed and reused behind us is only dropped from the registry.
void ForkClosedCloseOwn(int fd, int slot, const FileIdentity& id);

}  // namespace mervo::detail
