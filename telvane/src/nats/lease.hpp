// One sender, and one reader of each name, per network channel, across all
// machines.
//
// Each place is a key ("sender", "reader" for the default reader,
// "reader.NAME" with the name escaped for another) in a key-value bucket of
// the channel's (history 1, entries expire kLeaseTtl after their last
// write). A program takes its place only where the key is absent or free,
// and renews it with the revision it holds, so a place that is still being
// renewed is never taken. The key's value says who holds it:
//
//   host=HOSTNAME pid=PID place=HEX
//
// where place is the identity of the local file the holder keeps locked
// (the sender's outbox, the reader's state). A holder that ends frees its
// place by writing an empty value with its revision; one that died leaves it
// to expire; a program started on the same machine over the same local file
// holds that file's lock, which proves the holder gone, and takes the place
// over at once.
//
// A holder that cannot renew (the server away) may have lost its place
// without knowing it: confirmed() tells whether the place was renewed within
// the time-to-live, and the transports move streams only while it is. When
// the server is back and the place turns out taken by another, the lease
// latches a fault that check() raises.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "../latched_fault.hpp"
#include "address.hpp"
#include "connection.hpp"
#include "handles.hpp"

namespace telvane::nats {

// Longer than a stream leader election (5-7 s), so that a holder renews
// through one.
inline constexpr std::chrono::seconds kLeaseTtl{15};

enum class Place { sender, reader };

class Lease {
 public:
  // Takes the role's place, waiting while the server cannot be reached or
  // does not answer (a leader being elected), unless give_up is set: then
  // it throws Connection::GivenUp. Throws std::runtime_error with a
  // "telvane:" line when another holds it.
  // A reader's place is its name's: `reader` names it, "" the default one.
  Lease(const Address& address, Place role, std::uint64_t place,
        const std::atomic<bool>* give_up = nullptr, std::string_view reader = {});
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  // Frees the place, unless it was lost.
  ~Lease();

  // Whether the place is known to be ours now: renewed within the TTL.
  bool confirmed() const;
  // Throws the latched fault when another took the place.
  void check() const;
  // Waits at most `wait` for the place to be confirmed; false when it is
  // not (yet); throws when it was lost.
  bool await_confirmed(std::chrono::milliseconds wait);

 private:
  void renew();
  // What a try to take the place came to.
  enum class Take {
    taken,
    held,      // by another, named in `holder`
    moved,     // the place changed meanwhile: look again
    stopping,  // the lease is ending
  };
  // Takes the place where it is absent, free, or left by a holder of ours on
  // this machine (see may_take).
  Take take(std::string& holder);
  // take() for the renewal: a failure is looked at again at the next one.
  Take take_again(std::string& holder);
  // The place is ours at `revision`, confirmed from when it was asked.
  Take held_since(std::chrono::steady_clock::time_point sent, std::uint64_t revision);
  void lose(const std::string& holder);
  // Says that the server does not answer, and pauses (or gives up).
  void wait_for_server(natsStatus status);

  Connection connection_;
  const std::atomic<bool>* give_up_;
  KvStore bucket_;  // goes before the connection it was opened on
  std::string key_;
  std::string shown_;  // the place as lines name it
  std::string value_;
  std::uint64_t revision_ = 0;
  std::atomic<std::int64_t> confirmed_until_{0};  // steady clock, nanoseconds

  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<bool> stopping_{false};
  LatchedFault lost_;  // latched when another took the place
  std::thread renewer_;
};

// Who holds a place: empty when it is free.
struct Holder {
  std::string host;
  std::string pid;
  std::string shown() const { return "host " + host + ", process " + pid; }
  bool held() const { return !host.empty(); }
};

struct Holders {
  Holder sender;
  Holder reader;
};

// Whether a place whose key holds `found` may be taken by the holder whose
// value is `ours`: when it is free (empty), ours, or left by a holder over
// the same local file (whose lock we hold, so that holder is gone).
bool may_take(std::string_view found, std::string_view ours);

// This machine's name, as places record it.
std::string this_host();

// Reads the holders without taking anything; both free when the channel
// has no bucket yet.
Holders lease_holders(const Connection& connection, const Address& address);

// An entry's value as text; empty for none.
std::string entry_value(kvEntry* entry);

// Whether a key-value write failed because the key's revision moved on (a
// rival, or our own write whose answer was lost).
bool revision_moved(natsStatus status);

// Who holds the place of the reader called `reader` ("" the default one).
Holder reader_holder(const Connection& connection, const Address& address, std::string_view reader);

// Deletes the channel's bucket with every place in it.
void remove_leases(const Connection& connection, const Address& address);

}  // namespace telvane::nats
