// Recovery: what a killed sender left in flight, and what goes again
// after a failure, found out from the server's stream and the sent log.
#include "../log.hpp"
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
#include "handles.hpp"
#include "message.hpp"
#include "registry.hpp"
#include "sink_parts.hpp"
#include "state.hpp"

namespace telvane::nats {

namespace {

// The server forgets a message's id 120 s after it stored it; an id sent
// again within half of that is surely still remembered, so a duplicate's
// answer tells whether the first was stored.
constexpr std::int64_t kRememberedNs = std::int64_t{60} * 1000 * 1000 * 1000;
// A duplicate answered without its sequence is one the server has not
// finished storing: asked again this often.
constexpr int kRememberTries = 20;
// How long the stream's state may take to come after a failure before it
// is asked again: an election that ends while a request waits out the
// client's 5 s would otherwise hold the streams up to 5 s past it
// (measured: a median pause of 10.8 s against an election of 5.6 s).
constexpr std::chrono::milliseconds kAskAfterFailure{1000};

}  // namespace

void Sink::bind_to_stream(const Connection::StreamState& state) {
  if (sent_log_.stream() != state.identity) sent_log_.bind(state.identity);
  // Records marked stored before a kill cut off their release.
  const std::optional<SentLog::Mark> mark = sent_log_.last_mark();
  const std::uint64_t released = reader_.released();
  if (mark && mark->cursor >= released && mark->cursor <= reader_.published()) {
    reader_.release_to(mark->cursor);
    released_ordinal_ = mark->ordinal;
    last_stored_ = mark->sequence;
    tell_if_server_lost(state);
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

std::vector<LeftInFlight> Sink::left_in_flight(const Connection::StreamState& state) {
  const std::vector<SentLog::Entry> entries = sent_log_.entries();
  std::vector<LeftInFlight> left;
  const Probe server = probe(state.last_sequence);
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
    if (!range && !may_be_stored.empty()) range = newest_of(server, may_be_stored);
    if (!range) break;
    left.push_back(*range);
    at = range->entry.end;
    ordinal = ordinal == 0 ? 0 : ordinal + range->entry.streams;
  }
  return left;
}

// Streams left over go on after whatever the server stored meanwhile:
// each was handed over by sendStream, the outbox keeps their order, and
// nothing tells how streams of two senders on two machines should
// interleave. When others' messages came after this outbox's last, the
// sender says so.
void Sink::tell_what_went_before(const Connection::StreamState& state) {
  if (state.last_sequence <= last_stored_) return;
  tell(connection_->message("forwarding the " + std::to_string(streams_in(reader_)) +
                            " streams left in the outbox " + outbox_->path() + " after " +
                            std::to_string(state.last_sequence - last_stored_) +
                            " messages stored since its last (another sender's, or others')"));
}

// A stream that ends below a message the server acknowledged lost what it
// had stored (it syncs its store to disk only now and then): said once,
// by range, and the stream goes on from where it ends now.
void Sink::tell_if_server_lost(const Connection::StreamState& state) {
  if (!state.ends_below(last_stored_)) return;
  const std::uint64_t last_sequence = state.last_sequence;
  const std::string streams = released_ordinal_ > 1
                                  ? " (among them the outbox's streams up to its stream " +
                                        std::to_string(released_ordinal_ - 1) + ")"
                                  : "";
  tell(connection_->message(
      "the server's stream ends at sequence " + std::to_string(last_sequence) + ", below the " +
      std::to_string(last_stored_) +
      " it acknowledged storing: the server lost the messages at stream "
      "sequences " +
      std::to_string(last_sequence + 1) + " to " + std::to_string(last_stored_) + streams));
  last_stored_ = last_sequence;
}

Found Sink::look_at(std::uint64_t sequence, std::uint64_t last_sequence,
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

Probe Sink::probe(std::uint64_t last_sequence) {
  return {[this, last_sequence](std::uint64_t sequence, const InFlight& entry) {
            return look_at(sequence, last_sequence, entry);
          },
          [this](const InFlight& entry) { return remembered_surely(entry); },
          [this, last_sequence](const InFlight& entry) { return remembers(entry, last_sequence); }};
}

void Sink::tell_sent_again(const InFlight& entry) const {
  const std::string streams = entry.ordinal == 0
                                  ? std::to_string(entry.streams) + " streams"
                                  : "streams " + std::to_string(entry.ordinal) + " to " +
                                        std::to_string(entry.ordinal + entry.streams - 1);
  tell(connection_->message("the message at stream sequence " + std::to_string(entry.sequence) +
                            " (" + streams +
                            " of the outbox) may be stored, and the server no longer tells "
                            "by its id; sending it again, for the reader to pass over if it "
                            "took it"));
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
  const Connection::StreamState state = stream_after_failure();
  room_ = {state.max_bytes, state.bytes};
  release_known_stored(again, state.last_sequence);
  again_ = std::move(again);
  scan_after_again();
  expected_last_ = state.last_sequence;
  chain_id_.clear();
  // Probe with one publish, then widen the window again as they pass.
  window_ = 1;
}

Connection::StreamState Sink::stream_after_failure() {
  Connection::StreamState state;
  try {
    state = connection_->ensure_stream(&giving_up_, rebinds_quietly_ ? 0 : stream_identity_,
                                       kAskAfterFailure);
  } catch (const Connection::StreamRemoved& removed) {
    throw std::runtime_error(removed.what() + outbox_keeps());
  }
  if (state.identity != stream_identity_) {
    stream_identity_ = state.identity;
    sent_log_.bind(state.identity);
  }
  if (state.ends_below(last_stored_)) {
    state = connection_->confirm_ends_below(state, last_stored_, &giving_up_);
  }
  tell_if_server_lost(state);
  return state;
}

// Releases the messages at the head of `again` that were stored, and
// drops all of them from the first that surely was not: none after it
// was. An id the server may have forgotten cannot tell a duplicate, so
// such a message is looked for where it would be. Each message states the
// id of the one before it, so one stored after another proves that one
// stored too.
void Sink::release_known_stored(std::deque<InFlight>& again, std::uint64_t last_sequence) {
  const Probe server = probe(last_sequence);
  while (!again.empty()) {
    InFlight& front = again.front();
    if (front.state != InFlight::State::stored) {
      if (remembered_surely(front)) return;  // sent again, the answer tells
      const bool later_stored =
          std::any_of(again.begin() + 1, again.end(),
                      [](const InFlight& later) { return later.state == InFlight::State::stored; });
      const Fate fate = fate_somewhere(server, front);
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

}  // namespace telvane::nats
