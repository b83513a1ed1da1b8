// The network transport as the library sees it: the sink and the source,
// and what the channel tool asks of a channel (what waits in it, who holds
// its places, its removal).
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "../shm/inspect.hpp"
#include "connection.hpp"
#include "handles.hpp"
#include "lease.hpp"
#include "message.hpp"
#include "reader.hpp"
#include "sender.hpp"
#include "state.hpp"
#include "transport.hpp"

namespace telvane::nats {

namespace {

// A tool that looks into a channel gives up on a server it cannot reach.
const Connection::Options kToolConnection{.patience = std::chrono::seconds{5}};

// Messages counted one by one at most, for info and remove: about a second
// of requests on a local network.
constexpr std::uint64_t kCountedMessages = 10000;

// What waits in the channel's stream on the server, in words: the streams
// in its messages, counted when there are not too many of them.
std::string waiting_on_server(const Connection& connection, const Address& address,
                              const jsStreamInfo& info) {
  const std::string bytes = std::to_string(info.State.Bytes) + " bytes on the server";
  const std::uint64_t messages = info.State.Msgs;
  if (messages > kCountedMessages) {
    return std::to_string(messages) + " messages of one or more streams each, " + bytes;
  }
  std::uint64_t streams = 0;
  for (std::uint64_t sequence = info.State.FirstSeq;
       messages != 0 && sequence <= info.State.LastSeq; ++sequence) {
    Msg message;
    jsErrCode code = static_cast<jsErrCode>(0);
    if (js_GetMsg(out(message), connection.js(), address.stream().c_str(), sequence, nullptr,
                  &code) != NATS_OK) {
      continue;  // taken meanwhile
    }
    const auto* data = reinterpret_cast<const std::byte*>(natsMsg_GetData(message.get()));
    const auto size = static_cast<std::size_t>(natsMsg_GetDataLength(message.get()));
    try {
      streams += records_of_body({data, size}, address, sequence).size();
    } catch (const std::runtime_error&) {
      streams += 1;  // not a sound message, but something that waits all the same
    }
  }
  return std::to_string(streams) + " streams, " + bytes;
}

// A place as info shows it. A holder on this machine whose local file
// (outbox or reader state) nobody has locked has ended: its lease only
// waits to expire, and a program started here takes the place at once.
std::string place_of(const Holder& holder, bool attached_here) {
  if (!holder.held()) return "free";
  if (holder.host != this_host() || attached_here) return holder.shown();
  return holder.shown() + ", which has ended (nothing on this machine holds its file): free " +
         "at once for a program started here, within " + std::to_string(kLeaseTtl.count()) +
         " s for one elsewhere";
}

class Network final : public Transport {
 public:
  std::unique_ptr<StreamSink> open_sink(std::string_view address) const override {
    return std::make_unique<Sink>(parse_address(address));
  }

  std::unique_ptr<StreamSource> open_source(std::string_view address) const override {
    return std::make_unique<Source>(parse_address(address));
  }

  ChannelInfo inspect(std::string_view text) const override {
    const Address address = parse_address(text);
    Connection connection{address, kToolConnection};
    StreamInfo info;
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus status =
        js_GetStreamInfo(out(info), connection.js(), address.stream().c_str(), nullptr, &code);
    if (status != NATS_OK) {
      throw std::runtime_error(
          connection.message("has no stream on the server: " + describe(status, code)));
    }
    ChannelInfo result{{
        {"channel", address.shown},
        {"stream", address.stream()},
        {"waiting", waiting_on_server(connection, address, *info)},
        {"bound", std::to_string(info->Config->MaxBytes) + " bytes"},
        {"replicas", std::to_string(info->Config->Replicas)},
    }};
    const Holders holders = lease_holders(connection, address);
    const std::string outbox_file = outbox_path(address);
    const bool sender_here = ::access(outbox_file.c_str(), F_OK) == 0 &&
                             shm::inspect_channel(outbox_file).sender.attached;
    result.lines.emplace_back("sender", place_of(holders.sender, sender_here));
    result.lines.emplace_back(
        "reader", place_of(holders.reader, state_file_locked(reader_state_path(address))));
    const std::string outbox = outbox_path(address);
    if (::access(outbox.c_str(), F_OK) == 0) {
      const shm::ChannelReport report = shm::inspect_channel(outbox);
      result.lines.emplace_back("outbox", outbox + ", " + std::to_string(report.streams_waiting) +
                                              " streams not yet on the server");
    } else {
      result.lines.emplace_back("outbox", "none on this machine");
    }
    return result;
  }

  std::string remove(std::string_view text, Removal how) const override {
    const Address address = parse_address(text);
    const bool forced = how == Removal::forced;
    std::vector<std::string> discarded;
    // What would refuse the removal, or be discarded by a forced one.
    const auto found = [&](const std::string& what) {
      if (!forced)
        throw std::runtime_error(channel_message(address.shown, what + "; not removing it"));
      discarded.push_back(what);
    };
    const std::string outbox = outbox_path(address);
    const bool has_outbox = ::access(outbox.c_str(), F_OK) == 0;
    if (has_outbox) {
      const shm::ChannelReport report = shm::inspect_channel(outbox);
      if (report.sender.attached) found("a sender is attached to its outbox on this machine");
      if (report.streams_waiting != 0) {
        found("its outbox holds " + std::to_string(report.streams_waiting) +
              " streams the server has not stored");
      }
    }
    Connection connection{address, kToolConnection};
    const Holders holders = lease_holders(connection, address);
    if (holders.sender.held()) {
      found("the sender's place is held by " + holders.sender.shown() +
            " (a holder that died frees it within " + std::to_string(kLeaseTtl.count()) + " s)");
    }
    if (holders.reader.held()) {
      found("the reader's place is held by " + holders.reader.shown() +
            " (a holder that died frees it within " + std::to_string(kLeaseTtl.count()) + " s)");
    }
    jsErrCode code = static_cast<jsErrCode>(0);
    if (StreamInfo info; js_GetStreamInfo(out(info), connection.js(), address.stream().c_str(),
                                          nullptr, &code) == NATS_OK) {
      if (info->State.Msgs != 0) {
        discarded.push_back(waiting_on_server(connection, address, *info));
      }
    }
    const natsStatus status =
        js_DeleteStream(connection.js(), address.stream().c_str(), nullptr, &code);
    if (status != NATS_OK && code != JSStreamNotFoundErr) {
      throw std::runtime_error(
          connection.message("cannot remove the server's stream: " + describe(status, code)));
    }
    remove_leases(connection, address);
    if (has_outbox) {
      if (forced) {
        shm::inspect_channel(outbox);  // still an outbox, not a file of someone else's
        ::unlink(outbox.c_str());
      } else {
        shm::remove_channel(outbox);
      }
    }
    ::unlink(reader_state_path(address).c_str());
    ::unlink(sent_log_path(address).c_str());
    std::string removed = address.shown;
    for (std::size_t i = 0; i < discarded.size(); ++i) {
      removed += (i == 0 ? "; discarded: " : "; ") + discarded[i];
    }
    return removed;
  }
};

}  // namespace

const Transport& transport() {
  static const Network network;
  return network;
}

}  // namespace telvane::nats
