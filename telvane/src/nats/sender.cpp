#include "sender.hpp"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "../codec.hpp"
#include "../identity.hpp"
#include "handles.hpp"
#include "message.hpp"
#include "readers.hpp"
#include "state.hpp"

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
constexpr auto kIdlePoll = std::chrono::milliseconds{100};
// A wait for a full stream ends once the stream kept room this long: the
// readers free what they took in batches, each of which would otherwise
// end the wait for a moment.
constexpr auto kFullCalm = std::chrono::seconds{1};
// The records one message carries at most (a single larger record goes
// alone): about 250 streams of the sender's shape, small enough that the
// reader's fetch of 256 messages stays within a few MiB.
constexpr std::size_t kMaxMessageRecordBytes = std::size_t{32} * 1024;
// The server forgets a message's id 120 s after it stored it; an id sent
// again within half of that is surely still remembered, so a duplicate's
// answer tells whether the first was stored.
constexpr std::int64_t kRememberedNs = std::int64_t{60} * 1000 * 1000 * 1000;
// A duplicate answered without its sequence is one the server has not
// finished storing: asked again this often.
constexpr int kRememberTries = 20;

// The sender tries a server once before it goes on into its outbox.
constexpr std::chrono::milliseconds kNoPatience{0};
// What a message's headers take besides its body, at most: its id, the
// ordinal, what it states it follows, and the sequences a message sent
// again went for (kMostSentBefore of up to 20 digits).
constexpr std::uint64_t kHeaderBytes = 512;

// An outbox, with a fault in it told as the outbox of its channel.
std::unique_ptr<shm::ChannelFile> open_outbox(const Address& address, shm::Role role) {
  const std::string path = outbox_path(address);
  try {
    return shm::ChannelFile::open(path, role, shm::layout::kDefaultCapacity, outbox_feeds(address));
  } catch (const std::runtime_error& error) {
    const std::string said = error.what();
    const std::string prefix = channel_message(path, "");
    const std::string cause = said.rfind(prefix, 0) == 0 ? said.substr(prefix.size()) : said;
    throw std::runtime_error(channel_message(address.shown, "its outbox " + path + " " + cause));
  }
}

// Drawn like an identity; the clock and the pid stand in when the random
// source fails.
std::uint64_t random_seed() {
  if (const std::optional<std::uint64_t> drawn = random_identity()) return *drawn;
  return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
         static_cast<std::uint64_t>(::getpid());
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

// The id of a message, or empty.
std::string id_of(natsMsg* message) {
  const char* id = nullptr;
  return natsMsgHeader_Get(message, "Nats-Msg-Id", &id) == NATS_OK && id != nullptr ? id : "";
}

}  // namespace

Sink::Sink(const Address& address)
    : address_(address),
      outbox_(open_outbox(address_, shm::Role::sender)),
      writer_(outbox_->header().ring, outbox_->table(), outbox_->ring(), address_.shown,
              [this] {
                outbox_->check_still_linked();
                fault_.raise_if_latched();
                if (told_full_) return;
                told_full_ = true;
                std::fprintf(
                    stderr, "%s\n",
                    channel_message(address_.shown, "the outbox is full; waiting for the server")
                        .c_str());
              }),
      forwarding_(open_outbox(address_, shm::Role::reader)),
      reader_(forwarding_->header().ring, forwarding_->table(), forwarding_->place(),
              forwarding_->ring(), address_.shown, {}),
      sent_log_(address_, outbox_->header().identity) {
  nonces_.seed(random_seed());
  try {
    set_up({.ack_handler = &Sink::on_ack, .ack_closure = this, .patience = kNoPatience});
  } catch (const Connection::NoServer& none) {
    // The sender goes on into its outbox; the forwarder takes the sender's
    // place once a server answers, and forwards only then.
    std::fprintf(stderr, "%s\n",
                 channel_message(address_.shown, "waiting: " + none.cause +
                                                     "; the outbox takes the streams meanwhile")
                     .c_str());
  }
  forwarder_ = std::thread([this] { forward(); });
}

void Sink::set_up(const Connection::Options& options) {
  connection_ = std::make_unique<Connection>(address_, options);
  max_payload_.store(static_cast<std::uint64_t>(natsConnection_GetMaxPayload(connection_->get())));
  // The outbox's lock is held: its identity proves any holder of the
  // sender's place with it gone.
  lease_ =
      std::make_unique<Lease>(address_, Place::sender, outbox_->header().identity, options.give_up);
  // An outbox that holds streams is bound to the stream it fed: a stream
  // made afresh under that name is never fed what the first may have had.
  const bool holds = reader_.released() != reader_.published();
  Connection::StreamState state;
  try {
    state = connection_->ensure_stream(options.give_up, holds ? sent_log_.stream() : 0);
  } catch (const Connection::StreamRemoved& removed) {
    throw std::runtime_error(removed.what() + outbox_keeps());
  }
  room_ = {state.max_bytes, state.bytes};
  stream_identity_ = state.identity;
  bind_to_stream(state);
  expected_last_ = state.last_sequence;
  ready_.store(true, std::memory_order_release);
}

Sink::~Sink() {
  stop_forwarder();
  // Take back what the client still holds, so that it calls on_ack no more,
  // and close the connection before the members on_ack uses go.
  // (The client crashes when asked with nothing ever pending.)
  bool waiting_for_acks = false;
  {
    const std::lock_guard lock{mutex_};
    waiting_for_acks = !in_flight_.settled();
  }
  natsMsgList pending{};
  if (waiting_for_acks && connection_ &&
      js_PublishAsyncGetPendingList(&pending, connection_->js()) == NATS_OK) {
    natsMsgList_Destroy(&pending);
  }
  connection_.reset();
}

std::string Sink::message_id(const InFlight& entry) const {
  return nats::message_id({outbox_->header().identity, entry.begin, entry.end, entry.nonce});
}

std::string Sink::outbox_keeps() {
  return "; the outbox " + outbox_->path() + " keeps " + std::to_string(streams_in(reader_)) +
         " streams the server has not stored";
}

// --- startup ----------------------------------------------------------------------

void Sink::bind_to_stream(const Connection::StreamState& state) {
  if (sent_log_.stream() != state.identity) sent_log_.bind(state.identity);
  // Records marked stored before a kill cut off their release.
  const std::optional<SentLog::Mark> mark = sent_log_.last_mark();
  const std::uint64_t released = reader_.released();
  if (mark && mark->cursor >= released && mark->cursor <= reader_.published()) {
    reader_.release_to(mark->cursor);
    released_ordinal_ = mark->ordinal;
    last_stored_ = mark->sequence;
  } else {
    released_ordinal_ = !mark && released == 0 ? 1 : 0;  // 0: not known
    last_stored_ = 0;
  }
  resolve_left_in_flight(state);
  if (reader_.released() != reader_.published()) {
    tell_what_went_before(state);
  } else {
    // Nothing left over: whatever the server holds, the outbox goes on
    // after it.
    last_stored_ = state.last_sequence;
    sent_log_.mark({reader_.released(), released_ordinal_, last_stored_});
  }
}

// A killed sender's messages in flight, in its log, range after range of
// the outbox: each sent last as `entry`. Each message states the id of the
// one before it, so one the server holds as ours proves every range
// before it stored too. Up to the last so proven they are released; after
// it, those of unknown fate go again as they were, marked (see Fate),
// until the first surely not stored: none after it was.
void Sink::resolve_left_in_flight(const Connection::StreamState& state) {
  for (const SentLog::Entry& logged : sent_log_.entries()) {
    sent_end_ = std::max(sent_end_, logged.end);
  }
  const std::vector<LeftInFlight> left = left_in_flight(state);
  std::size_t proven = 0;  // ranges proven stored
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (left[i].fate == Fate::stored) proven = i + 1;
  }
  for (std::size_t i = 0; i < left.size(); ++i) {
    InFlight entry = left[i].entry;
    if (i < proven) {
      if (entry.stored_at == 0) entry.stored_at = entry.sequence;  // where it went last
      release(entry);
      last_stored_ = entry.stored_at;
      continue;
    }
    if (left[i].fate != Fate::unknown) break;
    if (again_.empty()) tell_sent_again(entry);
    entry.state = InFlight::State::unknown;
    entry.went_before = true;
    entry.told_unknown = true;
    again_.push_back(entry);
  }
}

std::vector<Sink::LeftInFlight> Sink::left_in_flight(const Connection::StreamState& state) {
  const std::vector<SentLog::Entry> entries = sent_log_.entries();
  std::vector<LeftInFlight> left;
  std::uint64_t at = reader_.released();
  std::uint64_t ordinal = released_ordinal_;
  while (at != reader_.published()) {
    // The sends of the range that begins at `at`, each judged by its own
    // id: stored when one is ours; else, when one may be stored, the one
    // of the newest id goes again (an older id was given up as not
    // stored), marked with where that id went.
    std::optional<LeftInFlight> range;
    std::vector<InFlight> may_be_stored;
    for (const SentLog::Entry& logged : entries) {
      if (logged.begin != at) continue;
      InFlight entry;
      entry.begin = logged.begin;
      entry.end = logged.end;
      entry.sequence = logged.sequence;
      entry.published_ns = logged.published_ns;
      entry.server = logged.server;
      entry.nonce = logged.nonce;
      entry.ordinal = ordinal;
      gather(entry);  // counts its streams; checks the range is whole
      const Found there = look_at(entry.sequence, state.last_sequence, entry);
      if (there == Found::ours) {
        entry.stored_at = entry.sequence;
        range = LeftInFlight{entry, Fate::stored};
        break;
      }
      if (there != Found::other) may_be_stored.push_back(entry);
    }
    if (!range && !may_be_stored.empty()) range = newest_of(may_be_stored, state.last_sequence);
    if (!range) break;
    left.push_back(*range);
    at = range->entry.end;
    ordinal = ordinal == 0 ? 0 : ordinal + range->entry.streams;
  }
  return left;
}

// Of the sends of one range that may be stored, the newest id's, with the
// sequences it went for and its fate.
Sink::LeftInFlight Sink::newest_of(const std::vector<InFlight>& sends,
                                   std::uint64_t last_sequence) {
  InFlight newest = sends.front();
  for (const InFlight& send : sends) {
    if (send.published_ns > newest.published_ns) newest = send;
  }
  std::vector<std::uint64_t> went;
  for (const InFlight& send : sends) {
    if (send.nonce == newest.nonce && send.end == newest.end) went.push_back(send.sequence);
  }
  std::sort(went.begin(), went.end());
  newest.sequence = went.back();
  went.pop_back();
  newest.earlier_sequences = went;
  const Fate fate = fate_though_gone(newest, last_sequence);
  if (fate == Fate::stored) newest.stored_at = newest.sequence;
  return {newest, fate};
}

// Streams left over go on after whatever the server stored meanwhile:
// each was handed over by sendStream, the outbox keeps their order, and
// nothing tells how streams of two senders on two machines should
// interleave. When others' messages came after this outbox's last, the
// sender says so.
void Sink::tell_what_went_before(const Connection::StreamState& state) {
  if (state.last_sequence <= last_stored_) return;
  std::fprintf(stderr, "%s\n",
               connection_
                   ->message("forwarding the " + std::to_string(streams_in(reader_)) +
                             " streams left in the outbox " + outbox_->path() + " after " +
                             std::to_string(state.last_sequence - last_stored_) +
                             " messages stored since its last (another sender's, or others')")
                   .c_str());
}

Sink::Found Sink::look_at(std::uint64_t sequence, std::uint64_t last_sequence,
                          const InFlight& entry) const {
  if (sequence == 0 || sequence > last_sequence) return Found::beyond;
  for (;;) {
    Msg message;
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus status = js_GetMsg(out(message), connection_->js(), address_.stream().c_str(),
                                        sequence, nullptr, &code);
    if (status == NATS_OK) {
      return id_of(message.get()) == message_id(entry) ? Found::ours : Found::other;
    }
    if (classify(Operation::get_message, status, code) == Outcome::absent) return Found::gone;
    connection_->wait_or_throw(
        Operation::get_message, status, code,
        "cannot look at the server's stream: ", "the server's stream does not answer yet",
        pause::retry, &giving_up_);
  }
}

bool Sink::remembered_surely(const InFlight& entry) const {
  const std::int64_t age = now_ns() - entry.published_ns;
  return entry.published_ns != 0 && age >= 0 && age < kRememberedNs && entry.server != 0 &&
         entry.server == server_now();
}

// The message the server gave entry's sequence is gone: the reader took
// it. While the server remembers the id, it says whether that was ours.
// Once it cannot (a server started again forgets the ids of what the
// reader took), a third party's message may have taken the sequence while
// ours was not stored: the fate is unknown.
Sink::Fate Sink::fate_though_gone(const InFlight& entry, std::uint64_t last_sequence) {
  if (!remembered_surely(entry)) return Fate::unknown;
  return remembers(entry, last_sequence) ? Fate::stored : Fate::not_stored;
}

void Sink::tell_sent_again(const InFlight& entry) const {
  const std::string streams = entry.ordinal == 0
                                  ? std::to_string(entry.streams) + " streams"
                                  : "streams " + std::to_string(entry.ordinal) + " to " +
                                        std::to_string(entry.ordinal + entry.streams - 1);
  std::fprintf(stderr, "%s\n",
               connection_
                   ->message("the message at stream sequence " + std::to_string(entry.sequence) +
                             " (" + streams +
                             " of the outbox) may be stored, and the server no longer tells "
                             "by its id; sending it again, for the reader to pass over if it "
                             "took it")
                   .c_str());
}

std::uint64_t Sink::server_now() const {
  char id[128] = {};
  if (natsConnection_GetConnectedServerId(connection_->get(), id, sizeof id) != NATS_OK) return 0;
  return nonzero(fnv1a(id));
}

// Publishes the message again with its id, stating a last sequence the
// stream cannot have: the server answers a duplicate with where it stored
// the first, and refuses anything else without storing it.
bool Sink::remembers(const InFlight& entry, std::uint64_t last_sequence) {
  const std::string id = message_id(entry);
  for (int tries = 0; tries < kRememberTries; ++tries) {
    if (giving_up_.load()) throw Connection::GivenUp{};  // closing: the outbox keeps the rest
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.MsgId = id.c_str();
    options.ExpectLastSeq = last_sequence + (std::uint64_t{1} << 40);
    PubAck ack;
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus status =
        js_Publish(out(ack), connection_->js(), address_.subject().c_str(), body_.data(),
                   static_cast<int>(body_.size()), &options, &code);
    const bool duplicate = status == NATS_OK && ack->Duplicate;
    const std::uint64_t sequence = status == NATS_OK ? ack->Sequence : 0;
    if (duplicate && sequence != 0) return true;
    const Outcome outcome = classify(Operation::probe, status, code);
    if (outcome == Outcome::displaced) return false;
    if (outcome == Outcome::done && !duplicate) {
      throw std::runtime_error(connection_->message(
          "the server stored a message that stated a sequence it cannot have"));
    }
    if (outcome != Outcome::done && !passes_by_itself(outcome)) {
      throw std::runtime_error(
          connection_->message("cannot ask the server: " + describe(status, code)));
    }
    connection_->check_permitted();
    std::this_thread::sleep_for(pause::retry);
  }
  throw std::runtime_error(connection_->message(
      "the server does not say whether it stored the streams a killed sender had in flight; "
      "not forwarding" +
      outbox_keeps()));
}

// --- the sink ---------------------------------------------------------------------

bool Sink::try_write(const StreamView& stream) {
  fault_.raise_if_latched();
  refuse_if_too_large(codec::record_length(stream.data.size(), stream.text.size()), [&] {
    return "a stream of " + std::to_string(stream.data.size()) + " values and " +
           std::to_string(stream.text.size()) + " bytes of text";
  });
  if (!writer_.try_write(stream)) return false;
  {
    const std::lock_guard lock{mutex_};
    ++written_;
  }
  changed_.notify_one();
  return true;
}

void Sink::await_room(std::chrono::steady_clock::time_point until) {
  fault_.raise_if_latched();
  writer_.await_room(until);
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
      if (drained_ || fault_.latched() || std::chrono::steady_clock::now() >= deadline) break;
      changed_.wait_for(lock, kIdlePoll);
    }
    if (ready_.load(std::memory_order_acquire) && !connection_->connected()) {
      connection_->waiting("the server went away; reconnecting");
    }
  }
  stop_forwarder();
  const std::size_t left = streams_in(reader_);
  // A fault is the one line, and says what the outbox keeps.
  try {
    fault_.raise_if_latched();
  } catch (const std::runtime_error& error) {
    const std::string said = error.what();
    if (left == 0 || said.find(outbox_->path()) != std::string::npos) throw;
    throw std::runtime_error(said + outbox_keeps());
  }
  if (left != 0) {
    std::fprintf(stderr, "%s\n",
                 channel_message(address_.shown,
                                 std::to_string(left) + " streams stay in the outbox " +
                                     outbox_->path() + " for the next sender on this channel")
                     .c_str());
  }
  return left;
}

void Sink::latch_fault(std::exception_ptr fault) {
  {
    // Under the lock, so that close() cannot miss it between its look and
    // its wait.
    const std::lock_guard lock{mutex_};
    fault_.latch(std::move(fault));
  }
  changed_.notify_all();
  // A sender asleep on a full outbox wakes to raise it.
  shm::detail::wake(outbox_->header().ring.sender_sleeping);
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

template <class Named>
void Sink::refuse_if_too_large(std::uint64_t record_bytes, Named named) const {
  const std::uint64_t limit = max_payload_.load(std::memory_order_relaxed);
  const std::uint64_t bytes = kBodyHeaderBytes + record_bytes + kHeaderBytes;
  if (limit == 0 || bytes <= limit) return;
  throw std::runtime_error(channel_message(
      address_.shown, named() + " makes a message of about " + std::to_string(bytes) +
                          " bytes, more than the server takes (its max_payload, " +
                          std::to_string(limit) + " bytes); not sent"));
}

// --- acknowledgements -------------------------------------------------------------

void Sink::on_ack(jsCtx*, natsMsg* message, jsPubAck* ack, jsPubAckErr* error, void* self) {
  auto& sink = *static_cast<Sink*>(self);
  const std::optional<MessageId> parsed = parse_message_id(id_of(message));
  natsMsg_Destroy(message);
  Answer answer;
  if (error == nullptr) {
    answer.acknowledged = true;
    answer.duplicate = ack != nullptr && ack->Duplicate;
    answer.sequence = ack != nullptr ? ack->Sequence : 0;
  } else {
    answer.status = error->Err;
    answer.code = error->ErrCode;
    answer.text = describe(error->Err, error->ErrCode);
    if (error->ErrText != nullptr) answer.text += std::string{": "} + error->ErrText;
  }
  const std::lock_guard lock{sink.mutex_};
  sink.in_flight_.settle(parsed ? parsed->begin : 0, answer);
  sink.changed_.notify_all();
}

// --- the forwarder ----------------------------------------------------------------

// The forwarder's thread: a step of its state at a time. Whatever stops it
// reaches the sender through the latched fault, also while the sender
// waits for room in the outbox.
void Sink::forward() {
  try {
    Forwarder state = ready_.load(std::memory_order_acquire) ? start() : Forwarder::connecting;
    while (state != Forwarder::done) {
      switch (state) {
        case Forwarder::connecting:
          state = connect();
          break;
        case Forwarder::forwarding:
          state = forward_once();
          break;
        case Forwarder::recovering:
          state = recover_once();
          break;
        case Forwarder::done:
          break;
      }
    }
  } catch (const Connection::GivenUp&) {
    // Closed while the server was away: the outbox keeps the rest.
  } catch (const std::exception&) {
    latch_fault(std::current_exception());
  }
}

Sink::Forwarder Sink::connect() {
  connection_.reset();
  set_up({.ack_handler = &Sink::on_ack,
          .ack_closure = this,
          .already_waiting = true,
          .give_up = &giving_up_});
  return start();
}

Sink::Forwarder Sink::start() {
  scan_after_again();
  window_ = kWindow;
  return Forwarder::forwarding;
}

Sink::Forwarder Sink::forward_once() {
  // Streams move only while the sender's place is known to be ours.
  const bool placed = lease_->confirmed();
  if (!placed) lease_->check();
  // libnats is never called with mutex_ held: its threads call on_ack,
  // which takes mutex_, while they hold locks of their own.
  const bool connected = connection_->connected();
  if (release_stored_head()) {
    // The sender goes on once the server stores its streams again, not
    // when the client reconnects: publishes in flight may still fail. A
    // wait for a full stream is over only once there is room again, not
    // at each message the reader's pace lets through.
    const bool calm = std::chrono::steady_clock::now() - last_full_ >= kFullCalm;
    if (connected && (!full_wait_ || (calm && room_.room_for(room_.bound / 4) == Room::fits))) {
      connection_->going_on();
      full_wait_ = false;
    }
    return Forwarder::forwarding;
  }
  if (giving_up_.load()) return Forwarder::done;
  std::unique_lock lock{mutex_};
  if (in_flight_.failed()) return Forwarder::recovering;
  const bool idle = in_flight_.empty() && again_.empty() && scan_ == reader_.published();
  // With nothing left to send, being connected is all a going on needs;
  // otherwise it waits for the server to store streams again.
  if (connected && idle && reader_.released() == reader_.published()) {
    connection_->going_on();
    full_wait_ = false;
  }
  if (draining_ && idle) {
    drained_ = true;
    changed_.notify_all();
    return Forwarder::done;
  }
  const bool may_send = in_flight_.size() < window_ && connected && placed;
  lock.unlock();
  if (may_send && send_what_waits()) return Forwarder::forwarding;
  if (!connected) connection_->waiting("the server went away; reconnecting");
  await_change([this] { return in_flight_.head_answered(); });
  return Forwarder::forwarding;
}

// A failure stops the sending until every message in flight has its
// answer: only then is it known what to send again.
Sink::Forwarder Sink::recover_once() {
  release_stored_head();
  if (giving_up_.load()) return Forwarder::done;
  bool settled = false;
  {
    const std::lock_guard lock{mutex_};
    settled = in_flight_.settled();
  }
  if (settled) {
    recover();
    return Forwarder::forwarding;
  }
  if (!connection_->connected()) connection_->waiting("the server went away; reconnecting");
  await_change([this] { return in_flight_.settled(); });
  return Forwarder::recovering;
}

template <class Ready>
void Sink::await_change(Ready ready) {
  std::unique_lock lock{mutex_};
  const std::uint64_t written = written_;
  const bool was_draining = draining_;
  changed_.wait_for(lock, kIdlePoll, [&] {
    return written_ != written || giving_up_.load() || draining_ != was_draining || ready();
  });
}

bool Sink::release_stored_head() {
  std::vector<InFlight> stored;
  {
    const std::lock_guard lock{mutex_};
    stored = in_flight_.take_stored_head();
  }
  if (stored.empty()) return false;
  for (const InFlight& entry : stored) {
    release(entry);
    last_stored_ = entry.stored_at;
  }
  window_ = std::min(kWindow, window_ * 2);
  changed_.notify_all();
  return true;
}

void Sink::release(const InFlight& entry) {
  const std::uint64_t ordinal = entry.ordinal == 0 ? 0 : entry.ordinal + entry.streams;
  sent_log_.mark({entry.end, ordinal, entry.stored_at});
  reader_.release_to(entry.end);
  released_ordinal_ = ordinal;
}

// After a failure, once every message in flight has its answer: those
// whose fate is unknown go again as they were, so that the server drops
// any it stored; from the first it refused on, none was stored (each
// states the one before it), and they are gathered afresh.
void Sink::recover() {
  Window::AfterFailure after;
  {
    const std::lock_guard lock{mutex_};
    try {
      after = in_flight_.take_after_failure(std::move(again_));
    } catch (const std::logic_error& error) {
      throw std::runtime_error(
          connection_->message(std::string{error.what()} + "; not sending on" + outbox_keeps()));
    }
  }
  const Failure failure = after.failure;
  const std::string& text = after.text;
  std::deque<InFlight>& again = after.again;
  if (failure == Failure::fatal) {
    throw std::runtime_error(
        connection_->message("the server refuses the streams for good: " + text));
  }
  full_wait_ = full_wait_ || failure == Failure::full;
  if (failure == Failure::full) last_full_ = std::chrono::steady_clock::now();
  if (failure != Failure::displaced) {
    connection_->wait_out("the server does not take the streams yet (" + text + ")",
                          failure == Failure::full ? pause::full : pause::retry);
  }
  Connection::StreamState state;
  try {
    state = connection_->ensure_stream(&giving_up_, stream_identity_);
  } catch (const Connection::StreamRemoved& removed) {
    throw std::runtime_error(removed.what() + outbox_keeps());
  }
  room_ = {state.max_bytes, state.bytes};
  release_known_stored(again, state.last_sequence);
  again_ = std::move(again);
  scan_after_again();
  expected_last_ = state.last_sequence;
  chain_id_.clear();
  // Probe with one publish, then widen the window again as they pass.
  window_ = 1;
}

void Sink::scan_after_again() {
  scan_ = again_.empty() ? reader_.released() : again_.back().end;
  scan_ordinal_ = again_.empty()               ? released_ordinal_
                  : again_.back().ordinal == 0 ? 0
                                               : again_.back().ordinal + again_.back().streams;
}

// Releases the messages at the head of `again` that were stored, and
// drops all of them from the first that surely was not: none after it
// was. An id the server may have forgotten cannot tell a duplicate, so
// such a message is looked for where it would be. Each message states the
// id of the one before it, so one stored after another proves that one
// stored too.
void Sink::release_known_stored(std::deque<InFlight>& again, std::uint64_t last_sequence) {
  while (!again.empty()) {
    InFlight& front = again.front();
    if (front.state != InFlight::State::stored) {
      if (remembered_surely(front)) return;  // sent again, the answer tells
      const bool later_stored =
          std::any_of(again.begin() + 1, again.end(),
                      [](const InFlight& later) { return later.state == InFlight::State::stored; });
      const Fate fate = fate_somewhere(front, last_sequence);
      if (fate == Fate::unknown && !later_stored) {
        if (!front.told_unknown) tell_sent_again(front);
        front.told_unknown = true;
        return;  // sent again as it was, marked
      }
      if (fate == Fate::unknown) front.stored_at = front.sequence;
      if (fate == Fate::not_stored) {
        for (const InFlight& later : again) {
          if (later.state == InFlight::State::stored) {
            throw std::runtime_error(connection_->message(
                "the server stored a message after one it did not store; not sending on" +
                outbox_keeps()));
          }
        }
        again.clear();  // gathered afresh
        return;
      }
      front.state = InFlight::State::stored;
    }
    release(front);
    last_stored_ = front.stored_at;
    again.pop_front();
  }
}

Sink::Fate Sink::fate_somewhere(InFlight& entry, std::uint64_t last_sequence) {
  std::vector<std::uint64_t> sequences = entry.earlier_sequences;
  sequences.push_back(entry.sequence);
  std::optional<std::uint64_t> gone;
  for (const std::uint64_t sequence : sequences) {
    const Found there = look_at(sequence, last_sequence, entry);
    if (there == Found::ours) {
      entry.stored_at = sequence;
      return Fate::stored;
    }
    // Gone (taken), or not there yet (on its way in a cluster): it may be
    // stored. Only another's message where it went rules it out there.
    if (there != Found::other) gone = sequence;
  }
  if (!gone) return Fate::not_stored;
  const Fate fate = fate_though_gone(entry, last_sequence);
  if (fate == Fate::stored) entry.stored_at = *gone;
  return fate;
}

bool Sink::send_what_waits() {
  bool sent = false;
  for (;;) {
    {
      const std::lock_guard lock{mutex_};
      if (in_flight_.size() >= window_ || in_flight_.failed()) break;
    }
    const bool again = !again_.empty();
    InFlight entry;
    if (again) {
      entry = again_.front();
    } else {
      entry.begin = scan_;
      entry.ordinal = scan_ordinal_;
    }
    gather(entry);
    if (entry.streams == 0) break;
    refuse_if_too_large(body_.size() - kBodyHeaderBytes,
                        [&] { return "the outbox " + outbox_->path() + " holds a stream that"; });
    const std::uint64_t adds = message_bytes(body_.size(), address_.subject().size());
    if (room_.never_fits(adds)) {
      // Waiting for room would wait for ever: the stream alone is too large.
      throw std::runtime_error(connection_->message(
          "a stream in the outbox makes a message of about " + std::to_string(adds) +
          " bytes, more than the stream's bound of " + std::to_string(room_.bound) +
          " bytes keeps room for (set a larger one with ?max_bytes= in the address); not "
          "sending on" +
          outbox_keeps()));
    }
    if (const Room room = room_for(adds); room != Room::fits) {
      const std::lock_guard lock{mutex_};
      in_flight_.fail(room == Room::full ? Failure::full : Failure::passing,
                      room_wait(room, slowest_));
      break;
    }
    // A message sent again may be stored where it went before.
    std::string sent_before;
    if (again) {
      std::vector<std::uint64_t> sequences = entry.earlier_sequences;
      sequences.push_back(entry.sequence);
      sent_before = sent_before_value(sequences);
    }
    if (again && entry.sequence != expected_last_ + 1) {
      entry.earlier_sequences.push_back(entry.sequence);
    }
    entry.sequence = expected_last_ + 1;
    const bool new_id = entry.published_ns == 0;
    if (new_id) {
      entry.published_ns = now_ns();
      entry.server = server_now();
      entry.nonce = nonces_();
    }
    entry.state = InFlight::State::sent;
    const SentLog::Entry logged{entry.begin,        entry.end,    entry.sequence,
                                entry.published_ns, entry.server, entry.nonce};
    // Only records sent before can have been sent under another id.
    if (new_id && entry.begin < sent_end_) sent_log_.forget_others_at(logged);
    const std::optional<SentLog::Entry> before = sent_log_.record(logged);
    if (!publish(entry, sent_before)) {
      sent_log_.withdraw(logged, before);
      break;
    }
    sent_end_ = std::max(sent_end_, entry.end);
    if (again) {
      again_.pop_front();
    } else {
      scan_ = entry.end;
      scan_ordinal_ = entry.ordinal == 0 ? 0 : entry.ordinal + entry.streams;
    }
    ++expected_last_;
    chain_id_ = message_id(entry);
    room_.bytes += adds;
    sent = true;
  }
  return sent;
}

std::uint64_t Sink::most_record_bytes() const {
  const std::uint64_t limit = max_payload_.load(std::memory_order_relaxed);
  if (limit <= kBodyHeaderBytes + kHeaderBytes) return kMaxMessageRecordBytes;
  return std::min<std::uint64_t>(kMaxMessageRecordBytes, limit - kBodyHeaderBytes - kHeaderBytes);
}

void Sink::gather(InFlight& entry) {
  body_.resize(kBodyHeaderBytes);
  put_body_header(body_.data());
  const bool exact = entry.end != 0;
  std::uint64_t end = entry.begin;
  std::uint64_t at = entry.begin;
  std::uint64_t streams = 0;
  shm::Frame frame;
  while ((!exact || at < entry.end) && reader_.peek(at, frame)) {
    const std::size_t grown = body_.size() + frame.record.size();
    // The first record always goes; room_for() then decides for it alone.
    if (!exact && streams != 0 &&
        (grown - kBodyHeaderBytes > most_record_bytes() ||
         room_.room_for(message_bytes(grown, address_.subject().size())) != Room::fits)) {
      break;
    }
    body_.insert(body_.end(), frame.record.begin(), frame.record.end());
    at += frame.bytes;
    end = at;
    ++streams;
  }
  if (exact && end != entry.end) {
    throw std::runtime_error(connection_->message("the outbox " + outbox_->path() +
                                                  " no longer holds the records its log names"));
  }
  entry.end = end;
  entry.streams = streams;
}

bool Sink::publish(InFlight& entry, const std::string& sent_before) {
  Msg message;
  natsStatus made =
      natsMsg_Create(out(message), address_.subject().c_str(), nullptr,
                     reinterpret_cast<const char*>(body_.data()), static_cast<int>(body_.size()));
  // A message without the headers it needs would mislead its reader: it
  // does not go, as one the client would not take.
  if (made == NATS_OK && entry.ordinal != 0) {
    made = natsMsgHeader_Set(message.get(), kStreamsHeader, std::to_string(entry.ordinal).c_str());
  }
  if (made == NATS_OK && !sent_before.empty()) {
    made = natsMsgHeader_Set(message.get(), kSentBeforeHeader, sent_before.c_str());
  }
  if (made != NATS_OK) return false;
  const std::string id = message_id(entry);
  jsPubOptions options;
  jsPubOptions_Init(&options);
  options.MsgId = id.c_str();
  options.ExpectLastSeq = entry.sequence - 1;
  if (!chain_id_.empty()) options.ExpectLastMsgId = chain_id_.c_str();
  options.MaxWait = kAckWaitMs;
  {
    // Before the publish: its acknowledgement may come at once.
    const std::lock_guard lock{mutex_};
    in_flight_.published(entry);
  }
  // The library takes the message, and clears the pointer, only when it
  // sends it.
  natsMsg* handed = message.release();
  const natsStatus status = js_PublishMsgAsync(connection_->js(), &handed, &options);
  message.reset(handed);
  if (status == NATS_OK) return true;
  // Never sent (the client did not take the message): no answer will come
  // for it.
  const std::lock_guard lock{mutex_};
  in_flight_.withdraw_last(Failure::passing, "the publish could not be sent");
  return false;
}

Room Sink::room_for(std::uint64_t adds) {
  if (room_.room_for(adds) == Room::fits) return Room::fits;
  // Near the bound: ask the server what the readers have taken meanwhile.
  if (!read_server_bytes()) return Room::unanswered;
  if (room_.room_for(adds) == Room::fits) return Room::fits;
  // What every reader took goes in batches: perhaps all that fills it.
  const Freed freed = free_taken(*connection_, address_);
  if (freed.freeing == Freeing::done) slowest_ = freed.slowest.shown();
  if (freed.freeing == Freeing::no_reader) slowest_ = "the reader";
  if (!read_server_bytes()) return Room::unanswered;
  return room_.room_for(adds);
}

bool Sink::read_server_bytes() {
  const StreamAnswer answer = ask_stream(connection_->js(), address_);
  if (answer.status != NATS_OK) return false;
  room_.bytes = answer.info->State.Bytes;
  // What is in flight is not in the stream yet, but will be.
  const std::lock_guard guard{mutex_};
  for (const InFlight& entry : in_flight_.messages()) {
    room_.bytes +=
        message_bytes(kBodyHeaderBytes + entry.end - entry.begin, address_.subject().size());
  }
  return true;
}

}  // namespace telvane::nats
