/*
 * Linux forms of the system helpers: getpid for the process id, mkdtemp, which replaces the six
 * X's and makes the folder with owner-only access, and setenv, which overwrites an existing value.
 */
#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>

#include "support/system.hpp"

namespace telvane::testing {

long current_process() { return static_cast<long>(::getpid()); }

std::string make_private_folder(const std::filesystem::path& prefix) {
  std::string pattern = prefix.string() + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

void set_environment(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
    throw std::runtime_error("cannot set " + name);
  }
}

}  // namespace telvane::testing
