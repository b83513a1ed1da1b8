#include "../truncation_guard.hpp"

namespace telvane::shm {

// Windows refuses to shorten a file while any view of it is mapped, so a
// mapped channel cannot be truncated under its reader: there is nothing to
// catch and the flag stays clear.
const std::atomic<bool>& guard_mapping(const void*, std::size_t, std::string_view, OnTruncation) {
  static const std::atomic<bool> never{false};
  return never;
}

void unguard_mapping(const void*) {}

}  // namespace telvane::shm
