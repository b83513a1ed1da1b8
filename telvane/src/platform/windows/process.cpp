/*
 * Windows forms of the process services: the process id, where channel files live, whether a
 * setting is a path, system randomness, local time and two coarse clocks. The channel folder is
 * found and made on the first call to channel_file_for and kept for the process; if that throws,
 * the next call tries again.
 */
#include "../process.hpp"

#include <windows.h>

#include <bcrypt.h>
#include <shlobj.h>

#include <cctype>
#include <stdexcept>

namespace telvane {

namespace {

// 100 ns ticks from 1601 to 1970.
constexpr std::uint64_t kEpochTicks = 116'444'736'000'000'000;

std::string channel_folder() {
  char local[MAX_PATH] = {};
  if (SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, local) != S_OK) {
    throw std::runtime_error("telvane: cannot find this user's local application data folder");
  }
  std::string folder = std::string{local} + "\\telvane";
  // Made as this user's, with the folder's inherited rights; each channel
  // file carries its own owner-only descriptor.
  if (!CreateDirectoryA(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    throw std::runtime_error("telvane: cannot make the channel folder " + folder);
  }
  return folder;
}

}  // namespace

std::int32_t current_pid() { return static_cast<std::int32_t>(GetCurrentProcessId()); }

std::string channel_file_for(std::string_view name) {
  static const std::string folder = channel_folder();
  // A name such as "orders" becomes <local app data>\telvane\telvane-orders.
  return folder + "\\telvane-" + std::string{name};
}

bool is_path_setting(std::string_view setting) {
  // "C:x" counts by its drive letter, and any '/' or '\' makes a path; a bare name does not.
  const bool drive = setting.size() >= 2 &&
                     std::isalpha(static_cast<unsigned char>(setting[0])) != 0 && setting[1] == ':';
  return drive || setting.find_first_of("/\\") != std::string_view::npos;
}

bool fill_random(void* out, std::size_t bytes) {
  return BCryptGenRandom(nullptr, static_cast<PUCHAR>(out), static_cast<ULONG>(bytes),
                         BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

std::tm local_time(std::time_t seconds) {
  std::tm parts{};
  localtime_s(&parts, &seconds);
  return parts;
}

std::uint64_t coarse_wall_clock_ns() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  // The ticks count 100 ns from 1601, so taking off the 1970 offset and multiplying by 100 gives
  // nanoseconds since the Unix epoch.
  return (ticks - kEpochTicks) * 100;
}

std::chrono::nanoseconds coarse_steady_clock() {
  // Milliseconds since the system started, so this clock is never finer than one millisecond.
  return std::chrono::milliseconds{GetTickCount64()};
}

}  // namespace telvane
