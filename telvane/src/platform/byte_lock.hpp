// Locks on single bytes of a file, each held by an open file description.
#pragma once

#include <chrono>
#include <cstdint>

#include "file.hpp"

namespace telvane {

// On Linux the locks are the kernel's open-file-description locks: dropped
// when the last descriptor of the description is closed, so a process that
// dies never leaves one held, and two opens of one file exclude each other
// even within one process. On Windows they are LockFileEx locks of the
// handle, placed far past the data (a Windows lock also blocks reading the
// bytes it covers), which the system frees shortly after a process dies.
// Every lock is exclusive.

// Takes the lock on byte of fd's file without waiting; false when that
// fails, byte_held_elsewhere() tells whether another holder has it. On
// Windows the holder's own handle fails too.
bool try_lock_byte(NativeFile fd, std::uint64_t byte);

// Takes the lock on byte of fd's file, waiting while another holds it;
// false when that fails (last_error() says why). A signal does not end the wait.
bool lock_byte_waiting(NativeFile fd, std::uint64_t byte);

// Releases the lock on byte that fd's open file description holds.
void unlock_byte(NativeFile fd, std::uint64_t byte);

// Whether an open file description other than fd's holds the lock on byte
// of fd's file. On Windows a lock held through fd itself also answers true
// (a handle cannot take its own lock again), and asking takes the lock for
// a moment, so a try_lock_byte elsewhere at that moment fails.
bool is_byte_locked(NativeFile fd, std::uint64_t byte);

// Whether the try_lock_byte that just failed met a lock held elsewhere,
// rather than an error.
bool byte_held_elsewhere();

// How long a role's lock held elsewhere is tried again before the role is
// refused: Linux drops a dead holder's lock at once (zero), Windows only
// shortly after (two seconds).
std::chrono::milliseconds role_lock_release_time();

// As try_lock_byte, for a lock whose holder is about to be told apart from
// a process merely asking: on Windows is_byte_locked takes the lock for a
// moment, so there it tries again for up to about 50 ms.
bool try_lock_byte_past_probes(NativeFile fd, std::uint64_t byte);

}  // namespace telvane
