#include "../truncation_guard.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

namespace telvane::shm {

namespace {

// Every open end maps one file, a network sender two (its outbox, twice);
// the embedding face holds up to 256 ends, and the tool maps one more.
// Slots a process never uses stay untouched zero pages.
constexpr std::size_t kSlots = 2 * 256 + 8;
constexpr std::size_t kMessageBytes = 4096;

// Read by the signal handler, so every field it reads is a lock-free atomic
// or written before `begin` publishes the slot.
struct Slot {
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::size_t> bytes{0};
  std::atomic<std::size_t> message_bytes{0};
  std::atomic<OnTruncation> how{OnTruncation::stop};
  std::atomic<bool> truncated{false};
  char message[kMessageBytes];
};

Slot slots[kSlots];
std::mutex slots_mutex;  // serialises guard and unguard, never taken by the handler
struct sigaction previous {};
bool installed = false;

void hand_on(int signal, siginfo_t* info, void* context) {
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signal, info, context);
    return;
  }
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
    return;
  }
  // The default action: restore it and raise again; the signal stays
  // blocked until this handler returns, then ends the process as SIGBUS.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  ::sigaction(SIGBUS, &fallback, nullptr);
  ::raise(SIGBUS);
}

// Maps private zero pages over the slot's range, so that the access that
// faulted, and every later one, completes without reaching the file. A raw
// system call: no wrapper (nor a sanitizer's) runs inside the handler.
bool replace_with_zeros(std::uintptr_t begin, std::size_t bytes) {
  const long mapped = ::syscall(SYS_mmap, begin, bytes, PROT_READ | PROT_WRITE,
                                MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return static_cast<std::uintptr_t>(mapped) == begin;
}

void on_fault_in(Slot& slot, std::uintptr_t begin) {
  if (slot.how.load() == OnTruncation::latch && replace_with_zeros(begin, slot.bytes.load())) {
    slot.truncated.store(true, std::memory_order_release);
    return;
  }
  const ssize_t ignored = ::write(STDERR_FILENO, slot.message, slot.message_bytes.load());
  static_cast<void>(ignored);
  ::_exit(1);
}

void on_bus_fault(int signal, siginfo_t* info, void* context) {
  // si_code > 0: raised by the kernel for an access, so si_addr is meaningful.
  if (info != nullptr && info->si_code > 0) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (Slot& slot : slots) {
      const std::uintptr_t begin = slot.begin.load(std::memory_order_acquire);
      if (begin == 0 || address < begin || address - begin >= slot.bytes.load()) continue;
      on_fault_in(slot, begin);
      return;
    }
  }
  hand_on(signal, info, context);
}

void install_handler() {
  if (installed) return;
  struct sigaction action {};
  action.sa_sigaction = on_bus_fault;
  action.sa_flags = SA_SIGINFO;
  ::sigemptyset(&action.sa_mask);
  if (::sigaction(SIGBUS, &action, &previous) != 0) {
    throw std::runtime_error(std::string{"telvane: cannot install the SIGBUS handler: "} +
                             std::strerror(errno));
  }
  installed = true;
}

// Gives SIGBUS back once no mapping is guarded, unless the host has put a
// handler of its own in place since, which stays. That handler may hand
// on to this one: it then stays installed for good, in the chain through
// the host's, as installing again would save the host's handler as the
// one to hand on to and a foreign SIGBUS would go round until the stack
// overflows.
void uninstall_handler() {
  if (!installed) return;
  for (const Slot& slot : slots) {
    if (slot.begin.load(std::memory_order_relaxed) != 0) return;
  }
  struct sigaction current {};
  if (::sigaction(SIGBUS, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) == 0 ||
      current.sa_sigaction != on_bus_fault) {
    return;
  }
  ::sigaction(SIGBUS, &previous, nullptr);
  installed = false;
}

}  // namespace

const std::atomic<bool>& guard_mapping(const void* begin, std::size_t bytes, std::string_view path,
                                       OnTruncation how) {
  std::string message = "telvane: channel ";
  message += path;
  message += ": ";
  message += kTruncatedCause;
  message += '\n';
  if (message.size() > kMessageBytes) {
    message.resize(kMessageBytes - 1);
    message += '\n';
  }
  const std::lock_guard lock{slots_mutex};
  install_handler();
  for (Slot& slot : slots) {
    if (slot.begin.load(std::memory_order_relaxed) != 0) continue;
    std::memcpy(slot.message, message.data(), message.size());
    slot.message_bytes.store(message.size());
    slot.bytes.store(bytes);
    slot.how.store(how);
    slot.truncated.store(false);
    slot.begin.store(reinterpret_cast<std::uintptr_t>(begin), std::memory_order_release);
    return slot.truncated;
  }
  uninstall_handler();
  throw std::runtime_error("telvane: channel " + std::string{path} +
                           ": too many channels mapped in one process");
}

void unguard_mapping(const void* begin) {
  const std::lock_guard lock{slots_mutex};
  for (Slot& slot : slots) {
    if (slot.begin.load(std::memory_order_relaxed) == reinterpret_cast<std::uintptr_t>(begin)) {
      slot.begin.store(0, std::memory_order_release);
    }
  }
  uninstall_handler();
}

}  // namespace telvane::shm
