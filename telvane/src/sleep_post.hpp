// Where a wait that an interrupt may end sleeps, so that the interrupt
// wakes it at once instead of at the wait's next look. Each handle of the
// C face has a post; a call on it lends the post to its thread, and a
// shared-memory wait on that thread writes there the word it sleeps on for
// as long as it sleeps.
#pragma once

#include <atomic>
#include <cstdint>

namespace telvane {

struct SleepPost {
  std::atomic<std::atomic<std::uint32_t>*> word{nullptr};
  // Wakers between their look at `word` and their wake of it: the word's
  // memory may not go before they are out.
  std::atomic<std::uint32_t> waking{0};
};

// The post lent to this thread by the call it is in, or null.
SleepPost* this_thread_sleep_post() noexcept;

// Wakes the sleep posted at post, if any; async-signal-safe.
void wake_posted(SleepPost& post) noexcept;

// Posts word for the length of a sleep, unless another sleep of this thread
// holds the post (posted() says which); when it ends, waits for the wakers
// that saw it, so that the word's memory may go.
class PostedSleep {
 public:
  PostedSleep(SleepPost* post, std::atomic<std::uint32_t>& word) noexcept;
  PostedSleep(const PostedSleep&) = delete;
  PostedSleep& operator=(const PostedSleep&) = delete;
  ~PostedSleep();

  bool posted() const { return post_ != nullptr; }

 private:
  SleepPost* post_;
};

}  // namespace telvane
