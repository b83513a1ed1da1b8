// Where a sender's forwarder takes up the channel's count of streams when
// it starts: a pure rule over what the server's stream and the sender's
// log tell, tested from a table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "count_mark.hpp"

namespace telvane::nats {

// What the last of the channel's own messages the server keeps tells.
struct LastMessage {
  enum Kind {
    numbered,         // its streams carry channel sequences, the last of them `last`
    earlier_release,  // an earlier release's message, whose streams carry none
    untold,           // none of the last few tells: a third party's, or a damaged body
    none_sent,        // every message it holds, from its first, is a third party's
    gone,             // purged: the server keeps no message at its stream's end
  } kind = gone;
  std::uint64_t last = 0;

  // Whether it gives a count to number on from (believable_count()).
  bool tells_count() const;
};

// No channel counts this far (2^63 streams, centuries at any rate).
inline constexpr std::uint64_t kMostChannelSequence = std::uint64_t{1} << 63;
// A count at or above this is damaged or forged (a third party may stamp
// any number): numbering on from one just below kMostChannelSequence would
// cross it within a run and give the same numbers again at every restart.
// Below it, centuries of streams fit before the most.
inline constexpr std::uint64_t kMostBelievedCount = kMostChannelSequence / 2;

constexpr bool believable_count(std::uint64_t count) { return count < kMostBelievedCount; }

struct NumberingFacts {
  LastMessage last_message;
  // The stream has never stored a message.
  bool stream_empty = false;
  // The sender's log, bound to this stream, marks the stream's last message
  // as this outbox's: nobody stored anything after it.
  bool log_is_last = false;
  // The channel sequence the log gives the next stream (1 without a log).
  std::uint64_t logged = 1;
  // The stream's identity and its last sequence, and the count mark kept
  // for the channel, if any.
  std::uint64_t stream = 0;
  std::uint64_t last_sequence = 0;
  std::optional<CountMark> kept;
};

// Which fact gave the count (empty_stream also when no sender ever
// stored a message there). The sender says so in one line when it is not
// the stream's own count (earlier_release, unknown).
enum class CountFrom { empty_stream, last_message, earlier_release, own_log, kept_mark, unknown };

struct Numbering {
  std::uint64_t next = 1;  // the channel sequence of the next stream gathered afresh
  CountFrom from = CountFrom::empty_stream;
};

// The stream's own last message is the authority, whoever sent it: a log
// on this machine knows nothing of another machine's streams; a log ahead
// of it (the server lost what this outbox sent) keeps numbers from being
// given twice. Only when the stream's last message tells no count (gone,
// or none of the last few a sender's readable one) does the log count,
// and only when it marks the stream's last message as its own; else the
// kept count mark, when it is of this stream's last message. Not known
// otherwise: then the larger of the two, so that numbers rather skip than
// repeat. A count not believable_count() counts for nothing; the log's
// own checked count is never held down (that would repeat numbers).
Numbering next_channel_sequence(const NumberingFacts& facts);

// What the sender says of the count it took up, when the stream's own
// count did not give it (or gave one not believed): the cause, for one
// "telvane:" line; nothing when the count is sound.
std::optional<std::string> numbering_notice(const NumberingFacts& facts,
                                            const Numbering& numbering);

}  // namespace telvane::nats
