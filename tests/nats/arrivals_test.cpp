// The reader's verdicts on a message that arrives, from tables: whether it
// copies one taken before, and the line a gap before it gets. No server is
// needed.
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nats/arrivals.hpp"
#include "nats/state_layout.hpp"

namespace telvane::nats {
namespace {

struct CopyRow {
  const char* what;
  std::vector<std::uint64_t> before;
  std::optional<std::uint64_t> of;
  bool unsure;
};

void PrintTo(const CopyRow& row, std::ostream* out) { *out << row.what; }

class CopyTable : public ::testing::TestWithParam<CopyRow> {};

// The reader took messages at 3 (fingerprint 30), 5 (another message's,
// 99) and 8 (30 again: a copy it took before), and keeps no record of
// sequences below 3.
TEST_P(CopyTable, PassesOverOnlyWhatItTookUnderTheSameFingerprint) {
  const CopyRow& row = GetParam();
  const std::map<std::uint64_t, std::uint64_t> taken{{3, 30}, {5, 99}, {8, 30}};
  const auto taken_at = [&](std::uint64_t at) -> std::optional<std::uint64_t> {
    const auto found = taken.find(at);
    if (found == taken.end()) return std::nullopt;
    return found->second;
  };
  const Copy copy = copy_of(row.before, 10, 30, taken_at);
  EXPECT_EQ(copy.of, row.of);
  EXPECT_EQ(copy.unsure, row.unsure);
}

INSTANTIATE_TEST_SUITE_P(
    SentBefore, CopyTable,
    ::testing::Values(CopyRow{"never sent before", {}, std::nullopt, false},
                      CopyRow{"taken at one of them", {3}, 3, false},
                      CopyRow{"another message at that sequence", {5}, std::nullopt, false},
                      CopyRow{"the latest of several taken", {3, 5, 8}, 8, false},
                      CopyRow{"one of them not recorded", {1, 5}, std::nullopt, true},
                      CopyRow{"not recorded, but found at another", {1, 3}, 3, false},
                      // Only sequences before the message's own can hold a copy.
                      CopyRow{"at or after its own sequence", {10, 12}, std::nullopt, false}));

// A lookup of sequence -> fingerprint from a map.
auto lookup(const std::map<std::uint64_t, std::uint64_t>& at) {
  return [&at](std::uint64_t sequence) -> std::optional<std::uint64_t> {
    const auto found = at.find(sequence);
    if (found == at.end()) return std::nullopt;
    return found->second;
  };
}

// The server lost 6 to 9 after this reader took 6 (fingerprint 60), 7
// (70) and 9 (90; of 8 no record is kept); it started over and took the
// new message at 6 (11). Now the message at 8 arrives, sent before for
// `before`: a copy may name sequences past its own, and the records the
// new messages took.
TEST(CopyWhereTheServerLostMessages, LooksAtWhatItTookBeforeTheLossAndSince) {
  const std::map<std::uint64_t, std::uint64_t> slots{{6, 60}, {7, 70}, {9, 90}};
  Refilled refilled;
  refilled.note(5, 9, lookup(slots));
  const std::map<std::uint64_t, std::uint64_t> now{{6, 11}, {7, 70}};
  const struct {
    const char* what;
    std::vector<std::uint64_t> before;
    std::uint64_t fingerprint;
    std::optional<std::uint64_t> of;
    bool unsure;
  } cases[] = {
      {"went before at 9, past its own sequence", {9}, 90, 9, false},
      {"went before at 6, whose record the new message took", {6}, 60, 6, false},
      {"the new message taken at 6, sent again", {6}, 11, 6, false},
      {"another message at 9", {9}, 55, std::nullopt, false},
      {"went before at 8, of which nothing was kept", {8}, 90, std::nullopt, true},
      {"past the range lost: never", {12}, 90, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Copy copy = copy_of(c.before, 8, c.fingerprint, lookup(now), refilled);
    EXPECT_EQ(copy.of, c.of);
    EXPECT_EQ(copy.unsure, c.unsure);
  }
}

TEST(CopyWhereTheServerLostMessages, KeepsAsManyRecordsAsTheStateDoes) {
  std::map<std::uint64_t, std::uint64_t> slots;
  for (std::uint64_t at = 1; at <= 300; ++at) slots[at] = at * 10;
  Refilled refilled;
  refilled.note(0, 300, lookup(slots));
  EXPECT_EQ(refilled.first, 1u);
  EXPECT_EQ(refilled.last, 300u);
  EXPECT_EQ(refilled.taken.size(), kTakenKept);
  EXPECT_EQ(refilled.taken.begin()->first, 300 - kTakenKept + 1);
  EXPECT_EQ(refilled.taken_at(300), 3000u);
  EXPECT_EQ(refilled.taken_at(301), std::nullopt);
  Refilled none;
  none.note(9, 9, lookup(slots));
  EXPECT_FALSE(none.holds(9)) << "nothing taken past what the server keeps";
}

// What the server holds: fingerprints by sequence, and sequences it did
// not answer for.
auto holds(const std::map<std::uint64_t, std::uint64_t>& there,
           const std::set<std::uint64_t>& unanswered = {}) {
  return [&there, &unanswered](std::uint64_t at) -> ServerHolds {
    if (unanswered.contains(at)) return {ServerHolds::Kind::unanswered, 0};
    const auto found = there.find(at);
    if (found == there.end()) return {ServerHolds::Kind::nothing, 0};
    return {ServerHolds::Kind::message, found->second};
  };
}

// The server's messages at 101 to `last`: the reader's own (fingerprint
// at * 10) up to `same_to`, new ones above.
std::map<std::uint64_t, std::uint64_t> server_with(std::uint64_t same_to, std::uint64_t last) {
  std::map<std::uint64_t, std::uint64_t> there;
  for (std::uint64_t at = 101; at <= last; ++at) there[at] = at <= same_to ? at * 10 : at * 10 + 1;
  return there;
}

// The reader took 101 to 110 (fingerprints at * 10). The server answered
// ends as low as `floor` meanwhile, and now ends at `last`.
TEST(RefilledAfter, FindsWhereTheServerHoldsOtherMessagesThanTaken) {
  std::map<std::uint64_t, std::uint64_t> taken;
  for (std::uint64_t at = 101; at <= 110; ++at) taken[at] = at * 10;
  const struct {
    const char* what;
    std::uint64_t last;
    std::uint64_t floor;
    std::map<std::uint64_t, std::uint64_t> server;
    std::set<std::uint64_t> unanswered;
    RefillPoint point;
  } cases[] = {
      {"its place holds what it took", 110, 100, server_with(110, 110), {}, {}},
      {"an end answered low that was not so", 115, 100, server_with(110, 115), {}, {}},
      {"lost above 100, refilled to 105 only",
       105,
       100,
       server_with(100, 105),
       {},
       {Refill::found, 100}},
      {"lost above 100, grown past its place",
       115,
       100,
       server_with(100, 115),
       {},
       {Refill::found, 100}},
      {"lost above 105, refilled past it, no end answered",
       115,
       0,
       server_with(105, 115),
       {},
       {Refill::found, 105}},
      {"lost its last message only", 109, 100, server_with(109, 109), {}, {Refill::found, 109}},
      {"refilled below the end first answered: walked down from the stream's start",
       105,
       0,
       server_with(104, 105),
       {},
       {Refill::found, 104}},
      {"lost and refilled past every record", 115, 0, server_with(0, 115), {}, {Refill::found, 0}},
      {"no answer while walking down",
       115,
       0,
       server_with(105, 115),
       {108},
       {Refill::unanswered, 0}},
      {"no answer at its place", 110, 100, server_with(110, 110), {110}, {Refill::unanswered, 0}},
      {"a message gone at its place proves nothing", 110, 100, {{109, 1090}}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RefillPoint point =
        refilled_after(110, c.last, c.floor, lookup(taken), holds(c.server, c.unanswered));
    EXPECT_EQ(point.outcome, c.point.outcome);
    EXPECT_EQ(point.after, c.point.after);
  }
}

// Past the records the reader keeps nothing proves which messages it took:
// it goes back to the lowest sequence known kept rather than skip new ones.
TEST(RefilledAfter, BeyondTheRecordsKeptGoesBackToTheFloor) {
  const std::uint64_t took = 100 + 2 * kTakenKept;
  std::map<std::uint64_t, std::uint64_t> taken;
  for (std::uint64_t at = 101; at <= took; ++at) taken[at] = at * 10;
  const std::map<std::uint64_t, std::uint64_t> refilled = server_with(100, took);
  const RefillPoint beyond = refilled_after(took, took, 90, lookup(taken), holds(refilled));
  EXPECT_EQ(beyond.outcome, Refill::beyond);
  EXPECT_EQ(beyond.after, 90u);
  const std::map<std::uint64_t, std::uint64_t> same = server_with(took, took);
  EXPECT_EQ(refilled_after(took, took, 90, lookup(taken), holds(same)).outcome, Refill::none);
}

// At a jump in the channel's streams: a server that does not answer is
// asked again, a bounded number of times, rather than the jump taken for
// streams removed; and a reader never starts over below where it started
// over before (a leader whose copy holds something else there would send
// it back over streams it returned already).
TEST(OnJump, AsksAgainWhenUnansweredAndNeverStartsOverLowerThanBefore) {
  const struct {
    const char* what;
    RefillPoint point;
    int unanswered;
    std::optional<std::uint64_t> started_over_after;
    OnJump verdict;
  } cases[] = {
      {"the server holds what was taken: a gap", {Refill::none, 0}, 0, std::nullopt, OnJump::go_on},
      {"no proof within the records: a gap", {Refill::beyond, 90}, 0, std::nullopt, OnJump::go_on},
      {"other messages where it took: start over",
       {Refill::found, 100},
       0,
       std::nullopt,
       OnJump::start_over},
      {"unanswered: ask again", {Refill::unanswered, 0}, 0, std::nullopt, OnJump::ask_again},
      {"unanswered once more: ask again",
       {Refill::unanswered, 0},
       kJumpAsks - 2,
       std::nullopt,
       OnJump::ask_again},
      {"unanswered every time: go on, told as a gap",
       {Refill::unanswered, 0},
       kJumpAsks - 1,
       std::nullopt,
       OnJump::go_on},
      {"found after an unanswered ask", {Refill::found, 100}, 1, std::nullopt, OnJump::start_over},
      {"above where it started over before", {Refill::found, 120}, 0, 100, OnJump::start_over},
      {"at where it started over before: never again", {Refill::found, 100}, 0, 100, OnJump::go_on},
      {"below where it started over before: never again",
       {Refill::found, 80},
       0,
       100,
       OnJump::go_on},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(on_jump(c.point, c.unanswered, c.started_over_after), c.verdict) << c.what;
  }
}

// After its connection went, a reader that took 101 to 110 (fingerprints
// at * 10) purges through 110 only once the server shows it still holds
// there what it took; where the server gave those sequences to new
// messages it starts over below them, and purges no further.
TEST(CheckRelease, PurgesOnlyWhatTheServerStillHoldsAsTaken) {
  std::map<std::uint64_t, std::uint64_t> taken;
  for (std::uint64_t at = 101; at <= 110; ++at) taken[at] = at * 10;
  const struct {
    const char* what;
    std::map<std::uint64_t, std::uint64_t> server;
    std::set<std::uint64_t> unanswered;
    Release release;
    std::uint64_t after;
  } cases[] = {
      {"its place holds what it took", server_with(110, 110), {}, Release::purge, 0},
      {"a new message at its place only", server_with(109, 110), {}, Release::start_over, 109},
      {"new messages from 106 on, grown past its place",
       server_with(105, 115),
       {},
       Release::start_over,
       105},
      {"new messages at every sequence it took", server_with(0, 110), {}, Release::start_over, 0},
      {"no answer at its place", server_with(110, 110), {110}, Release::ask_again, 0},
      {"no answer below a new message", server_with(105, 110), {108}, Release::ask_again, 0},
      {"its place gone: no new message shown", {{109, 1090}}, {}, Release::purge, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ReleaseCheck check = check_release(110, lookup(taken), holds(c.server, c.unanswered));
    EXPECT_EQ(check.release, c.release);
    EXPECT_EQ(check.point.after, c.after);
  }
  // Nothing taken yet: nothing to ask.
  const auto never = [](std::uint64_t) -> ServerHolds {
    ADD_FAILURE() << "asked the server with nothing taken";
    return {};
  };
  EXPECT_EQ(check_release(0, lookup(taken), never).release, Release::purge);
}

// A reader that took up to 110 (fingerprint 1100 there) pulls nothing
// while the stream's end is answered as `last`, at or below its place
// `answers` times in a row.
// The server is asked at 110 only once the end is believed, and what it
// holds there decides.
// The reader took up to 110 and kept fingerprints at * 10 of 101 to 110.
TEST(PastEnd, LooksOnlyAtAnEndBelowItsPlaceAnsweredOftenAndNotBeliedByTheServer) {
  const auto taken_at = [](std::uint64_t at) -> std::optional<std::uint64_t> {
    if (at < 101 || at > 110) return std::nullopt;
    return at * 10;
  };
  const ServerHolds mine110{ServerHolds::Kind::message, 1100};
  const ServerHolds mine105{ServerHolds::Kind::message, 1050};
  const ServerHolds other{ServerHolds::Kind::message, 7};
  const ServerHolds nothing{ServerHolds::Kind::nothing, 0};
  const ServerHolds unanswered{ServerHolds::Kind::unanswered, 0};
  const ServerHolds returned_before{ServerHolds::Kind::message, 7, 4990};
  const ServerHolds numbered_after{ServerHolds::Kind::message, 7, 5001};
  constexpr std::uint64_t kReturned = 5000;
  constexpr bool one = true;
  constexpr bool cluster = false;
  const struct {
    const char* what;
    std::uint64_t took;
    std::uint64_t last;
    int answers;
    bool one_copy;
    std::uint64_t asked;  // the sequence the server is asked about
    ServerHolds there;
    PastEnd verdict;
  } cases[] = {
      {"the end at its place, holding what it took", 110, 110, kPastEndAnswers, one, 110, mine110,
       PastEnd::reached},
      {"the end at its place, answered once", 110, 110, 1, one, 0, other, PastEnd::ask_again},
      {"the end at its place, another message there", 110, 110, kPastEndAnswers, one, 110, other,
       PastEnd::look},
      {"the end past its place", 110, 150, kPastEndAnswers, one, 0, nothing, PastEnd::reached},
      {"nothing taken yet", 0, 0, kPastEndAnswers, one, 0, nothing, PastEnd::reached},
      {"below, answered once", 110, 15, 1, one, 0, nothing, PastEnd::ask_again},
      {"below, one answer short", 110, 15, kPastEndAnswers - 1, one, 0, nothing,
       PastEnd::ask_again},
      {"below, believed, nothing at its place", 110, 15, kPastEndAnswers, one, 110, nothing,
       PastEnd::look},
      {"below, believed, another message at its place", 110, 15, kPastEndAnswers, one, 110, other,
       PastEnd::look},
      {"below, but the server holds what it took there", 110, 15, kPastEndAnswers, one, 110,
       mine110, PastEnd::reached},
      {"below, no answer about its place", 110, 15, kPastEndAnswers, one, 110, unanswered,
       PastEnd::ask_again},
      {"below, no record of what it took there", 120, 15, kPastEndAnswers, one, 0, mine110,
       PastEnd::look},
      {"an empty stream below its place", 110, 0, kPastEndAnswers + 3, one, 110, nothing,
       PastEnd::look},
      // A node catching up answers an end below the reader's place and
      // nothing there for seconds: only another message proves a loss.
      {"cluster: the end at its place, another message there", 110, 110, kPastEndAnswers, cluster,
       110, other, PastEnd::look},
      {"cluster: the end at its place, holding what it took", 110, 110, kPastEndAnswers, cluster,
       110, mine110, PastEnd::reached},
      {"cluster: below, another message at the end", 110, 105, kPastEndAnswers, cluster, 105, other,
       PastEnd::look},
      {"cluster: below, what it took at the end (a node behind)", 110, 105, kPastEndAnswers,
       cluster, 105, mine105, PastEnd::ask_again},
      {"cluster: below, nothing at the end", 110, 105, kPastEndAnswers, cluster, 105, nothing,
       PastEnd::ask_again},
      // Past the records kept, the numbers of the streams at the end tell:
      // this reader returned up to stream 5000.
      {"cluster: below every record, an unnumbered message at the end", 110, 15, kPastEndAnswers,
       cluster, 15, other, PastEnd::ask_again},
      {"cluster: below every record, streams it returned at the end", 110, 15, kPastEndAnswers,
       cluster, 15, returned_before, PastEnd::ask_again},
      {"cluster: below every record, streams numbered after it at the end", 110, 15,
       kPastEndAnswers, cluster, 15, numbered_after, PastEnd::look},
      {"cluster: below every record, nothing at the end", 110, 15, kPastEndAnswers, cluster, 15,
       nothing, PastEnd::ask_again},
      // Answered so for a minute, a cluster's end is the stream's: a full
      // stream that lost its tail stores nothing new to prove it.
      {"cluster: below, what it took at the end, for a minute", 110, 105, kPastEndSettles, cluster,
       110, nothing, PastEnd::look},
      {"cluster: below, for a minute, yet holding what it took at its place", 110, 105,
       kPastEndSettles, cluster, 110, mine110, PastEnd::reached},
      {"cluster: below, one answer short of a minute", 110, 105, kPastEndSettles - 1, cluster, 105,
       mine105, PastEnd::ask_again},
      {"cluster: below, one answer short", 110, 105, kPastEndAnswers - 1, cluster, 0, other,
       PastEnd::ask_again},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<std::uint64_t> asked;
    const auto server = [&](std::uint64_t at) {
      asked = at;
      return c.there;
    };
    EXPECT_EQ(past_end(c.took, c.last, c.answers, c.one_copy, kReturned, taken_at, server),
              c.verdict);
    if (c.asked == 0) {
      EXPECT_FALSE(asked.has_value()) << "asked the server with nothing to compare";
    } else {
      EXPECT_EQ(asked, c.asked);
    }
  }
  // Not knowing what it returned, a reader past its records has nothing to
  // compare: it asks nothing.
  bool asked = false;
  const auto server = [&](std::uint64_t) {
    asked = true;
    return numbered_after;
  };
  EXPECT_EQ(past_end(110, 15, kPastEndAnswers, cluster, std::nullopt, taken_at, server),
            PastEnd::ask_again);
  EXPECT_FALSE(asked);
}

struct GapRow {
  const char* what;
  std::optional<std::uint64_t> last;
  std::optional<std::uint64_t> next;
  std::uint64_t from;
  std::uint64_t sequence;
  Lost lost;
};

void PrintTo(const GapRow& row, std::ostream* out) { *out << row.what; }

class GapTable : public ::testing::TestWithParam<GapRow> {};

TEST_P(GapTable, TellsWhatNeverReachedTheReader) {
  const GapRow& row = GetParam();
  const Lost lost = lost_before(row.last, row.next, row.from, row.sequence);
  EXPECT_EQ(lost.streams, row.lost.streams);
  EXPECT_EQ(lost.messages, row.lost.messages);
  EXPECT_EQ(lost.back_from, row.lost.back_from);
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, GapTable,
    ::testing::Values(
        GapRow{"the channel's next stream: none lost, whatever the sequences", 40, 41, 5, 9, {}},
        GapRow{"streams skipped: counted by the channel's sequences", 40, 50, 5, 9, Lost{9, ""}},
        GapRow{"streams skipped where the messages follow on (a server's loss)", 40, 50, 9, 9,
               Lost{9, ""}},
        // A message sent again with the numbers it went with, after others.
        GapRow{"a sequence that goes back: told so, nothing counted lost", 40, 3, 5, 6,
               Lost{0, "", 40}},
        GapRow{"the same sequence again goes back too", 40, 40, 5, 6, Lost{0, "", 40}},
        GapRow{"a damaged largest sequence is no gap, and what follows it goes back", UINT64_MAX, 7,
               5, 6, Lost{0, "", UINT64_MAX}},
        GapRow{"a jump to the largest sequence counts without wrapping", 1, UINT64_MAX, 5, 6,
               Lost{UINT64_MAX - 2, ""}},
        GapRow{"the stream in hand of an earlier release: by messages", std::nullopt, 41, 5, 9,
               Lost{0, "the messages at stream sequences 5 to 8 were"}},
        GapRow{"an earlier release's message next: by messages", 40, std::nullopt, 5, 6,
               Lost{0, "the message at stream sequence 5 was"}},
        GapRow{"no sequences, no gap", std::nullopt, std::nullopt, 6, 6, {}},
        GapRow{"the first not taken is past the message", std::nullopt, std::nullopt, 7, 6, {}}));

}  // namespace
}  // namespace telvane::nats
