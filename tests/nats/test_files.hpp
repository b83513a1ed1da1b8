// Text the network tests write and read: a sender's commands, a file's
// whole text.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace telvane::testing {

// "Send Stream ID" for each id from `from` to `last`, both included.
inline std::string send_lines(long from, long last) {
  std::string text;
  for (long id = from; id <= last; ++id) text += "Send Stream " + std::to_string(id) + "\n";
  return text;
}

// The streams from `from` up to, not including, `end`, then the end.
inline std::string send_then_exit(long from, long end) {
  return send_lines(from, end - 1) + "Exit\n";
}

inline std::string file_text(const std::string& path) {
  std::ifstream in{path};
  return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream{path, std::ios::binary | std::ios::trunc} << bytes;
}

}  // namespace telvane::testing
