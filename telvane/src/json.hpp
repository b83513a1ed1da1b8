// The few pieces of JSON that telvane-channel info --json writes: strings,
// numbers, booleans and flat objects of them, for scripts and monitoring.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace telvane::json {

// A JSON string: quotes, backslashes and control characters escaped.
std::string string(std::string_view text);
std::string number(std::uint64_t value);
std::string boolean(bool value);
inline constexpr std::string_view null = "null";
// {"key": value, ...} of values already in JSON.
std::string object(std::initializer_list<std::pair<std::string_view, std::string>> members);

}  // namespace telvane::json
