// The forwarder: the thread that gathers the outbox's streams into
// messages, publishes them and releases what the server acknowledged.
#include "sink.hpp"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "../codec.hpp"
#include "../identity.hpp"
#include "count_mark.hpp"
#include "handles.hpp"
#include "message.hpp"
#include "registry.hpp"
#include "sink_parts.hpp"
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
// A wait for a full stream ends once the stream kept room this long: the
// readers free what they took in batches, each of which would otherwise
// end the wait for a moment.
constexpr auto kFullCalm = std::chrono::seconds{1};
// The bytes a message is filled to on the wire (a single larger record goes
// alone): about 250 streams of the sender's shape plain, about 1,300
// compressed (the server's cost is per byte), small enough that the
// reader's fetch of 256 messages stays within a few MiB. Filled by the rate
// the message before packed at, so a message that packs worse than that
// goes larger, within kMostFilledBytes of records.
constexpr std::size_t kMaxMessageRecordBytes = std::size_t{32} * 1024;

}  // namespace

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
  // Before the outbox is looked at: a stream written from here on ends the
  // wait below at once.
  const std::uint64_t written = written_.load();
  // Streams move only while the sender's place is known to be ours.
  const bool placed = lease_->confirmed();
  if (!placed) lease_->check();
  // libnats is never called with mutex_ held: its threads call on_ack,
  // which takes mutex_, while they hold locks of their own.
  const bool connected = connection_->connected();
  if (release_stored_head()) {
    if (connected) go_on_if_stored_again();
    return Forwarder::forwarding;
  }
  if (giving_up_.load()) return Forwarder::done;
  std::unique_lock lock{mutex_};
  if (in_flight_.failed()) return Forwarder::recovering;
  const bool idle = in_flight_.empty() && again_.empty() && scan_ == reader_.published();
  const bool all_stored = connected && idle && reader_.released() == reader_.published();
  // With nothing left to send, being connected is all a going on needs;
  // otherwise it waits for the server to store streams again.
  if (all_stored) {
    connection_->going_on();
    full_wait_ = false;
  }
  const bool draining = draining_;
  const bool drained = draining && idle;
  const bool may_send = in_flight_.size() < window_ && connected && placed;
  lock.unlock();
  if (all_stored) keep_count_mark(drained);
  if (drained) {
    lock.lock();
    drained_ = true;
    changed_.notify_all();
    return Forwarder::done;
  }
  if (may_send && send_what_waits()) return Forwarder::forwarding;
  if (!connected) connection_->waiting("the server went away; reconnecting");
  await_change(may_send ? Awaiting::streams : Awaiting::answers, written, draining,
               [this] { return in_flight_.head_answered(); });
  return Forwarder::forwarding;
}

void Sink::keep_count_mark(bool closing) {
  constexpr auto kCountMarkPause = std::chrono::seconds{1};
  const auto now = std::chrono::steady_clock::now();
  if (last_stored_ == 0 || last_stored_ == count_marked_) return;
  if (!closing && now - count_marked_at_ < kCountMarkPause) return;
  put_count_mark(*connection_, address_,
                 {stream_identity_, last_stored_, released_channel_sequence_ - 1});
  count_marked_ = last_stored_;
  count_marked_at_ = now;
}

// The sender goes on once the server stores its streams again, not when
// the client reconnects: publishes in flight may still fail. A wait for a
// full stream is over only once there is room again, not at each message
// the reader's pace lets through.
void Sink::go_on_if_stored_again() {
  const bool calm = std::chrono::steady_clock::now() - last_full_ >= kFullCalm;
  if (full_wait_ && !(calm && room_.room_for(room_.bound / 4) == Room::fits)) return;
  connection_->going_on();
  full_wait_ = false;
}

// A failure stops the sending until every message in flight has its
// answer: only then is it known what to send again.
Sink::Forwarder Sink::recover_once() {
  release_stored_head();
  if (giving_up_.load()) return Forwarder::done;
  bool settled = false;
  bool draining = false;
  {
    const std::lock_guard lock{mutex_};
    settled = in_flight_.settled();
    draining = draining_;
  }
  if (settled) {
    recover();
    return Forwarder::forwarding;
  }
  if (!connection_->connected()) connection_->waiting("the server went away; reconnecting");
  await_change(Awaiting::answers, written_.load(), draining,
               [this] { return in_flight_.settled(); });
  return Forwarder::recovering;
}

template <class Ready>
void Sink::await_change(Awaiting awaiting, std::uint64_t written, bool draining, Ready ready) {
  std::unique_lock lock{mutex_};
  // While the window is full a stream written changes nothing here: the
  // sender then hands its streams over without a wake each, and the next
  // answer finds them gathered.
  const bool streams = awaiting == Awaiting::streams;
  awaits_streams_.store(streams);
  changed_.wait_for(lock, kIdlePoll, [&] {
    return (streams && written_.load() != written) || giving_up_.load() || draining_ != draining ||
           ready();
  });
  awaits_streams_.store(false);
}

bool Sink::release_stored_head() {
  std::vector<InFlight> stored;
  {
    const std::lock_guard lock{mutex_};
    stored = in_flight_.take_stored_head();
  }
  if (stored.empty()) return false;
  for (const InFlight& entry : stored) {
    tell_if_sequence_given_again(entry.stored_at);
    release(entry);
    last_stored_ = entry.stored_at;
  }
  displacements_.clear();
  window_ = std::min(kWindow, window_ * 2);
  changed_.notify_all();
  return true;
}

void Sink::release(const InFlight& entry) {
  const std::uint64_t next = entry.channel_sequence + entry.streams;
  sent_log_.mark({entry.end, next, entry.stored_at});
  reader_.release_to(entry.end);
  released_channel_sequence_ = next;
  rebinds_quietly_ = false;
}

void Sink::scan_after_again() {
  scan_ = again_.empty() ? reader_.released() : again_.back().end;
  const std::uint64_t after = again_.empty()
                                  ? released_channel_sequence_
                                  : again_.back().channel_sequence + again_.back().streams;
  scan_channel_sequence_ = std::max(after, count_floor_);
}

bool Sink::send_what_waits() {
  bool sent = false;
  for (std::optional<InFlight> entry = next_to_send(); entry; entry = next_to_send()) {
    const bool again = !again_.empty();
    if (!clear_to_send(entry->streams) || !send_one(*entry, again)) break;
    sent_end_ = std::max(sent_end_, entry->end);
    if (again) {
      again_.pop_front();
    } else {
      scan_ = entry->end;
      scan_channel_sequence_ = entry->channel_sequence + entry->streams;
    }
    ++expected_last_;
    chain_id_ = message_id(*entry);
    room_.bytes += message_bytes(wire_.size(), subject_bytes_);
    sent = true;
  }
  return sent;
}

std::optional<InFlight> Sink::next_to_send() {
  {
    const std::lock_guard lock{mutex_};
    if (in_flight_.size() >= window_ || in_flight_.failed()) return std::nullopt;
  }
  InFlight entry;
  if (!again_.empty()) {
    entry = again_.front();
  } else {
    entry.begin = scan_;
    entry.channel_sequence = scan_channel_sequence_;
  }
  gather(entry);
  // What was gathered from a truncated outbox is zeros, never streams.
  forwarding_->check_not_truncated();
  if (entry.streams == 0) return std::nullopt;
  return entry;
}

// Judged by what goes on the wire, as the room the stream keeps is
// reckoned: a message sent again after a failure is the same body as when
// it went first, however large its records are plain.
bool Sink::clear_to_send(std::uint64_t streams) {
  refuse_if_too_large<std::runtime_error>(wire_.size(), [&] {
    std::string held = "the outbox " + outbox_->path() + " holds ";
    if (streams == 1) return held += "a stream that";
    held += std::to_string(streams);
    return held += " streams sent before as one message, which";
  });
  const std::uint64_t adds = message_bytes(wire_.size(), subject_bytes_);
  if (passage(wire_.size(), subject_bytes_, 0, room_.bound) == Passage::beyond_bound) {
    // Waiting for room would wait for ever: the stream alone is too large.
    throw std::runtime_error(connection_->message(
        "a stream in the outbox makes a message of about " + std::to_string(adds) +
        " bytes, more than the stream's bound of " + std::to_string(room_.bound) +
        " bytes keeps room for (set a larger one with ?max_bytes= in the address); not "
        "sending on" +
        outbox_keeps()));
  }
  const Room room = room_for(adds);
  if (room == Room::fits) return true;
  const std::lock_guard lock{mutex_};
  in_flight_.fail(room == Room::full ? Failure::full : Failure::passing, room_wait(room, slowest_));
  return false;
}

bool Sink::send_one(InFlight& entry, bool again) {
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
  const SentLog::Entry logged{entry.begin,  entry.end,   entry.sequence,        entry.published_ns,
                              entry.server, entry.nonce, entry.channel_sequence};
  // Only records sent before can have been sent under another id.
  if (new_id && entry.begin < sent_end_) sent_log_.forget_others_at(logged);
  const std::optional<SentLog::Entry> before = sent_log_.record(logged);
  if (publish(entry, sent_before)) return true;
  sent_log_.withdraw(logged, before);
  return false;
}

std::uint64_t Sink::most_record_bytes() const {
  const std::uint64_t limit = max_payload_.load(std::memory_order_relaxed);
  // A body may go plain: its records alone stay within the server's limit.
  const std::uint64_t room = limit <= kBodyHeaderBytes + kHeaderBytes
                                 ? kMaxMessageRecordBytes
                                 : limit - kBodyHeaderBytes - kHeaderBytes;
  const std::size_t wire =
      static_cast<std::size_t>(std::min<std::uint64_t>(kMaxMessageRecordBytes, room));
  return std::min<std::uint64_t>(fill_bytes(wire, last_plain_bytes_, last_wire_bytes_), room);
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
    // Room is judged here by the plain size, which the body on the wire
    // never exceeds: a message gathered so always fits when it is judged
    // as it goes, whatever it packs to.
    if (!exact && streams != 0 &&
        (grown - kBodyHeaderBytes > most_record_bytes() ||
         room_.room_for(message_bytes(grown, subject_bytes_)) != Room::fits)) {
      break;
    }
    append_record(body_, frame.record, entry.channel_sequence + streams);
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
  // The same records pack the same way: a message sent again is the same.
  wire_ = (exact ? again_packer_ : packer_).pack(body_);
  entry.body_bytes = wire_.size();
  last_plain_bytes_ = body_.size();
  last_wire_bytes_ = wire_.size();
}

bool Sink::publish(InFlight& entry, const std::string& sent_before) {
  // A message without the headers it needs would mislead its reader: it
  // does not go, as one the client would not take.
  Msg message;
  if (make_message(message, address_.subject(), wire_, sent_before) != NATS_OK) {
    return false;
  }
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

}  // namespace telvane::nats
