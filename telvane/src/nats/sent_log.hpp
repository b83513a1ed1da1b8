// The sender's log of the messages it has in flight, beside the outbox.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "address.hpp"

namespace telvane::nats {

// The outbox records of the messages the forwarder published last, each
// under the stream sequence the server must give it (every publish states
// the sequence it follows), written before the message is published. A
// sender that starts where one was killed learns from it which of the
// outbox's records the server stored, also once the reader has taken them
// and the server no longer has the message to show. Only the sender that
// holds the outbox's lock uses it.
class SentLog {
 public:
  // More than the messages the forwarder keeps in flight.
  static constexpr std::uint64_t kSlots = 64;

  struct Range {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
  };

  // Opens or makes the log of the outbox whose identity is given; a log
  // left by another outbox of that name is cleared.
  SentLog(const Address& address, std::uint64_t outbox_identity);
  SentLog(const SentLog&) = delete;
  SentLog& operator=(const SentLog&) = delete;
  ~SentLog();

  // Before publishing the records from begin to end as `sequence`.
  void record(std::uint64_t sequence, Range range);
  // The records published as `sequence`, when the log still holds it.
  std::optional<Range> find(std::uint64_t sequence) const;

 private:
  int fd_ = -1;
  std::uint64_t* words_ = nullptr;
};

}  // namespace telvane::nats
