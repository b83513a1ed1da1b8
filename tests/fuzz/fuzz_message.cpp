// Arbitrary bytes as a network message's body and as its id: the reader
// checks a body whole before it trusts any record in it, so every record it
// hands out must decode within the body and the records must tile it; a
// compressed body expands to no more than its stated size, itself within
// the bound, and a sound body packs and expands back to itself; an id it
// parses must be one the sender writes back the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "codec.hpp"
#include "nats/address.hpp"
#include "nats/body_compression.hpp"
#include "nats/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const telvane::nats::Address address = telvane::nats::parse_address("nats://fuzz/x");
  const std::span<const std::byte> message{reinterpret_cast<const std::byte*>(data), size};
  std::vector<std::byte> expanded;
  std::span<const std::byte> body = message;
  std::vector<std::span<const std::byte>> records;
  try {
    body = telvane::nats::expand_body(message, expanded, address, 1);
    if (body.data() == expanded.data() && body.size() != telvane::nats::plain_body_bytes(message)) {
      std::abort();
    }
    if (body.size() > telvane::nats::kBodyHeaderBytes + telvane::nats::kMostExpandedBytes &&
        body.data() != message.data()) {
      std::abort();
    }
    records = telvane::nats::records_of_body(body, address, 1);
    if (records.empty()) std::abort();
  } catch (const std::runtime_error&) {
  }
  // Whatever the sender packs of a sound body of the version it writes, a
  // reader expands back to it.
  if (!records.empty() && telvane::codec::type_at(body.data()) == telvane::nats::kBodyVersion) {
    telvane::nats::BodyPacker packer{telvane::nats::Compression::lz4};
    const std::vector<std::byte> plain{body.begin(), body.end()};
    const std::span<const std::byte> packed = packer.pack(plain);
    std::vector<std::byte> again;
    const std::span<const std::byte> back = telvane::nats::expand_body(packed, again, address, 1);
    if (!std::equal(back.begin(), back.end(), plain.begin(), plain.end())) std::abort();
  }
  // What a sound body hands out decodes: a record refused now would stop
  // a reader after it returned the streams before it.
  const std::byte* at = body.data() + telvane::nats::kBodyHeaderBytes;
  Stream stream;
  for (const auto record : records) {
    if (record.data() != at) std::abort();
    try {
      telvane::codec::decode_into(record, stream);
    } catch (const telvane::codec::CorruptRecord&) {
      std::abort();
    }
    at += record.size();
  }
  if (!records.empty() && at != body.data() + body.size()) std::abort();

  const std::string_view text{reinterpret_cast<const char*>(data), size};
  if (const auto id = telvane::nats::parse_message_id(text)) {
    if (telvane::nats::parse_message_id(telvane::nats::message_id(*id)) != id) std::abort();
  }
  if (const auto ordinal = telvane::nats::parse_ordinal(text); ordinal == 0u) std::abort();
  return 0;
}
