// Live readers on shared memory: registered nowhere, never holding the
// sender back, told what they missed, never handed a record the sender
// wrote over.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "seam.hpp"
#include "shm/ends.hpp"
#include "shm/inspect.hpp"
#include "support/scratch_dir.hpp"
#include "support/streams.hpp"

namespace telvane::shm {
namespace {

using testing::same_stream;
using testing::sample_stream;
using testing::ScratchDir;

constexpr std::uint64_t kRing = std::uint64_t{1} << 20;

StreamView view_of(const Stream& stream) {
  return {stream.id, stream.text, stream.value, stream.data};
}

// A channel that keeps nothing never holds its sender: a live reader that
// took nothing while the ring went round several times gets the oldest
// stream still held next, and then each one after it, bit-exact, with what
// it passed over counted.
TEST(LiveReader, FallingBehindMovesOnToTheOldestHeldAndCountsWhatItMissed) {
  ScratchDir dir;
  const std::string path = dir.file("live");
  Sink sink{path, kRing, layout::kKeepsNone};
  LiveSource live{path, kRing, "plot", LiveRingReader::Start::oldest};
  live.tell_missed(false);
  constexpr std::uint32_t kStreams = 30000;  // about three rings
  for (std::uint32_t i = 0; i < kStreams; ++i) sink.write(view_of(sample_stream(i)));
  const ChannelReport report = inspect_channel(path);
  const std::uint64_t held = report.streams_waiting;
  ASSERT_GT(held, 0u);
  ASSERT_LT(held, kStreams);
  const std::uint32_t oldest = kStreams - static_cast<std::uint32_t>(held);
  for (std::uint32_t i = oldest; i < kStreams; ++i) {
    const auto stream = live.try_next();
    ASSERT_TRUE(stream) << i;
    ASSERT_TRUE(same_stream(sample_stream(i), *stream)) << i;
  }
  EXPECT_FALSE(live.try_next()) << "nothing after the newest";
  EXPECT_EQ(live.missed(), oldest);
  ASSERT_EQ(report.live_readers.size(), 1u);
  EXPECT_EQ(report.live_readers[0].name, "plot");
}

// Streams of one size that fill the ring to its last byte: a reader that
// reached the newest stream finds nothing more, rather than the ring's
// oldest again.
TEST(LiveReader, AFullRingEndsAtTheNewestStream) {
  ScratchDir dir;
  const std::string path = dir.file("full");
  Sink sink{path, kRing, layout::kKeepsNone};
  LiveSource live{path, kRing, "", LiveRingReader::Start::oldest};
  live.tell_missed(false);
  const double ten[10] = {};
  for (int i = 0; i < 30000; ++i) sink.write({i, "", 0.0, ten});
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 30000; ++i) {
    const auto stream = live.try_next();
    if (!stream) break;
    ids.push_back(stream->id);
  }
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.back(), 29999);
  EXPECT_EQ(static_cast<std::uint64_t>(ids.size()), inspect_channel(path).streams_waiting);
  EXPECT_EQ(live.missed(), static_cast<std::uint64_t>(ids.front()));
}

// Beside a keeping reader that takes every stream at once, a live reader
// half a ring behind loses nothing: the sender tells live readers only of
// what it is about to write over, not of all that the keeping reader freed.
TEST(LiveReader, HalfARingBehindAFastKeepingReaderItMissesNothing) {
  ScratchDir dir;
  const std::string path = dir.file("beside");
  Sink sink{path, kRing};
  Source recorder{path, kRing, "recorder"};
  LiveSource live{path, kRing, "plot", LiveRingReader::Start::oldest};
  live.tell_missed(false);
  constexpr std::int32_t kStreams = 30000;  // about three rings of these
  constexpr std::int32_t kBehind = 4000;    // about half of one
  std::int32_t next_live = 0;
  const auto take_live = [&] {
    const auto stream = live.try_next();
    ASSERT_TRUE(stream) << next_live;
    ASSERT_TRUE(same_stream(sample_stream(static_cast<std::uint32_t>(next_live)), *stream))
        << next_live;
    ++next_live;
  };
  for (std::int32_t i = 0; i < kStreams; ++i) {
    sink.write(view_of(sample_stream(static_cast<std::uint32_t>(i))));
    ASSERT_TRUE(recorder.try_next()) << i;
    if (i >= kBehind) take_live();
  }
  while (next_live < kStreams) take_live();
  EXPECT_FALSE(live.try_next());
  EXPECT_EQ(live.missed(), 0u);
}

}  // namespace
}  // namespace telvane::shm
