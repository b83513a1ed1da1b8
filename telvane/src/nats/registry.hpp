// The registered readers of a network channel, and the purges that free
// what all of them took.
//
// The registry is one key ("readers") in a bucket of the channel's whose
// entries never expire, "TELVANE_<name>_R" (an escaped name never holds
// "_R", so no channel's own bucket has that name). Its value has a line per
// reader:
//
//   name=ESCAPED floor=SEQUENCE stream=HEX at=NANOSECONDS
//
// Each reader writes its own line only: floor is the last stream sequence
// up to which it returned every stream (all before it too), of the stream
// whose identity is HEX, written at `at` (UTC). Only the reader itself moves
// its floor, so the floor is the truth about that reader, whatever else
// happens to the stream (a purge by someone else moves a consumer's
// acknowledgement floor on, and so does this server version, 2.9, after a
// purge while messages are delivered and not yet acknowledged: the
// consumer's own floor is trusted nowhere). A reader writes its floor with
// the purges, in batches, and when it closes; every write replaces the
// whole value only if no one wrote it meanwhile.
//
// Messages leave the stream only by purges below the lowest floor of the
// registered readers; a floor of another stream (the stream removed and
// made again) counts as nothing taken, and with no reader registered
// nothing is purged.
//
// A reader writes a line of stream 0 as soon as the server answers, before
// the stream may (a cluster electing its leader), so that purges keep
// every stream for it while it waits. Such a line holds them for
// kEarlyLineHolds after its `at`; past that it counts as no reader: its
// reader never finished opening (killed, or gone), and would otherwise
// hold every purge, and the sender, until someone removes it. A reader
// still waiting then registers late, and says what went before it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "address.hpp"
#include "connection.hpp"

namespace telvane::nats {

inline constexpr std::size_t kMostReaders = 16;
inline constexpr std::size_t kMostReaderNameBytes = 32;
inline constexpr std::chrono::minutes kEarlyLineHolds{5};

// The durable consumer of the reader called `reader` ("" the default one,
// whose consumer keeps the name earlier releases gave their one reader's).
std::string consumer_name(std::string_view reader);

struct RegisteredReader {
  std::string name;           // "" for the default reader
  std::uint64_t floor = 0;    // see above
  std::uint64_t stream = 0;   // the identity of the stream the floor counts in
  std::int64_t taken_ns = 0;  // UTC, when the floor last moved on
};
using Readers = std::vector<RegisteredReader>;

// The registry's value and back; nullopt for a value this release did not
// write (damaged, or someone else's).
std::string format_readers(const Readers& readers);
std::optional<Readers> parse_readers(std::string_view text);

// The readers as the server keeps them: none when the registry is not
// there; nullopt when the server does not answer within `wait` (0: the
// connection's own bound) or the registry is damaged.
std::optional<Readers> read_readers(const Connection& connection, const Address& address,
                                    std::chrono::milliseconds wait = std::chrono::milliseconds{0});

// Why a change of the registry came to nothing: the server did not answer
// (or rivals kept writing), or the value is not one this release wrote.
enum class RegistryFault { unanswered, damaged };

// Applies change to the readers as stored and writes them back when change
// says so, again from the top when another wrote meanwhile; change must
// give the same result when applied again (a write whose answer was lost
// is tried again). Makes the registry when it is missing: with a wait of 0
// waiting while the server does not answer, else with requests that wait
// at most `wait` each. Returns the readers as written (or as read, when
// nothing changed); nullopt, with the cause in fault, when it could not.
std::optional<Readers> change_readers(Connection& connection, const Address& address,
                                      const std::function<bool(Readers&)>& change,
                                      std::chrono::milliseconds wait = std::chrono::milliseconds{0},
                                      RegistryFault* fault = nullptr);

// Drops the registry with every reader in it (the channel removed).
void remove_registry(const Connection& connection, const Address& address);

// A reader's floor in the stream whose identity is `stream`: 0 when it
// counts in another.
std::uint64_t floor_in(const RegisteredReader& reader, std::uint64_t stream);

// The reader that holds the others back, as a full stream's wait names it.
struct Slowest {
  RegisteredReader reader;
  std::uint64_t behind = 0;  // messages stored after its floor
  std::size_t readers = 0;   // registered in all
  bool past_end = false;     // its floor lies past the stream's last message
  // "the reader" for the default one alone; else "reader 'x', 12 messages
  // behind" (or "the default reader, 12 messages behind"); one past the
  // end "reader 'x', placed past the stream's end".
  std::string shown() const;
};

// The furthest behind in the stream whose identity is `stream`, the one
// that took nothing for longest of those equally far; nullopt for none.
std::optional<Slowest> slowest_of(const Readers& readers, std::uint64_t stream,
                                  std::uint64_t last_sequence);

// The floor a reader reports with a purge round of its own, and the
// identity of the stream it counts in.
struct OwnFloor {
  std::string_view reader;
  std::uint64_t floor = 0;
  std::uint64_t stream = 0;
  // The reader started over below what it wrote (the server lost messages
  // it took): this floor is written even where lower.
  bool lowers = false;
};

// Notes own's floor in the registered readers, when further on than
// registered, or other when it lowers, or of another stream (now_ns: when); a reader whose line
// went is registered again, room permitting. Whether anything changed.
bool note_own_floor(Readers& registered, const OwnFloor& own, std::uint64_t identity,
                    std::int64_t now_ns);

// How a reader opening finds its line: kept (one in its stream is there,
// with its floor), written (added, or in place of its line of another
// stream), or refused (kMostReaders registered already, `registered`).
struct Placement {
  enum class Kind { kept, written, refused } kind = Kind::written;
  std::uint64_t floor = 0;
  std::size_t registered = 0;
};
// Places `line` among the registered readers by that rule; pure.
Placement place_reader(Readers& readers, const RegisteredReader& line);
// The early line of reader `name` at `now`: added when it has no line and
// there is room, written again when its line is early still (a reader
// restarted after kEarlyLineHolds holds purges afresh), and a full line
// left as it is. True when the registry changed; pure.
bool place_early(Readers& readers, const std::string& name, std::int64_t now);

// The stream as a purge sees it.
struct StreamSpan {
  std::uint64_t identity = 0;
  std::uint64_t first = 0;  // sequences of the first and last messages
  std::uint64_t last = 0;
  bool empty = false;
};
// What a purge round does: the slowest reader (none registered: nothing),
// and the sequence below which every registered reader took all (0:
// nothing to purge). Never past the stream's last message, and nothing
// while a reader's floor lies past it (then that reader is the slowest).
struct PurgePlan {
  std::optional<Slowest> slowest;
  std::uint64_t below = 0;
};
// An early line past kEarlyLineHolds at `now` (UTC) counts as no reader;
// one of at=0 (an earlier release, which wrote no time) holds on.
PurgePlan plan_purge(const Readers& readers, const StreamSpan& stream, std::int64_t now);

// What a round of free_taken() came to.
enum class Freeing {
  done,        // what every registered reader took is purged
  no_reader,   // none registered: nothing is ever purged
  work_queue,  // a stream of an earlier release, which frees what its reader acknowledges
  unanswered,  // the server did not answer, or the registry is damaged
};
struct Freed {
  Freeing freeing = Freeing::unanswered;
  Slowest slowest;  // when done: the reader that holds the others back
};

// Writes own's floor (when given, further on than registered, and of the
// stream the server has now; a reader whose line went is registered again
// there, room permitting), then purges the messages below the lowest floor
// of the registered readers, no further than the stream's last message;
// returns the slowest reader. Each request waits at most `wait` (0: the
// connection's own bound).
Freed free_taken(Connection& connection, const Address& address,
                 std::optional<OwnFloor> own = std::nullopt,
                 std::chrono::milliseconds wait = std::chrono::milliseconds{0});

// A channel made with keep=none keeps its streams for no registered reader:
// whoever finds its stream full keeps the newest messages that fill half
// its bound, by their mean size (at least the newest one, unless it alone
// fills half), and purges the rest. Pure; 0 keeps nothing.
std::uint64_t kept_window(std::uint64_t messages, std::uint64_t bytes, std::uint64_t bound);

// Purges a keep=none channel's stream down to kept_window(); each request
// waits at most `wait` (0: the connection's own bound). Whether the
// server answered.
bool free_window(const Connection& connection, const Address& address,
                 std::chrono::milliseconds wait = std::chrono::milliseconds{0});

}  // namespace telvane::nats
