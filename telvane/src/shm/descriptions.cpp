#include "descriptions.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "../json_check.hpp"
#include "../seam.hpp"
#include "ring.hpp"

namespace telvane::shm {

namespace {

// The oldest description a stream the ring keeps refers to, 0 for none.
// Counters only grow along the ring, past the streams sent before the
// first description (0): the first that is not 0 is the oldest.
std::uint32_t oldest_kept_description(const layout::RingControl& control,
                                      const layout::ReaderTable& table,
                                      std::span<const std::byte> ring, std::string_view name) {
  const std::uint64_t write = control.write_cursor.load(std::memory_order_acquire);
  for (std::uint64_t at = oldest_record_kept(control, table); at < write;) {
    const Frame frame = frame_at(ring, at, write, name);
    if (!frame.padding && codec::type_at(frame.record.data()) == codec::kStampedStreamType) {
      const auto counter =
          codec::detail::load<std::uint32_t>(frame.record.data() + codec::kReservedOffset);
      if (counter != 0) return counter;
    }
    at += frame.bytes;
  }
  return 0;
}

}  // namespace

std::uint32_t set_description(layout::DescriptionArea& area, const layout::RingControl& control,
                              const layout::ReaderTable& table, std::span<const std::byte> ring,
                              std::string_view text, std::string_view name) {
  json::check_description(name, text);
  const std::uint32_t next = area.current.load(std::memory_order_relaxed) + 1;
  const std::uint32_t kept = oldest_kept_description(control, table, ring, name);
  if (kept != 0 && next - kept >= layout::kDescriptionSlots) {
    throw std::runtime_error(channel_message(
        name, "streams it still keeps were sent under description " + std::to_string(kept) +
                  ", which a new one would replace (it keeps the last " +
                  std::to_string(layout::kDescriptionSlots) +
                  "); describe it again once its readers took them"));
  }
  layout::DescriptionSlot& slot = area.slots[next % layout::kDescriptionSlots];
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer takes no fences: a full exchange orders the same.
  slot.counter.exchange(0, std::memory_order_seq_cst);
#else
  slot.counter.store(0, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
#endif
  std::copy(text.begin(), text.end(), slot.text);
  slot.bytes.store(static_cast<std::uint32_t>(text.size()), std::memory_order_relaxed);
  slot.counter.store(next, std::memory_order_release);
  area.current.store(next, std::memory_order_release);
  return next;
}

// The copy may meet a setter writing the slot: it counts only when the
// slot's counter is the same after it (a sequence lock's reading).
__attribute__((no_sanitize("thread"))) std::optional<std::string> description(
    const layout::DescriptionArea& area, std::uint32_t counter) {
  if (counter == 0) counter = area.current.load(std::memory_order_acquire);
  if (counter == 0) return std::nullopt;
  const layout::DescriptionSlot& slot = area.slots[counter % layout::kDescriptionSlots];
  for (int round = 0; round < 1000; ++round) {
    if (slot.counter.load(std::memory_order_acquire) != counter) return std::nullopt;
    const std::uint32_t bytes =
        std::min<std::uint32_t>(slot.bytes.load(std::memory_order_relaxed),
                                static_cast<std::uint32_t>(layout::kMaxDescriptionBytes));
    std::string text(slot.text, bytes);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer takes no fences, and this reading is not checked by
    // it; the slot may be mapped read-only, so no read-modify-write.
    if (slot.counter.load(std::memory_order_seq_cst) == counter) return text;
#else
    std::atomic_thread_fence(std::memory_order_acquire);
    if (slot.counter.load(std::memory_order_relaxed) == counter) return text;
#endif
  }
  return std::nullopt;
}

}  // namespace telvane::shm
