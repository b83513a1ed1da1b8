// The reader's verdicts on a message that arrives, from tables: whether it
// copies one taken before, and the line a gap before it gets. No server is
// needed.
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nats/arrivals.hpp"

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

struct GapRow {
  const char* what;
  std::optional<Origin> last;
  std::optional<Origin> next;
  std::uint64_t from;
  std::uint64_t sequence;
  std::string lost;
};

void PrintTo(const GapRow& row, std::ostream* out) { *out << row.what; }

class GapTable : public ::testing::TestWithParam<GapRow> {};

TEST_P(GapTable, TellsWhatNeverReachedTheReader) {
  const GapRow& row = GetParam();
  EXPECT_EQ(lost_before(row.last, row.next, row.from, row.sequence), row.lost);
}

constexpr std::uint64_t kOutbox = 0xab;

INSTANTIATE_TEST_SUITE_P(
    Gaps, GapTable,
    ::testing::Values(
        GapRow{"the sender's next stream: none lost, whatever the sequences", Origin{kOutbox, 40},
               Origin{kOutbox, 41}, 5, 9, ""},
        GapRow{"streams of the same sender skipped", Origin{kOutbox, 40}, Origin{kOutbox, 50}, 5, 9,
               "9 streams never reached this reader: streams 41 to 49 of the sender with outbox "
               "00000000000000ab were"},
        GapRow{"another sender: by sequences", Origin{kOutbox, 40}, Origin{0xcd, 1}, 5, 9,
               "the messages at stream sequences 5 to 8 were"},
        GapRow{"an ordinal that goes back: by sequences", Origin{kOutbox, 40}, Origin{kOutbox, 3},
               5, 6, "the message at stream sequence 5 was"},
        GapRow{"no origins, one message", std::nullopt, std::nullopt, 5, 6,
               "the message at stream sequence 5 was"},
        GapRow{"no origins, no gap", std::nullopt, std::nullopt, 6, 6, ""},
        GapRow{"the first not taken is past the message", std::nullopt, std::nullopt, 7, 6, ""}));

}  // namespace
}  // namespace telvane::nats
