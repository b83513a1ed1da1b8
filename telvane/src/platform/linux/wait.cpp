#include "../wait.hpp"

#include <linux/futex.h>
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace telvane::shm {

namespace {

long futex(std::atomic<std::uint32_t>& word, int op, std::uint32_t value, const timespec* timeout) {
  static_assert(sizeof(word) == sizeof(std::uint32_t));
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op, value, timeout, nullptr,
                 0);
}

}  // namespace

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                std::chrono::milliseconds timeout) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const timespec relative{
      static_cast<time_t>(seconds.count()),
      static_cast<long>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(timeout - seconds).count())};
  // Every outcome (woken, timed out, interrupted, value already changed) sends
  // the caller back to look at the cursors, so the result is not needed.
  futex(word, FUTEX_WAIT, expected, &relative);
}

void futex_wake_all(std::atomic<std::uint32_t>& word) { futex(word, FUTEX_WAKE, INT_MAX, nullptr); }

bool can_clear_and_wake() { return true; }

void clear_and_wake(std::atomic<std::uint32_t>& word) noexcept {
  const int saved = errno;
  // FUTEX_WAKE_OP stores 0 in the second word (here the same one) and wakes
  // the first's sleepers; a fault in the store is EFAULT, never a signal.
  constexpr std::uint32_t kStoreZero = FUTEX_OP(FUTEX_OP_SET, 0, FUTEX_OP_CMP_EQ, 0);
  auto* const address = reinterpret_cast<std::uint32_t*>(&word);
  // The fourth argument is the second word's count of sleepers to wake,
  // passed where other operations take a time-out.
  syscall(SYS_futex, address, FUTEX_WAKE_OP, INT_MAX, long{INT_MAX}, address, kStoreZero);
  errno = saved;
}

// A futex on a shared mapping is found by the kernel through the page, so
// nothing needs naming.
void share_wait_words(const void*, std::size_t, std::string_view) {}

void unshare_wait_words(const void*) {}

bool light_publication() {
  static const bool registered = [] {
    const long commands = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    return commands > 0 && (commands & MEMBARRIER_CMD_GLOBAL_EXPEDITED) != 0 &&
           syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED, 0, 0) == 0;
  }();
  return registered;
}

void barrier_all_processes() {
  // Registration is needed only by the processes the barrier reaches, not
  // by the caller. Where the call fails, no process could register, so
  // every publisher stores in sequentially consistent order and needs no
  // barrier from here.
  syscall(SYS_membarrier, MEMBARRIER_CMD_GLOBAL_EXPEDITED, 0, 0);
}

}  // namespace telvane::shm
