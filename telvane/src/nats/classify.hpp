// What a failed call to the server means for its caller, decided in one
// place: the same answer means one thing for one operation and another for
// the next (no room for a stream's bound never comes by itself when the
// stream is made, while a publish refused for its bound waits for a reader
// to take streams). Pure, so that a table of answers tests it.
#pragma once

#include <nats/nats.h>

namespace telvane::nats {

// What was asked of the server.
enum class Operation {
  connect,       // reaching a server
  account_info,  // whether JetStream serves the account
  make_stream,   // making the channel's stream
  stream_info,   // the stream's state
  get_message,   // the message at one sequence
  publish,       // storing a message
  probe,         // publishing an id again, to learn whether it is remembered
  consumer,      // making the reader's consumer, or subscribing to it
  fetch,         // taking streams
  bucket,        // making or opening a key-value bucket
  key,           // reading or writing a key of a bucket
};

// What the failure means. Declared from the mildest to the worst.
enum class Outcome {
  done,        // no failure
  lost,        // the connection is gone or going: wait for it, or connect again
  unanswered,  // no answer in time: a server restarting, a leader being elected
  passing,     // the server answered that it cannot now, which passes by itself
  displaced,   // a publish stated a last message the stream no longer has
  full,        // a publish met the stream's bound: a reader's taking frees room
  absent,      // what was asked for is not there
  never_fits,  // the server cannot set aside the stream's bound, ever
  fatal,       // refused for good
};

Outcome classify(Operation operation, natsStatus status,
                 jsErrCode code = static_cast<jsErrCode>(0));

// Whether a caller waits and asks again: lost, unanswered, passing, full.
// displaced is the forwarder's own to handle; the rest end the caller.
bool passes_by_itself(Outcome outcome);

}  // namespace telvane::nats
