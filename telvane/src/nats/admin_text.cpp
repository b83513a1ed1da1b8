/*
 * Builds the text and JSON that the channel tool shows for a network channel's info and removal,
 * from values already gathered elsewhere, with no I/O. Most helpers return an InfoLine or
 * ShownReader, which pairs a human line with a JSON fragment built from the same values, so the
 * two forms agree. Places and readers use pid_json and utc_text so process ids and times look the
 * same everywhere.
 */
#include "admin_text.hpp"

#include <ctime>
#include <string>

#include "../json.hpp"
#include "../names.hpp"
#include "../seam.hpp"
#include "state.hpp"

namespace telvane::nats {

// With no stream count, it falls back to messages: 5 messages and 300 bytes give "5 messages of
// one or more streams each, 300 bytes on the server".
std::string Waiting::text() const {
  const std::string on_server = std::to_string(bytes) + " bytes on the server";
  if (!streams) {
    return std::to_string(messages) + " messages of one or more streams each, " + on_server;
  }
  return std::to_string(*streams) + " streams, " + on_server;
}
std::string Waiting::json() const {
  return json::object({{"streams", streams ? json::number(*streams) : std::string{json::null}},
                       {"messages", json::number(messages)},
                       {"bytes", json::number(bytes)}});
}

// Only all-digit ids shorter than 19 characters go out bare, so they fit a signed 64-bit number.
// "4242" gives 4242, "12a" becomes a quoted string, and empty gives null.
std::string pid_json(const std::string& pid) {
  const bool digits =
      !pid.empty() && pid.size() < 19 && pid.find_first_not_of("0123456789") == std::string::npos;
  return digits ? pid : pid.empty() ? std::string{json::null} : json::string(pid);
}

InfoLine place_of(const char* label, const Holder& holder, bool attached_here) {
  if (!holder.held()) {
    return {label, "free", json::object({{"held", json::boolean(false)}})};
  }
  // Only a holder on this host can be judged ended, since only here can we see that no local file
  // is held. A holder elsewhere is shown as it stands.
  const bool ended = holder.host == this_host() && !attached_here;
  std::string text = holder.shown();
  if (ended) {
    text +=
        ", which has ended (nothing on this machine holds its file): free at once for a "
        "program started here, within " +
        std::to_string(kLeaseTtl.count()) + " s for one elsewhere";
  }
  return {label, text,
          json::object({{"held", json::boolean(true)},
                        {"host", json::string(holder.host)},
                        {"pid", pid_json(holder.pid)},
                        {"ended", json::boolean(ended)}})};
}

// Anything at or below 0 reads "never", as does a failed conversion. The time is cut to whole
// seconds, so 1500000000 ns is 1 s after the epoch.
std::string utc_text(std::int64_t ns) {
  if (ns <= 0) return "never";
  const std::time_t seconds = static_cast<std::time_t>(ns / 1000000000);
  std::tm parts{};
  char text[32] = {};
  if (::gmtime_r(&seconds, &parts) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0) {
    return "never";
  }
  return text;
}

// An unattached reader also gets its last take and the remove-reader command. An empty name is
// written as "" so the command still carries its argument.
std::string waited_reader(const Slowest& slowest, bool attached, std::string_view address) {
  if (attached) return slowest.shown();
  const RegisteredReader& reader = slowest.reader;
  return slowest.shown() + ", not attached, " +
         (reader.taken_ns <= 0 ? std::string{"never took a stream"}
                               : "last took a stream at " + utc_text(reader.taken_ns)) +
         "; `telvane-channel remove-reader " + std::string{address} + " " +
         (reader.name.empty() ? std::string{"\"\""} : reader.name) + "` drops it";
}

// Behind is last minus floor, so floor 90 and last 100 gives 10. Host and pid are null unless
// attached, and a negative taken_ns shows as 0 in JSON.
ShownReader shown_reader(const RegisteredReader& reader, const Holder& holder, bool attached,
                         const std::string& state, std::uint64_t floor, std::uint64_t last,
                         std::optional<double> lag) {
  return {"\n  " + reader_shown(reader.name) + ": " + state + ", took up to stream sequence " +
              std::to_string(floor) + ", " + std::to_string(last - floor) + " messages behind (" +
              (lag ? seconds_shown(*lag) + " s" : std::string{"time unknown"}) +
              "), last took one " + utc_text(reader.taken_ns),
          json::object({{"name", json::string(reader.name)},
                        {"attached", json::boolean(attached)},
                        {"host", attached ? json::string(holder.host) : std::string{json::null}},
                        {"pid", attached ? pid_json(holder.pid) : std::string{json::null}},
                        {"taken_to", json::number(floor)},
                        {"behind", json::number(last - floor)},
                        {"lag_seconds", lag ? seconds_shown(*lag) : std::string{json::null}},
                        {"last_taken_ns", json::number(static_cast<std::uint64_t>(
                                              std::max<std::int64_t>(reader.taken_ns, 0)))}})};
}

// With no report on this machine, the JSON is null rather than an object.
InfoLine outbox_line(const std::string& outbox, const std::optional<shm::ChannelReport>& report) {
  if (!report) return {"outbox", "none on this machine", std::string{json::null}};
  return {
      "outbox",
      outbox + ", " + std::to_string(report->streams_waiting) + " streams not yet on the server",
      json::object(
          {{"path", json::string(outbox)}, {"streams", json::number(report->streams_waiting)}})};
}

// The first discarded item is prefixed "; discarded: " and the rest "; ", so "x" with {"a","b"}
// gives "x; discarded: a; b".
std::string removed_text(const std::string& shown, const std::vector<std::string>& discarded) {
  std::string removed = shown;
  for (std::size_t i = 0; i < discarded.size(); ++i) {
    removed += (i == 0 ? "; discarded: " : "; ") + discarded[i];
  }
  return removed;
}

}  // namespace telvane::nats
