// clock_read: what one read of the wall clock costs, the read a sender
// makes for every stream it stamps (CLOCK_REALTIME, served by the vDSO),
// beside what the reads it could be swapped for cost, in the same run:
// the processor's time-stamp counter alone (what the vDSO reads and then
// scales, when the clock source is tsc) and the coarse clock (a tick's
// resolution, not fit for stamps in ns). Where the counter alone costs
// about what the whole read does, the scaling is not the cost and no
// cheaper read of the same clock exists.
//
//   clock_read [READS]
//
// Prints, for each read, the ns one read takes: the median of 7 runs of
// READS reads each, the kinds taken in turn within every run.
#include <time.h>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

std::uint64_t realtime() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::uint64_t>(now.tv_nsec);
}

std::uint64_t realtime_coarse() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<std::uint64_t>(now.tv_nsec);
}

std::uint64_t system_clock() {
  return static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
}

#if defined(__x86_64__)
std::uint64_t time_stamp_counter() { return __rdtsc(); }
#endif

struct Read {
  const char* name;
  std::uint64_t (*read)();
};

constexpr std::array kReads {
  Read{"clock_gettime(CLOCK_REALTIME), as stamped", &realtime},
      Read{"std::chrono::system_clock::now()", &system_clock},
#if defined(__x86_64__)
      Read{"rdtsc alone (no scaling, no ordering)", &time_stamp_counter},
#endif
      Read{"clock_gettime(CLOCK_REALTIME_COARSE)", &realtime_coarse},
};

// ns a read, over `reads` reads.
double time_reads(const Read& kind, long reads, std::uint64_t& sink) {
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < reads; ++i) sink += kind.read();
  const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  return took.count() / static_cast<double>(reads);
}

}  // namespace

int main(int argc, char** argv) {
  const long reads = argc > 1 ? std::atol(argv[1]) : 10'000'000;
  if (reads <= 0) {
    std::fprintf(stderr, "usage: clock_read [READS]\n");
    return 2;
  }
  constexpr int kRuns = 7;
  std::array<std::vector<double>, kReads.size()> runs;
  std::uint64_t sink = 0;  // keeps the reads from being dropped
  for (int run = 0; run < kRuns; ++run) {
    for (std::size_t kind = 0; kind < kReads.size(); ++kind) {
      runs[kind].push_back(time_reads(kReads[kind], reads, sink));
    }
  }
  for (std::size_t kind = 0; kind < kReads.size(); ++kind) {
    std::sort(runs[kind].begin(), runs[kind].end());
    std::printf("%6.1f ns a read (min %.1f, max %.1f): %s\n", runs[kind][kRuns / 2],
                runs[kind].front(), runs[kind].back(), kReads[kind].name);
  }
  std::printf("(median of %d runs of %ld reads; %llu)\n", kRuns, reads,
              static_cast<unsigned long long>(sink % 10));
  return 0;
}
