/*
 * Chooses a transport by the scheme of a channel address, and holds what every transport shares:
 * options read from the environment, addresses with their secret hidden, lines of channel
 * information and their JSON form, and the wording of channel messages. transport_for() refuses
 * any other URL scheme before it could be taken for a shared-memory name. The overloads of
 * open_sink and open_source fill OpenOptions from TELVANE_* variables and pass them on to the
 * transport's own overloads.
 */
#include "seam.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "json.hpp"
#include "json_check.hpp"
#include "wall_clock.hpp"

#include "shm/ends.hpp"
#if defined(TELVANE_WITH_NATS)
#include "nats/network.hpp"
#endif

namespace telvane {

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr stops at the end of the text, so a prefix longer than the text just compares unequal.
  return text.substr(0, prefix.size()) == prefix;
}

std::string environment(const char* name) {
  const char* setting = std::getenv(name);
  return setting == nullptr ? std::string{} : std::string{setting};
}

// What stands before "://" when address starts with a URL's scheme (a
// letter, then letters, digits, '+', '-' or '.'); empty otherwise.
std::string_view scheme_of(std::string_view address) {
  const std::size_t end = address.find("://");
  // end == 0 refuses "://x", which has nothing before the separator.
  if (end == std::string_view::npos || end == 0) return {};
  const std::string_view scheme = address.substr(0, end);
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(scheme.front())) return {};
  for (const char c : scheme) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
  }
  return scheme;
}

}  // namespace

bool is_network_address(std::string_view address) {
  return starts_with(address, "nats://") || starts_with(address, "tls://");
}

const Transport& transport_for(std::string_view address) {
  // "nat://h/x" would otherwise name a shared-memory file and fail as a
  // missing directory, far from the typo.
  if (const std::string_view scheme = scheme_of(address);
      !scheme.empty() && !is_network_address(address)) {
    throw std::runtime_error(channel_message(
        without_secret(address), "has an unknown scheme \"" + std::string{scheme} +
                                     "://\" (nats:// or tls:// for a network channel; a name or "
                                     "a path for shared memory)"));
  }
  if (is_network_address(address)) {
#if defined(TELVANE_WITH_NATS)
    return nats::transport();
#else
    throw std::runtime_error(channel_message(without_secret(address),
                                             "this build of the library has no network transport"));
#endif
  }
  return shm::transport();
}

OpenOptions options_from_environment() {
  // An unset variable gives an empty string, the same as one set to nothing.
  return {.reader = environment("TELVANE_READER"),
          .state_dir = environment("TELVANE_STATE_DIR"),
          .tls_ca = environment("TELVANE_TLS_CA")};
}

std::unique_ptr<StreamSink> Transport::open_sink(std::string_view address) const {
  return open_sink(address, options_from_environment());
}

std::unique_ptr<StreamSource> Transport::open_source(std::string_view address,
                                                     std::optional<std::string_view> reader,
                                                     const std::atomic<bool>* give_up) const {
  OpenOptions options = options_from_environment();
  // An explicit reader, even an empty one, takes the place of TELVANE_READER.
  if (reader) options.reader = *reader;
  options.give_up = give_up;
  return open_source(address, options);
}

std::string address_from_environment() { return environment("TELVANE_CHANNEL"); }

std::string without_secret(std::string_view address) {
  const std::size_t scheme_end = address.find("://");
  // With no "://" there is no secret to hide, and the address comes back whole.
  if (scheme_end == std::string_view::npos) return std::string{address};
  const std::size_t hosts = scheme_end + 3;
  // The last '@' ends the secret wherever it stands: a password typed with
  // a raw '/' or '?' in it must not show, and no name or option holds one.
  const std::size_t last_at = address.rfind('@');
  // An '@' only in the scheme, or none at all, leaves the address unchanged.
  if (last_at == std::string_view::npos || last_at < hosts) return std::string{address};
  const std::size_t at = last_at - hosts;
  // USER:PASSWORD keeps the user; a lone TOKEN is all secret.
  const std::string_view user_info = address.substr(hosts, at);
  const std::size_t colon = user_info.find(':');
  std::string kept{address.substr(0, hosts)};
  if (colon != std::string_view::npos) {
    kept += user_info.substr(0, colon);
    kept += ':';
  }
  kept += "***";
  kept += address.substr(hosts + at);
  return kept;
}

InfoLine::InfoLine(std::string label_, std::string text_, std::string json_)
    : label(std::move(label_)),
      text(std::move(text_)),
      json(json_.empty() ? json::string(text) : std::move(json_)) {}

std::string seconds_shown(double seconds) {
  char text[32];
  // Three decimals: 1.5 shows as "1.500".
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

InfoLine newest_line(std::int64_t newest) {
  if (newest == kNoTime) return {"newest", "no time known", std::string{json::null}};
  const auto at = static_cast<std::uint64_t>(newest);
  char fraction[16];
  // The nanoseconds within the second, padded to nine digits: a remainder of 42 gives
  // ".000000042".
  std::snprintf(fraction, sizeof fraction, ".%09llu",
                static_cast<unsigned long long>(at % 1'000'000'000));
  return {"newest", "sent at " + wall_time_shown(at, wall_clock_ns()) + fraction, json::number(at)};
}

InfoLine description_line(std::uint32_t counter, const std::optional<std::string>& text) {
  if (counter == 0) return {"description", "none", std::string{json::null}};
  // The text goes into the JSON unquoted, so it is shown only when json::fault_in finds no fault
  // in it.
  if (!text || !json::fault_in(*text).empty()) {
    return {"description", "replaced while looked at, or damaged", std::string{json::null}};
  }
  return {"description", std::to_string(counter) + ": " + *text, *text};
}

std::string ChannelInfo::json() const {
  std::string object = "{";
  for (const InfoLine& line : lines) {
    std::string key = line.label;
    // Labels become keys with spaces turned to underscores, so "read by" would give "read_by".
    std::replace(key.begin(), key.end(), ' ', '_');
    // A size above one means a pair is already written, so a separator comes first.
    if (object.size() > 1) object += ", ";
    object += json::string(key) + ": " + line.json;
  }
  return object + "}";
}

std::string Transport::remove_reader(std::string_view address, std::string_view) const {
  // The base version always throws, naming the address without its secret.
  throw std::runtime_error(channel_message(
      without_secret(address), "has one reader, not several; there is no reader to remove"));
}

std::string Transport::create(std::string_view address) const {
  throw std::runtime_error(
      channel_message(without_secret(address),
                      "is made on the server by its first sender or reader, as its address asks "
                      "(max_bytes=, replicas=, keep=none); there is nothing to make ahead"));
}

std::string channel_message(std::string_view name, std::string_view cause) {
  std::string text = "telvane: channel ";
  text += name;
  text += ": ";
  text += cause;
  return text;
}

std::string with_separators(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit, other than the first, whose count of digits from there to
    // the end is a multiple of three: 1234567 gives "1,234,567", and 123 gets none.
    if (i != 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped;
}

std::string gap_message(std::string_view name, std::uint64_t missing, std::string_view why) {
  return channel_message(name, "the sequence jumped: " + with_separators(missing) +
                                   " streams missed (" + std::string{why} + ")");
}

std::string back_message(std::string_view name, std::uint64_t from, std::uint64_t to) {
  return channel_message(name, "the sequence went back from " + std::to_string(from) + " to " +
                                   std::to_string(to) +
                                   ": streams numbered again, or a damaged number; no gap "
                                   "counted from it");
}

}  // namespace telvane
