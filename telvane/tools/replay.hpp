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

// Sends the streams of one recorded channel of the recording at path into
// the channel at address, which it describes as replayed from path. The
// recorded channel is the file's only one when `channel` is empty, else
// the one it names: a group's name in the file, or any address of the
// channel recorded (recorded_channel.hpp). Returns 0 once all are sent or
// on SIGINT/SIGTERM, 1 after one "telvane:" line on a failure.
int run(const std::string& path, const std::string& address, Pace pace, const std::string& channel);

}  // namespace telvane::replay
