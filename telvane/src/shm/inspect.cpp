/*
 * Reads a channel file from outside, through a read-only mapping and without attaching, and
 * reports its readers, cursors, waiting streams, sender, live readers and description; it also
 * removes a channel that no one is attached to. inspect_once checks the header and gathers each
 * reader's cursor: from kept_from for version 1, from the registered places otherwise. It then
 * loads the write cursor, takes the lowest sound cursor, and walks the records from there to count
 * streams and each reader's lag. inspect_channel repeats inspect_once while the walk meets a
 * moving ring. remove_channel takes every role's lock byte and checks that the name still leads to
 * the opened file before deleting it.
 */
#include "inspect.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "../codec.hpp"
#include "../platform/byte_lock.hpp"
#include "../platform/mapping.hpp"
#include "../platform/truncation_guard.hpp"
#include "../seam.hpp"
#include "channel_file.hpp"
#include "descriptions.hpp"
#include "layout.hpp"
#include "ring.hpp"

namespace telvane::shm {

namespace {

class ReadOnlyMapping {
 public:
  // A failed map throws with the path; a successful one is passed to guard_mapping for as long as
  // this object lives.
  ReadOnlyMapping(const std::string& path, NativeFile fd, std::size_t bytes)
      : mapping_(map_file(fd, bytes, Access::read_only), bytes) {
    if (mapping_.get() == nullptr) {
      throw std::runtime_error(channel_message(path, "cannot map it: " + last_error()));
    }
    guard_mapping(mapping_.get(), bytes, path);
  }
  ReadOnlyMapping(const ReadOnlyMapping&) = delete;
  ReadOnlyMapping& operator=(const ReadOnlyMapping&) = delete;
  // The body runs before the member's destructor, so unguard_mapping sees the mapping still in
  // place.
  ~ReadOnlyMapping() { unguard_mapping(mapping_.get()); }
  const std::byte* bytes() const { return static_cast<const std::byte*>(mapping_.get()); }

 private:
  MappingGuard mapping_;
};

std::uint64_t file_bytes(const std::string& path, NativeFile fd) {
  std::uint64_t bytes = 0;
  if (!file_size(fd, bytes)) {
    throw std::runtime_error(channel_message(path, "cannot inspect it: " + last_error()));
  }
  return bytes;
}

// The byte lock alone decides whether the role is attached; pid is read only then and otherwise
// stays 0.
Attachment attachment(NativeFile fd, std::uint64_t lock_byte,
                      const std::atomic<std::int32_t>& pid) {
  Attachment result;
  result.attached = is_byte_locked(fd, lock_byte);
  if (result.attached) result.pid = pid.load(std::memory_order_relaxed);
  return result;
}

// The live readers attached to a file of this version, as their places say.
void add_live_readers(ChannelReport& report, NativeFile fd, const std::byte* file) {
  const auto& header = *std::launder(reinterpret_cast<const layout::ChannelHeader*>(file));
  report.keeps_none = header.keeps == layout::kKeepsNone;
  const auto& table = *std::launder(reinterpret_cast<const layout::LiveTable*>(
      file + layout::live_table_offset(report.capacity)));
  // A live place is reported only while its lock byte is held. strnlen is used because a
  // full-length name carries no NUL.
  for (unsigned index = 0; index < layout::kMaxLiveReaders; ++index) {
    if (!is_byte_locked(
            fd, static_cast<std::uint64_t>(layout::live_lock_byte(report.capacity, index)))) {
      continue;
    }
    const layout::LivePlace& place = table.places[index];
    report.live_readers.push_back(
        {std::string{place.name, ::strnlen(place.name, sizeof place.name)},
         place.pid.load(std::memory_order_relaxed), place.taken.load(std::memory_order_relaxed),
         place.missed.load(std::memory_order_relaxed)});
  }
}

ChannelReport inspect_once(const std::string& path) {
  const OwnedFile file{open_channel_file(path, Access::read_only)};
  const std::uint64_t size = file_bytes(path, file.get());
  // check_header reads the header, so a file shorter than one is refused before it is mapped.
  if (size < layout::kHeaderBytes) {
    throw std::runtime_error(channel_message(
        path, "is " + std::to_string(size) + " bytes, shorter than a channel header"));
  }
  const ReadOnlyMapping mapping{path, file.get(), static_cast<std::size_t>(size)};
  const auto& header =
      *std::launder(reinterpret_cast<const layout::ChannelHeader*>(mapping.bytes()));

  ChannelReport report;
  report.path = path;
  report.capacity = check_header(path, header, size);
  // A version 1 file has no table: its one reader's cursor sits in kept_from, and its process id
  // is in readers_attached.
  if (header.version == layout::kVersion1) {
    // Its one reader, as the default reader it becomes once converted.
    ReaderReport reader;
    reader.cursor = header.ring.kept_from.load(std::memory_order_acquire);
    reader.attachment.attached = is_byte_locked(file.get(), kVersion1ReaderLockByte);
    if (reader.attachment.attached) {
      reader.attachment.pid =
          static_cast<std::int32_t>(header.readers_attached.load(std::memory_order_relaxed));
    }
    report.readers.push_back(reader);
  } else {
    const auto& table = *std::launder(reinterpret_cast<const layout::ReaderTable*>(
        mapping.bytes() + layout::table_offset(report.capacity)));
    // This visits each set place bit from the lowest. For places = 0b1010, ctz gives index 1,
    // places & (places - 1) leaves 0b1000, then index 3 is visited, and the result 0 ends the
    // loop.
    for (std::uint32_t places = places_of(header.ring.registered.load(std::memory_order_acquire));
         places != 0; places &= places - 1) {
      const auto index = static_cast<unsigned>(__builtin_ctz(places));
      const layout::ReaderPlace& place = table.places[index];
      ReaderReport reader;
      reader.name = name_of(place);
      reader.cursor = place.read_cursor.load(std::memory_order_acquire);
      reader.taken = place.taken.load(std::memory_order_relaxed);
      reader.last_taken = place.last_taken.load(std::memory_order_relaxed);
      reader.attachment = attachment(
          file.get(), static_cast<std::uint64_t>(layout::place_lock_byte(report.capacity, index)),
          place.pid);
      report.readers.push_back(reader);
    }
  }
  // After the readers' cursors: both only grow, so no reader's is seen past
  // the sender's.
  report.write_cursor = header.ring.write_cursor.load(std::memory_order_acquire);
  // kept_from, or reclaimed for a keep-none channel, is used only when no reader is registered.
  // Otherwise the ~0 start makes the loop below take the minimum of the readers' cursors.
  report.read_cursor = header.ring.kept_from.load(std::memory_order_acquire);
  // A channel that keeps nothing holds what its sender has not reclaimed.
  if (header.version >= layout::kVersion3 && header.keeps == layout::kKeepsNone) {
    report.read_cursor = header.ring.reclaimed.load(std::memory_order_acquire);
  }
  if (!report.readers.empty()) report.read_cursor = ~std::uint64_t{0};
  for (const ReaderReport& reader : report.readers) {
    // Each reader's cursor is checked against the write cursor before it may lower read_cursor, so
    // a bad cursor cannot become the walk's start.
    if (!cursors_sound(reader.cursor, report.write_cursor, report.capacity)) {
      throw std::runtime_error(channel_message(
          path, "cursors contradict each other (read " + std::to_string(reader.cursor) +
                    ", write " + std::to_string(report.write_cursor) + ")"));
    }
    report.read_cursor = std::min(report.read_cursor, reader.cursor);
  }
  if (!cursors_sound(report.read_cursor, report.write_cursor, report.capacity)) {
    throw std::runtime_error(channel_message(
        path, "cursors contradict each other (read " + std::to_string(report.read_cursor) +
                  ", write " + std::to_string(report.write_cursor) + ")"));
  }
  // The difference cannot underflow: cursors_sound has just accepted this pair.
  report.bytes_waiting = report.write_cursor - report.read_cursor;
  // One walk from the oldest record: each reader is behind by the streams
  // from its cursor on, which must fall on a record.
  std::vector<std::uint64_t> passed(report.readers.size(), ~std::uint64_t{0});
  const std::span<const std::byte> ring{mapping.bytes() + layout::kHeaderBytes, report.capacity};
  // The cursors are matched before the end test, so a reader whose cursor equals the write cursor
  // gets passed = streams_waiting and behind = 0.
  for (std::uint64_t at = report.read_cursor;;) {
    for (std::size_t i = 0; i < report.readers.size(); ++i) {
      if (report.readers[i].cursor == at) passed[i] = report.streams_waiting;
    }
    if (at >= report.write_cursor) break;
    const Frame frame = frame_at(ring, at, report.write_cursor, path);
    // Padding records advance the walk but are not streams, and carry no stamp.
    if (!frame.padding) {
      StreamStamp stamp;
      try {
        stamp = codec::fields_of(frame.record).stamp;
      } catch (const codec::CorruptRecord& error) {
        throw corrupt_record(path, at, error.what());
      }
      // The first stream from a reader's cursor on is its oldest.
      for (std::size_t i = 0; i < report.readers.size(); ++i) {
        // This runs before the increment, so it matches only the readers whose cursor lies at or
        // before this stream and after the previous one.
        if (passed[i] == report.streams_waiting) report.readers[i].oldest_time = stamp.time;
      }
      ++report.streams_waiting;
    }
    at += frame.bytes;
  }
  for (std::size_t i = 0; i < report.readers.size(); ++i) {
    // A cursor between record starts is never matched during the walk, so the file is reported as
    // corrupt at that cursor.
    if (passed[i] == ~std::uint64_t{0}) {
      throw corrupt_record(path, report.readers[i].cursor,
                           "the cursor of " + reader_shown(report.readers[i].name) +
                               " is not at the start of a record");
    }
    report.readers[i].behind = report.streams_waiting - passed[i];
  }
  report.sender = attachment(file.get(), kSenderLockByte, header.sender_pid);
  // newest_time is read only for the current version; 0 stays kNoTime.
  if (header.version == layout::kVersion) {
    const std::int64_t newest = header.ring.newest_time.load(std::memory_order_relaxed);
    if (newest != 0) report.newest_time = newest;
  }
  // Only a file of full size has the description area; shorter files from older versions leave the
  // counter at 0 and no description.
  if (size == layout::file_bytes(report.capacity)) {
    const auto& area = *std::launder(reinterpret_cast<const layout::DescriptionArea*>(
        mapping.bytes() + layout::description_offset(report.capacity)));
    report.description_counter = area.current.load(std::memory_order_acquire);
    report.description = description(area, report.description_counter);
  }
  if (header.version >= layout::kVersion3) add_live_readers(report, file.get(), mapping.bytes());
  return report;
}

}  // namespace

// Any std::runtime_error from a look is retried after 1 ms, up to kLooks looks; the tenth failure
// is rethrown to the caller.
ChannelReport inspect_channel(const std::string& path) {
  // A channel in use moves while it is looked at: the sender may write over
  // records the walk is reading once every reader passed them. What looks
  // wrong is looked at again; a fault that stays is the channel's.
  constexpr int kLooks = 10;
  for (int look = 1;; ++look) {
    try {
      return inspect_once(path);
    } catch (const std::runtime_error&) {
      if (look == kLooks) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds{1});
  }
}

void remove_channel(const std::string& path) {
  const OwnedFile file{open_channel_file(path, Access::read_write)};
  // Only a sound channel is removed: any other file at the name is not ours.
  // Holding every role's and place's lock while the file goes keeps anyone
  // from attaching to it in between; a reader of version 1 held its own.
  const ChannelShape shape = check_channel_file(path, file.get());
  // The sender byte and the version 1 reader byte are always tried; later versions add every
  // place's lock byte, and version 3 and later every live place's byte.
  std::vector<std::pair<std::uint64_t, const char*>> roles = {
      {kSenderLockByte, "a sender"}, {kVersion1ReaderLockByte, "a reader"}};
  if (shape.version != layout::kVersion1) {
    for (unsigned index = 0; index < layout::kMaxReaders; ++index) {
      roles.emplace_back(static_cast<std::uint64_t>(layout::place_lock_byte(shape.capacity, index)),
                         "a reader");
    }
  }
  if (shape.version >= layout::kVersion3) {
    for (unsigned index = 0; index < layout::kMaxLiveReaders; ++index) {
      roles.emplace_back(static_cast<std::uint64_t>(layout::live_lock_byte(shape.capacity, index)),
                         "a live reader");
    }
  }
  for (const auto& [byte, who] : roles) {
    // A lock byte that cannot be taken means that role is attached, and nothing is removed.
    if (!try_lock_byte_past_probes(file.get(), byte)) {
      throw std::runtime_error(
          channel_message(path, std::string{who} + " is attached to it; not removing it"));
    }
  }
  // The name must still lead to the file that was checked and locked.
  FileIdentity opened;
  FileIdentity named;
  // The file's identity through the open descriptor must equal that of the path, or a file put at
  // the name after the check would be deleted.
  if (!identity_of(file.get(), opened) || !identity_at(path, named) || opened != named) {
    throw std::runtime_error(channel_message(path, "was replaced meanwhile; not removing it"));
  }
  if (!remove_file(path)) {
    throw std::runtime_error(channel_message(path, "cannot remove it: " + last_error()));
  }
}

}  // namespace telvane::shm
