// A channel file truncated under a process that maps it turns the next access
// into SIGBUS. For addresses inside a guarded mapping the library's handler
// either ends the process with one line naming the channel (stop), or puts
// zero pages in the mapping's place and latches the fault for the owner to
// report at its next check (latch), so that a host embedding the library
// goes on. Every other SIGBUS goes to the handler that was there before; the
// library's handler is installed only while some mapping is guarded.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

namespace telvane::shm {

enum class OnTruncation { stop, latch };

// The cause a truncated channel is reported with.
inline constexpr std::string_view kTruncatedCause = "its file was truncated while mapped; stopping";

// Guards [begin, begin + bytes). A fault there under `stop` prints
// "telvane: channel PATH: its file was truncated while mapped; stopping" and
// ends the process with status 1; under `latch` the range becomes private
// zero pages, nothing written there reaches the file any more, and the flag
// returned (valid until unguard_mapping) is set. Installs the handler when
// it is not. Throws std::runtime_error when all slots are taken.
const std::atomic<bool>& guard_mapping(const void* begin, std::size_t bytes, std::string_view path,
                                       OnTruncation how = OnTruncation::stop);

// Stops guarding the mapping that starts at begin; call before unmapping it.
// The last one out gives SIGBUS back to the handler that was there before.
void unguard_mapping(const void* begin);

}  // namespace telvane::shm
