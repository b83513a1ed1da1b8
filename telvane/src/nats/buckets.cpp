#include "buckets.hpp"

#include <stdexcept>

#include "classify.hpp"

namespace telvane::nats {

namespace {

// Answers of only "Error" to making the bucket, a second apart, before it
// counts as refused: longer than a cluster's first leader election.
constexpr int kBucketRefusals = 20;

}  // namespace

std::string channel_bucket(const Address& address, std::string_view suffix) {
  return address.stream() + std::string{suffix};
}

KvStore open_bucket_once(jsCtx* js, const std::string& name, std::chrono::seconds ttl, int replicas,
                         natsStatus& status) {
  kvConfig config;
  kvConfig_Init(&config);
  config.Bucket = name.c_str();
  config.History = 1;
  config.TTL = std::chrono::duration_cast<std::chrono::nanoseconds>(ttl).count();
  config.StorageType = js_FileStorage;
  config.Replicas = replicas;
  KvStore bucket;
  status = js_CreateKeyValue(out(bucket), js, &config);
  if (status == NATS_OK) return bucket;
  // A server that did not answer would keep the look waiting as long.
  const Outcome outcome = classify(Operation::bucket, status);
  if (outcome == Outcome::lost || outcome == Outcome::unanswered) return {};
  // A rival (the channel's other program, starting too) may have made it
  // between the client's look and its creation.
  if (KvStore found = find_bucket(js, name); found != nullptr) {
    status = NATS_OK;
    return found;
  }
  return {};
}

KvStore open_bucket(Connection& connection, const std::string& name, std::chrono::seconds ttl,
                    int replicas, const std::atomic<bool>* give_up) {
  // The client tells no more than "Error" for what the server answered,
  // which may be a cluster still electing its leader: tried a while.
  for (int refused = 0;;) {
    natsStatus status = NATS_OK;
    KvStore bucket = open_bucket_once(connection.js(), name, ttl, replicas, status);
    if (bucket != nullptr) {
      connection.going_on();
      return bucket;
    }
    if (!passes_by_itself(classify(Operation::bucket, status)) ||
        (status == NATS_ERR && ++refused > kBucketRefusals)) {
      throw std::runtime_error(
          connection.message("cannot set up the places of its sender and readers (bucket " + name +
                             "): " + describe(status)));
    }
    connection.wait_out("the server does not answer (" + describe(status) + ")", pause::place,
                        give_up);
  }
}

KvStore find_bucket(jsCtx* js, const std::string& name, natsStatus* status) {
  KvStore bucket;
  const natsStatus found = js_KeyValue(out(bucket), js, name.c_str());
  if (status != nullptr) *status = found;
  if (found != NATS_OK) bucket.reset();
  return bucket;
}

}  // namespace telvane::nats
