// The rule that tells a jump in the sequence of the streams a reader takes,
// whose count goes into the one gap line.
#include "stream_stamp.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace telvane {
namespace {

// kFollows is the default-built step, what step_to is expected to tell when a sequence is one past
// the last one seen or when no sequence is carried.
constexpr SequenceStep kFollows{};
// The step records the count skipped and the sequence before the jump: 4 then 1004 skips 5..1003,
// giving jumped(999, 4).
constexpr SequenceStep jumped(std::uint64_t missing, std::uint64_t from) {
  return {SequenceStep::jumped, missing, from};
}
// A step back carries no count, only the sequence the watch went back from.
constexpr SequenceStep back_from(std::uint64_t from) { return {SequenceStep::went_back, 0, from}; }

// Near the top of the range the count is still plain subtraction: 3 then UINT64_MAX gives
// UINT64_MAX - 3 - 1 missing, the jumped(UINT64_MAX - 4, 3) of the fifth case.
TEST(SequenceWatch, TellsEachJumpAndEachStepBackAndNothingElse) {
  const struct {
    const char* what;
    std::vector<std::uint64_t> sequences;
    std::vector<SequenceStep> steps;  // told for each
  } cases[] = {
      {"one after another, from anywhere", {7, 8, 9}, {kFollows, kFollows, kFollows}},
      {"a jump of one and of many",
       {1, 3, 4, 1004},
       {kFollows, jumped(1, 1), kFollows, jumped(999, 4)}},
      {"no sequence carried tells nothing, nor breaks the count",
       {5, kNoSequence, 6, 8},
       {kFollows, kFollows, kFollows, jumped(1, 6)}},
      {"the same again or earlier goes back, and the count goes on from there",
       {5, 5, 4, 5},
       {kFollows, back_from(5), back_from(5), kFollows}},
      {"a damaged largest sequence goes back, never wraps into a gap",
       {3, UINT64_MAX, 5, 7},
       {kFollows, jumped(UINT64_MAX - 4, 3), back_from(UINT64_MAX), jumped(1, 5)}},
      {"at the largest sequence, nothing follows on but a step back",
       {UINT64_MAX - 1, UINT64_MAX, UINT64_MAX, 1},
       {kFollows, kFollows, back_from(UINT64_MAX), back_from(UINT64_MAX)}},
  };
  // Each case gets a fresh watch, so no last sequence leaks between cases, and the first sequence
  // of every case here is told as following on.
  for (const auto& c : cases) {
    SequenceWatch watch;
    std::vector<SequenceStep> told;
    for (const std::uint64_t sequence : c.sequences) told.push_back(watch.step_to(sequence));
    EXPECT_EQ(told, c.steps) << c.what;
  }
}

}  // namespace
}  // namespace telvane
