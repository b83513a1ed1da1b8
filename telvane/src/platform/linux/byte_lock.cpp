/*
 * Implements the byte locks with fcntl open-file-description locks: each call builds a one-byte
 * write-lock request at the given offset and passes it to F_OFD_SETLK, F_OFD_SETLKW or
 * F_OFD_GETLK, so a lock belongs to the description fd refers to, not to the process.
 */
#include "../byte_lock.hpp"

#include <fcntl.h>

#include <cerrno>

namespace telvane {

namespace {

struct flock byte_lock(short type, std::uint64_t byte) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(byte);
  lock.l_len = 1;
  return lock;
}

}  // namespace

bool try_lock_byte(NativeFile fd, std::uint64_t byte) {
  struct flock lock = byte_lock(F_WRLCK, byte);
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

bool lock_byte_waiting(NativeFile fd, std::uint64_t byte) {
  struct flock lock = byte_lock(F_WRLCK, byte);
  // F_OFD_SETLKW can return EINTR when a signal arrives; retrying means only a real error ends the
  // wait.
  while (::fcntl(fd, F_OFD_SETLKW, &lock) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

void unlock_byte(NativeFile fd, std::uint64_t byte) {
  struct flock lock = byte_lock(F_UNLCK, byte);
  ::fcntl(fd, F_OFD_SETLK, &lock);
}

bool is_byte_locked(NativeFile fd, std::uint64_t byte) {
  struct flock lock = byte_lock(F_WRLCK, byte);
  // F_OFD_GETLK sets l_type to F_UNLCK when the write lock could be placed, so any other value
  // means a conflicting description holds the byte.
  return ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

std::chrono::milliseconds role_lock_release_time() { return std::chrono::milliseconds{0}; }

// Asking whether a byte is locked never takes its lock here.
bool try_lock_byte_past_probes(NativeFile fd, std::uint64_t byte) {
  return try_lock_byte(fd, byte);
}

bool byte_held_elsewhere() { return errno == EAGAIN || errno == EACCES; }

}  // namespace telvane
