// A channel's descriptions in its DescriptionArea (layout.hpp): set under
// the layout lock, read by anyone at any moment.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "layout.hpp"

namespace telvane::shm {

// Makes text the channel's next description and returns its counter.
// Throws std::invalid_argument, naming the channel `name`, for a text that
// is not one JSON value or is longer than kMaxDescriptionBytes, and
// std::runtime_error when the oldest stream the ring still keeps refers to
// the description the new one would replace. The caller holds the layout
// lock.
std::uint32_t set_description(layout::DescriptionArea& area, const layout::RingControl& control,
                              const layout::ReaderTable& table, std::span<const std::byte> ring,
                              std::string_view text, std::string_view name);

// The description of `counter` (0: the current one); none when the channel
// was never described, or that one was replaced since.
std::optional<std::string> description(const layout::DescriptionArea& area,
                                       std::uint32_t counter = 0);

}  // namespace telvane::shm
