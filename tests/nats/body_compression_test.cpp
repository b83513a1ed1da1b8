// Compressed message bodies without a server: what the sender packs, a
// reader expands to the very body it stands for, and a compressed body
// that anyone may publish is refused whole, before anything is allocated
// for a size it states.
#include <nats/nats.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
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

// A plain body of `streams` streams of `count` values and a short text,
// numbered on from `first`; values from `value` (stream, i).
template <class Value>
std::vector<std::byte> plain_body(std::uint64_t first, std::size_t streams, std::size_t count,
                                  Value value) {
  std::vector<std::byte> body(nats::kBodyHeaderBytes);
  nats::put_body_header(body.data());
  std::vector<double> values(count);
  for (std::size_t s = 0; s < streams; ++s) {
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = value(s, i);
    const std::size_t at = body.size();
    body.resize(at + codec::stamped_record_length(values.size(), 5));
    codec::encode_stamped({static_cast<std::int32_t>(s), "today", 0.1, values},
                          {first + s, 1'700'000'000'000'000'000 + static_cast<std::int64_t>(s), 0},
                          body.data() + at);
  }
  return body;
}

// The sender's shape: ten small whole values.
std::vector<std::byte> shaped_body(std::uint64_t first, std::size_t streams) {
  return plain_body(first, streams, 10,
                    [](std::size_t, std::size_t i) { return static_cast<double>(i * i); });
}

// Streams of many random values: what little their headers share is lost
// among them, and the body does not compress.
std::vector<std::byte> random_body(std::uint64_t first, std::size_t streams) {
  std::mt19937_64 random{42};
  std::uniform_real_distribution<double> any{-1e6, 1e6};
  return plain_body(first, streams, 500, [&](std::size_t, std::size_t) { return any(random); });
}

std::uint32_t version_of(std::span<const std::byte> body) { return codec::type_at(body.data()); }

const nats::Address& lab() {
  static const nats::Address address = nats::parse_address("nats://localhost/lab");
  return address;
}

std::vector<std::byte> copy(std::span<const std::byte> bytes) {
  return {bytes.begin(), bytes.end()};
}

TEST(BodyCompression, WhatPaysGoesCompressedAndExpandsToTheSameBody) {
  constexpr std::size_t kStreams = 250;  // about what a message carries
  const struct {
    const char* what;
    std::vector<std::byte> plain;
    nats::Compression compression;
    bool compressed;
  } cases[] = {
      {"the sender's shape", shaped_body(41, kStreams), nats::Compression::lz4, true},
      {"random values", random_body(41, 8), nats::Compression::lz4, false},
      {"one stream of random values", random_body(41, 1), nats::Compression::lz4, false},
      {"compression off", shaped_body(41, kStreams), nats::Compression::off, false},
      // More than a compressed body may state, however well it compresses.
      {"more than the bound", shaped_body(41, nats::kMostExpandedBytes / 133 + 1),
       nats::Compression::lz4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nats::BodyPacker packer{c.compression};
    const std::vector<std::byte> packed = copy(packer.pack(c.plain));
    if (!c.compressed) {
      EXPECT_EQ(packed, c.plain);
      continue;
    }
    EXPECT_EQ(version_of(packed), nats::kCompressedBodyVersion);
    // It pays by the share it promises.
    const std::size_t records = c.plain.size() - nats::kBodyHeaderBytes;
    EXPECT_LE(packed.size(), c.plain.size() - records / nats::kSavingShare);
    EXPECT_EQ(nats::plain_body_bytes(packed), c.plain.size());
    std::vector<std::byte> expanded;
    EXPECT_EQ(copy(nats::expand_body(packed, expanded, lab(), 17)), c.plain);
    const std::optional<nats::BodyStamps> stamps = nats::stamps_of_body(packed);
    ASSERT_TRUE(stamps.has_value());
    EXPECT_EQ(stamps->first.sequence, 41u);
    EXPECT_EQ(stamps->last.sequence, 41u + kStreams - 1);
    // A message sent again, by this packer after others or after a
    // restart, is the same: nothing of one message shapes the next.
    packer.pack(shaped_body(900, kStreams / 2));
    EXPECT_EQ(copy(packer.pack(c.plain)), packed);
    EXPECT_EQ(copy(nats::BodyPacker{nats::Compression::lz4}.pack(c.plain)), packed);
  }
}

// A body is tried on its first bytes: one that does not compress there
// goes plain, whatever follows; one that does, goes compressed.
TEST(BodyCompression, TheFirstBytesDecide) {
  const auto joined = [](std::vector<std::byte> first, const std::vector<std::byte>& then) {
    first.insert(first.end(), then.begin() + nats::kBodyHeaderBytes, then.end());
    return first;
  };
  // A stream of random values is 4 KiB, past the trial's bytes.
  const std::vector<std::byte> random_first = joined(random_body(1, 1), shaped_body(2, 500));
  const std::vector<std::byte> shaped_first = joined(shaped_body(1, 500), random_body(501, 1));
  ASSERT_GT(random_first.size(), 4 * nats::kTrialBytes);
  nats::BodyPacker packer{nats::Compression::lz4};
  EXPECT_EQ(copy(packer.pack(random_first)), random_first);
  const std::vector<std::byte> packed = copy(packer.pack(shaped_first));
  EXPECT_EQ(version_of(packed), nats::kCompressedBodyVersion);
  std::vector<std::byte> expanded;
  EXPECT_EQ(copy(nats::expand_body(packed, expanded, lab(), 1)), shaped_first);
}

TEST(BodyCompression, AMessageIsFilledByTheRateTheOneBeforePackedAt) {
  constexpr std::size_t kWire = std::size_t{32} * 1024;
  const struct {
    const char* what;
    std::size_t wire, plain, packed, filled;
  } cases[] = {
      {"no message yet", kWire, 0, 0, kWire},
      {"the one before went plain", kWire, 40'000, 40'000, kWire},
      {"packed to a fifth", kWire, 50'000, 10'000, 5 * kWire},
      {"packed to a hundredth: the cap", kWire, 100'000, 1'000, nats::kMostFilledBytes},
      {"a server's small limit, packed to a fifth", 4'000, 50'000, 10'000, 20'000},
      {"a lone stream that packed a little", kWire, 150, 140, kWire * 150 / 140},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(nats::fill_bytes(c.wire, c.plain, c.packed), c.filled);
  }
}

// A plain body passes through as it is: records_of_body() checks it.
TEST(BodyCompression, APlainBodyIsReadWhereItLies) {
  const std::vector<std::byte> plain = shaped_body(1, 3);
  std::vector<std::byte> expanded;
  const std::span<const std::byte> read = nats::expand_body(plain, expanded, lab(), 17);
  EXPECT_EQ(read.data(), plain.data());
  EXPECT_EQ(read.size(), plain.size());
  EXPECT_EQ(nats::plain_body_bytes(plain), plain.size());
}

TEST(BodyCompression, ADamagedCompressedBodyIsRefusedBeforeAnythingIsAllocated) {
  const std::vector<std::byte> sound =
      copy(nats::BodyPacker{nats::Compression::lz4}.pack(shaped_body(1, 100)));
  ASSERT_EQ(version_of(sound), nats::kCompressedBodyVersion);
  const std::uint32_t stated = codec::detail::load<std::uint32_t>(sound.data() + 8);
  const auto stating = [&](std::uint32_t bytes) {
    std::vector<std::byte> body = sound;
    std::memcpy(body.data() + nats::kBodyHeaderBytes, &bytes, sizeof bytes);
    return body;
  };
  std::vector<std::byte> cut = sound;
  cut.resize(sound.size() - 10);
  std::vector<std::byte> garbage = sound;
  std::fill(garbage.begin() + nats::kCompressedHeaderBytes, garbage.end(), std::byte{0xff});
  std::vector<std::byte> short_header = sound;
  short_header.resize(nats::kCompressedHeaderBytes - 1);
  const std::string bound = std::to_string(nats::kMostExpandedBytes);
  const struct {
    const char* what;
    std::vector<std::byte> body;
    std::string cause;
    bool allocates;
  } cases[] = {
      {"a header cut short", short_header, "of 11 bytes is too short", false},
      {"a size past the bound", stating(0xffffffff),
       "states 4294967295 bytes of streams, more than the " + bound + " one may hold, or none",
       false},
      {"a size one past the bound", stating(nats::kMostExpandedBytes + 1),
       "states " + std::to_string(nats::kMostExpandedBytes + 1) +
           " bytes of streams, more than the " + bound + " one may hold, or none",
       false},
      {"no size", stating(0),
       "states 0 bytes of streams, more than the " + bound + " one may hold, or none", false},
      {"a size larger than what it holds", stating(stated + 1),
       "does not expand to the " + std::to_string(stated + 1) + " bytes it states", true},
      {"a size smaller than what it holds", stating(stated - 1),
       "does not expand to the " + std::to_string(stated - 1) + " bytes it states", true},
      {"its block cut short", cut,
       "does not expand to the " + std::to_string(stated) + " bytes it states", true},
      {"not a block at all", garbage,
       "does not expand to the " + std::to_string(stated) + " bytes it states", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::byte> expanded;
    try {
      nats::expand_body(c.body, expanded, lab(), 17);
      ADD_FAILURE() << "taken";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string{error.what()},
                "telvane: channel nats://localhost/lab: corrupt record at stream sequence 17: "
                "a compressed message " +
                    c.cause);
    }
    if (!c.allocates) {
      EXPECT_EQ(expanded.capacity(), 0u);
    }
    // What reads a compressed body without expanding it all tells nothing.
    EXPECT_FALSE(nats::stamps_of_body(c.body).has_value());
  }
}

// What a reader keeps to tell a copy is the same whether the copy went
// compressed or not: a sender of another release, or one with compression
// off, may send again what went the other way.
TEST(BodyCompression, ACopyIsToldWhicheverWayItWent) {
  ASSERT_EQ(nats_Open(-1), NATS_OK);
  const std::vector<std::byte> plain = shaped_body(1, 100);
  nats::BodyPacker packer{nats::Compression::lz4};
  const std::span<const std::byte> packed = packer.pack(plain);
  ASSERT_LT(packed.size(), plain.size());
  const std::string id = "0123456789abcdef-8-96-fedcba9876543210";
  std::uint64_t fingerprints[2] = {};
  const std::span<const std::byte> bodies[2] = {plain, packed};
  for (int i = 0; i < 2; ++i) {
    nats::Msg message;
    ASSERT_EQ(nats::make_message(message, "telvane.x", bodies[i], ""), NATS_OK);
    ASSERT_EQ(natsMsgHeader_Set(message.get(), nats::kIdHeader, id.c_str()), NATS_OK);
    EXPECT_TRUE(nats::has_body_magic(message.get()));
    fingerprints[i] = nats::fingerprint_of(message.get());
  }
  EXPECT_EQ(fingerprints[0], fingerprints[1]);
  EXPECT_EQ(fingerprints[0], nats::message_fingerprint(id, plain.size()));
}

}  // namespace
}  // namespace telvane
