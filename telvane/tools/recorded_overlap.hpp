// Where a batch a recorder takes stands against what its file holds. A
// recorder killed after it flushed a batch but before the channel knew is
// given that batch again when it starts once more: only then may streams the
// file holds be skipped (and released). A sequence that goes back at any
// other moment is a channel that counts afresh or a damaged record; skipping
// it would release streams that were never stored.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stream_batch.hpp"

namespace telvane::record {

enum class Overlap {
  appends,    // streams from `from` on follow the file's last one
  went_back,  // a sequence at or below the one before it: stop, keep it all
};

struct Placed {
  std::size_t from = 0;
  Overlap overlap = Overlap::appends;
};

// Places batch after the file's last sequence `last` (0 for none). While
// catching_up (no batch appended since the file was opened) the leading
// streams the file already holds are skipped.
Placed place_batch(const StreamBatch& batch, std::uint64_t last, bool catching_up);

}  // namespace telvane::record
