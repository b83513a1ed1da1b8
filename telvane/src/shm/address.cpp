/*
 * Turns a shared-memory address into a channel path and the options for a channel made there, and
 * turns size texts into ring capacities. parse_channel_address splits off the path, then reads
 * each option: size= goes through capacity_of, which parses with parse_size, checks the bounds and
 * rounds with chosen_capacity, and keep=none sets keeps. Every refusal throws a "telvane:" message
 * that names the channel, and size_shown writes the limits in it.
 */
#include "address.hpp"

#include <stdexcept>

#include "../seam.hpp"
#include "channel_file.hpp"

namespace telvane::shm {

namespace {

// The shift a unit letter stands for, or -1 for none.
int unit_shift(char unit) {
  switch (unit) {
    case 'K':
    case 'k':
      return 10;
    case 'M':
    case 'm':
      return 20;
    case 'G':
    case 'g':
      return 30;
    default:
      return -1;
  }
}

[[noreturn]] void refuse_size(std::string_view path, std::string_view value,
                              std::string_view cause) {
  throw std::runtime_error(channel_message(
      path, "size \"" + std::string{value} + "\" in the address " + std::string{cause}));
}

std::uint64_t capacity_of(std::string_view path, std::string_view value) {
  const std::optional<std::uint64_t> bytes = parse_size(value);
  if (!bytes) {
    refuse_size(path, value, "is not a size (bytes, or a number with K, M or G, as in 64M)");
  }
  // Checked here and not left to chosen_capacity, which returns none for both too small and too
  // large, so the message can say which bound was missed.
  if (*bytes < kMinChosenCapacity) {
    refuse_size(path, value,
                "is below the smallest channel, " + size_shown(kMinChosenCapacity) +
                    ", which the largest stream needs");
  }
  const std::optional<std::uint64_t> capacity = chosen_capacity(*bytes);
  if (!capacity) {
    refuse_size(path, value, "is above the largest channel, " + size_shown(layout::kMaxCapacity));
  }
  return *capacity;
}

}  // namespace

std::optional<std::uint64_t> parse_size(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // Beyond 15 digits no size is meant; it would only overflow.
  if (digits == 0 || digits > 15) return std::nullopt;
  std::uint64_t number = 0;
  for (const char c : text.substr(0, digits)) number = number * 10 + static_cast<unsigned>(c - '0');
  const std::string_view unit = text.substr(digits);
  if (unit.empty()) return number;
  const int shift = unit_shift(unit.front());
  // After the digits, only one unit letter, optionally followed by "iB", is accepted: "64M" and
  // "64MiB" pass, while "64MB" and "64Mi" give none.
  if (shift < 0 || (unit.size() != 1 && unit.substr(1) != "iB")) return std::nullopt;
  // Fifteen digits always fit, but a shift can push bits out. A number above the maximum shifted
  // right by the unit's shift would lose its high bits, so it gives none.
  if (number > (~std::uint64_t{0} >> shift)) return std::nullopt;
  return number << shift;
}

std::optional<std::uint64_t> chosen_capacity(std::uint64_t bytes) {
  if (bytes < kMinChosenCapacity || bytes > layout::kMaxCapacity) return std::nullopt;
  // Doubles from the smallest ring: 3000000 bytes goes 1 MiB, 2 MiB, 4 MiB and gives 4194304.
  std::uint64_t capacity = kMinChosenCapacity;
  while (capacity < bytes) capacity <<= 1;
  return capacity;
}

std::string size_shown(std::uint64_t bytes) {
  constexpr const char* kUnits[] = {"GiB", "MiB", "KiB"};
  for (int i = 0; i < 3; ++i) {
    const int shift = 30 - 10 * i;
    // Tries GiB, then MiB, then KiB, and uses the first unit that divides exactly. Zero and 1536
    // fall through to plain bytes.
    if (bytes != 0 && bytes % (std::uint64_t{1} << shift) == 0) {
      return std::to_string(bytes >> shift) + " " + kUnits[i];
    }
  }
  return std::to_string(bytes) + " bytes";
}

ChannelAddress parse_channel_address(std::string_view address) {
  const std::size_t question = address.find('?');
  ChannelAddress parsed;
  parsed.path = channel_path(address.substr(0, question));
  if (question == std::string_view::npos) return parsed;
  for (std::string_view options = address.substr(question + 1); !options.empty();) {
    const std::string_view option = options.substr(0, options.find('&'));
    // The min() handles a last option with no '&' after it. An empty option, as between "&&",
    // reaches the unknown-option error, and a later size= replaces an earlier one.
    options.remove_prefix(std::min(options.size(), option.size() + 1));
    if (option.substr(0, 5) == "size=") {
      parsed.capacity = capacity_of(parsed.path, option.substr(5));
    } else if (option == "keep=none") {
      parsed.keeps = layout::kKeepsNone;
    } else {
      throw std::runtime_error(
          channel_message(parsed.path, "has an unknown option \"" + std::string{option} +
                                           "\" in its address (size=SIZE, keep=none)"));
    }
  }
  return parsed;
}

ReaderChoice parse_reader_setting(std::string_view path, std::string_view setting) {
  std::optional<ReaderChoice> choice = split_reader_setting(setting);
  if (!choice) throw std::runtime_error(channel_message(path, unknown_reader_kind(setting)));
  choice->name = reader_name(path, choice->name);
  return *choice;
}

}  // namespace telvane::shm
