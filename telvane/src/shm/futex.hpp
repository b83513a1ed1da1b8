// Sleeping on a word of the shared mapping until the other process wakes it.
// The futexes are shared (not FUTEX_PRIVATE), since the two sides are
// different processes that map the same file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace telvane::shm {

// Sleeps while *word == expected, at most for timeout. Returns early on a
// wake, on a signal, or at once when the word already differs.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                std::chrono::milliseconds timeout);

void futex_wake_all(std::atomic<std::uint32_t>& word);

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
