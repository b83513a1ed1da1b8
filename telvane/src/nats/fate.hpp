// What became of a message a sender published whose answer never came,
// judged from what the server says of it through a probe: where the
// message went, what the server holds there, and whether it remembers the
// message's id. Pure over the probe, so that tables test the rules.
#pragma once

#include <cstdint>
#include <functional>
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
  // Whether the server remembers entry's id as stored; asked only when it
  // surely remembers.
  std::function<bool(const InFlight& entry)> remembers;
};

// The fate of entry, which the server no longer holds where it went: while
// it remembers the id, it says; once it cannot, a third party's message
// may have taken the sequence while ours was not stored.
Fate fate_though_gone(const Probe& probe, const InFlight& entry);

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

}  // namespace telvane::nats
