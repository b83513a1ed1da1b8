// The work of one stream in each end of the shared-memory ring, in one
// thread: a burst of writes, then the same burst of reads, over plain memory
// and through the transport's two ends on a channel file, against the limit
// peer's ring doing the same. What is left between two processes on top of
// this is the cache lines crossing between cores.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "limit_peer.hpp"
#include "one_thread.hpp"
#include "shm/ends.hpp"
#include "shm/ring.hpp"

namespace {

using one_thread::kBurst;
using one_thread::kValues;
using one_thread::Memory;

void BM_ChannelRing(benchmark::State& state) {
  auto memory = std::make_unique<Memory>();
  telvane::shm::RingWriter writer{memory->control, memory->table, memory->bytes, "bench", {}};
  telvane::shm::RingReader reader{memory->control, memory->table, 0, memory->bytes, "bench", {}};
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

// The same burst through the shared-memory transport's sink and source on
// one channel file: the ring plus what each end adds per stream (the
// sender's timing of its check that the file is still linked, the seam's
// virtual calls). Timed: both halves, the writes alone or the takes alone.
enum class Timed { both, writes, takes };

template <Timed kTimed>
void BM_ChannelTransport(benchmark::State& state) {
  char folder[] = "/tmp/telvane-ring-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    state.SkipWithError("cannot make a scratch folder");
    return;
  }
  const std::string path = std::string{folder} + "/channel";
  {
    telvane::shm::Sink sink{path};
    telvane::shm::Source source{path};
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop's own variable
      if (kTimed == Timed::takes) state.PauseTiming();
      for (int i = 0; i < kBurst; ++i) {
        if (!sink.try_write({i, "today", 0.1, kValues})) state.SkipWithError("full");
      }
      if (kTimed == Timed::takes) state.ResumeTiming();
      if (kTimed == Timed::writes) state.PauseTiming();
      for (int i = 0; i < kBurst; ++i) benchmark::DoNotOptimize(source.next());
      if (kTimed == Timed::writes) state.ResumeTiming();
    }
  }
  ::unlink(path.c_str());
  ::rmdir(folder);
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_ChannelTransport<Timed::both>);
BENCHMARK(BM_ChannelTransport<Timed::writes>);
BENCHMARK(BM_ChannelTransport<Timed::takes>);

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
