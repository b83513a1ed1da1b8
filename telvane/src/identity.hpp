// Random identities, drawn from the system's random source.
#pragma once

#include <cstdint>
#include <optional>

namespace telvane {

// A random 64-bit number, never 0 (which stands for none where one is
// stored); nothing when the random source fails, last_error() saying why.
std::optional<std::uint64_t> random_identity();

}  // namespace telvane
