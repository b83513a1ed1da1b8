// This process and its user, as the channel's names and records need them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace telvane {

std::int32_t current_pid();

// Where a channel named `name` lives when TELVANE_CHANNEL gives a name, not
// a path: /dev/shm/telvane-UID-NAME on Linux, TELVANE-NAME in the telvane
// folder of the user's local application data on Windows (made when
// missing). Throws std::runtime_error when that folder cannot be found.
std::string channel_file_for(std::string_view name);

// Whether a TELVANE_CHANNEL setting is a path rather than a name: it has a
// '/' (and on Windows a '\' or a drive letter).
bool is_path_setting(std::string_view setting);

// Fills `bytes` bytes at `out` from the system's source of randomness;
// false when it cannot.
bool fill_random(void* out, std::size_t bytes);

// The local calendar time of `seconds` since the epoch.
std::tm local_time(std::time_t seconds);

// The wall clock in nanoseconds since the epoch, coarse and cheap to read.
std::uint64_t coarse_wall_clock_ns();

// A steady clock, coarse (a few milliseconds) and cheap to read.
std::chrono::nanoseconds coarse_steady_clock();

}  // namespace telvane
