// The forwarder's reckoning of the room left in the stream on the server,
// from a table: at the edge of the bound, without one, and for a message
// that can never fit. No server is needed.
#include <cstdint>
#include <ostream>

#include <gtest/gtest.h>

#include "nats/room.hpp"

namespace telvane::nats {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1024} * 1024;
constexpr std::uint64_t kNoBound = static_cast<std::uint64_t>(-1);

struct Row {
  const char* what;
  RoomEstimate estimate;
  std::uint64_t adds;
  Room room;
  bool never_fits;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.what; }

class RoomTable : public ::testing::TestWithParam<Row> {};

TEST_P(RoomTable, FitsOnlyClearOfTheBound) {
  const Row& row = GetParam();
  EXPECT_EQ(row.estimate.room_for(row.adds), row.room);
  EXPECT_EQ(row.estimate.never_fits(row.adds), row.never_fits);
}

INSTANTIATE_TEST_SUITE_P(
    Estimates, RoomTable,
    ::testing::Values(
        Row{"an empty stream", {kMiB, 0}, 1000, Room::fits, false},
        Row{"exactly the slack below the bound",
            {kMiB, kMiB - kBoundSlack - 1000},
            1000,
            Room::fits,
            false},
        Row{"one byte into the slack", {kMiB, kMiB - kBoundSlack - 999}, 1000, Room::full, false},
        Row{"already past the bound", {kMiB, 2 * kMiB}, 1, Room::full, false},
        Row{"no bound at all", {0, 5 * kMiB}, kMiB, Room::fits, false},
        Row{"the server's unbounded", {kNoBound, kNoBound / 2}, kMiB, Room::fits, false},
        Row{"a message as large as the bound", {kMiB, 0}, kMiB, Room::full, true},
        Row{"a message just within the empty stream",
            {kMiB, 0},
            kMiB - kBoundSlack,
            Room::fits,
            false},
        Row{"a message just beyond the empty stream",
            {kMiB, 0},
            kMiB - kBoundSlack + 1,
            Room::full,
            true}));

TEST(RoomWait, SaysWhatTheSenderWaitsFor) {
  // A server that does not answer is not a full stream: no reader is named.
  const std::string unanswered = room_wait(Room::unanswered, "reader 'slow', 3 messages behind");
  EXPECT_EQ(unanswered.find("full"), std::string::npos) << unanswered;
  EXPECT_EQ(unanswered.find("slow"), std::string::npos) << unanswered;
  EXPECT_EQ(room_wait(Room::full, "reader 'slow', 3 messages behind"),
            "the stream on the server is full; waiting for reader 'slow', 3 messages behind");
}

}  // namespace
}  // namespace telvane::nats
