// python_peer: the C++ ends that bench/python_bench.py times the Python
// reader against, through the library's contract on TELVANE_CHANNEL.
//
//   python_peer send STREAMS VALUES   sends STREAMS streams of VALUES values
//   python_peer read STREAMS          takes STREAMS streams, timed from the
//                                     first to the last; prints streams/s
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <telvane/telvane.hpp>

int main(int argc, char** argv) {
  const bool send = argc == 4 && std::strcmp(argv[1], "send") == 0;
  const bool read = argc == 3 && std::strcmp(argv[1], "read") == 0;
  if (!send && !read) {
    std::fprintf(stderr, "usage: python_peer send STREAMS VALUES | read STREAMS\n");
    return 2;
  }
  const long n = std::strtol(argv[2], nullptr, 10);
  if (send) {
    const auto count = static_cast<std::int32_t>(std::strtol(argv[3], nullptr, 10));
    std::vector<double> values(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i) * 0.5;
    labviewInit();
    for (long i = 0; i < n; ++i) {
      sendStream(static_cast<std::int32_t>(i), "today", 0.1, values.data(), count);
    }
    labviewDestroy();
    return 0;
  }
  cppInit();
  getStream();
  const auto start = std::chrono::steady_clock::now();
  for (long i = 1; i < n; ++i) {
    if (getStream().id != i) {
      std::fprintf(stderr, "python_peer: stream %ld out of order\n", i);
      return 1;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.0f\n", static_cast<double>(n - 1) / seconds);
  return 0;
}
