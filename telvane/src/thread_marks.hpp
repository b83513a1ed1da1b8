// A mark for each thread that calls on the C face's handles: the slot the
// thread is in a call on while it holds that slot as its owner (see
// handles.cpp). Only its thread writes a mark; others read it to learn
// whether the owner they displace is in a call. Marks outlive their
// threads: one given back at a thread's end goes to the next thread that
// asks, so a slot that still names it never names freed memory.
#pragma once

#include <atomic>

namespace telvane::face {

struct Slot;

struct ThreadMark {
  std::atomic<Slot*> in_call{nullptr};
  ThreadMark* next_free = nullptr;
};

// A mark for this thread, kept for it until it ends, when *holder is set
// to null and the mark given back; null when out of memory, and once the
// mark has gone back (a call from a later destructor of the ending thread
// holds slots by exchange, with no mark).
ThreadMark* take_thread_mark(ThreadMark** holder) noexcept;

}  // namespace telvane::face
