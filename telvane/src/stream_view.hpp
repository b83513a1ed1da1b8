// One stream as a sender hands it over: what the seam's sinks take, and what
// the codec and the ring write, without either knowing the seam.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace telvane {

// Borrowed for the call: the text and the values belong to the caller.
struct StreamView {
  std::int32_t id = 0;
  std::string_view text;
  double value = 0.0;
  std::span<const double> data;
};

}  // namespace telvane
