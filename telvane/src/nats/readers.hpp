// The registered readers of a network channel, and the purges that free
// what all of them took.
//
// A reader is registered by its durable consumer on the channel's stream.
// The server keeps the consumer with the stream (it goes when the stream
// goes, so it never describes another), and the consumer's acknowledgement
// floor is the reader's place, kept in step with every acknowledgement. A
// reader's consumer has two names, its two slots: when the reader makes its
// consumer again (at every start), it makes the new one in the other slot
// before it deletes the old, so a reader is never without one and a purge
// that counts the readers meanwhile never passes it over.
//
// Messages leave the stream only by purges below the lowest floor of the
// registered readers, in batches; with none registered nothing is purged.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "address.hpp"
#include "connection.hpp"

namespace telvane::nats {

inline constexpr std::size_t kMostReaders = 16;
inline constexpr std::size_t kMostReaderNameBytes = 32;

// The consumer of the reader called `reader` ("" for the default one) in
// slot 0 or 1. The default reader's slot 0 is the name earlier releases gave
// their one reader's consumer.
std::string consumer_name(std::string_view reader, int slot);

// The reader whose consumer this is, and the slot; nullopt for a consumer
// that is no reader's (someone else's on the same stream).
struct ConsumerOf {
  std::string reader;
  int slot = 0;
};
std::optional<ConsumerOf> reader_of_consumer(std::string_view consumer);

struct RegisteredReader {
  std::string name;                // "" for the default reader
  std::uint64_t floor = 0;         // the last stream sequence it took, all before it too
  std::int64_t last_taken_ns = 0;  // UTC, when its floor last moved; 0 when never
};

// Every registered reader, by name; nullopt when the server does not
// answer (or has no such stream).
// Each request waits for its answer at most `wait` (0: the connection's
// own bound).
std::optional<std::vector<RegisteredReader>> registered_readers(
    const Connection& connection, const Address& address,
    std::chrono::milliseconds wait = std::chrono::milliseconds{0});

// The registered reader furthest behind; nullopt when none is registered.
std::optional<RegisteredReader> slowest_of(const std::vector<RegisteredReader>& readers);

// The reader that holds the others back, as a full stream's wait names it.
struct Slowest {
  RegisteredReader reader;
  std::uint64_t behind = 0;  // messages stored after its floor
  std::size_t readers = 0;   // registered in all
  // "the reader" for the default one alone; else "reader 'x', 12 messages
  // behind" (or "the default reader, 12 messages behind").
  std::string shown() const;
};

struct Freed {
  Slowest slowest;
  std::vector<RegisteredReader> readers;
  // The floor of the reader called name, 0 when it is not registered.
  std::uint64_t floor_of(std::string_view name) const;
};

// Purges the messages below the lowest floor of the registered readers, no
// further than the stream's last message; returns the readers as counted,
// or nullopt when none is registered, the stream is a work queue (which
// frees what its reader acknowledges by itself) or the server does not
// answer.
std::optional<Freed> free_taken(const Connection& connection, const Address& address,
                                std::chrono::milliseconds wait = std::chrono::milliseconds{0});

}  // namespace telvane::nats
