// Numbers read from text the server or a local file holds: the one parser,
// strict, since anyone who may write there can write anything.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace telvane::nats {

// The whole of text as a number written in base: digits only (no sign, no
// space, no prefix) and within Number; nullopt otherwise.
template <class Number>
std::optional<Number> parse_number(std::string_view text, int base = 10) {
  if (text.empty() || text.front() == '-') return std::nullopt;
  Number value{};
  const char* const last = text.data() + text.size();
  const auto [end, error] = std::from_chars(text.data(), last, value, base);
  if (error != std::errc{} || end != last) return std::nullopt;
  return value;
}

}  // namespace telvane::nats
