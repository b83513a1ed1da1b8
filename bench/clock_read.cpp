// clock_read: what one read of the wall clock costs, the read a sender
// makes for every stream it stamps (CLOCK_REALTIME, served by the vDSO).
//
//   clock_read [READS]
//
// Prints the ns one read takes, the median of 7 runs of READS reads each.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  const long reads = argc > 1 ? std::atol(argv[1]) : 10'000'000;
  if (reads <= 0) {
    std::fprintf(stderr, "usage: clock_read [READS]\n");
    return 2;
  }
  std::vector<double> runs;
  long long sink = 0;  // keeps the reads from being dropped
  for (int run = 0; run < 7; ++run) {
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < reads; ++i) {
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME, &now);
      sink += now.tv_nsec;
    }
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    runs.push_back(took.count() / static_cast<double>(reads));
  }
  std::sort(runs.begin(), runs.end());
  std::printf("%.1f ns a read (median of 7 runs of %ld; %lld)\n", runs[3], reads, sink % 10);
  return 0;
}
