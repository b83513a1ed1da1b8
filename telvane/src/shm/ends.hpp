// The shared-memory transport: its two ends, the sender's Sink and a
// reader's Source, and the transport that opens them. A channel is one file
// that the sender and its readers map, holding a ring of records
// (layout.hpp). Any address that is not a network address names one
// (channel_path()); the opening's options name the reader (reader_name()).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "../seam.hpp"
#include "channel_file.hpp"
#include "descriptions.hpp"
#include "ring.hpp"

namespace telvane::shm {

// Even the clock read that times the sender's checks that its channel file
// is still linked is about a quarter of what a short stream costs it. While
// some reader is attached and none sleeps, the sender reads the clock for one stream
// in this many only: an awake reader means streams come in close
// succession, since a reader without one falls asleep within a moment.
// Otherwise it reads it for every stream, so that a sender that sends now
// and then still notices a removed file at its next stream.
inline constexpr unsigned kStreamsPerClockRead = 16;

class Sink final : public StreamSink {
 public:
  // Attaches as the sender to the channel file at path, making it with
  // capacity, keeping streams as keeps says, when there is none.
  explicit Sink(const std::string& path, std::uint64_t capacity = layout::kDefaultChannelCapacity,
                std::uint32_t keeps = layout::kKeepsForReaders);

  [[nodiscard]] bool try_write(const StreamView& stream) override;
  void set_description(std::string_view json) override;
  // Every stream is in the channel once written: nothing is held.
  std::size_t close(std::chrono::steady_clock::time_point deadline) override;

  const ChannelFile& channel() const { return *file_; }

 protected:
  Waited await_room(std::chrono::steady_clock::time_point until,
                    const std::atomic<bool>* give_up) override;

 private:
  void check_link_now_and_then();
  // Says which reader a full channel waits for, when that is news.
  void tell_full();

  std::unique_ptr<ChannelFile> file_;
  RingWriter writer_;
  bool told_full_ = false;
  // The readers a notice has named: each once, however the slowest one
  // changes while several readers drain a full channel in turn.
  std::set<std::string> told_readers_;
  std::chrono::nanoseconds next_link_check_{0};
  unsigned streams_to_clock_read_ = 1;
};

class Source final : public StreamSource {
 public:
  // Attaches as the reader called reader (see reader_name(); "" is the
  // default reader) to the channel file at path, making it with capacity
  // when there is none.
  explicit Source(const std::string& path, std::uint64_t capacity = layout::kDefaultChannelCapacity,
                  std::string_view reader = {});

  const ChannelFile& channel() const { return *file_; }
  bool carries_stamps() const override { return true; }
  Registration registration() const override {
    return file_->made_place() ? Registration::made : Registration::kept;
  }
  std::optional<std::uint64_t> channel_identity() const override {
    return file_->header().identity;
  }
  StreamStamp last_stamp() const override { return reader_.last_stamp(); }
  std::optional<std::string> description(std::uint32_t counter) const override {
    return shm::description(file_->descriptions(), counter);
  }

 protected:
  bool take(Stream& into) override;
  bool take_batch(StreamBatch& into, std::size_t most) override;
  Waited await_stream(std::chrono::steady_clock::time_point until,
                      const std::atomic<bool>* give_up) override;

 private:
  // Says so when the sequence jumps before `sequence`: never in a channel
  // that keeps every stream for its readers, unless its file was tampered
  // with.
  void watch_sequence(std::uint64_t sequence);

  std::unique_ptr<ChannelFile> file_;
  RingReader reader_;
  SequenceWatch sequences_;
};

// A live reader's end: registered nowhere, it never holds the sender back
// (LiveRingReader), and says on stderr what it missed.
class LiveSource final : public StreamSource {
 public:
  // Attaches as a live reader called name ("" for none) to the channel
  // file at path, making it with capacity when there is none.
  LiveSource(const std::string& path, std::uint64_t capacity, std::string_view name,
             LiveRingReader::Start start);

  std::uint64_t missed() const override { return reader_.missed(); }
  const ChannelFile& channel() const { return *file_; }
  bool carries_stamps() const override { return true; }
  StreamStamp last_stamp() const override { return reader_.last_stamp(); }
  std::optional<std::string> description(std::uint32_t counter) const override {
    return shm::description(file_->descriptions(), counter);
  }

 protected:
  bool take(Stream& into) override;
  bool take_batch(StreamBatch& into, std::size_t most) override;
  Waited await_stream(std::chrono::steady_clock::time_point until,
                      const std::atomic<bool>* give_up) override;

 private:
  // Says what was missed since it last said, when it is told to.
  void say_missed();

  std::unique_ptr<ChannelFile> file_;
  LiveRingReader reader_;
  std::uint64_t told_missed_ = 0;
};

// The transport itself, one per process.
const Transport& transport();

}  // namespace telvane::shm
