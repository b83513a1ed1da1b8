// What a network channel keeps on this machine: the sender's outbox and the
// reader's state, in a folder of this user's that a shared-memory channel
// never uses, so that the two kinds of channel cannot clash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <telvane/telvane.hpp>

#include "address.hpp"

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

// The reader's state file in the state folder.
std::string reader_state_path(const Address& address);

// The sender's log of what it published, beside the outbox.
std::string sent_log_path(const Address& address);

// Opens (making it when missing) a state file of kStateBytes at path and
// maps it; throws naming `what` when it is not a file of this user's of
// that size.
inline constexpr std::size_t kStateBytes = 4096;
std::uint64_t* map_state_file(const Address& address, const std::string& path,
                              const std::string& what, int& fd);

// Where a reader stands: the server's sequence of the message it has in
// hand and which of that message's streams it returned last.
struct Position {
  std::uint64_t sequence = 0;  // 0 for none
  std::uint32_t index = 0;
};

// The reader's state: its position, one word in a file of its own (so that
// one plain store records it whole), locked while a reader is attached.
class ReaderState {
 public:
  // Throws std::runtime_error when another reader on this machine holds it.
  explicit ReaderState(const Address& address);
  ReaderState(const ReaderState&) = delete;
  ReaderState& operator=(const ReaderState&) = delete;
  ~ReaderState();

  // The stream returned last.
  Position in_hand() const;
  // One plain store: a reader killed after it survives in the file.
  void hold(Position position);
  // A random number drawn with the file, never 0: what tells this machine's
  // reader of the channel from any other's.
  std::uint64_t identity() const;

 private:
  int fd_ = -1;
  std::uint64_t* word_ = nullptr;
};

// A message body: the format's magic and version, then one or more of the
// codec's stream records back to back, in the order they were sent (each
// record's length field says where the next begins). Version 2 is the
// first that carries several streams in one message.
inline constexpr std::uint32_t kBodyMagic = 0x5654454c;  // the bytes "LETV", little-endian
inline constexpr std::uint32_t kBodyVersion = 2;
inline constexpr std::size_t kBodyHeaderBytes = 8;
// The most streams one message may carry: what a position's index can hold.
inline constexpr std::uint32_t kMaxBodyStreams = 1u << 20;

void put_body_header(std::byte* at);

// The stream records of body, each checked whole before any is used;
// throws std::runtime_error naming the channel and the message's sequence
// for a body that is not one or more sound stream records of this version.
// Allocates nothing but the list of records.
std::vector<std::span<const std::byte>> records_of_body(std::span<const std::byte> body,
                                                        const Address& address,
                                                        std::uint64_t sequence);

}  // namespace telvane::nats
