// What the sink's files (sink, forwarder, recovery) share.
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "../codec.hpp"
#include "../shm/ring.hpp"
#include "message.hpp"
#include "sink.hpp"

namespace telvane::nats {

// After a failed publish: a full stream frees room as soon as the reader
// takes a stream; anything else (a server restarting, a leader being
// elected) takes longer.
inline constexpr auto kIdlePoll = std::chrono::milliseconds{100};
// What a message's headers take besides its body, at most: its id, what
// it states it follows, and the sequences a message sent
// again went for (kMostSentBefore of up to 20 digits).
inline constexpr std::uint64_t kHeaderBytes = 512;

// The streams waiting in an outbox from its released record on.
std::uint64_t streams_in(shm::RingReader& reader);

template <class Refusal, class Named>
void Sink::refuse_if_too_large(std::uint64_t record_bytes, Named named) const {
  const std::uint64_t limit = max_payload_.load(std::memory_order_relaxed);
  const std::uint64_t bytes = kBodyHeaderBytes + record_bytes + kHeaderBytes;
  if (limit == 0 || bytes <= limit) return;
  throw Refusal(channel_message(address_.shown,
                                named() + " makes a message of about " + std::to_string(bytes) +
                                    " bytes, more than the server takes (its max_payload, " +
                                    std::to_string(limit) + " bytes); not sent"));
}

}  // namespace telvane::nats
