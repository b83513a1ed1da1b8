#include "live_source.hpp"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "../codec.hpp"
#include "../log.hpp"
#include "body_compression.hpp"
#include "classify.hpp"
#include "message.hpp"

namespace telvane::nats {

namespace {

// The server drops the consumer of a live reader gone this long (killed,
// or stopped): nothing of it stays behind. One stopped and let go on later
// makes it again where it left off.
constexpr std::chrono::seconds kConsumerLingers{5};
// Each request of a closing reader waits at most this.
constexpr std::chrono::milliseconds kClosingWait{100};
constexpr const char* kMissedWhy = "a live reader fell further behind than the channel keeps";

std::int64_t nanoseconds(std::chrono::seconds duration) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
}

}  // namespace

LiveSource::LiveSource(const Address& address, std::string_view name, Start start,
                       const std::atomic<bool>* give_up)
    : address_(address), name_(name), give_up_(give_up) {
  const Connection::StreamState stream = connect_to_stream();
  if (stream.work_queue) {
    // Its consumer's acknowledgements would delete what it took.
    throw std::runtime_error(connection_->message(
        "the server's stream " + address_.stream() +
        " was made by an earlier release as a work queue, which serves one reader, the default "
        "one; a live reader needs a channel made by this release"));
  }
  identity_ = stream.identity;
  counts_from_first_ = stream.last_sequence == 0;
  expected_ = start == Start::oldest && stream.messages > 0 ? stream.first_sequence
                                                            : stream.last_sequence + 1;
  go_on_at_ = expected_;
  while (!open_consumer()) {
    pause_unless_given_up(pause::retry, give_up_);
    if (!connection_->connected()) connect_to_stream();
  }
}

Connection::StreamState LiveSource::connect_to_stream() {
  for (bool waited = false;; waited = true) {
    connection_ =
        std::make_unique<Connection>(address_, Connection::Options{.lost = Connection::Lost::close,
                                                                   .already_waiting = waited,
                                                                   .give_up = give_up_});
    try {
      return connection_->ensure_stream(nullptr, identity_);
    } catch (const Connection::Closed&) {
      connection_->waiting("the server went away; connecting again");
      pause_unless_given_up(pause::connect, give_up_);
    }
  }
}

// Messages first: a message refers to its subscription until it goes.
LiveSource::~LiveSource() {
  held_.reset();
  fetched_.clear();
  subscription_.reset();
  if (connection_ == nullptr || !connection_->connected() || consumer_.empty()) return;
  // Gone at once rather than when the server notices: bounded, so that a
  // server that hangs holds a closing reader a moment only.
  jsOptions asking;
  jsOptions_Init(&asking);
  asking.Wait = kClosingWait.count();
  js_DeleteConsumer(connection_->js(), address_.stream().c_str(), consumer_.c_str(), &asking,
                    nullptr);
}

bool LiveSource::open_consumer() {
  drop_subscription();
  jsOptions asking;
  jsOptions_Init(&asking);
  asking.Wait = wait_.request_wait().count();
  jsOptions* bounded = asking.Wait > 0 ? &asking : nullptr;
  // Once one was made, every later one is made on the stream the reader
  // opened only: also when the last attempt deleted the old consumer and
  // then failed (the stream may have been made again meanwhile, and a
  // consumer on it would start at the old stream's sequences).
  if (consumer_made_) {
    if (!same_stream()) return false;
    // Not left behind until the server drops it; its name is kept until
    // the new one exists, so that a failed attempt deletes it again.
    js_DeleteConsumer(connection_->js(), address_.stream().c_str(), consumer_.c_str(), bounded,
                      nullptr);
  }
  return make_consumer(bounded) && subscribe(bounded);
}

bool LiveSource::same_stream() {
  // A stream deleted and made again under the reader would take its new
  // consumer at the old stream's sequences: said so, as the keeping
  // reader says it.
  static const std::atomic<bool> ask_once{true};
  try {
    connection_->ensure_stream(&ask_once, identity_, wait_.request_wait());
    return true;
  } catch (const Connection::GivenUp&) {
    return false;
  } catch (const Connection::Closed&) {
    return false;
  }
}

bool LiveSource::make_consumer(jsOptions* bounded) {
  const std::string mark = std::string{kLiveConsumerMark} + name_;
  jsConsumerConfig config;
  jsConsumerConfig_Init(&config);
  config.Description = mark.c_str();
  // A pull consumer takes acknowledgements (server 2.9): one per batch,
  // at once. With the stream's limits retention they delete nothing.
  config.AckPolicy = js_AckAll;
  config.MaxAckPending = std::int64_t{4} * kFetchBatch;
  config.InactiveThreshold = nanoseconds(kConsumerLingers);
  // Where messages have gone since, the server starts at the oldest kept.
  config.DeliverPolicy = js_DeliverByStartSequence;
  config.OptStartSeq = go_on_at_;
  ConsumerInfo info;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status = js_AddConsumer(out(info), connection_->js(), address_.stream().c_str(),
                                           &config, bounded, &code);
  if (status == NATS_OK) {
    consumer_ = info->Name;
    consumer_made_ = true;
    return true;
  }
  // Removed under the reader: said so, as the keeping reader says it.
  if (code == JSStreamNotFoundErr && !same_stream()) return false;
  if (!passes_by_itself(classify(Operation::consumer, status, code))) {
    throw std::runtime_error(connection_->message(
        "the server refuses the live reader's consumer: " + describe(status, code)));
  }
  connection_->waiting("the server does not answer the live reader's consumer yet (" +
                       describe(status, code) + ")");
  return false;
}

bool LiveSource::subscribe(jsOptions* bounded) {
  const std::string stream = address_.stream();
  jsSubOptions options;
  jsSubOptions_Init(&options);
  options.Stream = stream.c_str();
  options.Consumer = consumer_.c_str();
  natsSubscription* subscribed = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status =
      js_PullSubscribe(&subscribed, connection_->js(), address_.subject().c_str(),
                       consumer_.c_str(), bounded, &options, &code);
  if (status == NATS_OK) {
    subscription_.reset(subscribed);
    connection_->going_on();
    return true;
  }
  if (!passes_by_itself(classify(Operation::consumer, status, code)) &&
      code != JSConsumerNotFoundErr) {
    throw std::runtime_error(
        connection_->message("cannot subscribe to the channel: " + describe(status, code)));
  }
  return false;
}

bool LiveSource::consumer_gone() {
  jsOptions asking;
  jsOptions_Init(&asking);
  asking.Wait = wait_.request_wait().count();
  ConsumerInfo info;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status =
      js_GetConsumerInfo(out(info), connection_->js(), address_.stream().c_str(), consumer_.c_str(),
                         asking.Wait > 0 ? &asking : nullptr, &code);
  return status != NATS_OK && (code == JSConsumerNotFoundErr || code == JSStreamNotFoundErr);
}

void LiveSource::drop_subscription() {
  // What was fetched is fetched again from go_on_at_.
  held_.reset();
  records_.clear();
  next_ = 0;
  fetched_.clear();
  subscription_.reset();
}

void LiveSource::fetch(std::chrono::milliseconds wait,
                       std::chrono::steady_clock::time_point until) {
  if (connection_ == nullptr || !connection_->connected()) {
    reconnect(until);
    return;
  }
  if (subscription_ == nullptr) {
    if (!open_consumer()) {
      std::this_thread::sleep_until(
          std::min(std::chrono::steady_clock::now() + pause::retry, until));
    }
    return;
  }
  // Acknowledges them all at once: the server would hand out no more past
  // its pending bound.
  const Pulled pulled = pull(*connection_, subscription_.get(), wait, fetched_, Acknowledge::last);
  if (pulled.status == NATS_OK) {
    empty_pulls_.brought();
    return;
  }
  if (!connection_->connected()) {
    reconnect(until);
    return;
  }
  fetch_failed(pulled.status, pulled.code, wait);
}

void LiveSource::fetch_failed(natsStatus status, jsErrCode code, std::chrono::milliseconds wait) {
  if (!empty_pulls_.look_after(status, wait)) return;
  // Nothing came after a third party's message for a while: what was lost
  // before it is told now, by messages.
  if (status == NATS_TIMEOUT) tell_untold();
  connection_->check_permitted();
  // A reader that was stopped, or a server that was away, may find its
  // consumer dropped: nothing would come again.
  if (consumer_gone()) {
    open_consumer();
    return;
  }
  if (status == NATS_TIMEOUT || status == NATS_NOT_FOUND) return;
  // Within the caller's wait; one given up ends it as given up, its flag
  // then cleared by the caller, not as a failure.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(wait_.until() -
                                                                 std::chrono::steady_clock::now());
  try {
    connection_->wait_or_throw(
        Operation::fetch, status, code, "cannot take streams: ", "the server does not answer",
        std::clamp(left, std::chrono::milliseconds{0}, pause::retry), wait_.give_up());
  } catch (const Connection::GivenUp&) {
    return;
  }
}

void LiveSource::reconnect(std::chrono::steady_clock::time_point until) {
  if (connection_ != nullptr) {
    connection_->waiting("the server went away; connecting again");
    drop_subscription();
    connection_.reset();
  }
  connection_ = connect_again(address_, until, next_try_);
  if (connection_ != nullptr) open_consumer();
}

std::optional<std::string> LiveSource::description(std::uint32_t counter) const {
  return descriptions_.of(connection_.get(), address_, counter);
}

bool LiveSource::hold_streams() {
  if (held_ != nullptr && next_ == records_.size()) {
    held_.reset();
    records_.clear();
    go_on_at_ = held_sequence_ + 1;
  }
  while (held_ == nullptr) {
    if (fetched_.empty()) return false;
    hold_next();
  }
  return true;
}

void LiveSource::hold_next() {
  Msg message = std::move(fetched_.front());
  fetched_.pop_front();
  MsgMetaData meta;
  if (natsMsg_GetMetaData(out(meta), message.get()) != NATS_OK) {
    throw std::runtime_error(connection_->message("a message came without its stream sequence"));
  }
  const std::uint64_t sequence = meta->Sequence.Stream;
  // Fetched again after a consumer was made afresh: returned before.
  if (sequence < go_on_at_) return;
  if (const char* foreign = not_a_senders(message.get())) {
    // Where the channel's numbers count what went before it, the next
    // sender's message tells that gap by its count; it is kept untold
    // until then (told by messages if that one carries no number, or if
    // none comes).
    if (!last_returned_ && !counts_from_first_) {
      tell_missed(lost_before_message(sequence, std::nullopt), std::nullopt,
                  messages_before(sequence));
    } else if (expected_ < sequence) {
      if (untold_.messages == 0) untold_.from = expected_;
      untold_.to = sequence - 1;
      untold_.messages += sequence - expected_;
    }
    expected_ = sequence + 1;
    tell(connection_->message("skipped the message at stream sequence " + std::to_string(sequence) +
                              ": not a telvane message (" + foreign + ")"));
    go_on_at_ = sequence + 1;
    return;
  }
  records_ = records_of_body(expand_body(body_of(message.get()), expanded_, address_, sequence),
                             address_, sequence);
  // A message sent again carries streams returned before: passed over.
  next_ = 0;
  while (next_ < records_.size() && last_returned_) {
    const std::uint64_t channel = codec::fields_of(records_[next_]).stamp.sequence;
    if (channel == kNoSequence || channel > *last_returned_) break;
    ++next_;
  }
  // Only now, its body found sound: a damaged number tells no gap. A copy
  // its sender marked as such is judged by the first stream it adds;
  // without that mark, numbers that go back are told (the channel made
  // again, or a damaged count).
  const bool copy = !sent_before_of(message.get()).empty();
  const std::size_t judged = copy ? next_ : 0;
  if (judged < records_.size()) {
    const std::uint64_t first = codec::fields_of(records_[judged]).stamp.sequence;
    const std::optional<std::uint64_t> next =
        first == kNoSequence ? std::nullopt : std::optional{first};
    const Lost lost = lost_before_message(sequence, next);
    // Counted from the stream returned last, the jump covers what was lost
    // before a third party's message too.
    if (next && (last_returned_ || counts_from_first_) && !lost.back_from) {
      untold_ = {};
    } else {
      tell_untold();
    }
    tell_missed(lost, next, messages_before(sequence));
  } else {
    tell_untold();
  }
  expected_ = sequence + 1;
  if (next_ == records_.size()) {
    records_.clear();
    go_on_at_ = sequence + 1;
    return;
  }
  go_on_at_ = sequence;
  held_ = std::move(message);
  held_sequence_ = sequence;
}

Lost LiveSource::lost_before_message(std::uint64_t sequence,
                                     std::optional<std::uint64_t> first) const {
  // Nothing returned yet from a stream that held nothing when the reader
  // opened: the channel's first stream is 1.
  if (!last_returned_ && counts_from_first_ && first) return {*first - 1, {}};
  return lost_before(last_returned_, first, expected_, sequence);
}

void LiveSource::tell_missed(const Lost& lost, std::optional<std::uint64_t> next,
                             std::uint64_t messages) {
  missed_ += lost.streams;
  // Lost by messages: each held one stream at least.
  if (lost.streams == 0 && !lost.messages.empty()) missed_ += messages;
  if (!tell_missed_) return;
  for (const std::string& line : lost_lines(lost, next, address_.shown, kMissedWhy)) tell(line);
}

std::uint64_t LiveSource::messages_before(std::uint64_t sequence) const {
  return sequence > expected_ ? sequence - expected_ : 0;
}

void LiveSource::tell_untold() {
  if (untold_.messages == 0) return;
  const Lost lost = lost_before(std::nullopt, std::nullopt, untold_.from, untold_.to + 1);
  tell_missed(lost, std::nullopt, untold_.messages);
  untold_ = {};
  // Told: the next sender's message must not count it again from the
  // stream returned last.
  last_returned_.reset();
  counts_from_first_ = false;
}

void LiveSource::returned(std::span<const std::byte> record) {
  counts_from_first_ = false;
  const std::uint64_t sequence = codec::fields_of(record).stamp.sequence;
  if (sequence == kNoSequence) {
    last_returned_.reset();
  } else {
    last_returned_ = sequence;
  }
}

bool LiveSource::take(Stream& into) {
  if (!hold_streams()) return false;
  stamp_ = codec::decode_into(records_[next_], into);  // checked whole when the message came
  returned(records_[next_]);
  ++next_;
  return true;
}

bool LiveSource::take_batch(StreamBatch& into, std::size_t most) {
  if (!hold_streams()) return false;
  const std::size_t end = next_ + std::min(most, records_.size() - next_);
  std::size_t record_bytes = 0;
  for (std::size_t i = next_; i < end; ++i) record_bytes += records_[i].size();
  into.reserve(end - next_, record_bytes);
  for (std::size_t i = next_; i < end; ++i) codec::decode_append(records_[i], into);
  returned(records_[end - 1]);
  next_ = end;
  return true;
}

Waited LiveSource::await_stream(std::chrono::steady_clock::time_point until,
                                const std::atomic<bool>* give_up) {
  const auto now = std::chrono::steady_clock::now();
  if (now >= until) return Waited::timed_out;
  if (give_up != nullptr && give_up->load()) return Waited::given_up;
  const CallerWait::During during{wait_, until, give_up};
  const auto [wait, pull_until] = pull_wait(now, until, give_up);
  if (fetched_.empty()) fetch(wait, pull_until);
  return Waited::ready;
}

}  // namespace telvane::nats
