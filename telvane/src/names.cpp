#include "names.hpp"

namespace telvane {

namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

bool is_valid_name(std::string_view name, std::size_t max_bytes) {
  if (name.size() > max_bytes || (!name.empty() && name.front() == '.')) return false;
  for (const char c : name) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

std::string reader_shown(std::string_view name) {
  return name.empty() ? "the default reader" : "reader '" + std::string{name} + "'";
}

}  // namespace telvane
