// The memory layout of a shared-memory channel file, stated once.
//
//   offset 0                 ChannelHeader (kHeaderBytes), four cache lines:
//     line 0  identity and what an outbox feeds, written once before the
//             file gets its name, the process id of the attached sender,
//             and which reader places are attached
//     line 1  write cursor, stored by the sender only        } RingControl,
//     line 2  the set of registered readers, and where the   } the part of
//             oldest kept stream starts when there is none   } the header a
//     line 3  the sleep words: which readers sleep, and the  } ring needs
//             sender's futex word
//   offset kHeaderBytes      the ring: capacity bytes, a power of two
//   offset kHeaderBytes + capacity
//                            ReaderTable (kTableBytes): kMaxReaders places
//                            of two cache lines each, one per reader
//
// Both cursors count bytes since the channel was made and never wrap; a
// cursor's place in the ring is cursor & (capacity - 1). The ring holds
// records back to back, each starting on a kRecordAlign boundary: stream
// records as the codec writes them (codec.hpp), and padding records. Every
// record begins with the codec's record header (length, type).
//
// A record never wraps: when it does not fit before the end of the ring, the
// sender fills the rest with one padding record (type kPaddingType, length
// the bytes it fills) and starts again at offset 0. A record becomes visible
// to the readers only when the sender stores the write cursor past it; each
// registered reader frees it by storing its own read cursor past it, and
// the sender reuses the bytes only once every registered reader has.
//
// The table sits after the ring so that a file of version 1 (the same
// header and ring, one reader whose cursor was on line 2) gains it by
// growing, without moving a byte of its streams.
//
// Locks (open-file-description locks on single bytes of the file, which the
// kernel drops when their holder dies): byte kLayoutLockByte while the
// table's set changes or the file is converted, byte kSenderLockByte by the
// attached sender, and for each reader place the file's first byte of that
// place. Version 1 files locked kVersion1ReaderLockByte for their reader.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "../codec.hpp"
#include "../names.hpp"

namespace telvane::shm::layout {

inline constexpr std::uint64_t kMagic = 0x314c4e4e48435654;  // "TVCHNNL1"
inline constexpr std::uint32_t kVersion = 2;
// One reader, its cursor on line 2, no table; converted on attach.
inline constexpr std::uint32_t kVersion1 = 1;
inline constexpr std::size_t kCacheLine = 64;

inline constexpr std::uint64_t kMinCapacity = 256;
inline constexpr std::uint64_t kMaxCapacity = std::uint64_t{1} << 30;
// The ring of a network sender's outbox: 1 MiB holds about 8,700 ten-value
// streams while the server is away, and a busy ring stays within the caches.
inline constexpr std::uint64_t kDefaultCapacity = std::uint64_t{1} << 20;
// A channel's ring unless its address asks for another size: 16 MiB holds
// about 140,000 ten-value streams, 14 s of 10,000 a second, so that a
// reader may fall that far behind an instrument without holding it.
inline constexpr std::uint64_t kDefaultChannelCapacity = std::uint64_t{1} << 24;

inline constexpr unsigned kMaxReaders = 16;
inline constexpr std::size_t kMaxReaderNameBytes = telvane::kMaxReaderNameBytes;

// The registered word: bit i is place i, the bits above count changes of
// the set, so that a sender that reads it twice around the cursors knows
// the set did not change (nor change and change back) in between.
inline constexpr std::uint64_t kPlaceBits = (std::uint64_t{1} << kMaxReaders) - 1;
inline constexpr std::uint64_t kGenerationStep = std::uint64_t{1} << kMaxReaders;

inline constexpr std::int64_t kLayoutLockByte = 0;
inline constexpr std::int64_t kSenderLockByte = 1;
inline constexpr std::int64_t kVersion1ReaderLockByte = 2;

// The part of the header that the ends of a ring share.
struct RingControl {
  // The sender's cursor, on a line of its own.
  alignas(kCacheLine) std::atomic<std::uint64_t> write_cursor;

  // Where a reader that registers while no other is registered starts: 0
  // on a new channel, the write cursor once the last reader is removed.
  // Version 1 kept its one reader's cursor in this word.
  alignas(kCacheLine) std::atomic<std::uint64_t> kept_from;
  // The set of registered places and its generation (kPlaceBits).
  std::atomic<std::uint64_t> registered;

  // Bit i set: reader i is about to sleep or sleeps on its place's word.
  // The sender reads this one word after each stream.
  alignas(kCacheLine) std::atomic<std::uint32_t> readers_sleeping;
  // Set to 1 by the sender before it sleeps; a reader clears it and wakes
  // it. Futexes take 32-bit words.
  std::atomic<std::uint32_t> sender_sleeping;
};

// One reader's place.
struct ReaderPlace {
  // Line 0: who. The name is NUL-padded, not NUL-terminated at 32 bytes;
  // empty for the default reader.
  alignas(kCacheLine) char name[kMaxReaderNameBytes];
  std::atomic<std::int32_t> pid;  // of the attached process, 0 when none
  // The reader's futex word: 1 while it sleeps or is about to.
  std::atomic<std::uint32_t> sleeping;

  // Line 1: the reader's cursor, stored by that reader only, on a line of
  // its own, the streams it took since it registered, and when it last
  // took one (nanoseconds since the epoch, to within 64 streams; 0 for
  // never), so that a reader that is gone can be told apart from one that
  // is slow. Files made before it hold 0 here, read as never.
  alignas(kCacheLine) std::atomic<std::uint64_t> read_cursor;
  std::atomic<std::uint64_t> taken;
  std::atomic<std::uint64_t> last_taken;
};

struct ReaderTable {
  ReaderPlace places[kMaxReaders];
};

struct ChannelHeader {
  // Line 0: identity and attachments.
  std::uint64_t magic;
  std::uint32_t version;
  std::uint32_t header_bytes;
  std::uint64_t capacity;
  std::atomic<std::int32_t> sender_pid;
  // Bit i: place i is attached, as its reader said (the lock is what really
  // tells). Version 1 kept its reader's process id here.
  std::atomic<std::uint32_t> readers_attached;
  // A random number made with the file, never 0: what tells this channel
  // from any other, e.g. in the message ids a network sender's outbox gives
  // its streams. Files of an older make hold 0 here.
  std::uint64_t identity;
  // 0 for a channel. For the outbox of a network channel, a fingerprint of
  // the name of the server-side stream it feeds (never 0), so that an outbox
  // is never taken for a channel, nor forwarded to another stream.
  std::uint64_t feeds;

  // Lines 1 to 3.
  RingControl ring;
};

inline constexpr std::size_t kHeaderBytes = 4 * kCacheLine;
inline constexpr std::size_t kPlaceBytes = 2 * kCacheLine;
inline constexpr std::size_t kTableBytes = kMaxReaders * kPlaceBytes;

// The whole file, and where the table starts in it.
constexpr std::uint64_t table_offset(std::uint64_t capacity) { return kHeaderBytes + capacity; }
constexpr std::uint64_t file_bytes(std::uint64_t capacity) {
  return table_offset(capacity) + kTableBytes;
}
// The byte whose lock a reader holds while attached to place index.
constexpr std::uint64_t place_lock_byte(std::uint64_t capacity, unsigned index) {
  return table_offset(capacity) + index * kPlaceBytes;
}

static_assert(offsetof(ChannelHeader, magic) == 0);
static_assert(offsetof(ChannelHeader, version) == 8);
static_assert(offsetof(ChannelHeader, header_bytes) == 12);
static_assert(offsetof(ChannelHeader, capacity) == 16);
static_assert(offsetof(ChannelHeader, sender_pid) == 24);
static_assert(offsetof(ChannelHeader, readers_attached) == 28);
static_assert(offsetof(ChannelHeader, identity) == 32);
static_assert(offsetof(ChannelHeader, feeds) == 40);
static_assert(offsetof(ChannelHeader, ring) == 1 * kCacheLine);
static_assert(offsetof(RingControl, write_cursor) == 0 * kCacheLine);
static_assert(offsetof(RingControl, kept_from) == 1 * kCacheLine);
static_assert(offsetof(RingControl, registered) == 1 * kCacheLine + 8);
static_assert(offsetof(RingControl, readers_sleeping) == 2 * kCacheLine);
static_assert(offsetof(RingControl, sender_sleeping) == 2 * kCacheLine + 4);
static_assert(sizeof(RingControl) == 3 * kCacheLine);
static_assert(sizeof(ChannelHeader) == kHeaderBytes);
static_assert(offsetof(ReaderPlace, name) == 0);
static_assert(offsetof(ReaderPlace, pid) == kMaxReaderNameBytes);
static_assert(offsetof(ReaderPlace, sleeping) == kMaxReaderNameBytes + 4);
static_assert(offsetof(ReaderPlace, read_cursor) == kCacheLine);
static_assert(offsetof(ReaderPlace, taken) == kCacheLine + 8);
static_assert(offsetof(ReaderPlace, last_taken) == kCacheLine + 16);
static_assert(sizeof(ReaderPlace) == kPlaceBytes);
static_assert(sizeof(ReaderTable) == kTableBytes);
// The sleep mask holds a bit per place.
static_assert(kMaxReaders <= 32);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<std::uint64_t>) == 8);
static_assert(sizeof(std::atomic<std::uint32_t>) == 4);

inline constexpr std::uint32_t kPaddingType = 1;
static_assert(kPaddingType != codec::kStreamType);

inline constexpr std::size_t kRecordAlign = 8;

constexpr std::uint64_t align_up(std::uint64_t n) {
  return (n + kRecordAlign - 1) & ~std::uint64_t{kRecordAlign - 1};
}

// The largest stream fits the default ring.
static_assert(align_up(codec::kMaxRecordLength) <= kDefaultCapacity);

}  // namespace telvane::shm::layout
