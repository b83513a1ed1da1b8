// The network transport: a channel is a JetStream stream (work queue, file
// storage, discard-new at a bound) on a NATS server or cluster.
//
// The sender writes each stream into a local, crash-safe outbox (a
// shared-memory ring in the state folder) and returns; a forwarder thread
// publishes the outbox to the stream asynchronously, each message with an
// id made of the outbox's identity and the record's cursor and with the
// stream sequence it expects to follow, and releases outbox records only
// once the server has acknowledged them, in order. After any failure it
// goes back to the first unacknowledged record, so nothing is ever stored
// past a gap, and the ids drop what was stored twice.
//
// A message carries the streams that were waiting in the outbox when the
// forwarder published it (never waiting to fill it), so that the server
// acknowledges a range of streams at a time; its id names that range.
//
// The reader pulls from a durable consumer, acknowledges a message when it
// asks past the message's last stream, and keeps its position (message
// sequence and stream index) in a state file, so that a restarted reader
// skips what it already returned and repeats at most the stream it had in
// hand.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "../shm/channel_file.hpp"
#include "../shm/ring.hpp"
#include "../transport.hpp"
#include "address.hpp"
#include "connection.hpp"
#include "lease.hpp"
#include "sent_log.hpp"
#include "state.hpp"

namespace telvane::nats {

class Sink final : public StreamSink {
 public:
  explicit Sink(const Address& address);
  ~Sink() override;

  [[nodiscard]] bool try_write(const StreamView& stream) override;
  // Waits until the server has acknowledged every stream in the outbox, at
  // most until deadline; returns how many stay in the outbox for the next
  // sender on the channel (and says so on stderr).
  std::size_t close(std::chrono::steady_clock::time_point deadline) override;

 protected:
  void await_room() override;

 private:
  struct InFlight {
    std::uint64_t begin;  // the message's records in the outbox, as cursors
    std::uint64_t end;
    enum class State { sent, stored, failed } state = State::sent;
    std::uint64_t sequence = 0;  // the server's, once stored
  };

  static void on_ack(jsCtx* js, natsMsg* message, jsPubAck* ack, jsPubAckErr* error, void* self);
  void skip_what_the_server_holds();
  // Releases the outbox's records up to cursor end, as far as they reach.
  void release_through(std::uint64_t end);
  void forward();
  // Publishes the message in body_, which carries the records from cursor
  // begin to end, stating the stream sequence it must follow.
  bool publish(std::uint64_t begin, std::uint64_t end, std::uint64_t expected_last);
  // Fills body_ with the records published from cursor scan on, as many as
  // fit one message and the room left on the server; returns the cursor
  // after the last one taken, scan when none is published.
  std::uint64_t gather(std::uint64_t scan);
  // Whether a message that adds `adds` bytes keeps the stream on the server
  // clear of its bound; refreshes the estimate from the server when close.
  bool has_room(std::uint64_t adds);
  // The same by the forwarder's own reckoning alone.
  bool room_estimated(std::uint64_t adds) const;
  // What a message with a body of body_bytes adds to the stream on the
  // server, about.
  std::uint64_t message_bytes(std::uint64_t body_bytes) const;
  void stop_forwarder();
  // Keeps a fault met on the forwarder for the next call into the sink.
  void latch_fault(std::exception_ptr fault);
  void raise_if_faulted();
  std::string message_id(std::uint64_t begin, std::uint64_t end) const;

  Address address_;
  std::unique_ptr<shm::ChannelFile> outbox_;
  shm::RingWriter writer_;
  std::unique_ptr<shm::ChannelFile> forwarding_;
  shm::RingReader reader_;
  std::string identity_;  // the outbox's, in hex
  SentLog sent_log_;
  std::unique_ptr<Lease> lease_;
  std::unique_ptr<Connection> connection_;
  std::uint64_t last_sequence_ = 0;
  std::uint64_t server_bytes_ = 0;  // the stream's size as the forwarder reckons it
  std::uint64_t bound_ = 0;
  std::vector<std::byte> body_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t written_ = 0;  // streams written, so the forwarder sees new ones
  std::deque<InFlight> in_flight_;
  std::string failure_;  // why the last publish failed, while it is being redone
  bool failure_fatal_ = false;
  bool failure_full_ = false;  // the stream on the server was full
  bool draining_ = false;
  bool drained_ = false;
  std::atomic<bool> giving_up_{false};  // the forwarder is to stop at once
  std::atomic<bool> faulted_{false};
  std::exception_ptr fault_;
  bool told_full_ = false;
  std::thread forwarder_;
};

class Source final : public StreamSource {
 public:
  explicit Source(const Address& address);
  ~Source() override;

 protected:
  bool take(Stream& into) override;
  void await_stream() override;

 private:
  // Binds the reader's state to the server's stream, starting over at the
  // first stream the server keeps when the state belongs to another.
  void bind_state(const Connection::StreamState& stream);
  void fetch();
  // Takes the next message fetched in hand, passing over what is not to be
  // returned; false when none is there or the consumer was made afresh.
  bool hold_next();
  // Drops the connection, its subscription and what was fetched, and makes
  // them afresh once a server can be reached.
  void reconnect();
  // Makes the consumer afresh once the stream is known to be the one the
  // state is bound to.
  void resubscribe();
  // Throws when the server's stream is no longer the one the state is bound
  // to (removed, or removed and made again); false when the server cannot
  // tell now.
  bool stream_unchanged();
  // Says on one line what a gap in the server's sequences before the
  // message at `sequence` took from this reader.
  void tell_gap(natsMsg* message, std::uint64_t sequence) const;
  // Skips a message that is no telvane message at all, with one line, and
  // acknowledges it so that it leaves the channel.
  void skip_foreign(natsMsg* message, std::uint64_t sequence, const char* why);
  // Deletes the reader's consumer and makes it afresh, dropping what was
  // fetched: a consumer left by a reader that ended would hand out what it
  // had delivered only after the redelivery timeout, and out of order.
  // Waits while the server does not answer; false, with no subscription,
  // when the connection is lost meanwhile.
  bool restart_consumer();

  Address address_;
  ReaderState state_;
  Lease lease_;
  std::unique_ptr<Connection> connection_;
  natsSubscription* subscription_ = nullptr;
  std::deque<natsMsg*> fetched_;
  // The message in hand, its stream records (checked), and the index of
  // the next one to return; acknowledged once the reader asks past its last.
  natsMsg* held_ = nullptr;
  std::vector<std::span<const std::byte>> records_;
  std::size_t next_ = 0;
  std::uint64_t taken_ = 0;       // the sequence of the message taken last
  std::uint64_t retried_at_ = 0;  // the sequence a restart last looked for
  // Where to go on in message taken_ + 1 when it comes: a restarted reader
  // returns again the stream it had in hand, a reconnected one the stream
  // after the last it returned.
  Position resume_;
};

// The transport itself, one per process.
const Transport& transport();

}  // namespace telvane::nats
