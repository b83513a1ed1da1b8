// Locks on single bytes of a file, each held by an open file description.
#pragma once

#include <sys/types.h>

namespace telvane {

// The locks are the kernel's open-file-description locks: dropped when the
// last descriptor of the description is closed, so a process that dies
// never leaves one held, and two opens of one file exclude each other even
// within one process. Every lock is exclusive.

// Takes the lock on byte of fd's file without waiting; false when that
// fails, errno EAGAIN or EACCES when another open file description holds
// it.
bool try_lock_byte(int fd, off_t byte);

// Takes the lock on byte of fd's file, waiting while another holds it;
// false when that fails (errno says why). A signal does not end the wait.
bool lock_byte_waiting(int fd, off_t byte);

// Releases the lock on byte that fd's open file description holds.
void unlock_byte(int fd, off_t byte);

// Whether an open file description other than fd's holds the lock on byte
// of fd's file.
bool is_byte_locked(int fd, off_t byte);

}  // namespace telvane
