/*
 * Checks channel and reader names against one character rule, and splits TELVANE_READER settings
 * into a name and a reader kind, with the message texts that go with them.
 */
#include "names.hpp"

namespace telvane {

namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

bool is_valid_name(std::string_view name, std::size_t max_bytes) {
  // An empty name skips the loop and passes; a leading '.' is refused even when every character is
  // allowed.
  if (name.size() > max_bytes || (!name.empty() && name.front() == '.')) return false;
  for (const char c : name) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

std::optional<ReaderChoice> split_reader_setting(std::string_view setting) {
  const std::size_t question = setting.find('?');
  // The name is everything before the first '?', or the whole setting when there is none.
  ReaderChoice choice{.name = std::string{setting.substr(0, question)}};
  if (question == std::string_view::npos) return choice;
  const std::string_view option = setting.substr(question + 1);
  // "alpha?live=newest" gives a live reader of alpha from the newest, "?live" an unnamed live one
  // from the oldest, and "alpha?" nothing.
  if (option != "live" && option != "live=oldest" && option != "live=newest") return std::nullopt;
  choice.live = true;
  choice.from_newest = option == "live=newest";
  return choice;
}

std::string unknown_reader_kind(std::string_view setting) {
  return "TELVANE_READER \"" + std::string{setting} +
         "\" asks for an unknown kind of reader (NAME, NAME?live or NAME?live=newest)";
}

std::string reader_shown(std::string_view name) {
  return name.empty() ? "the default reader" : "reader '" + std::string{name} + "'";
}

}  // namespace telvane
