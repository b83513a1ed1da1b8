// Keeping the library's files and sockets off the standard descriptors.
#pragma once

#include <unistd.h>

#include <utility>

namespace telvane {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file or socket the library opens later can land there: a program's
// printf or a command read would otherwise go to or come from a channel.
// Throws std::runtime_error when /dev/null cannot be opened.
void occupy_standard_descriptors();

// Returns fd, or a duplicate of it at 3 or above (closing fd) when it is one
// of the standard descriptors. -1 stays -1.
int above_standard_descriptors(int fd);

// Closes the descriptor unless released; keeps the error paths of the code
// that opens a file free of leaks.
class FileGuard {
 public:
  explicit FileGuard(int fd) : fd_(fd) {}
  FileGuard(const FileGuard&) = delete;
  FileGuard& operator=(const FileGuard&) = delete;
  ~FileGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace telvane
