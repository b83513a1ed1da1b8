#include "channel_file.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include "../identity.hpp"
#include "../names.hpp"
#include "../platform/byte_lock.hpp"
#include "../platform/mapping.hpp"
#include "../platform/process.hpp"
#include "../platform/truncation_guard.hpp"
#include "../platform/wait.hpp"
#include "../seam.hpp"
#include "descriptions.hpp"
#include "ring.hpp"

namespace telvane::shm {

namespace {

using layout::ChannelHeader;

// Whatever keeps this process from attaching: the file is not a channel it
// may take, or its place is held.
[[noreturn]] void refuse(std::string_view path, std::string_view cause) {
  throw ChannelError(Failure::refused, channel_message(path, cause));
}

[[noreturn]] void refuse_errno(std::string_view path, std::string_view what) {
  std::string cause{what};
  cause += ": ";
  cause += last_error();
  refuse(path, cause);
}

bool is_power_of_two(std::uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

bool capacity_in_range(std::uint64_t capacity) {
  return is_power_of_two(capacity) && capacity >= layout::kMinCapacity &&
         capacity <= layout::kMaxCapacity;
}

void* map_channel(const std::string& path, NativeFile file, std::size_t bytes) {
  void* address = map_file(file, bytes, Access::read_write);
  if (address == nullptr) refuse_errno(path, "cannot map it");
  return address;
}

ChannelHeader* header_at(void* address) {
  return std::launder(reinterpret_cast<ChannelHeader*>(address));
}

// Maps the first `bytes` of a channel file that others may reach and runs
// use(base) on them. A truncation of the file meanwhile fails the caller
// as gone instead of ending the process: the mapping then holds zero
// pages, so nothing use() wrote reaches the file, and what it read counts
// for nothing, its failure included.
template <class Use>
auto on_guarded_mapping(const std::string& path, NativeFile fd, std::size_t bytes, Use use) {
  MappingGuard mapping{map_channel(path, fd, bytes), bytes};
  const std::atomic<bool>& truncated =
      guard_mapping(mapping.get(), bytes, path, OnTruncation::latch);
  struct Unguard {
    void* at;
    ~Unguard() { unguard_mapping(at); }
  } unguard{mapping.get()};
  const auto gone = [&] {
    return ChannelError(Failure::gone, channel_message(path, kTruncatedCause));
  };
  auto* const base = static_cast<std::byte*>(mapping.get());
  try {
    if constexpr (std::is_void_v<decltype(use(base))>) {
      use(base);
      if (truncated.load(std::memory_order_acquire)) throw gone();
    } else {
      auto result = use(base);
      if (truncated.load(std::memory_order_acquire)) throw gone();
      return result;
    }
  } catch (...) {
    if (truncated.load(std::memory_order_acquire)) throw gone();
    throw;
  }
}

// Gives a new, still nameless file its full size and a complete header; the
// table is all zeros, no reader registered.
void initialise(const std::string& path, NativeFile fd, std::uint64_t capacity, std::uint64_t feeds,
                std::uint32_t keeps) {
  const Sizing sizing = size_file(fd, layout::file_bytes(capacity));
  if (sizing == Sizing::not_sized) refuse_errno(path, "cannot size it");
  if (sizing == Sizing::not_reserved) refuse_errno(path, "cannot reserve its memory");
  MappingGuard mapping{map_channel(path, fd, layout::kHeaderBytes), layout::kHeaderBytes};
  ChannelHeader& header = *header_at(mapping.get());
  header.magic = layout::kMagic;
  header.version = layout::kVersion;
  header.header_bytes = layout::kHeaderBytes;
  header.capacity = capacity;
  header.feeds = feeds;
  header.keeps = keeps;
  const std::optional<std::uint64_t> identity = random_identity();
  if (!identity) refuse_errno(path, "cannot draw its identity");
  header.identity = *identity;
  header.ring.write_cursor.store(0, std::memory_order_relaxed);
  header.ring.kept_from.store(0, std::memory_order_relaxed);
  header.ring.registered.store(0, std::memory_order_relaxed);
}

// Makes a complete channel and only then gives it the name path, so that a
// file at path is always either a whole channel or not ours. Returns its
// file, or kNoFile when another process gave path a file first.
NativeFile create_channel_file(const std::string& path, std::uint64_t capacity, std::uint64_t feeds,
                               std::uint32_t keeps) {
  const OpenedFile made = create_complete_file(
      path, [&](NativeFile file) { initialise(path, file, capacity, feeds, keeps); });
  if (!made.cause.empty()) refuse(path, made.cause);
  return made.file;
}

// Opens path and vets the file; kNoFile when it does not exist.
NativeFile open_existing(const std::string& path, Access access) {
  const OpenedFile opened = open_own_file(path, access);
  if (!opened.cause.empty()) refuse(path, opened.cause);
  return opened.file;
}

}  // namespace

std::uint64_t check_header(std::string_view path, const ChannelHeader& header,
                           std::uint64_t file_bytes) {
  if (header.magic != layout::kMagic) {
    refuse(path, "is not a telvane channel (wrong magic number)");
  }
  if (header.version != layout::kVersion && header.version != layout::kVersion3 &&
      header.version != layout::kVersion2 && header.version != layout::kVersion1) {
    refuse(path, "has version " + std::to_string(header.version) + ", this library reads version " +
                     std::to_string(layout::kVersion));
  }
  if (header.header_bytes != layout::kHeaderBytes) {
    refuse(path, "has a header of " + std::to_string(header.header_bytes) + " bytes, expected " +
                     std::to_string(layout::kHeaderBytes));
  }
  if (!capacity_in_range(header.capacity)) {
    refuse(path, "has a bad capacity of " + std::to_string(header.capacity) +
                     " bytes (a power of two from " + std::to_string(layout::kMinCapacity) +
                     " to " + std::to_string(layout::kMaxCapacity) + " is needed)");
  }
  const std::uint64_t expected = layout::file_bytes(header.capacity);
  // A file of an earlier version is sound at its own size, and at a later
  // one that a conversion cut short gave it.
  const std::uint64_t capacity = header.capacity;
  const bool earlier_sized =
      (header.version == layout::kVersion1 && file_bytes == layout::kHeaderBytes + capacity) ||
      (header.version <= layout::kVersion2 &&
       file_bytes == layout::version2_file_bytes(capacity)) ||
      (header.version <= layout::kVersion3 && file_bytes == layout::version3_file_bytes(capacity));
  if (file_bytes != expected && !earlier_sized) {
    refuse(path, "is " + std::to_string(file_bytes) + " bytes, but its header says " +
                     std::to_string(expected));
  }
  return header.capacity;
}

NativeFile open_channel_file(const std::string& path, Access access) {
  const NativeFile fd = open_existing(path, access);
  if (fd == kNoFile) refuse(path, "cannot open it: No such file or directory");
  return fd;
}

ChannelShape check_channel_file(const std::string& path, NativeFile fd) {
  std::uint64_t bytes = 0;
  if (!file_size(fd, bytes)) refuse_errno(path, "cannot inspect it");
  if (bytes < layout::kHeaderBytes) {
    refuse(path, "is " + std::to_string(bytes) +
                     " bytes, shorter than a channel header; not a telvane channel");
  }
  return on_guarded_mapping(path, fd, layout::kHeaderBytes, [&](std::byte* base) {
    const ChannelHeader& header = *header_at(base);
    return ChannelShape{check_header(path, header, bytes), header.feeds, header.version};
  });
}

namespace {

// Holds the layout lock for a scope: while the file is converted or its set
// of readers changes. Held for moments only, so others wait for it.
class LayoutLock {
 public:
  LayoutLock(const std::string& path, NativeFile fd) : fd_(fd) {
    if (!lock_byte_waiting(fd_, kLayoutLockByte)) refuse_errno(path, "cannot lock it");
  }
  LayoutLock(const LayoutLock&) = delete;
  LayoutLock& operator=(const LayoutLock&) = delete;
  ~LayoutLock() { unlock_byte(fd_, kLayoutLockByte); }

 private:
  NativeFile fd_;
};

// Grows a file of an earlier version to this version's size, its pages
// reserved, to give it `what`; returns that size.
std::size_t grow(const std::string& path, NativeFile fd, std::uint64_t capacity,
                 std::string_view what) {
  const std::uint64_t bytes = layout::file_bytes(capacity);
  const Sizing sizing = size_file(fd, bytes);
  if (sizing == Sizing::not_sized) refuse_errno(path, "cannot give it " + std::string{what});
  if (sizing == Sizing::not_reserved) refuse_errno(path, "cannot reserve its memory");
  return static_cast<std::size_t>(bytes);
}

// Gives a file of version 1 its table, under the layout lock and while no
// program of version 1 is attached: its reader's cursor becomes the default
// reader's. The version is stored last, so a conversion cut short leaves a
// file of version 1 that the next one converts again from the same cursor.
// Keeps the sender's lock for a sender, and no other.
void convert(const std::string& path, NativeFile fd, std::uint64_t capacity, Role role) {
  if (!try_lock_byte(fd, kSenderLockByte) || !try_lock_byte(fd, kVersion1ReaderLockByte)) {
    refuse(path,
           "has the layout of version 1 and a program of an earlier version is attached to it; "
           "it gains the table of readers once nothing is attached");
  }
  const auto mapping_bytes = grow(path, fd, capacity, "a table of readers");
  on_guarded_mapping(path, fd, mapping_bytes, [&](std::byte* base) {
    ChannelHeader& header = *header_at(base);
    auto* table =
        std::launder(reinterpret_cast<layout::ReaderTable*>(base + layout::table_offset(capacity)));
    std::memset(static_cast<void*>(table), 0, sizeof *table);
    layout::ReaderPlace& place = table->places[0];
    place.read_cursor.store(header.ring.kept_from.load(std::memory_order_relaxed),
                            std::memory_order_relaxed);
    header.readers_attached.store(0, std::memory_order_relaxed);
    header.ring.readers_sleeping.store(0, std::memory_order_relaxed);
    header.ring.sender_sleeping.store(0, std::memory_order_relaxed);
    header.ring.registered.store(layout::kGenerationStep + 1, std::memory_order_relaxed);
    std::atomic_ref<std::uint32_t>{header.version}.store(layout::kVersion2,
                                                         std::memory_order_release);
  });
  unlock_byte(fd, kVersion1ReaderLockByte);
  if (role != Role::sender) unlock_byte(fd, kSenderLockByte);
}

// Takes the sender's lock and every reader place's, all or none: nothing
// of version 2 is attached then. False, holding none, otherwise.
bool lock_every_place(NativeFile fd, std::uint64_t capacity) {
  if (!try_lock_byte(fd, kSenderLockByte)) return false;
  for (unsigned index = 0; index < layout::kMaxReaders; ++index) {
    if (!try_lock_byte(fd, static_cast<std::uint64_t>(layout::place_lock_byte(capacity, index)))) {
      while (index-- > 0)
        unlock_byte(fd, static_cast<std::uint64_t>(layout::place_lock_byte(capacity, index)));
      unlock_byte(fd, kSenderLockByte);
      return false;
    }
  }
  return true;
}

// Numbers the streams the ring of a file of version 2 keeps, from the
// oldest kept, as a writer of this version numbers them; says where the
// oldest starts and how many were written.
void number_kept_streams(const std::string& path, ChannelHeader& header,
                         const layout::ReaderTable& table, std::span<std::byte> ring) {
  layout::RingControl& control = header.ring;
  std::uint64_t oldest = control.kept_from.load(std::memory_order_relaxed);
  const std::uint32_t registered = places_of(control.registered.load(std::memory_order_relaxed));
  if (registered != 0) oldest = ~std::uint64_t{0};
  for (std::uint32_t places = registered; places != 0; places &= places - 1) {
    oldest = std::min(
        oldest, table.places[__builtin_ctz(places)].read_cursor.load(std::memory_order_relaxed));
  }
  const std::uint64_t write = control.write_cursor.load(std::memory_order_relaxed);
  if (!cursors_sound(oldest, write, ring.size())) {
    refuse(path, "cursors contradict each other (read " + std::to_string(oldest) + ", write " +
                     std::to_string(write) + ")");
  }
  std::uint32_t number = 0;
  for (std::uint64_t at = oldest; at < write;) {
    const Frame frame = frame_at(ring, at, write, path);
    if (!frame.padding) {
      codec::detail::store(ring.data() + (at & (ring.size() - 1)) + codec::kReservedOffset,
                           number++);
    }
    at += frame.bytes;
  }
  control.written.store(number, std::memory_order_relaxed);
  control.reclaimed.store(oldest, std::memory_order_relaxed);
}

// Gives a file of version 2 the table of live readers and numbers its
// streams, under the layout lock and while nothing of version 2 is
// attached. The version is stored last, so a conversion cut short leaves a
// file of version 2 that the next one converts again. Keeps the sender's
// lock for a sender, and no other.
void add_live_table(const std::string& path, NativeFile fd, std::uint64_t capacity, Role role) {
  if (!lock_every_place(fd, capacity)) {
    refuse(path,
           "has the layout of version 2 and a program of an earlier release is attached to it; "
           "it gains the table of live readers once nothing is attached");
  }
  const auto mapping_bytes = grow(path, fd, capacity, "a table of live readers");
  on_guarded_mapping(path, fd, mapping_bytes, [&](std::byte* base) {
    ChannelHeader& header = *header_at(base);
    std::memset(base + layout::live_table_offset(capacity), 0, layout::kLiveTableBytes);
    number_kept_streams(path, header,
                        *std::launder(reinterpret_cast<layout::ReaderTable*>(
                            base + layout::table_offset(capacity))),
                        {base + layout::kHeaderBytes, capacity});
    header.keeps = layout::kKeepsForReaders;
    std::atomic_ref<std::uint32_t>{header.version}.store(layout::kVersion3,
                                                         std::memory_order_release);
  });
  for (unsigned index = 0; index < layout::kMaxReaders; ++index) {
    unlock_byte(fd, static_cast<std::uint64_t>(layout::place_lock_byte(capacity, index)));
  }
  if (role != Role::sender) unlock_byte(fd, kSenderLockByte);
}

// Takes every live place's lock, all or none: no live reader is attached
// then. False, holding none, otherwise.
bool lock_every_live_place(NativeFile fd, std::uint64_t capacity) {
  for (unsigned index = 0; index < layout::kMaxLiveReaders; ++index) {
    if (!try_lock_byte(fd, static_cast<std::uint64_t>(layout::live_lock_byte(capacity, index)))) {
      while (index-- > 0)
        unlock_byte(fd, static_cast<std::uint64_t>(layout::live_lock_byte(capacity, index)));
      return false;
    }
  }
  return true;
}

// Lets a file of version 3 take stamped records and descriptions, under
// the layout lock and while nothing of version 3 is attached, whose reader
// would refuse them. Its plain records stay as they are, read as
// layout.hpp says. Keeps the sender's lock for a sender, and no other.
void stamp_from_now_on(const std::string& path, NativeFile fd, std::uint64_t capacity, Role role) {
  const bool locked = lock_every_place(fd, capacity);
  if (!locked || !lock_every_live_place(fd, capacity)) {
    if (locked) {
      for (unsigned index = 0; index < layout::kMaxReaders; ++index) {
        unlock_byte(fd, static_cast<std::uint64_t>(layout::place_lock_byte(capacity, index)));
      }
      unlock_byte(fd, kSenderLockByte);
    }
    refuse(path,
           "has the layout of version 3 and a program of an earlier release is attached to it; "
           "its streams gain time and sequence once nothing is attached");
  }
  // Grown with zeros: no description yet.
  grow(path, fd, capacity, "a description area");
  on_guarded_mapping(path, fd, layout::kHeaderBytes, [](std::byte* base) {
    ChannelHeader& header = *header_at(base);
    header.ring.newest_time.store(0, std::memory_order_relaxed);
    std::atomic_ref<std::uint32_t>{header.version}.store(layout::kVersion,
                                                         std::memory_order_release);
  });
  for (unsigned index = 0; index < layout::kMaxLiveReaders; ++index) {
    unlock_byte(fd, static_cast<std::uint64_t>(layout::live_lock_byte(capacity, index)));
  }
  for (unsigned index = 0; index < layout::kMaxReaders; ++index) {
    unlock_byte(fd, static_cast<std::uint64_t>(layout::place_lock_byte(capacity, index)));
  }
  if (role != Role::sender) unlock_byte(fd, kSenderLockByte);
}

// Brings a file of an earlier version to this one, under the layout lock.
void convert_earlier(const std::string& path, NativeFile fd, const ChannelShape& shape, Role role) {
  if (shape.version == layout::kVersion1) convert(path, fd, shape.capacity, role);
  if (shape.version <= layout::kVersion2) add_live_table(path, fd, shape.capacity, role);
  if (shape.version != layout::kVersion) stamp_from_now_on(path, fd, shape.capacity, role);
}

layout::ReaderTable* table_at(void* mapping, std::uint64_t capacity) {
  return std::launder(reinterpret_cast<layout::ReaderTable*>(static_cast<std::byte*>(mapping) +
                                                             layout::table_offset(capacity)));
}

// The place of reader name, registered now when it has none (*made set);
// refused when every place is taken. Under the layout lock.
unsigned place_for(const std::string& path, ChannelHeader& header, layout::ReaderTable& table,
                   std::string_view name, bool* made) {
  const unsigned found = find_reader(header.ring, table, name);
  if (found != layout::kMaxReaders) return found;
  const std::uint32_t taken = places_of(header.ring.registered.load(std::memory_order_seq_cst));
  if (taken == (std::uint64_t{1} << layout::kMaxReaders) - 1) {
    refuse(path, "has " + std::to_string(layout::kMaxReaders) +
                     " readers registered, the most it takes; not registering " +
                     reader_shown(name) + " (telvane-channel remove-reader frees a place)");
  }
  const auto index = static_cast<unsigned>(__builtin_ctz(~taken));
  layout::ReaderPlace& place = table.places[index];
  std::memset(place.name, 0, sizeof place.name);
  std::copy(name.begin(), name.end(), place.name);  // the default reader's name is empty
  register_reader(header.ring, table, index, header.capacity, path);
  *made = true;
  return index;
}

}  // namespace

std::string reader_name(std::string_view path, std::string_view setting) {
  if (!is_valid_name(setting, layout::kMaxReaderNameBytes)) {
    refuse(path, "reader name \"" + std::string{setting} +
                     "\" in TELVANE_READER is not valid: use up to 32 letters, digits, '.', '_' "
                     "or '-', not starting with '.'");
  }
  return std::string{setting};
}

std::string name_of(const layout::ReaderPlace& place) {
  return {place.name, ::strnlen(place.name, sizeof place.name)};
}

unsigned find_reader(const layout::RingControl& control, const layout::ReaderTable& table,
                     std::string_view name) {
  for (std::uint32_t places = places_of(control.registered.load(std::memory_order_seq_cst));
       places != 0; places &= places - 1) {
    const auto index = static_cast<unsigned>(__builtin_ctz(places));
    if (name_of(table.places[index]) == name) return index;
  }
  return layout::kMaxReaders;
}

std::string channel_path(std::string_view setting) {
  if (is_path_setting(setting)) return std::string{setting};
  const std::string_view name = setting.empty() ? kDefaultChannelName : setting;
  if (!is_valid_name(name, kMaxChannelNameBytes)) {
    throw ChannelError(Failure::malformed,
                       "telvane: channel name \"" + std::string{name} +
                           "\" in TELVANE_CHANNEL is not valid: use up to 128 letters, digits, "
                           "'.', '_' or '-', not starting with '.', or a path with a '/'");
  }
  return channel_file_for(name);
}

// Why a file whose header says it feeds `found` cannot serve where `wanted`
// is expected.
std::string kind_mismatch(std::uint64_t found, std::uint64_t wanted) {
  if (wanted == 0) return "is the outbox of a network channel, not a channel";
  if (found == 0) return "is a shared-memory channel, not the outbox of this network channel";
  return "is the outbox of another network stream than this channel's";
}

namespace {

// A live reader takes the first live place whose lock is free.
unsigned attach_live(const std::string& path, NativeFile fd, std::uint64_t capacity) {
  for (unsigned index = 0; index < layout::kMaxLiveReaders; ++index) {
    if (try_lock_byte(fd, static_cast<std::uint64_t>(layout::live_lock_byte(capacity, index)))) {
      return index;
    }
    if (!byte_held_elsewhere()) refuse_errno(path, "cannot lock it");
  }
  refuse(path, "has " + std::to_string(layout::kMaxLiveReaders) +
                   " live readers attached, the most it takes; not attaching another");
}

// What a reader or sender meets when its role's lock is held elsewhere.
std::string role_held(Role role, std::string_view reader_name) {
  if (role == Role::sender) return "another sender is attached to it";
  return reader_name.empty()
             ? "another reader is attached to it"
             : "another reader named '" + std::string{reader_name} + "' is attached to it";
}

// The place attach() returns when the role's lock is held elsewhere.
constexpr unsigned kRoleHeld = layout::kMaxReaders + 1;

// Takes role's lock in the mapped file; returns the reader's place, or
// kRoleHeld; *made is set when the place was registered now. Under the
// layout lock.
unsigned attach(const std::string& path, NativeFile fd, void* mapping, Role role,
                std::string_view reader_name, bool* made) {
  ChannelHeader& header = *header_at(mapping);
  if (role == Role::sender) {
    if (try_lock_byte(fd, kSenderLockByte)) return layout::kMaxReaders;
    if (!byte_held_elsewhere()) refuse_errno(path, "cannot lock it");
    return kRoleHeld;
  }
  if (role == Role::live_reader) return attach_live(path, fd, header.capacity);
  if (header.keeps == layout::kKeepsNone) {
    refuse(path,
           "keeps no streams for readers (made with keep=none); read it live: "
           "TELVANE_READER=" +
               std::string{reader_name} + "?live");
  }
  // A new name's place is registered first; its lock is free, as no
  // reader is attached to a place that is not registered.
  const unsigned place =
      place_for(path, header, *table_at(mapping, header.capacity), reader_name, made);
  if (try_lock_byte(fd, layout::place_lock_byte(header.capacity, place))) return place;
  if (!byte_held_elsewhere()) refuse_errno(path, "cannot lock it");
  return kRoleHeld;
}

}  // namespace

std::unique_ptr<ChannelFile> ChannelFile::open(const std::string& path, Role role,
                                               std::uint64_t capacity, std::uint64_t feeds,
                                               std::string_view reader_name, std::uint32_t keeps) {
  if (!capacity_in_range(capacity)) {
    refuse(path, "cannot be made with a capacity of " + std::to_string(capacity) + " bytes");
  }
  // A file appears at path only complete, so whatever is found there is
  // checked, never made afresh; a rival creator that wins the race is met
  // on the next round.
  NativeFile fd = kNoFile;
  for (int round = 0; round < 3 && fd == kNoFile; ++round) {
    fd = open_existing(path, Access::read_write);
    if (fd == kNoFile) fd = create_channel_file(path, capacity, feeds, keeps);
  }
  if (fd == kNoFile) refuse(path, "keeps appearing and vanishing; cannot open it");
  OwnedFile file{fd};
  // A role's lock a dead process held may be freed only a moment after it
  // ended (on Windows): it is tried again, the layout lock let go meanwhile
  // so that others may attach and detach.
  const auto give_up = std::chrono::steady_clock::now() + role_lock_release_time();
  for (;;) {
    auto channel = attach_once(path, file, role, feeds, reader_name);
    if (channel) return channel;
    if (std::chrono::steady_clock::now() >= give_up) refuse(path, role_held(role, reader_name));
    std::this_thread::sleep_for(std::chrono::milliseconds{20});
  }
}

std::unique_ptr<ChannelFile> ChannelFile::attach_once(const std::string& path, OwnedFile& file,
                                                      Role role, std::uint64_t feeds,
                                                      std::string_view reader_name) {
  const LayoutLock layout_lock{path, file.get()};
  const ChannelShape shape = check_channel_file(path, file.get());
  if (shape.feeds != feeds) refuse(path, kind_mismatch(shape.feeds, feeds));
  convert_earlier(path, file.get(), shape, role);
  const std::size_t mapping_bytes = layout::file_bytes(shape.capacity);
  MappingGuard mapping{map_channel(path, file.get(), mapping_bytes), mapping_bytes};
  const std::atomic<bool>& truncated =
      guard_mapping(mapping.get(), mapping_bytes, path, OnTruncation::latch);
  try {
    bool made = false;
    const unsigned place = attach(path, file.get(), mapping.get(), role, reader_name, &made);
    if (place == kRoleHeld) {
      unguard_mapping(mapping.get());
      return nullptr;
    }
    std::unique_ptr<ChannelFile> channel{new ChannelFile{path, role, file.release(),
                                                         mapping.release(), mapping_bytes,
                                                         shape.capacity, place, truncated}};
    channel->made_place_ = made;
    return channel;
  } catch (...) {
    unguard_mapping(mapping.get());
    throw;
  }
}

bool create_channel(const std::string& path, std::uint64_t capacity, std::uint32_t keeps) {
  const OwnedFile file{create_channel_file(path, capacity, 0, keeps)};
  return file.get() != kNoFile;
}

namespace {

// Runs change(fd, mapping, capacity) on the channel file at path, attached
// to nothing, under the layout lock, the file brought to this version
// first.
template <class Change>
auto change_unattached(const std::string& path, Change change) {
  OwnedFile file{open_channel_file(path, Access::read_write)};
  const LayoutLock layout_lock{path, file.get()};
  const ChannelShape shape = check_channel_file(path, file.get());
  // A file of version 1 has its one reader as the default reader once
  // converted; converting it here too keeps one way of changing it.
  convert_earlier(path, file.get(), shape, Role::reader);
  const std::size_t mapping_bytes = layout::file_bytes(shape.capacity);
  MappingGuard mapping{map_channel(path, file.get(), mapping_bytes), mapping_bytes};
  guard_mapping(mapping.get(), mapping_bytes, path);
  struct Unguard {
    void* at;
    ~Unguard() { unguard_mapping(at); }
  } unguard{mapping.get()};
  return change(file.get(), static_cast<std::byte*>(mapping.get()), shape.capacity);
}

}  // namespace

std::uint32_t describe_channel(const std::string& path, std::string_view text) {
  return change_unattached(path, [&](NativeFile, std::byte* mapping, std::uint64_t capacity) {
    ChannelHeader& header = *header_at(mapping);
    auto& area = *std::launder(
        reinterpret_cast<layout::DescriptionArea*>(mapping + layout::description_offset(capacity)));
    return set_description(area, header.ring, *table_at(mapping, capacity),
                           {mapping + layout::kHeaderBytes, capacity}, text, path);
  });
}

namespace {

void drop_reader(const std::string& path, NativeFile fd, std::byte* mapping, std::uint64_t capacity,
                 std::string_view name) {
  ChannelHeader& header = *header_at(mapping);
  layout::ReaderTable& table = *table_at(mapping, capacity);
  const unsigned index = find_reader(header.ring, table, name);
  if (index == layout::kMaxReaders) refuse(path, "has no " + reader_shown(name) + " registered");
  const auto lock_byte = static_cast<std::uint64_t>(layout::place_lock_byte(capacity, index));
  if (!try_lock_byte_past_probes(fd, lock_byte)) {
    const std::int32_t pid = table.places[index].pid.load(std::memory_order_relaxed);
    refuse(path, reader_shown(name) + " is attached to it" +
                     (pid != 0 ? " (pid " + std::to_string(pid) + ")" : std::string{}) +
                     "; not removing it");
  }
  unregister_reader(header.ring, index);
  std::memset(table.places[index].name, 0, sizeof table.places[index].name);
  unlock_byte(fd, lock_byte);
}

}  // namespace

void remove_reader(const std::string& path, std::string_view name) {
  change_unattached(path, [&](NativeFile fd, std::byte* mapping, std::uint64_t capacity) {
    drop_reader(path, fd, mapping, capacity, name);
  });
}

ChannelFile::ChannelFile(std::string path, Role role, NativeFile fd, void* mapping,
                         std::size_t mapping_bytes, std::uint64_t capacity, unsigned place,
                         const std::atomic<bool>& truncated)
    : path_(std::move(path)),
      role_(role),
      file_(fd),
      mapping_(mapping, mapping_bytes),
      header_(header_at(mapping)),
      table_(table_at(mapping, capacity)),
      live_table_(std::launder(reinterpret_cast<layout::LiveTable*>(
          static_cast<std::byte*>(mapping) + layout::live_table_offset(capacity)))),
      ring_(static_cast<std::byte*>(mapping) + layout::kHeaderBytes),
      capacity_(capacity),
      place_(place),
      truncated_(truncated) {
  identity_of(file_.get(), identity_);
  // Named from the file itself, which every path to it leads to.
  share_wait_words(mapping, mapping_bytes,
                   std::to_string(identity_.device) + "-" + std::to_string(identity_.index));
  own_pid().store(current_pid(), std::memory_order_relaxed);
  if (role_ == Role::reader) header_->readers_attached.fetch_or(1U << place_);
}

ChannelFile::~ChannelFile() {
  // Clear the pid only if it is still ours; the lock is what really tells
  // whether a side is attached.
  std::int32_t pid = current_pid();
  own_pid().compare_exchange_strong(pid, 0, std::memory_order_relaxed);
  if (role_ == Role::reader) header_->readers_attached.fetch_and(~(1U << place_));
  unshare_wait_words(mapping_.get());
  unguard_mapping(mapping_.get());
}

std::atomic<std::int32_t>& ChannelFile::own_pid() const {
  if (role_ == Role::live_reader) return live_table_->places[place_].pid;
  return role_ == Role::sender ? header_->sender_pid : table_->places[place_].pid;
}

bool ChannelFile::place_attached(unsigned index) const {
  return is_byte_locked(file_.get(),
                        static_cast<std::uint64_t>(layout::place_lock_byte(capacity_, index)));
}

std::string ChannelFile::message(std::string_view cause) const {
  return channel_message(path_, cause);
}

void ChannelFile::refuse_truncated() const {
  throw ChannelError(Failure::gone, message(kTruncatedCause));
}

void ChannelFile::check_still_linked() const {
  FileIdentity named;
  if (!identity_at(path_, named) || named != identity_) {
    throw ChannelError(Failure::gone, message("its file was removed or replaced while attached"));
  }
}

}  // namespace telvane::shm
