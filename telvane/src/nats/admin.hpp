// What the channel tool asks of a network channel: what waits in it and
// who holds its places (info), and its removal, or one reader's. The I/O;
// the text and JSON they show are admin_text.hpp's.
#pragma once

#include <string>

#include "../seam.hpp"
#include "address.hpp"

namespace telvane::nats {

ChannelInfo channel_info(const Address& address);
// The reader `reader` (a valid name) dropped from the channel's registry,
// its consumer and its state file; the line that names it.
std::string remove_reader_of(const Address& address, const std::string& reader);
// The channel removed from the server and this machine; the line that
// names it and what a forced removal discarded.
std::string remove_channel(const Address& address, Transport::Removal how);

}  // namespace telvane::nats
