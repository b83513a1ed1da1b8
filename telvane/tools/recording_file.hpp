// The HDF5 file a recorder writes: one group per channel, each holding the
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
#include <vector>

#include "stream_batch.hpp"

namespace telvane::record {

class RecordingFile {
 public:
  // Opens path for writing, made when it is not there, with one group for
  // each channel at addresses (its secret left out, as an attribute), and
  // cuts each group's datasets back to its `sequence`. A channel's group is
  // found by the channel it holds (recorded_channel.hpp), also where an
  // earlier recorder named it by another spelling; one left unfinished by
  // a recorder killed while making it is made again while it holds no
  // stream, and refused otherwise. The file is locked
  // for the whole run: one another recorder holds is refused. A file a
  // killed writer left marked open is repaired with h5clear, said in one
  // line on stderr. Throws std::runtime_error with a "telvane:" line.
  RecordingFile(const std::string& path, const std::vector<std::string>& addresses);
  RecordingFile(const RecordingFile&) = delete;
  RecordingFile& operator=(const RecordingFile&) = delete;
  ~RecordingFile();

  // Of the channel at index `channel` of the addresses: the sequence of
  // the last stream its group holds (0 for none), and how many it holds.
  std::uint64_t last_sequence(std::size_t channel) const;
  std::uint64_t streams(std::size_t channel) const;
  // Of every channel.
  std::uint64_t streams() const;
  std::uint64_t bytes() const;

  // Keeps the channel's description and identity (where it has one) as its
  // group's attributes, refusing a group that holds another channel's
  // streams. Before start_writing().
  void keep(std::size_t channel, const std::string& description,
            std::optional<std::uint64_t> identity);
  // Starts writing in SWMR mode, after which no attribute can be added.
  void start_writing();

  // Appends the streams of batch from index `from` on to the channel's
  // group and flushes them. One call at a time.
  void append(std::size_t channel, const StreamBatch& batch, std::size_t from);

 private:
  struct Group;
  struct Handles;
  std::string group_for(const std::string& address) const;
  void open_group(Group& group);
  void make_group(Group& group);
  void cut_to_sequence(Group& group);
  void close() noexcept;
  void keep_identity(const Group& group, std::uint64_t identity);

  Handles* handles_;
  std::string path_;
};

// Refuses, with a "telvane:" line, a path that holds something other than
// an HDF5 file: checked before the channel is opened, so that a mistyped
// file name neither makes nor registers anything there.
void check_recordable(const std::string& path);

// HDF5 prints its own error dump to stderr unless told not to, and keeps
// that choice per thread: every thread that calls into a recording says so
// first, failures being told in our own "telvane:" lines.
void quiet_hdf5_errors();

// Keeps HDF5 from closing, as the process exits, a file whose close failed
// after a failed write: its own closing then crashes the process. Called
// before any other HDF5 call; files are closed by their owners.
void keep_hdf5_from_closing_at_exit();

}  // namespace telvane::record
