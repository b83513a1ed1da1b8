/*
 * Reads a coarse wall clock and shows a nanosecond moment in local time, dropping the date when it
 * falls on the local day of `now`.
 */
#include "wall_clock.hpp"

#include <ctime>

#include "platform/process.hpp"

namespace telvane {

namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

std::tm local_time_at(std::uint64_t ns) {
  // Whole seconds only: 1'999'999'999 ns shows as second 1.
  const auto seconds = static_cast<std::time_t>(ns / kNanosPerSecond);
  return telvane::local_time(seconds);
}

}  // namespace

std::uint64_t wall_clock_ns() { return coarse_wall_clock_ns(); }

std::string wall_time_shown(std::uint64_t at, std::uint64_t now) {
  const std::tm moment = local_time_at(at);
  const std::tm today = local_time_at(now);
  const bool same_day = moment.tm_year == today.tm_year && moment.tm_yday == today.tm_yday;
  char text[32];
  std::strftime(text, sizeof text, same_day ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &moment);
  return text;
}

}  // namespace telvane
