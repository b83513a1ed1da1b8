/*
 * Turns a descriptor's bytes into command lines. next reads up to 64 KiB at a time into a buffer
 * kept between calls, scans its unread part (begin_ to end_) for a line feed, and appends each
 * piece to message_, whose text the caller holds until the next call. A line may span several
 * reads. A last line with no line feed is still returned, and "Exit" comes only once input is
 * exhausted with no line begun.
 */
#include "command_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace telvane {

namespace {
constexpr const char* kExit = "Exit";
}

CommandReader::CommandReader(int fd, LineEnd line_end)
    : fd_(fd), line_end_(line_end), chunk_(new char[kChunkBytes]) {
  // Reserved once at the cap, so appending up to kMaxCommandBytes never reallocates.
  message_.reserve(kMaxCommandBytes);
}

std::size_t CommandReader::without_carriage_return(const char* line, std::size_t bytes) const {
  const bool crlf = line_end_ == LineEnd::lf_or_crlf && bytes > 0 && line[bytes - 1] == '\r';
  return crlf ? bytes - 1 : bytes;
}

const char* CommandReader::next() {
  message_.clear();
  bool started = false;  // a line has begun, even if it is empty so far
  bool cut = false;
  for (;;) {
    if (begin_ == end_) {
      // at_end_ latches, so every later call returns "Exit" without reading again.
      if (at_end_) return started ? message_.c_str() : kExit;
      const ssize_t got = ::read(fd_, chunk_.get(), kChunkBytes);
      if (got < 0 && errno == EINTR) continue;
      begin_ = 0;
      // A read error is told and then treated as the end of input.
      end_ = got > 0 ? static_cast<std::size_t>(got) : 0;
      if (got < 0) {
        std::fprintf(stderr, "telvane: standard input: cannot read a command: %s\n",
                     std::strerror(errno));
      }
      at_end_ = got <= 0;
      continue;
    }
    started = true;
    const char* from = chunk_.get() + begin_;
    const auto* line_end = static_cast<const char*>(std::memchr(from, '\n', end_ - begin_));
    const std::size_t bytes =
        line_end != nullptr ? static_cast<std::size_t>(line_end - from) : end_ - begin_;
    const std::size_t content = line_end != nullptr ? without_carriage_return(from, bytes) : bytes;
    // Once message_ is full, kept is 0: the rest of the line is still consumed up to its line
    // feed, but dropped.
    const std::size_t kept = std::min(content, kMaxCommandBytes - message_.size());
    message_.append(from, kept);
    if (kept < content && !cut) {
      cut = true;
      std::fprintf(stderr,
                   "telvane: standard input: a command line longer than %zu bytes "
                   "was cut to that length\n",
                   kMaxCommandBytes);
    }
    begin_ += bytes;
    if (line_end != nullptr) {
      ++begin_;
      // The carriage return came at the end of the previous read.
      if (bytes == 0 && !cut) {
        message_.resize(without_carriage_return(message_.data(), message_.size()));
      }
      return message_.c_str();
    }
  }
}

}  // namespace telvane
