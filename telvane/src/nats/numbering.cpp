#include "numbering.hpp"

#include <algorithm>

namespace telvane::nats {

bool LastMessage::tells_count() const { return kind == numbered && believable_count(last); }

Numbering next_channel_sequence(const NumberingFacts& facts) {
  if (facts.stream_empty) return {1, CountFrom::empty_stream};
  const std::uint64_t logged = std::max<std::uint64_t>(facts.logged, 1);
  switch (facts.last_message.kind) {
    case LastMessage::numbered:
      // A log ahead of the stream's end: the server lost streams this
      // outbox sent, whose numbers are not given again.
      if (facts.last_message.tells_count()) {
        return {std::max(facts.last_message.last + 1, logged), CountFrom::last_message};
      }
      break;
    case LastMessage::none_sent:
      // Nothing was ever numbered here: the count begins.
      return {logged, CountFrom::empty_stream};
    case LastMessage::earlier_release:
      // The count begins with this release's first stream.
      return {logged, CountFrom::earlier_release};
    case LastMessage::untold:
    case LastMessage::gone:
      break;
  }
  if (facts.log_is_last) return {logged, CountFrom::own_log};
  std::optional<CountMark> kept = facts.kept;
  if (kept && !believable_count(kept->count)) kept.reset();
  if (kept && kept->stream == facts.stream && kept->sequence == facts.last_sequence) {
    // As with the last message: a log ahead of the mark (the server lost
    // streams this outbox sent, and its bucket went back with them) keeps
    // numbers from being given twice.
    return {std::max(kept->count + 1, logged), CountFrom::kept_mark};
  }
  const bool of_stream = kept && kept->stream == facts.stream;
  return {std::max(logged, of_stream ? kept->count + 1 : 1), CountFrom::unknown};
}

std::optional<std::string> numbering_notice(const NumberingFacts& facts,
                                            const Numbering& numbering) {
  const std::string next = std::to_string(numbering.next);
  const LastMessage& last = facts.last_message;
  if (numbering.from == CountFrom::earlier_release) {
    return "the stream's last message is of an earlier release and carries no count of its "
           "streams; numbering this release's streams on from " +
           next;
  }
  const bool forged = last.kind == LastMessage::numbered && !last.tells_count();
  if (numbering.from != CountFrom::unknown && !forged) return std::nullopt;
  const std::string why =
      forged ? "the stream's last message carries the count " + std::to_string(last.last) +
                   ", more than any channel reaches"
      : last.kind == LastMessage::untold
          ? "none of the stream's last messages is a sender's that tells a count of its "
            "streams (another's, or damaged)"
          : "the stream's last message is gone and tells no count of its streams";
  if (numbering.from != CountFrom::unknown) return why + "; numbering the streams on from " + next;
  return why + "; numbering the streams on from " + next + ", which may repeat or skip numbers";
}

}  // namespace telvane::nats
