/*
 * Gathers up to count lines by calling line() again and again under one deadline shared by all the
 * calls, and stops early at the first call that gives nothing.
 */
#include <algorithm>

#include "process.hpp"

namespace telvane::testing {

std::vector<std::string> Running::lines(std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::string> result;
  while (result.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto text = line(std::max(left, std::chrono::milliseconds{0}));
    if (!text) break;
    result.push_back(std::move(*text));
  }
  return result;
}

}  // namespace telvane::testing
