// One connection to a network channel's servers and its JetStream context,
// with the waiting rule both programs follow: what can pass by itself (no
// server reachable yet, a server restarting, a leader being elected) is
// waited for, with one line on stderr when the wait begins and one when it
// ends; what cannot (a refused password or token, a failed TLS
// verification, an account without JetStream, a stream of that name with
// another configuration) is an error.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "../seam.hpp"
#include "address.hpp"
#include "classify.hpp"
#include "handles.hpp"

namespace telvane::nats {

// The pauses between tries of what passes by itself, named once.
namespace pause {
// Before connecting again, or asking a stream that did not answer.
inline constexpr std::chrono::milliseconds connect{250};
// After a request the server did not answer, or a publish it did not take.
inline constexpr std::chrono::milliseconds retry{200};
// After a publish refused because the stream is at its bound: room comes
// as soon as the reader takes a stream.
inline constexpr std::chrono::milliseconds full{10};
// Between tries at a place, and of its renewal once one failed.
inline constexpr std::chrono::milliseconds place{1000};
}  // namespace pause

// Sleeps for `pause`; throws GivenUp soon after give_up is set, so that a
// caller that gives up (a Ctrl-C in Python) is not kept waiting.
void pause_unless_given_up(std::chrono::milliseconds pause, const std::atomic<bool>* give_up);

// The description a channel made with keep=none gives its stream, where
// every program finds it: the stream's limits stay those of any channel.
inline constexpr std::string_view kKeepsNoneMark = "telvane: keeps streams for live readers only";
bool keeps_none(const jsStreamConfig& config);

// The server's word on the channel's stream: the one request for its info.
struct StreamAnswer {
  StreamInfo info;  // when it answered with it
  natsStatus status = NATS_OK;
  jsErrCode code = static_cast<jsErrCode>(0);
  Outcome outcome() const { return classify(Operation::stream_info, status, code); }
};
// A request takes at most `wait`; zero: the context's own timeout (5 s).
StreamAnswer ask_stream(jsCtx* js, const Address& address, std::chrono::milliseconds wait = {});

// Which stream this is (see Connection::StreamState::identity).
std::uint64_t stream_identity(const jsStreamInfo& info);

// The cause of a failed call, for messages: the status text, the JetStream
// error code and the library's last error text when there is one.
std::string describe(natsStatus status, jsErrCode code = static_cast<jsErrCode>(0));

class Connection {
 public:
  // How the connection meets a server that goes away: the client
  // reconnects by itself, or the connection closes and its owner makes a
  // new one.
  enum class Lost { reconnect, close };

  struct Options {
    // Where the stream's publish acknowledgements go (for a sender).
    jsPubAckHandler ack_handler = nullptr;
    void* ack_closure = nullptr;
    Lost lost = Lost::reconnect;
    // The wait was told already: only its end is to come.
    bool already_waiting = false;
    // While no server can be reached: give up (throw GivenUp) once this is
    // set, or (throw NoServer) once this long has passed. Every later
    // wait_out() of the connection gives up on it too.
    const std::atomic<bool>* give_up = nullptr;
    std::optional<std::chrono::milliseconds> patience = std::nullopt;
  };

  // Connects, waiting while no server can be reached (see Options). Throws
  // std::runtime_error with a "telvane:" line for an error.
  Connection(const Address& address, const Options& options);
  explicit Connection(const Address& address);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  natsConnection* get() const { return connection_; }
  jsCtx* js() const { return js_; }
  const Address& address() const { return address_; }
  bool connected() const;

  struct StreamState {
    std::uint64_t first_sequence = 0;
    std::uint64_t last_sequence = 0;
    std::uint64_t messages = 0;
    std::uint64_t bytes = 0;
    std::uint64_t max_bytes = 0;
    // Which stream of that name this is, as the server tells it: a
    // fingerprint (never 0) of its name, its cluster's name and the time it
    // was made, which changes when the stream is deleted and made again or
    // the server's store is wiped. Local files that describe the stream
    // keep it, and are believed only while it matches.
    std::uint64_t identity = 0;
    std::int64_t created_ns = 0;  // when the server made it, UTC
    // Made by an earlier release as a work queue: one reader, the default
    // one, whose acknowledgements delete what it took.
    bool work_queue = false;
    // Made with keep=none: its streams are kept for live readers only.
    bool keeps_none = false;
    std::int64_t replicas = 1;
    // Whether a stream that ends below `sequence` lost what it had stored.
    // Only a stream of one copy tells: a node of a cluster answers with its
    // own copy, which may still be catching up (seen: 83 against 249 for
    // over 4 s after a follower came back), and one copy lost with its
    // power is what the others are there for.
    bool ends_below(std::uint64_t sequence) const {
      return replicas <= 1 && last_sequence < sequence;
    }
  };

  // Thrown when the caller asked to give up while waiting.
  using GivenUp = telvane::GivenUp;
  // Thrown by the constructor when no server could be reached within the
  // patience given.
  struct NoServer : ChannelError {
    NoServer(const std::string& line, std::string why)
        : ChannelError(telvane::Failure::unreachable, line), cause(std::move(why)) {}
    std::string cause;  // "no server can be reached (...)"
  };
  // Thrown by ensure_stream() when a connection made with Lost::close has
  // closed (its server went away): only a new connection goes on.
  struct Closed : std::exception {
    const char* what() const noexcept override { return "telvane: the connection closed"; }
  };
  // Thrown by ensure_stream() when the stream its caller is bound to is gone.
  struct StreamRemoved : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  // Makes the channel's stream, or checks that the one there fits it, and
  // returns its state. While the server does not answer it waits, unless
  // give_up is set: then it throws GivenUp. A caller that passes give_up
  // (the forwarder after a failure) says "going on" itself, once the server
  // stores streams again. A caller already bound to a stream passes its
  // identity as bound_to: then a stream that is gone is never made afresh,
  // and a stream of another identity is never taken for it; either throws
  // std::runtime_error saying that the stream was removed. Each request
  // takes at most `wait` (see ask_stream).
  StreamState ensure_stream(const std::atomic<bool>* give_up = nullptr, std::uint64_t bound_to = 0,
                            std::chrono::milliseconds wait = {});

  // A stream's leader elected a moment ago may answer before it applied
  // all that was stored: a stream that ends below `sequence` is asked again
  // (bound to its identity), a few times a while apart, and believed only
  // when every answer says so. Returns the last answer; nullopt when a
  // request went unanswered within `wait` (zero: the context's own
  // timeout), to be asked again later. Throws GivenUp once give_up is set.
  // `asking`, if given, keeps the asks made so far across calls, and the
  // lowest end any answer gave: what lies above it went once, even if the
  // stream grew again meanwhile. An ask not due before `until` is left to
  // the next call, which returns nullopt once `until` comes.
  struct BelowAsking {
    int asks = 0;
    std::optional<std::uint64_t> lowest_last;
    std::chrono::steady_clock::time_point next_ask{};
  };
  std::optional<StreamState> confirm_ends_below(
      StreamState state, std::uint64_t sequence, const std::atomic<bool>* give_up,
      std::chrono::milliseconds wait, BelowAsking* asking = nullptr,
      std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());

  // "telvane: channel ADDRESS: CAUSE", without the secret.
  std::string message(std::string_view cause) const;

  // Says once, on stderr, that the channel waits for cause, and once that
  // it goes on when the wait is over. Both may be called from any thread.
  void waiting(std::string_view cause);
  void going_on();
  // A wait whose cause turned out worse than the one told: said even while
  // another wait is told, so that the last line says what really holds.
  void waiting_anew(std::string_view cause);

  // For a failed call of `operation`: what cannot pass by itself (see
  // classify) throws, naming `refused` and the cause; what can is waited
  // out (see wait_out), told as `waiting_for` and the cause.
  void wait_or_throw(Operation operation, natsStatus status, jsErrCode code,
                     std::string_view refused, std::string_view waiting_for,
                     std::chrono::milliseconds pause, const std::atomic<bool>* give_up = nullptr);
  // Waits out what passes by itself: a refusal for good the server has
  // sent meanwhile throws first, a caller that gives up (by give_up, else by
  // the connection's own) throws GivenUp, and the wait is told once before
  // the pause.
  void wait_out(std::string_view cause, std::chrono::milliseconds pause,
                const std::atomic<bool>* give_up = nullptr);

  // From now on says nothing on stderr: another connection of the same
  // program speaks for the channel, so that a wait is told once.
  void hush();

  // Throws std::runtime_error when the server has said that this user may
  // not publish or subscribe where the channel needs to. The server says so
  // only asynchronously, while the refused request itself just times out:
  // every wait on a request that timed out looks here first, so that a
  // refusal for good is never waited for.
  void check_permitted() const;

 private:
  static void on_disconnected(natsConnection* connection, void* self);
  static void on_closed(natsConnection* connection, void* self);
  static void on_error(natsConnection* connection, natsSubscription* subscription,
                       natsStatus status, void* self);
  // That the server cannot set aside the stream's bound, and what to do.
  std::string no_room_message(const std::string& cause) const;
  // "... the server's stream ... was removed[ and made again]; stopping".
  std::string removed_message(bool made_again) const;
  // Asks the server to make the channel's stream.
  natsStatus make_stream(StreamInfo& info, jsErrCode& code);
  // ensure_stream's answer for the stream found or made.
  StreamState stream_found(const jsStreamInfo& info, const std::atomic<bool>* give_up,
                           std::uint64_t bound_to);
  // ensure_stream's rule for a failed request: waits, or throws.
  void stream_failed(Outcome outcome, const std::string& cause, const std::atomic<bool>* give_up);
  // The connection options: where and as whom to connect (the servers, the
  // credentials, TLS) and how to behave (reconnection, flushing, timeouts,
  // the callbacks).
  void set_servers_and_credentials();
  void set_behaviour(Lost lost);
  // Connects; the waiting rule of Options.
  void connect(const Options& options);
  // Makes the JetStream context and asks for the account; false when the
  // server went meanwhile. Throws when JetStream cannot serve this account.
  bool jetstream_answers(const Options& options);
  // Closes the connection and waits for its last callback.
  void drop_connection();
  // As drop_connection(), and frees everything.
  void shut();

  Address address_;
  Lost lost_;
  const std::atomic<bool>* give_up_;
  natsOptions* options_ = nullptr;
  natsConnection* connection_ = nullptr;
  jsCtx* js_ = nullptr;
  std::mutex told_mutex_;
  bool told_waiting_ = false;
  bool closing_ = false;  // past this, the callbacks say nothing
  bool hushed_ = false;
  // The connection on_closed came for last: a late one of a connection
  // dropped before cannot pass for the next's (the client keeps a
  // connection allocated until its callbacks have run).
  const natsConnection* closed_ = nullptr;
  std::condition_variable closed_changed_;
  mutable std::mutex refused_mutex_;
  std::string refused_;  // the server's word on what this user may not do
};

}  // namespace telvane::nats
