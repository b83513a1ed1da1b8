// The rule for the names of channels and readers, on every transport.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace telvane {

inline constexpr std::size_t kMaxChannelNameBytes = 128;
inline constexpr std::size_t kMaxReaderNameBytes = 32;

// Whether name is at most max_bytes of letters, digits, '.', '_' and '-',
// not starting with '.'. The empty name passes: a caller that needs a name
// refuses it itself.
bool is_valid_name(std::string_view name, std::size_t max_bytes);

// A reader as TELVANE_READER (or Python's name and live) chooses it: its
// name, then "?live" for a live reader (registered nowhere, never holding
// the sender back) starting at the oldest stream held, or "?live=newest"
// to start after the newest.
struct ReaderChoice {
  std::string name;  // "" for the default reader, or an unnamed live one
  bool live = false;
  bool from_newest = false;
};

// Splits a TELVANE_READER setting into its name (not checked here) and
// kind; nothing for a kind that is none of those.
std::optional<ReaderChoice> split_reader_setting(std::string_view setting);

// The cause of the refusal of such a setting, for a channel's message.
std::string unknown_reader_kind(std::string_view setting);

// "reader 'NAME'", or "the default reader", for messages.
std::string reader_shown(std::string_view name);

}  // namespace telvane
