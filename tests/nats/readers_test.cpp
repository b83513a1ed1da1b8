// The registry of a network channel's readers, with no server: the value
// written reads back as it was, anything this release never writes is
// refused as a whole, a floor counts only in its own stream, and the
// slowest reader is found and named as the full wait says it.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nats/registry.hpp"

namespace telvane::nats {
namespace {

TEST(ConsumerNames, KeepTheDefaultReadersAndEscapeTheRest) {
  EXPECT_EQ(consumer_name(""), "telvane-reader");  // as earlier releases named their one reader's
  EXPECT_EQ(consumer_name("display"), "telvane-reader-display");
  EXPECT_EQ(consumer_name("a.b_c"), "telvane-reader-a_2Eb_5Fc");
  EXPECT_NE(consumer_name("a_2E"), consumer_name("a."));
}

TEST(Registry, ReadsBackWhatItWrote) {
  const Readers readers = {
      {"", 0, 0x1, 0},
      {"a.b_c", 18446744073709551615u, 0xfedcba9876543210, 1765650000000000000},
      {"-", 7, 0xab, 5}};
  const std::string text = format_readers(readers);
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), "name= floor=0 stream=0000000000000001 at=0\n");
  const std::optional<Readers> back = parse_readers(text);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), readers.size());
  for (std::size_t i = 0; i < readers.size(); ++i) {
    EXPECT_EQ((*back)[i].name, readers[i].name);
    EXPECT_EQ((*back)[i].floor, readers[i].floor);
    EXPECT_EQ((*back)[i].stream, readers[i].stream);
    EXPECT_EQ((*back)[i].taken_ns, readers[i].taken_ns);
  }
  EXPECT_EQ(parse_readers("")->size(), 0u);
}

TEST(Registry, RefusesWhatThisReleaseNeverWrites) {
  const std::string line = "name=a floor=1 stream=00000000000000ab at=2\n";
  std::string seventeen;
  for (int i = 0; i < 17; ++i) {
    seventeen += "name=r" + std::to_string(i) + " floor=1 stream=00000000000000ab at=2\n";
  }
  for (const std::string& text : {
           line + line,                                       // a name twice
           line.substr(0, line.size() - 1),                   // a line without its end
           std::string{"name=a floor=1 stream=ab\n"},         // a field missing
           std::string{"name=a floor=-1 stream=ab at=2\n"},   // not a number
           std::string{"name=a floor=1 stream=zz at=2\n"},    // not hex
           std::string{"name=a floor=1 stream=ab at=-2\n"},   // a time before 1970
           std::string{"name=a_2 floor=1 stream=ab at=2\n"},  // no escape of ours
           std::string{"name=a_5f floor=1 stream=ab at=2\n"},
           std::string{"name=_2Ea floor=1 stream=ab at=2\n"},  // ".a", not a name
           std::string{"floor=1 name=a stream=ab at=2\n"},     // another order
           std::string{"name=a floor=1 stream=ab at=2 more=3\n"},
           seventeen,
       }) {
    EXPECT_FALSE(parse_readers(text)) << text;
  }
}

TEST(Registry, AFloorCountsOnlyInItsOwnStream) {
  const Readers readers = {{"fast", 90, 0xa, 3}, {"old", 500, 0xb, 1}, {"slow", 40, 0xa, 2}};
  const std::optional<Slowest> slowest = slowest_of(readers, 0xa, 100);
  ASSERT_TRUE(slowest);
  EXPECT_EQ(slowest->reader.name, "old");  // its floor counts in another stream: nothing taken
  EXPECT_EQ(slowest->behind, 100u);
  const std::optional<Slowest> here = slowest_of(readers, 0xb, 100);
  ASSERT_TRUE(here);
  EXPECT_EQ(here->reader.name, "slow");  // of those at 0, the one that took nothing for longest
  EXPECT_FALSE(slowest_of({}, 0xa, 100));
}

TEST(Slowest, NamesTheReaderAsTheFullWaitSaysIt) {
  EXPECT_EQ((Slowest{{"", 5, 1, 0}, 12, 1}.shown()), "the reader");
  EXPECT_EQ((Slowest{{"", 5, 1, 0}, 12, 2}.shown()), "the default reader, 12 messages behind");
  EXPECT_EQ((Slowest{{"rec", 5, 1, 0}, 1, 1}.shown()), "reader 'rec', 1 message behind");
  EXPECT_EQ((Slowest{{"rec", 500, 1, 0}, 0, 1, true}.shown()),
            "reader 'rec', placed past the stream's end");
}

// A channel that keeps none keeps the newest messages that fill half its
// bound, by their mean size; none at all when one alone fills half.
TEST(KeptWindow, KeepsHalfTheBoundOfTheNewestMessages) {
  const struct {
    const char* what;
    std::uint64_t messages, bytes, bound, kept;
  } cases[] = {
      {"full of small messages", 1000, 1'000'000, 1'000'000, 500},
      {"messages of uneven size: by the mean", 3, 900, 1000, 1},
      {"under half the bound: all", 10, 400, 1000, 10},
      {"one message past half the bound: none", 1, 600, 1000, 0},
      {"empty", 0, 0, 1000, 0},
      {"a bound of 2^50: no overflow", 1'000'000, std::uint64_t{1} << 50, std::uint64_t{1} << 50,
       500'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kept_window(c.messages, c.bytes, c.bound), c.kept) << c.what;
  }
}

// The purge plan, from a table: below which sequence every registered
// reader took all, never past the stream's last message.
TEST(PurgePlan, PurgesOnlyWhatEveryReaderTook) {
  constexpr std::uint64_t kStream = 0xa;
  constexpr std::int64_t kSecond = 1'000'000'000;
  constexpr std::int64_t kNow = 10'000 * kSecond;
  constexpr std::int64_t kStale =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kEarlyLineHolds).count() + kSecond;
  const struct {
    const char* what;
    Readers readers;
    StreamSpan stream;
    bool slowest;
    std::uint64_t below;
    const char* past_end = nullptr;  // the reader named as placed past the end
  } cases[] = {
      {"no reader: nothing", {}, {kStream, 1, 100, false}, false, 0},
      {"below the slowest's floor",
       {{"a", 90, kStream, 1}, {"b", 40, kStream, 2}},
       {kStream, 1, 100, false},
       true,
       41},
      {"already purged that far", {{"a", 40, kStream, 1}}, {kStream, 41, 100, false}, true, 0},
      {"a floor of another stream holds all back",
       {{"a", 90, kStream, 1}, {"b", 500, 0xb, 2}},
       {kStream, 1, 100, false},
       true,
       0},
      // A floor past the last message (a cluster that lost the messages
      // its reader took, and stored new ones below its floor since) purges
      // nothing, however far on the others are, until it starts over.
      {"a floor past the last message",
       {{"a", 500, kStream, 1}},
       {kStream, 1, 100, false},
       true,
       0,
       "a"},
      {"a floor past the last message beside one below it",
       {{"a", 90, kStream, 1}, {"b", 500, kStream, 2}},
       {kStream, 1, 100, false},
       true,
       0,
       "b"},
      {"a floor past the end of an empty stream",
       {{"a", 500, kStream, 1}},
       {kStream, 101, 100, true},
       true,
       0,
       "a"},
      {"an empty stream", {{"a", 100, kStream, 1}}, {kStream, 101, 100, true}, true, 0},
      // A line written before the stream answered (stream 0) holds every
      // purge while its reader may still be opening, and none after.
      {"an early line, fresh",
       {{"a", 90, kStream, 1}, {"w", 0, 0, kNow - kSecond}},
       {kStream, 1, 100, false},
       true,
       0},
      {"an early line, stale",
       {{"a", 90, kStream, 1}, {"w", 0, 0, kNow - kStale}},
       {kStream, 1, 100, false},
       true,
       91},
      {"an early line of an earlier release, which wrote no time",
       {{"a", 90, kStream, 1}, {"w", 0, 0, 0}},
       {kStream, 1, 100, false},
       true,
       0},
      {"a stale early line alone: as no reader",
       {{"w", 0, 0, kNow - kStale}},
       {kStream, 1, 100, false},
       false,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const PurgePlan plan = plan_purge(c.readers, c.stream, kNow);
    EXPECT_EQ(plan.slowest.has_value(), c.slowest);
    EXPECT_EQ(plan.below, c.below);
    const bool past = plan.slowest && plan.slowest->past_end;
    EXPECT_EQ(past, c.past_end != nullptr);
    if (past && c.past_end != nullptr) {
      EXPECT_EQ(plan.slowest->reader.name, c.past_end);
    }
  }
}

// A reader opening keeps its line in its own stream, replaces one of
// another stream, and is refused only when the registry is full without it.
TEST(Registry, AReaderOpeningFindsOrTakesItsLine) {
  Readers full;
  for (std::size_t i = 0; i < kMostReaders; ++i)
    full.push_back({"r" + std::to_string(i), 7, 0xa, 1});
  const Readers two = {{"a", 50, 0xa, 1}, {"b", 70, 0xb, 2}};
  using K = Placement::Kind;
  const struct {
    const char* what;
    Readers readers;
    RegisteredReader line;
    K kind;
    std::uint64_t floor;  // kept: the floor found; written: the line's
    std::size_t after;    // lines afterwards
  } cases[] = {
      {"its line in its stream is kept", two, {"a", 3, 0xa, 0}, K::kept, 50, 2},
      {"its line of another stream is replaced", two, {"b", 3, 0xa, 0}, K::written, 3, 2},
      {"a new reader is added", two, {"c", 0, 0xa, 0}, K::written, 0, 3},
      {"a new reader is refused when full", full, {"c", 0, 0xa, 0}, K::refused, 0, kMostReaders},
      {"a reader already in a full registry is kept",
       full,
       {"r3", 0, 0xa, 0},
       K::kept,
       7,
       kMostReaders},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Readers readers = c.readers;
    const Placement placement = place_reader(readers, c.line);
    EXPECT_EQ(placement.kind, c.kind);
    EXPECT_EQ(placement.floor, c.floor);
    EXPECT_EQ(readers.size(), c.after);
    const auto mine = std::find_if(readers.begin(), readers.end(), [&](const RegisteredReader& r) {
      return r.name == c.line.name;
    });
    EXPECT_EQ(mine != readers.end(), c.kind != K::refused);
    if (c.kind == K::written) {
      EXPECT_EQ(mine->stream, c.line.stream);
    }
  }
}

// The line a reader writes before the stream answers: added, or its time
// written afresh while it is early still, never over a full line.
TEST(PurgePlan, AnEarlyLineHoldsFromTheLatestOpening) {
  constexpr std::int64_t kNow = 5'000;
  const struct {
    const char* what;
    Readers readers;
    bool changed;
    RegisteredReader line;  // of "w" afterwards (name empty: none)
  } cases[] = {
      {"none yet: added", {{"a", 9, 0xa, 1}}, true, {"w", 0, 0, kNow}},
      {"an early line of its own, stale: written afresh",
       {{"w", 0, 0, 1}},
       true,
       {"w", 0, 0, kNow}},
      {"a full line kept", {{"w", 40, 0xa, 1}}, false, {"w", 40, 0xa, 1}},
      {"the registry full: none", Readers(kMostReaders, {"x", 1, 0xa, 1}), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Readers readers = c.readers;
    EXPECT_EQ(place_early(readers, "w", kNow), c.changed);
    const auto mine = std::find_if(readers.begin(), readers.end(),
                                   [](const RegisteredReader& r) { return r.name == "w"; });
    ASSERT_EQ(mine != readers.end(), !c.line.name.empty());
    if (mine == readers.end()) continue;
    EXPECT_EQ(mine->floor, c.line.floor);
    EXPECT_EQ(mine->stream, c.line.stream);
    EXPECT_EQ(mine->taken_ns, c.line.taken_ns);
  }
}

// A reader's own floor: moved on only forward, in its own stream, unless it
// started over; a line that went is written again while there is room.
TEST(PurgePlan, AReadersOwnFloorMovesOnlyForward) {
  // "e" placed early, before the stream was there, at 3.
  const Readers registered = {{"a", 50, 0xa, 1}, {"b", 70, 0xb, 2}, {"e", 0, 0, 3}};
  const struct {
    const char* what;
    OwnFloor own;
    std::uint64_t identity;
    bool changed;
    std::uint64_t floor;    // of own's line afterwards
    std::int64_t taken_ns;  // of own's line afterwards, when changed: 9 is now
  } cases[] = {
      {"further on", {"a", 60, 0xa}, 0xa, true, 60, 9},
      {"the same floor", {"a", 50, 0xa}, 0xa, false, 50, 0},
      {"behind what it wrote", {"a", 40, 0xa}, 0xa, false, 50, 0},
      {"a floor of another stream replaced", {"b", 10, 0xa}, 0xa, true, 10, 9},
      {"its line gone: written again", {"c", 5, 0xa}, 0xa, true, 5, 9},
      // A reader that started over after the server lost what it took.
      {"lowered after starting over", {"a", 30, 0xa, true}, 0xa, true, 30, 9},
      {"lowered to what it wrote", {"a", 50, 0xa, true}, 0xa, false, 50, 0},
      {"further on while lowering", {"a", 60, 0xa, true}, 0xa, true, 60, 9},
      // Naming its stream is no stream taken: the line still says never,
      // or when it last took one in the stream it counted in before.
      {"an early line counting in the stream, nothing taken", {"e", 0, 0xa}, 0xa, true, 0, 0},
      {"its line gone, nothing taken: written again", {"c", 0, 0xa}, 0xa, true, 0, 0},
      {"another stream, nothing taken in it", {"b", 0, 0xa}, 0xa, true, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Readers readers = registered;
    EXPECT_EQ(note_own_floor(readers, c.own, c.identity, 9), c.changed);
    const auto mine = std::find_if(readers.begin(), readers.end(), [&](const RegisteredReader& r) {
      return r.name == c.own.reader;
    });
    ASSERT_NE(mine, readers.end());
    EXPECT_EQ(mine->floor, c.floor);
    if (c.changed) {
      EXPECT_EQ(mine->stream, c.identity);
      EXPECT_EQ(mine->taken_ns, c.taken_ns);
    }
  }
  Readers full;
  for (std::size_t i = 0; i < kMostReaders; ++i)
    full.push_back({"r" + std::to_string(i), 1, 0xa, 1});
  EXPECT_FALSE(note_own_floor(full, {"late", 5, 0xa}, 0xa, 9)) << "no room for another line";
  EXPECT_EQ(full.size(), kMostReaders);
}

}  // namespace
}  // namespace telvane::nats
