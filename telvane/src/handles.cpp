#include "handles.hpp"

#include <array>
#include <thread>
#include <utility>

#include "platform/threads_barrier.hpp"

namespace telvane::face {

std::array<Slot, kSlots> slots;
// The default TLS model: the library is loaded by dlopen in hosts (ctypes,
// LabVIEW), where initial-exec may find no room left in the static TLS
// block.
thread_local constinit ThreadMark* this_thread_mark = nullptr;
std::atomic<bool> owners_ended{false};

namespace {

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
    // Set already unless the slot was never claimed: a close leaves it set.
    slot.busy.store(true);
    slot.kind = kind;
    slot.address = std::move(address);
    const std::uint64_t generation = next_generation.fetch_add(1);
    slot.generation.store(generation);
    return generation << kIndexBits | ((start + i) % kSlots);
  }
  return 0;
}

// Holding a slot costs one locked instruction (an exchange on `busy`),
// which on a ten-value stream is a fifth of a call; the thread that last
// held a slot that way becomes its owner and holds it from then on with
// plain loads and stores (Use::hold_as_owner, inline in handles.hpp): it
// marks itself in a call on the slot, then looks that it is still the
// owner. Any other thread (and the owner's own
// nested call) takes the slot by exchange, clears the owner and makes
// every thread of the process pass a full barrier before it looks at the
// owner's mark. The barrier stands for the fence the owner leaves out
// between its store and its load: if the owner passed it before its
// store, its load sees itself no longer the owner and it takes the
// exchange, refused while the other holds `busy`; if after, the other
// sees it in the call and is refused. Each call ends with a release store
// (the mark cleared, or `busy`) that the next holder's acquire load reads,
// so what one call did comes before what the next does. Where the barrier
// is not available no thread becomes an owner.
namespace {

// Whether the owner of slot, which the caller holds by exchange, is in a
// call on it. An owner other than this thread is displaced first, and
// stays the owner when it is: its call holds the slot without `busy`.
// Without a barrier nothing can be known of the owner, which is taken to be
// in a call and stays the owner until it gives the slot up itself.
bool owner_in_call(Slot& slot) {
  ThreadMark* const owner = slot.owner.load(std::memory_order_relaxed);
  if (owner == nullptr) return false;
  if (owner == this_thread_mark) return owner->in_call.load(std::memory_order_relaxed) == &slot;
  if (owners_ended.load(std::memory_order_relaxed)) return true;
  slot.owner.store(nullptr, std::memory_order_relaxed);
  if (!barrier_all_threads()) {
    owners_ended.store(true, std::memory_order_relaxed);
    slot.owner.store(owner, std::memory_order_relaxed);
    return true;
  }
  const bool in_call = owner->in_call.load(std::memory_order_acquire) == &slot;
  if (in_call) slot.owner.store(owner, std::memory_order_relaxed);
  return in_call;
}

telvane_status exchange_busy(Slot& slot) {
  if (slot.busy.exchange(true, std::memory_order_acquire)) return TELVANE_BUSY;
  if (owner_in_call(slot)) {
    slot.busy.store(false, std::memory_order_release);
    return TELVANE_BUSY;
  }
  return TELVANE_OK;
}

}  // namespace

void Use::mark_in_call(Slot& slot) {
  if (this_thread_mark == nullptr) this_thread_mark = take_thread_mark(&this_thread_mark);
  ThreadMark* const mine = this_thread_mark;
  // A nested call (from a log callback) leaves the outer call's mark.
  if (mine == nullptr || mine->in_call.load(std::memory_order_relaxed) != nullptr) return;
  mine->in_call.store(&slot, std::memory_order_relaxed);
  mark_ = mine;
}

void Use::hold_by_exchange(std::uint64_t handle, Kind kind) {
  Slot* slot = open_slot(handle);
  if (slot == nullptr) {
    status_ = TELVANE_BAD_HANDLE;
    return;
  }
  status_ = exchange_busy(*slot);
  if (status_ != TELVANE_OK) {
    // A call that holds a handle being closed: refused as closed once it is.
    if (open_slot(handle) == nullptr) status_ = TELVANE_BAD_HANDLE;
    return;
  }
  mark_in_call(*slot);
  slot_ = slot;
  // Closed (and perhaps opened again) between the look and the hold.
  if (slot->generation.load(std::memory_order_acquire) != generation_of(handle) ||
      slot->kind != kind) {
    let_go(false);
    status_ = TELVANE_BAD_HANDLE;
  }
}

Use Use::of_claim(std::uint64_t handle) { return Use{&slots[index_of(handle)]}; }

void Use::let_go(bool become_owner) {
  if (mark_ != nullptr) mark_->in_call.store(nullptr, std::memory_order_release);
  if (!by_owner_) {
    // Held by exchange, the slot has no owner or this thread as owner.
    if (owners_ended.load(std::memory_order_relaxed)) {
      slot_->owner.store(nullptr, std::memory_order_relaxed);
    } else if (become_owner && this_thread_mark != nullptr && threads_barrier_available()) {
      slot_->owner.store(this_thread_mark, std::memory_order_relaxed);
    }
    slot_->busy.store(false, std::memory_order_release);
  }
  mark_ = nullptr;
  by_owner_ = false;
  slot_ = nullptr;
}

void Use::release() {
  Slot& slot = *slot_;
  if (by_owner_) {
    // Held as owner: a thread may hold `busy` for the moment it takes to
    // see this one in the call and be refused; its refusal must not clear
    // `busy` once the slot is claimed again.
    while (slot.busy.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
  }
  slot.owner.store(nullptr, std::memory_order_relaxed);
  if (mark_ != nullptr) mark_->in_call.store(nullptr, std::memory_order_release);
  slot.generation.store(0);
  slot.sink.reset();
  slot.source.reset();
  slot.current = {};
  slot.pending = false;
  slot.batch = {};
  slot.batch_views.clear();
  slot.address.clear();
  slot.told.clear();
  // `busy` stays set while the slot is free and until the next opening lets
  // go: a stale handle that looked before the close and takes `busy` in
  // between would otherwise hold it under the next opening and, letting
  // go, clear it under that opening's holder.
  slot.claimed.store(false);
  mark_ = nullptr;
  by_owner_ = false;
  slot_ = nullptr;
}

Slot& slot_of(std::uint64_t handle) { return slots[index_of(handle)]; }

telvane_status interrupt(std::uint64_t handle) {
  Slot& slot = slots[index_of(handle)];
  slot.interrupting.fetch_add(1);
  const bool open = generation_of(handle) != 0 && slot.generation.load() == generation_of(handle);
  if (open) {
    slot.interrupted.store(true);
    wake_posted(slot.sleep_post);
  }
  slot.interrupting.fetch_sub(1);
  return open ? TELVANE_OK : TELVANE_BAD_HANDLE;
}

}  // namespace telvane::face

namespace telvane {

SleepPost* this_thread_sleep_post() noexcept {
  face::ThreadMark* const mine = face::this_thread_mark;
  if (mine == nullptr) return nullptr;
  face::Slot* const slot = mine->in_call.load(std::memory_order_relaxed);
  return slot == nullptr ? nullptr : &slot->sleep_post;
}

}  // namespace telvane
