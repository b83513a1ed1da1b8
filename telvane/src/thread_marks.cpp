#include "thread_marks.hpp"

#include <mutex>
#include <new>

namespace telvane::face {

namespace {

std::mutex free_marks_lock;
ThreadMark* free_marks = nullptr;

// Set once this thread's mark has gone back: a call made later in the
// thread's end (from another thread_local's or a key's destructor) must not
// take a mark again, as no destructor would give it back. Trivially
// destructible, so it stays readable to the thread's last instruction.
thread_local bool mark_given_back = false;

// Gives this thread's mark back when the thread ends. A mark is handed on
// only through the lock, so its next thread sees it as its last one left
// it: in no call.
struct MarkReturn {
  ThreadMark* mark = nullptr;
  ThreadMark** holder = nullptr;
  MarkReturn() = default;
  MarkReturn(const MarkReturn&) = delete;
  MarkReturn& operator=(const MarkReturn&) = delete;
  ~MarkReturn() {
    mark_given_back = true;
    if (mark == nullptr) return;
    ThreadMark* const given = mark;
    mark = nullptr;
    *holder = nullptr;
    // A thread ends outside any call on a handle; a mark still in one
    // would refuse every later holder of that slot.
    given->in_call.store(nullptr, std::memory_order_release);
    const std::lock_guard<std::mutex> hold{free_marks_lock};
    given->next_free = free_marks;
    free_marks = given;
  }
};

thread_local MarkReturn mark_return;

}  // namespace

ThreadMark* take_thread_mark(ThreadMark** holder) noexcept {
  if (mark_given_back) return nullptr;
  if (mark_return.mark != nullptr) return mark_return.mark;
  {
    const std::lock_guard<std::mutex> hold{free_marks_lock};
    if (free_marks != nullptr) {
      mark_return.mark = free_marks;
      free_marks = free_marks->next_free;
    }
  }
  if (mark_return.mark == nullptr) mark_return.mark = new (std::nothrow) ThreadMark;
  if (mark_return.mark != nullptr) mark_return.holder = holder;
  return mark_return.mark;
}

}  // namespace telvane::face
