/*
 * Skips a batch's leading streams at or below the file's last sequence, only while catching up,
 * then requires each remaining stamped sequence to rise.
 */
#include "recorded_overlap.hpp"

#include "stream_stamp.hpp"

namespace telvane::record {

Placed place_batch(const StreamBatch& batch, std::uint64_t last, bool catching_up) {
  const auto& sequences = batch.sequences;
  std::size_t from = 0;
  while (catching_up && from < batch.size() && sequences[from] != kNoSequence &&
         sequences[from] <= last) {
    ++from;
  }
  std::uint64_t before = last;
  for (std::size_t i = from; i < batch.size(); ++i) {
    if (sequences[i] == kNoSequence) continue;  // a channel that stamps nothing
    // E.g. last 5, sequences 4,6,6: 4 is skipped, then the second 6 is not above the first, so
    // went_back.
    if (sequences[i] <= before) return {from, Overlap::went_back};
    before = sequences[i];
  }
  return {from, Overlap::appends};
}

}  // namespace telvane::record
