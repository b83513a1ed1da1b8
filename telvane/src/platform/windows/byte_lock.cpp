#include "../byte_lock.hpp"

#include <windows.h>

namespace telvane {

namespace {

// A Windows lock also keeps every other handle from reading the bytes it
// covers, so each lock byte sits this far past any channel's data.
constexpr std::uint64_t kPastTheData = std::uint64_t{1} << 62;

OVERLAPPED at(std::uint64_t byte) {
  const std::uint64_t offset = kPastTheData + byte;
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(offset);
  where.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return where;
}

}  // namespace

bool try_lock_byte(NativeFile fd, std::uint64_t byte) {
  OVERLAPPED where = at(byte);
  return LockFileEx(fd, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where) != 0;
}

bool lock_byte_waiting(NativeFile fd, std::uint64_t byte) {
  OVERLAPPED where = at(byte);
  return LockFileEx(fd, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &where) != 0;
}

void unlock_byte(NativeFile fd, std::uint64_t byte) {
  OVERLAPPED where = at(byte);
  UnlockFileEx(fd, 0, 1, 0, &where);
}

bool is_byte_locked(NativeFile fd, std::uint64_t byte) {
  if (!try_lock_byte(fd, byte)) return byte_held_elsewhere();
  unlock_byte(fd, byte);
  return false;
}

// The system frees a dead process's locks once it has closed its handles,
// a moment after the process ended.
std::chrono::milliseconds role_lock_release_time() { return std::chrono::milliseconds{2000}; }

bool try_lock_byte_past_probes(NativeFile fd, std::uint64_t byte) {
  // A probe holds the lock for the time of two system calls.
  constexpr int kTries = 50;
  for (int attempt = 1;; ++attempt) {
    if (try_lock_byte(fd, byte)) return true;
    if (attempt == kTries || !byte_held_elsewhere()) return false;
    Sleep(1);
  }
}

bool byte_held_elsewhere() {
  const DWORD error = GetLastError();
  return error == ERROR_LOCK_VIOLATION || error == ERROR_SHARING_VIOLATION;
}

}  // namespace telvane
