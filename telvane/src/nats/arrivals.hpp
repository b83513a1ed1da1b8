// The reader's verdicts on a message that arrives, as pure rules over what
// its state keeps: whether it is a copy of one taken before, and what a
// gap before it took from this reader. Tested from tables; the source
// looks them up and tells them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "message.hpp"

namespace telvane::nats {

// What the sequences a message was sent for before say of it.
struct Copy {
  // The sequence of the message this reader took that it copies, if any.
  std::optional<std::uint64_t> of;
  // Not a copy as far as the reader knows, but of some of those sequences
  // it keeps no record (too long ago): it may be one.
  bool unsure = false;
};
// The message at `sequence` with `fingerprint` was sent before for the
// sequences `before`; taken_at gives the fingerprint this reader kept of
// the message it took at a sequence, or nothing.
Copy copy_of(std::span<const std::uint64_t> before, std::uint64_t sequence,
             std::uint64_t fingerprint,
             const std::function<std::optional<std::uint64_t>(std::uint64_t)>& taken_at);

// What never reached this reader before the message at `sequence`, whose
// first stream's origin is `next`, when the stream returned last had the
// origin `last` and the first message not taken is at `from`: "N streams
// never reached this reader: streams A to B of the sender with outbox X
// were", "the message at stream sequence S was", "the messages at stream
// sequences A to B were"; empty when nothing was lost. By the sender's
// ordinals when both origins are the same sender's, else by sequences.
std::string lost_before(std::optional<Origin> last, std::optional<Origin> next, std::uint64_t from,
                        std::uint64_t sequence);

}  // namespace telvane::nats
