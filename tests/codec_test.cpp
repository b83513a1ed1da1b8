// The codec: the one record format every transport carries.
#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec.hpp"
#include "support/streams.hpp"

namespace telvane::codec {
namespace {

using testing::same_stream;
using testing::sample_stream;

std::vector<std::byte> encoded(const Stream& stream) {
  const StreamView view{stream.id, stream.text, stream.value, stream.data};
  std::vector<std::byte> bytes(record_length(stream.data.size(), stream.text.size()));
  encode(view, bytes.data());
  return bytes;
}

TEST(Codec, StreamsOfEverySizeAndAwkwardValueRoundTripBitForBit) {
  for (std::uint32_t i = 0; i < 200; ++i) {
    const Stream stream = sample_stream(i);
    ASSERT_TRUE(same_stream(stream, decode(encoded(stream)))) << "stream " << i;
  }
}

// The bytes are fixed little-endian, whatever the host: a record written
// here reads the same anywhere.
TEST(Codec, TheRecordBytesAreLittleEndianAtTheirStatedOffsets) {
  Stream stream;
  stream.id = -2;
  stream.value = std::bit_cast<double>(std::uint64_t{0x0102030405060708});
  stream.data = {std::bit_cast<double>(std::uint64_t{0x7ff8dead0000beef})};
  stream.text = "hi";
  const std::vector<std::byte> bytes = encoded(stream);
  const unsigned char expected[] = {
      42,   0,    0,    0,    2,    0,    0,    0,     // length 42, type stream
      0xfe, 0xff, 0xff, 0xff, 1,    0,    0,    0,     // id -2, one value
      2,    0,    0,    0,    0,    0,    0,    0,     // text of 2 bytes, zero
      8,    7,    6,    5,    4,    3,    2,    1,     // value
      0xef, 0xbe, 0,    0,    0xad, 0xde, 0xf8, 0x7f,  // the NaN with its payload
      'h',  'i'};
  ASSERT_EQ(bytes.size(), sizeof expected);
  EXPECT_EQ(std::memcmp(bytes.data(), expected, sizeof expected), 0);
}

// A stamped record adds its sequence and time before the values, and its
// description counter in the word a plain one leaves zero; read back, the
// stamp is whole and the stream the same; read as the other type it is
// refused.
TEST(Codec, AStampedRecordKeepsItsStampAtItsStatedOffsets) {
  Stream stream;
  stream.id = 7;
  stream.value = 0.5;
  stream.data = {1.0};
  stream.text = "hi";
  const StreamStamp stamp{0x0102030405060708, -2, 9};
  // Written into more room than it needs, which the compiler's bounds
  // check of the small copies wants, then cut to its length.
  std::vector<std::byte> bytes(256);
  encode_stamped({stream.id, stream.text, stream.value, stream.data}, stamp, bytes.data());
  bytes.resize(stamped_record_length(1, 2));
  ASSERT_EQ(bytes.size(), 58u);
  const auto at = [&](std::size_t offset, auto none) {
    std::memcpy(&none, bytes.data() + offset, sizeof none);
    return none;
  };
  EXPECT_EQ(at(kLengthOffset, std::uint32_t{}), 58u);
  EXPECT_EQ(at(kTypeOffset, std::uint32_t{}), kStampedStreamType);
  EXPECT_EQ(at(kReservedOffset, std::uint32_t{}), 9u);
  EXPECT_EQ(at(kSequenceOffset, std::uint64_t{}), 0x0102030405060708u);
  EXPECT_EQ(at(kTimeOffset, std::int64_t{}), -2);
  EXPECT_EQ(at(kStampedDataOffset, double{}), 1.0);
  const Fields fields = fields_of(bytes);
  EXPECT_EQ(fields.stamp.sequence, stamp.sequence);
  EXPECT_EQ(fields.stamp.time, stamp.time);
  EXPECT_EQ(fields.stamp.description, stamp.description);
  EXPECT_TRUE(same_stream(stream, decode(bytes)));
  // The plain record carries no stamp.
  EXPECT_EQ(fields_of(encoded(stream)).stamp.sequence, kNoSequence);
  EXPECT_EQ(fields_of(encoded(stream)).stamp.time, kNoTime);

  std::vector<std::byte> plain = encoded(stream);
  put_header(bytes.data(), 58, kStreamType);
  put_header(plain.data(), static_cast<std::uint32_t>(plain.size()), kStampedStreamType);
  for (const auto* lying : {&bytes, &plain}) {
    EXPECT_THROW(decode(*lying), CorruptRecord);
    EXPECT_THROW(check(*lying), CorruptRecord);
  }
}

struct Damage {
  const char* name;
  std::function<void(std::vector<std::byte>&)> apply;
  const char* cause;
};

template <class T>
void put(std::vector<std::byte>& bytes, std::size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// Every way a record can lie about itself is refused before anything is
// allocated from its fields.
TEST(Codec, ARecordThatLiesAboutItselfIsRefused) {
  const Damage damages[] = {
      {"shorter than a header", [](auto& b) { b.resize(6); }, "is too short"},
      {"shorter than a stream record", [](auto& b) { b.resize(20); }, "is too short"},
      {"another type", [](auto& b) { put<std::uint32_t>(b, kTypeOffset, 1); },
       "unknown record type 1"},
      {"a length past its bytes", [](auto& b) { put<std::uint32_t>(b, kLengthOffset, 4000); },
       "does not match"},
      {"cut short", [](auto& b) { b.pop_back(); }, "does not match"},
      {"a huge count", [](auto& b) { put<std::uint32_t>(b, kCountOffset, 0xffffffff); },
       "do not fit its length"},
      {"a count past the limit",
       [](auto& b) { put<std::uint32_t>(b, kCountOffset, kMaxCount + 1); },
       "do not fit its length"},
      {"a text length off by one", [](auto& b) { put<std::uint32_t>(b, kTextLengthOffset, 6); },
       "do not fit its length"},
  };
  Stream stream;
  stream.data.assign(10, 1.0);
  stream.text = "today";
  for (const Damage& damage : damages) {
    std::vector<std::byte> bytes = encoded(stream);
    damage.apply(bytes);
    try {
      decode(bytes);
      ADD_FAILURE() << damage.name << ": decoded";
    } catch (const CorruptRecord& error) {
      EXPECT_NE(std::string{error.what()}.find(damage.cause), std::string::npos)
          << damage.name << ": " << error.what();
    }
  }
}

}  // namespace
}  // namespace telvane::codec
