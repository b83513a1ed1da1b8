#include "transport.hpp"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "../codec.hpp"
#include "../shm/inspect.hpp"

namespace telvane::nats {

namespace {

// Messages in flight at a time. Few, so that while they are on their way
// the streams written meanwhile gather in the outbox and go out together in
// the next message (the server's cost is per message); a lone stream still
// goes at once. 16 messages of up to 32 KiB keep a loopback server busy,
// far below the client's own limit, so that a publish never stalls.
constexpr std::size_t kWindow = 16;
// How long the server may take to acknowledge a publish before it is sent
// again (a leader election takes 5 to 7 s).
constexpr std::int64_t kAckWaitMs = 3000;
// After a failed publish: a full stream frees room as soon as the reader
// takes a stream; anything else (a server restarting, a leader being
// elected) takes longer.
constexpr auto kFullPause = std::chrono::milliseconds{10};
constexpr auto kRetryPause = std::chrono::milliseconds{200};
constexpr auto kIdlePoll = std::chrono::milliseconds{100};
// The server checks a new message against the stream's bound with a size a
// little smaller than what it then stores, and trims the oldest message
// when the store ends up past the bound, even with discard-new. So the
// forwarder keeps this far below the bound, counting what it adds, and
// looks at the stream's real size before it would come closer.
constexpr std::uint64_t kBoundSlack = 4096;
// What a message adds to the stream besides its body: subject, headers and
// the store's own framing, rounded up.
constexpr std::uint64_t kMessageOverhead = 256;
// The records one message carries at most (a single larger record goes
// alone): about 250 streams of the sender's shape, small enough that the
// reader's fetch of 256 messages stays within a few MiB.
constexpr std::size_t kMaxMessageRecordBytes = std::size_t{32} * 1024;
constexpr const char* kConsumer = "telvane-reader";
constexpr int kFetchBatch = 256;
constexpr std::int64_t kFetchWaitMs = 1000;

std::string hex(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, value);
  return text;
}

// The streams waiting in an outbox from its released record on.
std::uint64_t streams_in(shm::RingReader& reader) {
  std::uint64_t count = 0;
  std::uint64_t at = reader.released();
  shm::Frame frame;
  while (reader.peek(at, frame)) {
    ++count;
    at += frame.bytes;
  }
  return count;
}

}  // namespace

// --- the sender -----------------------------------------------------------------

Sink::Sink(const Address& address)
    : address_(address),
      outbox_(shm::ChannelFile::open(outbox_path(address_), shm::Role::sender,
                                     shm::layout::kDefaultCapacity, outbox_feeds(address_))),
      writer_(outbox_->header().ring, outbox_->ring(), address_.shown,
              [this] {
                outbox_->check_still_linked();
                if (told_full_) return;
                told_full_ = true;
                std::fprintf(
                    stderr, "%s\n",
                    channel_message(address_.shown, "the outbox is full; waiting for the server")
                        .c_str());
              }),
      forwarding_(shm::ChannelFile::open(outbox_path(address_), shm::Role::reader,
                                         shm::layout::kDefaultCapacity, outbox_feeds(address_))),
      reader_(forwarding_->header().ring, forwarding_->ring(), address_.shown, {}),
      identity_(hex(outbox_->header().identity)),
      sent_log_(address_, outbox_->header().identity) {
  // The outbox's lock is held: its identity proves any holder of the
  // sender's place with it gone.
  lease_ = std::make_unique<Lease>(address_, Place::sender, outbox_->header().identity);
  connection_ = std::make_unique<Connection>(address_, &Sink::on_ack, this);
  const Connection::StreamState state = connection_->ensure_stream();
  last_sequence_ = state.last_sequence;
  server_bytes_ = state.bytes;
  bound_ = state.max_bytes;
  skip_what_the_server_holds();
  forwarder_ = std::thread([this] { forward(); });
}

Sink::~Sink() {
  stop_forwarder();
  // Take back what the client still holds, so that it calls on_ack no more,
  // and close the connection before the members on_ack uses go.
  // (The client crashes when asked with nothing ever pending.)
  bool waiting_for_acks = false;
  {
    const std::lock_guard lock{mutex_};
    for (const InFlight& entry : in_flight_) {
      waiting_for_acks = waiting_for_acks || entry.state == InFlight::State::sent;
    }
  }
  natsMsgList pending{};
  if (waiting_for_acks && js_PublishAsyncGetPendingList(&pending, connection_->js()) == NATS_OK) {
    natsMsgList_Destroy(&pending);
  }
  connection_.reset();
}

// The id names the whole range, so that a message of other records at the
// same cursor (a restarted sender gathers afresh) is never taken for one
// the server holds already.
std::string Sink::message_id(std::uint64_t begin, std::uint64_t end) const {
  return identity_ + "-" + std::to_string(begin) + "-" + std::to_string(end);
}

// Releases the records that the server stored before a killed sender saw
// them acknowledged.
void Sink::skip_what_the_server_holds() {
  if (reader_.released() == reader_.published()) return;
  // The reader takes messages in order, so the server still has the last
  // message it stored or none at all. That message's id tells whether it
  // continues this outbox, and where it ends.
  natsMsg* last = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status = js_GetLastMsg(&last, connection_->js(), address_.stream().c_str(),
                                          address_.subject().c_str(), nullptr, &code);
  if (status != NATS_OK) {
    // Taken already, or never stored. The log tells whether the last
    // sequence the server gave was one this outbox had in flight.
    if (const std::optional<SentLog::Range> stored = sent_log_.find(last_sequence_)) {
      release_through(stored->end);
    }
    return;
  }
  const char* id = nullptr;
  const bool has_id = natsMsgHeader_Get(last, "Nats-Msg-Id", &id) == NATS_OK && id != nullptr;
  const std::string last_id = has_id ? id : "";
  natsMsg_Destroy(last);
  const std::string ours = identity_ + "-";
  if (last_id.compare(0, ours.size(), ours) != 0) {
    throw std::runtime_error(channel_message(
        address_.shown, "the outbox " + outbox_->path() + " holds " +
                            std::to_string(streams_in(reader_)) +
                            " streams that do not continue what the server holds (its last "
                            "stream came from another sender); not forwarding them"));
  }
  // "BEGIN-END": release the records up to END, the last message's end.
  const char* end_text = std::strchr(last_id.c_str() + ours.size(), '-');
  release_through(end_text == nullptr ? 0 : std::strtoull(end_text + 1, nullptr, 10));
}

void Sink::release_through(std::uint64_t end) {
  std::uint64_t at = reader_.released();
  shm::Frame frame;
  while (at < end && reader_.peek(at, frame)) {
    if (at + frame.bytes > end) break;
    at += frame.bytes;
    reader_.release_to(at);
  }
}

void Sink::raise_if_faulted() {
  if (!faulted_.load(std::memory_order_acquire)) return;
  const std::lock_guard lock{mutex_};
  std::rethrow_exception(fault_);
}

bool Sink::try_write(const StreamView& stream) {
  raise_if_faulted();
  if (!writer_.try_write(stream)) return false;
  {
    const std::lock_guard lock{mutex_};
    ++written_;
  }
  changed_.notify_one();
  return true;
}

void Sink::await_room() {
  raise_if_faulted();
  writer_.await_room();
}

void Sink::on_ack(jsCtx*, natsMsg* message, jsPubAck* ack, jsPubAckErr* error, void* self) {
  auto& sink = *static_cast<Sink*>(self);
  const char* id = nullptr;
  std::uint64_t begin = 0;
  if (natsMsgHeader_Get(message, "Nats-Msg-Id", &id) == NATS_OK && id != nullptr) {
    // "IDENTITY-BEGIN-END", the identity in hex.
    const char* dash = std::strchr(id, '-');
    begin = dash == nullptr ? 0 : std::strtoull(dash + 1, nullptr, 10);
  }
  natsMsg_Destroy(message);
  {
    const std::lock_guard lock{sink.mutex_};
    for (InFlight& entry : sink.in_flight_) {
      if (entry.begin != begin || entry.state != InFlight::State::sent) continue;
      if (error == nullptr) {
        entry.state = InFlight::State::stored;
        entry.sequence = ack != nullptr ? ack->Sequence : 0;
      } else {
        entry.state = InFlight::State::failed;
        if (error->ErrCode == JSStreamStoreFailedErr) sink.failure_full_ = true;
        if (sink.failure_.empty() || !passes_by_itself(error->Err, error->ErrCode)) {
          sink.failure_ = describe(error->Err, error->ErrCode);
          if (error->ErrText != nullptr) sink.failure_ += std::string{": "} + error->ErrText;
          sink.failure_fatal_ =
              sink.failure_fatal_ || !passes_by_itself(error->Err, error->ErrCode);
        }
      }
      break;
    }
    sink.changed_.notify_all();
  }
}

std::uint64_t Sink::gather(std::uint64_t scan) {
  body_.resize(kBodyHeaderBytes);
  put_body_header(body_.data());
  std::uint64_t end = scan;
  std::uint64_t at = scan;
  shm::Frame frame;
  while (reader_.peek(at, frame)) {
    const std::size_t grown = body_.size() + frame.record.size();
    // The first record always goes; has_room() then decides for it alone.
    if (end != scan && (grown - kBodyHeaderBytes > kMaxMessageRecordBytes ||
                        !room_estimated(message_bytes(grown)))) {
      break;
    }
    body_.insert(body_.end(), frame.record.begin(), frame.record.end());
    at += frame.bytes;
    end = at;
  }
  return end;
}

bool Sink::publish(std::uint64_t begin, std::uint64_t end, std::uint64_t expected_last) {
  natsMsg* message = nullptr;
  if (natsMsg_Create(&message, address_.subject().c_str(), nullptr,
                     reinterpret_cast<const char*>(body_.data()),
                     static_cast<int>(body_.size())) != NATS_OK) {
    return false;
  }
  const std::string id = message_id(begin, end);
  jsPubOptions options;
  jsPubOptions_Init(&options);
  options.MsgId = id.c_str();
  options.ExpectLastSeq = expected_last;
  options.MaxWait = kAckWaitMs;
  const natsStatus status = js_PublishMsgAsync(connection_->js(), &message, &options);
  natsMsg_Destroy(message);  // no effect once the library owns it
  return status == NATS_OK;
}

void Sink::forward() {
  std::uint64_t scan = reader_.released();
  std::uint64_t expected_last = last_sequence_;
  // The server's sequence of the last record released: one sender stores
  // its records under consecutive sequences, so after a failure the stream's
  // last sequence tells how many of the records in flight were stored even
  // though their acknowledgements were lost, whatever the server still
  // remembers of their ids.
  std::uint64_t acked_sequence = last_sequence_;
  std::size_t window = kWindow;
  for (;;) {
    // Streams move only while the sender's place is known to be ours.
    const bool placed = lease_->confirmed();
    if (!placed) {
      try {
        lease_->check();
      } catch (const std::exception&) {
        latch_fault(std::current_exception());
        return;
      }
    }
    // libnats is never called with mutex_ held: its threads call on_ack,
    // which takes mutex_, while they hold locks of their own.
    const bool connected = connection_->connected();
    std::unique_lock lock{mutex_};
    // Release the acknowledged head of the window, in order.
    std::uint64_t release_to = 0;
    while (!in_flight_.empty() && in_flight_.front().state == InFlight::State::stored) {
      release_to = in_flight_.front().end;
      acked_sequence = std::max(acked_sequence, in_flight_.front().sequence);
      in_flight_.pop_front();
    }
    if (release_to != 0) {
      lock.unlock();
      // The sender goes on once the server stores its streams again, not
      // when the client reconnects: publishes in flight may still fail.
      // Acknowledgements read before the server went can be handed over
      // after the client noticed that it went: those are no going on.
      if (connected) connection_->going_on();
      reader_.release_to(release_to);
      window = std::min(kWindow, window * 2);
      changed_.notify_all();
      continue;
    }
    bool settled = true;
    for (const InFlight& entry : in_flight_) {
      settled = settled && entry.state != InFlight::State::sent;
    }
    if (!failure_.empty() && settled) {
      // Go back to the first record the server has not acknowledged.
      const std::string failure = failure_;
      const bool fatal = failure_fatal_;
      const bool full = failure_full_;
      const std::deque<InFlight> was_in_flight = std::move(in_flight_);
      failure_full_ = false;
      in_flight_.clear();
      failure_.clear();
      failure_fatal_ = false;
      lock.unlock();
      try {
        if (fatal) {
          throw std::runtime_error(
              connection_->message("the server refuses the streams for good: " + failure));
        }
        connection_->check_permitted();
        connection_->waiting("the server does not take the streams yet (" + failure + ")");
        std::this_thread::sleep_for(full ? kFullPause : kRetryPause);
        const Connection::StreamState state = connection_->ensure_stream(&giving_up_);
        const std::uint64_t stored =
            state.last_sequence - std::min(state.last_sequence, acked_sequence);
        if (stored > was_in_flight.size()) {
          throw std::runtime_error(connection_->message(
              "the server holds " + std::to_string(stored - was_in_flight.size()) +
              " messages this sender did not send; not sending on"));
        }
        // Release the messages stored without their acknowledgement: the
        // first `stored` of those in flight, which follow each other from
        // the first record not released.
        if (stored > 0) reader_.release_to(was_in_flight[stored - 1].end);
        acked_sequence = state.last_sequence;
        expected_last = state.last_sequence;
        server_bytes_ = state.bytes;
        bound_ = state.max_bytes;
        // Probe with one publish, then widen the window again as they pass.
        window = 1;
      } catch (const Connection::GivenUp&) {
        return;  // closed while the server was away: the outbox keeps the rest
      } catch (const std::exception&) {
        latch_fault(std::current_exception());
        return;
      }
      scan = reader_.released();
      continue;
    }
    if (giving_up_.load()) return;
    if (draining_ && in_flight_.empty() && scan == reader_.published()) {
      drained_ = true;
      changed_.notify_all();
      return;
    }
    // With nothing left to send, being connected is all a going on needs;
    // otherwise it waits for the server to store streams again.
    if (connected && failure_.empty() && in_flight_.empty() &&
        reader_.released() == reader_.published()) {
      connection_->going_on();
    }
    const std::uint64_t written = written_;
    const bool was_draining = draining_;
    const bool may_send = failure_.empty() && in_flight_.size() < window && connected && placed;
    lock.unlock();

    bool sent = false;
    if (may_send) {
      // Each message carries what is waiting now, never waiting to fill it.
      for (std::uint64_t end; (end = gather(scan)) != scan;) {
        const std::uint64_t adds = message_bytes(body_.size());
        if (!has_room(adds)) {
          const std::lock_guard guard{mutex_};
          if (failure_.empty()) {
            failure_ = "the stream on the server is full; waiting for the reader";
            failure_full_ = true;
          }
          break;
        }
        {
          const std::lock_guard guard{mutex_};
          if (in_flight_.size() >= window || !failure_.empty()) break;
          in_flight_.push_back({scan, end});
        }
        sent_log_.record(expected_last + 1, {scan, end});
        if (!publish(scan, end, expected_last)) {
          const std::lock_guard failed{mutex_};
          for (InFlight& entry : in_flight_) {
            if (entry.begin == scan) entry.state = InFlight::State::failed;
          }
          if (failure_.empty()) failure_ = "the publish could not be sent";
          break;
        }
        scan = end;
        ++expected_last;
        server_bytes_ += adds;
        sent = true;
      }
    } else if (!connected) {
      connection_->waiting("the server went away; reconnecting");
    }
    if (sent) continue;
    lock.lock();
    changed_.wait_for(lock, kIdlePoll, [&] {
      return written_ != written || giving_up_.load() || draining_ != was_draining ||
             (!in_flight_.empty() && in_flight_.front().state != InFlight::State::sent);
    });
  }
}

std::uint64_t Sink::message_bytes(std::uint64_t body_bytes) const {
  return body_bytes + kMessageOverhead + address_.subject().size();
}

bool Sink::room_estimated(std::uint64_t adds) const {
  if (bound_ == 0 || bound_ > (std::uint64_t{1} << 62)) return true;  // no bound
  return server_bytes_ + adds + kBoundSlack <= bound_;
}

bool Sink::has_room(std::uint64_t adds) {
  if (room_estimated(adds)) return true;
  // Near the bound: ask the server what the reader has taken meanwhile.
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  if (js_GetStreamInfo(&info, connection_->js(), address_.stream().c_str(), nullptr, &code) !=
      NATS_OK) {
    return false;
  }
  server_bytes_ = info->State.Bytes;
  jsStreamInfo_Destroy(info);
  // What is in flight is not in the stream yet, but will be.
  const std::lock_guard guard{mutex_};
  for (const InFlight& entry : in_flight_) {
    server_bytes_ += message_bytes(kBodyHeaderBytes + entry.end - entry.begin);
  }
  return server_bytes_ + adds + kBoundSlack <= bound_;
}

void Sink::latch_fault(std::exception_ptr fault) {
  const std::lock_guard lock{mutex_};
  fault_ = std::move(fault);
  faulted_.store(true, std::memory_order_release);
  changed_.notify_all();
}

void Sink::stop_forwarder() {
  {
    // Under the lock, so that the forwarder cannot miss it between its
    // look and its wait.
    const std::lock_guard lock{mutex_};
    giving_up_.store(true);
  }
  changed_.notify_all();
  if (forwarder_.joinable()) forwarder_.join();
}

std::size_t Sink::close(std::chrono::steady_clock::time_point deadline) {
  {
    const std::lock_guard lock{mutex_};
    draining_ = true;
  }
  changed_.notify_all();
  for (;;) {
    {
      std::unique_lock lock{mutex_};
      if (drained_ || faulted_.load() || std::chrono::steady_clock::now() >= deadline) break;
      changed_.wait_for(lock, kIdlePoll);
    }
    if (!connection_->connected()) connection_->waiting("the server went away; reconnecting");
  }
  stop_forwarder();
  const std::size_t left = streams_in(reader_);
  if (left != 0) {
    std::fprintf(stderr, "%s\n",
                 connection_
                     ->message(std::to_string(left) + " streams stay in the outbox " +
                               outbox_->path() + " for the next sender on this channel")
                     .c_str());
  }
  raise_if_faulted();
  return left;
}

// --- the reader -----------------------------------------------------------------

namespace {

// The outbox a message came from, when its id is a sender's.
std::optional<std::uint64_t> outbox_of(natsMsg* message) {
  const char* id = nullptr;
  if (natsMsgHeader_Get(message, "Nats-Msg-Id", &id) != NATS_OK || id == nullptr) {
    return std::nullopt;
  }
  return outbox_of_message_id(id);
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
  connection_ = std::make_unique<Connection>(address_, nullptr, nullptr, Connection::Lost::close);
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

bool Source::stream_unchanged() {
  // Asked once, never waited for: the reader's own loop comes back.
  static const std::atomic<bool> ask_once{true};
  try {
    connection_->ensure_stream(&ask_once, state_.stream());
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
    return;
  }
  natsMsgList_Destroy(&list);
  if (!connection_->connected()) {
    reconnect();
    return;
  }
  // A stream removed under the reader shows only so: its consumer went
  // with it, and nothing comes.
  stream_unchanged();
  if (status == NATS_TIMEOUT || status == NATS_NOT_FOUND) {
    connection_->check_permitted();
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
  connection_ =
      std::make_unique<Connection>(address_, nullptr, nullptr, Connection::Lost::close, true);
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
           hex(next->outbox) + " were";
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
  return std::to_string(streams) + " streams, " + bytes;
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
    Connection connection{address};
    jsStreamInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus status =
        js_GetStreamInfo(&info, connection.js(), address.stream().c_str(), nullptr, &code);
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
    jsStreamInfo_Destroy(info);
    const Holders holders = lease_holders(connection, address);
    result.lines.emplace_back("sender", holders.sender.empty() ? "free" : holders.sender);
    result.lines.emplace_back("reader", holders.reader.empty() ? "free" : holders.reader);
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
    Connection connection{address};
    const Holders holders = lease_holders(connection, address);
    if (!holders.sender.empty()) {
      found("the sender's place is held by " + holders.sender +
            " (a holder that died frees it within " + std::to_string(kLeaseTtl.count()) + " s)");
    }
    if (!holders.reader.empty()) {
      found("the reader's place is held by " + holders.reader +
            " (a holder that died frees it within " + std::to_string(kLeaseTtl.count()) + " s)");
    }
    jsStreamInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    if (js_GetStreamInfo(&info, connection.js(), address.stream().c_str(), nullptr, &code) ==
        NATS_OK) {
      if (info->State.Msgs != 0) {
        discarded.push_back(waiting_on_server(connection, address, *info));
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
