#include "wall_clock.hpp"

#include <time.h>

#include <ctime>

namespace telvane {

namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

std::tm local_time(std::uint64_t ns) {
  const auto seconds = static_cast<std::time_t>(ns / kNanosPerSecond);
  std::tm parts{};
  ::localtime_r(&seconds, &parts);
  return parts;
}

}  // namespace

std::uint64_t wall_clock_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * kNanosPerSecond +
         static_cast<std::uint64_t>(now.tv_nsec);
}

std::string wall_time_shown(std::uint64_t at, std::uint64_t now) {
  const std::tm moment = local_time(at);
  const std::tm today = local_time(now);
  const bool same_day = moment.tm_year == today.tm_year && moment.tm_yday == today.tm_yday;
  char text[32];
  std::strftime(text, sizeof text, same_day ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &moment);
  return text;
}

}  // namespace telvane
