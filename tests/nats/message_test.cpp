// The network channel's message format without a server: the sender's
// message id, its headers and the body a reader checks before it trusts
// anything in it.
#include <nats/nats.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec.hpp"
#include "nats/address.hpp"
#include "nats/body_compression.hpp"
#include "nats/message.hpp"

namespace telvane {
namespace {

constexpr const char* kOutbox = "0123456789abcdef";
constexpr const char* kNonce = "fedcba9876543210";

TEST(MessageId, ParsesOnlyTheSendersForm) {
  const std::string outbox = kOutbox;
  const std::string nonce = kNonce;
  const struct {
    std::string id;
    std::optional<nats::MessageId> parsed;
  } cases[] = {
      // An earlier release's ids have no random part.
      {outbox + "-0-40", nats::MessageId{0x0123456789abcdef, 0, 40, 0}},
      {outbox + "-8-96-" + nonce, nats::MessageId{0x0123456789abcdef, 8, 96, 0xfedcba9876543210}},
      {outbox + "-9999999999999999999-1-" + nonce,
       nats::MessageId{0x0123456789abcdef, 9999999999999999999u, 1, 0xfedcba9876543210}},
      // Twenty digits may not fit 64 bits: refused, even when they would.
      {outbox + "-18446744073709551615-1-" + nonce, std::nullopt},
      {outbox + "-1-10000000000000000000", std::nullopt},
      {"0123456789ABCDEF-0-40", std::nullopt},
      {outbox + "-0-40-FEDCBA9876543210", std::nullopt},
      {"0123456789abcdeg-0-40", std::nullopt},
      {"123456789abcdef-0-40", std::nullopt},
      {outbox + "0-0-40", std::nullopt},
      {outbox + "-0-40-" + nonce + "0", std::nullopt},
      {outbox + "-0-4x", std::nullopt},
      {outbox + "-+1-40", std::nullopt},
      {outbox + "-0-40-" + nonce + "-1", std::nullopt},
      {outbox + "-0-40-" + nonce + "-", std::nullopt},
      {outbox + "-0-40-", std::nullopt},
      {outbox + "--40", std::nullopt},
      {outbox + "-0-", std::nullopt},
      {outbox + "-0", std::nullopt},
      {outbox, std::nullopt},
      {"-0-40", std::nullopt},
      {"", std::nullopt},
      {"someone else's id", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nats::parse_message_id(c.id), c.parsed) << c.id;
  }
}

TEST(MessageId, WhatTheSenderWritesParsesBack) {
  const nats::MessageId ids[] = {
      {1, 0, 40, 1},
      {0xffffffffffffffff, 123456789, 987654321, 0},
      {0x00000000000000ab, 9999999999999999998u, 9999999999999999999u, 0xffffffffffffffff},
  };
  for (const nats::MessageId& id : ids) {
    const std::string written = nats::message_id(id);
    EXPECT_EQ(nats::parse_message_id(written), id) << written;
  }
  EXPECT_EQ(nats::message_id({0xab, 8, 96, 0x10}), "00000000000000ab-8-96-0000000000000010");
}

TEST(MessageId, AHeadersNumberIsADecimalAboveZero) {
  const struct {
    const char* value;
    std::optional<std::uint64_t> ordinal;
  } cases[] = {
      {"1", 1},
      {"42", 42},
      {"0000000000000000007", 7},
      {"9999999999999999999", 9999999999999999999u},
      {"0", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"12a", std::nullopt},
      {" 12", std::nullopt},
      {"18446744073709551615", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nats::parse_ordinal(c.value), c.ordinal) << '"' << c.value << '"';
  }
}

TEST(MessageId, SentBeforeHeaderListsTheLastSequences) {
  const struct {
    std::vector<std::uint64_t> written;
    std::string value;
  } round_trips[] = {
      {{7}, "7"},
      {{3, 9, 12}, "3,9,12"},
      // Only the last of a long history.
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}, "11,12,13,14,15,16,17,18"},
  };
  for (const auto& c : round_trips) {
    EXPECT_EQ(nats::sent_before_value(c.written), c.value);
    const std::size_t kept = std::min(c.written.size(), nats::kMostSentBefore);
    EXPECT_EQ(nats::parse_sent_before(c.value),
              std::vector<std::uint64_t>(c.written.end() - static_cast<std::ptrdiff_t>(kept),
                                         c.written.end()));
  }
  // A third party's header marks nothing.
  for (const char* value : {"", ",", "1,", ",1", "1,,2", "0", "1;2", "1, 2", "x",
                            "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17"}) {
    EXPECT_TRUE(nats::parse_sent_before(value).empty()) << '"' << value << '"';
  }
}

// A stamped record of one stream with that channel sequence (and id),
// `count` values and `text`.
std::string record(std::uint64_t sequence, std::uint32_t count = 3,
                   const std::string& text = "abc") {
  const std::vector<double> values(count, 1.5);
  std::string bytes(codec::stamped_record_length(count, text.size()), '\0');
  codec::encode_stamped({static_cast<std::int32_t>(sequence), text, 0.25, values},
                        {sequence, 1'700'000'000'000'000'000, 0},
                        reinterpret_cast<std::byte*>(bytes.data()));
  return bytes;
}

// A plain record, as an earlier release's sender sent it.
std::string plain_record(std::int32_t id, std::uint32_t count = 3,
                         const std::string& text = "abc") {
  const std::vector<double> values(count, 1.5);
  std::vector<std::byte> bytes(codec::record_length(count, text.size()));
  codec::encode({id, text, 0.25, values}, bytes.data());
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string header() {
  std::string bytes(nats::kBodyHeaderBytes, '\0');
  nats::put_body_header(reinterpret_cast<std::byte*>(bytes.data()));
  return bytes;
}

std::span<const std::byte> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

// The record with the 32-bit field at offset set to value.
std::string with(std::string bytes, std::size_t offset, std::uint32_t value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
  return bytes;
}

std::vector<std::span<const std::byte>> records_of(const std::string& body) {
  static const nats::Address address = nats::parse_address("nats://localhost/lab");
  return nats::records_of_body({reinterpret_cast<const std::byte*>(body.data()), body.size()},
                               address, 17);
}

// A message as the sender builds it and a reader reads it, on libnats's
// own message: each header read back, and a message that lacks one (a
// third party's, an earlier release's) read as telling nothing.
// libnats keeps its messages' memory only once opened, as a connection opens it.
class MessageOnTheWire : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(nats_Open(-1), NATS_OK); }
};

TEST_F(MessageOnTheWire, WhatTheSenderBuildsTheReaderReads) {
  const std::string id = std::string{kOutbox} + "-8-96-" + kNonce;
  const std::vector<std::byte> body(40, std::byte{7});
  const struct {
    const char* what;
    std::string sent_before;
    std::string id;
    std::optional<std::uint64_t> outbox;
    std::vector<std::uint64_t> sequences;
  } cases[] = {
      {"the first sending", "", id, 0x0123456789abcdef, {}},
      {"sent again", "5,9", id, 0x0123456789abcdef, {5, 9}},
      {"no sender's id", "", "hello", std::nullopt, {}},
      {"no id at all", "", "", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nats::Msg message;
    ASSERT_EQ(nats::make_message(message, "telvane.x", body, c.sent_before), NATS_OK);
    if (!c.id.empty()) {
      ASSERT_EQ(natsMsgHeader_Set(message.get(), nats::kIdHeader, c.id.c_str()), NATS_OK);
    }
    EXPECT_EQ(nats::id_of(message.get()), c.id);
    EXPECT_EQ(nats::outbox_of(message.get()), c.outbox);
    EXPECT_EQ(nats::sent_before_of(message.get()), c.sequences);
    EXPECT_EQ(nats::body_of(message.get()).size(), body.size());
    // What tells a copy: the id and the body's size, as the reader keeps them.
    EXPECT_EQ(nats::fingerprint_of(message.get()), nats::message_fingerprint(c.id, body.size()));
    EXPECT_FALSE(nats::has_body_magic(message.get()));
  }
}

TEST_F(MessageOnTheWire, OnlyABodyThatBeginsWithTheMagicNumberIsOne) {
  std::vector<std::byte> body(nats::kBodyHeaderBytes);
  nats::put_body_header(body.data());
  nats::Msg message;
  ASSERT_EQ(nats::make_message(message, "telvane.x", body, ""), NATS_OK);
  EXPECT_TRUE(nats::has_body_magic(message.get()));
  // Shorter than the magic number: not read past its end.
  ASSERT_EQ(nats::make_message(message, "telvane.x", std::span{body}.first(3), ""), NATS_OK);
  EXPECT_FALSE(nats::has_body_magic(message.get()));
}

TEST(MessageBody, SoundBodiesGiveTheirStreamsInOrder) {
  const struct {
    const char* what;
    std::vector<std::string> records;
  } cases[] = {
      {"one stream", {record(1)}},
      {"one stream without values or text", {record(5, 0, "")}},
      {"several streams of several sizes", {record(1), record(2, 0, ""), record(3, 100, "xyz")}},
  };
  for (const auto& c : cases) {
    std::string body = header();
    for (const std::string& one : c.records) body += one;
    const auto found = records_of(body);
    ASSERT_EQ(found.size(), c.records.size()) << c.what;
    // Each is the record where it lies in the body, not a copy.
    std::size_t at = nats::kBodyHeaderBytes;
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].data(), reinterpret_cast<const std::byte*>(body.data()) + at)
          << c.what << ", stream " << i + 1;
      EXPECT_EQ(found[i].size(), c.records[i].size()) << c.what << ", stream " << i + 1;
      at += c.records[i].size();
    }
  }
}

TEST(MessageBody, EachKindOfDamageIsRefusedWholeWithItsCause) {
  const std::string sound = header() + record(1);
  const std::size_t second = sound.size();
  const struct {
    const char* what;
    std::string body;
    const char* cause;
  } cases[] = {
      {"empty", "", "a message of 0 bytes is too short"},
      {"shorter than its header", header().substr(0, 7), "a message of 7 bytes is too short"},
      {"another magic", with(sound, 0, 0x12345678), "not a telvane message (wrong magic number)"},
      // A reader stops at a version it does not read, as one of the earlier
      // release (which read up to 3) stops at a compressed body.
      {"the first version", with(sound, 4, 1), "format version 1, this library reads version 4"},
      {"a later version", with(sound, 4, 5), "format version 5, this library reads version 4"},
      {"a compressed body not expanded", with(sound, 4, nats::kCompressedBodyVersion),
       "a compressed message read without expanding it"},
      {"only a header", header(), "a message that holds no stream"},
      {"a record's header cut short", sound + record(2).substr(0, 5),
       "stream 2 runs past the message"},
      {"a record cut short", sound + record(2).substr(0, 40), "stream 2 runs past the message"},
      {"a length shorter than a record's header", sound + with(record(2), 0, 4),
       "stream 2 runs past the message"},
      {"a length past the body", with(sound, nats::kBodyHeaderBytes, 0x7ffffff8),
       "stream 1 runs past the message"},
      {"another record type", sound + with(record(2), codec::kTypeOffset, 77),
       "stream 2: unknown record type 77"},
      {"a length that is not the record's", with(sound + record(2), second, 60),
       "stream 2: 3 values and 3 text bytes do not fit its length of 60 bytes"},
      {"too many values", with(sound, nats::kBodyHeaderBytes + codec::kCountOffset, 0xfffffff0),
       "stream 1: 4294967280 values and 3 text bytes do not fit its length of 75 bytes"},
      {"too much text", with(sound, nats::kBodyHeaderBytes + codec::kTextLengthOffset, 0xffffffff),
       "stream 1: 3 values and 4294967295 text bytes do not fit its length of 75 bytes"},
      // A reader counts what it missed by these: a damaged one never passes.
      {"a plain record in a numbered body", sound + plain_record(2),
       "stream 2 carries no sequence"},
      {"a sequence that skips", sound + record(3), "stream 2 has sequence 3 out of turn"},
      {"a sequence that repeats", sound + record(1), "stream 2 has sequence 1 out of turn"},
      {"no sequence at all", header() + record(0), "stream 1 has sequence 0 out of turn"},
      {"a count that wraps", header() + record(UINT64_MAX) + record(0),
       "stream 2 has sequence 0 out of turn"},
  };
  for (const auto& c : cases) {
    try {
      records_of(c.body);
      ADD_FAILURE() << c.what << ": taken";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string{error.what()},
                std::string{"telvane: channel nats://localhost/lab: corrupt record at stream "
                            "sequence 17: "} +
                    c.cause)
          << c.what;
    }
  }
}

TEST(MessageBody, HoldsAsManyStreamsAsAPositionCounts) {
  const std::string one = record(1, 0, "");
  std::string body = header();
  body.reserve(body.size() + (std::size_t{nats::kMaxBodyStreams} + 1) * one.size());
  for (std::uint32_t i = 0; i < nats::kMaxBodyStreams; ++i) body += record(i + 1, 0, "");
  EXPECT_EQ(records_of(body).size(), nats::kMaxBodyStreams);
  body += record(nats::kMaxBodyStreams + 1, 0, "");
  EXPECT_THROW(records_of(body), std::runtime_error);
}

// A stream of an earlier release keeps its messages: plain records behind
// version 2, read as before, carrying no stamp.
TEST(MessageBody, AnEarlierReleasesBodyIsReadWithoutStamps) {
  std::string body = with(header(), 4, nats::kPlainBodyVersion);
  body += plain_record(7) + plain_record(8, 0, "");
  const auto found = records_of(body);
  ASSERT_EQ(found.size(), 2u);
  const codec::Fields first = codec::fields_of(found[0]);
  EXPECT_EQ(first.id, 7);
  EXPECT_EQ(first.stamp.sequence, kNoSequence);
  EXPECT_EQ(first.stamp.time, kNoTime);
  EXPECT_FALSE(nats::stamps_of_body(bytes_of(body)).has_value());
  EXPECT_TRUE(nats::is_plain_body(bytes_of(body)));
  EXPECT_FALSE(nats::is_plain_body(bytes_of(header() + record(1))));
}

// What the forwarder gathers: the outbox's record, numbered in the
// channel's count; its stream and its time unchanged, and an earlier
// release's plain record numbered with no time.
TEST(MessageBody, GatheredRecordsCarryTheChannelsCount) {
  std::vector<std::byte> body(nats::kBodyHeaderBytes);
  nats::put_body_header(body.data());
  const std::string stamped = record(3, 2, "hi");  // the outbox's own count: 3
  nats::append_record(body, bytes_of(stamped), 41);
  nats::append_record(body, bytes_of(plain_record(-9, 4, "")), 42);
  const std::string text{reinterpret_cast<const char*>(body.data()), body.size()};
  const auto found = records_of(text);
  ASSERT_EQ(found.size(), 2u);
  const struct {
    std::int32_t id;
    std::uint32_t count;
    std::string_view text;
    std::uint64_t sequence;
    std::int64_t time;
  } expected[] = {{3, 2, "hi", 41, 1'700'000'000'000'000'000}, {-9, 4, "", 42, kNoTime}};
  for (std::size_t i = 0; i < found.size(); ++i) {
    const codec::Fields fields = codec::fields_of(found[i]);
    EXPECT_EQ(fields.id, expected[i].id) << i;
    EXPECT_EQ(fields.count, expected[i].count) << i;
    EXPECT_EQ(fields.text, expected[i].text) << i;
    EXPECT_EQ(fields.value, 0.25) << i;
    EXPECT_EQ(codec::detail::load<double>(fields.values), 1.5) << i;
    EXPECT_EQ(fields.stamp.sequence, expected[i].sequence) << i;
    EXPECT_EQ(fields.stamp.time, expected[i].time) << i;
  }
  const std::optional<nats::BodyStamps> stamps = nats::stamps_of_body(body);
  ASSERT_TRUE(stamps.has_value());
  EXPECT_EQ(stamps->first.sequence, 41u);
  EXPECT_EQ(stamps->first.time, 1'700'000'000'000'000'000);
  EXPECT_EQ(stamps->last.sequence, 42u);
  EXPECT_EQ(stamps->last.time, kNoTime);
  // A damaged body tells no stamps to count on from.
  const std::string damaged = header() + record(41) + record(43);
  EXPECT_FALSE(nats::stamps_of_body(bytes_of(damaged)).has_value());
}

}  // namespace
}  // namespace telvane
