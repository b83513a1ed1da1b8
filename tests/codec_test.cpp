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
