#include "arrivals.hpp"

namespace telvane::nats {

Copy copy_of(std::span<const std::uint64_t> before, std::uint64_t sequence,
             std::uint64_t fingerprint,
             const std::function<std::optional<std::uint64_t>(std::uint64_t)>& taken_at) {
  Copy copy;
  bool unrecorded = false;
  for (const std::uint64_t at : before) {
    if (at >= sequence) continue;
    const std::optional<std::uint64_t> taken = taken_at(at);
    unrecorded = unrecorded || !taken;
    if (taken == fingerprint) copy.of = at;
  }
  copy.unsure = !copy.of && unrecorded;
  return copy;
}

std::string lost_before(std::optional<Origin> last, std::optional<Origin> next, std::uint64_t from,
                        std::uint64_t sequence) {
  if (last && next && last->outbox == next->outbox && next->ordinal > last->ordinal) {
    if (next->ordinal == last->ordinal + 1) return {};  // none of the sender's streams went
    const std::uint64_t first = last->ordinal + 1;
    const std::uint64_t end = next->ordinal - 1;
    return std::to_string(end - first + 1) + " streams never reached this reader: streams " +
           std::to_string(first) + " to " + std::to_string(end) + " of the sender with outbox " +
           hex_identity(next->outbox) + " were";
  }
  if (from >= sequence) return {};
  if (from + 1 == sequence)
    return "the message at stream sequence " + std::to_string(from) + " was";
  return "the messages at stream sequences " + std::to_string(from) + " to " +
         std::to_string(sequence - 1) + " were";
}

}  // namespace telvane::nats
