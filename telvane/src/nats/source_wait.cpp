#include "source_wait.hpp"

#include <algorithm>
#include <thread>
#include <vector>

namespace telvane::nats {

namespace {

// A bounded wait pulls for no less than this, so that the pull is worth
// the request that carries it.
constexpr std::chrono::milliseconds kShortestFetch{10};
// A wait that may be given up looks at its flag this often.
constexpr std::chrono::milliseconds kGiveUpLook{50};
// A request within a caller's bounded wait takes at least this long (less
// would fail against a server merely busy), and no longer than the client
// lets one.
constexpr std::chrono::milliseconds kShortestRequest{100};
constexpr std::chrono::milliseconds kLongestRequest{5000};

}  // namespace

CallerWait::During::During(CallerWait& wait, Clock::time_point until,
                           const std::atomic<bool>* give_up)
    : wait_(wait) {
  wait_.until_ = until;
  wait_.give_up_ = give_up;
}

CallerWait::During::~During() {
  wait_.until_ = Clock::time_point::max();
  wait_.give_up_ = nullptr;
}

bool CallerWait::over() const {
  return (give_up_ != nullptr && give_up_->load()) || Clock::now() >= until_;
}

std::chrono::milliseconds CallerWait::request_wait() const {
  if (until_ == Clock::time_point::max()) {
    return give_up_ != nullptr ? kFetchWait : std::chrono::milliseconds{0};
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until_ - Clock::now());
  return std::clamp(left, kShortestRequest, kLongestRequest);
}

std::chrono::milliseconds CallerWait::pause_within(std::chrono::milliseconds pause) const {
  if (until_ == Clock::time_point::max()) return pause;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until_ - Clock::now());
  return std::clamp(left, std::chrono::milliseconds{0}, pause);
}

bool EmptyPulls::look_after(natsStatus status, std::chrono::milliseconds wait) {
  if (status == NATS_TIMEOUT && wait < kFetchWait) {
    waited_ += wait;
    if (waited_ < kFetchWait) return false;
  }
  waited_ = {};
  return true;
}

PullWait pull_wait(std::chrono::steady_clock::time_point now,
                   std::chrono::steady_clock::time_point until, const std::atomic<bool>* give_up) {
  if (give_up != nullptr) until = std::min(until, now + kGiveUpLook);
  const auto left = until - now;
  const std::chrono::milliseconds wait =
      left >= kFetchWait
          ? kFetchWait
          : std::max(kShortestFetch, std::chrono::ceil<std::chrono::milliseconds>(left));
  return {wait, until};
}

Pulled pull(Connection& connection, natsSubscription* subscription, std::chrono::milliseconds wait,
            std::deque<Msg>& into, Acknowledge acknowledge) {
  // Fetch asks for what is there at once and waits only when nothing is.
  Pulled pulled;
  MsgList list;
  pulled.status =
      natsSubscription_Fetch(list.get(), subscription, kFetchBatch, wait.count(), &pulled.code);
  if (pulled.status != NATS_OK) return pulled;
  std::vector<Msg> messages = list.take();
  if (acknowledge == Acknowledge::last && !messages.empty()) {
    natsMsg_Ack(messages.back().get(), nullptr);
  }
  for (Msg& message : messages) into.push_back(std::move(message));
  if (connection.connected()) connection.going_on();
  return pulled;
}

std::unique_ptr<Connection> connect_again(const Address& address,
                                          std::chrono::steady_clock::time_point until,
                                          std::chrono::steady_clock::time_point& next_try) {
  Connection::Options options{.lost = Connection::Lost::close, .already_waiting = true};
  const bool bounded = until != std::chrono::steady_clock::time_point::max();
  if (bounded) {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_try) {
      std::this_thread::sleep_until(std::min(next_try, until));
      return nullptr;
    }
    next_try = now + pause::connect;
    options.patience = std::chrono::milliseconds{0};
  }
  try {
    return std::make_unique<Connection>(address, options);
  } catch (const Connection::NoServer&) {
    if (!bounded) throw;
    return nullptr;
  }
}

}  // namespace telvane::nats
