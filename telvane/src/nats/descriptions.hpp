// A network channel's descriptions, in a key-value bucket of the channel's
// own (TELVANE_<name>_D): key "current" holds the counter of the one in
// force, key "d<N>" each description set, as set. Every description stays
// while the channel does (a few KiB each): a stream kept refers to its
// counter, and no rule over what readers still hold is needed to keep it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "address.hpp"
#include "connection.hpp"

namespace telvane::nats {

// Makes json (checked already) the channel's description; returns its
// counter, the next from 1. Throws a "telvane:" line when the server does
// not keep it.
std::uint32_t put_description(const Connection& connection, const Address& address,
                              std::string_view json);
// The counter of the description in force; 0 for none.
std::uint32_t current_description(const Connection& connection, const Address& address);
// The description of that counter (0: the one in force); none when there
// is none.
std::optional<std::string> description_of(const Connection& connection, const Address& address,
                                          std::uint32_t counter);
// What a reader asked of the server once for each counter: a description
// never changes. None without a connection.
class KnownDescriptions {
 public:
  std::optional<std::string> of(const Connection* connection, const Address& address,
                                std::uint32_t counter) const;

 private:
  mutable std::map<std::uint32_t, std::string> known_;
};

// Removes the bucket with the channel.
void remove_descriptions(const Connection& connection, const Address& address);

}  // namespace telvane::nats
