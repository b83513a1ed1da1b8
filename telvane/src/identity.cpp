#include "identity.hpp"

#include <sys/random.h>
#include <sys/types.h>

namespace telvane {

std::optional<std::uint64_t> random_identity() {
  std::uint64_t drawn = 0;
  while (drawn == 0) {
    if (::getrandom(&drawn, sizeof drawn, 0) != static_cast<ssize_t>(sizeof drawn)) {
      return std::nullopt;
    }
  }
  return drawn;
}

}  // namespace telvane
