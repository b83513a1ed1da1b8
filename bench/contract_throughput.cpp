// contract_throughput: one-way throughput through the library's contract
// alone, so that one binary can time any build of libtelvane.so (chosen by
// LD_LIBRARY_PATH) and builds can be compared side by side.
//
//   contract_throughput STREAMS
//
// A sender child sends STREAMS ten-value streams through sendStream; a
// reader child takes them with getStream, timed from its first stream to
// its last. Prints the reader's streams per second.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <telvane/telvane.hpp>

namespace {

const double kValues[10] = {0, 1, 1, 2, 3, 5, 8, 13, 21, 34};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: contract_throughput STREAMS\n");
    return 2;
  }
  const long n = std::strtol(argv[1], nullptr, 10);
  char folder[] = "/tmp/telvane-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  const std::string channel = std::string{folder} + "/channel";
  ::setenv("TELVANE_CHANNEL", channel.c_str(), 1);

  int figures[2];
  if (::pipe(figures) != 0) return 1;
  const pid_t reader = ::fork();
  if (reader == 0) {
    cppInit();
    getStream();
    const auto start = std::chrono::steady_clock::now();
    for (long i = 1; i < n; ++i) {
      if (getStream().id != i) ::_exit(3);
    }
    const double rate =
        static_cast<double>(n - 1) /
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (::write(figures[1], &rate, sizeof rate) != sizeof rate) ::_exit(4);
    ::_exit(0);
  }
  const pid_t sender = ::fork();
  if (sender == 0) {
    labviewInit();
    for (long i = 0; i < n; ++i)
      sendStream(static_cast<std::int32_t>(i), "today", 0.1, kValues, 10);
    labviewDestroy();
    ::_exit(0);
  }
  double rate = 0;
  const bool got = ::read(figures[0], &rate, sizeof rate) == sizeof rate;
  int status = 0;
  ::waitpid(sender, &status, 0);
  ::waitpid(reader, &status, 0);
  ::unlink(channel.c_str());
  ::rmdir(folder);
  if (!got) return 1;
  std::printf("%.0f\n", rate);
  return 0;
}
