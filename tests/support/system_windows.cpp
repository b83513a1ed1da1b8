/*
 * Windows forms of the system helpers: the process id, a folder named from random numbers, and
 * _putenv_s for the environment.
 */
#include <windows.h>

#include <random>
#include <stdexcept>

#include "support/system.hpp"

namespace telvane::testing {

long current_process() { return static_cast<long>(GetCurrentProcessId()); }

std::string make_private_folder(const std::filesystem::path& prefix) {
  std::random_device source;
  // Up to 100 random names are tried; only a name already taken leads to another try, and any
  // other error ends the loop and throws.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = prefix.string() + std::to_string(source());
    // Under the user's own temporary folder, which others cannot enter.
    if (CreateDirectoryA(path.c_str(), nullptr)) return path;
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("cannot make a folder at " + prefix.string());
}

void set_environment(const std::string& name, const std::string& value) {
  if (_putenv_s(name.c_str(), value.c_str()) != 0) throw std::runtime_error("cannot set " + name);
}

}  // namespace telvane::testing
