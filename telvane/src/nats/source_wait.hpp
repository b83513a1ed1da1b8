// What every reader's end of a network channel shares of its waits: the
// caller's wait in progress, the pull made within it, and connecting again
// within it. The keeping source and the live source both wait by these.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>

#include "address.hpp"
#include "connection.hpp"
#include "handles.hpp"

namespace telvane::nats {

// The caller's wait in progress (a source's await_stream): what waits for
// the server within it ends by its time, or once it gives up.
class CallerWait {
 public:
  using Clock = std::chrono::steady_clock;

  // Holds `until` and `give_up` while it lives: only for that one call,
  // so the flag need not outlive it.
  class During {
   public:
    During(CallerWait& wait, Clock::time_point until, const std::atomic<bool>* give_up);
    During(const During&) = delete;
    During& operator=(const During&) = delete;
    ~During();

   private:
    CallerWait& wait_;
  };

  // Whether its time passed, or it gives up.
  bool over() const;
  // How long a request to the server may take within it (zero: the
  // context's own timeout, for a wait without end).
  std::chrono::milliseconds request_wait() const;
  // A pause of at most `pause` that ends with it.
  std::chrono::milliseconds pause_within(std::chrono::milliseconds pause) const;
  Clock::time_point until() const { return until_; }
  const std::atomic<bool>* give_up() const { return give_up_; }

 private:
  Clock::time_point until_ = Clock::time_point::max();
  const std::atomic<bool>* give_up_ = nullptr;
};

// One pull within a caller's wait: how long it waits for a message, and
// when the caller's wait ends (sooner where it may give up, so that the
// flag is looked at often).
struct PullWait {
  std::chrono::milliseconds wait;
  std::chrono::steady_clock::time_point until;
};
PullWait pull_wait(std::chrono::steady_clock::time_point now,
                   std::chrono::steady_clock::time_point until, const std::atomic<bool>* give_up);

// The longest pull, and the wait after which a source asks the server
// about its stream when pulls bring nothing.
inline constexpr std::chrono::milliseconds kFetchWait{1000};

// Pulls that came back empty within short waits (a caller's wait nearly
// over, or looking at its give-up flag) add up: a source looks at why
// nothing comes only once they make a whole kFetchWait.
class EmptyPulls {
 public:
  // After a pull answered `status` within `wait`: whether the source looks
  // now (a whole fetch's wait empty, or any failure but a time-out); the
  // count starts afresh whenever it does.
  bool look_after(natsStatus status, std::chrono::milliseconds wait);
  // A pull brought messages.
  void brought() { waited_ = {}; }

 private:
  std::chrono::milliseconds waited_{0};
};

// The most messages one pull asks for.
inline constexpr int kFetchBatch = 256;

// Whether a pull acknowledges what it brought: the last message at once
// (with ack-all, all of them), or none (its source acknowledges each
// when it is taken).
enum class Acknowledge { none, last };

// What one pull was answered: NATS_OK when it brought messages.
struct Pulled {
  natsStatus status = NATS_OK;
  jsErrCode code = static_cast<jsErrCode>(0);
};
// Pulls up to kFetchBatch messages from the subscription's consumer,
// waiting at most `wait` when none is there, and appends them to `into`.
// One that brought messages ends the connection's wait, if the connection
// is still there: messages that reached the client before the server went
// are no going on.
Pulled pull(Connection& connection, natsSubscription* subscription, std::chrono::milliseconds wait,
            std::deque<Msg>& into, Acknowledge acknowledge);

// A new connection for a source whose server went away (one that closes
// when it goes: the client's own reconnection under a pull in progress
// corrupted the reader's heap, libnats 3.4.1). A wait without end waits
// for a server; a bounded one tries once, no oftener than every
// pause::connect (next_try keeps when), and gets back by `until` with
// nullptr when no server answers.
std::unique_ptr<Connection> connect_again(const Address& address,
                                          std::chrono::steady_clock::time_point until,
                                          std::chrono::steady_clock::time_point& next_try);

}  // namespace telvane::nats
