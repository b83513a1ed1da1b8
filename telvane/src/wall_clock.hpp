// Moments as people read them: when a reader last took a stream, kept in
// the channel as nanoseconds since the epoch so that any process, the
// reader's or another started later, can tell it.
#pragma once

#include <cstdint>
#include <string>

namespace telvane {

// Now, in nanoseconds since the epoch, to within a few milliseconds: cheap
// enough for a reader to note now and then while it takes streams.
std::uint64_t wall_clock_ns();

// The moment `at` (nanoseconds since the epoch) in local time: "10:42:07"
// on the local day of `now`, "2026-12-13 10:42:07" on any other.
std::string wall_time_shown(std::uint64_t at, std::uint64_t now);

}  // namespace telvane
