#include "connection.hpp"
#include "../log.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../seam.hpp"
#include "fnv1a.hpp"
#include "handles.hpp"

namespace telvane::nats {

namespace {

// Seconds JetStream keeps message ids to drop a resent duplicate.
constexpr std::int64_t kDuplicateWindowNs = std::int64_t{120} * 1000 * 1000 * 1000;
// How often, and how far apart, a refusal of the stream as overlapping
// another is checked again (see ensure_stream).
constexpr int kOverlapRetries = 5;
constexpr auto kOverlapPause = std::chrono::milliseconds{20};
// How often, and how far apart, a stream that ends below what was stored is
// asked again before that is believed (see confirm_ends_below).
constexpr int kBelowAsks = 4;
constexpr auto kBelowPause = std::chrono::milliseconds{1000};

void check(natsStatus status, const char* what) {
  if (status != NATS_OK) {
    throw std::runtime_error(std::string{"telvane: "} + what + ": " + describe(status));
  }
}

}  // namespace

void pause_unless_given_up(std::chrono::milliseconds pause, const std::atomic<bool>* give_up) {
  constexpr std::chrono::milliseconds kLook{20};
  const auto until = std::chrono::steady_clock::now() + pause;
  for (;;) {
    if (give_up != nullptr && give_up->load()) throw GivenUp{};
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    std::this_thread::sleep_for(
        give_up == nullptr ? left : std::min<std::chrono::steady_clock::duration>(left, kLook));
  }
}

StreamAnswer ask_stream(jsCtx* js, const Address& address, std::chrono::milliseconds wait) {
  jsOptions options;
  jsOptions_Init(&options);
  options.Wait = wait.count();
  StreamAnswer answer;
  answer.status = js_GetStreamInfo(out(answer.info), js, address.stream().c_str(),
                                   wait.count() > 0 ? &options : nullptr, &answer.code);
  return answer;
}

std::string describe(natsStatus status, jsErrCode code) {
  std::string text = natsStatus_GetText(status);
  if (code != 0) text += " (JetStream error " + std::to_string(static_cast<int>(code)) + ")";
  natsStatus last = NATS_OK;
  const char* detail = nats_GetLastError(&last);
  if (detail != nullptr && *detail != '\0' && last == status) {
    text += ": ";
    text += detail;
  }
  return text;
}

Connection::Connection(const Address& address, const Options& options)
    : address_(address),
      lost_(options.lost),
      give_up_(options.give_up),
      told_waiting_(options.already_waiting) {
  try {
    check(natsOptions_Create(&options_), "cannot make connection options");
    set_servers_and_credentials();
    set_behaviour(options.lost);
    // A server that goes while it is asked about JetStream (a node of a
    // cluster killed just then) is as one not reached yet: connect again.
    for (;;) {
      connect(options);
      if (jetstream_answers(options)) break;
      drop_connection();
      waiting("the server went away; connecting again");
      pause_unless_given_up(pause::connect, options.give_up);
    }
  } catch (...) {
    shut();  // a constructor that throws runs no destructor
    throw;
  }
  going_on();
}

void Connection::set_servers_and_credentials() {
  std::vector<const char*> servers;
  for (const std::string& server : address_.servers) servers.push_back(server.c_str());
  check(natsOptions_SetServers(options_, servers.data(), static_cast<int>(servers.size())),
        "cannot set the servers");
  check(natsOptions_SetNoRandomize(options_, true), "cannot set the server order");
  if (!address_.user.empty()) {
    check(natsOptions_SetUserInfo(options_, address_.user.c_str(), address_.password.c_str()),
          "cannot set the credentials");
  } else if (!address_.token.empty()) {
    check(natsOptions_SetToken(options_, address_.token.c_str()), "cannot set the token");
  }
  if (address_.tls) {
    check(natsOptions_SetSecure(options_, true), "cannot ask for TLS");
    if (const std::string& ca = address_.tls_ca; !ca.empty()) {
      const natsStatus status = natsOptions_LoadCATrustedCertificates(options_, ca.c_str());
      if (status != NATS_OK) {
        throw std::runtime_error(message("cannot load the certificates of TELVANE_TLS_CA (" + ca +
                                         "): " + describe(status)));
      }
    }
  }
}

void Connection::set_behaviour(Lost lost) {
  if (lost == Lost::reconnect) {
    check(natsOptions_SetMaxReconnect(options_, -1), "cannot set reconnection");
  } else {
    check(natsOptions_SetAllowReconnect(options_, false), "cannot set reconnection");
  }
  check(natsOptions_SetReconnectWait(options_, 100), "cannot set reconnection");
  // Nothing is held back for the next connection: a publish kept while
  // the server is away would go out once it is back, perhaps to a server
  // that no longer remembers the message's id, and be stored twice. The
  // client refuses it instead, and it goes again once the stream answers.
  check(natsOptions_SetReconnectBufSize(options_, 1), "cannot set reconnection");
  check(natsOptions_SetSendAsap(options_, true), "cannot set the flush policy");
  check(natsOptions_SetTimeout(options_, 2000), "cannot set the timeout");
  check(natsOptions_SetDisconnectedCB(options_, on_disconnected, this), "cannot set callbacks");
  check(natsOptions_SetClosedCB(options_, on_closed, this), "cannot set callbacks");
  check(natsOptions_SetErrorHandler(options_, on_error, this), "cannot set callbacks");
}

bool Connection::jetstream_answers(const Options& options) {
  jsOptions js_options;
  jsOptions_Init(&js_options);
  js_options.Wait = 5000;
  js_options.PublishAsync.MaxPending = 4096;
  js_options.PublishAsync.AckHandler = options.ack_handler;
  js_options.PublishAsync.AckHandlerClosure = options.ack_closure;
  const natsStatus status = natsConnection_JetStream(&js_, connection_, &js_options);
  if (status != NATS_OK) {
    throw std::runtime_error(message("cannot use JetStream: " + describe(status)));
  }
  // An account without JetStream is judged once, here.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    AccountInfo account;
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus info = js_GetAccountInfo(out(account), js_, nullptr, &code);
    if (info == NATS_OK) return true;
    const Outcome outcome = classify(Operation::account_info, info, code);
    // The connection lost meanwhile, whether or not the client has made it
    // again by now.
    if (outcome == Outcome::lost) return false;
    // A cluster that is electing its leaders says that JetStream is
    // temporarily unavailable: that passes by itself.
    if (passes_by_itself(outcome)) {
      check_permitted();
      if (options.give_up != nullptr && options.give_up->load()) throw GivenUp{};
      // A caller with patience is no more patient with an election.
      if (options.patience && std::chrono::steady_clock::now() - start >= *options.patience) {
        const std::string why = "JetStream does not answer yet (" + describe(info, code) + ")";
        throw NoServer(message(why), why);
      }
      waiting("JetStream does not answer yet");
      pause_unless_given_up(pause::connect, options.give_up);
      continue;
    }
    throw std::runtime_error(
        message("JetStream is not available to this account: " + describe(info, code)));
  }
}

void Connection::connect(const Options& options) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const natsStatus status = natsConnection_Connect(&connection_, options_);
    if (status == NATS_OK) break;
    const std::string cause = describe(status);
    if (!passes_by_itself(classify(Operation::connect, status))) {
      throw std::runtime_error(message("cannot connect: " + cause));
    }
    if (options.patience && std::chrono::steady_clock::now() - start >= *options.patience) {
      const std::string why = "no server can be reached (" + cause + ")";
      throw NoServer(message(why), why);
    }
    if (options.give_up != nullptr && options.give_up->load()) throw GivenUp{};
    // One that gives up in a while says so then, in one line.
    if (!options.patience) waiting("no server can be reached (" + cause + ")");
    pause_unless_given_up(pause::connect, options.give_up);
  }
  going_on();
}

Connection::Connection(const Address& address) : Connection(address, Options{}) {}

Connection::~Connection() { shut(); }

void Connection::shut() {
  {
    const std::lock_guard lock{told_mutex_};
    closing_ = true;
  }
  drop_connection();
  natsOptions_Destroy(options_);
  options_ = nullptr;
}

void Connection::drop_connection() {
  jsCtx_Destroy(js_);
  js_ = nullptr;
  // The callbacks run on a thread of the client's: wait for the last one,
  // on_closed, before the connection goes.
  if (connection_ != nullptr) {
    natsConnection_Close(connection_);
    std::unique_lock lock{told_mutex_};
    closed_changed_.wait_for(lock, std::chrono::seconds{5},
                             [this] { return closed_ == connection_; });
    closed_ = nullptr;
  }
  natsConnection_Destroy(connection_);
  connection_ = nullptr;
}

bool Connection::connected() const {
  return natsConnection_Status(connection_) == NATS_CONN_STATUS_CONNECTED;
}

std::string Connection::message(std::string_view cause) const {
  return channel_message(address_.shown, cause);
}

void Connection::waiting(std::string_view cause) {
  const std::lock_guard lock{told_mutex_};
  if (told_waiting_ || closing_ || hushed_) return;
  told_waiting_ = true;
  tell(message("waiting: " + std::string{cause}));
}

void Connection::waiting_anew(std::string_view cause) {
  const std::lock_guard lock{told_mutex_};
  if (closing_ || hushed_) return;
  told_waiting_ = true;
  tell(message("waiting: " + std::string{cause}));
}

void Connection::going_on() {
  const std::lock_guard lock{told_mutex_};
  if (!told_waiting_ || closing_ || hushed_) return;
  told_waiting_ = false;
  tell(message("going on"));
}

void Connection::hush() {
  const std::lock_guard lock{told_mutex_};
  hushed_ = true;
}

void Connection::on_disconnected(natsConnection*, void* self) {
  static_cast<Connection*>(self)->waiting("the server went away; reconnecting");
}

void Connection::on_closed(natsConnection* closed, void* self) {
  auto& connection = *static_cast<Connection*>(self);
  const std::lock_guard lock{connection.told_mutex_};
  connection.closed_ = closed;
  connection.closed_changed_.notify_all();
}

void Connection::on_error(natsConnection* connection, natsSubscription*, natsStatus status,
                          void* self) {
  if (status != NATS_NOT_PERMITTED) return;
  const char* text = nullptr;
  natsConnection_GetLastError(connection, &text);
  auto& ours = *static_cast<Connection*>(self);
  const std::lock_guard lock{ours.refused_mutex_};
  if (ours.refused_.empty()) {
    ours.refused_ = text != nullptr && *text != '\0' ? text : natsStatus_GetText(status);
  }
}

void Connection::wait_or_throw(Operation operation, natsStatus status, jsErrCode code,
                               std::string_view refused, std::string_view waiting_for,
                               std::chrono::milliseconds pause, const std::atomic<bool>* give_up) {
  const std::string cause = describe(status, code);
  if (!passes_by_itself(classify(operation, status, code))) {
    throw std::runtime_error(message(std::string{refused} + cause));
  }
  wait_out(std::string{waiting_for} + " (" + cause + ")", pause, give_up);
}

void Connection::wait_out(std::string_view cause, std::chrono::milliseconds pause,
                          const std::atomic<bool>* give_up) {
  if (give_up == nullptr) give_up = give_up_;
  check_permitted();
  if (give_up != nullptr && give_up->load()) throw GivenUp{};
  waiting(cause);
  pause_unless_given_up(pause, give_up);
}

void Connection::check_permitted() const {
  const std::lock_guard lock{refused_mutex_};
  if (refused_.empty()) return;
  throw std::runtime_error(
      message("the server does not permit this user what the channel needs: " + refused_));
}

bool keeps_none(const jsStreamConfig& config) {
  return config.Description != nullptr && config.Description == kKeepsNoneMark;
}

// 64-bit FNV-1a of the stream's name, its cluster's and its creation time.
std::uint64_t stream_identity(const jsStreamInfo& info) {
  constexpr std::string_view kApart{"\0", 1};
  const char* cluster = info.Cluster != nullptr ? info.Cluster->Name : nullptr;
  std::uint64_t hash = fnv1a(info.Config->Name != nullptr ? info.Config->Name : "");
  hash = fnv1a(kApart, hash);
  hash = fnv1a(cluster != nullptr ? cluster : "", hash);
  hash = fnv1a(kApart, hash);
  return nonzero(fnv1a(std::to_string(info.Created), hash));
}

std::string Connection::no_room_message(const std::string& cause) const {
  std::string account;
  AccountInfo info;
  if (js_GetAccountInfo(out(info), js_, nullptr, nullptr) == NATS_OK) {
    account = "; the account stores " + std::to_string(info->Store) + " bytes" +
              (info->Limits.MaxStore > 0 ? " of at most " + std::to_string(info->Limits.MaxStore)
                                         : std::string{", within the server's max_file_store"});
  }
  return message("the server has no room for the stream's bound of " +
                 std::to_string(address_.max_bytes) + " bytes (" + cause + account +
                 "): set a smaller one with ?max_bytes= in the address, or give the server more");
}

std::string Connection::removed_message(bool made_again) const {
  return message("the server's stream " + address_.stream() +
                 (made_again ? " was removed and made again" : " was removed") + "; stopping");
}

natsStatus Connection::make_stream(StreamInfo& info, jsErrCode& code) {
  const std::string stream = address_.stream();
  const std::string subject = address_.subject();
  const char* subjects[] = {subject.c_str()};
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  config.Name = stream.c_str();
  config.Subjects = subjects;
  config.SubjectsLen = 1;
  // Kept until every registered reader took them, then purged in batches
  // (see registry.hpp).
  config.Retention = js_LimitsPolicy;
  config.Storage = js_FileStorage;
  config.Discard = js_DiscardNew;
  config.MaxBytes = address_.max_bytes;
  config.Replicas = address_.replicas;
  config.Duplicates = kDuplicateWindowNs;
  const std::string mark{kKeepsNoneMark};
  if (address_.keeps_none) config.Description = mark.c_str();
  code = static_cast<jsErrCode>(0);
  return js_AddStream(out(info), js_, &config, nullptr, &code);
}

Connection::StreamState Connection::ensure_stream(const std::atomic<bool>* give_up,
                                                  std::uint64_t bound_to,
                                                  std::chrono::milliseconds wait) {
  // When two programs make the stream at once, the server may refuse the
  // later one as overlapping the stream the other has just made, before
  // that stream can be found by its name: look again, a few times, before
  // taking the overlap as a stream of someone else's.
  int overlaps_left = kOverlapRetries;
  for (;;) {
    // A request sent while the client reconnects waits out its whole
    // timeout: a caller that may give up asks only once connected.
    if (give_up != nullptr && !connected()) {
      waiting("the server went away; reconnecting");
      pause_unless_given_up(pause::connect, give_up);
      continue;
    }
    auto [info, status, code] = ask_stream(js_, address_, wait);
    Operation operation = Operation::stream_info;
    if (classify(operation, status, code) == Outcome::absent) {
      if (bound_to != 0) throw StreamRemoved(removed_message(false));
      operation = Operation::make_stream;
      status = make_stream(info, code);
      if (status != NATS_OK && code == JSStreamNameExistErr) continue;  // a rival made it
      if (status != NATS_OK && code == JSStreamSubjectOverlapErr && overlaps_left-- > 0) {
        std::this_thread::sleep_for(kOverlapPause);
        continue;
      }
      // Two creators at once may each be answered with a stream of its
      // own making, and the server keeps the later: the identity is the
      // one the server answers by name, asked afresh.
      if (status == NATS_OK) continue;
    }
    if (status == NATS_OK) return stream_found(*info, give_up, bound_to);
    stream_failed(classify(operation, status, code), describe(status, code), give_up);
  }
}

std::optional<Connection::StreamState> Connection::confirm_ends_below(
    StreamState state, std::uint64_t sequence, const std::atomic<bool>* give_up,
    std::chrono::milliseconds wait, BelowAsking* asking,
    std::chrono::steady_clock::time_point until) {
  // Each ask is one request: a server that does not answer ends the
  // asking, so that the caller's own bounds and waits hold.
  static const std::atomic<bool> ask_once{true};
  BelowAsking here;
  BelowAsking& asked = asking != nullptr ? *asking : here;
  const auto lowest = [&] {
    asked.lowest_last =
        std::min(asked.lowest_last.value_or(state.last_sequence), state.last_sequence);
  };
  lowest();
  while (asked.asks < kBelowAsks && state.ends_below(sequence)) {
    const auto now = std::chrono::steady_clock::now();
    if (asked.next_ask == std::chrono::steady_clock::time_point{})
      asked.next_ask = now + kBelowPause;
    if (asked.next_ask > until) {
      if (until > now)
        pause_unless_given_up(std::chrono::ceil<std::chrono::milliseconds>(until - now), give_up);
      return std::nullopt;
    }
    pause_unless_given_up(std::chrono::ceil<std::chrono::milliseconds>(asked.next_ask - now),
                          give_up);
    try {
      state = ensure_stream(&ask_once, state.identity, wait);
    } catch (const GivenUp&) {
      if (give_up != nullptr && give_up->load()) throw;
      return std::nullopt;
    }
    lowest();
    ++asked.asks;
    asked.next_ask = std::chrono::steady_clock::now() + kBelowPause;
  }
  return state;
}

Connection::StreamState Connection::stream_found(const jsStreamInfo& info,
                                                 const std::atomic<bool>* give_up,
                                                 std::uint64_t bound_to) {
  const jsStreamConfig& there = *info.Config;
  // Earlier releases made a work queue, whose one reader's
  // acknowledgements delete what it took: served still, with one reader.
  const bool kind = there.Retention == js_LimitsPolicy || there.Retention == js_WorkQueuePolicy;
  const bool fits = kind && there.Storage == js_FileStorage && there.Discard == js_DiscardNew &&
                    there.SubjectsLen == 1 && address_.subject() == there.Subjects[0];
  StreamState state;
  state.first_sequence = info.State.FirstSeq;
  state.last_sequence = info.State.LastSeq;
  state.messages = info.State.Msgs;
  state.bytes = info.State.Bytes;
  state.max_bytes = static_cast<std::uint64_t>(there.MaxBytes);
  state.identity = stream_identity(info);
  state.created_ns = info.Created;
  state.work_queue = there.Retention == js_WorkQueuePolicy;
  state.keeps_none = keeps_none(there);
  state.replicas = there.Replicas;
  if (fits && bound_to != 0 && state.identity != bound_to) {
    throw StreamRemoved(removed_message(true));
  }
  if (!fits) {
    throw std::runtime_error(message("the server's stream " + address_.stream() +
                                     " has another configuration than a telvane channel"));
  }
  // A forwarder that asks again after a failure goes on only once the
  // server stores its streams again: the stream answering is not enough.
  if (give_up == nullptr) going_on();
  return state;
}

void Connection::stream_failed(Outcome outcome, const std::string& cause,
                               const std::atomic<bool>* give_up) {
  if (outcome == Outcome::never_fits) throw std::runtime_error(no_room_message(cause));
  if (!passes_by_itself(outcome) && connected()) {
    throw std::runtime_error(
        message("the server refuses the stream " + address_.stream() + ": " + cause));
  }
  // Waited on, a connection that never reconnects would hold its owner for
  // ever.
  if (lost_ == Lost::close && natsConnection_IsClosed(connection_)) throw Closed{};
  wait_out("the server's stream does not answer yet (" + cause + ")", pause::connect, give_up);
}

}  // namespace telvane::nats
