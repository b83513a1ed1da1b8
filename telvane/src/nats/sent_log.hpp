// The sender's log beside its outbox: which server-side stream the outbox
// feeds, the messages it has in flight, and where the records the server
// has stored end. A sender that starts where one was killed learns from it
// which of the outbox's records the server stored, also once the reader
// has taken them and the server no longer has the message to show. Only
// the sender that holds the outbox's lock uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "address.hpp"
#include "state.hpp"

namespace telvane::nats {

class SentLog {
 public:
  static constexpr std::uint64_t kSlots = kSentSlots;  // see state_layout.hpp

  // A message as published: its records in the outbox (as cursors), its
  // id's random part, the
  // stream sequence the server must give it, and when and to which server
  // process (a fingerprint of its id) it was first published, which tell
  // whether the server still remembers its id.
  struct Entry {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    std::uint64_t sequence = 0;
    std::int64_t published_ns = 0;
    std::uint64_t server = 0;
    std::uint64_t nonce = 0;  // the random part of its id
    // The channel sequence of its first stream, fixed when it was first
    // gathered: sent again after a kill, it carries the same numbers. 0
    // in an entry logged by an earlier release, or whose side word is not
    // vouched for.
    std::uint64_t channel_sequence = 0;
  };

  // Where the outbox's released records end, the channel sequence the
  // stream record there gets, and the server's sequence of the last
  // message of this outbox that it stored.
  struct Mark {
    std::uint64_t cursor = 0;
    std::uint64_t channel_sequence = 0;
    std::uint64_t sequence = 0;
  };

  // Opens or makes the log of the outbox whose identity is given; a log
  // left by another outbox of that name is cleared.
  SentLog(const Address& address, std::uint64_t outbox_identity);

  // The identity of the server-side stream the outbox feeds, 0 for none.
  std::uint64_t stream() const { return file_.binding().stream; }
  // Binds the log to another stream, forgetting what it knew of the last.
  void bind(std::uint64_t stream_identity);

  // Before publishing a message; returns what the slot of its sequence
  // held, for withdraw().
  std::optional<Entry> record(const Entry& entry);
  // The message recorded last never left (the client refused it): its slot
  // holds again what record() returned, so that a sender started later
  // does not take another's message at that sequence for it, nor forget
  // an earlier attempt there.
  void withdraw(const Entry& entry, const std::optional<Entry>& before);
  // Before a message of a new id is recorded: the messages of other ids
  // that began where it begins were surely not stored (else their records
  // would not be gathered again), and are forgotten, so that a sender
  // started later does not judge the range by them.
  void forget_others_at(const Entry& entry);
  // The messages recorded whose slots are whole, by sequence.
  std::vector<Entry> entries() const;

  // Before releasing records from the outbox: a sender killed between the
  // two finds them stored.
  void mark(const Mark& mark);
  std::optional<Mark> last_mark() const;

 private:
  void clear();
  // The slot of the entry of that sequence, and of index i.
  std::size_t index_of(std::uint64_t sequence) const { return sequence % kSentSlots; }
  std::uint64_t* slot(std::size_t index) const;
  void write(std::size_t index, const Entry& entry);
  // The entry slot `index` holds when it is whole.
  std::optional<Entry> read(std::size_t index) const;
  // The tag of slot `index`'s side word.
  std::uint32_t tag(std::size_t index) const;
  void set_tag(std::size_t index, std::uint32_t tag);

  StateFile file_;
  std::uint64_t* words_;
  std::uint64_t* channel_sequences_;  // a side word per slot
};

}  // namespace telvane::nats
