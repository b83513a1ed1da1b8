#include "lease.hpp"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <stdexcept>
#include <string_view>

#include "../names.hpp"
#include "buckets.hpp"

namespace telvane::nats {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRenewEvery = kLeaseTtl / 3;
// A renewal counts from when it was sent, less this, against the server's
// clock running a little ahead of ours.
constexpr auto kMargin = std::chrono::seconds{1};
// Rounds of take-or-look against rivals racing for a free place.
constexpr int kTakeRounds = 10;

std::string key_of(Place role, std::string_view reader = {}) {
  if (role == Place::sender) return "sender";
  std::string key = "reader";
  if (!reader.empty()) key += '.' + escape_name(reader);
  return key;
}

// How lines name the place: "the sender's place", "the place of reader 'x'".
std::string place_shown(Place role, std::string_view reader) {
  if (role == Place::sender) return "the sender's place";
  return reader.empty() ? "the reader's place" : "the place of " + reader_shown(reader);
}

std::string bucket_name(const Address& address) { return "TELVANE_" + address.escaped_name(); }

// "host=H pid=P place=X" -> the value of field, or empty.
std::string field(std::string_view value, std::string_view name) {
  const std::string prefix = std::string{name} + "=";
  for (std::size_t at = 0; at < value.size();) {
    std::size_t end = value.find(' ', at);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view word = value.substr(at, end - at);
    if (word.substr(0, prefix.size()) == prefix) return std::string{word.substr(prefix.size())};
    at = end + 1;
  }
  return {};
}

std::string shown_holder(std::string_view value) {
  return "host " + field(value, "host") + ", process " + field(value, "pid");
}

std::int64_t ticks(Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

}  // namespace

std::string entry_value(kvEntry* entry) {
  const char* data = static_cast<const char*>(kvEntry_Value(entry));
  const int length = kvEntry_ValueLen(entry);
  return data == nullptr || length <= 0 ? std::string{}
                                        : std::string{data, static_cast<std::size_t>(length)};
}

// Whether a key-value write failed because the key's revision moved on (a
// rival, or our own write whose answer was lost): the client says so only
// in its text.
bool revision_moved(natsStatus status) {
  if (status != NATS_ERR) return false;
  natsStatus last = NATS_OK;
  const char* text = nats_GetLastError(&last);
  return text != nullptr &&
         std::string_view{text}.find("wrong last sequence") != std::string_view::npos;
}

Lease::Lease(const Address& address, Place role, std::uint64_t place,
             const std::atomic<bool>* give_up, std::string_view reader)
    : connection_(address, Connection::Options{.give_up = give_up}),
      give_up_(give_up),
      key_(key_of(role, reader)),
      shown_(place_shown(role, reader)) {
  char place_text[17];
  std::snprintf(place_text, sizeof place_text, "%016" PRIx64, place);
  value_ = "host=" + this_host() + " pid=" + std::to_string(::getpid()) + " place=" + place_text;
  bucket_ = open_bucket(connection_, bucket_name(address), kLeaseTtl, address.replicas, give_up);
  std::string holder;
  for (int round = 0;;) {
    const Take taken = take(holder);
    if (taken == Take::taken) break;
    if (taken == Take::held) {
      throw std::runtime_error(connection_.message(
          shown_ + " is held by " + shown_holder(holder) + "; one " +
          (key_ == "reader" || key_ == "sender" ? key_ + " per channel"
                                                : "process per reader name") +
          " (a holder that died frees it within " + std::to_string(kLeaseTtl.count()) + " s)"));
    }
    // Only a real rival moves the place on: waits for a server that does
    // not answer are made in take().
    if (++round == kTakeRounds) {
      throw std::runtime_error(
          connection_.message("cannot take " + shown_ + ": it keeps changing hands"));
    }
  }
  // The program's own connection tells of later waits; this one told of
  // any wait to reach the server at the start.
  connection_.hush();
  renewer_ = std::thread([this] { renew(); });
}

Lease::~Lease() {
  {
    const std::lock_guard lock{mutex_};
    stopping_.store(true);
  }
  changed_.notify_all();
  if (renewer_.joinable()) renewer_.join();
  // Freed with the revision held, so a place taken over meanwhile stays its
  // new holder's; with the server away it expires instead.
  if (!lost_.latched() && connection_.connected()) {
    std::uint64_t revision = 0;
    kvStore_UpdateString(&revision, bucket_.get(), key_.c_str(), "", revision_);
  }
}

bool may_take(std::string_view found, std::string_view ours) {
  return found.empty() || found == ours || field(found, "place") == field(ours, "place");
}

Lease::Take Lease::take(std::string& holder) {
  holder.clear();
  while (!stopping_.load()) {
    const auto sent = Clock::now();
    std::uint64_t revision = 0;
    natsStatus status =
        kvStore_CreateString(&revision, bucket_.get(), key_.c_str(), value_.c_str());
    if (status == NATS_OK) return held_since(sent, revision);
    // The key is there (or the server is away): look at it.
    KvEntry entry;
    status = kvStore_Get(out(entry), bucket_.get(), key_.c_str());
    const Outcome outcome = classify(Operation::key, status);
    if (outcome == Outcome::absent) return Take::moved;  // gone meanwhile
    if (outcome != Outcome::done) {
      if (!passes_by_itself(outcome)) {
        throw std::runtime_error(
            connection_.message("cannot read " + shown_ + ": " + describe(status)));
      }
      wait_for_server(status);
      continue;
    }
    const std::string value = entry_value(entry.get());
    const std::uint64_t last = kvEntry_Revision(entry.get());
    if (!may_take(value, value_)) {
      holder = value;
      return Take::held;
    }
    status = kvStore_UpdateString(&revision, bucket_.get(), key_.c_str(), value_.c_str(), last);
    if (revision_moved(status)) return Take::moved;
    if (status != NATS_OK) {
      // A leader being elected: the place has not changed hands.
      wait_for_server(status);
      continue;
    }
    connection_.going_on();
    return held_since(sent, revision);
  }
  return Take::stopping;
}

Lease::Take Lease::held_since(Clock::time_point sent, std::uint64_t revision) {
  revision_ = revision;
  confirmed_until_.store(ticks(sent + kLeaseTtl - kMargin));
  return Take::taken;
}

Lease::Take Lease::take_again(std::string& holder) {
  try {
    return take(holder);
  } catch (const Connection::GivenUp&) {
    return Take::stopping;  // its owner is closing: the lease ends soon
  } catch (const std::exception&) {
    return Take::moved;  // looked at again at the next renewal
  }
}

void Lease::wait_for_server(natsStatus status) {
  connection_.wait_out("the server does not answer (" + describe(status) + ")", pause::place,
                       give_up_);
}

void Lease::lose(const std::string& holder) {
  const std::lock_guard lock{mutex_};
  lost_.latch(std::make_exception_ptr(
      std::runtime_error(connection_.message(shown_ + " was taken by " + shown_holder(holder) +
                                             " while the server could not be reached; stopping"))));
  confirmed_until_.store(0);
  changed_.notify_all();
}

void Lease::renew() {
  auto next = Clock::now() + kRenewEvery;
  std::unique_lock lock{mutex_};
  while (!stopping_.load()) {
    changed_.wait_until(lock, next, [this] { return stopping_.load(); });
    if (stopping_.load()) return;
    lock.unlock();
    const auto sent = Clock::now();
    std::uint64_t revision = 0;
    // A request sent while the client reconnects waits out its timeout and
    // would hold up the lease's end: with the server away, only look again.
    const natsStatus status = connection_.connected()
                                  ? kvStore_UpdateString(&revision, bucket_.get(), key_.c_str(),
                                                         value_.c_str(), revision_)
                                  : NATS_CONNECTION_DISCONNECTED;
    bool renewed = status == NATS_OK;
    if (renewed) {
      revision_ = revision;
    } else if (connection_.connected()) {
      // The revision moved on: our own update whose answer was lost, an
      // expiry while the server was away, or a rival.
      std::string holder;
      const Take taken = take_again(holder);
      renewed = taken == Take::taken;
      if (taken == Take::held) {
        lose(holder);
        return;
      }
    }
    if (renewed) confirmed_until_.store(ticks(sent + kLeaseTtl - kMargin));
    next = Clock::now() + (renewed ? kRenewEvery : pause::place);
    lock.lock();
    changed_.notify_all();
  }
}

bool Lease::confirmed() const {
  return ticks(Clock::now()) < confirmed_until_.load(std::memory_order_relaxed);
}

void Lease::check() const { lost_.raise_if_latched(); }

bool Lease::await_confirmed(std::chrono::milliseconds wait) {
  std::unique_lock lock{mutex_};
  changed_.wait_for(lock, wait, [this] { return lost_.latched() || confirmed(); });
  lock.unlock();
  check();
  return confirmed();
}

std::string this_host() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "unknown";
  return name;
}

namespace {

Holder holder_at(kvStore* bucket, const std::string& key) {
  Holder holder;
  KvEntry entry;
  if (bucket == nullptr || kvStore_Get(out(entry), bucket, key.c_str()) != NATS_OK) return holder;
  const std::string value = entry_value(entry.get());
  holder.host = field(value, "host");
  holder.pid = field(value, "pid");
  return holder;
}

KvStore bucket_of(const Connection& connection, const Address& address) {
  return find_bucket(connection.js(), bucket_name(address));
}

}  // namespace

Holders lease_holders(const Connection& connection, const Address& address) {
  const KvStore bucket = bucket_of(connection, address);
  return {holder_at(bucket.get(), key_of(Place::sender)),
          holder_at(bucket.get(), key_of(Place::reader))};
}

Holder reader_holder(const Connection& connection, const Address& address,
                     std::string_view reader) {
  const KvStore bucket = bucket_of(connection, address);
  return holder_at(bucket.get(), key_of(Place::reader, reader));
}

void remove_leases(const Connection& connection, const Address& address) {
  const natsStatus status = js_DeleteKeyValue(connection.js(), bucket_name(address).c_str());
  if (status != NATS_OK && status != NATS_NOT_FOUND) {
    throw std::runtime_error(connection.message(
        "cannot remove the places of its sender and reader: " + describe(status)));
  }
}

}  // namespace telvane::nats
