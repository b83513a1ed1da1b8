// Command lines for the producing face, read from a file descriptor.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace telvane {

// Longest command delivered; the rest of a longer line is dropped.
inline constexpr std::size_t kMaxCommandBytes = std::size_t{64} * 1024;

// How a command line ends: at a line feed, every other byte kept; or, as a
// Windows console ends lines, also at a carriage return and line feed.
enum class LineEnd { lf, lf_or_crlf };

#ifdef _WIN32
inline constexpr LineEnd kConsoleLineEnd = LineEnd::lf_or_crlf;
#else
inline constexpr LineEnd kConsoleLineEnd = LineEnd::lf;
#endif

class CommandReader {
 public:
  explicit CommandReader(int fd, LineEnd line_end = kConsoleLineEnd);

  // The next line without its line end; every other byte is kept. At the end
  // of input, or after a read error (told on stderr), returns "Exit". The
  // text stays valid until the next call. Memory stays bounded whatever the
  // input: a line past kMaxCommandBytes is cut there, with one warning.
  const char* next();

 private:
  static constexpr std::size_t kChunkBytes = std::size_t{64} * 1024;

  // bytes, less a carriage return that ends them where CRLF ends a line.
  std::size_t without_carriage_return(const char* line, std::size_t bytes) const;

  int fd_;
  LineEnd line_end_;
  std::unique_ptr<char[]> chunk_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool at_end_ = false;
  std::string message_;
};

}  // namespace telvane
