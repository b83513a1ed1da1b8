// What `telvane-channel info` and `remove` show of a network channel, from
// what was found: tables, no server.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nats/admin_text.hpp"

namespace telvane::nats {
namespace {

TEST(AdminText, WhatWaitsIsCountedInStreamsWhenTheyWereCounted) {
  EXPECT_EQ((Waiting{3, 900, 250}).text(), "250 streams, 900 bytes on the server");
  EXPECT_EQ((Waiting{3, 900, std::nullopt}).text(),
            "3 messages of one or more streams each, 900 bytes on the server");
  EXPECT_EQ((Waiting{3, 900, std::nullopt}).json(),
            R"({"streams": null, "messages": 3, "bytes": 900})");
}

// The process id comes from a bucket anyone allowed may write: only digits
// go out as a JSON number.
TEST(AdminText, AProcessIdIsANumberOnlyWhenItIsOne) {
  const struct {
    const char* pid;
    const char* json;
  } cases[] = {
      {"4242", "4242"},
      {"", "null"},
      {"42x", R"("42x")"},
      {"1\", \"x\": \"y", R"("1\", \"x\": \"y")"},
      {"12345678901234567890", R"("12345678901234567890")"},  // too long for a pid
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    EXPECT_EQ(pid_json(c.pid), c.json);
  }
}

TEST(AdminText, APlaceIsFreeHeldOrHeldByOneThatEndedHere) {
  const InfoLine free = place_of("sender", Holder{}, false);
  EXPECT_EQ(free.text, "free");
  const InfoLine elsewhere = place_of("sender", Holder{"not-" + this_host(), "7"}, false);
  EXPECT_EQ(elsewhere.text, "host not-" + this_host() + ", process 7");
  const InfoLine ended = place_of("reader", Holder{this_host(), "7"}, false);
  EXPECT_NE(ended.text.find(", which has ended"), std::string::npos) << ended.text;
  EXPECT_NE(ended.json.find(R"("ended": true)"), std::string::npos) << ended.json;
  const InfoLine attached = place_of("reader", Holder{this_host(), "7"}, true);
  EXPECT_EQ(attached.text.find("ended"), std::string::npos) << attached.text;
}

TEST(AdminText, TimesAndRemovalsReadPlainly) {
  EXPECT_EQ(utc_text(0), "never");
  EXPECT_EQ(utc_text(-5), "never");
  EXPECT_EQ(utc_text(std::int64_t{1797224948} * 1000000000), "2026-12-14 05:09:08 UTC");
  EXPECT_EQ(removed_text("nats://h/c", {}), "nats://h/c");
  EXPECT_EQ(removed_text("nats://h/c", {"a", "b"}), "nats://h/c; discarded: a; b");
}

// A full stream's wait names a reader that is gone plainly, with what
// drops it; one that is attached as before.
TEST(AdminText, AWaitedReaderNotAttachedIsSaidSoWithWhatDropsIt) {
  const std::int64_t at = std::int64_t{1797224948} * 1000000000;
  const struct {
    Slowest slowest;
    bool attached;
    const char* text;
  } cases[] = {
      {{{"rec", 5, 1, at}, 12, 2}, true, "reader 'rec', 12 messages behind"},
      {{{"rec", 5, 1, at}, 12, 2},
       false,
       "reader 'rec', 12 messages behind, not attached, last took a stream at 2026-12-14 "
       "05:09:08 UTC; `telvane-channel remove-reader nats://h/c rec` drops it"},
      {{{"", 0, 0, 0}, 1, 1},
       false,
       "the reader, not attached, never took a stream; `telvane-channel remove-reader "
       "nats://h/c \"\"` drops it"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(waited_reader(c.slowest, c.attached, "nats://h/c"), c.text);
  }
}

}  // namespace
}  // namespace telvane::nats
