// What the test helpers ask of the system, on Linux and on Windows.
#pragma once

#include <filesystem>
#include <string>

namespace telvane::testing {

long current_process();

// Makes a new folder only this user may enter, named prefix and a unique
// ending; returns its path. Throws std::runtime_error when it cannot.
std::string make_private_folder(const std::filesystem::path& prefix);

// Sets (or, with an empty value, keeps empty) a variable of this process's
// environment.
void set_environment(const std::string& name, const std::string& value);

}  // namespace telvane::testing
