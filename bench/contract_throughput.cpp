// contract_throughput: one-way throughput through the library's contract
// alone, so that one binary can time any build of libtelvane.so (chosen by
// LD_LIBRARY_PATH) and builds can be compared side by side.
//
//   contract_throughput STREAMS [SUFFIX [live]]
//
// A sender child sends STREAMS ten-value streams through sendStream; a
// reader child takes them with getStream, timed from its first stream to
// its last. Prints the reader's streams per second, and on stderr, per
// stream sent, the CPU time (user and system, as the kernel counted it)
// that the sender and each reader spent, and the time each of them was
// ready to run but waited for a CPU (the run queue delay of
// /proc/PID/schedstat): what tells a process that works more per stream
// from one that waits for a CPU or sleeps. SUFFIX is appended to
// the channel's path ("?size=1M" asks a build that reads it for a ring of
// that size; an earlier build takes it as part of the file's name, so that
// both run on the same ring). With "live", a live reader
// (TELVANE_READER=?live) takes the same streams beside the first, until
// the last; its streams per second go to stderr.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <telvane/telvane.hpp>

namespace {

const double kValues[10] = {0, 1, 1, 2, 3, 5, 8, 13, 21, 34};

// A live reader child: takes streams until the last, and writes the
// streams per second it took (those it missed not counted) to fd.
pid_t start_live_reader(long n, int fd) {
  const pid_t live = ::fork();
  if (live != 0) return live;
  ::setenv("TELVANE_READER", "?live", 1);
  cppInit();
  long taken = 1;
  getStream();
  const auto start = std::chrono::steady_clock::now();
  while (getStream().id != n - 1) ++taken;
  const double rate =
      static_cast<double>(taken) /
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (::write(fd, &rate, sizeof rate) != sizeof rate) ::_exit(4);
  ::_exit(0);
}

// What the kernel counted for a child, ns; -1 for what it could not tell,
// and for both when the child did not end well, so that no figure stands
// for a failed run.
struct ChildTimes {
  double cpu = -1;
  double run_queue = -1;
};

// Waits for child to end, reads its run queue delay while it is not yet
// reaped, then reaps it with its CPU time.
ChildTimes times_of(pid_t child) {
  ChildTimes times;
  siginfo_t ended{};
  if (::waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT) != 0) return times;
  std::ifstream schedstat{"/proc/" + std::to_string(child) + "/schedstat"};
  double on_cpu = 0;
  double waiting = 0;
  if (schedstat >> on_cpu >> waiting) times.run_queue = waiting;
  int status = 0;
  rusage usage{};
  if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return {};
  }
  const auto ns = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_usec) * 1e3;
  };
  times.cpu = ns(usage.ru_utime) + ns(usage.ru_stime);
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4 || (argc == 4 && std::string{argv[3]} != "live")) {
    std::fprintf(stderr, "usage: contract_throughput STREAMS [SUFFIX [live]]\n");
    return 2;
  }
  const long n = std::strtol(argv[1], nullptr, 10);
  char folder[] = "/tmp/telvane-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  const std::string file = std::string{folder} + "/channel" + (argc >= 3 ? argv[2] : "");
  ::setenv("TELVANE_CHANNEL", file.c_str(), 1);

  int figures[2];
  int live_figures[2];
  if (::pipe(figures) != 0 || ::pipe(live_figures) != 0) return 1;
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
  const pid_t live = argc == 4 ? start_live_reader(n, live_figures[1]) : -1;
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
  const ChildTimes sender_times = times_of(sender);
  const ChildTimes reader_times = times_of(reader);
  ChildTimes live_times{0, 0};
  if (live > 0) {
    double live_rate = 0;
    if (::read(live_figures[0], &live_rate, sizeof live_rate) == sizeof live_rate) {
      std::fprintf(stderr, "live reader: %.0f streams/s\n", live_rate);
    }
    live_times = times_of(live);
  }
  ::unlink(file.c_str());
  ::rmdir(folder);
  if (!got || sender_times.cpu < 0 || reader_times.cpu < 0 || live_times.cpu < 0) return 1;
  const auto per_stream = static_cast<double>(n);
  std::fprintf(stderr, "cpu ns/stream: sender %.2f reader %.2f live %.2f\n",
               sender_times.cpu / per_stream, reader_times.cpu / per_stream,
               live_times.cpu / per_stream);
  if (sender_times.run_queue >= 0 && reader_times.run_queue >= 0 && live_times.run_queue >= 0) {
    std::fprintf(stderr, "run queue ns/stream: sender %.2f reader %.2f live %.2f\n",
                 sender_times.run_queue / per_stream, reader_times.run_queue / per_stream,
                 live_times.run_queue / per_stream);
  }
  std::printf("%.0f\n", rate);
  return 0;
}
