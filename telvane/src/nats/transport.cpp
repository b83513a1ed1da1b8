#include "transport.hpp"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "../codec.hpp"
#include "../json.hpp"
#include "../shm/inspect.hpp"
#include "sender.hpp"

namespace telvane::nats {

namespace {

// After a failed request, before the next.
constexpr auto kRetryPause = std::chrono::milliseconds{200};
constexpr const char* kConsumer = "telvane-reader";
constexpr int kFetchBatch = 256;
constexpr std::int64_t kFetchWaitMs = 1000;
// Empty fetches, a second each, before a consumer that hands out nothing
// while streams wait is made again: past a leader election's pause.
constexpr int kStalledFetches = 8;
// A tool that looks into a channel gives up on a server it cannot reach.
const Connection::Options kToolConnection{.patience = std::chrono::seconds{5}};

}  // namespace

// --- the reader -----------------------------------------------------------------

namespace {

// The outbox a message came from, when its id is a sender's.
std::optional<std::uint64_t> outbox_of(natsMsg* message) {
  const char* id = nullptr;
  if (natsMsgHeader_Get(message, "Nats-Msg-Id", &id) != NATS_OK || id == nullptr) {
    return std::nullopt;
  }
  const std::optional<MessageId> parsed = parse_message_id(id);
  if (!parsed) return std::nullopt;
  return parsed->outbox;
}

// Where the message's first stream stands in its sender's outbox, when the
// sender told it.
std::optional<Origin> origin_of(natsMsg* message) {
  const std::optional<std::uint64_t> outbox = outbox_of(message);
  const char* value = nullptr;
  if (!outbox || natsMsgHeader_Get(message, kStreamsHeader, &value) != NATS_OK ||
      value == nullptr) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> ordinal = parse_ordinal(value);
  if (!ordinal) return std::nullopt;
  return Origin{*outbox, *ordinal};
}

bool has_body_magic(natsMsg* message) {
  return natsMsg_GetDataLength(message) >= static_cast<int>(sizeof kBodyMagic) &&
         codec::length_at(reinterpret_cast<const std::byte*>(natsMsg_GetData(message))) ==
             kBodyMagic;
}

}  // namespace

Source::Source(const Address& address)
    : address_(address), state_(address_), lease_(address_, Place::reader, state_.identity()) {
  // The reader makes a new connection when the server goes away instead of
  // letting the client reconnect: the client's reconnection under a pull in
  // progress corrupted the reader's heap (libnats 3.4.1, seen here).
  connection_ =
      std::make_unique<Connection>(address_, Connection::Options{.lost = Connection::Lost::close});
  const Connection::StreamState stream = connection_->ensure_stream();
  bind_state(stream);
  // The stream in hand when a reader ended is handed out again; those
  // before it were returned already, their acknowledgements perhaps lost.
  // A reader new on this machine takes whatever the stream holds.
  const Position in_hand = state_.in_hand();
  if (in_hand.sequence != 0) {
    taken_ = in_hand.sequence - 1;
    resume_ = in_hand;
  } else {
    taken_ = stream.first_sequence > 0 ? stream.first_sequence - 1 : 0;
  }
  restart_consumer();
}

void Source::bind_state(const Connection::StreamState& stream) {
  if (state_.stream() == stream.identity) return;
  if (state_.stream() != 0) {
    // Its position counts another stream's sequences: kept, it would skip
    // and acknowledge this one's first streams.
    std::fprintf(stderr, "%s\n",
                 connection_
                     ->message("the reader's state " + state_.path() +
                               " belongs to another stream of this name (removed and made again, "
                               "or on another server); starting at the first stream the server "
                               "keeps")
                     .c_str());
  }
  state_.bind_to(stream.identity);
}

bool Source::stream_unchanged(Connection::StreamState* state) {
  // Asked once, never waited for: the reader's own loop comes back.
  static const std::atomic<bool> ask_once{true};
  try {
    const Connection::StreamState found = connection_->ensure_stream(&ask_once, state_.stream());
    if (state != nullptr) *state = found;
    return true;
  } catch (const Connection::GivenUp&) {
    return false;
  }
}

bool Source::restart_consumer() {
  const std::string stream = address_.stream();
  // Messages first: a message refers to its subscription until it goes.
  for (natsMsg* message : fetched_) natsMsg_Destroy(message);
  fetched_.clear();
  if (subscription_ != nullptr) {
    natsSubscription_Destroy(subscription_);
    subscription_ = nullptr;
  }
  jsConsumerConfig config;
  jsConsumerConfig_Init(&config);
  config.Durable = kConsumer;
  config.AckPolicy = js_AckExplicit;
  // On a work queue the stream holds only what no reader acknowledged, so
  // a consumer made afresh starts at the first stream not acknowledged.
  config.DeliverPolicy = js_DeliverAll;
  config.MaxAckPending = std::int64_t{4} * kFetchBatch;
  jsSubOptions options;
  jsSubOptions_Init(&options);
  options.Stream = stream.c_str();
  options.Consumer = kConsumer;
  // While a cluster elects the stream's new leader the server answers these
  // requests late or not at all: that passes by itself, so the reader waits
  // as for the stream itself instead of ending. A connection lost meanwhile
  // is made again by fetch(), which then comes back here.
  const auto try_again = [this](natsStatus status, jsErrCode code, const char* what) {
    if (!connection_->connected()) return false;
    if (!passes_by_itself(status, code)) {
      stream_unchanged();  // a stream removed meanwhile is named as such
      throw std::runtime_error(connection_->message(what + describe(status, code)));
    }
    connection_->check_permitted();
    connection_->waiting("the server does not answer the reader's consumer yet (" +
                         describe(status, code) + ")");
    std::this_thread::sleep_for(kRetryPause);
    return true;
  };
  for (;;) {
    jsErrCode code = static_cast<jsErrCode>(0);
    js_DeleteConsumer(connection_->js(), stream.c_str(), kConsumer, nullptr, &code);
    jsConsumerInfo* info = nullptr;
    code = static_cast<jsErrCode>(0);
    const natsStatus added =
        js_AddConsumer(&info, connection_->js(), stream.c_str(), &config, nullptr, &code);
    if (added == NATS_OK) {
      jsConsumerInfo_Destroy(info);
      break;
    }
    if (!try_again(added, code, "the server refuses the reader's consumer: ")) return false;
  }
  for (;;) {
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus bound =
        js_PullSubscribe(&subscription_, connection_->js(), address_.subject().c_str(), kConsumer,
                         nullptr, &options, &code);
    if (bound == NATS_OK) return true;
    subscription_ = nullptr;
    if (!try_again(bound, code, "cannot subscribe to the channel: ")) return false;
  }
}

Source::~Source() {
  natsMsg_Destroy(held_);
  for (natsMsg* message : fetched_) natsMsg_Destroy(message);
  natsSubscription_Destroy(subscription_);
}

void Source::fetch() {
  if (!connection_->connected()) {
    reconnect();
    return;
  }
  if (subscription_ == nullptr) {
    resubscribe();
    if (subscription_ == nullptr) std::this_thread::sleep_for(kRetryPause);
    return;
  }
  // Fetch asks for what is there at once and waits only when nothing is.
  natsMsgList list{};
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status =
      natsSubscription_Fetch(&list, subscription_, kFetchBatch, kFetchWaitMs, &code);
  if (status == NATS_OK) {
    for (int i = 0; i < list.Count; ++i) {
      fetched_.push_back(list.Msgs[i]);
      list.Msgs[i] = nullptr;
    }
    natsMsgList_Destroy(&list);
    connection_->going_on();
    empty_fetches_ = 0;
    return;
  }
  natsMsgList_Destroy(&list);
  if (!connection_->connected()) {
    reconnect();
    return;
  }
  // A stream removed under the reader shows only so: its consumer went
  // with it, and nothing comes.
  Connection::StreamState stream;
  const bool answered = stream_unchanged(&stream);
  if (status == NATS_TIMEOUT || status == NATS_NOT_FOUND) {
    connection_->check_permitted();
    const bool held_back =
        answered && stream.messages > (held_ != nullptr ? 1 : 0) && stream.last_sequence > taken_;
    empty_fetches_ = held_back ? empty_fetches_ + 1 : 0;
    if (empty_fetches_ >= kStalledFetches) {
      empty_fetches_ = 0;
      connection_->waiting(
          "the reader's consumer hands out nothing while streams wait; making it "
          "again");
      restart_consumer();
    }
    return;
  }
  if (!passes_by_itself(status, code)) {
    throw std::runtime_error(
        connection_->message("cannot take streams: " + describe(status, code)));
  }
  connection_->check_permitted();
  connection_->waiting("the server does not answer (" + describe(status, code) + ")");
  std::this_thread::sleep_for(kRetryPause);
}

void Source::reconnect() {
  connection_->waiting("the server went away; connecting again");
  for (natsMsg* message : fetched_) natsMsg_Destroy(message);
  fetched_.clear();
  if (held_ != nullptr) {
    // Its acknowledgement cannot be sent: it comes again, and the reader
    // goes on after the last stream of it that it returned.
    natsMsg_Destroy(held_);
    held_ = nullptr;
    if (next_ < records_.size()) {
      taken_ -= 1;
      resume_ = {taken_ + 1, static_cast<std::uint32_t>(next_)};
    }
    records_.clear();
  }
  natsSubscription_Destroy(subscription_);
  subscription_ = nullptr;
  connection_.reset();
  connection_ = std::make_unique<Connection>(
      address_, Connection::Options{.lost = Connection::Lost::close, .already_waiting = true});
  resubscribe();
}

void Source::resubscribe() {
  if (stream_unchanged() && restart_consumer()) connection_->going_on();
}

bool Source::take(Stream& into) {
  if (held_ != nullptr && next_ == records_.size()) {
    natsMsg_Ack(held_, nullptr);
    natsMsg_Destroy(held_);
    held_ = nullptr;
    records_.clear();
  }
  // Streams are handed out only while the reader's place is known to be
  // ours: a reader that lost it meanwhile must not return what the new
  // holder takes too.
  if (!lease_.confirmed()) {
    lease_.check();
    return false;
  }
  while (held_ == nullptr) {
    if (!hold_next()) return false;
  }
  codec::decode_into(records_[next_], into);  // checked whole when the message came
  state_.hold({taken_, static_cast<std::uint32_t>(next_)});
  ++next_;
  return true;
}

bool Source::hold_next() {
  // Only what has reached this process: the pull in await_stream() waits.
  if (fetched_.empty()) return false;
  natsMsg* message = fetched_.front();
  fetched_.pop_front();
  jsMsgMetaData* meta = nullptr;
  if (natsMsg_GetMetaData(&meta, message) != NATS_OK) {
    natsMsg_Destroy(message);
    throw std::runtime_error(connection_->message("a message came without its stream sequence"));
  }
  const std::uint64_t sequence = meta->Sequence.Stream;
  jsMsgMetaData_Destroy(meta);
  if (sequence <= taken_) {
    // Returned before (by this reader, or by one that ended holding it).
    natsMsg_Ack(message, nullptr);
    natsMsg_Destroy(message);
    return true;
  }
  if (sequence != taken_ + 1) {
    if (retried_at_ != taken_ + 1) {
      // One sender stores its messages under consecutive sequences, so a
      // message skipped was delivered where nobody takes it (the server
      // sends such a one again only after its redelivery timeout, out of
      // order). Start over once at the first message not taken; if the
      // server still begins later, the messages between are gone and the
      // gap is real.
      natsMsg_Destroy(message);
      retried_at_ = taken_ + 1;
      restart_consumer();
      return false;
    }
    tell_gap(message, sequence);
  }
  // Anyone who may publish on the channel's subject can put a message
  // there: one that is no sender's at all is passed over, not trusted.
  if (!outbox_of(message)) {
    skip_foreign(message, sequence, "no telvane message id");
    return true;
  }
  if (!has_body_magic(message)) {
    skip_foreign(message, sequence, "wrong magic number");
    return true;
  }
  const auto* data = reinterpret_cast<const std::byte*>(natsMsg_GetData(message));
  const auto size = static_cast<std::size_t>(natsMsg_GetDataLength(message));
  try {
    records_ = records_of_body({data, size}, address_, sequence);
  } catch (...) {
    natsMsg_Destroy(message);  // not acknowledged: it stays on the server
    throw;
  }
  held_ = message;
  taken_ = sequence;
  next_ = 0;
  if (resume_.sequence == sequence) {
    next_ = std::min<std::size_t>(resume_.index, records_.size() - 1);
  }
  resume_ = {};
  state_.note_message(sequence, static_cast<std::uint32_t>(records_.size()), origin_of(message));
  return true;
}

void Source::skip_foreign(natsMsg* message, std::uint64_t sequence, const char* why) {
  std::fprintf(stderr, "%s\n",
               connection_
                   ->message("skipped the message at stream sequence " + std::to_string(sequence) +
                             ": not a telvane message (" + why + ")")
                   .c_str());
  natsMsg_Ack(message, nullptr);
  natsMsg_Destroy(message);
  taken_ = sequence;
  // A reader restarted now goes on at the first stream of the next message.
  state_.hold({sequence + 1, 0});
}

void Source::tell_gap(natsMsg* message, std::uint64_t sequence) const {
  const std::optional<Origin> last = state_.origin_in_hand();
  const std::optional<Origin> next = origin_of(message);
  // A restarted reader's message in hand is gone once it was wholly
  // returned and acknowledged: no loss.
  const std::uint64_t from = std::max(taken_ + 1, state_.first_not_returned());
  std::string lost;
  if (last && next && last->outbox == next->outbox && next->ordinal > last->ordinal) {
    if (next->ordinal == last->ordinal + 1) return;  // none of the sender's streams went
    const std::uint64_t first = last->ordinal + 1;
    const std::uint64_t end = next->ordinal - 1;
    lost = std::to_string(end - first + 1) + " streams never reached this reader: streams " +
           std::to_string(first) + " to " + std::to_string(end) + " of the sender with outbox " +
           hex_identity(next->outbox) + " were";
  } else if (from == sequence) {
    return;
  } else if (from + 1 == sequence) {
    lost = "the message at stream sequence " + std::to_string(from) + " was";
  } else {
    lost = "the messages at stream sequences " + std::to_string(from) + " to " +
           std::to_string(sequence - 1) + " were";
  }
  std::fprintf(
      stderr, "%s\n",
      connection_->message(lost + " removed from the server before this reader took them").c_str());
}

void Source::await_stream() {
  if (!lease_.confirmed()) {
    lease_.await_confirmed(std::chrono::milliseconds{kFetchWaitMs});
    return;
  }
  if (fetched_.empty()) fetch();
}

// --- the transport -----------------------------------------------------------------

namespace {

// Messages counted one by one at most, for info and remove: about a second
// of requests on a local network.
constexpr std::uint64_t kCountedMessages = 10000;

// What waits in the channel's stream on the server, in words: the streams
// in its messages, counted when there are not too many of them.
struct Waiting {
  std::uint64_t messages = 0;
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> streams;  // when not too many to count
  std::string text() const {
    const std::string on_server = std::to_string(bytes) + " bytes on the server";
    if (!streams) {
      return std::to_string(messages) + " messages of one or more streams each, " + on_server;
    }
    return std::to_string(*streams) + " streams, " + on_server;
  }
  std::string json() const {
    return json::object({{"streams", streams ? json::number(*streams) : std::string{json::null}},
                         {"messages", json::number(messages)},
                         {"bytes", json::number(bytes)}});
  }
};

// What waits in the channel's stream on the server: the streams in its
// messages, counted when there are not too many of them.
Waiting waiting_on_server(const Connection& connection, const Address& address,
                          const jsStreamInfo& info) {
  Waiting waiting{info.State.Msgs, info.State.Bytes, std::nullopt};
  if (waiting.messages > kCountedMessages) return waiting;
  std::uint64_t streams = 0;
  for (std::uint64_t sequence = info.State.FirstSeq;
       waiting.messages != 0 && sequence <= info.State.LastSeq; ++sequence) {
    natsMsg* message = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    if (js_GetMsg(&message, connection.js(), address.stream().c_str(), sequence, nullptr, &code) !=
        NATS_OK) {
      continue;  // taken meanwhile
    }
    const auto* data = reinterpret_cast<const std::byte*>(natsMsg_GetData(message));
    const auto size = static_cast<std::size_t>(natsMsg_GetDataLength(message));
    try {
      streams += records_of_body({data, size}, address, sequence).size();
    } catch (const std::runtime_error&) {
      streams += 1;  // not a sound message, but something that waits all the same
    }
    natsMsg_Destroy(message);
  }
  waiting.streams = streams;
  return waiting;
}

// A place as info shows it. A holder on this machine whose local file
// (outbox or reader state) nobody has locked has ended: its lease only
// waits to expire, and a program started here takes the place at once.
// The process id a place records, as a number when it is one (the value
// is anyone's who may write the bucket).
std::string pid_json(const std::string& pid) {
  const bool digits =
      !pid.empty() && pid.size() < 19 && pid.find_first_not_of("0123456789") == std::string::npos;
  return digits ? pid : pid.empty() ? std::string{json::null} : json::string(pid);
}

InfoLine place_of(const char* label, const Holder& holder, bool attached_here) {
  if (!holder.held()) {
    return {label, "free", json::object({{"held", json::boolean(false)}})};
  }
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
    jsStreamInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus status =
        js_GetStreamInfo(&info, connection.js(), address.stream().c_str(), nullptr, &code);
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
    jsStreamInfo_Destroy(info);
    const Holders holders = lease_holders(connection, address);
    const std::string outbox = outbox_path(address);
    const bool has_outbox = ::access(outbox.c_str(), F_OK) == 0;
    const std::optional<shm::ChannelReport> report =
        has_outbox ? std::optional{shm::inspect_channel(outbox)} : std::nullopt;
    result.lines.push_back(place_of("sender", holders.sender, report && report->sender.attached));
    result.lines.push_back(
        place_of("reader", holders.reader, state_file_locked(reader_state_path(address))));
    if (report) {
      result.lines.emplace_back("outbox",
                                outbox + ", " + std::to_string(report->streams_waiting) +
                                    " streams not yet on the server",
                                json::object({{"path", json::string(outbox)},
                                              {"streams", json::number(report->streams_waiting)}}));
    } else {
      result.lines.emplace_back("outbox", "none on this machine", std::string{json::null});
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
    jsStreamInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    if (js_GetStreamInfo(&info, connection.js(), address.stream().c_str(), nullptr, &code) ==
        NATS_OK) {
      if (info->State.Msgs != 0) {
        discarded.push_back(waiting_on_server(connection, address, *info).text());
      }
      jsStreamInfo_Destroy(info);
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
