#include "ring.hpp"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "../codec.hpp"
#include "../platform/wait.hpp"
#include "../seam.hpp"
#include "../sleep_post.hpp"
#include "../wall_clock.hpp"

namespace telvane::shm {

namespace {

// A waiting side spins this long before it sleeps: long enough to catch a
// peer that answers at once, short enough not to matter to the CPU bill.
constexpr auto kSpinTime = std::chrono::microseconds{50};
// For the first part of the spin it only polls; after that it yields the CPU
// between polls. The scheduler tends to wake a sleeping peer on the CPU of
// the process that woke it, and a side that polled without yielding would
// keep that peer off the CPU until the spin ran out.
constexpr auto kPollTime = std::chrono::microseconds{5};
// A sleeper looks at the cursors again after this long even without a wake,
// so a wake-up that never comes cannot hang it for good.
constexpr auto kSleepTimeout = std::chrono::milliseconds{1000};
// A sleeper that may be asked to give up looks at its flag this often when
// it could post nowhere where it sleeps (see sleep_post.hpp): the one who
// sets the flag then cannot wake it.
constexpr auto kGiveUpLook = std::chrono::milliseconds{10};

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// Waits until ready() holds, or until `until` has passed: a brief spin,
// then sleeps on `sleeping`, which the other side clears before it wakes
// the sleeper; before_sleep() runs before every sleep. A reader also sets
// its bit in `mask`, the one word the writer looks at, and takes it out
// again when it is done waiting. Between setting `sleeping` and the last
// look at the cursor, the sleeper orders itself against the publisher (see
// detail::publish), so one of the two always sees the other and no wake-up
// is lost.
template <class Ready>
Waited wait_until(Ready ready, std::atomic<std::uint32_t>& sleeping,
                  const std::function<void()>& before_sleep,
                  std::chrono::steady_clock::time_point until, const std::atomic<bool>* give_up,
                  std::atomic<std::uint32_t>* mask = nullptr, std::uint32_t bit = 0) {
  const auto start = std::chrono::steady_clock::now();
  for (unsigned round = 1;; ++round) {
    if (ready()) return Waited::ready;
    cpu_relax();
    if (round % 16 == 0 && std::chrono::steady_clock::now() - start >= kPollTime) break;
  }
  while (std::chrono::steady_clock::now() - start < kSpinTime) {
    if (ready()) return Waited::ready;
    ::sched_yield();
  }
  // Posted before the sleeper looks at give_up, so that one who sets it
  // after that look finds where to wake it.
  const PostedSleep post{give_up == nullptr ? nullptr : this_thread_sleep_post(), sleeping};
  const auto longest = give_up == nullptr || post.posted() ? kSleepTimeout : kGiveUpLook;
  Waited waited = Waited::ready;
  for (;;) {
    sleeping.store(1, std::memory_order_seq_cst);
    if (mask != nullptr) mask->fetch_or(bit, std::memory_order_seq_cst);
    barrier_all_processes();
    if (ready()) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) {
      waited = Waited::timed_out;
      break;
    }
    // In one total order with the post and the setter's look at it.
    if (give_up != nullptr && give_up->load(std::memory_order_seq_cst)) {
      waited = Waited::given_up;
      break;
    }
    if (before_sleep) before_sleep();
    futex_wait(sleeping, 1,
               std::min(longest, std::chrono::ceil<std::chrono::milliseconds>(until - now)));
  }
  sleeping.store(0, std::memory_order_relaxed);
  // A bit left set would cost the writer a needless exchange per stream.
  if (mask != nullptr) mask->fetch_and(~bit, std::memory_order_relaxed);
  return waited;
}

std::runtime_error cursors_contradict(std::string_view name, std::uint64_t read,
                                      std::uint64_t write, std::uint64_t capacity) {
  return std::runtime_error(channel_message(
      name, "cursors contradict each other (read " + std::to_string(read) + ", write " +
                std::to_string(write) + ", capacity " + std::to_string(capacity) + ")"));
}

std::uint64_t checked_capacity(std::size_t bytes) {
  if (bytes < layout::kMinCapacity || bytes > layout::kMaxCapacity || (bytes & (bytes - 1)) != 0) {
    throw std::invalid_argument("telvane: a ring of " + std::to_string(bytes) +
                                " bytes is not a power of two within the limits");
  }
  return bytes;
}

// The slowest cursor of the places in `places`, or kept_from when there are
// none; its place in `slowest` (RingWriter::kNoReader for none).
std::uint64_t oldest_kept(const layout::RingControl& control, const layout::ReaderTable& table,
                          std::uint32_t places, unsigned& slowest) {
  slowest = layout::kMaxReaders;
  if (places == 0) return control.kept_from.load(std::memory_order_seq_cst);
  std::uint64_t oldest = ~std::uint64_t{0};
  for (; places != 0; places &= places - 1) {
    const auto index = static_cast<unsigned>(__builtin_ctz(places));
    const std::uint64_t cursor = table.places[index].read_cursor.load(std::memory_order_seq_cst);
    if (cursor < oldest) {
      oldest = cursor;
      slowest = index;
    }
  }
  return oldest;
}

}  // namespace

std::uint64_t oldest_record_kept(const layout::RingControl& control,
                                 const layout::ReaderTable& table) {
  unsigned slowest = 0;
  const std::uint32_t places = places_of(control.registered.load(std::memory_order_seq_cst));
  const std::uint64_t oldest = oldest_kept(control, table, places, slowest);
  return places != 0 ? oldest : std::max(oldest, control.reclaimed.load(std::memory_order_acquire));
}

bool cursors_sound(std::uint64_t read, std::uint64_t write, std::uint64_t capacity) {
  return read <= write && write - read <= capacity && read % layout::kRecordAlign == 0 &&
         write % layout::kRecordAlign == 0;
}

ChannelError corrupt_record(std::string_view name, std::uint64_t cursor, std::string_view cause) {
  return ChannelError(Failure::corrupt,
                      channel_message(name, "corrupt record at cursor " + std::to_string(cursor) +
                                                ": " + std::string{cause}));
}

std::uint64_t streams_between(std::span<const std::byte> ring, std::uint64_t from, std::uint64_t to,
                              std::string_view name) {
  std::uint64_t streams = 0;
  for (std::uint64_t at = from; at < to;) {
    const Frame frame = frame_at(ring, at, to, name);
    streams += frame.padding ? 0 : 1;
    at += frame.bytes;
  }
  return streams;
}

void refuse_frame(std::uint32_t length, std::uint64_t read, std::string_view name) {
  throw corrupt_record(name, read,
                       "its length of " + std::to_string(length) +
                           " bytes runs past the published data or the ring");
}

std::uint64_t register_reader(layout::RingControl& control, layout::ReaderTable& table,
                              unsigned index, std::uint64_t capacity, std::string_view name) {
  layout::ReaderPlace& place = table.places[index];
  const std::uint64_t registered = control.registered.load(std::memory_order_seq_cst);
  const std::uint32_t others = places_of(registered);
  unsigned slowest = 0;
  // A writer that read the set before this place joined it may go on up to
  // the others' cursors as it finds them, however late; so the place first
  // holds a cursor no later than any the writer can find, joins, and only
  // then starts where the others are now, which is no earlier than any
  // bound a writer without it could have used.
  const std::uint64_t first = oldest_kept(control, table, others, slowest);
  const std::uint64_t write = control.write_cursor.load(std::memory_order_seq_cst);
  if (!cursors_sound(first, write, capacity))
    throw cursors_contradict(name, first, write, capacity);
  place.read_cursor.store(first, std::memory_order_seq_cst);
  place.taken.store(0, std::memory_order_relaxed);
  place.last_taken.store(0, std::memory_order_relaxed);
  control.registered.store(
      (registered & ~layout::kPlaceBits) + layout::kGenerationStep + others + (1U << index),
      std::memory_order_seq_cst);
  const std::uint64_t start = oldest_kept(control, table, others, slowest);
  place.read_cursor.store(start, std::memory_order_seq_cst);
  return start;
}

void unregister_reader(layout::RingControl& control, unsigned index) {
  const std::uint64_t registered = control.registered.load(std::memory_order_seq_cst);
  const std::uint32_t left = places_of(registered) & ~(1U << index);
  // Stored before the set changes, so that a writer that finds the set
  // empty finds this too.
  if (left == 0) {
    control.kept_from.store(control.write_cursor.load(std::memory_order_seq_cst),
                            std::memory_order_seq_cst);
  }
  control.registered.store((registered & ~layout::kPlaceBits) + layout::kGenerationStep + left,
                           std::memory_order_seq_cst);
  detail::wake(control.sender_sleeping);
}

namespace {

// The sequence of the last stream the ring shows, for a sender attaching.
// `written` is stored just before the write cursor publishes the record, so
// a sender killed between the two leaves it one ahead of what any reader
// saw; going on from it would tell readers of a stream never sent. Only
// ever lowered: with no record kept, or one that cannot be read (its
// readers say so), `written` stands. The same walk notes in marks where
// the records start, when it reaches write: the writer did not write them.
std::uint64_t last_shown_sequence(const layout::RingControl& control,
                                  std::span<const std::byte> ring, std::uint64_t from,
                                  std::uint64_t write, std::string_view name, RecordMarks& marks) {
  const std::uint64_t written = control.written.load(std::memory_order_relaxed);
  const std::byte* last = nullptr;
  RecordMarks walked{ring.size()};
  try {
    for (std::uint64_t at = from; at < write;) {
      const Frame frame = frame_at(ring, at, write, name);
      if (!frame.padding) last = frame.record.data();
      walked.note(at, at + frame.bytes);
      at += frame.bytes;
    }
  } catch (const ChannelError&) {
    return written;
  }
  marks = walked;
  if (last == nullptr) return written;
  const std::uint64_t shown = sequence_at(last, control);
  return shown < written ? shown : written;
}

}  // namespace

RingWriter::RingWriter(layout::RingControl& control, layout::ReaderTable& table,
                       std::span<std::byte> ring, std::string name,
                       std::function<void()> before_sleep, layout::LiveTable* live, bool keeps_none,
                       Records records, const std::atomic<std::uint32_t>* description)
    : control_(control),
      table_(table),
      ring_(ring),
      capacity_(checked_capacity(ring.size())),
      name_(std::move(name)),
      before_sleep_(std::move(before_sleep)),
      light_(light_publication()),
      live_(live),
      keeps_none_(keeps_none),
      records_(records),
      description_(description),
      write_(control.write_cursor.load(std::memory_order_acquire)),
      written_(control.written.load(std::memory_order_relaxed)),
      reclaimed_(control.reclaimed.load(std::memory_order_relaxed)),
      marks_(capacity_),
      cached_read_(load_bound()) {
  written_ = last_shown_sequence(control_, ring_, reclaimed_, write_, name_, marks_);
  control_.written.store(written_, std::memory_order_relaxed);
}

void RingWriter::publish_reclaimed(std::uint64_t to) {
  if (to <= reclaimed_) return;
  reclaimed_ = to;
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer takes no fences: a full exchange orders the same.
  control_.reclaimed.exchange(to, std::memory_order_seq_cst);
#else
  control_.reclaimed.store(to, std::memory_order_relaxed);
  // Before any write into the bytes it frees (layout.hpp).
  std::atomic_thread_fence(std::memory_order_release);
#endif
}

std::uint64_t RingWriter::reclaim_to(std::uint64_t limit) {
  std::uint64_t oldest = reclaimed_;
  const std::uint64_t segment_start = limit & ~(marks_.segment() - 1);
  if (segment_start > oldest) {
    if (const auto mark = marks_.first_at(segment_start)) oldest = *mark;
  }
  while (oldest < limit) oldest += frame_at(ring_, oldest, write_, name_).bytes;
  publish_reclaimed(oldest);
  return oldest;
}

std::uint64_t RingWriter::reclaim_oldest() {
  if (!cursors_sound(reclaimed_, write_, capacity_)) {
    throw cursors_contradict(name_, reclaimed_, write_, capacity_);
  }
  // Nothing to free while what is written and wanted fits the ring.
  const std::uint64_t needed = write_ + wanted_ > capacity_ ? write_ + wanted_ - capacity_ : 0;
  if (needed <= reclaimed_) return reclaimed_;
  // Up to the next noted start, as reclaim_for_write(), so that this runs
  // once per segment rather than once per stream; never past the newest.
  return reclaim_to(std::min(marks_.next_start(needed), write_));
}

void RingWriter::reclaim_for_write() {
  // Up to the next segment start past what the write needs, whose first
  // record the writer noted as it wrote it: once per segment, and without
  // reading the old records (the lines the write is about to fill). Never
  // past what every keeping reader has freed.
  const std::uint64_t next_start = marks_.next_start(write_ + wanted_ - capacity_);
  // The bound as cached is often just what the write needs, a ring old:
  // the readers have likely moved on since.
  if (cached_read_ < next_start) cached_read_ = load_bound();
  // The slowest keeping reader's cursor, a record start, is as far as the
  // writer may go.
  if (cached_read_ <= next_start) {
    publish_reclaimed(cached_read_);
    return;
  }
  try {
    reclaim_to(next_start);
  } catch (const ChannelError&) {
    // A freed record damaged since: its readers are done with all of it.
    publish_reclaimed(cached_read_);
  }
}

bool RingWriter::write_padding(std::uint64_t bytes) {
  wanted_ = bytes;
  if (!has_room() && !refresh_room()) return false;
  if (write_ + wanted_ > reclaimed_ + capacity_) reclaim_for_write();
  codec::put_header(ring_.data() + (write_ & (capacity_ - 1)), static_cast<std::uint32_t>(bytes),
                    layout::kPaddingType);
  marks_.note(write_, write_ + bytes);
  write_ += bytes;
  detail::publish(control_.write_cursor, write_, light_);
  // Readers asleep must pass it before the record after it has room.
  if (control_.readers_sleeping.load(std::memory_order_seq_cst) != 0) wake_sleeping_readers();
  return true;
}

std::uint64_t RingWriter::load_bound() {
  if (keeps_none_) return reclaim_oldest();
  std::uint64_t bound = 0;
  for (;;) {
    const std::uint64_t registered = control_.registered.load(std::memory_order_seq_cst);
    bound = oldest_kept(control_, table_, places_of(registered), slowest_);
    // The same set, unchanged in between: the bound holds every reader.
    if (control_.registered.load(std::memory_order_seq_cst) == registered) break;
  }
  if (!cursors_sound(bound, write_, capacity_)) {
    throw cursors_contradict(name_, bound, write_, capacity_);
  }
  return bound;
}

bool RingWriter::refresh_room() {
  cached_read_ = load_bound();
  return has_room();
}

void RingWriter::wake_sleeping_readers() {
  for (std::uint32_t sleepers = control_.readers_sleeping.exchange(0, std::memory_order_seq_cst);
       sleepers != 0; sleepers &= sleepers - 1) {
    const auto bit = static_cast<unsigned>(__builtin_ctz(sleepers));
    if (bit < layout::kFirstLiveSleepBit) {
      detail::wake(table_.places[bit].sleeping);
    } else if (live_ != nullptr) {
      detail::wake(live_->places[bit - layout::kFirstLiveSleepBit].sleeping);
    }
  }
}

void RingWriter::refuse(const StreamView& stream) const {
  throw std::invalid_argument(channel_message(
      name_, "a stream of " + std::to_string(stream.data.size()) + " values and " +
                 std::to_string(stream.text.size()) + " text bytes does not fit its capacity of " +
                 std::to_string(capacity_) + " bytes"));
}

Waited RingWriter::await_room(std::chrono::steady_clock::time_point until,
                              const std::atomic<bool>* give_up) {
  // On a full ring, going on as soon as one record's room is free keeps the
  // two sides in lock-step: every stream, the reader's cursor line and the
  // record lines cross between the cores while both sides work on them. So
  // for a moment (kPollTime) the writer waits for a sixteenth of the ring,
  // letting the reader run ahead alone, and only then for any room at all.
  const std::uint64_t ahead = wanted_ + capacity_ / 16;
  if (ahead <= capacity_ / 2) {
    const auto start = std::chrono::steady_clock::now();
    do {
      for (int i = 0; i < 16; ++i) {
        cached_read_ = load_bound();
        if (free_room() >= ahead) return Waited::ready;
        cpu_relax();
      }
    } while (std::chrono::steady_clock::now() - start < kPollTime);
  }
  if (refresh_room()) return Waited::ready;
  return wait_until([this] { return refresh_room(); }, control_.sender_sleeping, before_sleep_,
                    until, give_up);
}

RingReader::RingReader(layout::RingControl& control, layout::ReaderTable& table, unsigned index,
                       std::span<const std::byte> ring, std::string name,
                       std::function<void()> before_sleep)
    : control_(control),
      place_(table.places[index]),
      bit_(1U << index),
      ring_(ring),
      capacity_(checked_capacity(ring.size())),
      name_(std::move(name)),
      before_sleep_(std::move(before_sleep)),
      light_(light_publication()),
      read_(place_.read_cursor.load(std::memory_order_acquire)),
      taken_(place_.taken.load(std::memory_order_relaxed)),
      cached_write_(load_write_cursor()),
      stamped_(taken_) {}

void RingReader::stamp() {
  place_.last_taken.store(wall_clock_ns(), std::memory_order_relaxed);
  stamped_ = taken_;
}

std::uint64_t RingReader::load_write_cursor() const {
  const std::uint64_t write = control_.write_cursor.load(std::memory_order_seq_cst);
  if (!cursors_sound(read_, write, capacity_)) {
    throw cursors_contradict(name_, read_, write, capacity_);
  }
  return write;
}

bool RingReader::refresh_published() {
  cached_write_ = load_write_cursor();
  return cached_write_ != read_;
}

void RingReader::refuse(const codec::CorruptRecord& error) const {
  throw corrupt_record(name_, read_, error.what());
}

bool RingReader::peek(std::uint64_t& at, Frame& frame) {
  for (;;) {
    if (at == cached_write_) {
      cached_write_ = load_write_cursor();
      if (at == cached_write_) return false;
    }
    frame = frame_at(ring_, at, cached_write_, name_);
    if (!frame.padding) return true;
    at += frame.bytes;
  }
}

std::size_t RingReader::frames_for_batch(std::size_t most, std::uint64_t& record_bytes) {
  std::uint64_t at = read_;
  std::size_t streams = 0;
  Frame frame;
  try {
    for (; streams < most && peek(at, frame); ++streams) {
      if (streams > 0 && at + frame.bytes - read_ > capacity_ / 2) break;
      record_bytes += frame.record.size();
      at += frame.bytes;
    }
  } catch (const std::runtime_error&) {
    if (streams == 0) throw;  // else refused by the next take
  }
  return streams;
}

bool RingReader::take_batch(StreamBatch& into, std::size_t most) {
  release_held();
  std::uint64_t record_bytes = 0;
  most = frames_for_batch(most, record_bytes);
  std::uint64_t at = read_;
  Frame frame;
  if (most == 0) {
    // Padding alone is passed all the same: the writer may wait for its room.
    if (!peek(at, frame) && at != read_) release(at - read_);
    return caught_up();
  }
  into.reserve(most, record_bytes);
  std::size_t streams = 0;
  while (streams < most && peek(at, frame)) {
    // Padding before the first is released at once, as take() does, so
    // that a corrupt first record is named at its own cursor.
    if (streams == 0 && at != read_) release(at - read_);
    try {
      codec::decode_append(frame.record, into);
    } catch (const codec::CorruptRecord& error) {
      if (streams == 0) refuse(error);
      break;  // refused by the next take, the streams before it returned first
    }
    into.sequences.back() = sequence_at(frame.record.data(), control_);
    at += frame.bytes;
    ++streams;
  }
  if (streams == 0) return caught_up();
  held_ = at - read_;
  held_streams_ = streams;
  return true;
}

Waited RingReader::await_stream(std::chrono::steady_clock::time_point until,
                                const std::atomic<bool>* give_up) {
  if (refresh_published()) return Waited::ready;
  return wait_until([this] { return refresh_published(); }, place_.sleeping, before_sleep_, until,
                    give_up, &control_.readers_sleeping, bit_);
}

LiveRingReader::LiveRingReader(layout::RingControl& control, layout::LiveTable& table,
                               unsigned index, std::span<const std::byte> ring, std::string name,
                               Start start, std::function<void()> before_sleep)
    : control_(control),
      place_(table.places[index]),
      bit_(1U << (layout::kFirstLiveSleepBit + index)),
      ring_(ring),
      capacity_(checked_capacity(ring.size())),
      name_(std::move(name)),
      before_sleep_(std::move(before_sleep)),
      read_(0),
      cached_write_(0) {
  find_oldest_held();
  if (start == Start::newest) read_ = cached_write_;
  // Nothing held to read: every stream from the next one on is counted. A
  // stream written between the two loads is counted as missed by no one.
  if (read_ == cached_write_) {
    next_number_ = control.written.load(std::memory_order_acquire);
    numbered_ = true;
  }
}

void LiveRingReader::find_oldest_held() {
  // The writer may move both cursors between the loads: the pair counts
  // once `reclaimed` read again is unchanged.
  for (int round = 0; round < 1000; ++round) {
    read_ = control_.reclaimed.load(std::memory_order_acquire);
    cached_write_ = control_.write_cursor.load(std::memory_order_acquire);
    if (control_.reclaimed.load(std::memory_order_acquire) == read_ &&
        cursors_sound(read_, cached_write_, capacity_)) {
      return;
    }
  }
  throw cursors_contradict(name_, read_, cached_write_, capacity_);
}

bool LiveRingReader::refresh_published() {
  cached_write_ = control_.write_cursor.load(std::memory_order_seq_cst);
  if (cached_write_ < read_) throw cursors_contradict(name_, read_, cached_write_, capacity_);
  return cached_write_ != read_;
}

bool LiveRingReader::overwritten() const {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer takes no fences: a full read-modify-write orders the
  // same, at a cost only such a build pays.
  return control_.reclaimed.fetch_add(0, std::memory_order_seq_cst) > read_;
#else
  std::atomic_thread_fence(std::memory_order_acquire);
  return control_.reclaimed.load(std::memory_order_relaxed) > read_;
#endif
}

void LiveRingReader::catch_up() {
  const std::uint64_t oldest = control_.reclaimed.load(std::memory_order_acquire);
  if (oldest > read_) read_ = oldest;
}

void LiveRingReader::count(std::uint64_t sequence) {
  // A damaged record's 0 would count as nearly 2**64 missed; it is still a
  // stream taken, so the one after it is no gap.
  if (sequence == kNoSequence) {
    ++next_number_;
    return;
  }
  const std::uint64_t at = sequence - 1;
  if (numbered_ && at > next_number_) missed_ += at - next_number_;
  numbered_ = true;
  next_number_ = at + 1;
}

// The copy may read bytes the writer is writing: whatever it finds wrong
// is told only once the check after it shows the record was not written
// over. Nothing here may be taken for a data race by ThreadSanitizer's
// rules alone: the bytes are read as a sequence lock's are.
template <class Decode>
__attribute__((no_sanitize("thread"))) LiveRingReader::Copy LiveRingReader::copy_record(
    Decode decode, std::uint64_t& bytes, std::uint64_t& sequence) {
  try {
    const Frame frame = frame_at(ring_, read_, cached_write_, name_);
    bytes = frame.bytes;
    if (frame.padding) return overwritten() ? Copy::overwritten : Copy::padding;
    decode(frame.record);
    sequence = sequence_at(frame.record.data(), control_);
  } catch (const codec::CorruptRecord& error) {
    if (overwritten()) return Copy::overwritten;
    throw corrupt_record(name_, read_, error.what());
  } catch (const std::runtime_error&) {
    if (overwritten()) return Copy::overwritten;
    throw;
  }
  return overwritten() ? Copy::overwritten : Copy::stream;
}

bool LiveRingReader::take(Stream& into) {
  for (;;) {
    catch_up();
    // Moved on by catch_up(), the cursor may be past the cached write cursor.
    if (cached_write_ <= read_ && !refresh_published()) return false;
    std::uint64_t bytes = 0;
    std::uint64_t sequence = 0;
    const Copy copy = copy_record(
        [&](std::span<const std::byte> record) { stamp_ = codec::decode_into(record, into); },
        bytes, sequence);
    if (copy == Copy::overwritten) {
      into = Stream{};
      continue;
    }
    read_ += bytes;
    if (copy == Copy::padding) continue;
    stamp_.sequence = sequence;
    count(sequence);
    place_.read_cursor.store(read_, std::memory_order_relaxed);
    place_.taken.store(++taken_, std::memory_order_relaxed);
    place_.missed.store(missed_, std::memory_order_relaxed);
    return true;
  }
}

bool LiveRingReader::take_batch(StreamBatch& into, std::size_t most) {
  // One at a time, each checked after its copy: a record written over ends
  // the batch before it (the next take moves on), or, first, is skipped.
  std::size_t streams = 0;
  while (streams < most) {
    catch_up();
    if (cached_write_ <= read_ && !refresh_published()) break;
    std::uint64_t bytes = 0;
    std::uint64_t sequence = 0;
    const std::size_t before = into.size();
    const Copy copy =
        copy_record([&](std::span<const std::byte> record) { codec::decode_append(record, into); },
                    bytes, sequence);
    if (copy == Copy::overwritten) {
      into.truncate(before);
      if (streams > 0) break;
      continue;
    }
    read_ += bytes;
    if (copy == Copy::stream) {
      into.sequences.back() = sequence;
      count(sequence);
      ++streams;
    }
  }
  if (streams == 0) return false;
  taken_ += streams;
  place_.read_cursor.store(read_, std::memory_order_relaxed);
  place_.taken.store(taken_, std::memory_order_relaxed);
  place_.missed.store(missed_, std::memory_order_relaxed);
  return true;
}

Waited LiveRingReader::await_stream(std::chrono::steady_clock::time_point until,
                                    const std::atomic<bool>* give_up) {
  catch_up();
  if (refresh_published()) return Waited::ready;
  return wait_until([this] { return refresh_published(); }, place_.sleeping, before_sleep_, until,
                    give_up, &control_.readers_sleeping, bit_);
}

}  // namespace telvane::shm
