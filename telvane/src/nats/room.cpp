/*
 * Judges a message's size against the server stream's bound. RoomEstimate adds a message's bytes
 * and kBoundSlack to what is stored and compares the sum with the bound; a bound of 0 or above
 * 2^62 counts as none. passage checks a body against max_payload and against an empty stream.
 */
#include "room.hpp"

namespace telvane::nats {

namespace {

// A bound beyond this is the server's "no bound", however it was written.
constexpr std::uint64_t kUnbounded = std::uint64_t{1} << 62;

}  // namespace

bool RoomEstimate::bounded() const { return bound != 0 && bound <= kUnbounded; }

Room RoomEstimate::room_for(std::uint64_t adds) const {
  if (!bounded()) return Room::fits;
  // With bound 100000, bytes 90000 and adds 6000, the sum is 100096, so the message is full.
  return bytes + adds + kBoundSlack <= bound ? Room::fits : Room::full;
}

bool RoomEstimate::never_fits(std::uint64_t adds) const {
  return bounded() && adds + kBoundSlack > bound;
}

std::uint64_t message_bytes(std::uint64_t body_bytes, std::size_t subject_bytes) {
  return body_bytes + kMessageOverhead + subject_bytes;
}

std::uint64_t payload_bytes(std::uint64_t body_bytes) { return body_bytes + kHeaderBytes; }

Passage passage(std::uint64_t body_bytes, std::size_t subject_bytes, std::uint64_t max_payload,
                std::uint64_t bound) {
  // A max_payload of 0 is still unknown, so this check is skipped.
  if (max_payload != 0 && payload_bytes(body_bytes) > max_payload) return Passage::beyond_payload;
  // Bytes stay 0 here, so only the bound itself can refuse the message.
  const RoomEstimate empty{.bound = bound};
  if (empty.never_fits(message_bytes(body_bytes, subject_bytes))) return Passage::beyond_bound;
  return Passage::may_go;
}

std::string room_wait(Room room, std::string_view slowest) {
  switch (room) {
    case Room::full:
      return "the stream on the server is full; waiting for " + std::string{slowest};
    case Room::unanswered:
      return "the server does not answer whether its stream has room";
    case Room::fits:
      break;
  }
  // A message that fits has no wait to tell, so the line is empty.
  return "";
}

}  // namespace telvane::nats
