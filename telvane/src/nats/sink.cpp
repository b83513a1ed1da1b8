// The sink: the sender's end of a network channel, writing to its outbox,
// closing, and reckoning the room left on the server.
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
#include "../json_check.hpp"
#include "../log.hpp"
#include "admin.hpp"
#include "admin_text.hpp"
#include "descriptions.hpp"
#include "handles.hpp"
#include "message.hpp"
#include "registry.hpp"
#include "sink_parts.hpp"
#include "state.hpp"

namespace telvane::nats {

namespace {

// The sender tries a server once before it goes on into its outbox.
constexpr std::chrono::milliseconds kNoPatience{0};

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

}  // namespace

Sink::Sink(const Address& address, const std::atomic<bool>* give_up)
    : address_(address),
      outbox_(open_outbox(address_, shm::Role::sender)),
      writer_(
          outbox_->header().ring, outbox_->table(), outbox_->ring(), address_.shown,
          [this] {
            outbox_->check_not_truncated();
            outbox_->check_still_linked();
            fault_.raise_if_latched();
            if (told_full_) return;
            told_full_ = true;
            tell(channel_message(address_.shown, "the outbox is full; waiting for the server"));
          },
          // Stamped with the time at send; the forwarder numbers them
          // in the channel's count as it gathers them.
          nullptr, false, shm::Records::stamped, &description_),
      forwarding_(open_outbox(address_, shm::Role::reader)),
      reader_(forwarding_->header().ring, forwarding_->table(), forwarding_->place(),
              forwarding_->ring(), address_.shown, {}),
      sent_log_(address_, outbox_->header().identity),
      subject_bytes_(address_.subject().size()) {
  nonces_.seed(random_seed());
  try {
    set_up({.ack_handler = &Sink::on_ack,
            .ack_closure = this,
            .give_up = give_up,
            .patience = kNoPatience});
  } catch (const Connection::NoServer& none) {
    // The sender goes on into its outbox; the forwarder takes the sender's
    // place once a server answers, and forwards only then.
    tell(channel_message(address_.shown,
                         "waiting: " + none.cause + "; the outbox takes the streams meanwhile"));
  }
  forwarder_ = std::thread([this] { forward(); });
}

void Sink::set_up(const Connection::Options& options) {
  connection_ = std::make_unique<Connection>(address_, options);
  learn_max_payload();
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
  // A stream that ends below what the server acknowledged for this outbox
  // is that stream as it is now, once confirmed.
  if (const std::optional<SentLog::Mark> mark = sent_log_.last_mark();
      mark && sent_log_.stream() == state.identity && state.ends_below(mark->sequence)) {
    state = confirmed(state, mark->sequence, options.give_up, {});
  }
  room_ = {state.max_bytes, state.bytes};
  keeps_none_ = state.keeps_none;
  stream_identity_ = state.identity;
  description_.store(current_description(*connection_, address_), std::memory_order_relaxed);
  rebinds_quietly_ = !holds;
  bind_to_stream(state);
  expected_last_ = state.last_sequence;
  ready_.store(true, std::memory_order_release);
}

void Sink::learn_max_payload() {
  max_payload_.store(static_cast<std::uint64_t>(natsConnection_GetMaxPayload(connection_->get())));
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

bool Sink::try_write(const StreamView& stream) {
  fault_.raise_if_latched();
  refuse_if_never_fits(stream);
  if (!outbox_->unless_truncated([&] { return writer_.try_write(stream); })) return false;
  // Both sequentially consistent: either the forwarder's look at written_
  // sees this stream, or this look sees it asleep awaiting streams. Asleep,
  // it holds mutex_ from its look to its wait: taking mutex_ here lands
  // the wake after it.
  written_.fetch_add(1);
  if (awaits_streams_.load()) {
    { const std::lock_guard lock{mutex_}; }
    changed_.notify_one();
  }
  return true;
}

Waited Sink::await_room(std::chrono::steady_clock::time_point until,
                        const std::atomic<bool>* give_up) {
  fault_.raise_if_latched();
  return outbox_->unless_truncated([&] { return writer_.await_room(until, give_up); });
}

void Sink::set_description(std::string_view json) {
  json::check_description(address_.shown, json);
  // A connection of its own: the forwarder's is the forwarder thread's.
  const Connection connection{address_, {.patience = std::chrono::seconds{10}}};
  description_.store(put_description(connection, address_, json), std::memory_order_relaxed);
}

void Sink::refuse_if_never_fits(const StreamView& stream) const {
  const std::uint64_t record = codec::stamped_record_length(stream.data.size(), stream.text.size());
  const auto named = [&] {
    return "a stream of " + std::to_string(stream.data.size()) + " values and " +
           std::to_string(stream.text.size()) + " bytes of text";
  };
  // Judged as it may go: alone, plain.
  const std::uint64_t body = kBodyHeaderBytes + record;
  refuse_if_too_large<std::invalid_argument>(body, named);
  // The bound the address asks; a stream the server made with another is
  // found by the forwarder.
  const auto bound = static_cast<std::uint64_t>(std::max<std::int64_t>(address_.max_bytes, 0));
  if (passage(body, subject_bytes_, 0, bound) != Passage::beyond_bound) return;
  const std::uint64_t adds = message_bytes(body, subject_bytes_);
  throw std::invalid_argument(channel_message(
      address_.shown, named() + " makes a message of about " + std::to_string(adds) +
                          " bytes, more than the stream's bound of " + std::to_string(bound) +
                          " bytes keeps room for (set a larger one with ?max_bytes= in the "
                          "address); not sent"));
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
    tell(channel_message(address_.shown, std::to_string(left) + " streams stay in the outbox " +
                                             outbox_->path() +
                                             " for the next sender on this channel"));
  }
  return left;
}

void Sink::latch_fault(std::exception_ptr fault) {
  // Whatever a truncated outbox's zeros made of the forwarder's work, the
  // truncation is the fault.
  try {
    forwarding_->check_not_truncated();
    outbox_->check_not_truncated();
  } catch (const std::exception&) {
    fault = std::current_exception();
  }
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

Room Sink::room_for(std::uint64_t adds) {
  if (room_.room_for(adds) == Room::fits) return Room::fits;
  // Near the bound: ask the server what the readers have taken meanwhile.
  if (!read_server_bytes()) return Room::unanswered;
  if (room_.room_for(adds) == Room::fits) return Room::fits;
  if (keeps_none_) {
    // Kept for live readers only: the oldest make room, whoever reads.
    if (!free_window(*connection_, address_)) return Room::unanswered;
    return read_server_bytes() ? room_.room_for(adds) : Room::unanswered;
  }
  // What every reader took goes in batches: perhaps all that fills it.
  const Freed freed = free_taken(*connection_, address_);
  if (freed.freeing == Freeing::done) {
    const bool attached = reader_attached(*connection_, address_, freed.slowest.reader.name);
    slowest_ = waited_reader(freed.slowest, attached, address_.shown);
  }
  if (freed.freeing == Freeing::no_reader) slowest_ = "the reader";
  if (!read_server_bytes()) return Room::unanswered;
  return room_.room_for(adds);
}

bool Sink::read_server_bytes() {
  const StreamAnswer answer = ask_stream(connection_->js(), address_);
  if (answer.status != NATS_OK) return false;
  room_.bytes = answer.info->State.Bytes;
  // What is in flight is not in the stream yet, but will be, at the size
  // it went with (a compressed body is far smaller than its records).
  const std::lock_guard guard{mutex_};
  for (const InFlight& entry : in_flight_.messages()) {
    room_.bytes += message_bytes(entry.body_bytes, subject_bytes_);
  }
  return true;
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

}  // namespace telvane::nats
