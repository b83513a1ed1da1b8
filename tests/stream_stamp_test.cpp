// The rule that tells a jump in the sequence of the streams a reader takes,
// whose count goes into the one gap line.
#include "stream_stamp.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace telvane {
namespace {

TEST(SequenceWatch, CountsTheStreamsMissingBeforeEachJumpAndNothingElse) {
  const struct {
    const char* what;
    std::vector<std::uint64_t> sequences;
    std::vector<std::uint64_t> missing;  // told for each
  } cases[] = {
      {"one after another, from anywhere", {7, 8, 9}, {0, 0, 0}},
      {"a jump of one and of many", {1, 3, 4, 1004}, {0, 1, 0, 999}},
      {"no sequence carried tells nothing, nor breaks the count",
       {5, kNoSequence, 6, 8},
       {0, 0, 0, 1}},
      {"the same again or earlier is no gap", {5, 5, 4, 5}, {0, 0, 0, 0}},
      {"a damaged largest sequence does not wrap the count", {UINT64_MAX, 5, 7}, {0, 0, 1}},
  };
  for (const auto& c : cases) {
    SequenceWatch watch;
    std::vector<std::uint64_t> told;
    for (const std::uint64_t sequence : c.sequences) told.push_back(watch.missing_before(sequence));
    EXPECT_EQ(told, c.missing) << c.what;
  }
}

}  // namespace
}  // namespace telvane
