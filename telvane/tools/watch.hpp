// telvane-channel watch: the channel's picture, drawn again every second
// from two inspections, without attaching to the channel.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "seam.hpp"

namespace telvane::watch {

// One inspection and when it was made.
struct Sight {
  ChannelInfo info;
  std::chrono::steady_clock::time_point at;
};

// The picture's lines: the channel, its sender, how full it is, and a row
// for each reader with its rates since `before` (none on the first sight).
std::vector<std::string> picture(const Sight* before, const Sight& now);

// Draws the channel at address until SIGINT or SIGTERM (0), or until it
// cannot be inspected (1, after one "telvane:" line on stderr). On a
// terminal the picture is drawn over the last one; otherwise each picture
// follows the last as a block ending in an empty line.
int run(const std::string& address);

}  // namespace telvane::watch
