// The network address parser, from tables: what a sound address gives, and
// the one line a malformed one gets, never with its secret. No server.
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nats/address.hpp"

namespace telvane::nats {
namespace {

// Rows are built positionally, so the field order here fixes each row's column order. keeps_none
// defaults to false so most rows can leave it out.
struct Sound {
  const char* text;
  std::vector<std::string> servers;
  std::string user, password, token, name;
  int replicas;
  std::int64_t max_bytes;
  std::string shown;
  bool keeps_none = false;
};

// With this, a failing parameter is reported by its address text rather than as a byte dump.
void PrintTo(const Sound& row, std::ostream* out) { *out << row.text; }

class SoundAddress : public ::testing::TestWithParam<Sound> {};

TEST_P(SoundAddress, GivesItsServersCredentialsNameAndOptions) {
  const Sound& row = GetParam();
  const Address address = parse_address(row.text);
  EXPECT_EQ(address.servers, row.servers);
  EXPECT_EQ(address.user, row.user);
  EXPECT_EQ(address.password, row.password);
  EXPECT_EQ(address.token, row.token);
  EXPECT_EQ(address.name, row.name);
  EXPECT_EQ(address.replicas, row.replicas);
  EXPECT_EQ(address.max_bytes, row.max_bytes);
  EXPECT_EQ(address.shown, row.shown);
  EXPECT_EQ(address.keeps_none, row.keeps_none);
}

// A short alias that keeps the rows readable.
constexpr std::int64_t kDefault = kDefaultMaxBytes;

// These rows show that a server without a port gets 4222. IPv6 hosts stay bracketed.
// Comma-separated servers each get their own port. Credentials are percent-decoded. In shown, a
// password or a token (userinfo without ':') becomes ***, while the user stays encoded. Options
// are kept in shown as given. keep=none sets keeps_none, which only the ninth row does.
INSTANTIATE_TEST_SUITE_P(
    Addresses, SoundAddress,
    ::testing::Values(
        Sound{"nats://h/lab1", {"nats://h:4222"}, "", "", "", "lab1", 1, kDefault, "nats://h/lab1"},
        Sound{"tls://h:4443/lab1",
              {"tls://h:4443"},
              "",
              "",
              "",
              "lab1",
              1,
              kDefault,
              "tls://h:4443/lab1"},
        Sound{"nats://[::1]:5000/a",
              {"nats://[::1]:5000"},
              "",
              "",
              "",
              "a",
              1,
              kDefault,
              "nats://[::1]:5000/a"},
        Sound{"nats://[fe80::1]/a",
              {"nats://[fe80::1]:4222"},
              "",
              "",
              "",
              "a",
              1,
              kDefault,
              "nats://[fe80::1]/a"},
        Sound{"nats://a:1,b,[::1]:3/x",
              {"nats://a:1", "nats://b:4222", "nats://[::1]:3"},
              "",
              "",
              "",
              "x",
              1,
              kDefault,
              "nats://a:1,b,[::1]:3/x"},
        Sound{"nats://al%40ce:p%3Ass%2F@h/x",
              {"nats://h:4222"},
              "al@ce",
              "p:ss/",
              "",
              "x",
              1,
              kDefault,
              "nats://al%40ce:***@h/x"},
        Sound{"nats://t%2Bk@h/x",
              {"nats://h:4222"},
              "",
              "",
              "t+k",
              "x",
              1,
              kDefault,
              "nats://***@h/x"},
        Sound{"nats://h/x?replicas=3&max_bytes=1048576",
              {"nats://h:4222"},
              "",
              "",
              "",
              "x",
              3,
              1048576,
              "nats://h/x?replicas=3&max_bytes=1048576"},
        Sound{"nats://h/x?keep=none&max_bytes=65536",
              {"nats://h:4222"},
              "",
              "",
              "",
              "x",
              1,
              65536,
              "nats://h/x?keep=none&max_bytes=65536",
              true},
        Sound{"nats://h/a.b_c-D9",
              {"nats://h:4222"},
              "",
              "",
              "",
              "a.b_c-D9",
              1,
              kDefault,
              "nats://h/a.b_c-D9"}));

// A sender compresses its messages unless its address says compress=off;
// the option names nothing else, so it leaves the channel as it is.
TEST(AddressOptions, CompressIsOnUnlessTurnedOff) {
  // Compression is on by default and with compress=on.
  EXPECT_TRUE(parse_address("nats://h/x").compress);
  EXPECT_TRUE(parse_address("nats://h/x?compress=on").compress);
  const Address off = parse_address("nats://h/x?replicas=3&compress=off");
  EXPECT_FALSE(off.compress);
  // Turning compression off leaves the server-side stream name unchanged and does not disturb the
  // other options.
  EXPECT_EQ(off.stream(), parse_address("nats://h/x").stream());
  EXPECT_EQ(off.replicas, 3);
}

// cause is a fragment that must appear somewhere in the error text; it need not be the whole
// message.
struct Malformed {
  const char* text;
  const char* cause;
};

void PrintTo(const Malformed& row, std::ostream* out) { *out << row.text; }

class MalformedAddress : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedAddress, IsRefusedWithOneLineAndNoSecret) {
  const Malformed& row = GetParam();
  // A call that does not throw is a failure. When it throws, the text must begin with "telvane:
  // channel " (rfind from position 0 tests the prefix), contain the cause, never echo the password
  // s3cret, and fit on one line.
  try {
    parse_address(row.text);
    ADD_FAILURE() << "taken";
  } catch (const std::runtime_error& error) {
    const std::string said = error.what();
    EXPECT_EQ(said.rfind("telvane: channel ", 0), 0u) << said;
    EXPECT_NE(said.find(row.cause), std::string::npos) << said;
    EXPECT_EQ(said.find("s3cret"), std::string::npos) << said;
    EXPECT_EQ(said.find('\n'), std::string::npos) << said;
  }
}

// An empty host is refused even when credentials precede it. Ports 0, 65536 and an empty port are
// malformed, as is an empty entry in the server list. An incomplete percent escape and an empty
// user are refused as credentials. An empty name, a leading dot or a space is invalid.
// Out-of-range or unknown option values are refused.
INSTANTIATE_TEST_SUITE_P(
    Addresses, MalformedAddress,
    ::testing::Values(Malformed{"http://h/x", "is not a network address"},
                      Malformed{"nats://h", "names no channel"},
                      Malformed{"nats:///x", "names no server"},
                      Malformed{"nats://u:s3cret@/x", "names no server"},
                      Malformed{"nats://h:0/x", "has a malformed server"},
                      Malformed{"nats://h:65536/x", "has a malformed server"},
                      Malformed{"nats://h:/x", "has a malformed server"},
                      Malformed{"nats://a,,b/x", "has a malformed server"},
                      Malformed{"nats://u:s3cret%4@h/x", "has malformed credentials"},
                      Malformed{"nats://:s3cret@h/x", "has malformed credentials"},
                      Malformed{"nats://h/", "is not valid"},
                      Malformed{"nats://h/.hidden", "is not valid"},
                      Malformed{"nats://h/a b", "is not valid"},
                      Malformed{"nats://h/x?replicas=6", "unknown or malformed option"},
                      Malformed{"nats://h/x?max_bytes=10", "unknown or malformed option"},
                      Malformed{"nats://h/x?keep=all", "unknown or malformed option"},
                      Malformed{"nats://h/x?colour=red", "unknown or malformed option"},
                      Malformed{"nats://h/x?compress=no", "unknown or malformed option"}));

// Names that differ only in '.' and '_' (which server-side names forbid or
// use as separators) still get streams, subjects and buckets of their own.
TEST(AddressNames, DistinctNamesStayDistinctOnTheServer) {
  // The list mixes '.', '_' and underscore sequences that an escaping of '.' or '_' might produce.
  // A mapping that merged any two of them would leave a set smaller than the list.
  const std::vector<std::string> names = {"a.b", "a_b", "a_2Eb", "a_5Fb", "a__b", "a._b", "ab"};
  std::set<std::string> streams;
  std::set<std::string> subjects;
  for (const std::string& name : names) {
    const Address address = parse_address("nats://h/" + name);
    // No '.' may appear anywhere in a stream name.
    EXPECT_EQ(address.stream().find('.'), std::string::npos) << name;
    // The search starts at index 8, so dots in the first 8 characters are allowed and only a '.'
    // after them fails.
    EXPECT_EQ(address.subject().find('.', 8), std::string::npos) << name;
    streams.insert(address.stream());
    subjects.insert(address.subject());
  }
  // Equal sizes mean every name got its own stream and its own subject.
  EXPECT_EQ(streams.size(), names.size());
  EXPECT_EQ(subjects.size(), names.size());
}

}  // namespace
}  // namespace telvane::nats
