#include "../descriptors.hpp"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace telvane {

void occupy_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // A program started with no console or closed handles has no usable
    // handle behind the descriptor (-1, or -2 for no console).
    if (_get_osfhandle(fd) >= 0) continue;
    const int null_fd = _open("NUL", _O_RDWR | _O_BINARY);
    if (null_fd < 0 || _dup2(null_fd, fd) != 0) {
      if (null_fd >= 0) _close(null_fd);
      throw std::runtime_error("telvane: descriptor " + std::to_string(fd) +
                               " is closed and could not be filled with NUL");
    }
    _close(null_fd);
  }
  // Lines end with LF as on Linux, the "telvane:" error lines too, and
  // commands arrive as written: text mode would turn "\n" into "\r\n" and
  // take a Ctrl-Z for the end.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

// Channel files are handles here, never C runtime descriptors, so none can
// land on a standard descriptor.
int above_standard_descriptors(int fd) { return fd; }

}  // namespace telvane
