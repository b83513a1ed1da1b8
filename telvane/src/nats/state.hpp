// What a network channel keeps on this machine: the sender's outbox and the
// reader's state, in a folder of this user's that a shared-memory channel
// never uses, so that the two kinds of channel cannot clash.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <telvane/telvane.hpp>

#include "../descriptors.hpp"
#include "../mapping.hpp"
#include "address.hpp"
// The position's index counts the streams of one message body.
#include "message.hpp"
#include "state_layout.hpp"

namespace telvane::nats {

// TELVANE_STATE_DIR, or /dev/shm/telvane-UID-nats; made (mode 0700) when
// missing, refused when it is not a folder of this user's that only this
// user may write.
std::string state_dir(const Address& address);

// The outbox: a shared-memory ring file in the state folder.
std::string outbox_path(const Address& address);

// What the outbox's header records as the stream it feeds: a fingerprint
// (64-bit FNV-1a, never 0) of the server-side stream's name.
std::uint64_t outbox_feeds(const Address& address);

// The state file of the reader called `reader` ("" the default one) in the
// state folder. Escaped names hold no '.', so no two readers' paths meet.
std::string reader_state_path(const Address& address, std::string_view reader = {});

// The sender's log of what it published, beside the outbox.
std::string sent_log_path(const Address& address);

// A file of this machine's about a network channel, kStateBytes long in
// the state folder. It is made whole (sized, its space reserved, its first
// bytes written) under a temporary name and only then given its own, so
// that a file at its name is complete or not ours; a rival that named its
// file first wins, and its file is used. Its layout: state_layout.hpp.

// Whether a process on this machine holds the lock of the state file at
// path (a reader attached over it); false when there is no such file.
bool state_file_locked(const std::string& path);

// A state file with a header that is checked before anything in it is
// trusted: magic, version, kind, a random identity drawn when it was made,
// what it is bound to, and a check over them. Two copies of the header,
// written alternately under a growing generation, let bind() change the
// binding so that a process killed at any moment leaves the old binding or
// the new one, never a file that is refused.
class StateFile {
 public:
  // What the file describes: the server's stream (its identity, as
  // Connection::StreamState gives it) and, for the sender's log, the
  // outbox (its header's identity); 0 for none.
  struct Binding {
    std::uint64_t stream = 0;
    std::uint64_t outbox = 0;
    bool operator==(const Binding&) const = default;
  };

  // Opens the file at path, making it (of `kind`, bound to nothing, its
  // words zero) when missing. Throws std::runtime_error with a "telvane:"
  // line naming `what`, the file and the cause when it is not a sound state
  // file of this user's of that kind (wrong size, magic, version, kind or
  // check) or its space cannot be reserved; such a file is left as it is.
  StateFile(const Address& address, std::string path, const std::string& what, std::uint32_t kind);
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  // The owner's words, zero in a new file; each may be stored to at any
  // time (std::atomic_ref), so that one store is kept whole.
  std::span<std::uint64_t> words() const { return {words_, kWords}; }
  // The owner's side words between the header's second copy and its
  // words, zero in a new file and in one of an earlier release.
  std::span<std::uint64_t> side_words() const {
    return {base() + kSideOffset / sizeof(std::uint64_t), kSideWords};
  }
  // Drawn when the file was made, never 0.
  std::uint64_t identity() const { return identity_; }
  Binding binding() const { return binding_; }
  // Binds the file to `binding`. The owner clears or rewrites its words
  // first when they describe the old binding.
  void bind(Binding binding);
  // Takes the lock on one byte of the file, for as long as it is open;
  // false when another open file holds it.
  bool try_lock(off_t byte) const;
  const std::string& path() const { return path_; }

 private:
  // The whole file, in words.
  std::uint64_t* base() const { return static_cast<std::uint64_t*>(mapping_.get()); }

  std::string path_;
  std::uint32_t kind_;
  FileGuard file_;
  MappingGuard mapping_;  // after the file, so unmapped before it is closed
  std::uint64_t* words_ = nullptr;
  std::uint64_t identity_ = 0;
  std::uint64_t generation_ = 0;
  Binding binding_;
};

// Where a reader stands: the server's sequence of the message it has in
// hand and which of that message's streams it returned last.
struct Position {
  std::uint64_t sequence = 0;  // 0 for none
  std::uint32_t index = 0;
};

// The reader's state: its position, one word (so that one plain store
// records it whole), how many streams the message in hand carries and the
// channel sequence of its first stream when it carries one, bound to the server's
// stream, locked while a reader is attached.
class ReaderState {
 public:
  // Throws std::runtime_error when the file is not a sound reader's state
  // or another reader on this machine holds it.
  ReaderState(const Address& address, std::string_view reader);

  // The server's stream the position belongs to; 0 for none yet.
  std::uint64_t stream() const { return file_.binding().stream; }
  // Forgets the position and binds the state to another stream.
  void bind_to(std::uint64_t stream);

  // The stream returned last.
  Position in_hand() const;
  // One plain store: a reader killed after it survives in the file.
  void hold(Position position);
  // Before the first stream of the message at `sequence` is held: how many
  // streams it carries and the channel sequence of its first one (0 for a
  // message whose streams carry none).
  void note_message(std::uint64_t sequence, std::uint32_t streams, std::uint64_t first);
  // The channel sequence of the stream in hand, when known.
  std::optional<std::uint64_t> channel_sequence_in_hand() const;
  // The sequence of the first message not wholly returned: the one in hand,
  // or the next when the stream in hand is its last.
  std::uint64_t first_not_returned() const;
  // Before the message at `sequence` is acknowledged: what tells it from
  // its copy (message_fingerprint()). The last kTakenKept are kept.
  void note_taken(std::uint64_t sequence, std::uint64_t fingerprint);
  // The fingerprint of the message taken at `sequence`, while it is kept.
  std::optional<std::uint64_t> taken_at(std::uint64_t sequence) const;
  // A random number drawn with the file, never 0: what tells this machine's
  // reader of the channel from any other's.
  std::uint64_t identity() const { return file_.identity(); }
  const std::string& path() const { return file_.path(); }

 private:
  StateFile file_;
};

}  // namespace telvane::nats
