// The library's six functions, a thin layer over the core the C face uses
// (embedding.hpp), with one sender and one reader per process. The programs
// look at no result, so every failure is told on stderr here, and a failure
// that leaves a face unable to go on ends the process.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <span>

#include <telvane/telvane.hpp>

#include "codec.hpp"
#include "command_reader.hpp"
#include "embedding.hpp"
#include "platform/descriptors.hpp"
#include "seam.hpp"
#include "stream_rules.hpp"

namespace {

namespace face = telvane::face;

// The handles of the process's one sender and one reader (0 while none),
// and their slots, which this face alone uses, one call at a time.
std::uint64_t sender = 0;
std::uint64_t reader = 0;
face::Slot* sender_slot = nullptr;
face::Slot* reader_slot = nullptr;
telvane::CommandReader commands{STDIN_FILENO};

constexpr std::int32_t kForEver = -1;
// How long labviewDestroy lets a sender pass on the streams it still holds.
constexpr std::int32_t kCloseMilliseconds = 30000;

// The limits as the messages of sendStream state them.
static_assert(telvane::codec::kMaxCount == 65536 && telvane::codec::kMaxTextBytes == 65536);

void tell(const char* message) { std::fprintf(stderr, "%s\n", message); }

// Ends the process: the face cannot go on, and the program would not notice
// a result.
[[noreturn]] void stop(const char* message) {
  tell(message);
  std::exit(EXIT_FAILURE);
}

// Opens a sender or a reader of the channel the environment names, or ends
// the process: a program that cannot reach its channel must not go on as
// if it could.
std::uint64_t attach(face::Kind kind) {
  try {
    telvane::occupy_standard_descriptors();
  } catch (const std::exception& error) {
    stop(error.what());
  }
  std::uint64_t handle = 0;
  if (face::open(kind, telvane::address_from_environment(), telvane::options_from_environment(),
                 kForEver, handle) != TELVANE_OK) {
    stop(face::last_error());
  }
  return handle;
}

}  // namespace

extern "C" int labviewInit() {
  if (sender == 0) {
    sender = attach(face::Kind::sender);
    sender_slot = &face::slot_of(sender);
  }
  return 0;
}

extern "C" const char* getMessage() { return commands.next(); }

extern "C" int sendStream(std::int32_t id, const char* text, double value, const double* data,
                          std::int32_t count) {
  if (sender == 0) {
    tell("telvane: sendStream: the sender is not attached (call labviewInit first)");
    return 1;
  }
  if (const telvane::StreamFault fault = telvane::stream_fault(text, data, count);
      fault != telvane::StreamFault::none) {
    tell(telvane::stream_fault_line(fault, "sendStream", "data").c_str());
    return 1;
  }
  if (face::send(*sender_slot, {id, text, value, {data, static_cast<std::size_t>(count)}},
                 kForEver) != TELVANE_OK) {
    // A stream that can never be sent, or a channel gone or broken: every
    // later stream would be lost, so the sender must not go on as if it
    // were sending.
    stop(face::last_error());
  }
  return 0;
}

extern "C" int labviewDestroy() {
  if (sender == 0) {
    tell("telvane: labviewDestroy: the sender is not attached");
    return 1;
  }
  // Streams a network sender could not pass on in time stay in its outbox
  // for the next sender, which it says: that is no failure. A fault (the
  // channel gone, refused by the server, the sender's place taken) ends the
  // process as in the other functions: the sender would end with status 0
  // otherwise.
  const telvane_status status = face::close_sender(sender, kCloseMilliseconds, nullptr);
  sender = 0;
  sender_slot = nullptr;
  if (status != TELVANE_OK) stop(face::last_error());
  return 0;
}

extern "C" int cppInit() {
  if (reader == 0) {
    reader = attach(face::Kind::reader);
    reader_slot = &face::slot_of(reader);
  }
  return 0;
}

Stream getStream() {
  if (reader == 0) stop("telvane: getStream: the reader is not attached (call cppInit first)");
  Stream stream;
  // A corrupt record or a lost channel: no later stream can be trusted,
  // and the reader cannot be told by a result it does not look at.
  if (face::take(*reader_slot, kForEver, stream) != TELVANE_OK) stop(face::last_error());
  return stream;
}
