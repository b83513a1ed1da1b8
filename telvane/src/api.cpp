// The library's six functions over one sink (the producing face) and one
// source (the consuming face) of whichever transport the channel's address
// picks. The programs look at no result, so every failure is told on stderr
// here, and a failure that leaves a face unable to go on ends the process.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <stdexcept>
#include <string_view>

#include <telvane/telvane.hpp>

#include "codec.hpp"
#include "command_reader.hpp"
#include "descriptors.hpp"
#include "seam.hpp"

namespace {

std::unique_ptr<telvane::StreamSink> sink;
std::unique_ptr<telvane::StreamSource> source;
telvane::CommandReader commands{STDIN_FILENO};

// How long labviewDestroy lets a sink pass on the streams it still holds.
constexpr auto kCloseTime = std::chrono::seconds{30};

// The limits as the messages of sendStream state them.
static_assert(telvane::codec::kMaxCount == 65536 && telvane::codec::kMaxTextBytes == 65536);

void tell(const char* message) { std::fprintf(stderr, "%s\n", message); }

// Ends the process: the face cannot go on, and the program would not notice
// a result.
[[noreturn]] void stop(const char* message) {
  tell(message);
  std::exit(EXIT_FAILURE);
}

// Runs open() for a face, or ends the process: a program that cannot reach
// its channel must not go on as if it could.
template <class Open>
auto attach(Open open) {
  try {
    telvane::occupy_standard_descriptors();
    const std::string address = telvane::address_from_environment();
    return open(telvane::transport_for(address), address);
  } catch (const std::exception& error) {
    stop(error.what());
  }
}

}  // namespace

extern "C" int labviewInit() {
  if (!sink) {
    sink = attach([](const telvane::Transport& transport, const std::string& address) {
      return transport.open_sink(address);
    });
  }
  return 0;
}

extern "C" const char* getMessage() { return commands.next(); }

extern "C" int sendStream(std::int32_t id, const char* text, double value, const double* data,
                          std::int32_t count) {
  const char* fault = nullptr;
  std::string_view text_view;
  if (!sink) {
    fault = "telvane: sendStream: the sender is not attached (call labviewInit first)";
  } else if (text == nullptr) {
    fault = "telvane: sendStream: text is null; nothing sent";
  } else if (count < 0 || static_cast<std::uint32_t>(count) > telvane::codec::kMaxCount) {
    fault = "telvane: sendStream: count is below 0 or above 65536; nothing sent";
  } else if (data == nullptr && count > 0) {
    fault = "telvane: sendStream: data is null with a positive count; nothing sent";
  } else if ((text_view = text).size() > telvane::codec::kMaxTextBytes) {
    fault = "telvane: sendStream: text is longer than 65536 bytes; nothing sent";
  }
  if (fault != nullptr) {
    tell(fault);
    return 1;
  }
  try {
    sink->write({id, text_view, value, {data, static_cast<std::size_t>(count)}});
    return 0;
  } catch (const std::exception& error) {
    // A stream that can never be sent, or a channel gone or broken: every
    // later stream would be lost, so the sender must not go on as if it
    // were sending.
    stop(error.what());
  }
}

extern "C" int labviewDestroy() {
  if (!sink) {
    tell("telvane: labviewDestroy: the sender is not attached");
    return 1;
  }
  try {
    // Streams a network sink could not pass on in time stay in its outbox
    // for the next sender, which it says: that is no failure.
    sink->close(std::chrono::steady_clock::now() + kCloseTime);
  } catch (const std::exception& error) {
    // A fault (the channel gone, refused by the server, the sender's place
    // taken) ends the process as in the other functions: the sender would
    // end with status 0 otherwise.
    stop(error.what());
  }
  sink.reset();
  return 0;
}

extern "C" int cppInit() {
  if (!source) {
    source = attach([](const telvane::Transport& transport, const std::string& address) {
      return transport.open_source(address);
    });
  }
  return 0;
}

Stream getStream() {
  if (!source) stop("telvane: getStream: the reader is not attached (call cppInit first)");
  try {
    return source->next();
  } catch (const std::exception& error) {
    // A corrupt record or a lost channel: no later stream can be trusted,
    // and the reader cannot be told by a result it does not look at.
    stop(error.what());
  }
}
