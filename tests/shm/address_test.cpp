// What a shared-memory address asks for: its path and the ring's size.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "shm/address.hpp"

namespace {

using telvane::shm::parse_channel_address;

// One mebibyte, 1048576 bytes; every capacity expected below is a multiple of it.
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// An address that must parse, and the capacity in bytes its size option must come to.
struct GoodSize {
  const char* address;
  std::uint64_t capacity;
};

// Units count 1024s; a size between powers of two is rounded up, never
// down, so the channel holds at least what was asked.
TEST(ChannelAddress, SizesRoundUpToAPowerOfTwo) {
  // 1048577 is one byte over 1 MiB, so it rounds up to 2 MiB; 65m shows a lower-case unit is taken
  // and goes up to 128 MiB; 700M rounds up to 1024 MiB, the same as 1G.
  const GoodSize cases[] = {
      {"/tmp/c?size=1M", kMiB},          {"/tmp/c?size=1048576", kMiB},
      {"/tmp/c?size=1048577", 2 * kMiB}, {"/tmp/c?size=1024K", kMiB},
      {"/tmp/c?size=64M", 64 * kMiB},    {"/tmp/c?size=64MiB", 64 * kMiB},
      {"/tmp/c?size=65m", 128 * kMiB},   {"/tmp/c?size=700M", 1024 * kMiB},
      {"/tmp/c?size=1G", 1024 * kMiB},
  };
  for (const GoodSize& c : cases) {
    const auto parsed = parse_channel_address(c.address);
    EXPECT_EQ(parsed.path, "/tmp/c") << c.address;
    // ASSERT ends the test here, so the next line never dereferences an empty optional.
    ASSERT_TRUE(parsed.capacity.has_value()) << c.address;
    EXPECT_EQ(*parsed.capacity, c.capacity) << c.address;
  }
  // Without a size option no capacity is parsed, and capacity_to_make falls back to the layout's
  // default.
  const auto plain = parse_channel_address("/tmp/c");
  EXPECT_FALSE(plain.capacity.has_value());
  EXPECT_EQ(plain.capacity_to_make(), telvane::shm::layout::kDefaultChannelCapacity);
}

struct BadAddress {
  const char* address;
  const char* said;  // the message's cause, after the channel's path
};

TEST(ChannelAddress, RefusesWhatIsNotASizeWithinTheLimits) {
  // 1023K is refused rather than rounded up to 1 MiB, so the lower limit is checked against the
  // size as written; the sixteen-digit byte count is expected to be refused as not a size, not as
  // too large.
  const BadAddress cases[] = {
      {"/tmp/c?size=1023K", "size \"1023K\" in the address is below the smallest channel, 1 MiB"},
      {"/tmp/c?size=0", "size \"0\" in the address is below the smallest channel"},
      {"/tmp/c?size=2G", "size \"2G\" in the address is above the largest channel, 1 GiB"},
      {"/tmp/c?size=1025M", "size \"1025M\" in the address is above the largest channel"},
      {"/tmp/c?size=99999999999999G", "is not a size"},
      {"/tmp/c?size=9999999999999999", "is not a size"},
      {"/tmp/c?size=", "size \"\" in the address is not a size"},
      {"/tmp/c?size=M", "is not a size"},
      {"/tmp/c?size=-1M", "is not a size"},
      {"/tmp/c?size=64MB", "is not a size"},
      {"/tmp/c?size=64 M", "is not a size"},
      {"/tmp/c?size=1.5G", "is not a size"},
      {"/tmp/c?sise=64M", "has an unknown option \"sise=64M\" in its address"},
  };
  for (const BadAddress& c : cases) {
    try {
      parse_channel_address(c.address);
      ADD_FAILURE() << c.address << " was taken";
    } catch (const std::runtime_error& error) {
      const std::string said = error.what();
      // rfind from position 0 matches only at the start, so the message must begin with the
      // channel's prefix.
      EXPECT_EQ(said.rfind("telvane: channel /tmp/c: ", 0), 0u) << said;
      EXPECT_NE(said.find(c.said), std::string::npos) << said;
      // The whole message must be one line.
      EXPECT_EQ(said.find('\n'), std::string::npos) << said;
    }
  }
}

}  // namespace
