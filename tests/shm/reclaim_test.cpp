// How the writer frees its oldest records before writing over them, over
// plain memory: where the oldest record held (`reclaimed`) stands must
// always be a record start, never past a keeping reader or the write
// cursor, and not far ahead of what the writes needed; readers of both
// kinds get every stream they are due, in order, bit-exact.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "shm/ring.hpp"
#include "support/streams.hpp"

namespace telvane::shm {
namespace {

using testing::same_stream;
using testing::sample_stream;

constexpr std::uint64_t kCapacity = 4096;

// Stream i: the sample stream; every 29th one of over 800 bytes, a fifth
// of the ring, which passes several of the writer's marks at once; and
// every 499th one of nearly the whole ring, which frees all but the newest.
Stream stream_for(std::uint32_t i) {
  Stream stream = sample_stream(i);
  if (i % 499 == 0) {
    stream.data.resize(490, 0.25 + i);
  } else if (i % 29 == 0) {
    stream.data.resize(100, 0.5 + i);
  }
  return stream;
}

StreamView view_of(const Stream& stream) {
  return {stream.id, stream.text, stream.value, stream.data};
}

struct Case {
  const char* name;
  bool keeping_reader;   // else the writer keeps none
  std::uint32_t reopen;  // the writer starts again every this many steps (0: never)
  bool damage_taken;     // before each reopening, a record the reader is done with is damaged
};

// A ring in plain memory with its writer, one keeping reader (place 0) or
// none, and a live reader, driven step by step from one thread so that
// every check runs between two whole operations.
class Driver {
 public:
  explicit Driver(const Case& c) : case_(c) {
    if (c.keeping_reader) register_reader(control_, table_, 0, kCapacity, "memory");
    open_writer();
    if (c.keeping_reader) keeping_.emplace(control_, table_, 0, bytes_, "memory", nullptr);
    live_.emplace(control_, *live_table_, 0, bytes_, "memory", LiveRingReader::Start::oldest,
                  nullptr);
  }

  void open_writer() {
    writer_.reset();
    writer_.emplace(control_, table_, bytes_, "memory", nullptr, live_table_.get(),
                    !case_.keeping_reader);
  }

  // Writes the next stream; false when the ring is full.
  bool write() {
    const Stream stream = stream_for(written_);
    if (!writer_->try_write(view_of(stream))) return false;
    ++written_;
    starts_.insert(control_.write_cursor.load());
    largest_ = std::max(largest_, control_.write_cursor.load() - previous_write_);
    previous_write_ = control_.write_cursor.load();
    return true;
  }

  // The keeping reader takes up to `most` streams, each the next due.
  void take_keeping(int most) {
    Stream got;
    for (int i = 0; i < most && keeping_->take(got); ++i, ++kept_) {
      ASSERT_TRUE(same_stream(stream_for(kept_), got)) << "stream " << kept_;
      got = {};
    }
  }

  // The live reader takes up to `most`: each the stream of its sequence,
  // later than the one before, and what it passed over counted missed.
  void take_live(int most) {
    Stream got;
    for (int i = 0; i < most && live_->take(got); ++i) {
      const std::uint64_t sequence = live_->last_stamp().sequence;
      ASSERT_GT(sequence, live_sequence_);
      ASSERT_TRUE(same_stream(stream_for(static_cast<std::uint32_t>(sequence - 1)), got))
          << "sequence " << sequence;
      live_sequence_ = sequence;
      ++live_taken_;
      ASSERT_EQ(live_->missed(), sequence - live_taken_);
      got = {};
    }
  }

  // Damages the length of a record the keeping reader is done with but the
  // writer has not yet freed, if there is one.
  void damage_taken_record() {
    const std::uint64_t reclaimed = control_.reclaimed.load();
    if (reclaimed < table_.places[0].read_cursor.load()) {
      codec::put_header(bytes_ + reclaimed % kCapacity, 3, codec::kStampedStreamType);
      damaged_ = true;
    }
  }

  // What must hold between any two operations.
  void check() const {
    const std::uint64_t reclaimed = control_.reclaimed.load();
    const std::uint64_t write = control_.write_cursor.load();
    ASSERT_TRUE(reclaimed % kCapacity == 0 || starts_.count(reclaimed) == 1)
        << "reclaimed " << reclaimed << " is no record start";
    ASSERT_LE(reclaimed, write);
    ASSERT_LE(write - reclaimed, kCapacity) << "written over records not freed";
    if (case_.keeping_reader) {
      ASSERT_LE(reclaimed, table_.places[0].read_cursor.load()) << "freed what a reader holds";
    }
    if (damaged_) return;  // the records behind the damage cannot be read whole
    ASSERT_NO_THROW(streams_between(bytes_, reclaimed, write, "memory"));
    // Live readers lose little more than the writes need: a sixteenth of
    // the ring and a record.
    const std::uint64_t needed = write > kCapacity ? write - kCapacity : 0;
    ASSERT_LE(reclaimed - std::min(reclaimed, needed), kCapacity / 16 + largest_);
  }

  std::uint32_t written() const { return written_; }
  std::uint64_t write_cursor() const { return control_.write_cursor.load(); }
  std::uint64_t keeping_cursor() const { return table_.places[0].read_cursor.load(); }
  std::uint32_t kept() const { return kept_; }
  std::uint64_t live_taken() const { return live_taken_; }

 private:
  Case case_;
  layout::RingControl control_{};
  layout::ReaderTable table_{};
  std::unique_ptr<layout::LiveTable> live_table_ = std::make_unique<layout::LiveTable>();
  alignas(layout::kCacheLine) std::byte bytes_[kCapacity]{};
  std::optional<RingWriter> writer_;
  std::optional<RingReader> keeping_;
  std::optional<LiveRingReader> live_;
  std::set<std::uint64_t> starts_{0};
  std::uint64_t previous_write_ = 0;
  std::uint64_t largest_ = 0;
  std::uint32_t written_ = 0;
  std::uint32_t kept_ = 0;
  std::uint64_t live_sequence_ = 0;
  std::uint64_t live_taken_ = 0;
  bool damaged_ = false;
};

// Mixed sizes wrapping the ring hundreds of times, the keeping reader now
// keeping up, now holding the writer at a full ring; the writer running
// on, or started again over records it did not write (whole, or one of
// them damaged behind the reader), or keeping none.
TEST(RingReclaim, TheOldestHeldIsAlwaysARecordStartThatNoReaderStillHolds) {
  const Case cases[] = {
      {"one writer throughout", true, 0, false},
      {"writer started again over the records", true, 997, false},
      {"writer started again over a damaged record already taken", true, 997, true},
      {"a channel that keeps none", false, 0, false},
      {"a channel that keeps none, writer started again", false, 997, false},
  };
  constexpr std::uint32_t kSteps = 30000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto driver = std::make_unique<Driver>(c);
    std::mt19937 random{11};
    std::uint32_t full = 0;
    for (std::uint32_t step = 1; step <= kSteps; ++step) {
      if (c.reopen != 0 && step % c.reopen == 0) {
        if (c.damage_taken) driver->damage_taken_record();
        driver->open_writer();
      }
      const std::uint32_t roll = random() % 100;
      if (roll < 60) {
        if (!driver->write()) {
          ++full;
          ASSERT_TRUE(c.keeping_reader) << "a ring that keeps none is never full";
          ASSERT_NO_FATAL_FAILURE(driver->check());
          ASSERT_NO_FATAL_FAILURE(driver->take_keeping(1 + static_cast<int>(random() % 8)));
        }
      } else if (roll < 85) {
        if (c.keeping_reader) {
          ASSERT_NO_FATAL_FAILURE(driver->take_keeping(1 + static_cast<int>(random() % 20)));
        }
      } else if (!c.damage_taken) {
        ASSERT_NO_FATAL_FAILURE(driver->take_live(1 + static_cast<int>(random() % 50)));
      }
      ASSERT_NO_FATAL_FAILURE(driver->check()) << "step " << step;
    }
    ASSERT_GT(driver->write_cursor(), 100 * kCapacity) << "the ring went round often";
    if (c.keeping_reader) {
      EXPECT_GT(full, 0u) << "the reader held the writer at times";
      ASSERT_NO_FATAL_FAILURE(driver->take_keeping(static_cast<int>(kSteps)));
      EXPECT_EQ(driver->kept(), driver->written()) << "the keeping reader got every stream";
    }
    if (!c.damage_taken) {
      EXPECT_GT(driver->live_taken(), 0u);
    }
  }
}

// A keeping reader whose stream in hand starts the ring, just after the
// padding of a wrap, bounds the writer exactly there, lap after lap: the
// records past the padding are still the reader's.
TEST(RingReclaim, AReaderHoldingTheFirstStreamOfALapHoldsTheWriterBeforeIt) {
  auto driver = std::make_unique<Driver>(Case{"", true, 0, false});
  for (std::uint64_t lap = 1; lap <= 20; ++lap) {
    // One stream at a time, each followed by writes until the ring is full.
    for (int i = 0; i < 1000 && driver->keeping_cursor() < lap * kCapacity; ++i) {
      ASSERT_NO_FATAL_FAILURE(driver->take_keeping(1));
      for (int k = 0; k < 1000 && driver->write(); ++k) {
        ASSERT_NO_FATAL_FAILURE(driver->check()) << "lap " << lap;
      }
    }
    ASSERT_EQ(driver->keeping_cursor(), lap * kCapacity) << "a lap always starts a record";
  }
  ASSERT_NO_FATAL_FAILURE(driver->take_keeping(100000));
  EXPECT_EQ(driver->kept(), driver->written());
}

}  // namespace
}  // namespace telvane::shm
