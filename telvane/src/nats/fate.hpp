// What became of a message a sender published whose answer never came,
// judged from what the server says of it through a probe: where the
// message went, what the server holds there, and whether it remembers the
// message's id. Pure over the probe, so that tables test the rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "window.hpp"

namespace telvane::nats {

// What the server holds at a sequence a message went for: ours (the
// message of that range and id), someone else's, nothing any more (taken
// and purged), or nothing yet.
enum class Found { ours, other, gone, beyond };

// Stored, not stored, or unknown: gone from where it went, with its id
// forgotten. A message of unknown fate goes again with its id, marked with
// where it went before, and the reader passes it over if it took it there.
enum class Fate { stored, not_stored, unknown };

// The questions recovery asks the server, and nothing else.
struct Probe {
  // What the server holds at sequence, for entry.
  std::function<Found(std::uint64_t sequence, const InFlight& entry)> look_at;
  // Whether the server surely still remembers entry's id: it forgets ids
  // after its window, and a server started again forgets those of the
  // messages the reader had taken.
  std::function<bool(const InFlight& entry)> remembered_surely;
  // Where the server remembers storing entry's id (it answers a duplicate
  // with the first one's sequence), or nullopt: not stored. Asked only
  // when it surely remembers.
  std::function<std::optional<std::uint64_t>(const InFlight& entry)> remembers;
};

// The fate of entry, which the server no longer holds where it went: while
// it remembers the id, it says, and where (stored_at set from its word,
// which may be a sequence the entry went for before); once it cannot, a
// third party's message may have taken the sequence while ours was not
// stored.
Fate fate_though_gone(const Probe& probe, InFlight& entry);

// Whether entry is stored at one of the sequences it went for: found there
// by its id, or known stored once gone; sets stored_at when it is. Only
// another's message where it went rules it out there.
Fate fate_somewhere(const Probe& probe, InFlight& entry);

// A range a killed sender had in flight, as last sent, and its fate.
struct LeftInFlight {
  InFlight entry;
  Fate fate = Fate::unknown;
};
// Of the sends of one range that may be stored (one at least), the newest
// id's (an older id was given up as not stored), with the sequences that id
// went for and its fate.
LeftInFlight newest_of(const Probe& probe, const std::vector<InFlight>& sends);

// What recovery does with each range a killed sender left in flight, in
// the outbox's order: each message states the id of the one before it, so
// one stored proves every range before it stored too, and those are
// released; after the last so proven, those of unknown fate go again as
// they were, marked, up to the first surely not stored: none after it was,
// and they are gathered afresh (the list ends there).
enum class LeftVerdict { release, send_again };
std::vector<LeftVerdict> verdicts_on(const std::vector<LeftInFlight>& left);

// What the messages to send again after a failure come to, judged from
// their head through the probe.
struct AgainPlan {
  // At the head, this many are stored (stored_at set): released.
  std::size_t stored = 0;
  enum class Rest {
    send,           // the rest go again as they are
    gather_afresh,  // the first of the rest surely was not stored, so none after it
    contradiction,  // one not stored before one stored: the server broke its word
  } rest = Rest::send;
  // The first of the rest goes again of unknown fate, marked, and was not
  // told so before (told_unknown is set now).
  bool tell_unknown = false;
};
// While the server surely remembers an id, the answer to the message sent
// again tells; past that, it is looked for where it went. One of unknown
// fate before one stored is stored too.
// Marks each entry stored as it proves it, so that a probe that throws
// leaves those before it marked (see stored_at_head).
AgainPlan plan_again(const Probe& probe, std::deque<InFlight>& again);
// How many at the head of again are marked stored.
std::size_t stored_at_head(const std::deque<InFlight>& again);

}  // namespace telvane::nats
