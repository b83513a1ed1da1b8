// The limit peer: the least two processes can do to move the sender's
// records under the library's contract. A single-producer single-consumer
// ring of fixed-size slots in memory both processes share; the two indexes
// sit on cache lines of their own and each side keeps a cached copy of the
// other's. The consumer builds a Stream (a vector and a string) from every
// slot, as getStream does, and frees a slot only when it takes the next.
// No sleeping, no checks: both sides spin.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <telvane/telvane.hpp>

namespace limit_peer {

inline constexpr std::size_t kCacheLine = 64;

// The sender's record: id, value, ten values and a short text.
struct Slot {
  std::int32_t id;
  std::uint32_t text_bytes;
  double value;
  double data[10];
  char text[8];
};

template <std::size_t kSlots>
struct Ring {
  static_assert((kSlots & (kSlots - 1)) == 0, "a power of two");
  alignas(kCacheLine) std::atomic<std::uint64_t> head;  // next slot to fill
  alignas(kCacheLine) std::atomic<std::uint64_t> tail;  // first slot not yet freed
  alignas(kCacheLine) Slot slots[kSlots];
};

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

template <std::size_t kSlots>
class Producer {
 public:
  explicit Producer(Ring<kSlots>& ring) : ring_(ring) {}

  void push(std::int32_t id, const char* text, double value, const double* data) {
    while (head_ - cached_tail_ == kSlots) {
      cached_tail_ = ring_.tail.load(std::memory_order_acquire);
      if (head_ - cached_tail_ == kSlots) relax();
    }
    Slot& slot = ring_.slots[head_ & (kSlots - 1)];
    slot.id = id;
    slot.value = value;
    std::memcpy(slot.data, data, sizeof slot.data);
    slot.text_bytes = static_cast<std::uint32_t>(std::strlen(text));
    std::memcpy(slot.text, text, slot.text_bytes);
    ring_.head.store(++head_, std::memory_order_release);
  }

 private:
  Ring<kSlots>& ring_;
  std::uint64_t head_ = 0;
  std::uint64_t cached_tail_ = 0;
};

template <std::size_t kSlots>
class Consumer {
 public:
  explicit Consumer(Ring<kSlots>& ring) : ring_(ring) {}

  // Frees the slot taken before, then waits for the next and copies it out.
  Stream next() {
    if (holding_) ring_.tail.store(++tail_, std::memory_order_release);
    while (cached_head_ == tail_) {
      cached_head_ = ring_.head.load(std::memory_order_acquire);
      if (cached_head_ == tail_) relax();
    }
    const Slot& slot = ring_.slots[tail_ & (kSlots - 1)];
    Stream stream;
    stream.id = slot.id;
    stream.value = slot.value;
    stream.data.assign(slot.data, slot.data + 10);
    stream.text.assign(slot.text, slot.text_bytes);
    holding_ = true;
    return stream;
  }

 private:
  Ring<kSlots>& ring_;
  std::uint64_t tail_ = 0;
  std::uint64_t cached_head_ = 0;
  bool holding_ = false;
};

}  // namespace limit_peer
