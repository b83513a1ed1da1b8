// A reader's consumer names: each names one reader and slot, read back
// as such, and a consumer of someone else's on the stream is no reader's.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nats/readers.hpp"

namespace telvane::nats {
namespace {

TEST(ConsumerNames, AreReadBackAsTheReaderAndSlotTheyWereMadeFor) {
  struct Case {
    std::string reader;
    int slot;
    std::string consumer;
  };
  const std::vector<Case> cases = {
      {"", 0, "telvane-reader"},  // the name earlier releases gave their one reader's
      {"", 1, "telvane-reader_1"},
      {"display", 0, "telvane-reader-display"},
      {"a.b_c", 1, "telvane-reader-a_2Eb_5Fc_1"},
      {"1", 0, "telvane-reader-1"},
      {"_1", 0, "telvane-reader-_5F1"},
      {"-", 1, "telvane-reader--_1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(consumer_name(c.reader, c.slot), c.consumer);
    const std::optional<ConsumerOf> of = reader_of_consumer(c.consumer);
    ASSERT_TRUE(of) << c.consumer;
    EXPECT_EQ(of->reader, c.reader) << c.consumer;
    EXPECT_EQ(of->slot, c.slot) << c.consumer;
  }
}

TEST(ConsumerNames, ThoseThisReleaseNeverMakesAreNoReaders) {
  for (const char* consumer :
       {"other", "telvane-readers", "telvane-reader-", "telvane-reader-_1", "telvane-reader-a_2",
        "telvane-reader-a_5f", "telvane-reader-a_XY", "telvane-reader_2", "telvane-reader-_2Ea",
        "telvane-reader-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}) {
    EXPECT_FALSE(reader_of_consumer(consumer)) << consumer;
  }
}

TEST(Slowest, NamesTheReaderAsTheFullWaitSaysIt) {
  EXPECT_EQ((Slowest{{"", 5, 0}, 12, 1}.shown()), "the reader");
  EXPECT_EQ((Slowest{{"", 5, 0}, 12, 2}.shown()), "the default reader, 12 messages behind");
  EXPECT_EQ((Slowest{{"rec", 5, 0}, 3, 1}.shown()), "reader 'rec', 3 messages behind");
}

}  // namespace
}  // namespace telvane::nats
