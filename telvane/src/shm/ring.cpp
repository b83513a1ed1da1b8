#include "ring.hpp"

#include <sched.h>

#include <chrono>
#include <utility>

#include "../codec.hpp"
#include "futex.hpp"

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

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// Waits until ready() holds: a brief spin, then sleeps on `sleeping`, which
// the other side clears before it wakes the sleeper; before_sleep() runs
// before every sleep. Between setting `sleeping` and the last look at the
// cursor, the sleeper orders itself against the publisher (see
// detail::publish), so one of the two always sees the other and no wake-up
// is lost.
template <class Ready>
void wait_until(Ready ready, std::atomic<std::uint32_t>& sleeping,
                const std::function<void()>& before_sleep) {
  const auto start = std::chrono::steady_clock::now();
  for (unsigned round = 1;; ++round) {
    if (ready()) return;
    cpu_relax();
    if (round % 16 == 0 && std::chrono::steady_clock::now() - start >= kPollTime) break;
  }
  while (std::chrono::steady_clock::now() - start < kSpinTime) {
    if (ready()) return;
    ::sched_yield();
  }
  for (;;) {
    sleeping.store(1, std::memory_order_seq_cst);
    barrier_all_processes();
    if (ready()) break;
    if (before_sleep) before_sleep();
    futex_wait(sleeping, 1, kSleepTimeout);
  }
  sleeping.store(0, std::memory_order_relaxed);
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

}  // namespace

bool cursors_sound(std::uint64_t read, std::uint64_t write, std::uint64_t capacity) {
  return read <= write && write - read <= capacity && read % layout::kRecordAlign == 0 &&
         write % layout::kRecordAlign == 0;
}

std::runtime_error corrupt_record(std::string_view name, std::uint64_t cursor,
                                  std::string_view cause) {
  return std::runtime_error(channel_message(
      name, "corrupt record at cursor " + std::to_string(cursor) + ": " + std::string{cause}));
}

void refuse_frame(std::uint32_t length, std::uint64_t read, std::string_view name) {
  throw corrupt_record(name, read,
                       "its length of " + std::to_string(length) +
                           " bytes runs past the published data or the ring");
}

RingWriter::RingWriter(layout::RingControl& control, std::span<std::byte> ring, std::string name,
                       std::function<void()> before_sleep)
    : control_(control),
      ring_(ring),
      capacity_(checked_capacity(ring.size())),
      name_(std::move(name)),
      before_sleep_(std::move(before_sleep)),
      light_(light_publication()),
      write_(control.write_cursor.load(std::memory_order_acquire)),
      cached_read_(load_read_cursor()) {}

std::uint64_t RingWriter::load_read_cursor() const {
  const std::uint64_t read = control_.read_cursor.load(std::memory_order_seq_cst);
  if (!cursors_sound(read, write_, capacity_)) {
    throw cursors_contradict(name_, read, write_, capacity_);
  }
  return read;
}

bool RingWriter::refresh_room() {
  cached_read_ = load_read_cursor();
  return has_room();
}

void RingWriter::refuse(const StreamView& stream) const {
  throw std::invalid_argument(channel_message(
      name_, "a stream of " + std::to_string(stream.data.size()) + " values and " +
                 std::to_string(stream.text.size()) + " text bytes does not fit its capacity of " +
                 std::to_string(capacity_) + " bytes"));
}

void RingWriter::await_room() {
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
        cached_read_ = load_read_cursor();
        if (free_room() >= ahead) return;
        cpu_relax();
      }
    } while (std::chrono::steady_clock::now() - start < kPollTime);
  }
  if (refresh_room()) return;
  wait_until([this] { return refresh_room(); }, control_.sender_sleeping, before_sleep_);
}

RingReader::RingReader(layout::RingControl& control, std::span<const std::byte> ring,
                       std::string name, std::function<void()> before_sleep)
    : control_(control),
      ring_(ring),
      capacity_(checked_capacity(ring.size())),
      name_(std::move(name)),
      before_sleep_(std::move(before_sleep)),
      light_(light_publication()),
      read_(control.read_cursor.load(std::memory_order_acquire)),
      cached_write_(load_write_cursor()) {}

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

void RingReader::await_stream() {
  if (refresh_published()) return;
  wait_until([this] { return refresh_published(); }, control_.reader_sleeping, before_sleep_);
}

}  // namespace telvane::shm
