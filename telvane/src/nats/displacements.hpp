// Publishes refused because the stream's end was not the one they stated.
// Once or twice that is another sender's message stored meanwhile, and the
// forwarder goes again at once; refused again and again at the very same
// end it is no one's: the server's copies disagree on where the stream
// ends, or it lost messages it had stored. That is told once and paced,
// and once it has held for longer than any election and catch-up it stops
// the sender: it was seen never to pass by itself (every publish refused
// with the same stated sequence for minutes, the stream's end unmoved).
// Beside it, the other sign of a stream that lost what it acknowledged: a
// sequence given a second time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace telvane::nats {

enum class Displaced {
  go_again,     // publish again at once
  stuck,        // stuck just now: told once, then paced
  still_stuck,  // paced, nothing more to tell
  given_up,     // stuck for kGiveUpAfter: the sender stops, saying why
};

class Displacements {
 public:
  using Clock = std::chrono::steady_clock;
  // Refusals at one end before it counts as stuck.
  static constexpr int kStuckAfter = 3;
  // How long one end may stay stuck: elections take 5 to 7 s, a node
  // catching up seconds more.
  static constexpr std::chrono::seconds kGiveUpAfter{60};

  // One more publish displaced, with the stream's end as asked just
  // before, at `now`.
  Displaced note(std::uint64_t stream_last, Clock::time_point now) {
    if (times_ == 0 || stream_last != last_) {
      times_ = 0;
      last_ = stream_last;
    }
    ++times_;
    if (times_ < kStuckAfter) return Displaced::go_again;
    // The minute starts when the end counts as stuck: the refusals before
    // may lie an outage or a full stream's wait apart, which no failure of
    // another kind clears.
    if (times_ == kStuckAfter) since_ = now;
    if (now - since_ >= kGiveUpAfter) return Displaced::given_up;
    return times_ == kStuckAfter ? Displaced::stuck : Displaced::still_stuck;
  }
  // A publish stored, or refused for another cause: the count starts over.
  void clear() { times_ = 0; }

 private:
  std::uint64_t last_ = 0;
  int times_ = 0;              // refusals in a row at last_; 0: none
  Clock::time_point since_{};  // the refusal that made it stuck
};

// Stream sequences from `first` to `last`.
struct SequenceRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  bool operator==(const SequenceRange&) const = default;
};

// A message of ours acknowledged at `stored_at`, after the highest
// acknowledged before in the same stream, `highest` (0: none): a stream
// sequence given a second time shows that the server lost every message
// it had acknowledged from there up to `highest`.
inline std::optional<SequenceRange> given_again(std::uint64_t highest, std::uint64_t stored_at) {
  if (stored_at == 0 || stored_at > highest) return std::nullopt;
  return SequenceRange{stored_at, highest};
}

}  // namespace telvane::nats
