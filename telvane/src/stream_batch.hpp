// Many streams as a reader takes them at once, column by column: what a
// caller that takes streams by the thousand (the Python package) fills
// without making one Stream, and one allocation of values, for each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace telvane {

struct StreamBatch {
  std::vector<std::int32_t> ids;
  std::vector<double> values;
  std::vector<std::string> texts;
  // Every stream's values, one stream after another; stream i's end where
  // ends[i] says, and begin where the one before ends.
  std::vector<double> data;
  std::vector<std::uint64_t> ends;
  // Each stream's StreamStamp, column by column (kNoSequence and kNoTime
  // where the record carries none).
  std::vector<std::uint64_t> sequences;
  std::vector<std::int64_t> times;

  std::size_t size() const { return ids.size(); }

  // Room for `streams` more whose records take `record_bytes` in all, which
  // bounds their values: each is copied once, never moved by a growth.
  void reserve(std::size_t streams, std::size_t record_bytes) {
    ids.reserve(ids.size() + streams);
    values.reserve(values.size() + streams);
    texts.reserve(texts.size() + streams);
    ends.reserve(ends.size() + streams);
    sequences.reserve(sequences.size() + streams);
    times.reserve(times.size() + streams);
    data.reserve(data.size() + record_bytes / sizeof(double));
  }

  // Keeps the first `streams` streams only.
  void truncate(std::size_t streams) {
    ids.resize(streams);
    values.resize(streams);
    texts.resize(streams);
    ends.resize(streams);
    sequences.resize(streams);
    times.resize(streams);
    data.resize(streams == 0 ? 0 : ends.back());
  }

  void clear() {
    ids.clear();
    values.clear();
    texts.clear();
    data.clear();
    ends.clear();
    sequences.clear();
    times.clear();
  }
};

}  // namespace telvane
