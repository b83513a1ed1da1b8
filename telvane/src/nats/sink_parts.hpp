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
// The streams waiting in an outbox from its released record on.
std::uint64_t streams_in(shm::RingReader& reader);

template <class Refusal, class Named>
void Sink::refuse_if_too_large(std::uint64_t body_bytes, Named named) const {
  const std::uint64_t limit = max_payload_.load(std::memory_order_relaxed);
  if (passage(body_bytes, subject_bytes_, limit, 0) != Passage::beyond_payload) return;
  throw Refusal(channel_message(address_.shown, named() + " makes a message of about " +
                                                    std::to_string(payload_bytes(body_bytes)) +
                                                    " bytes, more than the server takes (its "
                                                    "max_payload, " +
                                                    std::to_string(limit) + " bytes); not sent"));
}

}  // namespace telvane::nats
