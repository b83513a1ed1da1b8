// The handles of the C face: a fixed table of slots, each holding one
// sender or reader. A handle is a slot's index and a generation that no
// later handle takes again, so a handle kept after its close finds a slot
// of another generation and is refused instead of reaching what took its
// place. Interrupting touches only atomics, so a signal handler may do it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <telvane/telvane.h>

#include "seam.hpp"
#include "sleep_post.hpp"
#include "stream_batch.hpp"
#include "stream_stamp.hpp"
#include "thread_marks.hpp"

// A taken stream as the C face lends it: pointers into what the handle
// holds. Declared without its fields in telvane.h.
struct telvane_stream {
  std::int32_t id;
  double value;
  const double* values;
  std::int32_t count;
  const char* text;
  std::int32_t text_bytes;
  telvane::StreamStamp stamp;
};

namespace telvane::face {

enum class Kind : std::uint8_t { sender, reader };

// Aligned to a cache line: no two slots share one, and the slot's size
// (512 bytes now) makes a handle's slot one shift from the table's start.
struct alignas(64) Slot {
  // The generation of the handle open here; 0 while none is.
  std::atomic<std::uint64_t> generation{0};
  // Taken from its claim until its release: no other claim may use it.
  std::atomic<bool> claimed{false};
  // A call runs on it that took it by exchange (see Use).
  std::atomic<bool> busy{false};
  // The thread whose calls take it without an exchange, or null (see Use).
  std::atomic<ThreadMark*> owner{nullptr};
  // Set by telvane_interrupt; consumed by the wait it ends.
  std::atomic<bool> interrupted{false};
  // Set when an opening is to give up; unset for good once it is open, as
  // the transports ask of their opening flag.
  std::atomic<bool> opening_given_up{false};
  // Where a wait of a call on it sleeps, for telvane_interrupt to wake.
  SleepPost sleep_post;
  // Interrupts running now: a claim waits for them before it resets the
  // flags, so that none lands on the next handle of the slot.
  std::atomic<std::uint32_t> interrupting{0};

  // Only the call that holds the slot touches the rest.
  Kind kind = Kind::sender;
  std::string address;  // without its secret, for messages
  std::string told;     // the last line its opening told
  std::unique_ptr<StreamSink> sink;
  std::unique_ptr<StreamSource> source;
  Stream current;  // the stream taken last
  // current was taken but not yet handed out; its stamp is the source's
  // last_stamp(), as nothing is taken while it is pending.
  bool pending = false;
  telvane_stream view{};  // current, as lent out
  StreamBatch batch;      // the batch taken last
  std::vector<telvane_stream> batch_views;
};

// stream as a view, valid while it is unchanged.
inline telvane_stream view_of(const Stream& stream, const StreamStamp& stamp) {
  return {stream.id,
          stream.value,
          stream.data.data(),
          static_cast<std::int32_t>(stream.data.size()),
          stream.text.c_str(),
          static_cast<std::int32_t>(stream.text.size()),
          stamp};
}

// A handle's low bits index its slot; the rest are its generation.
inline constexpr unsigned kIndexBits = 8;
inline constexpr std::size_t kSlots = std::size_t{1} << kIndexBits;

// The table and the marks the owner's way of a hold reads; declared here so
// that the way is inlined into each call (handles.cpp holds the rest).
extern std::array<Slot, kSlots> slots;
// This thread's mark, once it has held a slot by exchange.
extern thread_local constinit ThreadMark* this_thread_mark;
// Set once the system refuses a barrier: no thread becomes an owner from
// then on, and an owner gives its slot up at its next call.
extern std::atomic<bool> owners_ended;

// Claims a free slot of kind for a new handle, marked busy; 0 when every
// slot is taken.
std::uint64_t claim(Kind kind, std::string address);

// A call's hold of its handle's slot, refused when the handle is not open
// as kind or another call holds it (TELVANE_BUSY), be it on another thread
// or on this one (a log callback that calls on the handle it was called
// from).
class Use {
 public:
  Use(std::uint64_t handle, Kind kind) {
    Slot& slot = slots[handle & (kSlots - 1)];
    const std::uint64_t generation = handle >> kIndexBits;
    if (generation != 0 && slot.generation.load(std::memory_order_acquire) == generation &&
        hold_as_owner(slot)) {
      // Its owner may not have closed it since the look, as that is this
      // call; another thread could only by displacing it first.
      slot_ = &slot;
      if (slot.kind == kind) [[likely]]
        return;
      let_go(false);
      status_ = TELVANE_BAD_HANDLE;
      return;
    }
    hold_by_exchange(handle, kind);
  }
  // The hold that claim() gave, for the opening of that handle.
  static Use of_claim(std::uint64_t handle);
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  ~Use() {
    // The owner's way out is one store, kept inline as it ends every call.
    if (by_owner_) {
      mark_->in_call.store(nullptr, std::memory_order_release);
    } else if (slot_ != nullptr) {
      let_go(true);
    }
  }

  telvane_status status() const { return status_; }
  Slot& slot() const { return *slot_; }
  // Ends the handle: its slot's ends are closed, and the handle is refused
  // from now on.
  void release();

 private:
  explicit Use(Slot* slot) : slot_(slot) { mark_in_call(*slot); }
  // The owner's way (see handles.cpp): plain loads and stores.
  bool hold_as_owner(Slot& slot) {
    ThreadMark* const mine = this_thread_mark;
    if (mine == nullptr || mine->in_call.load(std::memory_order_relaxed) != nullptr ||
        slot.owner.load(std::memory_order_relaxed) != mine ||
        owners_ended.load(std::memory_order_relaxed)) {
      return false;
    }
    mine->in_call.store(&slot, std::memory_order_relaxed);
    // Keeps the compiler from moving the load above the store; the
    // hardware is kept from it by the displacing thread's barrier.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (slot.owner.load(std::memory_order_acquire) != mine) {
      mine->in_call.store(nullptr, std::memory_order_release);
      return false;
    }
    mark_ = mine;
    by_owner_ = true;
    return true;
  }
  // Every other way: the exchange on `busy`, out of line.
  void hold_by_exchange(std::uint64_t handle, Kind kind);
  void mark_in_call(Slot& slot);
  void let_go(bool become_owner);

  Slot* slot_ = nullptr;
  // This thread's mark, set in the call on the slot, or null (none, or a
  // nested call's).
  ThreadMark* mark_ = nullptr;
  // Held as the slot's owner, without `busy`.
  bool by_owner_ = false;
  telvane_status status_ = TELVANE_OK;
};

// The slot of handle, unchecked: for a face that alone holds the handle it
// opened and makes one call at a time by its own contract (the six
// functions), so there is no use to refuse.
Slot& slot_of(std::uint64_t handle);

// Marks the wait of handle as interrupted; async-signal-safe.
telvane_status interrupt(std::uint64_t handle);

}  // namespace telvane::face
