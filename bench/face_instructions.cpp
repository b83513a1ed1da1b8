// face_instructions: a ten-value stream sent and taken through one face, in
// one thread, for counting instructions under callgrind:
//
//   face_instructions six|c ROUNDS
//
// Each round sends a burst of streams into a shared-memory channel
// (sendStream, or telvane_send) and then takes the burst back (getStream,
// or telvane_take into the caller's buffers), so no side ever waits and a
// count holds the calls' own work. With ROUNDS 0 only the channel is opened
// and closed, so that this count, taken from the other, leaves the
// streams'. Prints how many streams went through. Two faces compare on the
// counts where their timings, on a shared machine, spread wider than the gap.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <telvane/telvane.h>
#include <telvane/telvane.hpp>

namespace {

constexpr int kBurst = 4096;  // well within the default channel
const double kValues[10] = {0, 1, 1, 2, 3, 5, 8, 13, 21, 34};

[[noreturn]] void give_up(const char* what) {
  std::fprintf(stderr, "face_instructions: %s: %s\n", what, telvane_last_error());
  std::_Exit(3);
}

std::uint64_t six(const std::string& channel, long rounds) {
  ::setenv("TELVANE_CHANNEL", channel.c_str(), 1);
  labviewInit();
  cppInit();
  std::uint64_t sum = 0;
  for (long round = 0; round < rounds; ++round) {
    for (int i = 0; i < kBurst; ++i) sendStream(i, "today", 0.1, kValues, 10);
    for (int i = 0; i < kBurst; ++i) {
      const Stream stream = getStream();
      sum += static_cast<std::uint64_t>(stream.id) + stream.data.size() + stream.text.size();
    }
  }
  labviewDestroy();
  return sum;
}

std::uint64_t c_face(const std::string& channel, long rounds) {
  telvane_sender sender = 0;
  telvane_reader reader = 0;
  if (telvane_open_sender(channel.c_str(), nullptr, nullptr, 0, &sender) != TELVANE_OK) {
    give_up("open_sender");
  }
  if (telvane_open_reader(channel.c_str(), nullptr, nullptr, nullptr, 0, &reader) != TELVANE_OK) {
    give_up("open_reader");
  }
  std::uint64_t sum = 0;
  double values[16];
  char text[16];
  for (long round = 0; round < rounds; ++round) {
    for (int i = 0; i < kBurst; ++i) {
      if (telvane_send(sender, i, "today", 0.1, kValues, 10, -1) != TELVANE_OK) give_up("send");
    }
    for (int i = 0; i < kBurst; ++i) {
      std::int32_t id = 0, count = 0, text_bytes = 0;
      double value = 0;
      if (telvane_take(reader, -1, &id, &value, values, 16, &count, text, 16, &text_bytes) !=
          TELVANE_OK) {
        give_up("take");
      }
      sum += static_cast<std::uint64_t>(id + count + text_bytes);
    }
  }
  telvane_close_reader(reader);
  telvane_close_sender(sender, -1, nullptr);
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  char* end = nullptr;
  const long rounds = argc == 3 ? std::strtol(argv[2], &end, 10) : -1;
  const bool is_six = argc == 3 && std::strcmp(argv[1], "six") == 0;
  const bool is_c = argc == 3 && std::strcmp(argv[1], "c") == 0;
  if ((!is_six && !is_c) || rounds < 0 || end == argv[2] || *end != '\0') {
    std::fprintf(stderr, "usage: face_instructions six|c ROUNDS\n");
    return 2;
  }
  char folder[] = "/tmp/face-instructions-XXXXXX";
  if (::mkdtemp(folder) == nullptr) give_up("mkdtemp");
  const std::string channel = std::string{folder} + "/channel";
  const std::uint64_t sum = is_six ? six(channel, rounds) : c_face(channel, rounds);
  ::unlink(channel.c_str());
  ::rmdir(folder);
  std::printf("%ld streams, digest %llu\n", rounds * kBurst, static_cast<unsigned long long>(sum));
  return 0;
}
