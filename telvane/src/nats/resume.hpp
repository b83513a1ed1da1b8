// Where a reader stands among the server's messages, reckoned from the
// sequences the consumer hands it and nothing else: which message comes
// next, which were returned before, where a restarted or reconnected
// reader goes on inside a message. It knows nothing of the server, so its
// rules are tested from tables of sequences alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "state.hpp"

namespace telvane::nats {

// What the reader does with a message the consumer handed it.
enum class Arrival {
  taken_before,  // returned before (its acknowledgement perhaps lost): passed over
  start_over,    // one before it was handed out where nobody takes it: the
                 // consumer is made afresh, once
  gap,           // still later after starting over: those between are gone
  next,          // the next one
};

// The message at the sequence a restarted reader resumes in, against the
// one it held there: a server that lost it may have given its sequence to
// another.
enum class InHand {
  elsewhere,  // not the sequence of the message in hand
  same,       // the message held (or no record tells otherwise)
  another,    // another message: none of its streams were returned
};

class Resume {
 public:
  // A reader that starts with the message in hand its state names (a
  // sequence of 0: none) on a stream whose first kept message is at
  // first_sequence (0: none kept). The message in hand is handed out again
  // from the stream it held; one new on this machine takes all there is.
  Resume(Position in_hand, std::uint64_t first_sequence);

  Arrival arrive(std::uint64_t sequence);
  // What the message at sequence, of `fingerprint`, is to the one in hand,
  // whose fingerprint `kept` was recorded when it was taken.
  InHand in_hand(std::uint64_t sequence, std::optional<std::uint64_t> kept,
                 std::uint64_t fingerprint) const;
  // Takes the message at sequence, of `records` streams; returns the index
  // of the first of them to return.
  std::size_t take(std::uint64_t sequence, std::size_t records, InHand in_hand = InHand::same);
  // Passes over the message at sequence, which is no stream's.
  void pass_over(std::uint64_t sequence) { taken_ = sequence; }
  // The connection went while the reader held the message taken last, of
  // which it had returned `returned` of `records` streams: the message
  // comes again, and the reader goes on after the last stream it returned.
  void lose_held(std::size_t returned, std::size_t records);

  // The server keeps this reader's place after floor, past what the reader
  // knows it took (it read elsewhere since): goes on from there. False
  // when the reader stood there or further already.
  bool go_on_after(std::uint64_t floor);

  // The server's stream ends at `last`, below what this reader took: it
  // lost messages it had stored, and the next ones take their sequences.
  // Goes on after `last`; false when the reader stood there or before.
  bool start_over_after(std::uint64_t last);

  // The sequence of the message taken last.
  std::uint64_t taken() const { return taken_; }

 private:
  std::uint64_t taken_ = 0;
  std::uint64_t started_over_at_ = 0;  // the sequence a start over last looked for
  Position resume_;                    // where to go on when message resume_.sequence comes
};

}  // namespace telvane::nats
