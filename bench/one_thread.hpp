// What the one-thread ring benchmarks share: the burst of streams they
// write and then take, and plain memory laid out as a channel's ring.
#pragma once

#include <cstddef>

#include "shm/layout.hpp"
#include "shm/ring.hpp"

namespace one_thread {

inline constexpr int kBurst = 4096;  // about half of either ring
inline constexpr double kValues[10] = {0, 1, 1, 2, 3, 5, 8, 13, 21, 34};

// The cursors and sleep words, the table with the default reader
// registered in place 0, and a 1 MiB ring of the default size.
struct Memory {
  Memory() { telvane::shm::register_reader(control, table, 0, sizeof bytes, "bench"); }
  telvane::shm::layout::RingControl control{};
  telvane::shm::layout::ReaderTable table{};
  alignas(64) std::byte bytes[telvane::shm::layout::kDefaultCapacity]{};
};

}  // namespace one_thread
