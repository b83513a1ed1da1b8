// A channel file truncated under a process that maps it turns the next access
// into SIGBUS. For addresses inside a guarded mapping the library's handler
// writes one line naming the channel and ends the process with status 1;
// every other SIGBUS goes to the handler that was there before.
#pragma once

#include <cstddef>
#include <string_view>

namespace telvane::shm {

// Guards [begin, begin + bytes): a fault there prints "telvane: channel PATH:
// its file was truncated while mapped" and ends the process. Installs the
// handler on first use. Throws std::runtime_error when all slots are taken.
void guard_mapping(const void* begin, std::size_t bytes, std::string_view path);

// Stops guarding the mapping that starts at begin; call before unmapping it.
void unguard_mapping(const void* begin);

}  // namespace telvane::shm
