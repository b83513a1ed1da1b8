// What packing a message body costs the sender, in one process: LZ4 as the
// first compressing release called it (a fresh state on the stack for each
// message, the whole body tried) against a kept state at several
// accelerations and against the packer as shipped (a kept state, and a
// body whose first bytes do not compress sent plain). CPU time of this
// thread a stream and the bytes a stream on the wire, for bodies of the
// sender's signal, of random values in the sender's shape, and of streams
// of many random values (incompressible), at the message sizes the sender
// fills (by plain size, and by compressed size).
//
//   body_pack_bench [--quick]
#include <lz4.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "codec.hpp"
#include "nats/body_compression.hpp"
#include "nats/message.hpp"
#include "signal.hpp"

namespace {

using Bytes = std::vector<std::byte>;
using Values = std::function<void(std::vector<double>&, std::size_t stream)>;

struct Body {
  const char* what;
  std::size_t streams;
  Bytes plain;
};

// A version-3 body as the forwarder gathers it: stamped records a
// microsecond apart, numbered on from 1.
Bytes gathered(std::size_t streams, std::size_t count, const Values& values) {
  Bytes body(telvane::nats::kBodyHeaderBytes);
  telvane::nats::put_body_header(body.data());
  std::vector<double> data(count);
  for (std::size_t s = 0; s < streams; ++s) {
    values(data, s);
    const std::size_t at = body.size();
    body.resize(at + telvane::codec::stamped_record_length(count, 5));
    telvane::codec::encode_stamped(
        {static_cast<std::int32_t>(s), "today", 0.1, data},
        {s + 1, 1'765'000'000'000'000'000 + static_cast<std::int64_t>(s) * 1000, 0},
        body.data() + at);
  }
  return body;
}

std::vector<Body> bodies() {
  const Values signal = [](std::vector<double>& data, std::size_t s) {
    double slots[kSignalLength];
    fill_signal(slots, static_cast<std::int32_t>(s));
    std::copy(std::begin(slots), std::end(slots), data.begin());
  };
  std::mt19937_64 draws{7};
  const Values random = [&](std::vector<double>& data, std::size_t) {
    std::uniform_real_distribution<double> any{-1e3, 1e3};
    for (double& value : data) value = any(draws);
  };
  return {{"the sender's signal, 32 KiB", 245, gathered(245, kSignalLength, signal)},
          {"the sender's signal, 174 KiB", 1300, gathered(1300, kSignalLength, signal)},
          {"random values, 32 KiB", 245, gathered(245, kSignalLength, random)},
          {"500 random values a stream, 32 KiB", 8, gathered(8, 500, random)}};
}

char* chars(std::byte* at) { return reinterpret_cast<char*>(at); }
const char* chars(const std::byte* at) { return reinterpret_cast<const char*>(at); }

// The bytes that go on the wire for a body.
using Packing = std::function<std::size_t(std::span<const std::byte>)>;

// Plain unless the whole body compresses by the share.
std::size_t paying_or_plain(std::span<const std::byte> plain, int written) {
  return written > 0 ? telvane::nats::kCompressedHeaderBytes + static_cast<std::size_t>(written)
                     : plain.size();
}

std::size_t most_paying(std::span<const std::byte> plain) {
  const std::size_t records = plain.size() - telvane::nats::kBodyHeaderBytes;
  return records - records / telvane::nats::kSavingShare - 4;
}

Packing fresh_state() {
  return [out = Bytes(1 << 21)](std::span<const std::byte> plain) mutable {
    const auto records = plain.subspan(telvane::nats::kBodyHeaderBytes);
    return paying_or_plain(plain, LZ4_compress_default(chars(records.data()), chars(out.data()),
                                                       static_cast<int>(records.size()),
                                                       static_cast<int>(most_paying(plain))));
  };
}

Packing kept_state(int acceleration) {
  return [out = Bytes(1 << 21), state = Bytes(static_cast<std::size_t>(LZ4_sizeofState())),
          acceleration](std::span<const std::byte> plain) mutable {
    const auto records = plain.subspan(telvane::nats::kBodyHeaderBytes);
    return paying_or_plain(
        plain, LZ4_compress_fast_extState(state.data(), chars(records.data()), chars(out.data()),
                                          static_cast<int>(records.size()),
                                          static_cast<int>(most_paying(plain)), acceleration));
  };
}

Packing shipped() {
  return [packer = telvane::nats::BodyPacker{telvane::nats::Compression::lz4}](
             std::span<const std::byte> plain) mutable { return packer.pack(plain).size(); };
}

double thread_cpu_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const int rounds = quick ? 3 : 9;
  const std::size_t streams_a_round = quick ? 200'000 : 2'000'000;
  struct Peer {
    std::string what;
    Packing pack;
  };
  std::vector<Peer> peers = {{"fresh state, whole body (before)", fresh_state()},
                             {"kept state, acceleration 1", kept_state(1)},
                             {"kept state, acceleration 4", kept_state(4)},
                             {"kept state, acceleration 8", kept_state(8)},
                             {"kept state, acceleration 16", kept_state(16)},
                             {"as shipped (kept state, trial of the first " +
                                  std::to_string(telvane::nats::kTrialBytes) + " bytes)",
                              shipped()}};
  std::printf("| body | packing | ns a stream | bytes a stream on the wire |\n");
  std::printf("|---|---|---:|---:|\n");
  for (const Body& body : bodies()) {
    const std::size_t messages = std::max<std::size_t>(1, streams_a_round / body.streams);
    std::vector<std::vector<double>> ns(peers.size());
    std::vector<std::size_t> wire(peers.size());
    // Interleaved, so that the machine's other load falls on each alike.
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t p = 0; p < peers.size(); ++p) {
        const double start = thread_cpu_ns();
        for (std::size_t m = 0; m < messages; ++m) wire[p] = peers[p].pack(body.plain);
        ns[p].push_back((thread_cpu_ns() - start) / static_cast<double>(messages * body.streams));
      }
    }
    for (std::size_t p = 0; p < peers.size(); ++p) {
      std::printf("| %s (plain %.1f) | %s | %.1f | %.1f |\n", body.what,
                  static_cast<double>(body.plain.size()) / static_cast<double>(body.streams),
                  peers[p].what.c_str(), median(ns[p]),
                  static_cast<double>(wire[p]) / static_cast<double>(body.streams));
    }
  }
  return 0;
}
