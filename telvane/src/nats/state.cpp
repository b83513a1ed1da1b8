#include "state.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "../codec.hpp"
#include "../descriptors.hpp"
#include "../transport.hpp"

namespace telvane::nats {

namespace {

// The state file: word 0 the position (the sequence above the index's
// bits), word 1 the identity.
constexpr std::size_t kIdentityWord = 1;
constexpr unsigned kIndexBits = 20;
static_assert(kMaxBodyStreams == 1u << kIndexBits);

[[noreturn]] void refuse(const Address& address, const std::string& cause) {
  throw std::runtime_error(channel_message(address.shown, cause));
}

std::string errno_text() { return std::strerror(errno); }

}  // namespace

std::string state_dir(const Address& address) {
  const char* setting = std::getenv("TELVANE_STATE_DIR");
  std::string dir = setting != nullptr && *setting != '\0'
                        ? std::string{setting}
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

std::uint64_t outbox_feeds(const Address& address) {
  std::uint64_t hash = 0xcbf29ce484222325;
  for (const char c : address.stream()) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3;
  }
  return hash == 0 ? 1 : hash;
}

std::string reader_state_path(const Address& address) {
  return state_dir(address) + "/" + address.escaped_name() + ".reader";
}

std::string sent_log_path(const Address& address) {
  return state_dir(address) + "/" + address.escaped_name() + ".sent";
}

std::uint64_t* map_state_file(const Address& address, const std::string& path,
                              const std::string& what, int& fd) {
  fd = above_standard_descriptors(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd < 0) refuse(address, "cannot open " + what + " " + path + ": " + errno_text());
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
      (status.st_size != 0 && status.st_size != static_cast<off_t>(kStateBytes)) ||
      (status.st_size == 0 && ::ftruncate(fd, kStateBytes) != 0)) {
    ::close(fd);
    refuse(address, what + " " + path + " is not a state file of this user's");
  }
  void* mapping = ::mmap(nullptr, kStateBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapping == MAP_FAILED) {
    ::close(fd);
    refuse(address, "cannot map " + what + " " + path + ": " + errno_text());
  }
  return static_cast<std::uint64_t*>(mapping);
}

ReaderState::ReaderState(const Address& address)
    : word_(map_state_file(address, reader_state_path(address), "the reader's state", fd_)) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  if (::fcntl(fd_, F_OFD_SETLK, &lock) != 0) {
    ::munmap(word_, kStateBytes);
    ::close(fd_);
    refuse(address, "another reader is attached to it on this machine");
  }
  std::atomic_ref<std::uint64_t> identity{word_[kIdentityWord]};
  while (identity.load() == 0) {
    std::uint64_t drawn = 0;
    if (::getrandom(&drawn, sizeof drawn, 0) != static_cast<ssize_t>(sizeof drawn)) {
      ::munmap(word_, kStateBytes);
      ::close(fd_);
      refuse(address, "cannot draw the reader's identity: " + errno_text());
    }
    identity.store(drawn);
  }
}

ReaderState::~ReaderState() {
  ::munmap(word_, kStateBytes);
  ::close(fd_);
}

Position ReaderState::in_hand() const {
  const std::uint64_t word = std::atomic_ref<std::uint64_t>{*word_}.load(std::memory_order_relaxed);
  return {word >> kIndexBits, static_cast<std::uint32_t>(word & (kMaxBodyStreams - 1))};
}

std::uint64_t ReaderState::identity() const {
  return std::atomic_ref<std::uint64_t>{word_[kIdentityWord]}.load(std::memory_order_relaxed);
}

void ReaderState::hold(Position position) {
  std::atomic_ref<std::uint64_t>{*word_}.store(position.sequence << kIndexBits | position.index,
                                               std::memory_order_relaxed);
}

void put_body_header(std::byte* at) { codec::put_header(at, kBodyMagic, kBodyVersion); }

std::vector<std::span<const std::byte>> records_of_body(std::span<const std::byte> body,
                                                        const Address& address,
                                                        std::uint64_t sequence) {
  const auto corrupt = [&](const std::string& cause) {
    return std::runtime_error(channel_message(
        address.shown,
        "corrupt record at stream sequence " + std::to_string(sequence) + ": " + cause));
  };
  if (body.size() < kBodyHeaderBytes)
    throw corrupt("a message of " + std::to_string(body.size()) + " bytes is too short");
  // The body header has the record header's shape: magic, then version.
  const std::uint32_t magic = codec::length_at(body.data());
  const std::uint32_t version = codec::type_at(body.data());
  if (magic != kBodyMagic) throw corrupt("not a telvane message (wrong magic number)");
  if (version != kBodyVersion) {
    throw corrupt("format version " + std::to_string(version) + ", this library reads version " +
                  std::to_string(kBodyVersion));
  }
  std::vector<std::span<const std::byte>> records;
  std::span<const std::byte> rest = body.subspan(kBodyHeaderBytes);
  if (rest.empty()) throw corrupt("a message that holds no stream");
  while (!rest.empty()) {
    if (records.size() == kMaxBodyStreams) {
      throw corrupt("a message of more than " + std::to_string(kMaxBodyStreams) + " streams");
    }
    const std::uint32_t length =
        rest.size() < codec::kRecordHeaderBytes ? 0 : codec::length_at(rest.data());
    if (length < codec::kRecordHeaderBytes || length > rest.size()) {
      throw corrupt("stream " + std::to_string(records.size() + 1) + " runs past the message");
    }
    const std::span<const std::byte> record = rest.first(length);
    try {
      codec::check(record);
    } catch (const codec::CorruptRecord& error) {
      throw corrupt("stream " + std::to_string(records.size() + 1) + ": " + error.what());
    }
    records.push_back(record);
    rest = rest.subspan(length);
  }
  return records;
}

}  // namespace telvane::nats
