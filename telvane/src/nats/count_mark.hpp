// The channel's count of streams as of one message of the server's stream,
// kept in a key-value bucket of the channel's own: a sender that starts
// after every message was taken and purged (the stream's last message
// gone) and has no log of its own there takes up the count from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "address.hpp"
#include "connection.hpp"

namespace telvane::nats {

struct CountMark {
  std::uint64_t stream = 0;    // the server's stream's identity
  std::uint64_t sequence = 0;  // the server's sequence of the message
  std::uint64_t count = 0;     // the channel sequence of its last stream
  bool operator==(const CountMark&) const = default;
};

// "stream=HEX sequence=N count=N", and back; nothing for other text.
std::string count_mark_text(const CountMark& mark);
std::optional<CountMark> parse_count_mark(std::string_view text);

// Best effort: a mark helps a later sender, and a failed write leaves the
// one before, which that sender finds stale (its sequence is not the
// stream's last) and says so.
void put_count_mark(Connection& connection, const Address& address, const CountMark& mark);
std::optional<CountMark> get_count_mark(Connection& connection, const Address& address);
// Removes the bucket with the channel; true when it is gone.
bool remove_count_marks(Connection& connection, const Address& address);

}  // namespace telvane::nats
