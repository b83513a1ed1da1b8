// A transport's failure with its kind: what callers that act on the kind
// (the C face's error codes) catch, where others just tell the line.
#pragma once

#include <stdexcept>
#include <string>

namespace telvane {

// What kind of failure a transport met, for callers that act on its kind
// rather than tell its line.
enum class Failure {
  failed,       // any other: the channel cannot go on
  refused,      // the channel or its place is not this process's to take
  gone,         // its file was removed, replaced or truncated
  corrupt,      // a record cannot be read as a stream; it stays in place
  unreachable,  // no server can be reached
  malformed,    // an address or a name that cannot be one
};

// A failure with its kind; its what() is the "telvane:" line.
class ChannelError : public std::runtime_error {
 public:
  ChannelError(Failure failure, const std::string& line)
      : std::runtime_error(line), failure_(failure) {}
  Failure failure() const { return failure_; }

 private:
  Failure failure_;
};

}  // namespace telvane
