/*
 * Answers the process queries with direct Linux system calls; the coarse clocks give up resolution
 * for cheap reads.
 */
#include "../process.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <time.h>

namespace telvane {

std::int32_t current_pid() { return static_cast<std::int32_t>(::getpid()); }

std::string channel_file_for(std::string_view name) {
  // For example user 1000 and name "bus" give /dev/shm/telvane-1000-bus; the user id keeps
  // different users' channels apart.
  return "/dev/shm/telvane-" + std::to_string(::geteuid()) + "-" + std::string{name};
}

bool is_path_setting(std::string_view setting) {
  return setting.find('/') != std::string_view::npos;
}

bool fill_random(void* out, std::size_t bytes) {
  // A short or failed read returns false, so the caller never uses partly filled bytes.
  return ::getrandom(out, bytes, 0) == static_cast<ssize_t>(bytes);
}

std::tm local_time(std::time_t seconds) {
  std::tm parts{};
  ::localtime_r(&seconds, &parts);
  return parts;
}

std::uint64_t coarse_wall_clock_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000U +
         static_cast<std::uint64_t>(now.tv_nsec);
}

std::chrono::nanoseconds coarse_steady_clock() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return std::chrono::seconds{now.tv_sec} + std::chrono::nanoseconds{now.tv_nsec};
}

}  // namespace telvane
