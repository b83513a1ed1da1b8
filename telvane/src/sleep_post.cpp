#include "sleep_post.hpp"

#include <cerrno>
#include <chrono>

#include "platform/wait.hpp"

namespace telvane {

namespace {

// A sleeper waits this long at most between looks at the wakers' count,
// should a wake not reach it.
constexpr auto kWakersLook = std::chrono::milliseconds{1};

}  // namespace

// Both sides store, then look at the other's word, in one total order: a
// waker that missed the posted word is one the sleeper sees in its look
// at the interrupt flag, after the post; one that found the word clears it
// through the kernel, so the sleep either does not begin or is woken.
void wake_posted(SleepPost& post) noexcept {
  post.waking.fetch_add(1);
  std::atomic<std::uint32_t>* const word = post.word.load();
  if (word != nullptr) shm::clear_and_wake(*word);
  // The last waker out wakes a sleeper that waits for the wakers to leave,
  // rather than letting it spin: under a real-time policy a spinning
  // sleeper could keep a preempted waker from ever running.
  if (post.waking.fetch_sub(1) == 1 && shm::can_clear_and_wake()) {
    const int saved = errno;
    shm::futex_wake_all(post.waking);
    errno = saved;
  }
}

// A nested wait (a log callback's, on another handle, from a call that
// lent this thread the post) finds the post taken and posts nothing: the
// outer wait stays posted, and the nested one looks at its flag in turn.
PostedSleep::PostedSleep(SleepPost* post, std::atomic<std::uint32_t>& word) noexcept
    : post_(shm::can_clear_and_wake() ? post : nullptr) {
  std::atomic<std::uint32_t>* free = nullptr;
  if (post_ != nullptr && !post_->word.compare_exchange_strong(free, &word)) post_ = nullptr;
}

PostedSleep::~PostedSleep() {
  if (post_ == nullptr) return;
  post_->word.store(nullptr);
  // A waker runs a system call at most; a signal handler that wakes on
  // this thread has ended before this goes on.
  for (std::uint32_t wakers = post_->waking.load(); wakers != 0; wakers = post_->waking.load()) {
    shm::futex_wait(post_->waking, wakers, kWakersLook);
  }
}

}  // namespace telvane
