// The memory layout of a shared-memory channel file, stated once.
//
//   offset 0                 ChannelHeader (kHeaderBytes), four cache lines:
//     line 0  identity and what an outbox feeds, written once before the
//             file gets its name, and the process ids of the attached
//             sender and reader
//     line 1  write cursor, stored by the sender only        } RingControl,
//     line 2  read cursor, stored by the reader only         } all a ring
//     line 3  the two futex words on which a side sleeps     } needs
//   offset kHeaderBytes      the ring: capacity bytes, a power of two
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
// to the reader only when the sender stores the write cursor past it; the
// reader frees it by storing the read cursor.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "../codec.hpp"

namespace telvane::shm::layout {

inline constexpr std::uint64_t kMagic = 0x314c4e4e48435654;  // "TVCHNNL1"
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kCacheLine = 64;

inline constexpr std::uint64_t kMinCapacity = 256;
inline constexpr std::uint64_t kMaxCapacity = std::uint64_t{1} << 30;
// 1 MiB holds about 8,700 ten-value streams, enough to keep a sender going
// for a while without a reader, while a busy ring stays within the caches.
inline constexpr std::uint64_t kDefaultCapacity = std::uint64_t{1} << 20;

// The part of the header that the two ends of a ring share.
struct RingControl {
  // The sender's cursor, on a line of its own.
  alignas(kCacheLine) std::atomic<std::uint64_t> write_cursor;

  // The reader's cursor.
  alignas(kCacheLine) std::atomic<std::uint64_t> read_cursor;

  // A side sets its word to 1 before it sleeps on it; the other side clears
  // it and wakes the sleeper. Futexes take 32-bit words.
  alignas(kCacheLine) std::atomic<std::uint32_t> reader_sleeping;
  std::atomic<std::uint32_t> sender_sleeping;
};

struct ChannelHeader {
  // Line 0: identity and attachments.
  std::uint64_t magic;
  std::uint32_t version;
  std::uint32_t header_bytes;
  std::uint64_t capacity;
  std::atomic<std::int32_t> sender_pid;
  std::atomic<std::int32_t> reader_pid;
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

static_assert(offsetof(ChannelHeader, magic) == 0);
static_assert(offsetof(ChannelHeader, version) == 8);
static_assert(offsetof(ChannelHeader, header_bytes) == 12);
static_assert(offsetof(ChannelHeader, capacity) == 16);
static_assert(offsetof(ChannelHeader, sender_pid) == 24);
static_assert(offsetof(ChannelHeader, reader_pid) == 28);
static_assert(offsetof(ChannelHeader, identity) == 32);
static_assert(offsetof(ChannelHeader, feeds) == 40);
static_assert(offsetof(ChannelHeader, ring) == 1 * kCacheLine);
static_assert(offsetof(RingControl, write_cursor) == 0 * kCacheLine);
static_assert(offsetof(RingControl, read_cursor) == 1 * kCacheLine);
static_assert(offsetof(RingControl, reader_sleeping) == 2 * kCacheLine);
static_assert(offsetof(RingControl, sender_sleeping) == 2 * kCacheLine + 4);
static_assert(sizeof(RingControl) == 3 * kCacheLine);
static_assert(sizeof(ChannelHeader) == kHeaderBytes);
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
