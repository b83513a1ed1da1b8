// The format of a network channel's messages, written and read only here:
// the body (a header, then one or more of the codec's stream records), the
// sender's message id and every header, as text and on libnats's messages.
#pragma once

#include <nats/nats.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "../stream_stamp.hpp"
#include "address.hpp"
#include "fnv1a.hpp"
#include "handles.hpp"

namespace telvane::nats {

// A message body: the format's magic and version, then one or more of the
// codec's stream records back to back, in the order they were sent (each
// record's length field says where the next begins). Version 2 carries
// plain records; version 3 stamped ones, each with its time and its
// channel sequence, which follow on from one record to the next. Both are
// read: a stream kept from an earlier release keeps its messages. A
// version-3 body may go compressed (body_compression.hpp): expanded, it is
// read as version 3.
inline constexpr std::uint32_t kBodyMagic = 0x5654454c;  // the bytes "LETV", little-endian
inline constexpr std::uint32_t kBodyVersion = 3;
inline constexpr std::uint32_t kPlainBodyVersion = 2;
inline constexpr std::size_t kBodyHeaderBytes = 8;
// The most streams one message may carry: what a position's index can hold.
inline constexpr std::uint32_t kMaxBodyStreams = 1u << 20;

void put_body_header(std::byte* at);

// The error for a body refused: names the channel and the message's
// sequence, then the cause.
std::runtime_error corrupt_body(const Address& address, std::uint64_t sequence,
                                const std::string& cause);

// Appends the outbox's stream record to body as a stamped record with the
// channel sequence given; a plain record (an outbox of an earlier release)
// gets no time. The record is sound (the outbox checked it).
void append_record(std::vector<std::byte>& body, std::span<const std::byte> record,
                   std::uint64_t sequence);

// The stream records of a plain body (expand_body() makes one of a
// compressed body), each checked whole before any is used;
// throws std::runtime_error naming the channel and the message's sequence
// for a body that is not one or more sound stream records of a version
// read here (stamped ones numbered on from 1 in version 3). Allocates
// nothing but the list of records.
std::vector<std::span<const std::byte>> records_of_body(std::span<const std::byte> body,
                                                        const Address& address,
                                                        std::uint64_t sequence);

// A sender's message id, "%016x-BEGIN-END-%016x": its outbox's identity,
// the outbox cursors of the records it carries, and a random number drawn
// for the message and kept in the sender's log while it is in flight, so
// that a message sent again has the same id and nothing else does: not a
// later message at the same cursors (another machine with a copy of the
// outbox), nor a third party guessing the next one.
struct MessageId {
  std::uint64_t outbox = 0;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::uint64_t nonce = 0;
  bool operator==(const MessageId&) const = default;
};
std::string message_id(const MessageId& id);
// An outbox's identity as ids and messages show it: 16 hex digits.
std::string hex_identity(std::uint64_t identity);
// Nothing for an id not of that form (not a telvane message's); an id of
// an earlier release, without the random part, gives nonce 0.
std::optional<MessageId> parse_message_id(std::string_view id);

// The stamps of the first and the last stream of a sound body of this
// version, compressed or not; nothing for any other body.
struct BodyStamps {
  StreamStamp first;
  StreamStamp last;
};
std::optional<BodyStamps> stamps_of_body(std::span<const std::byte> body);
// Whether body is of an earlier release's version, whose streams carry no stamps.
bool is_plain_body(std::span<const std::byte> body);
// A decimal number above 0 (a header's value); nothing for any other text.
std::optional<std::uint64_t> parse_ordinal(std::string_view value);

// The header of a message sent again, when the server may have forgotten
// whether it stored it: the stream sequences it was sent for before, the
// last kMostSentBefore of them, in decimal, separated by commas. A reader
// that took a message of the same id and size at one of them passes the
// copy over.
inline constexpr const char* kSentBeforeHeader = "Telvane-Sent-Before";
inline constexpr std::size_t kMostSentBefore = 8;
std::string sent_before_value(std::span<const std::uint64_t> sequences);
// Nothing when the value is not of that form.
std::vector<std::uint64_t> parse_sent_before(std::string_view value);

// What a reader keeps of a message it took, to tell a copy: its id (empty
// for none) and its body's size, hashed; never 0. The size is that of the
// plain body: a copy sent again by a sender that compresses otherwise
// (another release, or compression turned off) is still told.
std::uint64_t message_fingerprint(std::string_view id, std::size_t body_bytes);

// The header JetStream keeps a message's id in.
inline constexpr const char* kIdHeader = "Nats-Msg-Id";

// A sender's message for subject: body, and the header of the sequences
// it was sent for before (none when empty). Any failure leaves message
// empty and returns its status.
natsStatus make_message(Msg& message, const std::string& subject, std::span<const std::byte> body,
                        const std::string& sent_before);

// A header's value; empty when the message has none.
std::string_view header_of(natsMsg* message, const char* name);
// The message's id; empty for none.
std::string_view id_of(natsMsg* message);
// The outbox a message came from, when its id is a sender's.
std::optional<std::uint64_t> outbox_of(natsMsg* message);
// The sequences a message sent again was sent for before; none when not told.
std::vector<std::uint64_t> sent_before_of(natsMsg* message);
// message_fingerprint() of a message.
std::uint64_t fingerprint_of(natsMsg* message);
std::span<const std::byte> body_of(natsMsg* message);
// Whether the body begins with the format's magic number.
bool has_body_magic(natsMsg* message);
// Why a message is no sender's at all (anyone who may publish on the
// channel's subject can put one there), for the line that skips it;
// null for a sender's message.
const char* not_a_senders(natsMsg* message);

// The time now, UTC, in nanoseconds since 1970.
std::int64_t now_ns();

}  // namespace telvane::nats
