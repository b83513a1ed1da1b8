// The room left in the channel's stream on the server, as the forwarder
// reckons it: what the server stored when last asked, plus what went to it
// since, against the stream's bound. Pure, so that tables test it; the sink
// asks the server and fills it in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace telvane::nats {

// The server checks a new message against the stream's bound with a size a
// little smaller than what it then stores, and trims the oldest message
// when the store ends up past the bound, even with discard-new. So the
// forwarder keeps this far below the bound, counting what it adds, and
// looks at the stream's real size before it would come closer.
inline constexpr std::uint64_t kBoundSlack = 4096;
// What a message adds to the stream besides its body: subject, headers and
// the store's own framing, rounded up.
inline constexpr std::uint64_t kMessageOverhead = 256;
// What a message's headers take besides its body, at most: its id, what
// it states it follows, and the sequences a message sent
// again went for (kMostSentBefore of up to 20 digits).
inline constexpr std::uint64_t kHeaderBytes = 512;

// Whether a message goes now: it fits; the stream is full (a reader's
// taking frees room); or the server did not say how full it is.
enum class Room { fits, full, unanswered };

struct RoomEstimate {
  std::uint64_t bound = 0;  // the stream's max_bytes; 0 (or absurdly large): none
  std::uint64_t bytes = 0;  // stored, and on its way to the stream

  bool bounded() const;
  // fits or full, for a message that adds `adds` bytes.
  Room room_for(std::uint64_t adds) const;
  // Whether such a message would not fit even the empty stream: waiting for
  // room would wait for ever.
  bool never_fits(std::uint64_t adds) const;
};

// What a message with a body of body_bytes adds to the stream, about.
std::uint64_t message_bytes(std::uint64_t body_bytes, std::size_t subject_bytes);

// The size of the message the server is handed for a body of body_bytes,
// at most: what its max_payload is held against.
std::uint64_t payload_bytes(std::uint64_t body_bytes);

// Whether a message can ever go: within the largest message the server
// takes (max_payload, 0 while unknown) and within what the stream's bound
// keeps room for (see RoomEstimate::never_fits).
enum class Passage { may_go, beyond_payload, beyond_bound };

// Judged by the body as it goes on the wire, compressed when that paid:
// what the server takes and stores. A message sent again is the same body,
// so it is judged as it was when it went first.
Passage passage(std::uint64_t body_bytes, std::size_t subject_bytes, std::uint64_t max_payload,
                std::uint64_t bound);

// What the sender waits for when a message does not go, for its wait line;
// `slowest` names the reader a full stream waits for.
std::string room_wait(Room room, std::string_view slowest);

}  // namespace telvane::nats
