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

}  // namespace

SentLog::SentLog(const Address& address, std::uint64_t outbox_identity)
    : file_(address, sent_log_path(address), "the sender's log", kSentLogKind),
      words_(file_.words().data()) {
  if (file_.binding().outbox != outbox_identity) {
    clear();
    file_.bind({0, outbox_identity});
  }
}

void SentLog::clear() {
  for (std::size_t word = 0; word < kLogWords; ++word) store(words_[word], 0);
}

void SentLog::bind(std::uint64_t stream_identity) {
  if (stream() == stream_identity) return;
  clear();
  file_.bind({stream_identity, file_.binding().outbox});
}

std::uint64_t* SentLog::slot_of(std::uint64_t sequence) const {
  return words_ + kEntriesAt + (sequence % kSentSlots) * kEntryWords;
}

void SentLog::write(std::uint64_t* slot, const Entry& entry) {
  const auto published = static_cast<std::uint64_t>(entry.published_ns);
  store(slot[6], 0);
  store(slot[0], entry.begin);
  store(slot[1], entry.end);
  store(slot[2], entry.sequence);
  store(slot[3], published);
  store(slot[4], entry.server);
  store(slot[5], entry.nonce);
  store(slot[6],
        check_of({entry.begin, entry.end, entry.sequence, published, entry.server, entry.nonce}));
}

std::optional<SentLog::Entry> SentLog::read(const std::uint64_t* slot) {
  const Entry entry{load(slot[0]), load(slot[1]),
                    load(slot[2]), static_cast<std::int64_t>(load(slot[3])),
                    load(slot[4]), load(slot[5])};
  if (entry.sequence == 0 || entry.end <= entry.begin ||
      load(slot[6]) != check_of({entry.begin, entry.end, entry.sequence, load(slot[3]),
                                 entry.server, entry.nonce})) {
    return std::nullopt;
  }
  return entry;
}

std::optional<SentLog::Entry> SentLog::record(const Entry& entry) {
  std::uint64_t* slot = slot_of(entry.sequence);
  std::optional<Entry> before = read(slot);
  write(slot, entry);
  return before;
}

void SentLog::withdraw(const Entry& entry, const std::optional<Entry>& before) {
  std::uint64_t* slot = slot_of(entry.sequence);
  if (before) {
    write(slot, *before);
  } else {
    store(slot[6], 0);
  }
}

void SentLog::forget_others_at(const Entry& entry) {
  for (std::uint64_t i = 0; i < kSentSlots; ++i) {
    std::uint64_t* slot = words_ + kEntriesAt + i * kEntryWords;
    const std::optional<Entry> held = read(slot);
    if (held && held->begin == entry.begin &&
        (held->nonce != entry.nonce || held->end != entry.end)) {
      store(slot[6], 0);
    }
  }
}

std::vector<SentLog::Entry> SentLog::entries() const {
  std::vector<Entry> found;
  for (std::uint64_t i = 0; i < kSentSlots; ++i) {
    const std::optional<Entry> entry = read(words_ + kEntriesAt + i * kEntryWords);
    if (entry && entry->sequence % kSentSlots == i) found.push_back(*entry);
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
      load(words_[kMarkAt + 3]) == check_of({latest->cursor, latest->ordinal, latest->sequence})) {
    into = 1;
  }
  std::uint64_t* slot = words_ + kMarkAt + into * kMarkWords;
  store(slot[3], 0);
  store(slot[0], mark.cursor);
  store(slot[1], mark.ordinal);
  store(slot[2], mark.sequence);
  store(slot[3], check_of({mark.cursor, mark.ordinal, mark.sequence}));
}

std::optional<SentLog::Mark> SentLog::last_mark() const {
  std::optional<Mark> latest;
  for (std::size_t i = 0; i < 2; ++i) {
    const std::uint64_t* slot = words_ + kMarkAt + i * kMarkWords;
    const Mark mark{load(slot[0]), load(slot[1]), load(slot[2])};
    if (load(slot[3]) != check_of({mark.cursor, mark.ordinal, mark.sequence})) continue;
    if (!latest || mark.cursor > latest->cursor) latest = mark;
  }
  return latest;
}

}  // namespace telvane::nats
