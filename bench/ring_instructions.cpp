// ring_instructions: the work of a stream in each end of a ring, in one
// thread and without a clock, for counting instructions under callgrind:
//
//   ring_instructions channel|peer ROUNDS
//
// channel writes ROUNDS bursts of ten-value streams into the shared-memory
// channel's ring over plain memory and takes each burst back into Streams;
// peer does the same through the limit peer's ring. With ROUNDS 0 only the
// ring is made, so that this count, taken from the other, leaves the
// streams' own. Prints how many streams went through.
// scripts/count-instructions.sh runs both cases. A count of instructions
// does not move with the load of a shared machine as a timing does, so two
// builds compare on it run by run.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <telvane/telvane.hpp>

#include "limit_peer.hpp"
#include "one_thread.hpp"
#include "shm/ring.hpp"

namespace {

using one_thread::kBurst;
using one_thread::kValues;
using one_thread::Memory;

// What the reader does with a stream, so that no part of taking it can be
// left out by the compiler.
std::uint64_t digest(const Stream& stream) {
  return static_cast<std::uint64_t>(stream.id) + stream.data.size() + stream.text.size();
}

std::uint64_t channel(long rounds) {
  auto memory = std::make_unique<Memory>();
  telvane::shm::RingWriter writer{memory->control, memory->table, memory->bytes, "count", {}};
  telvane::shm::RingReader reader{memory->control, memory->table, 0, memory->bytes, "count", {}};
  std::uint64_t sum = 0;
  for (long round = 0; round < rounds; ++round) {
    for (int i = 0; i < kBurst; ++i) {
      if (!writer.try_write({i, "today", 0.1, kValues})) std::exit(3);
    }
    for (int i = 0; i < kBurst; ++i) {
      Stream stream;
      if (!reader.take(stream)) std::exit(3);
      sum += digest(stream);
    }
  }
  return sum;
}

std::uint64_t peer(long rounds) {
  auto ring = std::make_unique<limit_peer::Ring<8192>>();
  limit_peer::Producer producer{*ring};
  limit_peer::Consumer consumer{*ring};
  std::uint64_t sum = 0;
  for (long round = 0; round < rounds; ++round) {
    for (int i = 0; i < kBurst; ++i) producer.push(i, "today", 0.1, kValues);
    for (int i = 0; i < kBurst; ++i) sum += digest(consumer.next());
  }
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  char* end = nullptr;
  const long rounds = argc == 3 ? std::strtol(argv[2], &end, 10) : -1;
  const bool is_channel = argc == 3 && std::strcmp(argv[1], "channel") == 0;
  const bool is_peer = argc == 3 && std::strcmp(argv[1], "peer") == 0;
  if ((!is_channel && !is_peer) || rounds < 0 || end == argv[2] || *end != '\0') {
    std::fprintf(stderr, "usage: ring_instructions channel|peer ROUNDS\n");
    return 2;
  }
  const std::uint64_t sum = is_channel ? channel(rounds) : peer(rounds);
  std::printf("%ld streams, digest %llu\n", rounds * kBurst, static_cast<unsigned long long>(sum));
  return 0;
}
