#include "resume.hpp"

#include <algorithm>

namespace telvane::nats {

Resume::Resume(Position in_hand, std::uint64_t first_sequence) {
  if (in_hand.sequence != 0) {
    taken_ = in_hand.sequence - 1;
    resume_ = in_hand;
  } else {
    taken_ = first_sequence > 0 ? first_sequence - 1 : 0;
  }
}

Arrival Resume::arrive(std::uint64_t sequence) {
  if (sequence <= taken_) return Arrival::taken_before;
  if (sequence == taken_ + 1) return Arrival::next;
  // One sender stores its messages under consecutive sequences, so a
  // message skipped was delivered where nobody takes it (the server sends
  // such a one again only after its redelivery timeout, out of order).
  // Starting over once at the first message not taken brings it; if the
  // server still begins later, the messages between are gone.
  if (started_over_at_ == taken_ + 1) return Arrival::gap;
  started_over_at_ = taken_ + 1;
  return Arrival::start_over;
}

InHand Resume::in_hand(std::uint64_t sequence, std::optional<std::uint64_t> kept,
                       std::uint64_t fingerprint) const {
  if (resume_.sequence == 0 || resume_.sequence != sequence) return InHand::elsewhere;
  return kept && *kept != fingerprint ? InHand::another : InHand::same;
}

std::size_t Resume::take(std::uint64_t sequence, std::size_t records, InHand in_hand) {
  taken_ = sequence;
  std::size_t first = 0;
  if (resume_.sequence == sequence && records != 0 && in_hand != InHand::another) {
    first = std::min<std::size_t>(resume_.index, records - 1);
  }
  resume_ = {};
  return first;
}

bool Resume::go_on_after(std::uint64_t floor) {
  if (floor <= taken_) return false;
  taken_ = floor;
  resume_ = {};
  return true;
}

bool Resume::start_over_after(std::uint64_t last) {
  if (last >= taken_) return false;
  taken_ = last;
  started_over_at_ = 0;
  resume_ = {};
  return true;
}

void Resume::lose_held(std::size_t returned, std::size_t records) {
  if (returned >= records || taken_ == 0) return;  // wholly returned: it goes
  taken_ -= 1;
  resume_ = {taken_ + 1, static_cast<std::uint32_t>(returned)};
}

}  // namespace telvane::nats
