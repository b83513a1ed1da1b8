/*
 * Stop requests are SIGINT and SIGTERM, blocked with sigprocmask so they stay pending instead of
 * ending the process, then collected synchronously by sigtimedwait rather than by a handler.
 */
#include "../stop_request.hpp"

#include <signal.h>

#include <cerrno>
#include <ctime>

namespace telvane {

namespace {

sigset_t stops() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void hold_stop_requests() {
  const sigset_t set = stops();
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

bool stop_requested_before(std::chrono::steady_clock::time_point until) {
  using Clock = std::chrono::steady_clock;
  const sigset_t set = stops();
  // Each round recomputes the time left, so interruptions do not stretch the wait; after 1000 of
  // them it gives up.
  for (int round = 0; round < 1000; ++round) {
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(left);
    // Splits the time left into whole seconds and nanoseconds: 1.5 s left becomes 1 s and
    // 500000000 ns.
    const timespec timeout{static_cast<std::time_t>(whole.count()),
                           static_cast<long>((left - whole) / std::chrono::nanoseconds{1})};
    if (::sigtimedwait(&set, nullptr, &timeout) >= 0) return true;
    if (errno != EINTR && errno != EAGAIN) return false;
  }
  return false;
}

}  // namespace telvane
