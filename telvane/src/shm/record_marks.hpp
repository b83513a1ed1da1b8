// Where a ring's records start, as its writer wrote them: for each of the
// last kSegments segment starts (the ring cut in kSegments equal parts, at
// cursors that are multiples of a segment), the first record boundary at
// or after it. A writer that frees old records jumps to such a boundary
// instead of reading every record header a ring behind it, in lines long
// gone from the caches. The marks live in the writer's own memory: a
// segment start without a mark (a ring opened over records another writer
// left, whose walk failed) is simply not known.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace telvane::shm {

class RecordMarks {
 public:
  static constexpr unsigned kSegments = 16;

  // For a ring of capacity bytes, a power of two no smaller than
  // kSegments times the record alignment.
  explicit RecordMarks(std::uint64_t capacity)
      : shift_(static_cast<unsigned>(__builtin_ctzll(capacity / kSegments))) {}

  std::uint64_t segment() const { return std::uint64_t{1} << shift_; }
  // The first segment start at or after cursor `at`.
  std::uint64_t next_start(std::uint64_t at) const {
    return (at + segment() - 1) & ~(segment() - 1);
  }

  // The record (or padding) from cursor start to cursor end was written:
  // every segment start in (start, end] has its first boundary at end.
  // Inline and one comparison when no segment start is passed: it runs
  // for every record written.
  void note(std::uint64_t start, std::uint64_t end) {
    if ((start >> shift_) != (end >> shift_)) [[unlikely]] {
      note_passed(start, end);
    }
  }

  // The first record boundary at or after segment start `at`, when known.
  std::optional<std::uint64_t> first_at(std::uint64_t at) const {
    const Mark& mark = marks_[slot(at)];
    if (mark.known && mark.segment_start == at) return mark.boundary;
    return std::nullopt;
  }

 private:
  struct Mark {
    bool known = false;
    std::uint64_t segment_start = 0;
    std::uint64_t boundary = 0;
  };

  std::size_t slot(std::uint64_t at) const { return (at >> shift_) % kSegments; }

  void note_passed(std::uint64_t start, std::uint64_t end) {
    // A record is at most a ring long: no more than kSegments starts.
    for (std::uint64_t at = ((start >> shift_) + 1) << shift_; at <= end; at += segment()) {
      marks_[slot(at)] = Mark{true, at, end};
    }
  }

  unsigned shift_;
  std::array<Mark, kSegments> marks_{};
};

}  // namespace telvane::shm
