/*
 * Writes and reads the channel's message format: body headers, stamped records built from an
 * outbox's records, the checked walk over a body's records, message ids, the sent-before header,
 * fingerprints, and accessors on libnats messages. Reading goes through records_of_body, which
 * checks the body header with body_header_fault, each record with codec::check and, in a version-3
 * body, the numbering with check_numbered. stamps_of_body expands a body first and then reuses
 * that walk. The id and sent-before parsers return nothing, never part of a value, when any piece
 * fails.
 */
#include "message.hpp"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

#include "../codec.hpp"
#include "../seam.hpp"
#include "body_compression.hpp"
#include "numbers.hpp"

namespace telvane::nats {

void put_body_header(std::byte* at) { codec::put_header(at, kBodyMagic, kBodyVersion); }

std::runtime_error corrupt_body(const Address& address, std::uint64_t sequence,
                                const std::string& cause) {
  return std::runtime_error(channel_message(
      address.shown,
      "corrupt record at stream sequence " + std::to_string(sequence) + ": " + cause));
}

// The new record starts at the body's old end, so its offset is taken before anything is appended.
void append_record(std::vector<std::byte>& body, std::span<const std::byte> record,
                   std::uint64_t sequence) {
  const std::size_t at = body.size();
  // A stamped record is copied as it is and only its sequence field is overwritten. Its time and
  // other stamp fields are kept.
  if (codec::type_at(record.data()) == codec::kStampedStreamType) {
    body.insert(body.end(), record.begin(), record.end());
    codec::detail::store(body.data() + at + codec::kSequenceOffset, sequence);
    return;
  }
  // A plain record is decoded and encoded again as a stamped one. Its values are read one by one
  // out of the record's bytes into a vector that the StreamView can point at.
  const codec::Fields fields = codec::fields_of(record);
  std::vector<double> values(fields.count);
  for (std::uint32_t i = 0; i < fields.count; ++i) {
    values[i] = codec::detail::load<double>(fields.values + i * sizeof(double));
  }
  const StreamView stream{
      .id = fields.id, .text = fields.text, .value = fields.value, .data = values};
  // The body is first grown by the exact stamped length, and the record is then encoded into that
  // space.
  body.resize(at + codec::stamped_record_length(fields.count, fields.text.size()));
  codec::encode_stamped(stream, {sequence, kNoTime, 0}, body.data() + at);
}

namespace {

// What is wrong with the body's header, if anything.
std::optional<std::string> body_header_fault(std::span<const std::byte> body) {
  // Too short to hold the magic and version, so nothing more can be read.
  if (body.size() < kBodyHeaderBytes)
    return "a message of " + std::to_string(body.size()) + " bytes is too short";
  // The body header has the record header's shape: magic, then version.
  const std::uint32_t magic = codec::length_at(body.data());
  const std::uint32_t version = codec::type_at(body.data());
  if (magic != kBodyMagic) return "not a telvane message (wrong magic number)";
  // A compressed body comes here only expanded: as it is, its records are
  // not where a plain body's are.
  if (version == kCompressedBodyVersion) return "a compressed message read without expanding it";
  // Only versions 3 and 2 get past here. Any other version is refused.
  if (version != kBodyVersion && version != kPlainBodyVersion) {
    return "format version " + std::to_string(version) + ", this library reads version " +
           std::to_string(kCompressedBodyVersion);
  }
  return std::nullopt;
}

// A record of a stamped body: stamped, and numbered one on from the record
// before it (`previous`, kNoSequence for the first, which may have any
// number from 1), so that a reader's count of what it missed never rests
// on a damaged number. Returns its number. Read per stream: no text is
// made unless it fails.
template <class Corrupt>
std::uint64_t check_numbered(std::span<const std::byte> record, std::size_t index,
                             std::uint64_t previous, const Corrupt& corrupt) {
  // Builds the stream's one-based name only when an error is thrown, so a sound record makes no
  // string.
  const auto which = [&] { return "stream " + std::to_string(index + 1); };
  if (codec::type_at(record.data()) != codec::kStampedStreamType) {
    throw corrupt(which() + " carries no sequence");
  }
  const std::uint64_t sequence =
      codec::detail::load<std::uint64_t>(record.data() + codec::kSequenceOffset);
  // Never 0: after a damaged UINT64_MAX, 0 would follow on and pass anything.
  const bool follows =
      sequence != kNoSequence && (previous == kNoSequence || sequence - 1 == previous);
  if (!follows) {
    throw corrupt(which() + " has sequence " + std::to_string(sequence) + " out of turn");
  }
  return sequence;
}

}  // namespace

std::vector<std::span<const std::byte>> records_of_body(std::span<const std::byte> body,
                                                        const Address& address,
                                                        std::uint64_t sequence) {
  const auto corrupt = [&](const std::string& cause) {
    return corrupt_body(address, sequence, cause);
  };
  // The header is checked before its version is read, so version is one of the two plain versions.
  if (const std::optional<std::string> cause = body_header_fault(body)) throw corrupt(*cause);
  const std::uint32_t version = codec::type_at(body.data());
  std::vector<std::span<const std::byte>> records;
  std::uint64_t previous = kNoSequence;
  std::span<const std::byte> rest = body.subspan(kBodyHeaderBytes);
  // A header with no records after it is refused, so a returned list always has a front and a
  // back.
  if (rest.empty()) throw corrupt("a message that holds no stream");
  while (!rest.empty()) {
    // Checked before the next record is parsed, so at most kMaxBodyStreams records are ever
    // collected.
    if (records.size() == kMaxBodyStreams) {
      throw corrupt("a message of more than " + std::to_string(kMaxBodyStreams) + " streams");
    }
    // With fewer bytes left than a record header, the length counts as 0 and the next check
    // refuses it. The record's own length field is never read past the body.
    const std::uint32_t length =
        rest.size() < codec::kRecordHeaderBytes ? 0 : codec::length_at(rest.data());
    if (length < codec::kRecordHeaderBytes || length > rest.size()) {
      throw corrupt("stream " + std::to_string(records.size() + 1) + " runs past the message");
    }
    const std::span<const std::byte> record = rest.first(length);
    // The codec's own error is turned into the channel's error, with the stream's position added.
    try {
      codec::check(record);
    } catch (const codec::CorruptRecord& error) {
      throw corrupt("stream " + std::to_string(records.size() + 1) + ": " + error.what());
    }
    // Version-2 records carry no sequence, so only version 3 gets the numbering check.
    if (version == kBodyVersion) {
      previous = check_numbered(record, records.size(), previous, corrupt);
    }
    records.push_back(record);
    rest = rest.subspan(length);
  }
  return records;
}

namespace {

// Exactly 16 lowercase hex digits, as hex_identity() writes them.
std::optional<std::uint64_t> parse_hex(std::string_view text) {
  // Only the uppercase hex letters are refused here. The length check follows on the same line,
  // and any other stray character is left to parse_number.
  const bool lowercase =
      std::none_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'F'; });
  if (text.size() != 16 || !lowercase) return std::nullopt;
  return parse_number<std::uint64_t>(text, 16);
}

// At most 19 digits: always within 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.size() > 19) return std::nullopt;
  return parse_number<std::uint64_t>(text);
}

}  // namespace

std::string hex_identity(std::uint64_t identity) {
  char text[17];
  // Zero-padded to 16 lowercase digits, plus the terminator, which fills the 17-byte buffer
  // exactly.
  std::snprintf(text, sizeof text, "%016" PRIx64, identity);
  return text;
}

std::string message_id(const MessageId& id) {
  return hex_identity(id.outbox) + "-" + std::to_string(id.begin) + "-" + std::to_string(id.end) +
         "-" + hex_identity(id.nonce);
}

std::optional<MessageId> parse_message_id(std::string_view id) {
  // "OUTBOX-BEGIN-END[-NONCE]": split at the dashes.
  std::string_view parts[4];
  std::size_t count = 0;
  // Collects up to four parts. When a dash follows the fourth part there is a fifth, and the id is
  // refused.
  for (std::size_t at = 0; count < 4;) {
    const std::size_t dash = id.find('-', at);
    parts[count++] = id.substr(at, dash == std::string_view::npos ? dash : dash - at);
    if (dash == std::string_view::npos) break;
    at = dash + 1;
    if (count == 4) return std::nullopt;  // more parts than an id has
  }
  // Fewer than three parts cannot hold outbox, begin and end.
  if (count < 3) return std::nullopt;
  const std::optional<std::uint64_t> outbox = parse_hex(parts[0]);
  const std::optional<std::uint64_t> begin = parse_decimal(parts[1]);
  const std::optional<std::uint64_t> end = parse_decimal(parts[2]);
  // A three-part id is from an earlier release and gets nonce 0.
  const std::optional<std::uint64_t> nonce = count == 4 ? parse_hex(parts[3]) : 0;
  if (!outbox || !begin || !end || !nonce) return std::nullopt;
  return MessageId{*outbox, *begin, *end, *nonce};
}

std::optional<BodyStamps> stamps_of_body(std::span<const std::byte> body) {
  try {
    std::vector<std::byte> expanded;
    // The address and sequence are empty because any error thrown for the body is caught below and
    // becomes nothing.
    const std::span<const std::byte> plain = expand_body(body, expanded, Address{}, 0);
    // A body that is plain after expanding (version 2) has no stamps.
    if (plain.size() < kBodyHeaderBytes || codec::type_at(plain.data()) != kBodyVersion) {
      return std::nullopt;
    }
    const std::vector<std::span<const std::byte>> records = records_of_body(plain, Address{}, 0);
    // records_of_body never returns an empty list, so front() and back() are always valid.
    return BodyStamps{codec::fields_of(records.front()).stamp,
                      codec::fields_of(records.back()).stamp};
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

bool is_plain_body(std::span<const std::byte> body) {
  // The first word of the header holds the magic and the second the version, read with the codec's
  // length and type readers.
  return body.size() >= kBodyHeaderBytes && codec::length_at(body.data()) == kBodyMagic &&
         codec::type_at(body.data()) == kPlainBodyVersion;
}

std::optional<std::uint64_t> parse_ordinal(std::string_view value) {
  const std::optional<std::uint64_t> ordinal = parse_decimal(value);
  // parse_decimal's nothing passes through unchanged, and a parsed 0 is turned into nothing.
  if (ordinal == 0) return std::nullopt;
  return ordinal;
}

std::string sent_before_value(std::span<const std::uint64_t> sequences) {
  // Keeps only the newest kMostSentBefore. For example, 10 sequences give from = 2, so the last 8
  // are written.
  const std::size_t from =
      sequences.size() > kMostSentBefore ? sequences.size() - kMostSentBefore : 0;
  std::string value;
  for (const std::uint64_t sequence : sequences.subspan(from)) {
    if (!value.empty()) value += ',';
    value += std::to_string(sequence);
  }
  return value;
}

std::vector<std::uint64_t> parse_sent_before(std::string_view value) {
  std::vector<std::uint64_t> sequences;
  for (std::size_t at = 0;;) {
    const std::size_t comma = value.find(',', at);
    const std::optional<std::uint64_t> sequence =
        parse_ordinal(value.substr(at, comma == std::string_view::npos ? comma : comma - at));
    // A part that is not an ordinal, or a ninth part, throws the whole list away rather than
    // keeping part of it.
    if (!sequence || sequences.size() == kMostSentBefore) return {};
    sequences.push_back(*sequence);
    if (comma == std::string_view::npos) return sequences;
    at = comma + 1;
  }
}

std::uint64_t message_fingerprint(std::string_view id, std::size_t body_bytes) {
  // The id is hashed first and the body size is mixed in after it. nonzero keeps 0 free, so 0 can
  // mean no fingerprint.
  return nonzero(fnv1a_word(body_bytes, fnv1a(id)));
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

natsStatus make_message(Msg& message, const std::string& subject, std::span<const std::byte> body,
                        const std::string& sent_before) {
  // The message has no reply subject. The body bytes are handed over with the length narrowed to
  // int.
  natsStatus status =
      natsMsg_Create(out(message), subject.c_str(), nullptr,
                     reinterpret_cast<const char*>(body.data()), static_cast<int>(body.size()));
  // The header is set only when there is a value, and only on a message that was made.
  if (status == NATS_OK && !sent_before.empty()) {
    status = natsMsgHeader_Set(message.get(), kSentBeforeHeader, sent_before.c_str());
  }
  // On any failure the message is released, so the caller never holds one that is half made.
  if (status != NATS_OK) message.reset();
  return status;
}

std::string_view header_of(natsMsg* message, const char* name) {
  const char* value = nullptr;
  // A failed lookup and a null value both give an empty view.
  if (natsMsgHeader_Get(message, name, &value) != NATS_OK || value == nullptr) return {};
  return value;
}

std::string_view id_of(natsMsg* message) { return header_of(message, kIdHeader); }

std::optional<std::uint64_t> outbox_of(natsMsg* message) {
  const std::optional<MessageId> parsed = parse_message_id(id_of(message));
  if (!parsed) return std::nullopt;
  return parsed->outbox;
}

std::vector<std::uint64_t> sent_before_of(natsMsg* message) {
  return parse_sent_before(header_of(message, kSentBeforeHeader));
}

std::uint64_t fingerprint_of(natsMsg* message) {
  return message_fingerprint(id_of(message), plain_body_bytes(body_of(message)));
}

std::span<const std::byte> body_of(natsMsg* message) {
  const int length = natsMsg_GetDataLength(message);
  // A zero or negative length gives an empty span.
  return {reinterpret_cast<const std::byte*>(natsMsg_GetData(message)),
          length > 0 ? static_cast<std::size_t>(length) : 0};
}

bool has_body_magic(natsMsg* message) {
  const std::span<const std::byte> body = body_of(message);
  // Only the first four bytes are compared, so any version, compressed or not, passes.
  return body.size() >= sizeof kBodyMagic && codec::length_at(body.data()) == kBodyMagic;
}

const char* not_a_senders(natsMsg* message) {
  // The id is checked before the magic, so a message that fails both is reported as having no id.
  if (!outbox_of(message)) return "no telvane message id";
  if (!has_body_magic(message)) return "wrong magic number";
  return nullptr;
}

}  // namespace telvane::nats
