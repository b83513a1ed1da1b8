// The work of one stream in each end of the shared-memory ring, in one
// thread over plain memory: a burst of writes, then the same burst of reads,
// against the limit peer's ring doing the same. What is left between two
// processes on top of this is the cache lines crossing between cores.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "limit_peer.hpp"
#include "shm/ring.hpp"

namespace {

constexpr int kBurst = 4096;  // about half of either ring
const double kValues[10] = {0, 1, 1, 2, 3, 5, 8, 13, 21, 34};

struct Memory {
  telvane::shm::layout::RingControl control{};
  alignas(64) std::byte bytes[std::size_t{1} << 20]{};
};

void BM_ChannelRing(benchmark::State& state) {
  auto memory = std::make_unique<Memory>();
  telvane::shm::RingWriter writer{memory->control, memory->bytes, "bench", {}};
  telvane::shm::RingReader reader{memory->control, memory->bytes, "bench", {}};
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop's own variable
    for (int i = 0; i < kBurst; ++i) {
      if (!writer.try_write({i, "today", 0.1, kValues})) state.SkipWithError("full");
    }
    for (int i = 0; i < kBurst; ++i) {
      Stream stream;
      benchmark::DoNotOptimize(reader.take(stream));
      benchmark::DoNotOptimize(stream);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_ChannelRing);

void BM_LimitPeerRing(benchmark::State& state) {
  auto ring = std::make_unique<limit_peer::Ring<8192>>();
  limit_peer::Producer producer{*ring};
  limit_peer::Consumer consumer{*ring};
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop's own variable
    for (int i = 0; i < kBurst; ++i) producer.push(i, "today", 0.1, kValues);
    for (int i = 0; i < kBurst; ++i) benchmark::DoNotOptimize(consumer.next());
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_LimitPeerRing);

}  // namespace

BENCHMARK_MAIN();
