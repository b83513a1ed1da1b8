// What a shared-memory address says: the channel's name or path, and after
// a '?' its options, '&' between them:
//
//   size=SIZE   the ring's size when this program makes the channel: bytes,
//               or a number with K, M or G (KiB, MiB, GiB); rounded up to a
//               power of two from kMinChosenCapacity to layout::kMaxCapacity.
//               A channel that exists keeps its own size.
//   keep=none   when this program makes the channel: it keeps no streams
//               for readers, only for live ones; its oldest streams make
//               room for new ones, and its sender never waits.
//
// A reader's TELVANE_READER is its name, then "?live" for a live reader
// (registered nowhere, never holding the sender back), starting at the
// oldest stream held, or "?live=newest" to start after the newest.
//
// A '?' therefore never belongs to a channel's path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "../names.hpp"
#include "layout.hpp"

namespace telvane::shm {

// The smallest ring a user may ask for: the largest stream must fit.
inline constexpr std::uint64_t kMinChosenCapacity = std::uint64_t{1} << 20;
static_assert(layout::align_up(codec::kMaxRecordLength) <= kMinChosenCapacity);

struct ChannelAddress {
  std::string path;  // the channel file (channel_path())
  // The ring's size asked for with size=, rounded; none when not asked.
  std::optional<std::uint64_t> capacity;
  std::uint32_t keeps = layout::kKeepsForReaders;  // for a channel made here

  // The ring a channel made for this address gets.
  std::uint64_t capacity_to_make() const {
    return capacity.value_or(layout::kDefaultChannelCapacity);
  }
};

// Splits and checks address; throws std::runtime_error with a "telvane:"
// message naming the channel for a bad name, an unknown option or a bad
// size.
ChannelAddress parse_channel_address(std::string_view address);

// Splits and checks a TELVANE_READER setting; throws std::runtime_error
// with a "telvane:" message naming the channel at path otherwise.
ReaderChoice parse_reader_setting(std::string_view path, std::string_view setting);

// The bytes that text ("65536", "64M", "1GiB") says; none when it is not a
// size or overflows.
std::optional<std::uint64_t> parse_size(std::string_view text);

// What a size of `bytes` becomes: rounded up to a power of two; none when
// it is below kMinChosenCapacity or the result is above layout::kMaxCapacity.
std::optional<std::uint64_t> chosen_capacity(std::uint64_t bytes);

// 16777216 as "16 MiB", 1536 as "1536 bytes": sizes as people read them.
std::string size_shown(std::uint64_t bytes);

}  // namespace telvane::shm
