// The HDF5 file a recorder writes: one group per channel holding the
// one-dimensional datasets sequence, time, id, value, count, values,
// text_length and text (see README "Recording and replay"), appended in
// chunks, in SWMR mode so that a killed writer leaves a file that opens.
// A batch is appended to every other dataset first and to `sequence` last,
// then flushed: the length of `sequence` is what the file holds, and a
// recorder started again cuts the others back to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "stream_batch.hpp"

namespace telvane::record {

class RecordingFile {
 public:
  // Opens path for writing, made when it is not there, with the group of
  // the channel at address (its secret left out) as an attribute, and cuts
  // its datasets back to `sequence`. The file is locked for the whole run:
  // one another recorder holds is refused. A file a killed writer left
  // marked open is repaired with h5clear, said in one line on stderr.
  // Throws std::runtime_error with a "telvane:" line.
  RecordingFile(const std::string& path, const std::string& address);
  RecordingFile(const RecordingFile&) = delete;
  RecordingFile& operator=(const RecordingFile&) = delete;
  ~RecordingFile();

  // The sequence of the last stream the file holds; 0 for none.
  std::uint64_t last_sequence() const { return last_sequence_; }
  std::uint64_t streams() const { return streams_; }
  std::uint64_t bytes() const;

  // Keeps the channel's description and identity (where it has one) as
  // attributes, refusing a group that holds another channel's streams, and
  // starts writing in SWMR mode, after which no attribute can be added.
  void start(const std::string& description, std::optional<std::uint64_t> identity);

  // Appends the streams of batch from index `from` on and flushes them.
  void append(const StreamBatch& batch, std::size_t from);

 private:
  void cut_to_sequence();
  void keep_identity(std::uint64_t identity);

  struct Handles;
  Handles* handles_;
  std::string path_;
  std::uint64_t streams_ = 0;
  std::uint64_t values_ = 0;
  std::uint64_t text_bytes_ = 0;
  std::uint64_t last_sequence_ = 0;
};

// Refuses, with a "telvane:" line, a path that holds something other than
// an HDF5 file: checked before the channel is opened, so that a mistyped
// file name neither makes nor registers anything there.
void check_recordable(const std::string& path);

// The group name of the channel at address: its address without any
// secret, '%' and '/' escaped as %25 and %2F so that it is one name.
std::string group_name(const std::string& address);

}  // namespace telvane::record
