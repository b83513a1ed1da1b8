// One, two and four readers of one shared-memory channel: the streams per
// second each reader takes while one sender sends as fast as it can, through
// the contract as the programs use it. Every reader gets every stream, so
// the sender goes at the pace of the slowest; a round's figure is that
// slowest reader's rate. The reader counts are interleaved round by round
// and reported as medians, with their ratio to one reader.
//
//   readers_bench [--quick]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <telvane/telvane.hpp>

#include "harness.hpp"
#include "shm/inspect.hpp"
#include "watchdog.hpp"

namespace {

using harness::Clock;
using harness::median;
using namespace std::chrono_literals;

constexpr std::int32_t kCount = 10;
const double kValues[kCount] = {0, 1, 1, 2, 3, 5, 8, 13, 21, 34};
constexpr int kReaderCounts[] = {1, 2, 4};

// The sender's stderr, shown when a round overruns its budget.
std::string errors_path;

// A child process measuring one figure, and where it hands it back.
struct Child {
  pid_t pid = -1;
  int result = -1;
};

Child measure(const std::function<double()>& body) {
  Child child;
  child.pid = harness::fork_child([&] { return harness::Figures{body()}; }, child.result);
  return child;
}

double figure_of(const Child& child) {
  const harness::Figures figures = harness::child_result(child.pid, child.result);
  if (figures.size() != 1) throw std::runtime_error("a measuring process ended without its figure");
  return figures.front();
}

// 12345678.9 as "12,345,679".
std::string grouped(double value) {
  const std::string digits = std::to_string(std::llround(value));
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

// The slowest reader's streams per second, of `readers` readers taking
// `streams` streams from a fresh channel at path.
double round_of(const std::string& path, int readers, long streams) {
  ::unlink(path.c_str());
  ::setenv("TELVANE_CHANNEL", path.c_str(), 1);
  std::vector<Child> taking;
  taking.reserve(static_cast<std::size_t>(readers));
  for (int r = 0; r < readers; ++r) {
    taking.push_back(measure([&] {
      char name[16];
      std::snprintf(name, sizeof name, "r%d", r);
      ::setenv("TELVANE_READER", name, 1);
      cppInit();
      getStream();
      const auto start = Clock::now();
      for (long i = 1; i < streams; ++i) {
        if (getStream().id != i) throw std::runtime_error("a stream out of order");
      }
      return static_cast<double>(streams - 1) /
             std::chrono::duration<double>(Clock::now() - start).count();
    }));
  }
  // Every reader registered before the first stream, so that each gets all.
  for (const auto deadline = Clock::now() + 10s;;) {
    try {
      if (telvane::shm::inspect_channel(path).readers.size() == static_cast<std::size_t>(readers))
        break;
    } catch (const std::runtime_error&) {
      // not made yet
    }
    if (Clock::now() > deadline) throw std::runtime_error("the readers did not register");
    std::this_thread::sleep_for(1ms);
  }
  const Child sending = measure([&] {
    // Its notices that the channel is full go where an overrun shows them.
    const int errors = ::open(errors_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (errors >= 0) ::dup2(errors, 2);
    labviewInit();
    for (long i = 0; i < streams; ++i) {
      sendStream(static_cast<std::int32_t>(i), "today", 0.1, kValues, kCount);
    }
    labviewDestroy();
    return 0.0;
  });
  figure_of(sending);
  double slowest = 0;
  for (std::size_t r = 0; r < taking.size(); ++r) {
    const double rate = figure_of(taking[r]);
    slowest = r == 0 ? rate : std::min(slowest, rate);
  }
  ::unlink(path.c_str());
  return slowest;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc == 2 && std::strcmp(argv[1], "--quick") == 0;
  if (argc > 2 || (argc == 2 && !quick)) {
    std::fputs("Usage: readers_bench [--quick]\n", stderr);
    return 2;
  }
  // A round of one reader takes about half a second here.
  const long streams = quick ? 100000 : 10000000;
  const int rounds = quick ? 1 : 7;
  const std::string path = "/dev/shm/telvane-readers-bench-" + std::to_string(::getpid());
  errors_path = path + ".errors";
  watchdog::install("readers_bench", errors_path.c_str());
  std::vector<std::vector<double>> rates(std::size(kReaderCounts));
  try {
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t k = 0; k < std::size(kReaderCounts); ++k) {
        watchdog::begin("a round of readers", 120);
        rates[k].push_back(round_of(path, kReaderCounts[k], streams));
        watchdog::done();
      }
    }
  } catch (const std::exception& error) {
    ::unlink(path.c_str());
    std::fprintf(stderr, "readers_bench: %s\n", error.what());
    return 1;
  }
  ::unlink(errors_path.c_str());
  std::printf("## Several readers of one shared-memory channel\n\n");
  std::printf(
      "%s ten-value streams a round, median of %d rounds, the reader counts\n"
      "interleaved; a round's figure is its slowest reader's.\n\n",
      grouped(static_cast<double>(streams)).c_str(), rounds);
  std::printf(
      "| readers | streams/s per reader | as a share of one reader's | all readers together |\n");
  std::printf("|---:|---:|---:|---:|\n");
  const double one = median(rates[0]);
  for (std::size_t k = 0; k < std::size(kReaderCounts); ++k) {
    const double each = median(rates[k]);
    std::printf("| %d | %s | %.2f | %s |\n", kReaderCounts[k], grouped(each).c_str(), each / one,
                grouped(each * kReaderCounts[k]).c_str());
  }
  std::printf("\nEach round, per reader count (streams/s):");
  for (std::size_t k = 0; k < std::size(kReaderCounts); ++k) {
    std::printf("\n  %d:", kReaderCounts[k]);
    for (const double rate : rates[k]) std::printf(" %s", grouped(rate).c_str());
  }
  std::printf("\n");
  return 0;
}
