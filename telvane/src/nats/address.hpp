// A network channel's address:
//
//   nats://[USER:PASSWORD@ | TOKEN@]HOST[:PORT][,HOST[:PORT]...]/NAME[?OPTIONS]
//   tls://...   the same over TLS
//
// OPTIONS are replicas=R (1 to 5, 1 by default), max_bytes=B (the bound
// of the stream on the server) and keep=none (a channel made by this
// program keeps its streams for live readers only: whoever finds its
// stream full purges the oldest, below a kept window, and its sender never
// waits). Credentials may be percent-encoded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace telvane::nats {

// The stream's bound on the server, which the server sets aside from its
// storage while the stream exists: 128 MiB, so that a shared server holds
// many channels, and still about a million streams of the sender's shape
// (messages carry many streams each, about 130 bytes a stream).
inline constexpr std::int64_t kDefaultMaxBytes = std::int64_t{128} << 20;

struct Address {
  bool tls = false;
  std::string user;
  std::string password;
  std::string token;
  std::vector<std::string> servers;  // "nats://HOST:PORT" or "tls://HOST:PORT"
  std::string name;                  // the channel's name as given
  int replicas = 1;
  std::int64_t max_bytes = kDefaultMaxBytes;
  bool keeps_none = false;
  // Whether the sender compresses bodies where that pays (?compress=off:
  // never, to measure what compression changes); readers expand either way.
  bool compress = true;
  std::string shown;  // the address without its secret, for messages
  // Set by the opener, not by the address text: the local state folder
  // ("" for the default) and the trusted certificates for tls:// ("" for
  // the system's).
  std::string state_dir;
  std::string tls_ca;

  // The name escaped (see escape_name()).
  std::string escaped_name() const;
  std::string stream() const { return "TELVANE_" + escaped_name(); }
  std::string subject() const { return "telvane." + escaped_name(); }
};

// A channel's or a reader's name with every character that stream,
// consumer, bucket, key or subject names forbid escaped, reversibly: "_"
// becomes "_5F" and "." "_2E". The result has neither '.' nor a '_' that
// is not followed by two hex digits.
std::string escape_name(std::string_view name);

// Parses address; throws std::runtime_error with a "telvane:" message that
// names the address without its secret.
Address parse_address(std::string_view address);

}  // namespace telvane::nats
