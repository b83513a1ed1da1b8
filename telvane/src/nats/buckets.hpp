// The channel's key-value buckets (its places, its registry of readers):
// made when missing, found when there, by one opener.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "address.hpp"

#include "connection.hpp"
#include "handles.hpp"

namespace telvane::nats {

// The name of the channel's bucket that ends in suffix ("_R" its
// registry, "_C" its count mark, "_D" its descriptions).
std::string channel_bucket(const Address& address, std::string_view suffix);

// One try: makes the bucket (history 1; entries expire ttl after their
// last write, 0: never), or finds it when a rival made it meanwhile or it
// is there already; nullptr, with the cause in status, when neither.
KvStore open_bucket_once(jsCtx* js, const std::string& name, std::chrono::seconds ttl, int replicas,
                         natsStatus& status);

// As open_bucket_once, trying again while the server does not answer,
// unless give_up is set (then throws Connection::GivenUp); throws a
// "telvane:" line when the server refuses it.
KvStore open_bucket(Connection& connection, const std::string& name, std::chrono::seconds ttl,
                    int replicas, const std::atomic<bool>* give_up = nullptr);

// The bucket called name when it is there; nullptr, with the cause in
// status, otherwise.
KvStore find_bucket(jsCtx* js, const std::string& name, natsStatus* status = nullptr);

}  // namespace telvane::nats
