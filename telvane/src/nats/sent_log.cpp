#include "sent_log.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

#include "state.hpp"

namespace telvane::nats {

namespace {

// The sent log: word 0 the outbox's identity, then a slot of three words
// (begin, end, sequence) per sequence modulo kSlots. The sequence is stored
// last, so that a slot whose writing was cut off never matches.
constexpr std::size_t kLogSlotWords = 3;
static_assert(1 + SentLog::kSlots * kLogSlotWords <= kStateBytes / sizeof(std::uint64_t));

}  // namespace

SentLog::SentLog(const Address& address, std::uint64_t outbox_identity)
    : words_(map_state_file(address, sent_log_path(address), "the sender's log", fd_)) {
  std::atomic_ref<std::uint64_t> identity{words_[0]};
  if (identity.load() != outbox_identity) {
    for (std::size_t word = 1; word < 1 + kSlots * kLogSlotWords; ++word) {
      std::atomic_ref<std::uint64_t>{words_[word]}.store(0, std::memory_order_relaxed);
    }
    identity.store(outbox_identity);
  }
}

SentLog::~SentLog() {
  ::munmap(words_, kStateBytes);
  ::close(fd_);
}

void SentLog::record(std::uint64_t sequence, Range range) {
  std::uint64_t* slot = words_ + 1 + (sequence % kSlots) * kLogSlotWords;
  std::atomic_ref<std::uint64_t>{slot[2]}.store(0, std::memory_order_relaxed);
  std::atomic_ref<std::uint64_t>{slot[0]}.store(range.begin, std::memory_order_relaxed);
  std::atomic_ref<std::uint64_t>{slot[1]}.store(range.end, std::memory_order_relaxed);
  std::atomic_ref<std::uint64_t>{slot[2]}.store(sequence, std::memory_order_release);
}

std::optional<SentLog::Range> SentLog::find(std::uint64_t sequence) const {
  const std::uint64_t* slot = words_ + 1 + (sequence % kSlots) * kLogSlotWords;
  if (sequence == 0 ||
      std::atomic_ref<const std::uint64_t>{slot[2]}.load(std::memory_order_acquire) != sequence) {
    return std::nullopt;
  }
  return Range{std::atomic_ref<const std::uint64_t>{slot[0]}.load(std::memory_order_relaxed),
               std::atomic_ref<const std::uint64_t>{slot[1]}.load(std::memory_order_relaxed)};
}

}  // namespace telvane::nats
