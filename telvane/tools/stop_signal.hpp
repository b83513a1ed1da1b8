// SIGINT and SIGTERM as a flag that a long-running command (record,
// replay) looks at, and hands to the library's waits as their give-up flag.
#pragma once

#include <atomic>

namespace telvane::tools {

// Installs the handlers (once) and returns the flag they set.
std::atomic<bool>& stop_on_signals();

}  // namespace telvane::tools
