#include "descriptions.hpp"

#include <nats/nats.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "buckets.hpp"
#include "handles.hpp"
#include "lease.hpp"
#include "message.hpp"
#include "numbers.hpp"

namespace telvane::nats {

namespace {

constexpr const char* kCurrentKey = "current";
// Rounds lost to a rival describing at the same moment before giving up.
constexpr int kDescribeRounds = 20;
// Keys past the one in force passed over in one round (see describe_once).
constexpr std::uint32_t kMostPassedOver = 64;

std::string descriptions_bucket(const Address& address) { return channel_bucket(address, "_D"); }

// Appended rather than "d" + ...: GCC 12 at -O3 takes the latter for an
// overlapping copy (-Wrestrict) and the Release build stops.
std::string key_of(std::uint32_t counter) {
  std::string key = "d";
  key += std::to_string(counter);
  return key;
}

// The counter in force and the revision it was read at (0: no key yet).
struct Current {
  std::uint32_t counter = 0;
  std::uint64_t revision = 0;
};

Current read_current(kvStore* bucket) {
  KvEntry entry;
  if (kvStore_Get(out(entry), bucket, kCurrentKey) != NATS_OK) return {};
  const std::optional<std::uint32_t> counter =
      parse_number<std::uint32_t>(entry_value(entry.get()));
  return {counter.value_or(0), kvEntry_Revision(entry.get())};
}

// What one round of describing came to.
enum class Round {
  described,  // the counter moved to the key made in this round
  raced,      // a rival moved the counter first: read it again and retry
  refused,    // the server refused, or too many keys were left: give up
};

struct Described {
  Round round = Round::refused;
  std::uint32_t counter = 0;  // described: the new counter
  std::string cause;          // refused: why
};

// One round: the next description's key made, then the counter moved to
// it from what was read. A key past the one in force that is there already
// was left by a describe killed before it moved the counter, or is a
// rival's about to: it was never in force, no stream refers to it, and it
// is passed over (else one describe killed midway would wedge every later
// one). The counter moves only, by revision, to a key made in the same
// round, so it never names another's text.
Described describe_once(kvStore* bucket, std::string_view json) {
  const Current current = read_current(bucket);
  std::uint64_t revision = 0;
  const std::string text{json};
  std::uint32_t counter = current.counter + 1;
  for (;; ++counter) {
    const natsStatus made =
        kvStore_CreateString(&revision, bucket, key_of(counter).c_str(), text.c_str());
    if (made == NATS_OK) break;
    if (!revision_moved(made)) return {Round::refused, 0, describe(made)};
    if (counter - current.counter >= kMostPassedOver) {
      return {Round::refused, 0,
              std::to_string(kMostPassedOver) +
                  " descriptions past the one in force were left by describes that never "
                  "finished"};
    }
  }
  const std::string value = std::to_string(counter);
  const natsStatus moved =
      current.revision == 0
          ? kvStore_CreateString(&revision, bucket, kCurrentKey, value.c_str())
          : kvStore_UpdateString(&revision, bucket, kCurrentKey, value.c_str(), current.revision);
  if (moved == NATS_OK) return {Round::described, counter, {}};
  if (revision_moved(moved)) return {Round::raced, 0, {}};
  return {Round::refused, 0, describe(moved)};
}

}  // namespace

std::uint32_t put_description(const Connection& connection, const Address& address,
                              std::string_view json) {
  natsStatus status = NATS_OK;
  const KvStore bucket = open_bucket_once(connection.js(), descriptions_bucket(address),
                                          std::chrono::seconds{0}, address.replicas, status);
  if (bucket == nullptr) {
    throw std::runtime_error(
        connection.message("cannot keep the channel's description: " + describe(status)));
  }
  for (int round = 0; round < kDescribeRounds; ++round) {
    const Described outcome = describe_once(bucket.get(), json);
    switch (outcome.round) {
      case Round::described:
        return outcome.counter;
      case Round::raced:
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
        break;
      case Round::refused:
        throw std::runtime_error(
            connection.message("cannot keep the channel's description: " + outcome.cause));
    }
  }
  throw std::runtime_error(connection.message(
      "cannot keep the channel's description: others describe it at the same time"));
}

std::uint32_t current_description(const Connection& connection, const Address& address) {
  const KvStore bucket = find_bucket(connection.js(), descriptions_bucket(address));
  return bucket == nullptr ? 0 : read_current(bucket.get()).counter;
}

std::optional<std::string> description_of(const Connection& connection, const Address& address,
                                          std::uint32_t counter) {
  const KvStore bucket = find_bucket(connection.js(), descriptions_bucket(address));
  if (bucket == nullptr) return std::nullopt;
  if (counter == 0) counter = read_current(bucket.get()).counter;
  if (counter == 0) return std::nullopt;
  KvEntry entry;
  if (kvStore_Get(out(entry), bucket.get(), key_of(counter).c_str()) != NATS_OK) {
    return std::nullopt;
  }
  return entry_value(entry.get());
}

void remove_descriptions(const Connection& connection, const Address& address) {
  js_DeleteKeyValue(connection.js(), descriptions_bucket(address).c_str());
}

std::optional<std::string> KnownDescriptions::of(const Connection* connection,
                                                 const Address& address,
                                                 std::uint32_t counter) const {
  if (const auto kept = known_.find(counter); kept != known_.end() && counter != 0) {
    return kept->second;
  }
  if (connection == nullptr) return std::nullopt;
  std::optional<std::string> text = description_of(*connection, address, counter);
  if (text && counter != 0) known_.emplace(counter, *text);
  return text;
}

}  // namespace telvane::nats
