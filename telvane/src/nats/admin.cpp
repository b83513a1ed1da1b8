// What the channel tool asks of a network channel: info, and removals.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "admin.hpp"

#include "../json.hpp"
#include "../names.hpp"
#include "../shm/inspect.hpp"
#include "admin_text.hpp"
#include "body_compression.hpp"
#include "connection.hpp"
#include "count_mark.hpp"
#include "descriptions.hpp"
#include "handles.hpp"
#include "lease.hpp"
#include "live_source.hpp"
#include "message.hpp"
#include "registry.hpp"
#include "state.hpp"

namespace telvane::nats {

namespace {

// A tool that looks into a channel gives up on a server it cannot reach.
const Connection::Options kToolConnection{.patience = std::chrono::seconds{5}};

// Messages counted one by one at most, for info and remove: about a second
// of requests on a local network.
constexpr std::uint64_t kCountedMessages = 10000;
// Bytes of streams expanded to count them, at most: each compressed
// message states up to 1 MiB, and anyone who may publish on the subject
// can fill the stream with small ones stating that much. What that many
// messages as full as a sender fills them hold, a second or so of
// expanding; past it the streams go uncounted.
constexpr std::uint64_t kCountedBytes = kCountedMessages * kMostFilledBytes;

// The streams in the stream's messages, counted when there are not too
// many of them.
Waiting waiting_on_server(const Connection& connection, const Address& address,
                          const jsStreamInfo& info) {
  Waiting waiting{info.State.Msgs, info.State.Bytes, std::nullopt};
  if (waiting.messages > kCountedMessages) return waiting;
  std::uint64_t streams = 0;
  std::uint64_t expanding = 0;
  std::vector<std::byte> expanded;
  for (std::uint64_t sequence = info.State.FirstSeq;
       waiting.messages != 0 && sequence <= info.State.LastSeq; ++sequence) {
    Msg message;
    jsErrCode code = static_cast<jsErrCode>(0);
    if (js_GetMsg(out(message), connection.js(), address.stream().c_str(), sequence, nullptr,
                  &code) != NATS_OK) {
      continue;  // taken meanwhile
    }
    // Read from the header alone: too many bytes are never expanded.
    // A body stating more than any may is refused unexpanded, so counts no more.
    expanding +=
        std::min<std::uint64_t>(plain_body_bytes(body_of(message.get())), kMostExpandedBytes);
    if (expanding > kCountedBytes) return waiting;
    try {
      const std::span<const std::byte> body =
          expand_body(body_of(message.get()), expanded, address, sequence);
      streams += records_of_body(body, address, sequence).size();
    } catch (const std::runtime_error&) {
      streams += 1;  // not a sound message, but something that waits all the same
    }
  }
  waiting.streams = streams;
  return waiting;
}

// The stamps of the message at sequence, when the server holds it and its
// streams carry them.
std::optional<BodyStamps> stamps_at(const Connection& connection, const Address& address,
                                    std::uint64_t sequence) {
  Msg message;
  jsErrCode code = static_cast<jsErrCode>(0);
  if (sequence == 0 || js_GetMsg(out(message), connection.js(), address.stream().c_str(), sequence,
                                 nullptr, &code) != NATS_OK) {
    return std::nullopt;
  }
  return stamps_of_body(body_of(message.get()));
}

// How far a reader is behind in time: from the first stream of the oldest
// message it has not taken to the newest; one request, and none when
// either carries no time.
std::optional<double> lag_seconds(const Connection& connection, const Address& address,
                                  std::uint64_t floor, std::uint64_t last, std::int64_t newest) {
  if (floor >= last) return 0.0;
  if (newest == kNoTime) return std::nullopt;
  const std::optional<BodyStamps> oldest = stamps_at(connection, address, floor + 1);
  if (!oldest || oldest->first.time == kNoTime) return std::nullopt;
  // A wall clock stepped back between the two shows as no lag.
  return static_cast<double>(std::max<std::int64_t>(newest - oldest->first.time, 0)) / 1e9;
}

// A holder on this machine that holds no state file has ended.
bool attached_holder(const Holder& holder, const Address& address, std::string_view reader) {
  return holder.held() &&
         !(holder.host == this_host() && !state_file_locked(reader_state_path(address, reader)));
}

// The registered readers as info lists them, and their counts for watch.
void add_readers(const Connection& connection, const Address& address, const jsStreamInfo& info,
                 std::int64_t newest, ChannelInfo& result) {
  const std::optional<Readers> readers =
      info.Config->Retention == js_LimitsPolicy ? read_readers(connection, address) : std::nullopt;
  const std::uint64_t stream = stream_identity(info);
  const std::uint64_t last = info.State.LastSeq;
  if (!readers || readers->empty()) {
    // A work queue keeps only what its reader did not take.
    result.counts.readers.push_back({"", result.lines.back().text, last,
                                     last - std::min(info.State.Msgs, last), info.State.Msgs});
    return;
  }
  // A channel read by the default reader alone is shown as before there
  // were names; with any other, every registered reader is listed.
  const bool named = std::any_of(readers->begin(), readers->end(),
                                 [](const RegisteredReader& r) { return !r.name.empty(); });
  std::string text = std::to_string(readers->size()) + " registered";
  std::string json = "[";
  for (const RegisteredReader& reader : *readers) {
    const Holder holder = reader_holder(connection, address, reader.name);
    const bool attached = attached_holder(holder, address, reader.name);
    const std::string state = attached ? "attached (" + holder.shown() + ")" : "not attached";
    const std::uint64_t floor = std::min(floor_in(reader, stream), last);
    const std::optional<double> lag = lag_seconds(connection, address, floor, last, newest);
    result.counts.readers.push_back({reader.name, state, last, floor, last - floor, lag});
    const ShownReader shown = shown_reader(reader, holder, attached, state, floor, last, lag);
    text += shown.text;
    if (json.size() > 1) json += ", ";
    json += shown.json;
  }
  if (named) result.lines.emplace_back("readers", text, json + "]");
}

// The live readers reading now, apart from the registered ones: the
// consumers marked as theirs (the server drops one a few seconds after its
// reader went).
InfoLine live_readers_line(const Connection& connection, const Address& address) {
  ConsumerInfoList consumers;
  const natsStatus status =
      js_Consumers(out(consumers), connection.js(), address.stream().c_str(), nullptr, nullptr);
  // The client says "not found" for a stream with no consumer at all.
  if (status != NATS_OK && status != NATS_NOT_FOUND) {
    return {"live readers", "not known (the server did not list its consumers)",
            std::string{json::null}};
  }
  std::vector<std::string> names;
  for (int i = 0; consumers != nullptr && i < consumers->Count; ++i) {
    const char* description = consumers->List[i]->Config->Description;
    const std::string_view text = description != nullptr ? description : "";
    if (text.substr(0, kLiveConsumerMark.size()) == kLiveConsumerMark) {
      names.emplace_back(text.substr(kLiveConsumerMark.size()));
    }
  }
  if (names.empty()) return {"live readers", "none attached", "[]"};
  std::string text = std::to_string(names.size()) + " attached";
  std::string list;
  for (const std::string& name : names) {
    text += "\n  " +
            (name.empty() ? std::string{"an unnamed live reader"} : "live reader '" + name + "'");
    list += (list.empty() ? "" : ", ") + json::object({{"name", json::string(name)}});
  }
  return {"live readers", text, "[" + list + "]"};
}

// The places held, each as a removal that is not forced names it.
std::vector<std::string> held_places(const Connection& connection, const Address& address,
                                     const std::vector<std::string>& readers) {
  const std::string frees =
      " (a holder that died frees it within " + std::to_string(kLeaseTtl.count()) + " s)";
  std::vector<std::string> held;
  const Holders holders = lease_holders(connection, address);
  if (holders.sender.held()) {
    held.push_back("the sender's place is held by " + holders.sender.shown() + frees);
  }
  for (const std::string& reader : readers) {
    const Holder holder = reader_holder(connection, address, reader);
    if (!holder.held()) continue;
    held.push_back((reader.empty() ? std::string{"the reader's place"}
                                   : "the place of " + reader_shown(reader)) +
                   " is held by " + holder.shown() + frees);
  }
  return held;
}

// The channel's files on this machine: its outbox, the readers' states and
// the sender's log.
void remove_local_files(const Address& address, bool has_outbox, bool forced,
                        const std::vector<std::string>& readers) {
  const std::string outbox = outbox_path(address);
  if (has_outbox) {
    if (forced) {
      shm::inspect_channel(outbox);  // still an outbox, not a file of someone else's
      ::unlink(outbox.c_str());
    } else {
      shm::remove_channel(outbox);
    }
  }
  for (const std::string& reader : readers) ::unlink(reader_state_path(address, reader).c_str());
  ::unlink(sent_log_path(address).c_str());
}

}  // namespace

bool reader_attached(const Connection& connection, const Address& address,
                     std::string_view reader) {
  return attached_holder(reader_holder(connection, address, reader), address, reader);
}

ChannelInfo channel_info(const Address& address) {
  Connection connection{address, kToolConnection};
  const auto [info, status, code] = ask_stream(connection.js(), address);
  if (status != NATS_OK) {
    throw std::runtime_error(
        connection.message("has no stream on the server: " + describe(status, code)));
  }
  const Waiting waiting = waiting_on_server(connection, address, *info);
  const auto bound = static_cast<std::uint64_t>(info->Config->MaxBytes);
  const auto replicas = static_cast<std::uint64_t>(info->Config->Replicas);
  ChannelInfo result{{
      {"channel", address.shown},
      {"stream", address.stream()},
      {"waiting", waiting.text(), waiting.json()},
      {"bound", std::to_string(bound) + " bytes", json::number(bound)},
      {"replicas", std::to_string(replicas), json::number(replicas)},
  }};
  const Holders holders = lease_holders(connection, address);
  const std::string outbox = outbox_path(address);
  const std::optional<shm::ChannelReport> report = ::access(outbox.c_str(), F_OK) == 0
                                                       ? std::optional{shm::inspect_channel(outbox)}
                                                       : std::nullopt;
  result.lines.push_back(place_of("sender", holders.sender, report && report->sender.attached));
  result.lines.push_back(
      place_of("reader", holders.reader, state_file_locked(reader_state_path(address))));

  // The server counts messages: those it stored so far, of which the
  // reader's acknowledgements removed all but those it holds.
  result.counts.unit = "messages";
  result.counts.bytes_held = info->State.Bytes;
  result.counts.bytes_bound = info->Config->MaxBytes > 0 ? bound : 0;
  const std::optional<BodyStamps> last = stamps_at(connection, address, info->State.LastSeq);
  const std::int64_t newest = last ? last->last.time : kNoTime;
  add_readers(connection, address, *info, newest, result);
  result.lines.push_back(live_readers_line(connection, address));
  if (keeps_none(*info->Config)) {
    result.lines.emplace_back("keeps", "none: its oldest streams make room (live readers only)",
                              json::string("none"));
  }
  result.lines.push_back(newest_line(newest));
  const std::uint32_t counter = current_description(connection, address);
  result.lines.push_back(description_line(
      counter, counter == 0 ? std::nullopt : description_of(connection, address, counter)));
  result.lines.push_back(outbox_line(outbox, report));
  return result;
}

std::uint32_t describe_channel(const Address& address, std::string_view json) {
  Connection connection{address, kToolConnection};
  const Holder sender = lease_holders(connection, address).sender;
  if (sender.held()) {
    throw std::runtime_error(connection.message(
        "its sender (" + sender.shown() +
        ") is attached; describe it through the sender, whose streams carry the description "
        "it set"));
  }
  const std::uint32_t counter = put_description(connection, address, json);
  // A sender that took its place meanwhile may have read the counter
  // before it moved, and stamps its streams with that one: said, so that
  // it is described through the sender.
  if (const Holder attached = lease_holders(connection, address).sender; attached.held()) {
    throw std::runtime_error(connection.message(
        "described (description " + std::to_string(counter) + "), but its sender (" +
        attached.shown() +
        ") attached meanwhile and its streams may carry the description before; describe it "
        "through the sender"));
  }
  return counter;
}

std::string remove_reader_of(const Address& address, const std::string& reader) {
  Connection connection{address, kToolConnection};
  const auto refuse = [&](const std::string& cause) {
    throw std::runtime_error(connection.message(cause + "; not removing it"));
  };
  const auto [info, found, asked] = ask_stream(connection.js(), address);
  if (found != NATS_OK) refuse("has no stream on the server (" + describe(found, asked) + ")");
  if (info->Config->Retention != js_LimitsPolicy) {
    refuse("was made by an earlier release as a work queue, whose one reader cannot be removed");
  }
  // Held as the reader itself would hold it, so that none starts
  // meanwhile: refused while one is attached, here or elsewhere.
  const ReaderState state{address, reader};
  const Lease place{address, Place::reader, state.identity(), nullptr, reader};
  bool registered = false;
  const auto drop = [&](Readers& readers) {
    const auto mine = std::find_if(readers.begin(), readers.end(),
                                   [&](const RegisteredReader& r) { return r.name == reader; });
    registered = mine != readers.end();
    if (registered) readers.erase(mine);
    return registered;
  };
  if (!change_readers(connection, address, drop)) {
    refuse("cannot change its registry of readers");
  }
  if (!registered) refuse("has no " + reader_shown(reader) + " registered");
  js_DeleteConsumer(connection.js(), address.stream().c_str(), consumer_name(reader).c_str(),
                    nullptr, nullptr);
  ::unlink(reader_state_path(address, reader).c_str());
  // What only this reader still waited for is free now.
  free_taken(connection, address);
  return reader_shown(reader) + " of " + address.shown;
}

namespace {

// Whether the channel has an outbox on this machine; what in it would
// refuse a removal goes to `found`.
template <class Found>
bool outbox_in_use(const Address& address, const Found& found) {
  const std::string outbox = outbox_path(address);
  if (::access(outbox.c_str(), F_OK) != 0) return false;
  const shm::ChannelReport report = shm::inspect_channel(outbox);
  if (report.sender.attached) found("a sender is attached to its outbox on this machine");
  if (report.streams_waiting != 0) {
    found("its outbox holds " + std::to_string(report.streams_waiting) +
          " streams the server has not stored");
  }
  return true;
}

// The default reader and every named one registered.
std::vector<std::string> reader_names(const Connection& connection, const Address& address) {
  std::vector<std::string> readers{""};
  for (const RegisteredReader& reader : read_readers(connection, address).value_or(Readers{})) {
    if (!reader.name.empty()) readers.push_back(reader.name);
  }
  return readers;
}

}  // namespace

std::string remove_channel(const Address& address, Transport::Removal how) {
  const bool forced = how == Transport::Removal::forced;
  std::vector<std::string> discarded;
  // What would refuse the removal, or be discarded by a forced one.
  const auto found = [&](const std::string& what) {
    if (!forced)
      throw std::runtime_error(channel_message(address.shown, what + "; not removing it"));
    discarded.push_back(what);
  };
  const bool has_outbox = outbox_in_use(address, found);
  Connection connection{address, kToolConnection};
  const std::vector<std::string> readers = reader_names(connection, address);
  for (const std::string& held : held_places(connection, address, readers)) found(held);
  if (const StreamAnswer answer = ask_stream(connection.js(), address);
      answer.status == NATS_OK && answer.info->State.Msgs != 0) {
    discarded.push_back(waiting_on_server(connection, address, *answer.info).text());
  }
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status =
      js_DeleteStream(connection.js(), address.stream().c_str(), nullptr, &code);
  if (status != NATS_OK && code != JSStreamNotFoundErr) {
    throw std::runtime_error(
        connection.message("cannot remove the server's stream: " + describe(status, code)));
  }
  remove_leases(connection, address);
  remove_registry(connection, address);
  remove_count_marks(connection, address);
  remove_descriptions(connection, address);
  remove_local_files(address, has_outbox, forced, readers);
  return removed_text(address.shown, discarded);
}

}  // namespace telvane::nats
