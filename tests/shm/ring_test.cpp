// The ring over plain memory: no file, no process, the two ends in two
// threads so that the thread sanitizer sees every access they make.
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shm/ring.hpp"
#include "support/streams.hpp"

namespace telvane::shm {
namespace {

using testing::same_stream;
using testing::sample_stream;

// A ring control block, its table with the default reader registered in
// place 0, and its bytes, as a channel file would hold them.
template <std::size_t kCapacity>
struct Memory {
  Memory() { register_reader(control, table, 0, kCapacity, "memory"); }
  layout::RingControl control{};
  layout::ReaderTable table{};
  alignas(layout::kCacheLine) std::byte bytes[kCapacity]{};

  // Plain records, whose sizes the tests of the ring's room count on (a
  // ten-value stream's is 120 bytes); stamped ones are tested apart.
  RingWriter writer(Records records = Records::plain) {
    return {control, table, bytes, "memory", {}, nullptr, false, records};
  }
  RingReader reader(unsigned place = 0) { return {control, table, place, bytes, "memory", {}}; }
};

StreamView view_of(const Stream& stream) {
  return {stream.id, stream.text, stream.value, stream.data};
}

void write(RingWriter& writer, const StreamView& stream) {
  while (!writer.try_write(stream)) writer.await_room();
}

Stream next(RingReader& reader) {
  Stream stream;
  while (!reader.take(stream)) reader.await_stream();
  return stream;
}

const double kTen[10] = {0, 1, 1, 2, 3, 5, 8, 13, 21, 34};

TEST(Ring, RecordsOfVaryingSizeSurviveManyWraps) {
  auto memory = std::make_unique<Memory<512>>();
  constexpr std::uint32_t kStreams = 3000;  // about 250 wraps of the ring
  std::thread sender([&] {
    RingWriter writer = memory->writer();
    for (std::uint32_t i = 0; i < kStreams; ++i) write(writer, view_of(sample_stream(i)));
  });
  RingReader reader = memory->reader();
  for (std::uint32_t i = 0; i < kStreams; ++i) {
    ASSERT_TRUE(same_stream(sample_stream(i), next(reader))) << "stream " << i;
  }
  sender.join();
}

// A ten-value stream with a five-byte text takes 120 bytes: four fit in 512.
TEST(Ring, AFullRingRefusesAndTheBlockedWriterGoesOnOnceTheReaderDrains) {
  auto memory = std::make_unique<Memory<512>>();
  RingWriter writer = memory->writer();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(writer.try_write({i, "today", 0.1, kTen}));
  EXPECT_FALSE(writer.try_write({4, "today", 0.1, kTen}));
  EXPECT_EQ(memory->control.write_cursor.load(), 480u) << "a refused stream publishes nothing";

  constexpr int kStreams = 40;
  std::atomic<int> written{4};
  std::thread sender([&] {
    for (int i = 4; i < kStreams; ++i) {
      write(writer, {i, "today", 0.1, kTen});
      written.fetch_add(1);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds{100});
  EXPECT_EQ(written.load(), 4) << "the writer must wait while the ring is full";
  RingReader reader = memory->reader();
  for (int i = 0; i < kStreams; ++i) {
    const Stream got = next(reader);
    ASSERT_EQ(got.id, i);
    ASSERT_EQ(got.data, std::vector<double>(std::begin(kTen), std::end(kTen)));
  }
  sender.join();
}

TEST(Ring, AStreamThatCanNeverFitIsRefusedAndNothingIsPublished) {
  auto memory = std::make_unique<Memory<256>>();
  RingWriter writer = memory->writer();
  const std::vector<double> values(40, 1.0);  // 32 + 320 bytes > 256
  EXPECT_THROW(static_cast<void>(writer.try_write({1, "x", 0.0, values})), std::invalid_argument);
  EXPECT_EQ(memory->control.write_cursor.load(), 0u);
  ASSERT_TRUE(writer.try_write({2, "fits", 0.0, std::span<const double>{values.data(), 10}}));
  RingReader reader = memory->reader();
  EXPECT_EQ(next(reader).id, 2);
}

TEST(Ring, AReaderGetsTheStreamInHandAgainAfterARestart) {
  auto memory = std::make_unique<Memory<4096>>();
  RingWriter writer = memory->writer();
  for (std::uint32_t i = 0; i < 3; ++i) write(writer, view_of(sample_stream(i)));
  {
    RingReader reader = memory->reader();
    EXPECT_TRUE(same_stream(sample_stream(0), next(reader)));
    EXPECT_TRUE(same_stream(sample_stream(1), next(reader)));
  }  // gone while holding stream 1
  RingReader restarted = memory->reader();
  EXPECT_TRUE(same_stream(sample_stream(1), next(restarted)));
  EXPECT_TRUE(same_stream(sample_stream(2), next(restarted)));
  Stream none;
  EXPECT_FALSE(restarted.take(none));
}

// Cursors that no writer could have left: either end refuses to start.
TEST(Ring, CursorsThatContradictEachOtherAreRefused) {
  const std::pair<std::uint64_t, std::uint64_t> cursors[] = {
      {16, 8},   // read past write
      {0, 520},  // write more than a ring ahead
      {4, 8},    // read off the record alignment
  };
  for (const auto& [read, write] : cursors) {
    auto memory = std::make_unique<Memory<512>>();
    memory->table.places[0].read_cursor.store(read);
    memory->control.write_cursor.store(write);
    EXPECT_THROW(memory->writer(), std::runtime_error) << read << " " << write;
    EXPECT_THROW(memory->reader(), std::runtime_error) << read << " " << write;
  }
}

// A padding record at the wrap takes the end of the ring; the stream after
// it starts at offset 0 whole.
TEST(Ring, AStreamThatDoesNotFitBeforeTheEndStartsAfterAPaddingRecord) {
  auto memory = std::make_unique<Memory<256>>();
  RingWriter writer = memory->writer();
  RingReader reader = memory->reader();
  ASSERT_TRUE(writer.try_write({1, "today", 0.1, kTen}));  // 120 bytes at 0
  EXPECT_EQ(next(reader).id, 1);
  ASSERT_TRUE(writer.try_write({2, "today", 0.1, kTen}));  // 120 bytes at 120
  EXPECT_EQ(next(reader).id, 2);
  ASSERT_TRUE(writer.try_write({3, "today", 0.1, kTen}));  // 16 bytes of padding, then at 0
  EXPECT_EQ(memory->control.write_cursor.load(), 376u);
  EXPECT_EQ(next(reader).id, 3);
}

// A stream of more than half the ring, due where it cannot fit before the
// end together with the padding: the padding goes first, alone, and the
// stream follows at offset 0 once the reader, taking one at a time or in
// batches, has passed it.
TEST(Ring, AStreamOfMoreThanHalfTheRingGoesInOnceTheReaderPassesThePaddingBeforeIt) {
  for (const bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "batches" : "single takes");
    auto memory = std::make_unique<Memory<512>>();
    RingWriter writer = memory->writer();
    RingReader reader = memory->reader();
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(writer.try_write({i, "today", 0.1, kTen}));
      EXPECT_EQ(next(reader).id, i);
    }
    const auto take_none = [&] {
      Stream none;
      StreamBatch batch;
      EXPECT_FALSE(batched ? reader.take_batch(batch, 10) : reader.take(none));
    };
    take_none();                                // all released: the ring is empty
    const std::vector<double> values(46, 2.5);  // 400 bytes, due at 360
    bool written = false;
    for (int attempt = 0; attempt < 3 && !written; ++attempt) {
      written = writer.try_write({7, "", 0.0, values});
      if (!written) take_none();  // passes the padding
    }
    ASSERT_TRUE(written) << "the writer would wait for good on an empty ring";
    const Stream got = next(reader);
    EXPECT_EQ(got.id, 7);
    EXPECT_EQ(got.data, values);
  }
}

// Ten-value streams of 120 bytes numbered from `first`, the ids a batch holds.
std::vector<std::int32_t> write_ten(RingWriter& writer, std::int32_t first, std::int32_t count) {
  std::vector<std::int32_t> ids;
  for (std::int32_t id = first; id < first + count; ++id) {
    EXPECT_TRUE(writer.try_write({id, "today", 0.1 * id, kTen}));
    ids.push_back(id);
  }
  return ids;
}

// A batch takes what is published up to its most and half the ring, across
// the padding at the wrap, each stream whole; the streams are counted taken
// only once the next take releases them.
TEST(RingBatch, ABatchTakesUpToItsMostAndHalfTheRingAcrossThePadding) {
  auto memory = std::make_unique<Memory<1024>>();
  RingWriter writer = memory->writer();
  RingReader reader = memory->reader();
  const std::atomic<std::uint64_t>& taken = memory->table.places[0].taken;
  write_ten(writer, 1, 3);  // 0 to 360

  StreamBatch batch;
  ASSERT_TRUE(reader.take_batch(batch, 2));
  EXPECT_EQ(batch.ids, (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(taken.load(), 0u);
  batch.clear();
  ASSERT_TRUE(reader.take_batch(batch, 10));
  EXPECT_EQ(batch.ids, std::vector<std::int32_t>{3});
  EXPECT_EQ(taken.load(), 2u);

  // 4 to 8 from 360 to 960; 9 after 64 bytes of padding, at 0.
  write_ten(writer, 4, 6);
  batch.clear();
  ASSERT_TRUE(reader.take_batch(batch, 10));
  EXPECT_EQ(batch.ids, (std::vector<std::int32_t>{4, 5, 6, 7})) << "more than half the ring";
  EXPECT_EQ(taken.load(), 3u);
  batch.clear();
  ASSERT_TRUE(reader.take_batch(batch, 10));
  EXPECT_EQ(batch.ids, (std::vector<std::int32_t>{8, 9}));
  EXPECT_EQ(batch.ends, (std::vector<std::uint64_t>{10, 20}));
  EXPECT_EQ(batch.texts, (std::vector<std::string>{"today", "today"}));
  EXPECT_EQ(batch.values, (std::vector<double>{0.1 * 8, 0.1 * 9}));
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(batch.data[i], kTen[i % 10]) << i;

  batch.clear();
  EXPECT_FALSE(reader.take_batch(batch, 10));
  EXPECT_EQ(batch.size(), 0u);
  EXPECT_EQ(taken.load(), 9u);
  EXPECT_EQ(memory->table.places[0].read_cursor.load(), memory->control.write_cursor.load());
}

// A reader gone while it held a batch gets all of it again, and no more.
TEST(RingBatch, AReaderRestartedGetsTheWholeBatchInHandAgain) {
  auto memory = std::make_unique<Memory<1024>>();
  RingWriter writer = memory->writer();
  const std::vector<std::int32_t> ids = write_ten(writer, 0, 5);
  {
    RingReader reader = memory->reader();
    StreamBatch batch;
    ASSERT_TRUE(reader.take_batch(batch, 2));
    batch.clear();
    ASSERT_TRUE(reader.take_batch(batch, 2));
    EXPECT_EQ(batch.ids, (std::vector<std::int32_t>{2, 3}));
  }  // gone while holding 2 and 3
  RingReader restarted = memory->reader();
  StreamBatch batch;
  ASSERT_TRUE(restarted.take_batch(batch, 10));
  EXPECT_EQ(batch.ids, (std::vector<std::int32_t>{2, 3, 4}));
}

// A corrupt record after a good one ends the batch before it, whether its
// frame or its stream is damaged; the next take refuses it, at its own
// cursor, and it stays in place.
TEST(RingBatch, ACorruptRecordEndsTheBatchAndIsRefusedByTheNextTake) {
  struct Case {
    const char* damage;
    std::size_t offset;  // in the second record, at cursor 120
    std::uint32_t value;
  };
  const Case cases[] = {
      {"its type", codec::kTypeOffset, 0x7f},
      {"a length past the published data", codec::kLengthOffset, 0xffff},
      {"a length shorter than a header", codec::kLengthOffset, 4},
      {"a count past its length", codec::kCountOffset, 11},
  };
  for (const Case& c : cases) {
    auto memory = std::make_unique<Memory<1024>>();
    RingWriter writer = memory->writer();
    write_ten(writer, 0, 3);
    std::memcpy(memory->bytes + 120 + c.offset, &c.value, sizeof c.value);
    RingReader reader = memory->reader();
    StreamBatch batch;
    ASSERT_TRUE(reader.take_batch(batch, 10)) << c.damage;
    EXPECT_EQ(batch.ids, std::vector<std::int32_t>{0}) << c.damage;
    for (int attempt = 0; attempt < 2; ++attempt) {
      batch.clear();
      try {
        reader.take_batch(batch, 10);
        ADD_FAILURE() << c.damage << ": the corrupt record was taken";
      } catch (const std::runtime_error& refused) {
        EXPECT_NE(std::string{refused.what()}.find("corrupt record at cursor 120"),
                  std::string::npos)
            << c.damage << ": " << refused.what();
      }
      EXPECT_EQ(batch.size(), 0u) << c.damage;
    }
    EXPECT_EQ(memory->table.places[0].read_cursor.load(), 120u) << c.damage;
  }
}

// A side asleep is woken by the other side, not by the timeout after which a
// sleeper looks again by itself (a second): each handoff below starts only
// once the waiting side has gone to sleep, and must end well before that.
class RingWake : public ::testing::Test {
 protected:
  static constexpr int kRounds = 10;
  static constexpr auto kLate = std::chrono::milliseconds{500};
  using Clock = std::chrono::steady_clock;

  // Waits, at most 5 s, until the side that owns `word` is asleep on it.
  static bool asleep(const std::atomic<std::uint32_t>& word) {
    const auto deadline = Clock::now() + std::chrono::seconds{5};
    while (word.load() != 1) {
      if (Clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  Memory<512> memory;  // four 120-byte streams fill it
};

TEST_F(RingWake, AReaderAsleepOnAnEmptyRingIsWokenByTheNextStream) {
  RingWriter writer = memory.writer();
  std::atomic<int> taken{0};
  std::thread reader_thread([&] {
    RingReader reader = memory.reader();
    for (int i = 0; i < kRounds; ++i) {
      if (next(reader).id != i) return;
      taken.fetch_add(1);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_TRUE(asleep(memory.table.places[0].sleeping)) << "round " << i;
    const auto start = Clock::now();
    write(writer, {i, "today", 0.1, kTen});
    while (taken.load() == i && Clock::now() - start < std::chrono::seconds{3}) {
      std::this_thread::yield();
    }
    EXPECT_EQ(taken.load(), i + 1);
    EXPECT_LT(Clock::now() - start, kLate) << "round " << i;
  }
  reader_thread.join();
}

TEST_F(RingWake, AWriterAsleepOnAFullRingIsWokenWhenTheReaderFreesHalfOfIt) {
  std::atomic<int> written{0};
  std::atomic<bool> stop{false};
  std::thread writer_thread([&] {
    RingWriter writer = memory.writer();
    for (int i = 0; !stop.load(); ++i) {
      write(writer, {i, "today", 0.1, kTen});
      written.fetch_add(1);
    }
  });
  RingReader reader = memory.reader();
  int expected = 0;
  const auto take_one = [&] {
    Stream stream;
    if (!reader.take(stream)) return false;
    EXPECT_EQ(stream.id, expected++);
    return true;
  };
  for (int round = 0; round < kRounds; ++round) {
    EXPECT_TRUE(asleep(memory.control.sender_sleeping)) << "round " << round;
    const int before = written.load();
    const auto start = Clock::now();
    while (written.load() == before && Clock::now() - start < std::chrono::seconds{3}) {
      if (!take_one()) std::this_thread::yield();
    }
    EXPECT_GT(written.load(), before);
    EXPECT_LT(Clock::now() - start, kLate) << "round " << round;
  }
  stop.store(true);
  // The writer may be asleep again on the full ring: drain until it ends.
  const auto deadline = Clock::now() + std::chrono::seconds{5};
  while (written.load() != expected && Clock::now() < deadline) {
    if (!take_one()) std::this_thread::yield();
  }
  writer_thread.join();
}

// --- several readers -------------------------------------------------------

// Registers place index of memory, as a channel file does for a new name.
template <std::size_t kCapacity>
std::uint64_t join(Memory<kCapacity>& memory, unsigned index) {
  return register_reader(memory.control, memory.table, index, kCapacity, "memory");
}

// Every reader gets every stream, in order and bit-exact, over many wraps of
// a small ring: a writer bounded by anything but the slowest reader would
// overwrite records some reader has not taken yet.
TEST(RingReaders, EachOfSeveralReadersGetsEveryStream) {
  for (const unsigned readers : {2U, 3U}) {
    SCOPED_TRACE(std::to_string(readers) + " readers");
    auto memory = std::make_unique<Memory<512>>();
    for (unsigned place = 1; place < readers; ++place) join(*memory, place);
    constexpr std::uint32_t kStreams = 3000;
    std::vector<std::thread> threads;
    std::vector<std::uint32_t> good(readers, 0);
    for (unsigned place = 0; place < readers; ++place) {
      threads.emplace_back([&, place] {
        RingReader reader = memory->reader(place);
        // The middle reader dawdles, so that each in turn is the slowest.
        for (std::uint32_t i = 0; i < kStreams; ++i) {
          if (!same_stream(sample_stream(i), next(reader))) return;
          if (place == 1 && i % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds{2});
          good[place] = i + 1;
        }
      });
    }
    RingWriter writer = memory->writer();
    for (std::uint32_t i = 0; i < kStreams; ++i) write(writer, view_of(sample_stream(i)));
    for (std::thread& thread : threads) thread.join();
    for (unsigned place = 0; place < readers; ++place) {
      EXPECT_EQ(good[place], kStreams) << "reader " << place;
    }
  }
}

// A reader that takes nothing keeps the writer from the room the others
// freed; the writer names it as the one it waits for.
TEST(RingReaders, TheSlowestReaderBoundsTheWriter) {
  auto memory = std::make_unique<Memory<512>>();
  join(*memory, 5);
  RingWriter writer = memory->writer();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(writer.try_write({i, "today", 0.1, kTen}));
  RingReader fast = memory->reader(0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(next(fast).id, i);
  Stream none;
  EXPECT_FALSE(fast.take(none));  // releases the last one too
  EXPECT_FALSE(writer.try_write({4, "today", 0.1, kTen})) << "place 5 has taken nothing";
  EXPECT_EQ(writer.slowest(), 5U);
  RingReader slow = memory->reader(5);
  EXPECT_EQ(next(slow).id, 0);
  EXPECT_EQ(next(slow).id, 1);  // releases stream 0: room for one more
  EXPECT_TRUE(writer.try_write({4, "today", 0.1, kTen}));
}

// A reader registering late starts at the oldest record kept: where the
// slowest registered reader is (its stream in hand included), or, with none
// registered, where the channel keeps from.
TEST(RingReaders, AReaderRegisteringLateStartsAtTheOldestStreamKept) {
  struct Case {
    const char* name;
    bool first_registered;
    int first_takes;
    int late_gets_from;
  };
  const Case cases[] = {
      {"behind_a_reader_holding_stream_2", true, 3, 2},
      {"with_no_reader_registered", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto memory = std::make_unique<Memory<4096>>();
    if (!c.first_registered) unregister_reader(memory->control, 0);
    memory->control.kept_from.store(0);
    RingWriter writer = memory->writer();
    for (int i = 0; i < 6; ++i) write(writer, {i, "today", 0.1, kTen});
    if (c.first_registered) {
      RingReader first = memory->reader(0);
      for (int i = 0; i < c.first_takes; ++i) EXPECT_EQ(next(first).id, i);
    }
    join(*memory, 3);
    RingReader late = memory->reader(3);
    for (int i = c.late_gets_from; i < 6; ++i) EXPECT_EQ(next(late).id, i);
    Stream none;
    EXPECT_FALSE(late.take(none));
  }
}

// Readers join while the writer runs flat out on a small ring, at random
// moments: each must get an unbroken run of streams from where it started,
// whatever the writer had cached of the set when it joined.
TEST(RingReaders, ReadersJoiningWhileTheWriterRunsLoseNothing) {
  auto memory = std::make_unique<Memory<512>>();
  constexpr int kStreams = 20000;
  std::atomic<bool> done{false};
  std::thread sender([&] {
    RingWriter writer = memory->writer();
    for (int i = 0; i < kStreams; ++i) write(writer, {i, "today", 0.1, kTen});
    done.store(true);
  });
  std::thread steady([&] {
    RingReader reader = memory->reader(0);
    for (int i = 0; i < kStreams; ++i) {
      if (next(reader).id != i) return;
    }
  });
  std::mt19937 random{7};
  for (unsigned place = 1; place < layout::kMaxReaders && !done.load(); ++place) {
    std::this_thread::sleep_for(std::chrono::microseconds{random() % 2000});
    join(*memory, place);
    RingReader late = memory->reader(place);
    Stream first;
    while (!late.take(first) && !done.load()) late.await_stream();
    if (first.data.empty()) break;  // the run ended before anything came
    int expected = first.id + 1;
    for (int taken = 0; taken < 200 && expected < kStreams; ++taken, ++expected) {
      const Stream got = next(late);
      ASSERT_EQ(got.id, expected) << "reader " << place << " started at " << first.id;
      ASSERT_EQ(got.data, std::vector<double>(std::begin(kTen), std::end(kTen)));
    }
    // Gone: no longer holds the writer back.
    unregister_reader(memory->control, place);
  }
  steady.join();
  sender.join();
}

// A writer asleep on a reader that will never read goes on once that
// reader is dropped. With the last one dropped, the streams it left are
// gone, and those written after are kept for a reader joining later.
TEST(RingReaders, DroppingTheReaderTheWriterWaitsForLetsItGoOn) {
  auto memory = std::make_unique<Memory<512>>();
  std::atomic<int> written{0};
  std::thread sender([&] {
    RingWriter writer = memory->writer();
    for (int i = 0; i < 8; ++i) {
      write(writer, {i, "today", 0.1, kTen});
      written.fetch_add(1);
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{5};
  while (memory->control.sender_sleeping.load() == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(written.load(), 4) << "four fill the ring";
  unregister_reader(memory->control, 0);
  sender.join();
  EXPECT_EQ(written.load(), 8);
  join(*memory, 0);
  RingReader late = memory->reader(0);
  for (int i = 4; i < 8; ++i) EXPECT_EQ(next(late).id, i);
  Stream none;
  EXPECT_FALSE(late.take(none));
}

// Every stream gets the sequence the channel counts, whichever writer
// wrote it: the plain records a ring of the earlier layout kept (their
// number in the reserved word) and then the stamped ones of one writer
// after another, as senders restart. Stamped streams carry the wall clock
// at their writing, rising; plain ones no time. Single takes and batches
// give the same.
TEST(RingStamps, SequencesRunOnAcrossWritersAndRecordKindsAndTimesRise) {
  auto memory = std::make_unique<Memory<4096>>();
  register_reader(memory->control, memory->table, 1, 4096, "memory");
  const std::int64_t before = stream_time_now();
  {
    RingWriter earlier = memory->writer(Records::plain);
    write_ten(earlier, 0, 3);
  }
  for (const std::int32_t first : {3, 5}) {
    RingWriter restarted = memory->writer(Records::stamped);
    write_ten(restarted, first, 2);
  }
  const std::int64_t after = stream_time_now();
  for (const bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "batch" : "single takes");
    std::vector<StreamStamp> stamps;
    RingReader reader = memory->reader(batched ? 1 : 0);
    if (batched) {
      StreamBatch batch;
      ASSERT_TRUE(reader.take_batch(batch, 100));
      for (std::size_t i = 0; i < batch.size(); ++i) {
        stamps.push_back({batch.sequences[i], batch.times[i]});
      }
    } else {
      Stream stream;
      while (reader.take(stream)) {
        stamps.push_back(reader.last_stamp());
        stream = {};
      }
    }
    ASSERT_EQ(stamps.size(), 7u);
    for (std::size_t i = 0; i < stamps.size(); ++i) {
      EXPECT_EQ(stamps[i].sequence, i + 1) << i;
      if (i < 3) {
        EXPECT_EQ(stamps[i].time, kNoTime) << i;
        continue;
      }
      EXPECT_GE(stamps[i].time, i == 3 ? before : stamps[i - 1].time) << i;
      EXPECT_LE(stamps[i].time, after) << i;
    }
    EXPECT_EQ(memory->control.newest_time.load(), stamps.back().time);
  }
}

// A sender killed after it counted a stream but before it published it
// leaves `written` one ahead of the ring: the next sender goes on from the
// last stream readers can see, so no reader is told of a gap that is not
// there. Both record kinds, since a plain record's sequence is derived
// from `written` itself.
TEST(RingStamps, ASenderKilledBeforePublishingLeavesNoFalseGap) {
  for (const Records records : {Records::plain, Records::stamped}) {
    SCOPED_TRACE(records == Records::plain ? "plain" : "stamped");
    auto memory = std::make_unique<Memory<4096>>();
    {
      RingWriter killed = memory->writer(records);
      write_ten(killed, 0, 3);
    }
    memory->control.written.fetch_add(1);  // counted, never published
    {
      RingWriter restarted = memory->writer(Records::stamped);
      write_ten(restarted, 3, 2);
    }
    EXPECT_EQ(memory->control.written.load(), 5u);
    RingReader reader = memory->reader();
    StreamBatch batch;
    ASSERT_TRUE(reader.take_batch(batch, 100));
    EXPECT_EQ(batch.sequences, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  }
}

// Damaged sequences tell nothing rather than a gap of nearly 2**64: a
// stamped record whose sequence reads 0, and a plain record whose number
// is ahead of every stream written.
TEST(RingStamps, ADamagedSequenceIsNeverAHugeGap) {
  for (const Records records : {Records::stamped, Records::plain}) {
    SCOPED_TRACE(records == Records::plain ? "plain" : "stamped");
    auto memory = std::make_unique<Memory<4096>>();
    auto live = std::make_unique<layout::LiveTable>();
    {
      RingWriter writer = memory->writer(records);
      write_ten(writer, 0, 3);
    }
    const std::uint64_t write = memory->control.write_cursor.load();
    const std::uint64_t second = frame_at(memory->bytes, 0, write, "memory").bytes;
    std::byte* damaged = memory->bytes + second;
    if (records == Records::stamped) {
      codec::detail::store(damaged + codec::kSequenceOffset, kNoSequence);
    } else {
      codec::detail::store(damaged + codec::kReservedOffset, std::uint32_t{1000});
    }
    EXPECT_EQ(sequence_at(damaged, memory->control), kNoSequence);
    LiveRingReader reader(memory->control, *live, 0, memory->bytes, "memory",
                          LiveRingReader::Start::oldest, {});
    for (int i = 0; i < 3; ++i) {
      Stream stream;
      ASSERT_TRUE(reader.take(stream)) << i;
    }
    EXPECT_EQ(reader.missed(), 0u);
  }
}

}  // namespace
}  // namespace telvane::shm
