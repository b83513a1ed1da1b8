// When and where in its channel a stream was sent: what the channel's
// record adds to the four members a stream has, kept apart from them so
// that Stream stays as the library's six functions know it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace telvane {

// No time known: a stream of a record made before streams carried one, or
// of a transport that carries none. Never a moment a clock gives.
inline constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::min();
// The most bytes of JSON a channel's description holds.
inline constexpr std::size_t kMaxDescriptionBytes = 4096;

// No sequence known: sequences count from 1.
inline constexpr std::uint64_t kNoSequence = 0;

struct StreamStamp {
  // The channel's count of streams up to and including this one, from 1,
  // without gaps in the order the channel holds them.
  std::uint64_t sequence = kNoSequence;
  // The sender's wall clock when it sent the stream, ns since the epoch.
  std::int64_t time = kNoTime;
  // The channel's description in force when it was sent, by its counter
  // from 1; 0 for none.
  std::uint32_t description = 0;
};

// What a stream's sequence says after the one seen before it.
struct SequenceStep {
  enum Kind {
    follows,    // the next one, the first, or a stream that carries none
    jumped,     // `missing` streams never reached this reader
    went_back,  // not above `from`, the one seen before: numbers given again
  } kind = follows;
  std::uint64_t missing = 0;
  std::uint64_t from = kNoSequence;
  bool operator==(const SequenceStep&) const = default;
};

// Follows the sequences of the streams a reader takes, to tell a jump or a
// step back. Never by sequence arithmetic that wraps: a damaged number near
// UINT64_MAX tells a step, not a huge false gap.
class SequenceWatch {
 public:
  SequenceStep step_to(std::uint64_t sequence) {
    if (sequence == kNoSequence) return {};
    const std::uint64_t last = last_;
    last_ = sequence;
    if (last == kNoSequence) return {};
    if (sequence <= last) return {SequenceStep::went_back, 0, last};
    if (sequence - last == 1) return {};
    return {SequenceStep::jumped, sequence - last - 1, last};
  }

 private:
  std::uint64_t last_ = kNoSequence;
};

}  // namespace telvane
