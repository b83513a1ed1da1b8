/*
 * Decides, from a probe's answers, whether messages whose acknowledgement never came were stored.
 * It works on one entry at a time, on a list a killed sender left, or on the queue to send again.
 * fate_somewhere checks each sequence an entry went for and falls back to fate_though_gone, which
 * trusts the server's word on an id only while it surely remembers it. newest_of and plan_again
 * build on these two, and plan_again writes its findings into the entries as it goes.
 */
#include "fate.hpp"

#include <algorithm>
#include <optional>

namespace telvane::nats {

Fate fate_though_gone(const Probe& probe, InFlight& entry) {
  // Without a sure memory of the id, a message gone from its sequence cannot be told from one
  // never stored.
  if (!probe.remembered_surely(entry)) return Fate::unknown;
  const std::optional<std::uint64_t> stored_at = probe.remembers(entry);
  if (!stored_at) return Fate::not_stored;
  entry.stored_at = *stored_at;
  return Fate::stored;
}

Fate fate_somewhere(const Probe& probe, InFlight& entry) {
  std::vector<std::uint64_t> sequences = entry.earlier_sequences;
  sequences.push_back(entry.sequence);
  bool gone = false;
  // Earlier sequences come first and the latest last; the first sequence found to hold ours
  // decides.
  for (const std::uint64_t sequence : sequences) {
    const Found there = probe.look_at(sequence, entry);
    if (there == Found::ours) {
      entry.stored_at = sequence;
      return Fate::stored;
    }
    // Gone (taken), or not there yet (on its way in a cluster): it may be
    // stored there.
    if (there != Found::other) gone = true;
  }
  // Every sequence held another's message, so ours was stored at none of them.
  if (!gone) return Fate::not_stored;
  return fate_though_gone(probe, entry);
}

LeftInFlight newest_of(const Probe& probe, const std::vector<InFlight>& sends) {
  // sends must not be empty; when published_ns ties, the one earliest in the list stays newest.
  InFlight newest = sends.front();
  for (const InFlight& send : sends) {
    if (send.published_ns > newest.published_ns) newest = send;
  }
  std::vector<std::uint64_t> went;
  for (const InFlight& send : sends) {
    // The newest matches itself, so went is never empty: sequences 7, 4, 9 give sequence 9 and
    // earlier 4, 7.
    if (send.nonce == newest.nonce && send.end == newest.end) went.push_back(send.sequence);
  }
  std::sort(went.begin(), went.end());
  newest.sequence = went.back();
  went.pop_back();
  newest.earlier_sequences = went;
  const Fate fate = fate_though_gone(probe, newest);
  return {newest, fate};
}

std::vector<LeftVerdict> verdicts_on(const std::vector<LeftInFlight>& left) {
  std::size_t proven = 0;  // ranges proven stored
  for (std::size_t i = 0; i < left.size(); ++i) {
    // Fates unknown, stored, unknown, not_stored, unknown give proven 2 and verdicts release,
    // release, send_again; the list stops at not_stored.
    if (left[i].fate == Fate::stored) proven = i + 1;
  }
  std::vector<LeftVerdict> verdicts;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (i < proven) {
      verdicts.push_back(LeftVerdict::release);
    } else if (left[i].fate == Fate::unknown) {
      verdicts.push_back(LeftVerdict::send_again);
    } else {
      break;
    }
  }
  return verdicts;
}

namespace {

// Whether one of again from index `from` on is stored.
bool any_stored(const std::deque<InFlight>& again, std::size_t from) {
  return std::any_of(again.begin() + static_cast<std::ptrdiff_t>(std::min(from, again.size())),
                     again.end(),
                     [](const InFlight& entry) { return entry.state == InFlight::State::stored; });
}

}  // namespace

std::size_t stored_at_head(const std::deque<InFlight>& again) {
  const auto first_not = std::find_if(again.begin(), again.end(), [](const InFlight& entry) {
    return entry.state != InFlight::State::stored;
  });
  return static_cast<std::size_t>(first_not - again.begin());
}

AgainPlan plan_again(const Probe& probe, std::deque<InFlight>& again) {
  AgainPlan plan;
  for (; plan.stored < again.size(); ++plan.stored) {
    InFlight& entry = again[plan.stored];
    if (entry.state == InFlight::State::stored) continue;
    if (probe.remembered_surely(entry)) return plan;  // sent again, the answer tells
    const Fate fate = fate_somewhere(probe, entry);
    if (fate == Fate::not_stored) {
      // The entry at plan.stored is not marked stored, so only later entries can make this a
      // contradiction.
      plan.rest = any_stored(again, plan.stored) ? AgainPlan::Rest::contradiction
                                                 : AgainPlan::Rest::gather_afresh;
      return plan;
    }
    if (fate == Fate::unknown && !any_stored(again, plan.stored + 1)) {
      plan.tell_unknown = !entry.told_unknown;
      entry.told_unknown = true;
      return plan;  // sent again as it was, marked
    }
    // A later entry is stored and it states this one's id, so this one is stored too, taken to be
    // at its own sequence.
    if (fate == Fate::unknown) entry.stored_at = entry.sequence;
    entry.state = InFlight::State::stored;
  }
  return plan;
}

}  // namespace telvane::nats
