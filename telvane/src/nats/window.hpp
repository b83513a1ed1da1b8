// The sender's messages in flight, in the order they were published, and
// what the server answered for each: the forwarder releases the stored
// head of the window, and after a failure learns from it what to send
// again. It knows nothing of the connection, so its rules are tested from
// tables of answers alone. Not thread-safe: the sink holds its lock.
#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "classify.hpp"

namespace telvane::nats {

// One message published.
struct InFlight {
  std::uint64_t begin = 0;  // its records in the outbox, as cursors
  std::uint64_t end = 0;
  std::uint64_t channel_sequence = 0;  // of its first stream, fixed when first gathered
  std::uint64_t streams = 0;
  std::uint64_t body_bytes = 0;   // its body as published (compressed or not)
  std::uint64_t sequence = 0;     // the one it must get: it follows sequence - 1
  std::int64_t published_ns = 0;  // first published, UTC
  std::uint64_t server = 0;       // to which server process, as a fingerprint
  std::uint64_t nonce = 0;        // its id's random part
  // sent: no answer yet; stored: at stored_at; refused: the server said
  // no, so it is not stored; unknown: no answer came, or one that does
  // not say where it is stored.
  enum class State { sent, stored, refused, unknown } state = State::sent;
  std::uint64_t stored_at = 0;
  // The sequences it was sent for before, when it went again after a
  // failure: the server may hold it at any one of them.
  std::vector<std::uint64_t> earlier_sequences;
  // It went before and its fate was not known: it may be stored where it
  // went, so it keeps its id until it is known stored, even when the server
  // refuses it at a later sequence.
  bool went_before = false;
  bool told_unknown = false;  // the sender said it goes again for that
};

// What the server (or the client, for lack of it) answered a publish.
struct Answer {
  bool acknowledged = false;  // an acknowledgement, else an error
  bool duplicate = false;
  std::uint64_t sequence = 0;
  natsStatus status = NATS_OK;
  jsErrCode code = static_cast<jsErrCode>(0);
  std::string text;  // the error, for the wait line
};

// Why the messages in flight stopped going through, the worst seen.
enum class Failure {
  none,
  displaced,  // something else was stored before one of ours: go again at once
  full,       // the stream is at its bound: the reader frees room
  passing,    // the server away, a leader being elected
  fatal,      // refused for good
};

// What a publish's failure means for the messages in flight.
Failure failure_of(Outcome outcome);

class Window {
 public:
  void published(const InFlight& message) { messages_.push_back(message); }
  // The last message published never left (the client refused it and kept
  // the message): no answer will come for it.
  void withdraw_last(Failure failure, const std::string& text);
  // Records the answer for the message that begins at `begin` and awaits
  // one; false when there is none (an answer to an earlier attempt).
  bool settle(std::uint64_t begin, const Answer& answer);
  // A failure met before publishing (the stream full by the forwarder's
  // own reckoning).
  void fail(Failure failure, const std::string& text);

  // The stored messages at the head, in order, taken out of the window.
  std::vector<InFlight> take_stored_head();

  std::size_t size() const { return messages_.size(); }
  bool empty() const { return messages_.empty(); }
  bool failed() const { return failure_ != Failure::none; }
  // Whether every message has its answer.
  bool settled() const;
  // Whether the head has its answer: the forwarder has work.
  bool head_answered() const;
  const std::deque<InFlight>& messages() const { return messages_; }

  // After a failure, once settled: the failure and the messages to send
  // again as they were (those whose fate is not known or that were stored,
  // up to the first sent for the first time that the server refused: each
  // states the one before, so none after that one was stored). A message
  // that went before is never dropped, refused or not, since gathered
  // afresh it would be stored twice. `not_sent_again` are those an earlier
  // failure left to send again that did not go yet: they follow the
  // window's. The window is left empty. Throws std::logic_error when a
  // message was stored after one the server refused, or one that went
  // before follows one dropped.
  struct AfterFailure {
    Failure failure = Failure::none;
    std::string text;
    std::deque<InFlight> again;
  };
  AfterFailure take_after_failure(std::deque<InFlight> not_sent_again = {});

 private:
  void note(Failure failure, const std::string& text);

  std::deque<InFlight> messages_;
  Failure failure_ = Failure::none;
  std::string text_;
};

}  // namespace telvane::nats
