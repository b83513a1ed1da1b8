#include "bus_fault.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

namespace telvane::shm {

namespace {

// A process maps at most a sender's and a reader's channel, and the tool one
// more; a few spare slots cost nothing.
constexpr std::size_t kSlots = 8;
constexpr std::size_t kMessageBytes = 4096;

// Read by the signal handler, so every field it reads is a lock-free atomic
// or written before `begin` publishes the slot.
struct Slot {
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::size_t> bytes{0};
  std::atomic<std::size_t> message_bytes{0};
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

void on_bus_fault(int signal, siginfo_t* info, void* context) {
  // si_code > 0: raised by the kernel for an access, so si_addr is meaningful.
  if (info != nullptr && info->si_code > 0) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (const Slot& slot : slots) {
      const std::uintptr_t begin = slot.begin.load(std::memory_order_acquire);
      if (begin == 0 || address < begin || address - begin >= slot.bytes.load()) continue;
      const ssize_t ignored = ::write(STDERR_FILENO, slot.message, slot.message_bytes.load());
      static_cast<void>(ignored);
      ::_exit(1);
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

}  // namespace

void guard_mapping(const void* begin, std::size_t bytes, std::string_view path) {
  std::string message = "telvane: channel ";
  message += path;
  message += ": its file was truncated while mapped; stopping\n";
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
    slot.begin.store(reinterpret_cast<std::uintptr_t>(begin), std::memory_order_release);
    return;
  }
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
}

}  // namespace telvane::shm
