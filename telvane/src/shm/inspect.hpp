// Looking into a channel from outside, without attaching to it, and removing
// one that nobody is attached to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "../stream_stamp.hpp"

namespace telvane::shm {

struct Attachment {
  bool attached = false;
  std::int32_t pid = 0;  // as the attached process wrote it; 0 when unknown
};

// One registered reader.
struct ReaderReport {
  std::string name;  // empty for the default reader
  Attachment attachment;
  std::uint64_t cursor = 0;
  std::uint64_t taken = 0;       // streams it took since it registered
  std::uint64_t behind = 0;      // streams published that it has not released
  std::uint64_t last_taken = 0;  // when it last took one, ns since the epoch; 0 for never
  // The time of the oldest stream it has not released; kNoTime when it
  // has none or the stream carries no time.
  std::int64_t oldest_time = kNoTime;
};

// One live reader attached.
struct LiveReport {
  std::string name;  // empty for an unnamed one
  std::int32_t pid = 0;
  std::uint64_t taken = 0;   // streams it took since it attached
  std::uint64_t missed = 0;  // streams it missed by falling behind
};

struct ChannelReport {
  std::string path;
  std::uint64_t capacity = 0;
  // Where the oldest stream the channel keeps starts: the slowest reader's
  // cursor, or where a reader registering now would start.
  std::uint64_t read_cursor = 0;
  std::uint64_t write_cursor = 0;
  // Not yet released by every reader, the streams in readers' hands
  // included.
  std::uint64_t bytes_waiting = 0;
  std::uint64_t streams_waiting = 0;
  Attachment sender;
  std::vector<ReaderReport> readers;  // the registered ones, by place
  std::vector<LiveReport> live_readers;
  bool keeps_none = false;  // made for live readers only
  // The newest stream's time; kNoTime before the first stamped one.
  std::int64_t newest_time = kNoTime;
  // The current description, by its counter (0: never described).
  std::uint32_t description_counter = 0;
  std::optional<std::string> description;
};

// Reads the channel at path as it is now (a file of version 1 as its one
// default reader). Throws std::runtime_error with a "telvane:" message for
// a missing, refused or corrupt channel.
ChannelReport inspect_channel(const std::string& path);

// Removes the channel file at path, refusing (std::runtime_error) while a
// sender or a reader is attached to it.
void remove_channel(const std::string& path);

}  // namespace telvane::shm
