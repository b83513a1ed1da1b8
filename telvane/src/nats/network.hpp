// The network transport: a channel is a JetStream stream (work queue, file
// storage, discard-new at a bound) on a NATS server or cluster. The sender's
// end is in sender.hpp, the reader's in reader.hpp, the channel's
// administration in admin.cpp.
#pragma once

#include "../seam.hpp"

namespace telvane::nats {

// The transport itself, one per process.
const Transport& transport();

}  // namespace telvane::nats
