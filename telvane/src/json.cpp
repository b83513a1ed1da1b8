/*
 * Builds JSON text by hand: each helper returns a finished JSON fragment, and object() joins
 * fragments that callers already made with string(), number(), boolean() or null.
 */
#include "json.hpp"

#include <cstdio>

namespace telvane::json {

std::string string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[7];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string number(std::uint64_t value) { return std::to_string(value); }

std::string boolean(bool value) { return value ? "true" : "false"; }

std::string object(std::initializer_list<std::pair<std::string_view, std::string>> members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    // Before the first member the text is only the brace, so a comma precedes every later member.
    if (out.size() > 1) out += ", ";
    out += string(key) + ": " + value;
  }
  return out + "}";
}

}  // namespace telvane::json
