// Whether a text is one JSON value (RFC 8259), as a channel's description
// must be: checked by the library before any reader sees it, so that a
// reader's parser meets only JSON.
#pragma once

#include <string>
#include <string_view>

namespace telvane::json {

// Nesting deeper than this is refused: a description is small and flat,
// and the check must not recurse without bound on a hostile text.
inline constexpr int kMaxDepth = 64;

// "" when text is one JSON value with nothing but white space around it;
// otherwise what is wrong and at which byte.
std::string fault_in(std::string_view text);

// Throws std::invalid_argument, a line naming the channel `name`, unless
// text is one JSON value within the bytes a channel's description keeps.
void check_description(std::string_view name, std::string_view text);

}  // namespace telvane::json
