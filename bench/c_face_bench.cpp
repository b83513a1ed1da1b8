// c_face_bench: the C face's send and take against the six functions', on
// a shared-memory channel, interleaved in one run.
//
//   c_face_bench [STREAMS [ROUNDS [PAIR]]]   (defaults 2000000, 11, six,c)
//
// Each round runs both sides of PAIR once, in an order that alternates by
// round: a reader child takes STREAMS ten-value streams (getStream, or
// telvane_take into its own buffers) while a sender child sends them
// (sendStream, or telvane_send). Printed per side: the medians of the
// reader's streams per second (first stream to last) and of each child's
// CPU time per stream, then the second side's medians as ratios of the
// first's. PAIR six,six or c,c runs a face against itself, which gives the
// spread of the ratio on this machine when nothing differs.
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

const char* name_of(Face face) { return face == Face::six ? "six functions" : "C face"; }

// The two sides a run compares, from "six,c", "six,six" or "c,c".
bool parse_pair(const std::string& text, Face (&pair)[2]) {
  if (text == "six,c") {
    pair[0] = Face::six;
    pair[1] = Face::c;
  } else if (text == "six,six" || text == "c,c") {
    pair[0] = pair[1] = text == "c,c" ? Face::c : Face::six;
  } else {
    return false;
  }
  return true;
}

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
  Face pair[2];
  if (streams < 1 || rounds < 1 || !parse_pair(argc > 3 ? argv[3] : "six,c", pair)) {
    std::fprintf(stderr, "usage: c_face_bench [STREAMS [ROUNDS [six,c|six,six|c,c]]]\n");
    return 2;
  }
  char folder[] = "/tmp/c-face-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) give_up("mkdtemp");
  std::vector<Round> results[2];
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      const int side = (round + turn) % 2;
      const std::string channel = std::string{folder} + "/channel";
      results[side].push_back(run(pair[side], channel, streams));
    }
  }
  ::rmdir(folder);
  double medians[2][3];
  for (int side = 0; side < 2; ++side) {
    std::vector<double> rate, sender, reader;
    for (const Round& r : results[side]) {
      rate.push_back(r.streams_per_second);
      sender.push_back(r.sender_cpu_ns);
      reader.push_back(r.reader_cpu_ns);
    }
    medians[side][0] = median(rate);
    medians[side][1] = median(sender);
    medians[side][2] = median(reader);
    std::printf(
        "%d: %-14s %12.0f streams/s  sender %6.1f ns CPU/stream  reader %6.1f ns CPU/stream\n",
        side + 1, name_of(pair[side]), medians[side][0], medians[side][1], medians[side][2]);
  }
  std::printf(
      "2 / 1: streams/s %.3f, sender CPU %.3f, reader CPU %.3f "
      "(medians of %d interleaved rounds of %ld streams)\n",
      medians[1][0] / medians[0][0], medians[1][1] / medians[0][1], medians[1][2] / medians[0][2],
      rounds, streams);
  // The ratio of each round's pair: how far one round alone may stray.
  std::vector<double> rate, sender, reader;
  for (int round = 0; round < rounds; ++round) {
    const Round& first = results[0][static_cast<std::size_t>(round)];
    const Round& second = results[1][static_cast<std::size_t>(round)];
    rate.push_back(second.streams_per_second / first.streams_per_second);
    sender.push_back(second.sender_cpu_ns / first.sender_cpu_ns);
    reader.push_back(second.reader_cpu_ns / first.reader_cpu_ns);
  }
  const auto range = [](const std::vector<double>& values) {
    return std::minmax_element(values.begin(), values.end());
  };
  const auto [rate_low, rate_high] = range(rate);
  const auto [sender_low, sender_high] = range(sender);
  const auto [reader_low, reader_high] = range(reader);
  std::printf(
      "2 / 1 by round: streams/s %.3f to %.3f, sender CPU %.3f to %.3f, reader CPU %.3f to "
      "%.3f\n",
      *rate_low, *rate_high, *sender_low, *sender_high, *reader_low, *reader_high);
  return 0;
}
