// A fault caught on one thread, kept for the threads it stops to raise.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace telvane {

// Looking costs one atomic load while nothing is latched, so a hot path may
// look every time. An owner whose threads wait on a condition variable
// latches under that variable's mutex, so that no waiter misses it.
class LatchedFault {
 public:
  // Keeps fault; a later one replaces it.
  void latch(std::exception_ptr fault) {
    const std::lock_guard lock{mutex_};
    fault_ = std::move(fault);
    latched_.store(true, std::memory_order_release);
  }
  bool latched() const { return latched_.load(std::memory_order_acquire); }
  // Throws the latched fault; returns when there is none.
  void raise_if_latched() const {
    if (!latched()) return;
    const std::lock_guard lock{mutex_};
    std::rethrow_exception(fault_);
  }

 private:
  mutable std::mutex mutex_;
  std::exception_ptr fault_;
  std::atomic<bool> latched_{false};
};

}  // namespace telvane
