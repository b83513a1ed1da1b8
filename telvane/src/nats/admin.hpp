// What the channel tool asks of a network channel: what waits in it and
// who holds its places (info), and its removal, or one reader's. The I/O;
// the text and JSON they show are admin_text.hpp's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "../seam.hpp"
#include "address.hpp"
#include "connection.hpp"

namespace telvane::nats {

ChannelInfo channel_info(const Address& address);
// Whether the registered reader `reader` is attached: its place held, by
// a holder that has not ended on this machine.
bool reader_attached(const Connection& connection, const Address& address, std::string_view reader);
// Describes the channel from outside its sender; refused while a sender
// holds its place (its streams carry the description it set), as a
// "telvane:" line, as is one that finds a sender attached once it has
// described. Returns the description's counter.
std::uint32_t describe_channel(const Address& address, std::string_view json);
// The reader `reader` (a valid name) dropped from the channel's registry,
// its consumer and its state file; the line that names it.
std::string remove_reader_of(const Address& address, const std::string& reader);
// The channel removed from the server and this machine; the line that
// names it and what a forced removal discarded.
std::string remove_channel(const Address& address, Transport::Removal how);

}  // namespace telvane::nats
