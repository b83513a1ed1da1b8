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
// Messages looked back over from the stream's end for the channel's own
// last one: a third party's are few, and never more than this in a row
// unless someone floods the subject, when the count cannot be learned.
constexpr std::uint64_t kNumbersLookBack = 8;

}  // namespace

void Sink::bind_to_stream(const Connection::StreamState& state) {
  if (sent_log_.stream() != state.identity) sent_log_.bind(state.identity);
  // Records marked stored before a kill cut off their release.
  const std::optional<SentLog::Mark> mark = sent_log_.last_mark();
  const std::uint64_t released = reader_.released();
  if (mark && mark->cursor >= released && mark->cursor <= reader_.published()) {
    reader_.release_to(mark->cursor);
    released_channel_sequence_ = std::max<std::uint64_t>(mark->channel_sequence, 1);
    last_stored_ = mark->sequence;
    tell_if_server_lost(state);
  } else {
    released_channel_sequence_ = 1;
    last_stored_ = 0;
  }
  const bool log_is_last = mark && mark->sequence == state.last_sequence;
  resolve_left_in_flight(state);
  number_on(state, log_is_last);
  if (reader_.released() != reader_.published()) {
    tell_what_went_before(state);
  } else {
    // Nothing left over: whatever the server holds, the outbox goes on
    // after it.
    last_stored_ = state.last_sequence;
    sent_log_.mark({reader_.released(), released_channel_sequence_, last_stored_});
  }
}

// The channel's count goes on from the stream's last message, whoever sent
// it: the log beside the outbox knows only this machine's streams. Messages
// sent again keep the numbers they went with.
void Sink::number_on(const Connection::StreamState& state, bool log_is_last) {
  NumberingFacts facts{
      .last_message = last_message_numbers(state),
      .stream_empty = state.last_sequence == 0,
      .log_is_last = log_is_last,
      .logged = released_channel_sequence_,
      .stream = state.identity,
      .last_sequence = state.last_sequence,
      .kept = std::nullopt,
  };
  // Asked only when it counts: the last message tells no count believed.
  const LastMessage& last = facts.last_message;
  const bool told = last.tells_count() || last.kind == LastMessage::earlier_release ||
                    last.kind == LastMessage::none_sent;
  if (!told && !facts.stream_empty && !log_is_last) {
    facts.kept = get_count_mark(*connection_, address_);
  }
  const Numbering numbering = next_channel_sequence(facts);
  if (const std::optional<std::string> notice = numbering_notice(facts, numbering)) {
    tell(connection_->message(*notice));
  }
  released_channel_sequence_ = numbering.next;
  count_floor_ = numbering.next;
}

// Messages stored after ours (another sender's, or one that displaced a
// publish of ours): streams gathered afresh number on after the stream's
// count, never with numbers another's streams took.
void Sink::number_after_others(const Connection::StreamState& state) {
  if (state.last_sequence <= last_stored_) return;
  const LastMessage last = last_message_numbers(state);
  if (last.tells_count()) {
    count_floor_ = std::max(count_floor_, last.last + 1);
  }
}

// What the last of the channel's own messages the server keeps tells of
// the count, looking back over a few that are not (a third party's).
LastMessage Sink::last_message_numbers(const Connection::StreamState& state) {
  for (std::uint64_t back = 0; back < kNumbersLookBack && back < state.last_sequence; ++back) {
    Msg message;
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus status = js_GetMsg(out(message), connection_->js(), address_.stream().c_str(),
                                        state.last_sequence - back, nullptr, &code);
    if (status != NATS_OK) {
      if (classify(Operation::get_message, status, code) == Outcome::absent) return {};
      connection_->wait_or_throw(
          Operation::get_message, status, code,
          "cannot look at the server's stream: ", "the server's stream does not answer yet",
          pause::retry, &giving_up_);
      --back;  // the same message again
      continue;
    }
    if (!outbox_of(message.get()) || !has_body_magic(message.get())) continue;
    if (is_plain_body(body_of(message.get()))) return {.kind = LastMessage::earlier_release};
    const std::optional<BodyStamps> stamps = stamps_of_body(body_of(message.get()));
    // Damaged: it tells nothing, and one before it would tell too little.
    if (!stamps) return {.kind = LastMessage::untold};
    return {.kind = LastMessage::numbered, .last = stamps->last.sequence};
  }
  // Every message from the first looked at: no sender stored one.
  if (state.last_sequence <= kNumbersLookBack) return {.kind = LastMessage::none_sent};
  return {.kind = LastMessage::untold};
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
  const std::vector<LeftVerdict> verdicts = verdicts_on(left);
  for (std::size_t i = 0; i < verdicts.size(); ++i) {
    InFlight entry = left[i].entry;
    if (verdicts[i] == LeftVerdict::release) {
      if (entry.stored_at == 0) entry.stored_at = entry.sequence;  // where it went last
      release(entry);
      last_stored_ = entry.stored_at;
      continue;
    }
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
  std::uint64_t channel_sequence = released_channel_sequence_;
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
      // The numbers it went with; counted on from the mark only for an
      // entry an earlier release logged.
      entry.channel_sequence =
          logged.channel_sequence != 0 ? logged.channel_sequence : channel_sequence;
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
    channel_sequence = range->entry.channel_sequence + range->entry.streams;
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
  tell_server_lost(state.last_sequence + 1,
                   "the server's stream ends at sequence " + std::to_string(state.last_sequence) +
                       ", below the " + std::to_string(last_stored_) + " it acknowledged storing");
  last_stored_ = state.last_sequence;
}

// A message acknowledged at a sequence the server had given to an earlier
// acknowledged one: the stream lost those, whatever its copies said of its
// end (in a cluster a copy's answer is believed only so, see ends_below).
void Sink::tell_if_sequence_given_again(std::uint64_t stored_at) {
  const std::optional<SequenceRange> lost = given_again(last_stored_, stored_at);
  if (!lost) return;
  tell_server_lost(lost->first, "the server stored a message at stream sequence " +
                                    std::to_string(stored_at) +
                                    ", a sequence it had given to a message it acknowledged");
}

void Sink::tell_server_lost(std::uint64_t first_lost, const std::string& how) {
  const std::string streams = released_channel_sequence_ > 1
                                  ? " (among them the channel's streams up to " +
                                        std::to_string(released_channel_sequence_ - 1) + ")"
                                  : "";
  tell(connection_->message(how + ": the server lost the messages at stream sequences " +
                            std::to_string(first_lost) + " to " + std::to_string(last_stored_) +
                            streams));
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
  const std::string streams = "streams " + std::to_string(entry.channel_sequence) + " to " +
                              std::to_string(entry.channel_sequence + entry.streams - 1);
  tell(connection_->message("the message at stream sequence " + std::to_string(entry.sequence) +
                            " (" + streams +
                            " of the channel) may be stored, and the server no longer tells "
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
std::optional<std::uint64_t> Sink::remembers(const InFlight& entry, std::uint64_t last_sequence) {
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
        js_Publish(out(ack), connection_->js(), address_.subject().c_str(), wire_.data(),
                   static_cast<int>(wire_.size()), &options, &code);
    const bool duplicate = status == NATS_OK && ack->Duplicate;
    const std::uint64_t sequence = status == NATS_OK ? ack->Sequence : 0;
    if (duplicate && sequence != 0) return sequence;
    const Outcome outcome = classify(Operation::probe, status, code);
    if (outcome == Outcome::displaced) return std::nullopt;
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
  if (failure == Failure::full && keeps_none_) {
    // Kept for live readers only: the oldest make room at once, and the
    // sender waits for no one.
    free_window(*connection_, address_);
  } else if (failure == Failure::full) {
    full_wait_ = true;
    last_full_ = std::chrono::steady_clock::now();
  }
  if (failure != Failure::displaced && !(failure == Failure::full && keeps_none_)) {
    connection_->wait_out("the server does not take the streams yet (" + text + ")",
                          failure == Failure::full ? pause::full : pause::retry);
  }
  const Connection::StreamState state = stream_after_failure();
  // The client may have moved to another server of the cluster, which may
  // take smaller messages.
  learn_max_payload();
  tell_if_stuck(failure, state.last_sequence, text);
  room_ = {state.max_bytes, state.bytes};
  release_known_stored(again, state.last_sequence);
  number_after_others(state);
  again_ = std::move(again);
  scan_after_again();
  expected_last_ = state.last_sequence;
  chain_id_.clear();
  // Probe with one publish, then widen the window again as they pass.
  window_ = 1;
}

void Sink::tell_if_stuck(Failure failure, std::uint64_t stream_last, const std::string& text) {
  if (failure != Failure::displaced) return;
  const std::string cause = "the server refuses every stream after its last one, " +
                            std::to_string(stream_last) + " (" + text +
                            "): its copies of the stream disagree on where it ends, or it "
                            "lost streams it had stored";
  switch (displacements_.note(stream_last, std::chrono::steady_clock::now())) {
    case Displaced::go_again:
      return;
    case Displaced::stuck:
      connection_->waiting_anew(cause + "; asking the stream's leader to step down");
      ask_leader_to_step_down();
      break;
    case Displaced::still_stuck:
      break;
    case Displaced::given_up:
      throw std::runtime_error(connection_->message(
          cause + ", for " + std::to_string(Displacements::kGiveUpAfter.count()) +
          " s; not sending on" + outbox_keeps()));
  }
  connection_->wait_out(cause, pause::retry, &giving_up_);
}

// Seen in a three-node cluster after a leader was killed: every copy at
// last 16, current, and the leader refusing each publish that stated 16
// with "wrong last sequence: 15" for good. Its count of the stream's end,
// kept apart from the stream, had gone astray; a leader elected afresh
// counts from the stream. Only asked: the next publish shows whether it
// helped, and the bound above holds either way.
void Sink::ask_leader_to_step_down() {
  const std::string subject = "$JS.API.STREAM.LEADER.STEPDOWN." + address_.stream();
  constexpr std::int64_t kStepDownWaitMs = 2000;
  Msg reply;
  natsConnection_RequestString(out(reply), connection_->get(), subject.c_str(), "",
                               kStepDownWaitMs);
}

Connection::StreamState Sink::stream_after_failure() {
  Connection::StreamState state;
  try {
    state = connection_->ensure_stream(&giving_up_, rebinds_quietly_ ? 0 : stream_identity_,
                                       kAskAfterFailure);
  } catch (const Connection::StreamRemoved& removed) {
    throw std::runtime_error(removed.what() + outbox_keeps());
  }
  keeps_none_ = state.keeps_none;
  if (state.identity != stream_identity_) {
    stream_identity_ = state.identity;
    sent_log_.bind(state.identity);
    // What it stored last counts in the stream that went: kept, the new
    // one would look as if it had lost all of that.
    last_stored_ = 0;
  }
  state = confirmed(state, last_stored_, &giving_up_, kAskAfterFailure);
  tell_if_server_lost(state);
  return state;
}

Connection::StreamState Sink::confirmed(Connection::StreamState state, std::uint64_t sequence,
                                        const std::atomic<bool>* give_up,
                                        std::chrono::milliseconds wait) {
  for (;;) {
    if (!state.ends_below(sequence)) return state;
    const std::optional<Connection::StreamState> answered =
        connection_->confirm_ends_below(state, sequence, give_up, wait);
    if (answered) return *answered;
  }
}

void Sink::release_head(std::deque<InFlight>& again, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    release(again.front());
    last_stored_ = again.front().stored_at;
    again.pop_front();
  }
}

// Releases the messages at the head of `again` that were stored, and
// drops all of them from the first that surely was not (see plan_again).
void Sink::release_known_stored(std::deque<InFlight>& again, std::uint64_t last_sequence) {
  AgainPlan plan;
  try {
    plan = plan_again(probe(last_sequence), again);
  } catch (...) {
    // A probe that failed halfway: those proven stored before it are
    // released still, or they would go again as copies.
    release_head(again, stored_at_head(again));
    throw;
  }
  release_head(again, plan.stored);
  switch (plan.rest) {
    case AgainPlan::Rest::send:
      if (plan.tell_unknown) tell_sent_again(again.front());
      return;
    case AgainPlan::Rest::gather_afresh:
      again.clear();
      return;
    case AgainPlan::Rest::contradiction:
      throw std::runtime_error(connection_->message(
          "the server stored a message after one it did not store; not sending on" +
          outbox_keeps()));
  }
}

}  // namespace telvane::nats
