// The sender's window of messages in flight, from tables of answers: what
// it releases, what it sends again as it was, what it gathers afresh, and
// what it refuses to believe. No server is needed.
#include <nats/nats.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "nats/displacements.hpp"
#include "nats/window.hpp"

namespace telvane::nats {
namespace {

// A message of the records from begin to begin + 100.
InFlight message_at(std::uint64_t begin) {
  InFlight message;
  message.begin = begin;
  message.end = begin + 100;
  return message;
}

Answer stored_at(std::uint64_t sequence) { return {true, false, sequence, NATS_OK, {}, ""}; }
Answer duplicate_of(std::uint64_t sequence) { return {true, true, sequence, NATS_OK, {}, ""}; }
Answer refused(jsErrCode code) { return {false, false, 0, NATS_ERR, code, "refused"}; }
Answer no_answer(natsStatus status) { return {false, false, 0, status, {}, "no answer"}; }

struct Row {
  const char* what;
  std::vector<Answer> answers;  // for messages 1, 2, ... in order; fewer: the rest unanswered
  std::vector<std::uint64_t> released;  // begins of the stored head, in order
  Failure failure;
  std::vector<std::uint64_t> again;  // begins to send again as they were
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.what; }

// Messages begin at 100, 200, 300, 400.
class WindowTable : public ::testing::TestWithParam<Row> {};

TEST_P(WindowTable, ReleasesTheStoredHeadAndSendsAgainOnlyWhatMayBeStored) {
  const Row& row = GetParam();
  Window window;
  for (std::uint64_t begin = 100; begin <= 400; begin += 100) {
    InFlight message;
    message.begin = begin;
    message.end = begin + 100;
    message.sequence = begin / 100;
    window.published(message);
  }
  for (std::size_t i = 0; i < row.answers.size(); ++i) {
    EXPECT_TRUE(window.settle(100 * (i + 1), row.answers[i]));
  }
  EXPECT_EQ(window.settled(), row.answers.size() == 4);
  std::vector<std::uint64_t> released;
  for (const InFlight& message : window.take_stored_head()) released.push_back(message.begin);
  EXPECT_EQ(released, row.released);
  EXPECT_EQ(window.failed(), row.failure != Failure::none);
  if (!window.failed()) return;
  const Window::AfterFailure after = window.take_after_failure();
  EXPECT_EQ(after.failure, row.failure);
  std::vector<std::uint64_t> again;
  for (const InFlight& message : after.again) again.push_back(message.begin);
  EXPECT_EQ(again, row.again);
  EXPECT_TRUE(window.empty());
  EXPECT_FALSE(window.failed());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, WindowTable,
    ::testing::Values(Row{"all stored",
                          {stored_at(1), stored_at(2), stored_at(3), stored_at(4)},
                          {100, 200, 300, 400},
                          Failure::none,
                          {}},
                      Row{"the head waits for its answer", {}, {}, Failure::none, {}},
                      Row{"a later answer does not release past an earlier one",
                          {no_answer(NATS_TIMEOUT), stored_at(2),
                           refused(JSStreamWrongLastMsgIDErr), refused(JSStreamWrongLastMsgIDErr)},
                          {},
                          Failure::passing,
                          {100, 200}},
                      Row{"a duplicate with its sequence counts as stored",
                          {duplicate_of(7), stored_at(8), stored_at(9), stored_at(10)},
                          {100, 200, 300, 400},
                          Failure::none,
                          {}},
                      Row{"a duplicate not yet stored is not known",
                          {stored_at(1), duplicate_of(0), refused(JSStreamWrongLastMsgIDErr),
                           refused(JSStreamWrongLastMsgIDErr)},
                          {100},
                          Failure::passing,
                          {200}},
                      Row{"a third party's message displaces ours: gathered afresh, no wait",
                          {stored_at(1), refused(JSStreamWrongLastSequenceErr),
                           refused(JSStreamWrongLastMsgIDErr), refused(JSStreamWrongLastMsgIDErr)},
                          {100},
                          Failure::displaced,
                          {}},
                      Row{"lost answers before a refusal go again as they were",
                          {no_answer(NATS_TIMEOUT), no_answer(NATS_NO_RESPONDERS),
                           refused(JSStreamWrongLastSequenceErr),
                           refused(JSStreamWrongLastMsgIDErr)},
                          {},
                          Failure::passing,
                          {100, 200}},
                      Row{"a full stream",
                          {refused(JSStreamStoreFailedErr), refused(JSStreamWrongLastMsgIDErr),
                           refused(JSStreamWrongLastMsgIDErr), refused(JSStreamWrongLastMsgIDErr)},
                          {},
                          Failure::full,
                          {}},
                      Row{"a refusal for good is the worst failure",
                          {refused(JSStreamWrongLastSequenceErr), refused(JSNotEnabledErr),
                           no_answer(NATS_TIMEOUT), refused(JSStreamStoreFailedErr)},
                          {},
                          Failure::fatal,
                          {}}),
    [](const ::testing::TestParamInfo<Row>& info) {
      std::string name = info.param.what;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

// A message stored after one the server refused would mean a gap: it is
// never released as if nothing happened.
TEST(Window, AMessageStoredAfterARefusedOneIsNotBelieved) {
  Window window;
  for (std::uint64_t begin : {100, 200}) window.published(message_at(begin));
  window.settle(100, refused(JSStreamWrongLastSequenceErr));
  window.settle(200, stored_at(5));
  EXPECT_TRUE(window.take_stored_head().empty());
  EXPECT_THROW(window.take_after_failure(), std::logic_error);
}

// An answer to an earlier attempt, or a message withdrawn before it left,
// changes nothing it should not.
TEST(Window, AnswersOnlyCountForTheMessageThatAwaitsThem) {
  Window window;
  window.published(message_at(100));
  EXPECT_TRUE(window.settle(100, stored_at(1)));
  EXPECT_FALSE(window.settle(100, refused(JSStreamWrongLastSequenceErr)));  // answered already
  EXPECT_FALSE(window.settle(900, stored_at(2)));                           // never published
  window.published(message_at(200));
  window.withdraw_last(Failure::passing, "the publish could not be sent");
  EXPECT_EQ(window.size(), 1u);
  EXPECT_EQ(window.take_stored_head().size(), 1u);
  const Window::AfterFailure after = window.take_after_failure();
  EXPECT_EQ(after.failure, Failure::passing);
  EXPECT_EQ(after.text, "the publish could not be sent");
  EXPECT_TRUE(after.again.empty());
}

// A message that went before with its fate unknown may be stored where it
// went: a failure met before it went again (the stream full), or the
// server refusing it where it goes again (a third party's message took
// that sequence), keeps it to go again with its id. Gathered afresh, it
// would be stored twice.
TEST(Window, AMessageThatWentBeforeIsNeverDropped) {
  const auto left = [](std::initializer_list<std::pair<std::uint64_t, InFlight::State>> list) {
    std::deque<InFlight> messages;
    for (const auto& [begin, state] : list) {
      InFlight message = message_at(begin);
      message.state = state;
      message.went_before = true;
      messages.push_back(message);
    }
    return messages;
  };
  using S = InFlight::State;
  struct Case {
    const char* what;
    std::vector<Answer> window;  // messages 100, 200, ... sent again, and their answers
    std::deque<InFlight> not_sent_again;
    std::vector<std::uint64_t> again;
  };
  const Case cases[] = {
      {"none went again", {}, left({{100, S::stored}, {200, S::unknown}}), {100, 200}},
      {"one went again, its answer lost",
       {no_answer(NATS_TIMEOUT)},
       left({{200, S::stored}}),
       {100, 200}},
      {"the first sent again was refused there: it may be stored where it went before",
       {refused(JSStreamWrongLastSequenceErr)},
       left({{200, S::unknown}}),
       {100, 200}},
      {"both sent again, the second refused",
       {no_answer(NATS_TIMEOUT), refused(JSStreamWrongLastMsgIDErr)},
       {},
       {100, 200}},
      {"sent again, then one sent for the first time refused: that one goes afresh",
       {no_answer(NATS_TIMEOUT), no_answer(NATS_TIMEOUT), refused(JSStreamWrongLastSequenceErr)},
       {},
       {100, 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Window window;
    for (std::size_t i = 0; i < c.window.size(); ++i) {
      InFlight message = message_at(100 * (i + 1));
      // The last of the third case's window goes for the first time.
      message.went_before = !(c.window.size() == 3 && i == 2);
      window.published(message);
      window.settle(100 * (i + 1), c.window[i]);
    }
    window.fail(Failure::full, "full");
    std::vector<std::uint64_t> again;
    for (const InFlight& message : window.take_after_failure(c.not_sent_again).again) {
      again.push_back(message.begin);
      EXPECT_TRUE(message.went_before);
      EXPECT_NE(message.state, S::refused);
    }
    EXPECT_EQ(again, c.again);
  }
  // Refused where it went again, time after time (another's message there
  // each time), a message keeps naming only where it may be stored.
  Window displaced;
  InFlight sent_again = message_at(100);
  sent_again.went_before = true;
  sent_again.earlier_sequences = {5};
  sent_again.sequence = 9;
  displaced.published(sent_again);
  displaced.settle(100, refused(JSStreamWrongLastSequenceErr));
  const Window::AfterFailure after = displaced.take_after_failure();
  ASSERT_EQ(after.again.size(), 1u);
  EXPECT_EQ(after.again.front().sequence, 5u);
  EXPECT_TRUE(after.again.front().earlier_sequences.empty());
  // Sent for the first time and refused, a message comes before no other:
  // neither one stored after it, nor one that may be stored.
  for (const S state : {S::stored, S::unknown}) {
    Window refused_first;
    refused_first.published(message_at(100));
    refused_first.settle(100, refused(JSStreamWrongLastSequenceErr));
    EXPECT_THROW(refused_first.take_after_failure(left({{200, state}})), std::logic_error);
  }
}

// Refusals for a stated end the stream no longer has: another sender's
// message stored meanwhile goes again at once; the same end refused again
// and again is stuck (told once, then paced), and stops the sender once it
// held for a minute; a new end or a publish stored starts over.
TEST(Displacements, OnlyTheSameEndRefusedAgainAndAgainIsStuckAndThenGivenUp) {
  struct Refusal {
    std::uint64_t end;  // the stream's end at the refusal; 0: a publish stored instead
    int at_s;           // seconds from the first
  };
  struct Case {
    const char* what;
    std::vector<Refusal> refusals;
    Displaced last;
  };
  const std::vector<Case> cases{
      {"once", {{34, 0}}, Displaced::go_again},
      {"twice at one end", {{34, 0}, {34, 1}}, Displaced::go_again},
      {"three times at one end", {{34, 0}, {34, 1}, {34, 2}}, Displaced::stuck},
      {"and on: told once", {{34, 0}, {34, 1}, {34, 2}, {34, 3}}, Displaced::still_stuck},
      {"the end moved between", {{34, 0}, {34, 1}, {35, 2}, {35, 3}}, Displaced::go_again},
      {"a publish stored between",
       {{34, 0}, {34, 1}, {0, 2}, {34, 3}, {34, 4}},
       Displaced::go_again},
      {"stuck again after a store", {{34, 0}, {0, 1}, {34, 2}, {34, 3}, {34, 4}}, Displaced::stuck},
      {"stuck just short of the bound",
       {{34, 0}, {34, 1}, {34, 2}, {34, 61}},
       Displaced::still_stuck},
      {"stuck for the bound", {{34, 0}, {34, 1}, {34, 2}, {34, 62}}, Displaced::given_up},
      {"the bound counts from the third refusal at that end",
       {{33, 0}, {34, 30}, {34, 31}, {34, 32}, {34, 91}},
       Displaced::still_stuck},
      {"a new end at the bound starts over",
       {{34, 0}, {34, 1}, {34, 2}, {35, 62}},
       Displaced::go_again},
      {"refused rarely but for long: the count decides first",
       {{34, 0}, {34, 70}},
       Displaced::go_again},
      {"a refusal, an outage of a minute, then two more: stuck, not given up",
       {{34, 0}, {34, 70}, {34, 71}},
       Displaced::stuck},
      {"and given up a minute after that",
       {{34, 0}, {34, 70}, {34, 71}, {34, 130}, {34, 131}},
       Displaced::given_up},
  };
  const auto start = Displacements::Clock::time_point{} + std::chrono::hours{1};
  for (const Case& c : cases) {
    Displacements displacements;
    Displaced last = Displaced::go_again;
    for (const Refusal& refusal : c.refusals) {
      if (refusal.end == 0) {
        displacements.clear();
      } else {
        last = displacements.note(refusal.end, start + std::chrono::seconds{refusal.at_s});
      }
    }
    EXPECT_EQ(last, c.last) << c.what;
  }
}

// Acknowledgements follow each other up the stream; one at or below the
// highest before names what the server lost, however its copies answer.
TEST(GivenAgain, AnAcknowledgementAtOrBelowAnEarlierOneNamesTheLoss) {
  struct Case {
    const char* what;
    std::uint64_t highest;
    std::uint64_t stored_at;
    std::optional<SequenceRange> lost;
  };
  const std::vector<Case> cases{
      {"the first acknowledgement", 0, 1, std::nullopt},
      {"the next", 45, 46, std::nullopt},
      {"past others' messages", 45, 60, std::nullopt},
      {"no sequence told", 45, 0, std::nullopt},
      {"the same sequence again", 45, 45, SequenceRange{45, 45}},
      {"below: the range from it", 45, 35, SequenceRange{35, 45}},
      {"the stream's first sequence again", 45, 1, SequenceRange{1, 45}},
  };
  for (const Case& c : cases) EXPECT_EQ(given_again(c.highest, c.stored_at), c.lost) << c.what;
}

}  // namespace
}  // namespace telvane::nats
