#include "state.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include "../byte_lock.hpp"
#include "../descriptors.hpp"
#include "../identity.hpp"
#include "../seam.hpp"
#include "fnv1a.hpp"
#include "sent_log.hpp"

namespace telvane::nats {

namespace {

[[noreturn]] void refuse(const Address& address, const std::string& cause) {
  throw std::runtime_error(channel_message(address.shown, cause));
}

std::string errno_text() { return std::strerror(errno); }

}  // namespace

std::string state_dir(const Address& address) {
  std::string dir = !address.state_dir.empty()
                        ? address.state_dir
                        : "/dev/shm/telvane-" + std::to_string(::geteuid()) + "-nats";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    refuse(address, "cannot make the state folder " + dir + ": " + errno_text());
  }
  struct stat status {};
  if (::lstat(dir.c_str(), &status) != 0) {
    refuse(address, "cannot inspect the state folder " + dir + ": " + errno_text());
  }
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
      (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    refuse(address, "the state folder " + dir +
                        " is not a folder of this user's that only this user may write");
  }
  return dir;
}

std::string outbox_path(const Address& address) {
  return state_dir(address) + "/" + address.escaped_name() + ".outbox";
}

std::uint64_t outbox_feeds(const Address& address) { return nonzero(fnv1a(address.stream())); }

std::string reader_state_path(const Address& address, std::string_view reader) {
  std::string path = state_dir(address) + "/" + address.escaped_name();
  if (!reader.empty()) path += '.' + escape_name(reader);
  return path + ".reader";
}

std::string sent_log_path(const Address& address) {
  return state_dir(address) + "/" + address.escaped_name() + ".sent";
}

namespace {

// A file refused may be one of an earlier release, or someone's: it is
// left as it is, and the user told how to start afresh.
constexpr const char* kLeftAsItIs =
    "; left as it is (removing it starts this machine's state afresh)";

[[noreturn]] void refuse_file(const Address& address, const std::string& what,
                              const std::string& path, const std::string& cause) {
  refuse(address, what + " " + path + " " + cause);
}

// Sizes the new file fd and reserves its space, so that no later store into
// its mapping can meet a full file system (a SIGBUS), then writes `start`
// at its beginning.
void make_whole(const Address& address, const std::string& what, const std::string& path, int fd,
                std::span<const std::byte> start) {
  if (::ftruncate(fd, kStateBytes) != 0) {
    refuse_file(address, what, path, "cannot be sized: " + errno_text());
  }
  if (const int error = ::posix_fallocate(fd, 0, kStateBytes); error != 0) {
    refuse_file(address, what, path,
                "cannot reserve its space: " + std::string{std::strerror(error)});
  }
  if (!start.empty() &&
      ::pwrite(fd, start.data(), start.size(), 0) != static_cast<ssize_t>(start.size())) {
    refuse_file(address, what, path, "cannot be written: " + errno_text());
  }
}

// Makes the file whole under a temporary name beside path and links it to
// path; -1 when a rival's file took the name first. A maker killed midway
// leaves the temporary file, never a partial file at path.
int make_state_file(const Address& address, const std::string& what, const std::string& path,
                    std::span<const std::byte> start) {
  std::string temporary = path + ".making-XXXXXX";
  FileGuard file{above_standard_descriptors(::mkostemp(temporary.data(), O_CLOEXEC))};
  if (file.get() < 0) refuse_file(address, what, path, "cannot be made: " + errno_text());
  struct Unlink {
    const std::string& name;
    ~Unlink() { ::unlink(name.c_str()); }
  } remove_temporary{temporary};
  make_whole(address, what, path, file.get(), start);
  if (::link(temporary.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return -1;
    refuse_file(address, what, path, "cannot be given its name: " + errno_text());
  }
  return file.release();
}

// Opens the state file at path, making it whole first when it is missing,
// and checks that it is a file of this user's of kStateBytes whose space is
// reserved.
int open_state_file(const Address& address, const std::string& what, const std::string& path,
                    std::span<const std::byte> start) {
  for (;;) {
    FileGuard file{
        above_standard_descriptors(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC))};
    if (file.get() < 0 && errno == ENOENT) {
      const int made = make_state_file(address, what, path, start);
      if (made >= 0) return made;
      continue;  // a rival's, complete: open it
    }
    if (file.get() < 0) refuse_file(address, what, path, "cannot be opened: " + errno_text());
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_uid != ::geteuid()) {
      refuse_file(address, what, path, "is not a file of this user's");
    }
    if (status.st_size != static_cast<off_t>(kStateBytes)) {
      refuse_file(address, what, path,
                  "is " + std::to_string(status.st_size) + " bytes, not " +
                      std::to_string(kStateBytes) + ": not a telvane state file" + kLeftAsItIs);
    }
    // A file whose pages are not all there (made by hand, or before they
    // were reserved) gets them now or is refused: never a SIGBUS later.
    if (const int error = ::posix_fallocate(file.get(), 0, kStateBytes); error != 0) {
      refuse_file(address, what, path,
                  "cannot reserve its space: " + std::string{std::strerror(error)});
    }
    return file.release();
  }
}

void* map_file(const Address& address, const std::string& what, const std::string& path, int fd) {
  void* mapping = ::mmap(nullptr, kStateBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapping == MAP_FAILED) refuse_file(address, what, path, "cannot be mapped: " + errno_text());
  return mapping;
}

using HeaderCopy = std::array<std::uint64_t, kCopyWords>;

// 64-bit FNV-1a of the words before the check, never 0 (0 marks a copy
// being written).
std::uint64_t check_of(const HeaderCopy& copy) {
  std::uint64_t hash = kFnvOffset;
  for (std::size_t word = 0; word < kCheckWord; ++word) hash = fnv1a_word(copy[word], hash);
  return nonzero(hash);
}

HeaderCopy make_copy(std::uint32_t kind, std::uint64_t generation, std::uint64_t identity,
                     StateFile::Binding binding) {
  HeaderCopy copy{};
  copy[kMagicWord] = kStateMagic;
  copy[kVersionWord] = std::uint64_t{kStateVersion} << 32 | kind;
  copy[kGenerationWord] = generation;
  copy[kIdentityWord] = identity;
  copy[kStreamWord] = binding.stream;
  copy[kOutboxWord] = binding.outbox;
  copy[kCheckWord] = check_of(copy);
  return copy;
}

HeaderCopy load_copy(std::uint64_t* at) {
  HeaderCopy copy{};
  for (std::size_t word = 0; word < kCopyWords; ++word) {
    copy[word] = std::atomic_ref<std::uint64_t>{at[word]}.load(std::memory_order_acquire);
  }
  return copy;
}

// The check marked void first and written last: a copy cut off midway
// fails its check.
void store_copy(std::uint64_t* at, const HeaderCopy& copy) {
  std::atomic_ref<std::uint64_t>{at[kCheckWord]}.store(0, std::memory_order_release);
  for (std::size_t word = 0; word < kCheckWord; ++word) {
    std::atomic_ref<std::uint64_t>{at[word]}.store(copy[word], std::memory_order_release);
  }
  std::atomic_ref<std::uint64_t>{at[kCheckWord]}.store(copy[kCheckWord], std::memory_order_release);
}

// Why the copy is not a sound header of that kind; empty when it is.
std::string fault_of(const HeaderCopy& copy, std::uint32_t kind) {
  if (copy[kMagicWord] != kStateMagic) return "is not a telvane state file (wrong magic number)";
  const auto version = static_cast<std::uint32_t>(copy[kVersionWord] >> 32);
  if (version != kStateVersion) {
    return "has version " + std::to_string(version) + ", this library reads version " +
           std::to_string(kStateVersion);
  }
  if (copy[kCheckWord] != check_of(copy)) return "fails its check: it was damaged";
  const auto found = static_cast<std::uint32_t>(copy[kVersionWord]);
  if (found != kind) {
    return "holds another kind of state (kind " + std::to_string(found) + ", not " +
           std::to_string(kind) + ")";
  }
  return "";
}

std::uint64_t* copy_at(std::uint64_t* mapping, std::size_t slot) {
  return mapping + kCopyOffsets[slot] / sizeof(std::uint64_t);
}

// The header a new file starts with: of `kind`, bound to nothing, with an
// identity drawn now.
HeaderCopy first_copy(const Address& address, const std::string& what, const std::string& path,
                      std::uint32_t kind) {
  const std::optional<std::uint64_t> identity = random_identity();
  if (!identity) refuse_file(address, what, path, "cannot draw its identity: " + errno_text());
  return make_copy(kind, 0, *identity, {});
}

}  // namespace

StateFile::StateFile(const Address& address, std::string path, const std::string& what,
                     std::uint32_t kind)
    : path_(std::move(path)),
      kind_(kind),
      file_(open_state_file(
          address, what, path_,
          std::as_bytes(std::span<const std::uint64_t>{first_copy(address, what, path_, kind)}))),
      mapping_(map_file(address, what, path_, file_.get()), kStateBytes) {
  // The sound copy of the later generation; the other may be one cut off.
  std::string fault;
  bool found = false;
  for (std::size_t slot = 0; slot < 2; ++slot) {
    const HeaderCopy copy = load_copy(copy_at(base(), slot));
    const std::string cause = fault_of(copy, kind);
    if (!cause.empty()) {
      if (fault.empty()) fault = cause;
      continue;
    }
    if (found && copy[kGenerationWord] <= generation_) continue;
    found = true;
    generation_ = copy[kGenerationWord];
    identity_ = copy[kIdentityWord];
    binding_ = {copy[kStreamWord], copy[kOutboxWord]};
  }
  if (!found || identity_ == 0) {
    refuse_file(address, what, path_,
                (found ? "has no identity: it was damaged" : fault) + kLeftAsItIs);
  }
  words_ = base() + kWordsOffset / sizeof(std::uint64_t);
}

void StateFile::bind(Binding binding) {
  // Over the older copy: until its check is written the current one holds.
  const std::uint64_t next = generation_ + 1;
  store_copy(copy_at(base(), next % 2), make_copy(kind_, next, identity_, binding));
  generation_ = next;
  binding_ = binding;
}

bool state_file_locked(const std::string& path) {
  const FileGuard file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  return file.get() >= 0 && is_byte_locked(file.get(), 0);
}

bool StateFile::try_lock(off_t byte) const { return try_lock_byte(file_.get(), byte); }

namespace {

static_assert(kMaxBodyStreams == 1u << kIndexBits);

std::atomic_ref<std::uint64_t> word_of(const StateFile& file, std::size_t word) {
  return std::atomic_ref<std::uint64_t>{file.words()[word]};
}

std::size_t taken_slot(std::uint64_t sequence) { return kTakenWord + 2 * (sequence % kTakenKept); }

}  // namespace

ReaderState::ReaderState(const Address& address, std::string_view reader)
    : file_(address, reader_state_path(address, reader), "the reader's state", kReaderStateKind) {
  if (!file_.try_lock(0)) {
    refuse(address, reader.empty() ? "another reader is attached to it on this machine"
                                   : "another reader named '" + std::string{reader} +
                                         "' is attached to it on this machine");
  }
}

void ReaderState::bind_to(std::uint64_t stream) {
  // The words first: a reader killed before the binding changes finds the
  // old binding, and forgets them again.
  for (const ReaderWord word : {kNoteSequenceWord, kPositionWord}) {
    word_of(file_, word).store(0, std::memory_order_release);
  }
  for (std::size_t slot = 0; slot < kTakenKept; ++slot) {
    word_of(file_, kTakenWord + 2 * slot).store(0, std::memory_order_release);
  }
  file_.bind({stream, 0});
}

Position ReaderState::in_hand() const {
  const std::uint64_t word = word_of(file_, kPositionWord).load(std::memory_order_relaxed);
  return {word >> kIndexBits, static_cast<std::uint32_t>(word & (kMaxBodyStreams - 1))};
}

void ReaderState::hold(Position position) {
  word_of(file_, kPositionWord)
      .store(position.sequence << kIndexBits | position.index, std::memory_order_relaxed);
}

void ReaderState::note_message(std::uint64_t sequence, std::uint32_t streams, std::uint64_t first) {
  word_of(file_, kNoteSequenceWord).store(0, std::memory_order_release);
  word_of(file_, kNoteStreamsWord).store(streams, std::memory_order_release);
  word_of(file_, kNumberingWord).store(kNumberedMark, std::memory_order_release);
  word_of(file_, kFirstNumberWord).store(first, std::memory_order_release);
  word_of(file_, kNoteSequenceWord).store(sequence, std::memory_order_release);
}

std::optional<std::uint64_t> ReaderState::channel_sequence_in_hand() const {
  const Position position = in_hand();
  const std::uint64_t first = word_of(file_, kFirstNumberWord).load(std::memory_order_relaxed);
  if (position.sequence == 0 ||
      word_of(file_, kNoteSequenceWord).load(std::memory_order_acquire) != position.sequence ||
      word_of(file_, kNumberingWord).load(std::memory_order_relaxed) != kNumberedMark ||
      first == 0) {
    return std::nullopt;
  }
  return first + position.index;
}

std::uint64_t ReaderState::first_not_returned() const {
  const Position position = in_hand();
  const bool noted =
      position.sequence != 0 &&
      word_of(file_, kNoteSequenceWord).load(std::memory_order_acquire) == position.sequence;
  const bool last = noted && word_of(file_, kNoteStreamsWord).load(std::memory_order_relaxed) ==
                                 std::uint64_t{position.index} + 1;
  return last ? position.sequence + 1 : position.sequence;
}

void ReaderState::note_taken(std::uint64_t sequence, std::uint64_t fingerprint) {
  // The sequence cleared first and stored last: a reader killed between
  // leaves a slot that names no message.
  const std::size_t slot = taken_slot(sequence);
  word_of(file_, slot).store(0, std::memory_order_release);
  word_of(file_, slot + 1).store(fingerprint, std::memory_order_release);
  word_of(file_, slot).store(sequence, std::memory_order_release);
}

std::optional<std::uint64_t> ReaderState::taken_at(std::uint64_t sequence) const {
  const std::size_t slot = taken_slot(sequence);
  if (sequence == 0 || word_of(file_, slot).load(std::memory_order_acquire) != sequence) {
    return std::nullopt;
  }
  return word_of(file_, slot + 1).load(std::memory_order_relaxed);
}

}  // namespace telvane::nats
