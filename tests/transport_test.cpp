// The one place where an address picks its transport, and the secret kept
// out of every message.
#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "seam.hpp"
#include "shm/ends.hpp"

namespace telvane {
namespace {

// What transport_for() says refusing address; fails the test when it is
// taken.
std::string refusal_of(const char* address) {
  try {
    transport_for(address);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  ADD_FAILURE() << address << " was taken";
  return {};
}

TEST(TransportFor, OnlyNatsAndTlsAddressesAreNetworkAddresses) {
  for (const char* address : {"", "lab1", "/tmp/x/channel", "nats", "x/nats://y", "./a://b"}) {
    EXPECT_EQ(&transport_for(address), &shm::transport()) << address;
  }
#if defined(TELVANE_WITH_NATS)
  for (const char* address : {"nats://alice:s3cret@host:4222/ch", "tls://t0ken@host/ch"}) {
    EXPECT_NE(&transport_for(address), &shm::transport()) << address;
  }
#else
  // This build has no network transport: refused, with the secret hidden.
  const std::pair<const char*, const char*> refused[] = {
      {"nats://alice:s3cret@host:4222/ch", "telvane: channel nats://alice:***@host:4222/ch: "},
      {"tls://t0ken@host/ch", "telvane: channel tls://***@host/ch: "},
      {"nats://host/ch", "telvane: channel nats://host/ch: "},
  };
  for (const auto& [address, start] : refused) {
    try {
      transport_for(address);
      ADD_FAILURE() << address << " was taken";
    } catch (const std::runtime_error& error) {
      const std::string message = error.what();
      EXPECT_EQ(message.rfind(start, 0), 0u) << message;
      EXPECT_EQ(message.find("s3cret"), std::string::npos);
      EXPECT_EQ(message.find("t0ken"), std::string::npos);
    }
  }
#endif
}

// A misspelt scheme is told as one, with any secret hidden, rather than
// taken for the path of a shared-memory channel.
TEST(TransportFor, AnUnknownSchemeIsToldAsOne) {
  const std::pair<const char*, const char*> refused[] = {
      {"nat://host/ch", "telvane: channel nat://host/ch: has an unknown scheme \"nat://\""},
      {"NATS://host/ch", "telvane: channel NATS://host/ch: has an unknown scheme \"NATS://\""},
      {"http://host/ch", "telvane: channel http://host/ch: has an unknown scheme \"http://\""},
      {"natsy://x", "telvane: channel natsy://x: has an unknown scheme \"natsy://\""},
      {"tsl://alice:s3cret@host/ch",
       "telvane: channel tsl://alice:***@host/ch: has an unknown scheme \"tsl://\""},
  };
  for (const auto& [address, start] : refused) {
    const std::string message = refusal_of(address);
    EXPECT_EQ(message.rfind(start, 0), 0u) << message;
    EXPECT_NE(message.find("nats:// or tls://"), std::string::npos) << message;
    EXPECT_EQ(message.find("s3cret"), std::string::npos);
  }
}

TEST(WithoutSecret, HidesPasswordsAndTokensOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"nats://u:p@h1,h2:4223/name?replicas=3", "nats://u:***@h1,h2:4223/name?replicas=3"},
      {"nats://tok@h/n", "nats://***@h/n"},
      {"nats://u:p%40x@h/n", "nats://u:***@h/n"},
      {"nats://u:pa/ss@h/n", "nats://u:***@h/n"},
      {"nats://u:p?w@h/n", "nats://u:***@h/n"},
      {"nats://h/n@x", "nats://***@x"},
      {"/dev/shm/a@b", "/dev/shm/a@b"},
      {"lab1", "lab1"},
  };
  for (const auto& [address, shown] : cases) EXPECT_EQ(without_secret(address), shown);
}

}  // namespace
}  // namespace telvane
