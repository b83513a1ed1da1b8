#include "source.hpp"
#include "../log.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "../codec.hpp"
#include "../names.hpp"
#include "arrivals.hpp"
#include "body_compression.hpp"
#include "descriptions.hpp"
#include "message.hpp"
#include "registry.hpp"

namespace telvane::nats {

namespace {

// Why streams a gap line tells of never reached this reader.
constexpr const char* kRemovedWhy = "removed from the server before this reader took them";
constexpr const char* kLostByServerWhy =
    "lost by the server, which gave their messages' sequences to new ones";
// Empty fetches, a second each, before a consumer that hands out nothing
// while streams wait is made again: past a leader election's pause.
constexpr int kStalledFetches = 8;
// A purge of what every reader took follows this many acknowledgements, or
// this long after the last one: batched, not one a message. Oftener (10
// ms) stalled a three-node cluster's stream for minutes after its leader
// was killed, once in four runs here: each purge and floor is a proposal
// of the cluster's.
constexpr int kFreeEvery = 64;
constexpr std::chrono::milliseconds kFreePause{100};
// Each request of a purge round waits at most this: a server that hangs
// holds the reader no longer.
constexpr std::chrono::milliseconds kFreeWait{100};
// After a round the server did not answer, the next waits this long.
constexpr std::chrono::seconds kFreeRetry{1};
// How long the registry may take to answer before the stream does.
constexpr std::chrono::milliseconds kEarlyRegistration{2000};

// The channel sequence of a message's first stream, read only to compare;
// 0 for a message unnumbered, damaged or no sender's.
std::uint64_t first_stream_of(natsMsg* message, const Address& address, std::uint64_t sequence) {
  try {
    std::vector<std::byte> expanded;
    const auto records = records_of_body(expand_body(body_of(message), expanded, address, sequence),
                                         address, sequence);
    return codec::fields_of(records.front()).stamp.sequence;
  } catch (const std::runtime_error&) {
    return kNoSequence;
  }
}

}  // namespace

Source::Source(const Address& address, std::string_view reader, const std::atomic<bool>* give_up)
    : address_(address),
      reader_(reader),
      give_up_(give_up),
      state_(address_, reader_),
      lease_(address_, Place::reader, state_.identity(), give_up_, reader_) {
  const Connection::StreamState stream = connect_to_stream();
  if (stream.keeps_none) refuse_channel_keeping_none();
  work_queue_ = stream.work_queue;
  replicas_ = stream.replicas;
  if (work_queue_ && !reader_.empty()) {
    throw std::runtime_error(connection_->message(
        "the server's stream " + address_.stream() +
        " was made by an earlier release as a work queue, which serves one reader, the default "
        "one; a channel made by this release takes named readers"));
  }
  if (work_queue_) {
    tell(connection_->message("the server's stream " + address_.stream() +
                              " was made by an earlier release as a work queue: served as a "
                              "channel with one reader, the default one"));
  }
  bind_state(stream);
  resume_ = Resume{state_.in_hand(), stream.first_sequence};
  if (!work_queue_) register_reader();
  try {
    // Unanswered, it is asked again before the first fetch subscribes.
    if (start_over_if_server_lost(stream) == Standing::known) restart_consumer();
  } catch (...) {
    drop_line_made();
    throw;
  }
}

// An opening that fails once it registered its reader takes the line away
// again: no one would read for it, and it would hold the sender for good. A
// line that was there before stays. Tried once, briefly: the opening's own
// failure is what the caller is told.
void Source::drop_line_made() noexcept {
  if (registration_ != Registration::made) return;
  try {
    const auto drop = [&](Readers& readers) {
      return std::erase_if(readers,
                           [&](const RegisteredReader& line) { return line.name == reader_; }) != 0;
    };
    change_readers(*connection_, address_, drop, kEarlyRegistration);
  } catch (...) {
    // The line stays, as a reader that never took a stream.
  }
}

// The reader makes a new connection when the server goes away instead of
// letting the client reconnect: the client's reconnection under a pull in
// progress corrupted the reader's heap (libnats 3.4.1, seen here). So also
// while the reader starts, when the server goes before its stream answers.
Connection::StreamState Source::connect_to_stream() {
  for (bool waited = false;; waited = true) {
    connection_ =
        std::make_unique<Connection>(address_, Connection::Options{.lost = Connection::Lost::close,
                                                                   .already_waiting = waited,
                                                                   .give_up = give_up_});
    if (!waited) register_early();
    try {
      return connection_->ensure_stream();
    } catch (const Connection::Closed&) {
      connection_->waiting("the server went away; connecting again");
      pause_unless_given_up(pause::connect, give_up_);
    }
  }
}

// As soon as the server answers, before its stream may (a cluster
// electing the stream's leader): a line of no stream counts as nothing
// taken, so the other readers' purges keep every stream for this one
// until it registers in full, or for a while at most (kEarlyLineHolds).
// Tried once, briefly: the full registration follows either way.
void Source::register_early() {
  const std::int64_t now = now_ns();
  const auto add = [&](Readers& readers) { return place_early(readers, reader_, now); };
  change_readers(*connection_, address_, add, kEarlyRegistration);
}

void Source::refuse_channel_keeping_none() {
  // Its early line goes with it: it would list a reader that never was.
  const auto drop = [&](Readers& readers) {
    return std::erase_if(readers, [&](const RegisteredReader& line) {
             return line.name == reader_ && line.stream == 0;
           }) != 0;
  };
  change_readers(*connection_, address_, drop, kEarlyRegistration);
  throw std::runtime_error(connection_->message(
      "keeps no streams for readers (made with keep=none); read it live: TELVANE_READER=" +
      reader_ + "?live"));
}

void Source::bind_state(const Connection::StreamState& stream) {
  if (state_.stream() == stream.identity) return;
  if (state_.stream() != 0) {
    // Its position counts another stream's sequences: kept, it would skip
    // and acknowledge this one's first streams.
    tell(connection_->message("the reader's state " + state_.path() +
                              " belongs to another stream of this name (removed and made again, "
                              "or on another server); starting at the first stream the server "
                              "keeps"));
  }
  state_.bind_to(stream.identity);
  rebinds_quietly_ = true;
}

bool Source::stream_unchanged(Connection::StreamState* state) {
  // Asked once, never waited for: the reader's own loop comes back.
  static const std::atomic<bool> ask_once{true};
  try {
    // Only a reader still at the very start of what it reads: one placed
    // further on (a stream already purged, a floor from the registry)
    // would carry that place into the other stream and skip its streams.
    const bool quietly = rebinds_quietly_ && resume_.taken() == 0;
    const Connection::StreamState found =
        connection_->ensure_stream(&ask_once, quietly ? 0 : state_.stream(), wait_.request_wait());
    if (found.identity != state_.stream()) rebind_quietly(found.identity);
    if (state != nullptr) *state = found;
    return true;
  } catch (const Connection::GivenUp&) {
    return false;
  } catch (const Connection::Closed&) {
    return false;  // the reader connects again
  }
}

// Creators that race are each answered with a stream of their own making,
// and the server keeps one: a reader bound to another that took nothing
// from it loses nothing by following the one kept, registered there.
void Source::rebind_quietly(std::uint64_t identity) {
  state_.bind_to(identity);
  if (!work_queue_) place_in_registry();
}

template <class Request>
bool Source::until_answered(const char* refused, Request request) {
  for (;;) {
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus status = request(code);
    if (status == NATS_OK) return true;
    if (!connection_->connected()) return false;
    // While a cluster elects the stream's new leader the server answers
    // late or not at all: that passes by itself, so the reader waits as
    // for the stream itself instead of ending. A connection lost meanwhile
    // is made again by fetch(), which then comes back here.
    if (!passes_by_itself(classify(Operation::consumer, status, code))) {
      stream_unchanged();  // a stream removed meanwhile is named as such
      throw std::runtime_error(connection_->message(refused + describe(status, code)));
    }
    // The caller's wait ends first; the next comes back here.
    if (wait_.over()) return false;
    connection_->wait_out(
        "the server does not answer the reader's consumer yet (" + describe(status, code) + ")",
        wait_.pause_within(pause::retry));
    if (wait_.over()) return false;
  }
}

bool Source::restart_consumer() {
  drop_consumer();
  return make_consumer() && subscribe();
}

void Source::drop_consumer() {
  // Messages first: a message refers to its subscription until it goes.
  fetched_.clear();
  subscription_.reset();
}

jsOptions* Source::within_wait(jsOptions& asking) const {
  jsOptions_Init(&asking);
  asking.Wait = wait_.request_wait().count();
  return asking.Wait > 0 ? &asking : nullptr;
}

bool Source::make_consumer() {
  const std::string stream = address_.stream();
  const std::string consumer = consumer_name(reader_);
  jsConsumerConfig config;
  jsConsumerConfig_Init(&config);
  config.Durable = consumer.c_str();
  config.AckPolicy = js_AckExplicit;
  config.MaxAckPending = std::int64_t{4} * kFetchBatch;
  // A work queue holds only what its reader did not acknowledge; a stream
  // that keeps what others still read is read from the reader's own place.
  config.DeliverPolicy = work_queue_ ? js_DeliverAll : js_DeliverByStartSequence;
  if (!work_queue_) config.OptStartSeq = resume_.taken() + 1;
  return until_answered("the server refuses the reader's consumer: ", [&](jsErrCode& code) {
    jsOptions asking;
    const natsStatus deleted = js_DeleteConsumer(connection_->js(), stream.c_str(),
                                                 consumer.c_str(), within_wait(asking), &code);
    const bool gone = deleted == NATS_OK || code == JSConsumerNotFoundErr;
    // Unanswered at the end of the caller's wait: the next wait tries again.
    if (!gone && wait_.over()) return deleted;
    ConsumerInfo info;
    code = static_cast<jsErrCode>(0);
    const natsStatus added = js_AddConsumer(out(info), connection_->js(), stream.c_str(), &config,
                                            within_wait(asking), &code);
    // The old one, whose delete went unanswered, is still there: deleted
    // at the next try.
    const bool still_there = code == JSConsumerCreateErr || code == JSConsumerNameExistErr;
    if (added != NATS_OK && !gone && still_there) {
      code = static_cast<jsErrCode>(0);
      return NATS_TIMEOUT;
    }
    return added;
  });
}

bool Source::subscribe() {
  const std::string stream = address_.stream();
  const std::string consumer = consumer_name(reader_);
  jsSubOptions options;
  jsSubOptions_Init(&options);
  options.Stream = stream.c_str();
  options.Consumer = consumer.c_str();
  natsSubscription* subscribed = nullptr;
  const bool bound = until_answered("cannot subscribe to the channel: ", [&](jsErrCode& code) {
    jsOptions asking;
    return js_PullSubscribe(&subscribed, connection_->js(), address_.subject().c_str(),
                            consumer.c_str(), within_wait(asking), &options, &code);
  });
  if (bound) subscription_.reset(subscribed);
  return bound;
}

void Source::register_reader() {
  const std::optional<std::uint64_t> kept = place_in_registry();
  const std::uint64_t in_hand = state_.in_hand().sequence;
  registration_ = kept ? Registration::kept : Registration::made;
  if (!kept) {
    // Registered now: at the oldest stream kept now, which purges of the
    // others may have moved on while it registered.
    Connection::StreamState now;
    if (in_hand == 0 && stream_unchanged(&now) && now.first_sequence > 0) {
      resume_.go_on_after(now.first_sequence - 1);
      tell_registered_late(now.first_sequence);
    }
    return;
  }
  if (*kept < resume_.taken()) {
    // It took more than it told before it ended (its last purge round
    // failed, or the server was away when it closed): told at the first
    // round, or its floor would hold the sender back for good.
    acked_to_ = resume_.taken();
    acked_since_free_ = 1;
  }
  if (!resume_.go_on_after(*kept) || in_hand == 0 || *kept <= in_hand) return;
  // Its message in hand wholly returned is acknowledged: no news.
  tell(connection_->message("the reader's state " + state_.path() +
                            " is behind its place on the server (it read on another machine "
                            "since); going on after stream sequence " +
                            std::to_string(*kept)));
}

std::optional<std::uint64_t> Source::place_in_registry() {
  Placement placement;
  const auto place = [&](Readers& readers) {
    placement = place_reader(readers, {reader_, resume_.taken(), state_.stream(), 0});
    return placement.kind == Placement::Kind::written;
  };
  for (RegistryFault fault{}; !change_readers(*connection_, address_, place, {}, &fault);) {
    if (fault == RegistryFault::damaged) {
      throw std::runtime_error(connection_->message(
          "its registry of readers holds what this release did not write; not reading"));
    }
    // A leader being elected, or a connection gone: the reader waits, as
    // for the stream itself.
    if (!connection_->connected()) connect_to_stream();
    connection_->wait_out("the server does not answer about the channel's readers yet",
                          pause::retry);
  }
  if (placement.kind == Placement::Kind::refused) {
    throw std::runtime_error(connection_->message(
        "has " + std::to_string(placement.registered) + " readers registered, the most it takes; " +
        "not registering " + reader_shown(reader_) +
        " (telvane-channel remove-reader frees a place)"));
  }
  if (placement.kind == Placement::Kind::kept) return placement.floor;
  return std::nullopt;
}

void Source::tell_registered_late(std::uint64_t first_sequence) const {
  // For a reader added to a running channel this is news; for one that was
  // started early and waited for the server, the loss it would otherwise hide.
  if (first_sequence <= 1) return;
  const std::uint64_t before = first_sequence - 1;
  tell(connection_->message(reader_shown(reader_) + " registered at stream sequence " +
                            std::to_string(first_sequence) + ": the " + std::to_string(before) +
                            (before == 1 ? " message before it was" : " messages before it were") +
                            " taken by the channel's other readers and removed before it "
                            "registered"));
}

void Source::free_taken_now_and_then() {
  if (work_queue_ || acked_since_free_ == 0 || unconfirmed_) return;
  const auto now = std::chrono::steady_clock::now();
  if (acked_since_free_ < kFreeEvery && now < next_free_) return;
  if (now < next_free_ && freeing_failed_) return;
  // Bounded: a round that finds the server away comes again a while later,
  // so that failing rounds never crowd out the reader's own waits.
  const Freed freed =
      free_taken(*connection_, address_,
                 OwnFloor{reader_, acked_to_, state_.stream(), lowers_floor_}, kFreeWait);
  freeing_failed_ = freed.freeing != Freeing::done;
  if (!freeing_failed_) {
    acked_since_free_ = 0;
    lowers_floor_ = false;
  }
  next_free_ = now + (freeing_failed_ ? kFreeRetry : kFreePause);
}

// The members go in the order a message needs: before its subscription.
Source::~Source() {
  const bool connected = connection_ != nullptr && connection_->connected();
  // Closing releases the stream in hand, as taking the next one does; even
  // with the server away, the reader started again here goes on at the
  // next message. Not when the caller leaves on a failure, still holding it.
  if (held_ != nullptr && next_ == records_.size() && !keep_in_hand_) {
    if (connected) natsMsg_Ack(held_.get(), nullptr);
    ++acked_since_free_;
    acked_to_ = resume_.taken();
    state_.hold({acked_to_ + 1, 0});
  }
  if (!connected) return;
  // What this reader took last is freed now, not left to the next purge;
  // bounded, so that a server that hangs holds a closing reader a moment.
  if (work_queue_ || acked_since_free_ == 0 || unconfirmed_) return;
  free_taken(*connection_, address_, OwnFloor{reader_, acked_to_, state_.stream(), lowers_floor_},
             kFreeWait);
}

void Source::fetch(std::chrono::milliseconds wait, std::chrono::steady_clock::time_point until) {
  if (connection_ == nullptr || !connection_->connected()) {
    reconnect(until);
    return;
  }
  if (subscription_ == nullptr) {
    resubscribe();
    if (subscription_ == nullptr) {
      std::this_thread::sleep_until(
          std::min(std::chrono::steady_clock::now() + pause::retry, until));
    }
    return;
  }
  free_taken_now_and_then();
  // A purge still owed comes soon, not after a long fetch.
  if (!work_queue_ && acked_since_free_ > 0 && !freeing_failed_) wait = std::min(wait, kFreePause);
  const Pulled pulled = pull(*connection_, subscription_.get(), wait, fetched_, Acknowledge::none);
  if (pulled.status == NATS_OK) {
    empty_fetches_ = 0;
    empty_pulls_.brought();
    past_end_ = {};
    return;
  }
  if (!connection_->connected()) {
    reconnect(until);
    return;
  }
  fetch_failed(pulled.status, pulled.code, wait);
}

void Source::fetch_failed(natsStatus status, jsErrCode code, std::chrono::milliseconds wait) {
  if (!empty_pulls_.look_after(status, wait)) return;
  // A stream removed under the reader shows only so: its consumer went
  // with it, and nothing comes.
  Connection::StreamState stream;
  const bool answered = stream_unchanged(&stream);
  if (status == NATS_TIMEOUT || status == NATS_NOT_FOUND) {
    connection_->check_permitted();
    // A stream that does not answer (its leader being elected) is a wait
    // like any other: told once, its end told by the next fetch that
    // brings streams.
    if (!answered) connection_->waiting("the server's stream does not answer yet");
    if (answered && !work_queue_ && started_over_past_end(stream)) return;
    const bool held_back = answered && stream.messages > (held_ != nullptr ? 1 : 0) &&
                           stream.last_sequence > resume_.taken();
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
  connection_->wait_or_throw(Operation::fetch, status, code,
                             "cannot take streams: ", "the server does not answer", pause::retry);
}

void Source::reconnect(std::chrono::steady_clock::time_point until) {
  if (connection_ != nullptr) {
    connection_->waiting("the server went away; connecting again");
    fetched_.clear();
    if (held_ != nullptr) {
      // Its acknowledgement cannot be sent: it comes again, and the reader
      // goes on after the last stream of it that it returned.
      held_.reset();
      resume_.lose_held(next_, records_.size());
      records_.clear();
    }
    // The server may have gone for good with what it had not synced: what
    // this reader took is purged only once the server shows it still holds it.
    if (resume_.taken() > 0 && !work_queue_) unconfirmed_ = resume_.taken();
    unanswered_since_.reset();
    subscription_.reset();
    connection_.reset();
  }
  connection_ = connect_again(address_, until, next_try_);
  if (connection_ == nullptr) return;
  resubscribe();
}

void Source::resubscribe() {
  Connection::StreamState stream;
  if (!stream_unchanged(&stream)) return;
  try {
    if (start_over_if_server_lost(stream) == Standing::unanswered) return;
  } catch (const Connection::GivenUp&) {
    return;  // the caller's wait is over; asked again at the next
  } catch (const Connection::Closed&) {
    return;  // the reader connects again
  }
  if (restart_consumer()) connection_->going_on();
}

Source::Standing Source::start_over_if_server_lost(const Connection::StreamState& stream) {
  const std::uint64_t took = resume_.taken();
  if (took == 0 || took < stream.first_sequence) {
    below_asking_ = {};
    return Standing::known;
  }
  std::optional<Connection::StreamState> confirmed = stream;
  if (stream.ends_below(took)) {
    confirmed = connection_->confirm_ends_below(
        stream, took, wait_.give_up() != nullptr ? wait_.give_up() : give_up_, wait_.request_wait(),
        &below_asking_, wait_.until());
    if (!confirmed) return Standing::unanswered;
  }
  // Grown again past `took` meanwhile, the stream may hold new messages
  // where this reader's were, below the lowest end answered too (stored
  // before the first answer): only the messages it holds as taken tell.
  const Standing standing = start_over_if_refilled(*confirmed, took, below_asking_.lowest_last);
  if (standing == Standing::known) below_asking_ = {};
  return standing;
}

ServerHolds Source::server_at(std::uint64_t sequence) {
  // Past the caller's wait, asked again at the next.
  if (wait_.over()) return {ServerHolds::Kind::unanswered, 0};
  jsOptions asking;
  jsOptions_Init(&asking);
  asking.Wait = wait_.request_wait().count();
  Msg message;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status = js_GetMsg(out(message), connection_->js(), address_.stream().c_str(),
                                      sequence, asking.Wait > 0 ? &asking : nullptr, &code);
  if (status == NATS_OK) {
    return {ServerHolds::Kind::message, fingerprint_of(message.get()),
            first_stream_of(message.get(), address_, sequence)};
  }
  if (code == JSNoMessageFoundErr) return {ServerHolds::Kind::nothing, 0};
  // A user not permitted to ask is never answered: told so, not asked
  // again for good.
  connection_->check_permitted();
  return {ServerHolds::Kind::unanswered, 0};
}

// A reader away while the server lost messages may find the stream grown
// past its place again: only the messages at its place and below tell.
Source::Standing Source::start_over_if_refilled(const Connection::StreamState& stream,
                                                std::uint64_t took,
                                                std::optional<std::uint64_t> ended) {
  // As with a stream ending below what was taken, a loss is judged only on
  // a stream of one copy: in a cluster, a node's copy answers for a while
  // with what it held before it caught up, and a reader sent back on that
  // returned thousands of streams again.
  if (stream.replicas > 1) return Standing::known;
  const RefillPoint point = refilled_after(
      took, stream.last_sequence, stream.first_sequence > 0 ? stream.first_sequence - 1 : 0,
      [this](std::uint64_t at) { return state_.taken_at(at); },
      [this](std::uint64_t at) { return server_at(at); });
  if (point.outcome == Refill::unanswered) return Standing::unanswered;
  if (point.outcome == Refill::none) return Standing::known;
  start_over_at(point, took, ended ? ended_below(*ended, took) : other_at(took));
  return Standing::known;
}

// In a cluster too: every node may agree on a stream shorter than what
// this reader took (each lost what it had not synced), and a consumer
// placed past the end hands out nothing of what is sent again below it.
// Looked at only after pulls that brought nothing, by the stream's state
// those ask anyway.
bool Source::started_over_past_end(const Connection::StreamState& stream) {
  const std::uint64_t took = resume_.taken();
  const std::uint64_t last = stream.last_sequence;
  past_end_.answers = last <= took ? past_end_.answers + 1 : 0;
  if (last < took) past_end_.lowest = std::min(past_end_.lowest.value_or(last), last);
  const auto server = [this](std::uint64_t at) { return server_at(at); };
  const auto taken_at = [this](std::uint64_t at) { return state_.taken_at(at); };
  // Only what this process returned: a state's number may be another
  // machine's, far behind.
  const PastEnd verdict = past_end(took, last, past_end_.answers, stream.replicas <= 1,
                                   last_returned_, taken_at, server);
  if (verdict == PastEnd::reached) past_end_ = {};
  if (verdict != PastEnd::look) return false;
  // Only a message it holds as this reader took it shows where the loss
  // begins: a sender may have stored again below the lowest end answered
  // before the first answer came.
  const std::optional<std::uint64_t> ended = past_end_.lowest;
  const RefillPoint point = refilled_after(
      took, last, stream.first_sequence > 0 ? stream.first_sequence - 1 : 0, taken_at, server);
  past_end_.answers = 0;  // asked again a while later, as an idle reader does
  if (point.outcome == Refill::unanswered || point.outcome == Refill::none) return false;
  past_end_ = {};
  start_over_at(point, took, ended ? ended_below(*ended, took) : other_at(took));
  restart_consumer();
  return true;
}

void Source::confirm_taken() {
  const std::uint64_t took = *unconfirmed_;
  const ReleaseCheck check = check_release(
      took, [this](std::uint64_t at) { return state_.taken_at(at); },
      [this](std::uint64_t at) { return server_at(at); });
  if (check.release == Release::ask_again) {
    // A server that does not answer is told as a wait: this reader takes
    // nothing meanwhile. By time, not by asks: a caller polling with short
    // waits asks often without the server being asked at all.
    const auto now = std::chrono::steady_clock::now();
    if (!unanswered_since_) unanswered_since_ = now;
    if (now - *unanswered_since_ >= kConfirmUntold) {
      connection_->waiting("the server does not say what it holds at stream sequence " +
                           std::to_string(took) + ", where this reader took its last message");
    }
    std::this_thread::sleep_for(wait_.pause_within(pause::retry));
    return;
  }
  unconfirmed_.reset();
  unanswered_since_.reset();
  if (check.release == Release::purge) {
    // Its floor is told again at the next round: the server may have come
    // back with an older registry that holds the sender for streams taken.
    acked_since_free_ = std::max(acked_since_free_, 1);
    return;
  }
  start_over_at(check.point, took, other_at(took));
  restart_consumer();
}

std::string Source::ended_below(std::uint64_t end, std::uint64_t took) {
  return "the server's stream ended at sequence " + std::to_string(end) + ", below the " +
         std::to_string(took) + " this reader took";
}

std::string Source::other_at(std::uint64_t took) {
  return "the server holds another message at stream sequence " + std::to_string(took) +
         " than the one this reader took there";
}

void Source::start_over_at(const RefillPoint& point, std::uint64_t took, std::string cause) {
  if (point.outcome == Refill::beyond) {
    cause += " (it keeps no record that far back: some of those from stream sequence " +
             std::to_string(point.after + 1) + " on may be ones it returned before)";
  }
  start_over(point.after, took, cause);
}

void Source::start_over(std::uint64_t last, std::uint64_t took, const std::string& cause) {
  unconfirmed_.reset();  // where it stands is known now
  refilled_.note(last, took, [this](std::uint64_t at) { return state_.taken_at(at); });
  if (!resume_.start_over_after(last)) return;
  started_over_after_ = last;
  fetched_.clear();
  held_.reset();
  records_.clear();
  next_ = 0;
  acked_to_ = last;
  state_.hold({last + 1, 0});
  // Its floor comes down in the registry now, or at a later round if this
  // one fails: left where it was, purges would take the messages that
  // come next before this reader does.
  lowers_floor_ = true;
  acked_since_free_ = std::max(acked_since_free_, 1);
  next_free_ = {};
  free_taken_now_and_then();
  tell(connection_->message(cause + ": the server lost messages it had stored (stream sequences " +
                            std::to_string(last + 1) + " to " + std::to_string(took) +
                            "); going on with the messages that take their sequences now"));
}

std::optional<std::string> Source::description(std::uint32_t counter) const {
  return descriptions_.of(connection_.get(), address_, counter);
}

bool Source::take(Stream& into) {
  if (!hold_streams()) return false;
  stamp_ = codec::decode_into(records_[next_], into);  // checked whole when the message came
  state_.hold({resume_.taken(), static_cast<std::uint32_t>(next_)});
  note_returned(records_[next_]);
  ++next_;
  return true;
}

bool Source::take_batch(StreamBatch& into, std::size_t most) {
  if (!hold_streams()) return false;
  // The first of them is the one in hand: a reader restarted returns them all again.
  state_.hold({resume_.taken(), static_cast<std::uint32_t>(next_)});
  const std::size_t end = next_ + std::min(most, records_.size() - next_);
  std::size_t record_bytes = 0;
  for (std::size_t i = next_; i < end; ++i) record_bytes += records_[i].size();
  into.reserve(end - next_, record_bytes);
  // Moved on only once all are in: a batch that failed halfway (no memory)
  // passes over none of them.
  for (std::size_t i = next_; i < end; ++i) codec::decode_append(records_[i], into);
  note_returned(records_[end - 1]);
  next_ = end;
  return true;
}

void Source::note_returned(std::span<const std::byte> record) {
  const std::uint64_t sequence = codec::fields_of(record).stamp.sequence;
  if (sequence == kNoSequence) {
    last_returned_.reset();
  } else {
    last_returned_ = sequence;
  }
}

bool Source::hold_streams() {
  if (held_ != nullptr && next_ == records_.size()) {
    natsMsg_Ack(held_.get(), nullptr);
    ++acked_since_free_;
    acked_to_ = resume_.taken();
    held_.reset();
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
    const Next next = hold_next();
    if (next == Next::none_fetched || next == Next::starting_over) return false;
  }
  return true;
}

std::uint64_t Source::sequence_of(natsMsg* message) const {
  MsgMetaData meta;
  if (natsMsg_GetMetaData(out(meta), message) != NATS_OK) {
    throw std::runtime_error(connection_->message("a message came without its stream sequence"));
  }
  return meta->Sequence.Stream;
}

Source::Next Source::hold_next() {
  // Only what has reached this process: the pull in await_stream() waits.
  if (fetched_.empty()) return Next::none_fetched;
  Msg message = std::move(fetched_.front());
  fetched_.pop_front();
  rebinds_quietly_ = false;  // what it takes from now on is this stream's
  const std::uint64_t sequence = sequence_of(message.get());
  switch (resume_.arrive(sequence)) {
    case Arrival::taken_before:
      natsMsg_Ack(message.get(), nullptr);
      return Next::passed_over;
    case Arrival::start_over:
      message.reset();  // before the subscription it refers to
      drop_consumer();
      return Next::starting_over;
    case Arrival::gap:
    case Arrival::next:
      break;
  }
  const std::uint64_t fingerprint = fingerprint_of(message.get());
  const InHand in_hand = resume_.in_hand(sequence, state_.taken_at(sequence), fingerprint);
  // Both before a pass-over: it moves the reader past the messages removed
  // before it, and its place in hand off the stream that told the last one
  // returned.
  const std::uint64_t from = first_not_taken();
  const std::optional<std::uint64_t> known = last_returned(in_hand);
  if (repeats_one_taken(message.get(), sequence, fingerprint)) {
    after_passing_over(known, sequence, in_hand, from);
    return Next::passed_over;
  }
  // Anyone who may publish on the channel's subject can put a message
  // there: one that is no sender's at all is passed over, not trusted.
  const char* foreign = not_a_senders(message.get());
  if (foreign != nullptr) {
    skip_foreign(message.get(), sequence, fingerprint, foreign);
    after_passing_over(known, sequence, in_hand, from);
    return Next::passed_over;
  }
  return hold(std::move(message), sequence, fingerprint, in_hand);
}

Source::Next Source::hold(Msg message, std::uint64_t sequence, std::uint64_t fingerprint,
                          InHand in_hand) {
  // A body refused is not acknowledged: it stays on the server.
  records_ = records_of_body(expand_body(body_of(message.get()), expanded_, address_, sequence),
                             address_, sequence);
  switch (at_jump(sequence, in_hand)) {
    case Jump::none:
      break;
    case Jump::later:
      records_.clear();
      fetched_.push_front(std::move(message));
      jump_pending_ = true;
      return Next::none_fetched;
    case Jump::remade:
      message.reset();  // before the subscription it refers to
      drop_consumer();
      return Next::starting_over;
  }
  const std::uint64_t from = first_not_taken();
  // Before it is acknowledged: what tells a copy of it later.
  state_.note_taken(sequence, fingerprint);
  held_ = std::move(message);
  next_ = resume_.take(sequence, records_.size(), in_hand);
  // Only now, its body found sound: a damaged number tells no gap. Even
  // where its sequence follows, the sender's streams may not (a server
  // that lost what it had stored gave their sequences to the next).
  tell_gap(sequence, in_hand, from);
  state_.note_message(sequence, static_cast<std::uint32_t>(records_.size()),
                      codec::fields_of(records_.front()).stamp.sequence);
  return Next::held;
}

Source::Jump Source::at_jump(std::uint64_t sequence, InHand in_hand) {
  const std::uint64_t took = resume_.taken();
  const std::uint64_t first =
      records_.empty() ? kNoSequence : codec::fields_of(records_.front()).stamp.sequence;
  const std::optional<std::uint64_t> last = last_returned(in_hand);
  if (replicas_ <= 1 || in_hand == InHand::same || first == kNoSequence || !last ||
      first <= *last + 1 || took == 0 || took >= sequence) {
    jump_unanswered_ = 0;
    return Jump::none;
  }
  if (!looks_at_jumps_) return Jump::later;
  // The stream's end as answered is left out: only another message where
  // this reader took one shows the loss.
  const RefillPoint point = refilled_after(
      took, took, 0, [this](std::uint64_t at) { return state_.taken_at(at); },
      [this](std::uint64_t at) { return server_at(at); });
  const OnJump verdict = on_jump(point, jump_unanswered_, started_over_after_);
  jump_unanswered_ = verdict == OnJump::ask_again ? jump_unanswered_ + 1 : 0;
  if (verdict == OnJump::go_on) return Jump::none;  // the gap line tells the jump
  if (verdict == OnJump::ask_again) return Jump::remade;
  start_over(point.after, took,
             "the channel's streams jumped from " + std::to_string(*last) + " to " +
                 std::to_string(first) + " at stream sequence " + std::to_string(sequence) +
                 ", and the server holds other messages than this reader took at stream "
                 "sequences it took");
  return Jump::remade;
}

void Source::look_at_jump() {
  jump_pending_ = false;
  looks_at_jumps_ = true;
  try {
    hold_next();
  } catch (...) {
    looks_at_jumps_ = false;
    throw;
  }
  looks_at_jumps_ = false;
}

void Source::skip_foreign(natsMsg* message, std::uint64_t sequence, std::uint64_t fingerprint,
                          const char* why) {
  tell(connection_->message("skipped the message at stream sequence " + std::to_string(sequence) +
                            ": not a telvane message (" + why + ")"));
  pass_over(message, sequence, fingerprint);
}

// A sender that could not tell whether the server stored a message sends
// it again, marked with where it went before: if this reader took it
// there, the copy is passed over.
bool Source::repeats_one_taken(natsMsg* message, std::uint64_t sequence,
                               std::uint64_t fingerprint) {
  const std::vector<std::uint64_t> before = sent_before_of(message);
  const Copy copy = copy_of(
      before, sequence, fingerprint, [this](std::uint64_t at) { return state_.taken_at(at); },
      refilled_);
  // A message looked at again (its jump waited for the caller's wait, or it
  // was fetched again) is told of once.
  const std::pair<std::uint64_t, std::uint64_t> message_seen{sequence, fingerprint};
  if (copy.unsure && unsure_told_ != message_seen) {
    unsure_told_ = message_seen;
    tell(connection_->message("the message at stream sequence " + std::to_string(sequence) +
                              " went before for stream sequences " + sent_before_value(before) +
                              ", not all of which this reader keeps a record of; taking it"));
  }
  if (!copy.of) return false;
  tell(connection_->message("passed over the message at stream sequence " +
                            std::to_string(sequence) + ": a copy of the one this reader took at " +
                            std::to_string(*copy.of)));
  pass_over(message, sequence, fingerprint);
  return true;
}

void Source::pass_over(natsMsg* message, std::uint64_t sequence, std::uint64_t fingerprint) {
  state_.note_taken(sequence, fingerprint);
  natsMsg_Ack(message, nullptr);
  resume_.pass_over(sequence);
  // A reader restarted now goes on at the first stream of the next message.
  state_.hold({sequence + 1, 0});
  // Passed over is taken, for the purges too: a tail of such messages
  // would otherwise fill the stream for good.
  acked_to_ = sequence;
  ++acked_since_free_;
}

std::optional<std::uint64_t> Source::last_returned(InHand in_hand) const {
  // A batch holds the index of its first stream: only this process knows
  // the last one it returned. A restarted reader goes by the one in hand.
  if (last_returned_ || in_hand == InHand::same) return last_returned_;
  return state_.channel_sequence_in_hand();
}

void Source::after_passing_over(std::optional<std::uint64_t> known, std::uint64_t sequence,
                                InHand in_hand, std::uint64_t from) {
  if (known) {
    // Kept for the next stream held, which tells any gap by its number: a
    // restarted reader's place in hand no longer says it.
    last_returned_ = known;
    return;
  }
  const std::uint64_t end = in_hand == InHand::another ? sequence + 1 : sequence;
  const Lost lost = lost_before(std::nullopt, std::nullopt, from, end);
  for (const std::string& line : lost_lines(lost, std::nullopt, address_.shown, kRemovedWhy)) {
    tell(line);
  }
}

std::uint64_t Source::first_not_taken() const {
  return std::max(resume_.taken() + 1, state_.first_not_returned());
}

void Source::tell_gap(std::uint64_t sequence, InHand in_hand, std::uint64_t from) const {
  // A restarted reader's message in hand is gone once it was wholly
  // returned and acknowledged: no loss. Another message in its place: the
  // rest of it is. The same message: its stream in hand comes again, as
  // it must, and nothing was lost before it.
  const std::uint64_t end = in_hand == InHand::another ? sequence + 1 : sequence;
  const std::uint64_t first = codec::fields_of(records_[next_]).stamp.sequence;
  const std::optional<std::uint64_t> next =
      first == kNoSequence ? std::nullopt : std::optional{first};
  const Lost lost = lost_before(last_returned(in_hand), next, from, end);
  // Streams missing where the server gave lost messages' sequences to new
  // ones were lost by the server, not removed.
  const char* why = refilled_.holds(sequence) ? kLostByServerWhy : kRemovedWhy;
  for (const std::string& line : lost_lines(lost, next, address_.shown, why)) tell(line);
}

Waited Source::await_stream(std::chrono::steady_clock::time_point until,
                            const std::atomic<bool>* give_up) {
  const auto now = std::chrono::steady_clock::now();
  if (now >= until) return Waited::timed_out;
  if (give_up != nullptr && give_up->load()) return Waited::given_up;
  const CallerWait::During during{wait_, until, give_up};
  const auto [wait, pull_until] = pull_wait(now, until, give_up);
  if (!lease_.confirmed()) {
    lease_.await_confirmed(wait);
    return Waited::ready;
  }
  // Once subscribed again: subscribing looks first at a stream that ends
  // below what was taken, and tells that loss by its end.
  if (unconfirmed_ && subscription_ != nullptr && connection_->connected()) {
    confirm_taken();
    return Waited::ready;
  }
  if (jump_pending_) {
    look_at_jump();
    return Waited::ready;
  }
  if (fetched_.empty()) fetch(wait, pull_until);
  return Waited::ready;
}

}  // namespace telvane::nats
