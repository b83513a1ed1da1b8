// Where a starting sender takes up the channel's count of streams.
#include "nats/numbering.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace telvane::nats {
namespace {

// One table row: a label for the failure report, the facts given to next_channel_sequence, and the
// Numbering it must return. Only `next` and `from` are compared.
struct NumberingRow {
  const char* what;
  NumberingFacts facts;
  Numbering numbering;
};

// GoogleTest calls this to print a failing parameter, so a failure names its row by its label
// instead of dumping the struct's bytes.
void PrintTo(const NumberingRow& row, std::ostream* out) { *out << row.what; }

// The fixture holds no state. Each row listed in INSTANTIATE_TEST_SUITE_P runs the test below
// once.
class NumberingTable : public ::testing::TestWithParam<NumberingRow> {};

TEST_P(NumberingTable, TakesUpTheCountFromWhatBindsToTheStream) {
  const NumberingRow& row = GetParam();
  // next_channel_sequence is handed the facts alone, with no server or setup, so each row is a
  // pure input-to-output check.
  const Numbering numbering = next_channel_sequence(row.facts);
  // The number and its source are checked apart. A right number reached from the wrong source
  // still fails, as in the rows that give 641 as both kept_mark and unknown.
  EXPECT_EQ(numbering.next, row.numbering.next);
  EXPECT_EQ(numbering.from, row.numbering.from);
}

// The count is 0 in each of these three. Rows that use them vary only the kind and leave the count
// out of play.
constexpr LastMessage kGone{LastMessage::gone, 0};
constexpr LastMessage kEarlierRelease{LastMessage::earlier_release, 0};
constexpr LastMessage kUntold{LastMessage::untold, 0};
// The stream identity the facts carry. A CountMark counts only when its stream equals this: the
// row whose mark names 0xcd falls back to the log's 120 as unknown.
constexpr std::uint64_t kStream = 0xab;
// A kept mark counts as kept_mark only when its sequence equals this. A mark at kLast - 1 gives
// unknown instead, still moving past 640 to 641.
constexpr std::uint64_t kLast = 300;  // the server's last sequence

// The facts of a stream of identity kStream that ends at kLast.
NumberingFacts facts(LastMessage last, bool log_is_last, std::uint64_t logged,
                     std::optional<CountMark> kept = std::nullopt) {
  // Positional aggregate, so the order must match NumberingFacts. The second field is false and
  // the stream and last sequence are the constants above, unlike the two new-stream rows, which
  // set it true with a last sequence of 0.
  return {last, false, log_is_last, logged, kStream, kLast, kept};
}

// Traced examples: last message 900 gives 901, one past it. A kept mark of 640 gives 641. A log of
// 120, when the last message is this outbox's, is used as is, not plus one. When a log of 21 is
// ahead of a count of 10, 21 wins, so no number is handed out twice.
INSTANTIATE_TEST_SUITE_P(
    Starts, NumberingTable,
    ::testing::Values(
        NumberingRow{"a new stream counts from 1",
                     {kGone, true, false, 1, kStream, 0, std::nullopt},
                     {1, CountFrom::empty_stream}},
        NumberingRow{"a new stream, whatever a stale log says",
                     {kGone, true, true, 500, kStream, 0, CountMark{kStream, 0, 499}},
                     {1, CountFrom::empty_stream}},
        // Another machine's sender stored after this one's: the stream tells.
        NumberingRow{"the last message's count beats the log's",
                     facts({LastMessage::numbered, 900}, false, 120),
                     {901, CountFrom::last_message}},
        NumberingRow{"the last message's count beats a kept mark",
                     facts({LastMessage::numbered, 900}, false, 1, CountMark{kStream, kLast, 5}),
                     {901, CountFrom::last_message}},
        NumberingRow{"a log ahead of the stream's end (the server lost streams): no number twice",
                     facts({LastMessage::numbered, 10}, false, 21),
                     {21, CountFrom::last_message}},
        NumberingRow{"after an earlier release's streams the count begins",
                     facts(kEarlierRelease, false, 1),
                     {1, CountFrom::earlier_release}},
        NumberingRow{"after an earlier release's streams, this outbox's count goes on",
                     facts(kEarlierRelease, true, 77),
                     {77, CountFrom::earlier_release}},
        NumberingRow{"purged to its end, the last message this outbox's",
                     facts(kGone, true, 120, CountMark{kStream, kLast, 50}),
                     {120, CountFrom::own_log}},
        NumberingRow{"purged to its end, the mark of its last message kept",
                     facts(kGone, false, 1, CountMark{kStream, kLast, 640}),
                     {641, CountFrom::kept_mark}},
        NumberingRow{"purged to its end, a log ahead of the kept mark (the server lost streams "
                     "and its mark went back with them): no number twice",
                     facts(kGone, false, 21, CountMark{kStream, kLast, 10}),
                     {21, CountFrom::kept_mark}},
        NumberingRow{"a mark of an earlier message: not known, rather skip than repeat",
                     facts(kGone, false, 120, CountMark{kStream, kLast - 1, 640}),
                     {641, CountFrom::unknown}},
        NumberingRow{"a mark of another stream of the name counts for nothing",
                     facts(kGone, false, 120, CountMark{0xcd, kLast, 640}),
                     {120, CountFrom::unknown}},
        NumberingRow{"purged, no log and no mark: not known",
                     facts(kGone, false, 0),
                     {1, CountFrom::unknown}},
        // Third parties' messages (or a damaged one of ours) at the end: the
        // stream tells no count, and the rules of a purged stream hold.
        NumberingRow{"others' messages at the end, a mark of the last kept",
                     facts(kUntold, false, 120, CountMark{kStream, kLast, 640}),
                     {641, CountFrom::kept_mark}},
        NumberingRow{"only others' messages, from the stream's first: the count begins",
                     facts({LastMessage::none_sent, 0}, false, 1),
                     {1, CountFrom::empty_stream}},
        NumberingRow{"others' messages at the end, nothing else known",
                     facts(kUntold, false, 120),
                     {120, CountFrom::unknown}},
        // Counts no channel reaches: never numbered on from, never wrapped.
        NumberingRow{"a last message at the largest count is not believed",
                     facts({LastMessage::numbered, UINT64_MAX}, false, 120),
                     {120, CountFrom::unknown}},
        NumberingRow{"a last message past the most a channel counts is not believed",
                     facts({LastMessage::numbered, kMostChannelSequence}, false, 1,
                           CountMark{kStream, kLast, 640}),
                     {641, CountFrom::kept_mark}},
        // A third party's stamp just below the most: numbered on from, the
        // count would cross the most and start there again at each restart.
        NumberingRow{"a last message just below the most a channel counts is not believed",
                     facts({LastMessage::numbered, kMostChannelSequence - 1}, false, 120),
                     {120, CountFrom::unknown}},
        NumberingRow{"a last message at the most believed count is not believed",
                     facts({LastMessage::numbered, kMostBelievedCount}, false, 120),
                     {120, CountFrom::unknown}},
        NumberingRow{"just below the most believed count goes on",
                     facts({LastMessage::numbered, kMostBelievedCount - 1}, false, 1),
                     {kMostBelievedCount, CountFrom::last_message}},
        NumberingRow{"a kept mark at the largest count is not believed",
                     facts(kGone, false, 7, CountMark{kStream, kLast, UINT64_MAX}),
                     {7, CountFrom::unknown}},
        NumberingRow{"a kept mark just below the most a channel counts is not believed",
                     facts(kGone, false, 7, CountMark{kStream, kLast, kMostChannelSequence - 1}),
                     {7, CountFrom::unknown}},
        // The log's count is the sender's own, checked: held down, it would
        // give numbers it gave before.
        NumberingRow{"a log past the most believed count goes on, never held down",
                     facts(kGone, true, kMostChannelSequence + 5),
                     {kMostChannelSequence + 5, CountFrom::own_log}},
        NumberingRow{"a log past the most believed count beats an unbelieved last message",
                     facts({LastMessage::numbered, kMostChannelSequence - 1}, false,
                           kMostChannelSequence + 5),
                     {kMostChannelSequence + 5, CountFrom::unknown}}));

// The sender says where the count came from whenever the stream's own
// count did not give it.
TEST(NumberingNotice, SaysSoWheneverTheStreamsOwnCountDidNotGiveIt) {
  // Each case pairs facts with the line numbering_notice must start with, after the numbering
  // those facts produce.
  const struct {
    const char* what;
    NumberingFacts facts;
    // A null here requires numbering_notice to return nullopt, meaning no line is logged for that
    // case.
    const char* said;  // the start of the line; null for none
  } cases[] = {
      {"the stream's count", facts({LastMessage::numbered, 900}, false, 1), nullptr},
      {"the own log, the last message ours", facts(kGone, true, 120), nullptr},
      {"a kept mark", facts(kGone, false, 1, CountMark{kStream, kLast, 640}), nullptr},
      {"an earlier release's last message", facts(kEarlierRelease, false, 77),
       "the stream's last message is of an earlier release and carries no count of its "
       "streams; numbering this release's streams on from 77"},
      {"others' messages at the end", facts(kUntold, false, 120),
       "none of the stream's last messages is a sender's that tells a count"},
      {"gone", facts(kGone, false, 120), "the stream's last message is gone"},
      {"only others' messages, from the first", facts({LastMessage::none_sent, 0}, false, 1),
       nullptr},
      {"a count no channel reaches, the own log after it",
       facts({LastMessage::numbered, UINT64_MAX}, true, 120),
       "the stream's last message carries the count 18446744073709551615, more than any "
       "channel reaches; numbering the streams on from 120"},
  };
  // The notice is computed from both the facts and the numbering chosen from them. A case
  // therefore also fails if next_channel_sequence picks a different source than the expected text
  // implies.
  for (const auto& c : cases) {
    const std::optional<std::string> said =
        numbering_notice(c.facts, next_channel_sequence(c.facts));
    // Silent cases: the stream's own count, the own log, a kept mark, and a stream holding only
    // others' messages from its first.
    if (c.said == nullptr) {
      EXPECT_EQ(said, std::nullopt) << c.what;
    } else {
      // ASSERT rather than EXPECT, because the line below dereferences `said`.
      ASSERT_TRUE(said.has_value()) << c.what;
      // rfind with position 0 finds the text only at the start, so this is a starts-with test.
      // Only the start is pinned, and the printed full line helps when it differs.
      EXPECT_EQ(said->rfind(c.said, 0), 0u) << c.what << ": " << *said;
    }
  }
}

// The mark as the bucket keeps it, and text that is not one.
TEST(CountMarkText, RoundTripsAndRefusesAnythingElse) {
  // Fields in order: stream identity, the sequence the mark belongs to, and the count.
  const CountMark mark{0x0123456789abcdef, 42, 9000};
  const std::string text = count_mark_text(mark);
  // The identity prints as 16 zero-padded lowercase hex digits. Sequence and count print in
  // decimal, fields separated by single spaces.
  EXPECT_EQ(text, "stream=0123456789abcdef sequence=42 count=9000");
  // The parsed mark must equal the one formatted, field for field.
  EXPECT_EQ(parse_count_mark(text), mark);
  // Refused inputs: empty text, a missing count, sequence 0, an identity shorter than 16 digits,
  // an extra field, fields out of order, and a non-digit in the sequence.
  for (const char* other :
       {"", "stream=0123456789abcdef sequence=42", "stream=0123456789abcdef sequence=0 count=9",
        "stream=12 sequence=1 count=1", "stream=0123456789abcdef sequence=42 count=9000 more=1",
        "count=9000 sequence=42 stream=0123456789abcdef",
        "stream=0123456789abcdef sequence=4x count=9000"}) {
    // The text is printed in quotes so a failing empty string still shows in the report.
    EXPECT_EQ(parse_count_mark(other), std::nullopt) << '"' << other << '"';
  }
}

}  // namespace
}  // namespace telvane::nats
