#include "sent_log.hpp"

#include <algorithm>
#include <atomic>
#include <initializer_list>

#include "fnv1a.hpp"

namespace telvane::nats {

namespace {

std::uint64_t check_of(std::initializer_list<std::uint64_t> words) {
  // FNV's constants over whole words, mixed down: cheaper than bytes for
  // a check written with every message.
  std::uint64_t hash = kFnvOffset;
  for (const std::uint64_t word : words) {
    hash = (hash ^ word) * kFnvPrime;
    hash ^= hash >> 29;
  }
  return hash | 1;  // never 0, so that a zeroed slot fails it
}

std::uint64_t load(const std::uint64_t& word) {
  return std::atomic_ref<const std::uint64_t>{word}.load(std::memory_order_relaxed);
}

void store(std::uint64_t& word, std::uint64_t value) {
  std::atomic_ref<std::uint64_t>{word}.store(value, std::memory_order_relaxed);
}

// An entry's check, over its slot's six words: as an earlier release
// writes and reads it, so that either release knows the other's entries.
std::uint64_t entry_check(const SentLog::Entry& entry) {
  return check_of({entry.begin, entry.end, entry.sequence,
                   static_cast<std::uint64_t>(entry.published_ns), entry.server, entry.nonce});
}

// The tag that vouches for a slot's side word. An earlier release writes
// entries but neither side words nor tags: over such an entry the stale
// tag was of another check, and the stale side word is not believed.
std::uint32_t side_tag(std::uint64_t check, std::uint64_t channel_sequence) {
  return static_cast<std::uint32_t>(check_of({check, channel_sequence}));  // odd, never 0
}

}  // namespace

std::uint32_t SentLog::tag(std::size_t index) const {
  const std::uint64_t word = load(words_[kTagsAt + index / 2]);
  return static_cast<std::uint32_t>(index % 2 == 0 ? word : word >> 32);
}

void SentLog::set_tag(std::size_t index, std::uint32_t tag) {
  // Only the sender holding the outbox's lock writes: no other store races.
  std::uint64_t& word = words_[kTagsAt + index / 2];
  const std::uint64_t kept =
      index % 2 == 0 ? load(word) & 0xffffffff00000000 : load(word) & 0xffffffff;
  store(word, kept | (index % 2 == 0 ? std::uint64_t{tag} : std::uint64_t{tag} << 32));
}

SentLog::SentLog(const Address& address, std::uint64_t outbox_identity)
    : file_(address, sent_log_path(address), "the sender's log", kSentLogKind),
      words_(file_.words().data()),
      channel_sequences_(file_.side_words().data()) {
  if (file_.binding().outbox != outbox_identity) {
    clear();
    file_.bind({0, outbox_identity});
  }
}

void SentLog::clear() {
  for (std::size_t word = 0; word < kTagsAt + kTagWords; ++word) store(words_[word], 0);
  for (std::size_t i = 0; i < kSentSlots; ++i) store(channel_sequences_[i], 0);
}

void SentLog::bind(std::uint64_t stream_identity) {
  if (stream() == stream_identity) return;
  clear();
  file_.bind({stream_identity, file_.binding().outbox});
}

std::uint64_t* SentLog::slot(std::size_t index) const {
  return words_ + kEntriesAt + index * kEntryWords;
}

void SentLog::write(std::size_t index, const Entry& entry) {
  std::uint64_t* words = slot(index);
  store(words[6], 0);
  store(words[0], entry.begin);
  store(words[1], entry.end);
  store(words[2], entry.sequence);
  store(words[3], static_cast<std::uint64_t>(entry.published_ns));
  store(words[4], entry.server);
  store(words[5], entry.nonce);
  const std::uint64_t check = entry_check(entry);
  store(channel_sequences_[index], entry.channel_sequence);
  set_tag(index, side_tag(check, entry.channel_sequence));
  store(words[6], check);
}

std::optional<SentLog::Entry> SentLog::read(std::size_t index) const {
  const std::uint64_t* words = slot(index);
  Entry entry{load(words[0]),
              load(words[1]),
              load(words[2]),
              static_cast<std::int64_t>(load(words[3])),
              load(words[4]),
              load(words[5]),
              0};
  const std::uint64_t check = load(words[6]);
  if (entry.sequence == 0 || entry.end <= entry.begin || check != entry_check(entry)) {
    return std::nullopt;
  }
  // A side word not vouched for: the entry is as an earlier release's.
  const std::uint64_t side = load(channel_sequences_[index]);
  if (tag(index) == side_tag(check, side)) entry.channel_sequence = side;
  return entry;
}

std::optional<SentLog::Entry> SentLog::record(const Entry& entry) {
  const std::size_t index = index_of(entry.sequence);
  std::optional<Entry> before = read(index);
  write(index, entry);
  return before;
}

void SentLog::withdraw(const Entry& entry, const std::optional<Entry>& before) {
  const std::size_t index = index_of(entry.sequence);
  if (before) {
    write(index, *before);
  } else {
    store(slot(index)[6], 0);
  }
}

void SentLog::forget_others_at(const Entry& entry) {
  for (std::size_t i = 0; i < kSentSlots; ++i) {
    const std::optional<Entry> held = read(i);
    if (held && held->begin == entry.begin &&
        (held->nonce != entry.nonce || held->end != entry.end)) {
      store(slot(i)[6], 0);
    }
  }
}

std::vector<SentLog::Entry> SentLog::entries() const {
  std::vector<Entry> found;
  for (std::size_t i = 0; i < kSentSlots; ++i) {
    const std::optional<Entry> entry = read(i);
    if (entry && index_of(entry->sequence) == i) found.push_back(*entry);
  }
  std::sort(found.begin(), found.end(),
            [](const Entry& a, const Entry& b) { return a.sequence < b.sequence; });
  return found;
}

void SentLog::mark(const Mark& mark) {
  // Into the slot that does not hold the latest mark, so that a kill while
  // writing leaves that one whole.
  const std::optional<Mark> latest = last_mark();
  std::size_t into = 0;
  if (latest && load(words_[kMarkAt]) == latest->cursor &&
      load(words_[kMarkAt + 3]) ==
          check_of({latest->cursor, latest->channel_sequence, latest->sequence})) {
    into = 1;
  }
  std::uint64_t* slot = words_ + kMarkAt + into * kMarkWords;
  store(slot[3], 0);
  store(slot[0], mark.cursor);
  store(slot[1], mark.channel_sequence);
  store(slot[2], mark.sequence);
  store(slot[3], check_of({mark.cursor, mark.channel_sequence, mark.sequence}));
}

std::optional<SentLog::Mark> SentLog::last_mark() const {
  std::optional<Mark> latest;
  for (std::size_t i = 0; i < 2; ++i) {
    const std::uint64_t* slot = words_ + kMarkAt + i * kMarkWords;
    const Mark mark{load(slot[0]), load(slot[1]), load(slot[2])};
    if (load(slot[3]) != check_of({mark.cursor, mark.channel_sequence, mark.sequence})) continue;
    if (!latest || mark.cursor > latest->cursor) latest = mark;
  }
  return latest;
}

}  // namespace telvane::nats
