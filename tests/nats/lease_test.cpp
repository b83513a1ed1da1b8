// Whether a place found held may be taken, from a table of the values a
// place's key holds. No server is needed.
#include <ostream>
#include <string_view>

#include <gtest/gtest.h>

#include "nats/lease.hpp"

namespace telvane::nats {
namespace {

struct Row {
  const char* what;
  std::string_view found;
  bool may_take;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.what; }

constexpr std::string_view kOurs = "host=alpha pid=100 place=00000000000000aa";

class MayTakeTable : public ::testing::TestWithParam<Row> {};

TEST_P(MayTakeTable, TakesOnlyAPlaceNoOtherHolderKeeps) {
  const Row& row = GetParam();
  EXPECT_EQ(may_take(row.found, kOurs), row.may_take);
}

INSTANTIATE_TEST_SUITE_P(
    Values, MayTakeTable,
    ::testing::Values(Row{"free", "", true}, Row{"ours already", kOurs, true},
                      // Same local file, so its lock is ours: that holder is gone.
                      Row{"a process over the same file, ended",
                          "host=alpha pid=99 place=00000000000000aa", true},
                      Row{"another process over another file",
                          "host=alpha pid=101 place=00000000000000bb", false},
                      Row{"another machine", "host=beta pid=100 place=00000000000000cc", false},
                      Row{"fields in another order", "place=00000000000000aa pid=7 host=alpha",
                          true},
                      Row{"a value without a place", "host=alpha pid=100", false},
                      Row{"a place that only begins alike",
                          "host=alpha pid=100 place=00000000000000aab", false}));

}  // namespace
}  // namespace telvane::nats
