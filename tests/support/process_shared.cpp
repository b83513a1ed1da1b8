// What the process helpers do alike on both systems.
#include <algorithm>

#include "process.hpp"

namespace telvane::testing {

Running::Running(const std::string& program, const Environment& environment,
                 const std::vector<int>& inherited_fds, int input_fd, int error_fd,
                 bool discard_output) {
  // The single program becomes a one-element command; every option goes unchanged to the
  // platform's start().
  start({program}, environment, inherited_fds, input_fd, error_fd, discard_output);
}

Running::Running(const Command& command, const Environment& environment, int error_fd) {
  // No inherited descriptors, no standard input (-1), and standard output kept on the pipe that
  // line() reads.
  start(command, environment, {}, -1, error_fd, false);
}

// Used by line() before it reads more: only text up to the first line feed is a line, and a
// partial line stays in pending_ until more of it arrives.
std::optional<std::string> Running::take_pending_line() {
  const auto end = pending_.find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string text = pending_.substr(0, end);
  // end + 1 also drops the line feed itself, so the next call starts at the following line.
  pending_.erase(0, end + 1);
  return text;
}

std::vector<std::string> Running::lines(std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::string> result;
  while (result.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Each call gets only the time still left of the whole timeout, never a negative one.
    auto text = line(std::max(left, std::chrono::milliseconds{0}));
    if (!text) break;
    result.push_back(std::move(*text));
  }
  return result;
}

}  // namespace telvane::testing
