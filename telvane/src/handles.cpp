#include "handles.hpp"

#include <array>
#include <thread>
#include <utility>

namespace telvane::face {

namespace {

constexpr unsigned kIndexBits = 8;
constexpr std::size_t kSlots = std::size_t{1} << kIndexBits;

std::array<Slot, kSlots> slots;
// Starts at 1: generation 0 marks a free slot.
std::atomic<std::uint64_t> next_generation{1};
// Where the next claim starts looking, so that slots are taken in turn.
std::atomic<std::size_t> next_slot{0};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "interrupting must take no lock");

std::size_t index_of(std::uint64_t handle) { return handle & (kSlots - 1); }
std::uint64_t generation_of(std::uint64_t handle) { return handle >> kIndexBits; }

// The slot that handle names while it is open, or null.
Slot* open_slot(std::uint64_t handle) {
  const std::uint64_t generation = generation_of(handle);
  Slot& slot = slots[index_of(handle)];
  if (generation == 0 || slot.generation.load(std::memory_order_acquire) != generation) {
    return nullptr;
  }
  return &slot;
}

}  // namespace

std::uint64_t claim(Kind kind, std::string address) {
  const std::size_t start = next_slot.fetch_add(1);
  for (std::size_t i = 0; i < kSlots; ++i) {
    Slot& slot = slots[(start + i) % kSlots];
    bool free = false;
    if (!slot.claimed.compare_exchange_strong(free, true)) continue;
    // An interrupt that saw the handle before this one may still be
    // setting its flag; once it is out, none can reach the slot.
    while (slot.interrupting.load() != 0) std::this_thread::yield();
    slot.interrupted.store(false);
    slot.opening_given_up.store(false);
    slot.busy.store(true);
    slot.kind = kind;
    slot.address = std::move(address);
    const std::uint64_t generation = next_generation.fetch_add(1);
    slot.generation.store(generation);
    return generation << kIndexBits | ((start + i) % kSlots);
  }
  return 0;
}

Use::Use(std::uint64_t handle, Kind kind) {
  Slot* slot = open_slot(handle);
  if (slot == nullptr) {
    status_ = TELVANE_BAD_HANDLE;
    return;
  }
  // One locked instruction a call: the release below is a plain store.
  if (slot->busy.exchange(true, std::memory_order_acquire)) {
    // A call that holds a handle being closed: refused as closed once it is.
    status_ = open_slot(handle) == nullptr ? TELVANE_BAD_HANDLE : TELVANE_BUSY;
    return;
  }
  // Closed (and perhaps opened again) between the look and the hold.
  if (slot->generation.load(std::memory_order_acquire) != generation_of(handle) ||
      slot->kind != kind) {
    slot->busy.store(false, std::memory_order_release);
    status_ = TELVANE_BAD_HANDLE;
    return;
  }
  slot_ = slot;
}

Use Use::of_claim(std::uint64_t handle) { return Use{&slots[index_of(handle)]}; }

Use::~Use() {
  if (slot_ != nullptr) slot_->busy.store(false, std::memory_order_release);
}

void Use::release() {
  Slot& slot = *slot_;
  slot.generation.store(0);
  slot.sink.reset();
  slot.source.reset();
  slot.current = {};
  slot.pending = false;
  slot.batch = {};
  slot.batch_views.clear();
  slot.address.clear();
  slot.told.clear();
  slot.busy.store(false);
  slot.claimed.store(false);
  slot_ = nullptr;
}

Slot& slot_of(std::uint64_t handle) { return slots[index_of(handle)]; }

telvane_status interrupt(std::uint64_t handle) {
  Slot& slot = slots[index_of(handle)];
  slot.interrupting.fetch_add(1);
  const bool open = generation_of(handle) != 0 && slot.generation.load() == generation_of(handle);
  if (open) slot.interrupted.store(true);
  slot.interrupting.fetch_sub(1);
  return open ? TELVANE_OK : TELVANE_BAD_HANDLE;
}

}  // namespace telvane::face
