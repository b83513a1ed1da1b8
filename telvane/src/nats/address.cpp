/*
 * Parses a network channel's address text into an Address, taking scheme, optional credentials, a
 * comma-separated server list, the channel name and its options in that order. Each step reads a
 * string_view and fills fields of the same Address, and any malformed part throws through refuse()
 * with the address shown without its secret. escape_name() maps names to forms the server's stream
 * and subject names accept.
 */
#include "address.hpp"

#include <stdexcept>

#include "../names.hpp"
#include "../seam.hpp"
#include "numbers.hpp"

namespace telvane::nats {

namespace {

// Value of one hex digit in either case, or -1 for any other character.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; false on a malformed escape.
bool percent_decode(std::string_view text, std::string& out) {
  // Decodes into `out` from scratch; on failure it may hold a partial result.
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A '%' needs two more characters: in "%4" (size 2) at i = 0, 2 >= 2 refuses it.
    if (i + 2 >= text.size()) return false;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return false;
    // "%3A" becomes ':', letting a user or password contain the separator.
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

// False when the text is not a number or falls outside low..high; value is written only on
// success.
bool parse_within(std::string_view text, long long low, long long high, long long& value) {
  const std::optional<long long> number = parse_number<long long>(text);
  if (!number || *number < low || *number > high) return false;
  value = *number;
  return true;
}

// Never returns, so callers may go on as if the part was sound.
[[noreturn]] void refuse(const Address& address, const std::string& cause) {
  throw ChannelError(telvane::Failure::malformed, channel_message(address.shown, cause));
}

// "USER:PASSWORD" or "TOKEN", percent-encoded.
void parse_credentials(std::string_view user_info, Address& address) {
  const std::size_t colon = user_info.find(':');
  bool sound = true;
  if (colon == std::string_view::npos) {
    // With no ':' the whole user info is a token, which must not be empty; with one, the user must
    // be non-empty but the password may be empty.
    sound = percent_decode(user_info, address.token) && !address.token.empty();
  } else {
    sound = percent_decode(user_info.substr(0, colon), address.user) &&
            percent_decode(user_info.substr(colon + 1), address.password) && !address.user.empty();
  }
  if (!sound) refuse(address, "has malformed credentials");
}

// "HOST[:PORT],HOST[:PORT]...", a host perhaps an IPv6 address in brackets.
void parse_servers(std::string_view authority, Address& address) {
  if (authority.empty()) refuse(address, "names no server");
  while (!authority.empty()) {
    const std::size_t comma = authority.find(',');
    std::string_view host = authority.substr(0, comma);
    // Each pass takes the text up to the next comma; "a,,b" yields an empty host that is refused
    // below.
    authority = comma == std::string_view::npos ? std::string_view{} : authority.substr(comma + 1);
    std::string_view port = "4222";
    // A port follows the last ':', except inside an IPv6 address in brackets.
    const std::size_t colon = host.rfind(':');
    // For "[::1]:4223" the last ':' lies after ']', so the port is 4223; for "[::1]" it lies
    // inside the brackets, so the port stays 4222 and the host keeps its brackets.
    const std::size_t bracket = host.rfind(']');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || bracket < colon)) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    long long number = 0;
    // A host like "a:" leaves an empty port, which does not parse and is refused.
    if (host.empty() || !parse_within(port, 1, 65535, number)) {
      refuse(address,
             "has a malformed server \"" + std::string{host} + ":" + std::string{port} + "\"");
    }
    address.servers.push_back((address.tls ? "tls://" : "nats://") + std::string{host} + ":" +
                              std::to_string(number));
  }
}

// "replicas=N&max_bytes=BYTES&keep=none&compress=on|off", each at most once in
// effect.
void parse_options(std::string_view options, Address& address) {
  // Options are split on '&' and each on its first '='; an empty option, as in "a&&b", matches no
  // branch and is refused.
  while (!options.empty()) {
    const std::size_t amp = options.find('&');
    const std::string_view option = options.substr(0, amp);
    options = amp == std::string_view::npos ? std::string_view{} : options.substr(amp + 1);
    const std::size_t equals = option.find('=');
    const std::string_view key = option.substr(0, equals);
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view{} : option.substr(equals + 1);
    long long number = 0;
    // A key given twice is accepted, the later value replacing the earlier.
    if (key == "replicas" && parse_within(value, 1, 5, number)) {
      address.replicas = static_cast<int>(number);
    } else if (key == "max_bytes" && parse_within(value, 1024, std::int64_t{1} << 50, number)) {
      address.max_bytes = number;
    } else if (option == "keep=none") {
      address.keeps_none = true;
    } else if (key == "compress" && (value == "on" || value == "off")) {
      address.compress = value == "on";
    } else {
      refuse(address, "has an unknown or malformed option \"" + std::string{option} +
                          "\" (replicas=1..5, max_bytes=BYTES, keep=none, compress=on|off)");
    }
  }
}

}  // namespace

// "a_b.c" becomes "a_5Fb_2Ec"; since every '_' in the input is escaped, each "_5F" or "_2E" in the
// output can be mapped back uniquely.
std::string escape_name(std::string_view name) {
  std::string escaped;
  for (const char c : name) {
    if (c == '_') {
      escaped += "_5F";
    } else if (c == '.') {
      escaped += "_2E";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::string Address::escaped_name() const { return escape_name(name); }

Address parse_address(std::string_view text) {
  Address address;
  // The shown form is set first, so every refusal below can already name the address.
  address.shown = without_secret(text);
  std::string_view rest = text;
  if (rest.substr(0, 7) == "nats://") {
    rest.remove_prefix(7);
  } else if (rest.substr(0, 6) == "tls://") {
    address.tls = true;
    rest.remove_prefix(6);
  } else {
    refuse(address, "is not a network address (nats:// or tls://)");
  }
  // The first '/' ends the authority, so a '/' in credentials would have to be percent-encoded.
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) refuse(address, "names no channel (nats://HOST/NAME)");
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = rest.substr(slash + 1);
  // The last '@' separates credentials from the servers.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    parse_credentials(authority.substr(0, at), address);
    authority.remove_prefix(at + 1);
  }
  // Servers are parsed before the name, so a bad server is reported before a bad name.
  parse_servers(authority, address);
  std::string_view options;
  if (const std::size_t question = path.find('?'); question != std::string_view::npos) {
    options = path.substr(question + 1);
    path = path.substr(0, question);
  }
  // The name is stored before the check so that the refusal can quote it.
  address.name = std::string{path};
  if (path.empty() || !is_valid_name(path, kMaxChannelNameBytes)) {
    refuse(address, "the channel name \"" + address.name +
                        "\" is not valid: use up to 128 letters, digits, '.', '_' or '-', not "
                        "starting with '.'");
  }
  // Options are parsed last, only after the name has passed.
  parse_options(options, address);
  return address;
}

}  // namespace telvane::nats
