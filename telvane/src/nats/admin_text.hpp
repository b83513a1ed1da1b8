// What `telvane-channel info` and `remove` say of a network channel, as
// text and JSON, made from what admin.cpp found: no I/O here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../seam.hpp"
#include "../shm/inspect.hpp"
#include "lease.hpp"
#include "registry.hpp"

namespace telvane::nats {

// What waits in the channel's stream on the server.
struct Waiting {
  std::uint64_t messages = 0;
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> streams;  // when not too many to count
  std::string text() const;
  std::string json() const;
};

// The process id a place records, as a number when it is one (the value
// is anyone's who may write the bucket).
std::string pid_json(const std::string& pid);

// A place as info shows it. A holder on this machine whose local file
// (outbox or reader state) nobody has locked has ended: its lease only
// waits to expire, and a program started here takes the place at once.
InfoLine place_of(const char* label, const Holder& holder, bool attached_here);

// A UTC time as "2026-12-13 17:40:05 UTC"; "never" for 0.
std::string utc_text(std::int64_t ns);

// The reader a full stream waits for, as the sender's wait line names it;
// one that is not attached, plainly so, with when it last took a stream
// and the command that drops it from the channel shown as `address`.
std::string waited_reader(const Slowest& slowest, bool attached, std::string_view address);

// One registered reader as `info` shows it: its text line and its JSON.
struct ShownReader {
  std::string text;
  std::string json;
};
// lag: how far behind in seconds, when known.
ShownReader shown_reader(const RegisteredReader& reader, const Holder& holder, bool attached,
                         const std::string& state, std::uint64_t floor, std::uint64_t last,
                         std::optional<double> lag);

// The outbox on this machine, if any, as info shows it.
InfoLine outbox_line(const std::string& outbox, const std::optional<shm::ChannelReport>& report);

// What remove says: the channel, and what a forced removal discarded.
std::string removed_text(const std::string& shown, const std::vector<std::string>& discarded);

}  // namespace telvane::nats
