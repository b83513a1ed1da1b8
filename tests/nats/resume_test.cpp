// Where a reader goes on, from tables of the sequences a consumer hands it:
// what it passes over, where it starts over, what it tells as a gap, and
// which stream of a message it returns first after a restart or a
// reconnection. No server is needed.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nats/resume.hpp"

namespace telvane::nats {
namespace {

// One event: a message arrives (and is taken when `records` is not 0), or
// the connection goes while `returned` streams of the held message were
// returned, or a message that is no stream's is passed over, or the
// consumer is made again after the floor the server keeps for the reader.
struct Step {
  enum class Kind { arrive, lose_held, pass_over, go_on_after, start_over_after } kind;
  std::uint64_t sequence = 0;
  Arrival expected{};
  std::size_t records = 0;   // taken with this many streams (arrive)
  std::size_t first = 0;     // the index returned first (arrive, taken)
  std::size_t returned = 0;  // lose_held
};

Step arrive(std::uint64_t sequence, Arrival expected, std::size_t records = 0,
            std::size_t first = 0) {
  return {Step::Kind::arrive, sequence, expected, records, first, 0};
}
Step lose_held(std::size_t returned, std::size_t records) {
  return {Step::Kind::lose_held, 0, {}, records, 0, returned};
}
Step pass_over(std::uint64_t sequence) { return {Step::Kind::pass_over, sequence, {}, 0, 0, 0}; }
// `moved` (1 or 0): whether the reader's place moves on.
Step go_on_after(std::uint64_t floor, std::size_t moved) {
  return {Step::Kind::go_on_after, floor, {}, 0, 0, moved};
}

// `moved` (1 or 0): whether the reader goes back to after `last`.
Step start_over_after(std::uint64_t last, std::size_t moved) {
  return {Step::Kind::start_over_after, last, {}, 0, 0, moved};
}

struct Row {
  const char* what;
  Position in_hand;
  std::uint64_t first_sequence;
  std::vector<Step> steps;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.what; }

class ResumeTable : public ::testing::TestWithParam<Row> {};

TEST_P(ResumeTable, GoesOnWhereTheReaderStood) {
  const Row& row = GetParam();
  Resume resume{row.in_hand, row.first_sequence};
  for (std::size_t i = 0; i < row.steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i + 1));
    const Step& step = row.steps[i];
    switch (step.kind) {
      case Step::Kind::arrive: {
        const Arrival arrival = resume.arrive(step.sequence);
        ASSERT_EQ(static_cast<int>(arrival), static_cast<int>(step.expected));
        const bool taken = arrival == Arrival::next || arrival == Arrival::gap;
        if (taken && step.records != 0) {
          EXPECT_EQ(resume.take(step.sequence, step.records), step.first);
          EXPECT_EQ(resume.taken(), step.sequence);
        }
        break;
      }
      case Step::Kind::lose_held:
        resume.lose_held(step.returned, step.records);
        break;
      case Step::Kind::pass_over:
        resume.pass_over(step.sequence);
        break;
      case Step::Kind::go_on_after:
        EXPECT_EQ(resume.go_on_after(step.sequence), step.returned == 1);
        break;
      case Step::Kind::start_over_after:
        EXPECT_EQ(resume.start_over_after(step.sequence), step.returned == 1);
        break;
    }
  }
}

constexpr Position kNone{};
using A = Arrival;

INSTANTIATE_TEST_SUITE_P(
    Sequences, ResumeTable,
    ::testing::Values(
        Row{"a new reader takes all the stream keeps",
            kNone,
            5,
            {arrive(4, A::taken_before), arrive(5, A::next, 3, 0), arrive(6, A::next, 1, 0)}},
        Row{"on an empty stream, the first message is the next", kNone, 0, {arrive(1, A::next)}},
        Row{"a restarted reader hands out again the stream it had in hand",
            {7, 2},
            5,
            {arrive(5, A::taken_before), arrive(6, A::taken_before), arrive(7, A::next, 4, 2),
             arrive(8, A::next, 4, 0)}},
        Row{"a stream in hand past its message's end is its last stream",
            {7, 9},
            1,
            {arrive(7, A::next, 4, 3)}},
        Row{"the place in hand counts only for its own message",
            {7, 2},
            1,
            {arrive(9, A::start_over), arrive(9, A::gap, 4, 0)}},
        Row{"a message skipped starts over once, then is a gap, each time",
            kNone,
            1,
            {arrive(1, A::next, 1, 0), arrive(3, A::start_over), arrive(2, A::next, 1, 0),
             arrive(5, A::start_over), arrive(5, A::gap, 1, 0), arrive(7, A::start_over),
             arrive(7, A::gap, 1, 0), arrive(8, A::next, 1, 0)}},
        Row{"a reconnected reader goes on after the last stream it returned",
            kNone,
            1,
            {arrive(1, A::next, 5, 0), lose_held(2, 5), arrive(1, A::next, 5, 2),
             arrive(2, A::next, 5, 0)}},
        Row{"a message wholly returned is passed over after reconnecting",
            kNone,
            1,
            {arrive(1, A::next, 5, 0), lose_held(5, 5), arrive(1, A::taken_before),
             arrive(2, A::next, 5, 0)}},
        Row{"a message that is no stream's is passed over",
            kNone,
            1,
            {arrive(1, A::next, 1, 0), arrive(2, A::next), pass_over(2), arrive(2, A::taken_before),
             arrive(3, A::next, 1, 0)}},
        Row{"a reader whose place the server keeps further on goes on there",
            {7, 2},
            1,
            {go_on_after(9, 1), arrive(9, A::taken_before), arrive(10, A::next, 4, 0)}},
        Row{"a place the server keeps behind the reader's moves nothing",
            {7, 2},
            1,
            {go_on_after(6, 0), arrive(6, A::taken_before), arrive(7, A::next, 4, 2)}},
        Row{"a message in hand the server counts as taken is not handed out again",
            {7, 2},
            1,
            {go_on_after(7, 1), arrive(8, A::next, 4, 0)}},
        Row{"a stream that ends below what was taken: the next message takes its sequence",
            kNone,
            1,
            {arrive(1, A::next, 1, 0), arrive(2, A::next, 1, 0), arrive(3, A::next, 1, 0),
             start_over_after(1, 1), arrive(2, A::next, 1, 0), arrive(3, A::next, 1, 0)}},
        Row{"after going back, a message skipped starts over afresh",
            kNone,
            1,
            {arrive(1, A::next, 1, 0), arrive(2, A::next, 1, 0), arrive(4, A::start_over),
             start_over_after(1, 1), arrive(3, A::start_over), arrive(3, A::gap, 1, 0)}},
        Row{"a stream that ends at or past what was taken moves nothing",
            {7, 2},
            1,
            {start_over_after(6, 0), start_over_after(9, 0), arrive(7, A::next, 4, 2)}}),
    [](const ::testing::TestParamInfo<Row>& info) {
      std::string name = info.param.what;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

// A reader restarted holding the message at 7 (fingerprint 70) with its
// stream 2 in hand: it goes on there only when the message that comes at 7
// is that one; another in its place is returned whole.
TEST(ResumeInHand, GoesOnInsideTheMessageInHandOnlyWhenItIsTheSame) {
  const struct {
    const char* what;
    std::uint64_t sequence;
    std::optional<std::uint64_t> kept;
    std::uint64_t fingerprint;
    InHand in_hand;
    std::size_t first;
  } cases[] = {
      {"the message in hand again", 7, 70, 70, InHand::same, 2},
      {"another message at its sequence", 7, 70, 71, InHand::another, 0},
      {"no record of the one in hand", 7, std::nullopt, 71, InHand::same, 2},
      {"a message at another sequence", 8, 80, 81, InHand::elsewhere, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Resume resume{{7, 2}, 1};
    const Arrival arrival = resume.arrive(c.sequence);
    ASSERT_TRUE(arrival == Arrival::next || arrival == Arrival::start_over);
    const InHand in_hand = resume.in_hand(c.sequence, c.kept, c.fingerprint);
    EXPECT_EQ(in_hand, c.in_hand);
    EXPECT_EQ(resume.take(c.sequence, 4, in_hand), c.first);
  }
}

}  // namespace
}  // namespace telvane::nats
