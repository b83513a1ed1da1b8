/*
 * Keeps the channel's count mark as one text value, under the key "count", in a key-value bucket
 * named from the address with "_C". count_mark_text and parse_count_mark turn a mark into that
 * text and back. put_count_mark opens or makes the bucket and writes the mark. get_count_mark only
 * finds an existing bucket and reads and parses the value. remove_count_marks deletes the whole
 * bucket.
 */
#include "count_mark.hpp"

#include <nats/nats.h>

#include <chrono>

#include "buckets.hpp"
#include "handles.hpp"
#include "message.hpp"
#include "numbers.hpp"

namespace telvane::nats {

namespace {

constexpr const char* kKey = "count";

std::string count_bucket(const Address& address) { return channel_bucket(address, "_C"); }

// The text after `name=` up to the next space, when text goes on so at `at`.
std::optional<std::string_view> field(std::string_view text, std::size_t& at,
                                      std::string_view name) {
  // Matches only when `name=` starts exactly at `at`, so the fields must come in a fixed order:
  // "stream=... sequence=7 count=3" parses, while a swapped or missing field does not.
  if (text.substr(at, name.size()) != name || text.substr(at + name.size(), 1) != "=") {
    return std::nullopt;
  }
  const std::size_t begin = at + name.size() + 1;
  const std::size_t space = text.find(' ', begin);
  // Moves `at` past the single space, or to the end, so the next field is read from there.
  at = space == std::string_view::npos ? text.size() : space + 1;
  return text.substr(begin, space == std::string_view::npos ? space : space - begin);
}

}  // namespace

std::string count_mark_text(const CountMark& mark) {
  return "stream=" + hex_identity(mark.stream) + " sequence=" + std::to_string(mark.sequence) +
         " count=" + std::to_string(mark.count);
}

std::optional<CountMark> parse_count_mark(std::string_view text) {
  std::size_t at = 0;
  const auto stream = field(text, at, "stream");
  const auto sequence = field(text, at, "sequence");
  const auto count = field(text, at, "count");
  // The stream identity must be exactly 16 hex digits, and nothing may follow the count field.
  if (!stream || !sequence || !count || at != text.size() || stream->size() != 16) {
    return std::nullopt;
  }
  const auto identity = parse_number<std::uint64_t>(*stream, 16);
  const auto at_sequence = parse_ordinal(*sequence);
  const auto last = parse_ordinal(*count);
  if (!identity || !at_sequence || !last) return std::nullopt;
  return CountMark{*identity, *at_sequence, *last};
}

void put_count_mark(Connection& connection, const Address& address, const CountMark& mark) {
  natsStatus status = NATS_OK;
  const KvStore bucket = open_bucket_once(connection.js(), count_bucket(address),
                                          std::chrono::seconds{0}, address.replicas, status);
  // Best effort: a bucket that cannot be opened or made leaves the earlier mark, and the status is
  // not reported.
  if (bucket == nullptr) return;
  std::uint64_t revision = 0;
  kvStore_PutString(&revision, bucket.get(), kKey, count_mark_text(mark).c_str());
}

std::optional<CountMark> get_count_mark(Connection& connection, const Address& address) {
  const KvStore bucket = find_bucket(connection.js(), count_bucket(address));
  if (bucket == nullptr) return std::nullopt;
  KvEntry entry;
  if (kvStore_Get(out(entry), bucket.get(), kKey) != NATS_OK) return std::nullopt;
  const char* value = kvEntry_ValueString(entry.get());
  return value == nullptr ? std::nullopt : parse_count_mark(value);
}

bool remove_count_marks(Connection& connection, const Address& address) {
  const natsStatus status = js_DeleteKeyValue(connection.js(), count_bucket(address).c_str());
  // A bucket that is already gone counts as removed, so removing twice still returns true.
  return status == NATS_OK || status == NATS_NOT_FOUND;
}

}  // namespace telvane::nats
