// Sleeping on a word of the shared mapping until the other process wakes it.
// On Linux the word is a futex, shared (not FUTEX_PRIVATE), since the two
// sides are different processes that map the same file. On Windows each word
// of a mapping has a named auto-reset event of its own, named from the
// channel and the word's offset.
//
// No wake-up is lost on either side: the sleeper sets its word, looks at
// the cursor once more, and sleeps only while the word is still set; the
// waker publishes the cursor, clears the word and only then wakes. A futex
// wait returns at once when the word was cleared before it began; an
// auto-reset event set before the wait began stays set until that wait
// takes it. A wake meant for an earlier sleep costs one early return,
// after which the sleeper looks at the cursor again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace telvane::shm {

// Sleeps while *word == expected, at most for timeout. Returns early on a
// wake, on a signal, or at once when the word already differs.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                std::chrono::milliseconds timeout);

void futex_wake_all(std::atomic<std::uint32_t>& word);

// Whether clear_and_wake() reaches a sleeper on this system.
bool can_clear_and_wake();

// Sets word to 0 and wakes its sleepers, both through the kernel, so that
// a word whose memory is gone or cut short only makes it fail; keeps
// errno, as a signal handler may call it.
void clear_and_wake(std::atomic<std::uint32_t>& word) noexcept;

// Makes the words of [begin, begin + bytes) reachable across processes under
// `channel` (on Windows: the events' names; nothing to do on Linux). Words
// outside every such region wake only threads of this process.
void share_wait_words(const void* begin, std::size_t bytes, std::string_view channel);

// Forgets the region that starts at begin; call before unmapping it.
void unshare_wait_words(const void* begin);

// Whether this process takes part in system-wide memory barriers
// (membarrier(2), global expedited), registering it on the first call.
// When it does, a side that publishes a cursor may do so with a plain
// release store, and the side about to sleep pays for the ordering instead
// with barrier_all_processes(): one system call per sleep, not a full fence
// per stream.
bool light_publication();

// Makes every running thread of every registered process pass a full memory
// barrier.
void barrier_all_processes();

}  // namespace telvane::shm
