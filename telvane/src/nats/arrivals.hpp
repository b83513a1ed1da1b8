// The reader's verdicts on a message that arrives, as pure rules over what
// its state keeps: whether it is a copy of one taken before, and what a
// gap before it took from this reader. Tested from tables; the source
// looks them up and tells them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
// Sequences whose messages this reader took and the server then lost,
// giving them to new messages: what it took there is kept apart, as the
// new messages take the records' places. A copy of one of those may come
// at a sequence below the one it went for before.
struct Refilled {
  std::uint64_t first = 0;  // the range lost (first 0: none)
  std::uint64_t last = 0;
  std::map<std::uint64_t, std::uint64_t> taken;  // sequence -> fingerprint taken there
  bool holds(std::uint64_t at) const { return first != 0 && at >= first && at <= last; }
  std::optional<std::uint64_t> taken_at(std::uint64_t at) const;
  // Keeps what taken_at recorded of (lost_after, took], to the records kept.
  void note(std::uint64_t lost_after, std::uint64_t took,
            const std::function<std::optional<std::uint64_t>(std::uint64_t)>& taken_at);
};

// The message at `sequence` with `fingerprint` was sent before for the
// sequences `before`; taken_at gives the fingerprint this reader kept of
// the message it took at a sequence, or nothing; refilled what it took
// where the server lost messages.
Copy copy_of(std::span<const std::uint64_t> before, std::uint64_t sequence,
             std::uint64_t fingerprint,
             const std::function<std::optional<std::uint64_t>(std::uint64_t)>& taken_at,
             const Refilled& refilled = {});

// Where the server lost messages this reader took and gave their
// sequences to new ones, found from the records it keeps.
enum class Refill {
  none,        // the server holds at `took` the message taken there
  found,       // lost after `after`
  unanswered,  // the server did not answer: asked again later, nothing decided
  beyond,      // no proof within the records kept: lost after `after` at worst
};
struct RefillPoint {
  Refill outcome = Refill::none;
  std::uint64_t after = 0;
};
// What the server holds at a sequence: a message's fingerprint, nothing
// (never stored or gone), or no answer.
struct ServerHolds {
  enum class Kind { message, nothing, unanswered } kind = Kind::nothing;
  std::uint64_t fingerprint = 0;
  // The channel sequence of the message's first stream; 0 when unnumbered
  // or unread.
  std::uint64_t first_stream = 0;
};
// The reader took up to `took`; the server's stream now ends at `last`,
// and every sequence up to `floor` is known kept (the lowest end the
// server answered, or below its first message). Walks down from
// min(took, last) until the server holds a message taken there: what lies
// above it went, as did every sequence above `last`. A sequence of which
// either side keeps nothing proves nothing, and nothing is lost unless
// something shows it; past the records kept the answer is `floor`, rather
// than skipping messages that may be new.
RefillPoint refilled_after(
    std::uint64_t took, std::uint64_t last, std::uint64_t floor,
    const std::function<std::optional<std::uint64_t>(std::uint64_t)>& taken_at,
    const std::function<ServerHolds(std::uint64_t)>& server_at);

// A reader whose connection went before it purged what it took up to
// `took` purges nothing until the server shows that it still holds there
// what the reader took: one that lost messages it had stored may have
// given their sequences to new ones, which the purge would remove unread.
enum class Release {
  purge,       // the server holds what was taken (nothing shows a loss): purge through it
  start_over,  // start over after `point.after`, purging no further
  ask_again,   // the server did not answer: nothing purged, asked at the next wait
};
struct ReleaseCheck {
  Release release = Release::purge;
  RefillPoint point;
};
ReleaseCheck check_release(
    std::uint64_t took, const std::function<std::optional<std::uint64_t>(std::uint64_t)>& taken_at,
    const std::function<ServerHolds(std::uint64_t)>& server_at);

// What a reader does at a jump in the channel's streams on a stream of
// several copies, by what the server holds where it took messages: goes on
// with the jump (the gap line tells it), starts over after `point.after`,
// or drops what it fetched and asks again at the next fetch.
enum class OnJump { go_on, start_over, ask_again };
// Lookups left unanswered this many times at one jump: it goes on, told as
// a gap, rather than wait for good on a server that never answers them.
inline constexpr int kJumpAsks = 3;
// `unanswered` counts the earlier asks at this jump that went unanswered;
// `started_over_after` is where this reader last started over: never again
// at or below it (a leader elected afresh whose copy still holds something else
// there would send it back over streams it returned once already).
OnJump on_jump(const RefillPoint& point, int unanswered,
               std::optional<std::uint64_t> started_over_after);

// A reader that pulls nothing while the server's stream ends at `last`, at
// or below the `took` it stands after, waits for a sequence that may come
// only once the stream grows past it: what the server stored where it
// lost messages, up to its place, would never reach it (and would be
// purged as taken).
enum class PastEnd {
  reached,    // the stream goes past its place, or holds there what it took
  ask_again,  // not believed yet: the end is asked again at the next empty pull
  look,       // believed: look where the server's messages stop being the
              // ones taken (refilled_after), and start over there
};
// Answers in a row of an end at or below the reader's place before the
// server is asked what it holds there: a node of a cluster catching up
// answers below for seconds, and an idle reader asks no oftener.
inline constexpr int kPastEndAnswers = 4;
// Answers in a row after which a cluster's end is taken as the stream's,
// as one copy's is: a copy catching up answers low for seconds, not a
// minute, and a stream that lost its tail and stores nothing since (full,
// its sender waiting) shows no other message to prove it.
inline constexpr int kPastEndSettles = 60;
// `answers` counts the empty pulls in a row that found the end at or
// below `took`, this one included; `taken_at` gives the fingerprint this
// reader kept of a message it took, if it kept one; `returned` is the
// channel sequence of the last stream it returned, when known. The server
// is asked only once the end is believed: on a stream of one copy about
// `took`, where a message it still holds as taken shows the end answered
// to be behind; in a cluster about its end `last`, where only another
// message than the one taken proves a loss: another fingerprint, or, past
// the records kept, streams numbered after every one it returned.
PastEnd past_end(std::uint64_t took, std::uint64_t last, int answers, bool one_copy,
                 std::optional<std::uint64_t> returned,
                 const std::function<std::optional<std::uint64_t>(std::uint64_t)>& taken_at,
                 const std::function<ServerHolds(std::uint64_t)>& server_at);

// What never reached this reader before a message: by the channel's
// sequences when both the stream returned last and the message's first
// carry one (the jump, in streams), else by the server's sequences of the
// messages ("the message at stream sequence S was", "the messages at
// stream sequences A to B were"). Nothing of either when nothing was lost.
struct Lost {
  std::uint64_t streams = 0;
  std::string messages;
  // The channel's sequence went back from this one (never a gap counted
  // from it): numbers given again, or a damaged one.
  std::optional<std::uint64_t> back_from = std::nullopt;
  bool operator==(const Lost&) const = default;
};
// The message at `sequence` has the first stream `next`; the stream
// returned last was `last`, and the first message not taken is at `from`.
Lost lost_before(std::optional<std::uint64_t> last, std::optional<std::uint64_t> next,
                 std::uint64_t from, std::uint64_t sequence);

// The lines a reader says for what it lost, `why`, on the channel shown
// as `channel`: the one gap line for streams counted, the line for a
// sequence that went back to `next` (the first stream of the message
// met), and the messages lost.
std::vector<std::string> lost_lines(const Lost& lost, std::optional<std::uint64_t> next,
                                    std::string_view channel, std::string_view why);

}  // namespace telvane::nats
