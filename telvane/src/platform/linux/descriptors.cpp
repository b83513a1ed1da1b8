/*
 * Both functions rely on the kernel handing out the lowest free descriptor: open fills a closed 0,
 * 1 or 2, and F_DUPFD_CLOEXEC picks the lowest number at or above 3.
 */
#include "../descriptors.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace telvane {

void occupy_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // Only an EBADF answer counts as closed; an open descriptor, or any other error, is left
    // alone.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is fd itself, since those below it are open.
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) {
      throw std::runtime_error(
          std::string{"telvane: cannot open /dev/null for closed descriptor "} +
          std::to_string(fd) + ": " + std::strerror(errno));
    }
    if (null_fd != fd) {
      ::close(null_fd);
      throw std::runtime_error("telvane: descriptor " + std::to_string(fd) +
                               " is closed and could not be filled with /dev/null");
    }
  }
}

int above_standard_descriptors(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  // close may overwrite errno, so it is saved and restored; a caller seeing -1 then learns why the
  // duplicate failed.
  const int error = errno;
  ::close(fd);
  errno = error;
  return moved;
}

}  // namespace telvane
