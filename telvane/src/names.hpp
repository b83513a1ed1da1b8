// The rule for the names of channels and readers, on every transport.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace telvane {

inline constexpr std::size_t kMaxChannelNameBytes = 128;
inline constexpr std::size_t kMaxReaderNameBytes = 32;

// Whether name is at most max_bytes of letters, digits, '.', '_' and '-',
// not starting with '.'. The empty name passes: a caller that needs a name
// refuses it itself.
bool is_valid_name(std::string_view name, std::size_t max_bytes);

// "reader 'NAME'", or "the default reader", for messages.
std::string reader_shown(std::string_view name);

}  // namespace telvane
