// The ends of a ring of records over shared memory: one writer and the
// readers registered in a ReaderTable, over a RingControl (the write
// cursor, the registered set and the sleep words) and a power-of-two span
// of bytes, laid out as layout.hpp states. The ring knows nothing of files:
// the shared-memory channel puts all three in its mapped file, the tests in
// plain memory.
//
// Each end keeps its own position and a cached copy of the bound the other
// side sets (for the writer: the slowest registered reader's cursor), and
// loads the shared cursors only when that copy is not enough.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include <telvane/telvane.hpp>

#include "../channel_error.hpp"
#include "../codec.hpp"
#include "../platform/wait.hpp"
#include "../stream_stamp.hpp"
#include "../stream_view.hpp"
#include "../waited.hpp"
#include "layout.hpp"
#include "record_marks.hpp"

namespace telvane::shm {

// Whether read and write can be the cursors of a ring of capacity bytes.
bool cursors_sound(std::uint64_t read, std::uint64_t write, std::uint64_t capacity);

// One record of a ring, as found at a cursor.
struct Frame {
  bool padding = false;
  std::uint64_t bytes = 0;            // its share of the ring, aligned
  std::span<const std::byte> record;  // its bytes, header included
};

// Throws the error of a frame whose length of `length` bytes, at cursor
// read, runs past the published data or the ring.
[[noreturn]] void refuse_frame(std::uint32_t length, std::uint64_t read, std::string_view name);

// The record at cursor read of ring, whose writer has published up to
// cursor write (read < write), checked against both before anything in it
// is used; a stream record is further checked by the codec when decoded.
// Throws std::runtime_error naming the ring `name` on a corrupt frame.
inline Frame frame_at(std::span<const std::byte> ring, std::uint64_t read, std::uint64_t write,
                      std::string_view name) {
  const std::uint64_t capacity = ring.size();
  const std::uint64_t offset = read & (capacity - 1);
  const std::byte* at = ring.data() + offset;
  const std::uint32_t length = codec::length_at(at);
  Frame frame;
  frame.bytes = layout::align_up(length);
  if (length < codec::kRecordHeaderBytes || length > capacity - offset ||
      frame.bytes > write - read) [[unlikely]] {
    refuse_frame(length, read, name);
  }
  frame.padding = codec::type_at(at) == layout::kPaddingType;
  frame.record = {at, length};
  return frame;
}

// The stream records (not padding) from cursor from to cursor to of ring,
// both at records; throws as frame_at() on a corrupt frame.
std::uint64_t streams_between(std::span<const std::byte> ring, std::uint64_t from, std::uint64_t to,
                              std::string_view name);

// Where the oldest record the ring still keeps starts: the slowest
// registered reader's cursor, or with none, the later of kept_from and
// what the writer reclaimed.
std::uint64_t oldest_record_kept(const layout::RingControl& control,
                                 const layout::ReaderTable& table);

// "telvane: channel NAME: corrupt record at cursor N: CAUSE".
ChannelError corrupt_record(std::string_view name, std::uint64_t cursor, std::string_view cause);

// Registers the free place index of table: its cursor starts at the oldest
// record the ring still keeps (the slowest registered reader's cursor, or
// kept_from when none is registered), and from then on the writer waits for
// it too. The caller keeps any other change of the set out meanwhile; the
// writer may run. Returns the place's cursor; throws std::runtime_error
// naming the ring, registering nothing, when the cursors contradict each
// other in a ring of capacity bytes.
std::uint64_t register_reader(layout::RingControl& control, layout::ReaderTable& table,
                              unsigned index, std::uint64_t capacity, std::string_view name);

// Drops the registered place index, which no reader is attached to, from
// the set, and wakes the writer: the records only it still held are free.
// When it was the last, a reader registering later starts at the write
// cursor. The caller keeps any other change of the set out meanwhile.
void unregister_reader(layout::RingControl& control, unsigned index);

// The places set in a registered word.
inline std::uint32_t places_of(std::uint64_t registered) {
  return static_cast<std::uint32_t>(registered & layout::kPlaceBits);
}

// What a writer writes: stamped stream records, or plain ones for a ring
// whose records travel on to readers of plain records only (a network
// sender's outbox).
enum class Records { stamped, plain };

class RingWriter {
 public:
  // Continues after the last record published in the ring. name names the
  // ring in messages; before_sleep runs before each sleep while waiting for
  // room, and may throw to end the wait. Throws std::runtime_error when the
  // cursors contradict each other.
  // live holds the places of live readers to wake, when there are any;
  // a writer that keeps_none makes room by writing over its oldest records
  // instead of waiting for keeping readers (it has none).
  // A stamped record takes the wall clock once, when it is written, and
  // the counter in *description (null: none) of the channel's description.
  RingWriter(layout::RingControl& control, layout::ReaderTable& table, std::span<std::byte> ring,
             std::string name, std::function<void()> before_sleep,
             layout::LiveTable* live = nullptr, bool keeps_none = false,
             Records records = Records::stamped,
             const std::atomic<std::uint32_t>* description = nullptr);

  // Copies stream into the ring and publishes it; false, with nothing
  // written, when the ring has no room for it now. Throws
  // std::invalid_argument when it can never fit, std::runtime_error when the
  // cursors contradict each other. Inline: it is the sender's hot path.
  [[nodiscard]] bool try_write(const StreamView& stream);

  // Waits until the ring has room for the stream try_write() last refused
  // (ready), until `until` has passed (timed_out), or until *give_up is set
  // (given_up; null: never): a brief spin, then sleeps that a reader ends
  // by waking the writer.
  Waited await_room(
      std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max(),
      const std::atomic<bool>* give_up = nullptr);

  // Whether some reader sleeps on the ring now, waiting for a stream.
  bool reader_asleep() const {
    return control_.readers_sleeping.load(std::memory_order_relaxed) != 0;
  }

  // The place of the reader that bounded the room when the writer last
  // looked, kNoReader when none was registered.
  static constexpr unsigned kNoReader = layout::kMaxReaders;
  unsigned slowest() const { return slowest_; }
  // Where the writer is, and where that reader is.
  std::uint64_t written() const { return write_; }
  std::uint64_t bound() const { return cached_read_; }

 private:
  // The slowest registered reader's cursor (kept_from when none is), and
  // its place in slowest_.
  std::uint64_t load_bound();
  // Bytes free as far as the cached bound tells.
  std::uint64_t free_room() const { return capacity_ - (write_ - cached_read_); }
  bool has_room() const { return free_room() >= wanted_; }
  // Looks at the readers' cursors again; whether the room wanted is free now.
  bool refresh_room();
  void wake_sleeping_readers();
  // Says that the bytes of records before cursor `to` may be written over
  // from now on (layout.hpp); a no-op unless it moves on.
  void publish_reclaimed(std::uint64_t to);
  // For a writer that keeps none: frees the oldest records, whole, until
  // the stream wanted fits, up to the next segment start; returns the new
  // oldest.
  std::uint64_t reclaim_oldest();
  // Moves `reclaimed` to the first record boundary at or after limit,
  // publishes it and returns it: from the mark of the last segment start
  // up to limit where there is one, stepping over whole records from there
  // (or from `reclaimed`) to limit.
  std::uint64_t reclaim_to(std::uint64_t limit);
  // Before a write into bytes that old records held: tells live readers.
  void reclaim_for_write();
  // Publishes alone the padding of `bytes` up to the ring's end, when there
  // is room for it: a record of more than half the ring may never fit
  // there together with it. False, with nothing written, when there is no
  // room yet.
  bool write_padding(std::uint64_t bytes);
  [[noreturn]] void refuse(const StreamView& stream) const;

  layout::RingControl& control_;
  layout::ReaderTable& table_;
  std::span<std::byte> ring_;
  std::uint64_t capacity_;
  std::string name_;
  std::function<void()> before_sleep_;
  bool light_;
  layout::LiveTable* live_;
  bool keeps_none_;
  Records records_;
  const std::atomic<std::uint32_t>* description_;
  std::uint64_t write_;
  std::uint64_t written_;    // streams published since the channel was made
  std::uint64_t reclaimed_;  // as last published
  RecordMarks marks_;        // before cached_read_, whose first load may reclaim
  unsigned slowest_ = kNoReader;
  // Bytes the stream at hand needs, padding included; before cached_read_,
  // whose first load reads it.
  std::uint64_t wanted_ = 0;
  std::uint64_t cached_read_;
};

class RingReader {
 public:
  // The reader of place index, registered: starts at the first record it
  // has not released. As RingWriter for name, before_sleep and
  // contradicting cursors.
  RingReader(layout::RingControl& control, layout::ReaderTable& table, unsigned index,
             std::span<const std::byte> ring, std::string name, std::function<void()> before_sleep);

  // Releases the stream returned before, then moves the next one into
  // `into`, an empty Stream; false when none is published. Throws
  // std::runtime_error on a corrupt record, which stays in place. Inline:
  // it is the reader's hot path.
  bool take(Stream& into);

  // As take(), but appends to `into` the streams published, up to `most`
  // (at least 1) and half the ring, and keeps them all in the caller's
  // hands until the next take. A corrupt record after the first stays for
  // the next take to refuse.
  bool take_batch(StreamBatch& into, std::size_t most);

  // Waits until a record is published past the reader's position (ready),
  // until `until` has passed, or until *give_up is set, as await_room():
  // a brief spin, then sleeps that the writer ends by waking the reader.
  Waited await_stream(
      std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max(),
      const std::atomic<bool>* give_up = nullptr);

  // For a reader that keeps several records in flight before it releases
  // them: the stream record at cursor `at` or after it (padding is stepped
  // over, moving `at`), without releasing anything; false when nothing is
  // published from `at` on. `at` starts at released().
  bool peek(std::uint64_t& at, Frame& frame);

  // Releases every record before cursor `to`, which peek() has passed.
  void release_to(std::uint64_t to) { release(to - read_); }

  // The stamp of the stream take() returned last.
  const StreamStamp& last_stamp() const { return stamp_; }

  // The first record not yet released, and the end of what is published.
  std::uint64_t released() const { return read_; }
  std::uint64_t published() { return cached_write_ = load_write_cursor(); }

 private:
  void release(std::uint64_t bytes);
  // Releases what the caller has in hand, counting it taken.
  void release_held();
  // Notes in the place when it last took a stream.
  void stamp();
  // For a take that found nothing: notes the time if it took any stream
  // since the last note. Returns false, what such a take returns.
  bool caught_up() {
    if (taken_ != stamped_) stamp();
    return false;
  }
  // How many of the next `most` frames a batch takes: up to half the ring
  // (and at least one), and none from a frame that cannot be read on,
  // which the next take refuses. Adds their records' bytes to
  // record_bytes; throws as frame_at() when the first cannot be read.
  std::size_t frames_for_batch(std::size_t most, std::uint64_t& record_bytes);
  std::uint64_t load_write_cursor() const;
  // Looks at the writer's cursor again; whether a record is published now.
  bool refresh_published();
  [[noreturn]] void refuse(const codec::CorruptRecord& error) const;

  layout::RingControl& control_;
  layout::ReaderPlace& place_;
  std::uint32_t bit_;  // the place's bit in the sleep mask
  std::span<const std::byte> ring_;
  std::uint64_t capacity_;
  std::string name_;
  std::function<void()> before_sleep_;
  bool light_;
  std::uint64_t read_;
  std::uint64_t taken_;
  std::uint64_t cached_write_;
  std::uint64_t held_ = 0;  // bytes of the streams in the caller's hands
  std::uint64_t held_streams_ = 0;
  std::uint64_t stamped_;  // streams taken when stamp() last ran
  StreamStamp stamp_;
};

// How many streams a busy reader takes between two notes of the time: the
// clock is read once in that many, and when the reader has caught up.
inline constexpr std::uint64_t kStreamsPerStamp = 64;

// A live reader: registered nowhere, it holds the sender back from
// nothing. It takes the streams the ring still holds, in order; when the
// writer has written over the next one, it moves on to the oldest record
// still held, counting the streams it missed (layout.hpp).
class LiveRingReader {
 public:
  enum class Start { oldest, newest };

  // The reader of live place index, starting at the oldest record held or
  // after the newest. As RingWriter for name and before_sleep.
  LiveRingReader(layout::RingControl& control, layout::LiveTable& table, unsigned index,
                 std::span<const std::byte> ring, std::string name, Start start,
                 std::function<void()> before_sleep);

  // As RingReader::take(), but nothing stays held. Throws
  // std::runtime_error for a corrupt record that was not written over.
  bool take(Stream& into);
  // As RingReader::take_batch(): the streams published, up to `most`.
  bool take_batch(StreamBatch& into, std::size_t most);
  Waited await_stream(
      std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max(),
      const std::atomic<bool>* give_up = nullptr);

  // Streams missed since it started, by falling a whole ring behind.
  std::uint64_t missed() const { return missed_; }
  // The stamp of the stream take() returned last.
  const StreamStamp& last_stamp() const { return stamp_; }

 private:
  enum class Copy { stream, padding, overwritten };
  // Copies the record at the reader's cursor (a stream into `into`) and
  // checks after the copy that it was not written over meanwhile.
  template <class Decode>
  Copy copy_record(Decode decode, std::uint64_t& bytes, std::uint64_t& sequence);
  bool overwritten() const;
  // Moves on to the oldest record held when the writer passed the cursor.
  void catch_up();
  // Counts the stream of `sequence` as the one taken now.
  void count(std::uint64_t sequence);
  bool refresh_published();
  // Starts at the oldest record held, from a sound pair of cursors.
  void find_oldest_held();

  layout::RingControl& control_;
  layout::LivePlace& place_;
  std::uint32_t bit_;
  std::span<const std::byte> ring_;
  std::uint64_t capacity_;
  std::string name_;
  std::function<void()> before_sleep_;
  std::uint64_t read_;
  std::uint64_t cached_write_;
  std::uint64_t next_number_ = 0;
  bool numbered_ = false;  // whether next_number_ is known yet
  std::uint64_t missed_ = 0;
  std::uint64_t taken_ = 0;
  StreamStamp stamp_;
};

namespace detail {

// Publishing a cursor and then checking the other side's sleep word must not
// be reordered against the sleeper's setting of that word and checking the
// cursor, or a wake-up is lost. Where every process takes part in
// system-wide barriers (light, from light_publication()), the publisher
// stores with release order and only keeps the compiler from reordering,
// and the sleeper issues the barrier for both (barrier_all_processes);
// elsewhere both sides use sequentially consistent order.
inline void publish(std::atomic<std::uint64_t>& cursor, std::uint64_t value, bool light) {
  if (light) [[likely]] {
    cursor.store(value, std::memory_order_release);
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    cursor.store(value, std::memory_order_seq_cst);
  }
}

// Wakes the other side if it sleeps. The plain load keeps the common case,
// a peer that is awake, to one read of a line that rarely changes.
inline void wake(std::atomic<std::uint32_t>& sleeping) {
  if (sleeping.load(std::memory_order_seq_cst) != 0 &&
      sleeping.exchange(0, std::memory_order_seq_cst) != 0) [[unlikely]] {
    futex_wake_all(sleeping);
  }
}

}  // namespace detail

// The wall clock now, ns since the epoch: CLOCK_REALTIME, which the vDSO
// serves without a system call.
inline std::int64_t stream_time_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

inline bool RingWriter::try_write(const StreamView& stream) {
  const bool stamped = records_ == Records::stamped;
  const std::uint64_t length =
      stamped ? codec::stamped_record_length(stream.data.size(), stream.text.size())
              : codec::record_length(stream.data.size(), stream.text.size());
  const std::uint64_t bytes = layout::align_up(length);
  if (!codec::fits_limits(stream) || bytes > capacity_) [[unlikely]] {
    refuse(stream);
  }
  std::uint64_t offset = write_ & (capacity_ - 1);
  std::uint64_t padding = bytes > capacity_ - offset ? capacity_ - offset : 0;
  if (padding + bytes > capacity_) [[unlikely]] {
    if (!write_padding(padding)) return false;
    offset = 0;
    padding = 0;
  }
  wanted_ = padding + bytes;
  if (!has_room() && !refresh_room()) return false;
  if (write_ + wanted_ > reclaimed_ + capacity_) [[unlikely]] {
    reclaim_for_write();
  }

  std::byte* record = ring_.data() + offset;
  if (padding != 0) [[unlikely]] {
    codec::put_header(record, static_cast<std::uint32_t>(padding), layout::kPaddingType);
    marks_.note(write_, write_ + padding);
    record = ring_.data();
  }
  if (stamped) [[likely]] {
    const StreamStamp stamp{
        written_ + 1, stream_time_now(),
        description_ == nullptr ? 0 : description_->load(std::memory_order_relaxed)};
    codec::encode_stamped(stream, stamp, record);
    control_.newest_time.store(stamp.time, std::memory_order_relaxed);
  } else {
    codec::encode(stream, record);
    // Its number, for a reader to know its sequence (layout.hpp).
    codec::detail::store(record + codec::kReservedOffset, static_cast<std::uint32_t>(written_));
  }
  control_.written.store(++written_, std::memory_order_relaxed);
  marks_.note(write_ + padding, write_ + wanted_);
  write_ += wanted_;
  detail::publish(control_.write_cursor, write_, light_);
  // One load of a line that rarely changes while every reader is awake.
  if (control_.readers_sleeping.load(std::memory_order_seq_cst) != 0) [[unlikely]] {
    wake_sleeping_readers();
  }
  return true;
}

// The sequence of the stream record at `record` in the ring that control
// governs, loaded after the record's publication: its own, or for a plain
// record, the one its number tells (layout.hpp).
inline std::uint64_t sequence_at(const std::byte* record, const layout::RingControl& control) {
  if (codec::type_at(record) == codec::kStampedStreamType) [[likely]] {
    return codec::detail::load<std::uint64_t>(record + codec::kSequenceOffset);
  }
  const std::uint64_t written = control.written.load(std::memory_order_acquire);
  const auto number = codec::detail::load<std::uint32_t>(record + codec::kReservedOffset);
  const std::uint64_t behind =
      static_cast<std::uint32_t>(static_cast<std::uint32_t>(written) - number);
  // A published record is counted in `written` (behind >= 1); a damaged
  // number ahead of it, or beyond the first stream, tells no sequence,
  // never one that wrapped (and would read as a huge gap).
  return behind == 0 || behind > written ? kNoSequence : written - behind + 1;
}

inline void RingReader::release(std::uint64_t bytes) {
  read_ += bytes;
  detail::publish(place_.read_cursor, read_, light_);
  // A writer asleep on a full ring is woken only once half the ring is free
  // (or all of it, for a record larger than half): waking it for every
  // record freed would cost both sides a system call per stream. The cached
  // write cursor can only overstate the free room, so no due wake is missed.
  if (capacity_ - (cached_write_ - read_) >= capacity_ / 2 || read_ == cached_write_) {
    detail::wake(control_.sender_sleeping);
  }
}

inline void RingReader::release_held() {
  if (held_ == 0) return;
  // Counted before the cursor moves past them, so the count never runs ahead.
  taken_ += held_streams_;
  place_.taken.store(taken_, std::memory_order_relaxed);
  release(held_);
  held_ = 0;
  held_streams_ = 0;
  if (taken_ - stamped_ >= kStreamsPerStamp) [[unlikely]] {
    stamp();
  }
}

inline bool RingReader::take(Stream& into) {
  release_held();
  for (;;) {
    if (cached_write_ == read_ && !refresh_published()) return caught_up();
    const Frame frame = frame_at(ring_, read_, cached_write_, name_);
    if (frame.padding) [[unlikely]] {
      release(frame.bytes);
      continue;
    }
    try {
      stamp_ = codec::decode_into(frame.record, into);
    } catch (const codec::CorruptRecord& error) {
      refuse(error);
    }
    stamp_.sequence = sequence_at(frame.record.data(), control_);
    held_ = frame.bytes;
    held_streams_ = 1;
    return true;
  }
}

}  // namespace telvane::shm
