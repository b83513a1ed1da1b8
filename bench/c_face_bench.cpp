// c_face_bench: the C face's send and take against the six functions', on
// a shared-memory channel, interleaved in one run.
//
//   c_face_bench [STREAMS [ROUNDS]]     (defaults 2000000 and 11)
//
// Each round runs both faces once, in an order that alternates by round: a
// reader child takes STREAMS ten-value streams (getStream, or telvane_take
// into its own buffers) while a sender child sends them (sendStream, or
// telvane_send). Printed per face: the medians of the reader's streams per
// second (first stream to last) and of each child's CPU time per stream,
// then the C face's medians as ratios of the six functions'.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <telvane/telvane.h>
#include <telvane/telvane.hpp>

namespace {

using Clock = std::chrono::steady_clock;

const double kValues[10] = {0, 1, 1, 2, 3, 5, 8, 13, 21, 34};

enum class Face { six, c };

[[noreturn]] void give_up(const char* what) {
  std::fprintf(stderr, "c_face_bench: %s: %s\n", what, telvane_last_error());
  std::_Exit(1);
}

void send_all(Face face, const std::string& channel, long streams) {
  if (face == Face::six) {
    ::setenv("TELVANE_CHANNEL", channel.c_str(), 1);
    labviewInit();
    for (long i = 0; i < streams; ++i)
      sendStream(static_cast<std::int32_t>(i), "c", 0.5, kValues, 10);
    labviewDestroy();
    return;
  }
  telvane_sender sender = 0;
  if (telvane_open_sender(channel.c_str(), nullptr, nullptr, 0, &sender) != TELVANE_OK) {
    give_up("open_sender");
  }
  for (long i = 0; i < streams; ++i) {
    if (telvane_send(sender, static_cast<std::int32_t>(i), "c", 0.5, kValues, 10, -1) !=
        TELVANE_OK) {
      give_up("send");
    }
  }
  telvane_close_sender(sender, -1, nullptr);
}

// Returns the seconds from the first stream to the last.
double take_all(Face face, const std::string& channel, long streams) {
  Clock::time_point first;
  if (face == Face::six) {
    ::setenv("TELVANE_CHANNEL", channel.c_str(), 1);
    cppInit();
    for (long i = 0; i < streams; ++i) {
      const Stream stream = getStream();
      if (i == 0) first = Clock::now();
      if (stream.id != i) give_up("a stream out of order");
    }
    return std::chrono::duration<double>(Clock::now() - first).count();
  }
  telvane_reader reader = 0;
  if (telvane_open_reader(channel.c_str(), nullptr, nullptr, nullptr, 0, &reader) != TELVANE_OK) {
    give_up("open_reader");
  }
  double values[16];
  char text[16];
  for (long i = 0; i < streams; ++i) {
    std::int32_t id = 0, count = 0, text_bytes = 0;
    double value = 0;
    if (telvane_take(reader, -1, &id, &value, values, 16, &count, text, 16, &text_bytes) !=
        TELVANE_OK) {
      give_up("take");
    }
    if (i == 0) first = Clock::now();
    if (id != i) give_up("a stream out of order");
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - first).count();
  telvane_close_reader(reader);
  return seconds;
}

double cpu_seconds(const rusage& usage) {
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Round {
  double streams_per_second;
  double sender_cpu_ns;  // per stream
  double reader_cpu_ns;
};

Round run(Face face, const std::string& channel, long streams) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) give_up("pipe");
  const pid_t reader = ::fork();
  if (reader == 0) {
    const double seconds = take_all(face, channel, streams);
    if (::write(pipe_fds[1], &seconds, sizeof seconds) != sizeof seconds) std::_Exit(1);
    std::_Exit(0);
  }
  const pid_t sender = ::fork();
  if (sender == 0) {
    send_all(face, channel, streams);
    std::_Exit(0);
  }
  double seconds = 0;
  if (::read(pipe_fds[0], &seconds, sizeof seconds) != sizeof seconds) give_up("reader");
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  rusage reader_usage{}, sender_usage{};
  int status = 0;
  ::wait4(reader, &status, 0, &reader_usage);
  ::wait4(sender, &status, 0, &sender_usage);
  ::unlink(channel.c_str());
  const auto per_stream = [streams](const rusage& usage) {
    return cpu_seconds(usage) * 1e9 / static_cast<double>(streams);
  };
  return {static_cast<double>(streams) / seconds, per_stream(sender_usage),
          per_stream(reader_usage)};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const long streams = argc > 1 ? std::atol(argv[1]) : 2000000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 11;
  char folder[] = "/tmp/c-face-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) give_up("mkdtemp");
  std::vector<Round> results[2];
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      const Face face = (round + turn) % 2 == 0 ? Face::six : Face::c;
      const std::string channel = std::string{folder} + "/channel";
      results[static_cast<int>(face)].push_back(run(face, channel, streams));
    }
  }
  ::rmdir(folder);
  double medians[2][3];
  for (int face = 0; face < 2; ++face) {
    std::vector<double> rate, sender, reader;
    for (const Round& r : results[face]) {
      rate.push_back(r.streams_per_second);
      sender.push_back(r.sender_cpu_ns);
      reader.push_back(r.reader_cpu_ns);
    }
    medians[face][0] = median(rate);
    medians[face][1] = median(sender);
    medians[face][2] = median(reader);
    std::printf("%-14s %12.0f streams/s  sender %6.1f ns CPU/stream  reader %6.1f ns CPU/stream\n",
                face == 0 ? "six functions" : "C face", medians[face][0], medians[face][1],
                medians[face][2]);
  }
  std::printf(
      "C face / six functions: streams/s %.3f, sender CPU %.3f, reader CPU %.3f "
      "(medians of %d interleaved rounds of %ld streams)\n",
      medians[1][0] / medians[0][0], medians[1][1] / medians[0][1], medians[1][2] / medians[0][2],
      rounds, streams);
  return 0;
}
