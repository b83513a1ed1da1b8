#include "inspect.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include "../codec.hpp"
#include "../transport.hpp"
#include "bus_fault.hpp"
#include "channel_file.hpp"
#include "layout.hpp"
#include "ring.hpp"

namespace telvane::shm {

namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { ::close(fd_); }
  int get() const { return fd_; }

 private:
  int fd_;
};

class ReadOnlyMapping {
 public:
  ReadOnlyMapping(const std::string& path, int fd, std::size_t bytes) : bytes_(bytes) {
    address_ = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
    if (address_ == MAP_FAILED) {
      throw std::runtime_error(
          channel_message(path, std::string{"cannot map it: "} + std::strerror(errno)));
    }
    try {
      guard_mapping(address_, bytes_, path);
    } catch (...) {
      ::munmap(address_, bytes_);
      throw;
    }
  }
  ReadOnlyMapping(const ReadOnlyMapping&) = delete;
  ReadOnlyMapping& operator=(const ReadOnlyMapping&) = delete;
  ~ReadOnlyMapping() {
    unguard_mapping(address_);
    ::munmap(address_, bytes_);
  }
  const std::byte* bytes() const { return static_cast<const std::byte*>(address_); }

 private:
  void* address_;
  std::size_t bytes_;
};

std::uint64_t file_bytes(const std::string& path, int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    throw std::runtime_error(
        channel_message(path, std::string{"cannot inspect it: "} + std::strerror(errno)));
  }
  return static_cast<std::uint64_t>(status.st_size);
}

Attachment attachment(int fd, off_t lock_byte, const std::atomic<std::int32_t>& pid) {
  Attachment result;
  result.attached = is_locked(fd, lock_byte);
  if (result.attached) result.pid = pid.load(std::memory_order_relaxed);
  return result;
}

}  // namespace

ChannelReport inspect_channel(const std::string& path) {
  const Descriptor file{open_channel_file(path, O_RDONLY)};
  const std::uint64_t size = file_bytes(path, file.get());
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
  report.read_cursor = header.ring.read_cursor.load(std::memory_order_acquire);
  report.write_cursor = header.ring.write_cursor.load(std::memory_order_acquire);
  if (!cursors_sound(report.read_cursor, report.write_cursor, report.capacity)) {
    throw std::runtime_error(channel_message(
        path, "cursors contradict each other (read " + std::to_string(report.read_cursor) +
                  ", write " + std::to_string(report.write_cursor) + ")"));
  }
  report.bytes_waiting = report.write_cursor - report.read_cursor;
  const std::span<const std::byte> ring{mapping.bytes() + layout::kHeaderBytes, report.capacity};
  for (std::uint64_t at = report.read_cursor; at < report.write_cursor;) {
    const Frame frame = frame_at(ring, at, report.write_cursor, path);
    if (!frame.padding) {
      try {
        codec::check(frame.record);
      } catch (const codec::CorruptRecord& error) {
        throw corrupt_record(path, at, error.what());
      }
      ++report.streams_waiting;
    }
    at += frame.bytes;
  }
  report.sender = attachment(file.get(), kSenderLockByte, header.sender_pid);
  report.reader = attachment(file.get(), kReaderLockByte, header.reader_pid);
  return report;
}

void remove_channel(const std::string& path) {
  const Descriptor file{open_channel_file(path, O_RDWR)};
  // Only a sound channel is removed: any other file at the name is not ours.
  check_channel_file(path, file.get());
  // Holding both roles' locks while the file goes keeps anyone from
  // attaching to it in between.
  const std::pair<off_t, const char*> roles[] = {{kSenderLockByte, "a sender"},
                                                 {kReaderLockByte, "a reader"}};
  for (const auto& [byte, who] : roles) {
    if (!try_lock_byte(file.get(), byte)) {
      throw std::runtime_error(
          channel_message(path, std::string{who} + " is attached to it; not removing it"));
    }
  }
  // The name must still lead to the file that was checked and locked.
  struct stat opened {};
  struct stat named {};
  if (::fstat(file.get(), &opened) != 0 || ::lstat(path.c_str(), &named) != 0 ||
      opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
    throw std::runtime_error(channel_message(path, "was replaced meanwhile; not removing it"));
  }
  if (::unlink(path.c_str()) != 0) {
    throw std::runtime_error(
        channel_message(path, std::string{"cannot remove it: "} + std::strerror(errno)));
  }
}

}  // namespace telvane::shm
