// The suite behind transport_suite.hpp: each test works through the seam
// alone (transport_for, sinks and sources), as the library's faces do.
#include "transport_suite.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "seam.hpp"
#include "support/streams.hpp"

namespace telvane::testing {

namespace {

using namespace std::chrono_literals;

StreamView view_of(const Stream& stream) {
  return {stream.id, stream.text, stream.value, stream.data};
}

const double kTen[10] = {0, 1, 1, 2, 3, 5, 8, 13, 21, 34};

bool is_channel_message(const std::string& message, const std::string& cause) {
  return message.rfind("telvane: channel ", 0) == 0 && message.find(cause) != std::string::npos;
}

}  // namespace

std::string kit_name(const ::testing::TestParamInfo<TransportKit>& info) { return info.param.name; }

// Many streams of every size and awkward value (NaN payloads, -0.0,
// infinities, subnormals, texts with NUL bytes, counts from 0 to 20),
// written while they are read, arrive bit for bit and in order.
TEST_P(TransportSuite, EveryStreamArrivesBitExactAndInOrder) {
  ScratchDir dir;
  const std::string address = GetParam().make_channel(dir, true);
  const Transport& transport = transport_for(address);
  auto source = transport.open_source(address);
  constexpr std::uint32_t kStreams = 3000;
  std::thread sender([&] {
    auto sink = transport.open_sink(address);
    for (std::uint32_t i = 0; i < kStreams; ++i) sink->write(view_of(sample_stream(i)));
    sink->close(std::chrono::steady_clock::now() + 10s);
  });
  for (std::uint32_t i = 0; i < kStreams; ++i) {
    ASSERT_TRUE(same_stream(sample_stream(i), source->next())) << "stream " << i;
  }
  sender.join();
}

// The largest stream the contract allows, and an empty one, side by side.
TEST_P(TransportSuite, TheLargestAndAnEmptyStreamRoundTrip) {
  ScratchDir dir;
  const std::string address = GetParam().make_channel(dir, false);
  const Transport& transport = transport_for(address);
  Stream largest;
  largest.id = -2147483647 - 1;
  largest.value = -0.0;
  for (std::uint32_t k = 0; k < 65536; ++k) largest.data.push_back(k * 0.5);
  largest.text.assign(65536, 'x');
  const Stream empty{};
  {
    auto sink = transport.open_sink(address);
    sink->write(view_of(largest));
    sink->write(view_of(empty));
    sink->close(std::chrono::steady_clock::now() + 10s);
  }
  auto source = transport.open_source(address);
  EXPECT_TRUE(same_stream(largest, source->next()));
  EXPECT_TRUE(same_stream(empty, source->next()));
  EXPECT_FALSE(source->try_next().has_value()) << "nothing more was sent";
}

// Every stream carries the sender's wall-clock time and the channel's
// sequence, one by one and in a batch's columns: sequences count from 1
// without a gap across a sender closed and another opened, times rise and
// lie within the run.
TEST_P(TransportSuite, StreamsCarryTheirTimeAndAGapFreeSequence) {
  ScratchDir dir;
  const std::string address = GetParam().make_channel(dir, false);
  const Transport& transport = transport_for(address);
  const auto wall_now = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const std::int64_t start = wall_now();
  constexpr std::uint32_t kStreams = 60;
  constexpr std::uint32_t kSenders = 3;  // one after the other: on the network, three messages
  for (std::uint32_t part = 0; part < kSenders; ++part) {
    auto sink = transport.open_sink(address);
    for (std::uint32_t i = part * kStreams / kSenders; i < (part + 1) * kStreams / kSenders; ++i) {
      sink->write(view_of(sample_stream(i)));
    }
    ASSERT_EQ(sink->close(std::chrono::steady_clock::now() + 10s), 0u);
  }
  const std::int64_t end = wall_now();
  // Batches that end where a message ends, and the message after: no gap.
  ::testing::internal::CaptureStderr();
  auto source = transport.open_source(address);
  ASSERT_TRUE(source->carries_stamps());
  std::vector<StreamStamp> stamps;
  for (std::uint32_t i = 0; i < kStreams / 2; ++i) {
    ASSERT_TRUE(same_stream(sample_stream(i), source->next())) << "stream " << i;
    stamps.push_back(source->last_stamp());
  }
  StreamBatch batch;
  while (stamps.size() < kStreams) {
    batch.clear();
    ASSERT_TRUE(source->next_batch_for(batch, 7, 10s)) << "after " << stamps.size();
    for (std::size_t k = 0; k < batch.size(); ++k) {
      stamps.push_back({batch.sequences[k], batch.times[k], 0});
    }
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said.find("the sequence jumped"), std::string::npos) << said;
  ASSERT_EQ(stamps.size(), kStreams);
  for (std::uint32_t i = 0; i < kStreams; ++i) {
    EXPECT_EQ(stamps[i].sequence, i + 1) << "stream " << i;
    EXPECT_GE(stamps[i].time, start) << "stream " << i;
    EXPECT_LE(stamps[i].time, end) << "stream " << i;
    if (i > 0) {
      EXPECT_GE(stamps[i].time, stamps[i - 1].time) << "stream " << i;
    }
  }
}

// A full channel says so to try_write and holds write back until the reader
// makes room; nothing is dropped meanwhile.
TEST_P(TransportSuite, AFullChannelHoldsTheSenderBackAndLosesNothing) {
  ScratchDir dir;
  const std::string address = GetParam().make_channel(dir, true);
  const Transport& transport = transport_for(address);
  auto sink = transport.open_sink(address);
  // Fill it until it has said "full" for a while: a transport that holds
  // streams on their way (an outbox) may still pass some on at first.
  int accepted = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::optional<std::chrono::steady_clock::time_point> full_since;
  while (accepted < 100000 && std::chrono::steady_clock::now() < deadline) {
    if (sink->try_write({accepted, "today", 0.1, kTen})) {
      ++accepted;
      full_since.reset();
      continue;
    }
    if (!full_since) full_since = std::chrono::steady_clock::now();
    if (std::chrono::steady_clock::now() - *full_since > 300ms) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(accepted, 0);
  ASSERT_TRUE(full_since.has_value()) << "a small channel never said it was full";

  // A bounded write gives up at its time and sends nothing: the reader
  // below would take stream -1 otherwise.
  ::testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sink->write_for({-1, "today", 0.1, kTen}, 50ms)) << "a full channel took a stream";
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms) << "gave up early";
  ::testing::internal::GetCapturedStderr();

  ::testing::internal::CaptureStderr();
  std::atomic<bool> written{false};
  std::thread blocked([&] {
    sink->write({accepted, "today", 0.1, kTen});
    written = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(written.load()) << "write did not wait for room";
  auto source = transport.open_source(address);
  for (int i = 0; i <= accepted; ++i) ASSERT_EQ(source->next().id, i);
  blocked.join();
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(written.load());
}

// A stream that can never be sent (larger than the small channel takes) is
// std::invalid_argument on every transport, sends nothing, and leaves the
// sink going on: the stream after it arrives first.
TEST_P(TransportSuite, AStreamThatCanNeverBeSentIsAnInvalidArgument) {
  ScratchDir dir;
  const std::string address = GetParam().make_channel(dir, true);
  const Transport& transport = transport_for(address);
  auto sink = transport.open_sink(address);
  const std::vector<double> huge(65536, 2.5);
  for (const bool bounded : {false, true}) {
    try {
      if (bounded) {
        (void)sink->write_for({-1, "huge", 0.1, huge}, 10ms);
      } else {
        sink->write({-1, "huge", 0.1, huge});
      }
      ADD_FAILURE() << "a stream larger than the channel was taken";
    } catch (const std::invalid_argument& error) {
      EXPECT_TRUE(is_channel_message(error.what(), "65536 values")) << error.what();
    }
  }
  sink->write({5, "today", 0.1, kTen});
  EXPECT_EQ(sink->close(std::chrono::steady_clock::now() + 10s), 0U);
  auto source = transport.open_source(address);
  const std::optional<Stream> next = source->next_for(60s);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->id, 5);
}

// A wait with a give-up flag ends as given_up soon after another thread
// sets it, on a full channel's sink and on an empty channel's source alike,
// and sends or takes nothing; with the flag unset it ends as timed_out.
TEST_P(TransportSuite, AWaitEndsWhenItsFlagIsSetAndSaysSo) {
  ScratchDir dir;
  const std::string address = GetParam().make_channel(dir, true);
  const Transport& transport = transport_for(address);
  auto source = transport.open_source(address);
  auto sink = transport.open_sink(address);
  ::testing::internal::CaptureStderr();
  int accepted = 0;
  const auto filling = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < filling &&
         sink->write_until({accepted, "today", 0.1, kTen}, std::chrono::steady_clock::now() + 300ms,
                           nullptr) == Waited::ready) {
    ++accepted;
  }
  const auto given_up_after = [](std::atomic<bool>& flag, auto wait) {
    flag = false;
    std::thread setter([&] {
      std::this_thread::sleep_for(100ms);
      flag = true;
    });
    const auto start = std::chrono::steady_clock::now();
    const Waited waited = wait();
    const auto took = std::chrono::steady_clock::now() - start;
    setter.join();
    EXPECT_EQ(waited, Waited::given_up);
    EXPECT_GE(took, 100ms) << "ended before its flag was set";
    EXPECT_LT(took, 5s) << "went on long after its flag was set";
  };
  std::atomic<bool> flag{false};
  const auto never = std::chrono::steady_clock::time_point::max();
  given_up_after(flag, [&] { return sink->write_until({-1, "today", 0.1, kTen}, never, &flag); });
  EXPECT_EQ(
      sink->write_until({-1, "today", 0.1, kTen}, std::chrono::steady_clock::now() + 20ms, nullptr),
      Waited::timed_out);
  ::testing::internal::GetCapturedStderr();
  for (int i = 0; i < accepted; ++i) {
    Stream taken;
    ASSERT_EQ(source->take_until(taken, std::chrono::steady_clock::now() + 60s, nullptr),
              Waited::ready);
    ASSERT_EQ(taken.id, i) << "a stream given up was sent";
  }
  Stream none;
  given_up_after(flag, [&] { return source->take_until(none, never, &flag); });
  EXPECT_EQ(source->take_until(none, std::chrono::steady_clock::now() + 20ms, nullptr),
            Waited::timed_out);
  EXPECT_EQ(none.id, 0);
  sink->close(std::chrono::steady_clock::now() + 10s);
}

// One sender and one reader at a time; the place is free again once the
// holder is gone.
TEST_P(TransportSuite, ASecondSenderOrReaderIsRefused) {
  ScratchDir dir;
  const std::string address = GetParam().make_channel(dir, false);
  const Transport& transport = transport_for(address);
  {
    auto sink = transport.open_sink(address);
    auto source = transport.open_source(address);
    const std::pair<const char*, std::function<void()>> rivals[] = {
        {"another sender", [&] { transport.open_sink(address); }},
        {"another reader", [&] { transport.open_source(address); }},
    };
    for (const auto& [who, open] : rivals) {
      try {
        open();
        ADD_FAILURE() << who << " was let in";
      } catch (const std::runtime_error& error) {
        EXPECT_TRUE(is_channel_message(error.what(), who)) << error.what();
      }
    }
    sink->write({7, "today", 0.1, kTen});
    EXPECT_EQ(source->next().id, 7) << "the first two still work";
    sink->close(std::chrono::steady_clock::now() + 10s);
  }
  EXPECT_NO_THROW(transport.open_sink(address));
  EXPECT_NO_THROW(transport.open_source(address));
}

// A bounded wait gives nothing back once its time has passed on an empty
// channel (and not before), takes a stream that comes while it waits, and
// leaves the source as next() would: later streams come in order.
TEST_P(TransportSuite, ABoundedWaitEndsAtItsTimeAndTakesWhatComesMeanwhile) {
  ScratchDir dir;
  const std::string address = GetParam().make_channel(dir, false);
  const Transport& transport = transport_for(address);
  auto source = transport.open_source(address);
  auto sink = transport.open_sink(address);
  for (const std::chrono::milliseconds most : {0ms, 30ms, 1500ms}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(source->next_for(most).has_value()) << "nothing was sent";
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, most) << "gave up early";
    // Generous: this is about ending at all, a wait without end being the fault.
    EXPECT_LT(took, most + 10s) << "did not end";
  }
  std::thread late([&] {
    std::this_thread::sleep_for(100ms);
    sink->write({1, "today", 0.1, kTen});
  });
  const std::optional<Stream> first = source->next_for(60s);
  late.join();
  ASSERT_TRUE(first.has_value()) << "a stream sent during the wait was not taken";
  EXPECT_EQ(first->id, 1);
  sink->write({2, "today", 0.1, kTen});
  sink->write({3, "today", 0.1, kTen});
  for (const std::int32_t id : {2, 3}) {
    const std::optional<Stream> next = source->next_for(60s);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->id, id);
  }
  EXPECT_FALSE(source->next_for(10ms).has_value());
  sink->close(std::chrono::steady_clock::now() + 10s);
}

// Streams taken in batches, mixed with single ones, arrive bit for bit and
// in order. A batch is released only by taking again: a source that ends
// while it holds one loses none of it, and gets no stream before it again.
TEST_P(TransportSuite, BatchesArriveWholeAndAreHeldUntilTheNextTake) {
  ScratchDir dir;
  const std::string address = GetParam().make_channel(dir, false);
  const Transport& transport = transport_for(address);
  constexpr std::uint32_t kStreams = 200;
  {
    auto sink = transport.open_sink(address);
    for (std::uint32_t i = 0; i < kStreams; ++i) sink->write(view_of(sample_stream(i)));
    sink->close(std::chrono::steady_clock::now() + 10s);
  }
  std::uint32_t next = 0;
  std::uint32_t held_from = 0;  // the first stream of the batch held at the end
  {
    auto source = transport.open_source(address);
    StreamBatch batch;
    for (std::size_t round = 0; next < kStreams / 2; ++round) {
      if (round % 3 == 2) {
        ASSERT_TRUE(same_stream(sample_stream(next), source->next())) << "stream " << next;
        held_from = next++;
        continue;
      }
      ASSERT_TRUE(source->next_batch_for(batch, 1 + round % 7, 60s)) << "stream " << next;
      ASSERT_LE(batch.size(), 1 + round % 7);
      held_from = next;
      for (std::size_t i = 0; i < batch.size(); ++i, ++next) {
        const std::uint64_t begin = i == 0 ? 0 : batch.ends[i - 1];
        const Stream taken{{batch.data.begin() + static_cast<std::ptrdiff_t>(begin),
                            batch.data.begin() + static_cast<std::ptrdiff_t>(batch.ends[i])},
                           batch.values[i],
                           batch.ids[i],
                           batch.texts[i]};
        ASSERT_TRUE(same_stream(sample_stream(next), taken)) << "stream " << next;
      }
    }
  }
  // The batch again; or, where closing released a network message that it
  // ended, the stream after it.
  auto reopened = transport.open_source(address);
  StreamBatch rest;
  ASSERT_TRUE(reopened->next_batch_for(rest, kStreams, 60s));
  EXPECT_TRUE(rest.ids.front() == sample_stream(held_from).id ||
              rest.ids.front() == sample_stream(next).id)
      << "after streams " << held_from << " to " << next - 1 << " came " << rest.ids.front();
}

// A stream whose record is damaged is refused with the channel's name, and
// stays where it is for every later reader.
TEST_P(TransportSuite, ADamagedRecordIsRefusedAndKept) {
  ScratchDir dir;
  const std::string address = GetParam().make_channel(dir, false);
  const Transport& transport = transport_for(address);
  {
    auto sink = transport.open_sink(address);
    sink->write({1, "today", 0.1, kTen});
    sink->close(std::chrono::steady_clock::now() + 10s);
  }
  GetParam().corrupt_first_stream(address);
  for (int reader = 0; reader < 2; ++reader) {
    auto source = transport.open_source(address);
    try {
      source->next();
      ADD_FAILURE() << "a damaged record was read as a stream";
    } catch (const std::runtime_error& error) {
      EXPECT_TRUE(is_channel_message(error.what(), "corrupt record")) << error.what();
    }
  }
}

}  // namespace telvane::testing
