#include "fate.hpp"

#include <algorithm>
#include <optional>

namespace telvane::nats {

Fate fate_though_gone(const Probe& probe, const InFlight& entry) {
  if (!probe.remembered_surely(entry)) return Fate::unknown;
  return probe.remembers(entry) ? Fate::stored : Fate::not_stored;
}

Fate fate_somewhere(const Probe& probe, InFlight& entry) {
  std::vector<std::uint64_t> sequences = entry.earlier_sequences;
  sequences.push_back(entry.sequence);
  std::optional<std::uint64_t> gone;
  for (const std::uint64_t sequence : sequences) {
    const Found there = probe.look_at(sequence, entry);
    if (there == Found::ours) {
      entry.stored_at = sequence;
      return Fate::stored;
    }
    // Gone (taken), or not there yet (on its way in a cluster): it may be
    // stored there.
    if (there != Found::other) gone = sequence;
  }
  if (!gone) return Fate::not_stored;
  const Fate fate = fate_though_gone(probe, entry);
  if (fate == Fate::stored) entry.stored_at = *gone;
  return fate;
}

LeftInFlight newest_of(const Probe& probe, const std::vector<InFlight>& sends) {
  InFlight newest = sends.front();
  for (const InFlight& send : sends) {
    if (send.published_ns > newest.published_ns) newest = send;
  }
  std::vector<std::uint64_t> went;
  for (const InFlight& send : sends) {
    if (send.nonce == newest.nonce && send.end == newest.end) went.push_back(send.sequence);
  }
  std::sort(went.begin(), went.end());
  newest.sequence = went.back();
  went.pop_back();
  newest.earlier_sequences = went;
  const Fate fate = fate_though_gone(probe, newest);
  if (fate == Fate::stored) newest.stored_at = newest.sequence;
  return {newest, fate};
}

}  // namespace telvane::nats
