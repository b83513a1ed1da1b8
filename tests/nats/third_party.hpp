// A plain client of a test's server, as a third party or an operator uses
// it: what the channel's stream holds, publishes of its own, purges and
// removals. Not the transport's code, so that the tests see the server as
// anyone else would.
#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nats/address.hpp"
#include "nats/message.hpp"
#include "stream_stamp.hpp"

namespace telvane::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A sound body of one stream of id 9 for each channel sequence given, in
// a sender's format, as another sender (or one who forges its form) makes it.
std::string numbered_body(const std::vector<std::uint64_t>& sequences);

class ThirdParty {
 public:
  // Throws std::runtime_error when the server cannot be reached.
  explicit ThirdParty(const std::string& address);
  ThirdParty(const ThirdParty&) = delete;
  ThirdParty& operator=(const ThirdParty&) = delete;
  ~ThirdParty();

  bool stream_exists() const;
  // The stream's last sequence, 0 when it has none.
  std::uint64_t last_sequence() const;
  // Throws when there is no stream.
  std::uint64_t messages() const;
  // Waits, bounded, until the stream's last sequence reaches `sequence`.
  bool await_last(std::uint64_t sequence) const;
  // Waits, at most 10 s, until the stream holds no message.
  void await_empty() const;

  std::optional<nats::MessageId> id_at(std::uint64_t sequence) const;
  // The body and message id of what the server holds at `sequence`.
  struct Stored {
    std::string body;
    std::string id;
  };
  std::optional<Stored> stored_at(std::uint64_t sequence) const;
  // The stream ids in the telvane messages the server holds, in order, and
  // how many messages were not telvane messages.
  struct Held {
    std::vector<int> ids;
    std::vector<StreamStamp> stamps;  // each stream's, beside its id
    int foreign = 0;
  };
  Held held() const;
  // When the default reader's consumer was made and what it has
  // acknowledged; both 0 when there is none.
  std::pair<std::int64_t, std::uint64_t> consumer() const;

  // A JetStream publish on the channel's subject with the given message id
  // (none when empty) and headers; returns the sequence the server
  // answered, 0 for none or a duplicate.
  std::uint64_t publish(const std::string& body, const std::string& id,
                        const Headers& headers = {}) const;
  // Core publish on the channel's subject: no message id, no acknowledgement.
  void publish_junk(const std::string& text) const;
  // Removes the messages below sequence `below`, or all of them.
  void purge(std::uint64_t below = 0) const;
  // Removes the message at `sequence` alone.
  void remove_message(std::uint64_t sequence) const;
  void remove_stream() const;

 private:
  nats::Address address_;
  natsConnection* connection_ = nullptr;
  jsCtx* js_ = nullptr;
};

}  // namespace telvane::testing
