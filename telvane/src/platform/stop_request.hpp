// A request to stop from outside (Ctrl-C, or SIGTERM on Linux), awaited by a
// program that otherwise runs until told.
#pragma once

#include <chrono>

namespace telvane {

// Takes stop requests away from their default action, for stop_requested
// to see. Call before any thread starts, so that every thread leaves them.
void hold_stop_requests();

// Waits until `until` for a stop request; true when one came.
bool stop_requested_before(std::chrono::steady_clock::time_point until);

}  // namespace telvane
