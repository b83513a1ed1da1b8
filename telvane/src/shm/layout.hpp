// The memory layout of a shared-memory channel file, stated once.
//
//   offset 0                 ChannelHeader (kHeaderBytes), four cache lines:
//     line 0  identity, what an outbox feeds and whether the channel keeps
//             streams for readers, written once before the file gets its
//             name, the process id of the attached sender, and which
//             reader places are attached
//     line 1  write cursor, the streams written and how far   } RingControl,
//             the sender reclaimed, stored by the sender only } the part of
//     line 2  the set of registered readers, and where the   } the header a
//             oldest kept stream starts when there is none   }
//     line 3  the sleep words: which readers sleep, and the  } ring needs
//             sender's futex word
//   offset kHeaderBytes      the ring: capacity bytes, a power of two
//   offset kHeaderBytes + capacity
//                            ReaderTable (kTableBytes): kMaxReaders places
//                            of two cache lines each, one per reader
//   offset kHeaderBytes + capacity + kTableBytes
//                            LiveTable (kLiveTableBytes): kMaxLiveReaders
//                            places of one cache line each, one per live
//                            reader attached
//   offset kHeaderBytes + capacity + kTableBytes + kLiveTableBytes
//                            DescriptionArea (kDescriptionAreaBytes): the
//                            channel's descriptions (below)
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
// growing, without moving a byte of its streams; a file of version 2 gains
// the live table the same way, and a file of version 3 the description
// area; its stream records, plain ones, a reader of this version reads as
// they are.
//
// Live readers. A live reader is registered nowhere and holds nothing back:
// it reads records in place while the sender may write over them. Before
// the sender writes into bytes that held older records, it stores
// `reclaimed`, a record boundary no earlier than the end of every old
// record it is about to overwrite, then issues a release fence; only then
// does it write. A live reader copies a record (the copy may be torn),
// issues an acquire fence and loads `reclaimed` again: if it is still no
// later than the record's start, no byte of the record was overwritten
// before that load could see it, for any write the copy saw comes after a
// store of `reclaimed` past the record, which the fences make visible to
// the load (the sequence lock's argument). Otherwise the copy is dropped,
// never called corrupt, and the reader goes on at `reclaimed`, the oldest
// record still held. The sender moves `reclaimed` to the first record at
// or after the next multiple of a sixteenth of the ring at or past what
// the next write needs (it notes those records as it writes them, so it
// moves once per sixteenth without reading old records back), never past
// the slowest keeping reader's cursor nor the newest record: a live reader
// loses only records that are about to be written over.
//
// Time and sequence: the sender writes stamped stream records (codec.hpp):
// each holds the wall clock when it was sent and its sequence, the
// channel's count of streams up to it, which is `written` + 1 as it
// writes it; `written` lives in the file, so the count goes on without a
// gap across senders. The sender also stores the newest stream's time in
// `newest_time`, for info to show without walking the ring.
//
// Descriptions: a channel may be described by a small JSON document
// (kMaxDescriptionBytes at most). Each one set gets the next counter from
// 1, kept in `current`, and goes into slot counter % kDescriptionSlots;
// every stamped record holds, in the codec's reserved word, the counter of
// the description in force when it was written (0 for none). So the last
// kDescriptionSlots descriptions are kept, and a new one is refused while
// the oldest stream the channel keeps refers to the one it would replace.
// A slot is written as a sequence lock: its counter set to 0, the text and
// its length written, then the counter stored (release) and `current`
// after it; a reader copies the text and checks the counter again. Setting
// one takes the layout lock, so that setters do not meet.
//
// How many streams a live reader missed: the jump in the sequence between
// two streams it took. A ring converted from version 3 may still hold
// plain records, which kept the low 32 bits of their number (sequence - 1)
// in the codec's reserved word: a reader that finds number n (mod 2^32)
// after loading `written` = T knows the sequence T - ((T - n) mod 2^32) + 1,
// since T is past it by less than a ring of streams. Their time is unknown.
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
inline constexpr std::uint32_t kVersion = 4;
// Plain stream records, numbered in the reserved word; converted on attach.
inline constexpr std::uint32_t kVersion3 = 3;
// The table of keeping readers, no live table; converted on attach.
inline constexpr std::uint32_t kVersion2 = 2;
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
// Live readers attached at once; their sleep bits follow the keeping
// readers' in the one word the sender looks at.
inline constexpr unsigned kMaxLiveReaders = 16;
inline constexpr unsigned kFirstLiveSleepBit = kMaxReaders;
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
  // The sender's line: its cursor, the streams it published, and the
  // boundary below which it may write over records (see above).
  alignas(kCacheLine) std::atomic<std::uint64_t> write_cursor;
  std::atomic<std::uint64_t> written;
  std::atomic<std::uint64_t> reclaimed;
  // The newest stream's time, ns since the epoch; 0 before the first
  // stamped stream.
  std::atomic<std::int64_t> newest_time;

  // Where a reader that registers while no other is registered starts: 0
  // on a new channel, the write cursor once the last reader is removed.
  // Version 1 kept its one reader's cursor in this word.
  alignas(kCacheLine) std::atomic<std::uint64_t> kept_from;
  // The set of registered places and its generation (kPlaceBits).
  std::atomic<std::uint64_t> registered;

  // Bit i set: reader i is about to sleep or sleeps on its place's word;
  // bit kFirstLiveSleepBit + i, live place i. The sender reads this one
  // word after each stream.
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

// One live reader's place, for as long as it is attached (the lock on its
// first byte tells): what info shows, and its futex word.
struct LivePlace {
  alignas(kCacheLine) char name[kMaxReaderNameBytes];  // as in ReaderPlace
  std::atomic<std::int32_t> pid;
  std::atomic<std::uint32_t> sleeping;
  std::atomic<std::uint64_t> read_cursor;
  std::atomic<std::uint64_t> taken;
  std::atomic<std::uint64_t> missed;
};

struct LiveTable {
  LivePlace places[kMaxLiveReaders];
};

inline constexpr unsigned kDescriptionSlots = 4;
inline constexpr std::size_t kMaxDescriptionBytes = telvane::kMaxDescriptionBytes;

struct DescriptionSlot {
  alignas(kCacheLine) std::atomic<std::uint32_t> counter;  // 0 while written
  std::atomic<std::uint32_t> bytes;
  alignas(kCacheLine) char text[kMaxDescriptionBytes];
};

struct DescriptionArea {
  alignas(kCacheLine) std::atomic<std::uint32_t> current;  // 0: never described
  DescriptionSlot slots[kDescriptionSlots];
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
  // kKeepsForReaders, or kKeepsNone for a channel whose oldest streams make
  // room for new ones, for live readers only. Version 2 held 0 here.
  std::uint32_t keeps;

  // Lines 1 to 3.
  RingControl ring;
};

inline constexpr std::size_t kHeaderBytes = 4 * kCacheLine;
inline constexpr std::size_t kPlaceBytes = 2 * kCacheLine;
inline constexpr std::size_t kTableBytes = kMaxReaders * kPlaceBytes;
inline constexpr std::size_t kLiveTableBytes = kMaxLiveReaders * kCacheLine;
inline constexpr std::size_t kDescriptionAreaBytes =
    kCacheLine + kDescriptionSlots * (kCacheLine + kMaxDescriptionBytes);

inline constexpr std::uint32_t kKeepsForReaders = 0;
inline constexpr std::uint32_t kKeepsNone = 1;

// The whole file, where the tables start in it, and a file of version 2.
constexpr std::uint64_t table_offset(std::uint64_t capacity) { return kHeaderBytes + capacity; }
constexpr std::uint64_t live_table_offset(std::uint64_t capacity) {
  return table_offset(capacity) + kTableBytes;
}
constexpr std::uint64_t description_offset(std::uint64_t capacity) {
  return live_table_offset(capacity) + kLiveTableBytes;
}
constexpr std::uint64_t file_bytes(std::uint64_t capacity) {
  return description_offset(capacity) + kDescriptionAreaBytes;
}
constexpr std::uint64_t version3_file_bytes(std::uint64_t capacity) {
  return description_offset(capacity);
}
constexpr std::uint64_t version2_file_bytes(std::uint64_t capacity) {
  return table_offset(capacity) + kTableBytes;
}
// The byte whose lock a reader holds while attached to place index.
constexpr std::uint64_t place_lock_byte(std::uint64_t capacity, unsigned index) {
  return table_offset(capacity) + index * kPlaceBytes;
}
// The byte whose lock a live reader holds while attached to live place index.
constexpr std::uint64_t live_lock_byte(std::uint64_t capacity, unsigned index) {
  return live_table_offset(capacity) + index * kCacheLine;
}

static_assert(offsetof(ChannelHeader, magic) == 0);
static_assert(offsetof(ChannelHeader, version) == 8);
static_assert(offsetof(ChannelHeader, header_bytes) == 12);
static_assert(offsetof(ChannelHeader, capacity) == 16);
static_assert(offsetof(ChannelHeader, sender_pid) == 24);
static_assert(offsetof(ChannelHeader, readers_attached) == 28);
static_assert(offsetof(ChannelHeader, identity) == 32);
static_assert(offsetof(ChannelHeader, feeds) == 40);
static_assert(offsetof(ChannelHeader, keeps) == 48);
static_assert(offsetof(ChannelHeader, ring) == 1 * kCacheLine);
static_assert(offsetof(RingControl, write_cursor) == 0 * kCacheLine);
static_assert(offsetof(RingControl, written) == 8);
static_assert(offsetof(RingControl, reclaimed) == 16);
static_assert(offsetof(RingControl, newest_time) == 24);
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
static_assert(offsetof(LivePlace, pid) == kMaxReaderNameBytes);
static_assert(offsetof(LivePlace, read_cursor) == kMaxReaderNameBytes + 8);
static_assert(sizeof(LivePlace) == kCacheLine);
static_assert(sizeof(LiveTable) == kLiveTableBytes);
static_assert(sizeof(DescriptionArea) == kDescriptionAreaBytes);
static_assert(kFirstLiveSleepBit + kMaxLiveReaders <= 32);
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
