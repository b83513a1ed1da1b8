// The network transport: a channel is a JetStream stream (file storage,
// discard-new at a bound) on a NATS server or cluster. The sender's end is
// in sink.hpp, the reader's in source.hpp, the channel's administration in
// admin.hpp; README's file map names every file.
#pragma once

#include "../seam.hpp"

namespace telvane::nats {

// The transport itself, one per process.
const Transport& transport();

}  // namespace telvane::nats
