// The file of a shared-memory channel: made, checked, converted from the
// earlier layout, locked for the sender's role or a reader's place, and
// mapped, before anything in it is trusted.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "../names.hpp"
#include "../platform/byte_lock.hpp"
#include "../platform/file.hpp"
#include "../platform/mapping.hpp"
#include "layout.hpp"

namespace telvane::shm {

// A reader keeps its place (registered) or reads live (registered nowhere).
enum class Role { sender, reader, live_reader };

// Bytes of the channel file that carry byte locks (layout.hpp, byte_lock.hpp).
// The kernel drops them when their holder dies, so a crashed process never
// keeps a channel busy.
inline constexpr std::uint64_t kLayoutLockByte = layout::kLayoutLockByte;
inline constexpr std::uint64_t kSenderLockByte = layout::kSenderLockByte;
inline constexpr std::uint64_t kVersion1ReaderLockByte = layout::kVersion1ReaderLockByte;

inline constexpr std::string_view kDefaultChannelName = "telvane";

// The file of the channel that a TELVANE_CHANNEL setting selects: the
// default channel when it is empty, a path when it has a slash, else a
// per-user file (platform/process.hpp). Throws std::runtime_error on a bad name.
std::string channel_path(std::string_view setting);

// Opens the existing channel file at path for the given access and
// refuses a symbolic link, anything but a regular file, a file of another
// user and one writable by group or others. Returns the descriptor, never one
// of 0, 1 or 2; throws std::runtime_error naming the cause.
NativeFile open_channel_file(const std::string& path, Access access);

// The reader name a TELVANE_READER setting gives, "" for the default
// reader: the characters of a channel name, at most 32 bytes. Throws
// std::runtime_error naming the channel at path otherwise.
std::string reader_name(std::string_view path, std::string_view setting);

struct ChannelShape {
  std::uint64_t capacity;  // of the ring
  std::uint64_t feeds;     // the header's field of that name
  std::uint32_t version;   // layout::kVersion, or an earlier one still to convert
};

// Checks the header of the open channel file fd against its size; throws
// std::runtime_error for anything but a sound channel or outbox, changing
// nothing.
ChannelShape check_channel_file(const std::string& path, NativeFile fd);

// Checks a channel header against the size of its file and returns the
// ring's capacity; throws std::runtime_error when they disagree. A file of
// version 1 is sound with or without the table a conversion cut short gave
// it.
std::uint64_t check_header(std::string_view path, const layout::ChannelHeader& header,
                           std::uint64_t file_bytes);

// The name in a reader place.
std::string name_of(const layout::ReaderPlace& place);

// The registered place of the reader called name in table, or
// layout::kMaxReaders when there is none.
unsigned find_reader(const layout::RingControl& control, const layout::ReaderTable& table,
                     std::string_view name);

// Makes a channel of capacity bytes at path, attaching to nothing; false,
// changing nothing, when a file is there already. Throws std::runtime_error
// as ChannelFile::open() when it cannot.
bool create_channel(const std::string& path, std::uint64_t capacity, std::uint32_t keeps);

// Makes text (one JSON value) the next description of the channel file at
// path, attached to nothing, under the layout lock (descriptions.hpp for
// what is refused). Returns its counter.
std::uint32_t describe_channel(const std::string& path, std::string_view text);

// Drops the registered reader called name from the channel at path (see
// unregister_reader()); refused (std::runtime_error) while it is attached,
// and when there is no such reader.
void remove_reader(const std::string& path, std::string_view name);

class ChannelFile {
 public:
  // Opens the channel at path for role, making it with the given capacity
  // when no file is there; a file that is there is used only when it is a
  // sound channel, and never changed otherwise, but for a file of an
  // earlier version that nothing is attached to, converted in place (one of
  // version 1 gains the table, its one reader becoming the default reader;
  // one of version 2 the live table). A live reader takes a live place. A
  // channel made here keeps streams for its readers, or none (keeps). A reader attaches to the
  // place of reader_name (see reader_name()), registering it when it has none. Holds the role's
  // lock, or the place's, for as long as the Channel lives. `feeds` is 0 for a channel and the
  // fingerprint of its server-side stream for an outbox (see the header's field): a file made for
  // the other kind is refused. Throws std::runtime_error with a "telvane:" message that names the
  // channel and the cause.
  static std::unique_ptr<ChannelFile> open(const std::string& path, Role role,
                                           std::uint64_t capacity = layout::kDefaultChannelCapacity,
                                           std::uint64_t feeds = 0,
                                           std::string_view reader_name = {},
                                           std::uint32_t keeps = layout::kKeepsForReaders);

  ChannelFile(const ChannelFile&) = delete;
  ChannelFile& operator=(const ChannelFile&) = delete;
  ~ChannelFile();

  layout::ChannelHeader& header() const { return *header_; }
  layout::ReaderTable& table() const { return *table_; }
  layout::LiveTable& live_table() const { return *live_table_; }
  layout::DescriptionArea& descriptions() const {
    return *std::launder(reinterpret_cast<layout::DescriptionArea*>(
        ring_ - layout::kHeaderBytes + layout::description_offset(capacity_)));
  }
  bool keeps_none() const { return header_->keeps == layout::kKeepsNone; }
  // A reader's place in the table, and whether this opening registered it.
  unsigned place() const { return place_; }
  bool made_place() const { return made_place_; }
  std::span<std::byte> ring() const { return {ring_, capacity_}; }
  std::uint64_t capacity() const { return capacity_; }
  const std::string& path() const { return path_; }

  // Whether a reader is attached to place index now, as the kernel's lock
  // on it tells.
  bool place_attached(unsigned index) const;

  // A "telvane:" message about this channel.
  std::string message(std::string_view cause) const;

  // Throws std::runtime_error when the path no longer leads to the file this
  // channel has mapped: removed, or replaced by another. A process that went
  // on then would talk to a file nobody else can reach.
  void check_still_linked() const;

  // Throws ChannelError (gone) once a truncation of the file has been met
  // under this mapping, which then holds zero pages (platform/truncation_guard.hpp).
  void check_not_truncated() const {
    if (truncated_.load(std::memory_order_acquire)) [[unlikely]] {
      refuse_truncated();
    }
  }

  // Runs step between two checks of check_not_truncated(): what it read may
  // have come from the zero pages, so its result, or its failure, counts
  // only while no truncation was met; else that is the failure.
  template <class Step>
  auto unless_truncated(Step step) const {
    check_not_truncated();
    try {
      auto result = step();
      check_not_truncated();
      return result;
    } catch (...) {
      check_not_truncated();
      throw;
    }
  }

 private:
  ChannelFile(std::string path, Role role, NativeFile fd, void* mapping, std::size_t mapping_bytes,
              std::uint64_t capacity, unsigned place, const std::atomic<bool>& truncated);
  // Under the layout lock: checks the channel, maps it and takes role's
  // lock; nullptr when that lock is held elsewhere.
  static std::unique_ptr<ChannelFile> attach_once(const std::string& path, OwnedFile& file,
                                                  Role role, std::uint64_t feeds,
                                                  std::string_view reader_name);
  [[noreturn]] void refuse_truncated() const;
  std::atomic<std::int32_t>& own_pid() const;

  std::string path_;
  Role role_;
  OwnedFile file_;
  MappingGuard mapping_;  // after the file, so unmapped before it is closed
  layout::ChannelHeader* header_;
  layout::ReaderTable* table_;
  layout::LiveTable* live_table_;
  std::byte* ring_;
  std::uint64_t capacity_;
  unsigned place_;
  bool made_place_ = false;
  FileIdentity identity_;
  const std::atomic<bool>& truncated_;
};

}  // namespace telvane::shm
