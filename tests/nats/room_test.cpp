// The forwarder's reckoning of the room left in the stream on the server,
// from a table: at the edge of the bound, without one, and for a message
// that can never fit, judged by its body as it goes. No server is needed.
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "codec.hpp"
#include "nats/body_compression.hpp"
#include "nats/message.hpp"
#include "nats/room.hpp"

namespace telvane::nats {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1024} * 1024;
constexpr std::uint64_t kNoBound = static_cast<std::uint64_t>(-1);
constexpr std::uint64_t kPayload = std::uint64_t{64} * 1024;  // a server's max_payload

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

// Whether a message can ever go, from the size of its body as it goes on
// the wire: the server's max_payload counts its headers too, the stream's
// bound what it adds to the stream.
TEST(Passage, AMessageIsJudgedByItsBodyAsItGoes) {
  constexpr std::size_t kSubject = 20;
  const struct {
    const char* what;
    std::uint64_t body;
    std::uint64_t max_payload;
    std::uint64_t bound;
    Passage passage;
  } cases[] = {
      {"within both", 1000, kPayload, kMiB, Passage::may_go},
      {"exactly the server's largest with its headers", kPayload - kHeaderBytes, kPayload, 0,
       Passage::may_go},
      {"a byte beyond it", kPayload - kHeaderBytes + 1, kPayload, 0, Passage::beyond_payload},
      {"no max_payload known yet", 10 * kMiB, 0, 0, Passage::may_go},
      {"beyond both: the server's limit is told first", 2 * kMiB, kPayload, kMiB,
       Passage::beyond_payload},
      {"what the empty stream keeps room for", kMiB - kBoundSlack - kMessageOverhead - kSubject, 0,
       kMiB, Passage::may_go},
      {"a byte more than that", kMiB - kBoundSlack - kMessageOverhead - kSubject + 1, 0, kMiB,
       Passage::beyond_bound},
      {"the server's unbounded", 100 * kMiB, 0, kNoBound, Passage::may_go},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(passage(c.body, kSubject, c.max_payload, c.bound), c.passage);
  }
}

// A message filled by its compressed size holds far more records than the
// server takes plain: sent again after a failover, or by the next sender
// after a kill, it goes as it is packed.
TEST(Passage, ACompressedMessageGoesThoughItsRecordsWouldNotPlain) {
  std::vector<std::byte> plain(kBodyHeaderBytes);
  put_body_header(plain.data());
  const double values[10] = {0, 1, 1, 2, 3, 5, 8, 13, 21, 34};
  for (std::uint64_t sequence = 1; plain.size() < kMostFilledBytes / 2; ++sequence) {
    const std::size_t at = plain.size();
    plain.resize(at + codec::stamped_record_length(10, 5));
    codec::encode_stamped({static_cast<std::int32_t>(sequence), "today", 0.1, values},
                          {sequence, 0, 0}, plain.data() + at);
  }
  BodyPacker packer{Compression::lz4};
  const std::uint64_t wire = packer.pack(plain).size();
  EXPECT_EQ(passage(plain.size(), 20, kPayload, 0), Passage::beyond_payload);
  EXPECT_EQ(passage(wire, 20, kPayload, 0), Passage::may_go) << wire << " bytes packed";
}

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
