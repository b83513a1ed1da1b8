// telvane-channel replay: sends the streams of a recording (record.hpp)
// again, into any channel, paced as recorded, at a fixed rate, or as fast
// as the channel takes them.
#pragma once

#include <string>

namespace telvane::replay {

// How the streams are paced: as their recorded times say, `rate` a
// second, or as fast as the channel takes them.
struct Pace {
  enum class Kind { as_recorded, rate, fast } kind = Kind::as_recorded;
  double rate = 0;
};

// Sends the streams of the recording at path (its one channel's group)
// into the channel at address, which it describes as replayed from path.
// Returns 0 once all are sent or on SIGINT/SIGTERM, 1 after one
// "telvane:" line on a failure.
int run(const std::string& path, const std::string& address, Pace pace);

}  // namespace telvane::replay
