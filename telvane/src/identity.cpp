/*
 * Draws a nonzero 64-bit identity, redrawing whenever the random source yields zero.
 */
#include "identity.hpp"

#include "platform/process.hpp"

namespace telvane {

std::optional<std::uint64_t> random_identity() {
  std::uint64_t drawn = 0;
  while (drawn == 0) {
    if (!fill_random(&drawn, sizeof drawn)) return std::nullopt;
  }
  return drawn;
}

}  // namespace telvane
