// The numbers behind what telvane-channel info prints, kept as numbers so
// that telvane-channel watch can turn two inspections into rates and draw
// how full the channel is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace telvane {

// One reader of a channel, counted in the channel's unit. The counts only
// grow while the reader stays registered; one that starts again lower was
// counted afresh (the reader was removed and came back, or the channel was
// made anew).
struct ReaderCounts {
  std::string name;                     // its TELVANE_READER; empty for the default reader
  std::string state;                    // attached or not, as info words it
  std::uint64_t arrived = 0;            // what reached the channel for it so far
  std::uint64_t taken = 0;              // what it took of that
  std::optional<std::uint64_t> behind;  // what waits for it, when known
  // How old, in seconds, the oldest of that is against the newest, when
  // known.
  std::optional<double> lag_seconds = std::nullopt;
};

struct ChannelCounts {
  // What the readers' counts count: "streams" for a shared-memory channel,
  // "messages" (of one or more streams each) for a network one.
  std::string unit = "streams";
  std::uint64_t bytes_held = 0;
  std::uint64_t bytes_bound = 0;  // the most it holds; 0 when unbounded
  std::vector<ReaderCounts> readers;
};

}  // namespace telvane
