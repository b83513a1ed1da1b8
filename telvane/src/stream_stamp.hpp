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

// Follows the sequences of the streams a reader takes, to tell a jump.
class SequenceWatch {
 public:
  // Streams missing between the last sequence seen and `sequence`: 0 for
  // the first, for the next one, and for a stream that carries none.
  std::uint64_t missing_before(std::uint64_t sequence) {
    if (sequence == kNoSequence) return 0;
    const std::uint64_t last = last_;
    last_ = sequence;
    // Not last + 1: a damaged last of UINT64_MAX would wrap it to 0.
    return last != kNoSequence && sequence > last && sequence - last > 1 ? sequence - last - 1 : 0;
  }

 private:
  std::uint64_t last_ = kNoSequence;
};

}  // namespace telvane
