// Thread marks as a thread's end hands them on.
#include "thread_marks.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace telvane::face {
namespace {

// What a call made from a destructor that runs after the mark went back
// was given.
ThreadMark* late_mark = nullptr;
ThreadMark* late_holder = nullptr;

// Constructed before the thread's first mark, so destroyed after the
// mark has gone back, as a host's thread_local or key destructor may be.
struct LateCaller {
  LateCaller() = default;
  LateCaller(const LateCaller&) = delete;
  LateCaller& operator=(const LateCaller&) = delete;
  ~LateCaller() { late_mark = take_thread_mark(&late_holder); }
};
thread_local LateCaller late_caller;

TEST(ThreadMarks, ACallAfterTheMarkWentBackSharesNoMarkWithALiveThread) {
  ThreadMark* first = nullptr;
  ThreadMark* holder = nullptr;
  std::thread ending{[&] {
    static_cast<void>(&late_caller);  // constructed now, before the mark
    first = take_thread_mark(&holder);
  }};
  ending.join();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(holder, nullptr) << "the ended thread's holder still names its mark";

  ThreadMark* next = nullptr;
  ThreadMark* next_holder = nullptr;
  std::thread later{[&] { next = take_thread_mark(&next_holder); }};
  later.join();
  ASSERT_NE(next, nullptr);
  // The mark went back, so a later thread may take it; the late call must
  // not have kept it too.
  EXPECT_NE(late_mark, next) << "a mark given back at a thread's end was still used by that thread";
}

}  // namespace
}  // namespace telvane::face
