// The layouts of the files a network channel keeps on this machine, stated
// once (the outbox is a shared-memory channel file: shm/layout.hpp).
//
// Every state file (a reader's state, the sender's log) is kStateBytes:
//
//   offset 0                header copy 0, kCopyWords words (HeaderWord)
//   offset 512              header copy 1
//   offset kSideOffset      the owner's side words, kSideWords of them
//                           (zero in a file of an earlier release)
//   offset kWordsOffset     the owner's words, kWords of them
//
// A header copy: magic, version above kind, generation, identity, the
// binding's stream and outbox, and a check (FNV-1a of the words before it,
// never 0; 0 while the copy is being written). The copies are written in
// turn under a growing generation; the sound one of the higher generation
// counts.
//
// A reader's words (ReaderWord): its position (the message's sequence
// above kIndexBits bits of the stream's index in it); a note on the message
// in hand (its sequence, stored last; its streams; kNumberedMark when the
// next word is its first stream's channel sequence: an earlier release
// kept an outbox there, and its ordinal in the next); from kTakenWord on, the messages taken last,
// a sequence and a fingerprint each, in the slot of the sequence modulo kTakenKept (all zero in a
// file of an earlier release: none kept).
//
// The sender's log words: two mark slots of kMarkWords (where the records
// the server stored end: cursor, channel sequence there, sequence, check) written in turn,
// then kSentSlots entries of kEntryWords (begin, end, sequence, published,
// server, nonce, check), one per stream sequence modulo kSentSlots. Every
// slot ends with a check over its other words, so that a slot whose writing
// a kill cut off is never believed. The side word of the same index holds
// the channel sequence the entry's first stream went with; after the
// entries, kTagWords words hold a 32-bit tag per slot (slot i in the low
// half of word i/2 for even i, the high half for odd), over the slot's
// check and its side word, both written before the slot's check. An
// earlier release writes entries, not side words or tags: an entry's
// check is over its six words alone, and a side word whose tag does not
// match its slot's check counts as 0 (the entry carries no numbers).
//
// All words are native-endian 64-bit, each stored whole (std::atomic_ref).
#pragma once

#include <cstddef>
#include <cstdint>

namespace telvane::nats {

inline constexpr std::size_t kStateBytes = 4096;

// What a state file holds, recorded in its header.
inline constexpr std::uint32_t kReaderStateKind = 1;
inline constexpr std::uint32_t kSentLogKind = 2;

inline constexpr std::uint64_t kStateMagic =
    0x54415453564c4554;  // the bytes "TELVSTAT", little-endian
inline constexpr std::uint32_t kStateVersion = 1;

// Where the header's two copies begin, and the owner's words.
inline constexpr std::size_t kCopyOffsets[2] = {0, 512};
inline constexpr std::size_t kWordsOffset = 1024;
inline constexpr std::size_t kWords = (kStateBytes - kWordsOffset) / sizeof(std::uint64_t);

// A header copy, in words.
enum HeaderWord : std::size_t {
  kMagicWord,
  kVersionWord,  // the version above the kind
  kGenerationWord,
  kIdentityWord,
  kStreamWord,
  kOutboxWord,
  kCheckWord = 7,
  kCopyWords
};
static_assert(kCopyOffsets[1] >= kCopyWords * sizeof(std::uint64_t));
static_assert(kWordsOffset >= kCopyOffsets[1] + kCopyWords * sizeof(std::uint64_t));
inline constexpr std::size_t kSideOffset = kCopyOffsets[1] + kCopyWords * sizeof(std::uint64_t);
inline constexpr std::size_t kSideWords = (kWordsOffset - kSideOffset) / sizeof(std::uint64_t);

// A reader's words.
enum ReaderWord : std::size_t {
  kPositionWord,
  kNoteSequenceWord,
  kNoteStreamsWord,
  kNumberingWord,
  kFirstNumberWord,
  kTakenWord = 8
};
inline constexpr unsigned kIndexBits = 20;
inline constexpr std::uint64_t kNumberedMark = 0x44455245424d554e;  // the bytes "NUMBERED"
// More than a sender's log holds in flight.
inline constexpr std::size_t kTakenKept = 128;
static_assert(kTakenWord + 2 * kTakenKept <= kWords);

// The sender's log's words.
inline constexpr std::uint64_t kSentSlots = 48;  // more than the forwarder keeps in flight
inline constexpr std::size_t kMarkWords = 4;
inline constexpr std::size_t kMarkAt = 0;
inline constexpr std::size_t kEntryWords = 7;
inline constexpr std::size_t kEntriesAt = kMarkAt + 2 * kMarkWords;
inline constexpr std::size_t kLogWords = kEntriesAt + kSentSlots * kEntryWords;
inline constexpr std::size_t kTagsAt = kLogWords;
inline constexpr std::size_t kTagWords = (kSentSlots + 1) / 2;
static_assert(kTagsAt + kTagWords <= kWords);
static_assert(kSentSlots <= kSideWords);
static_assert(kTakenKept > kSentSlots);

}  // namespace telvane::nats
