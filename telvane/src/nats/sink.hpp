// The sender's end of a network channel.
//
// The sender writes each stream into a local, crash-safe outbox (a
// shared-memory ring in the state folder) and returns; a forwarder thread
// publishes the outbox to the server-side stream asynchronously and
// releases outbox records only once the server has stored them, in order.
//
// A message carries the streams that were waiting in the outbox when the
// forwarder published it (never waiting to fill it). Its id names the
// outbox and the exact range of records it carries, so that the server
// drops a message sent again. Each stream carries its channel sequence,
// given when its message is first gathered and kept while it is in
// flight, so that a message sent again carries the same numbers and a
// reader can tell how many streams a gap lost.
//
// Each message states what it must follow: the stream's last sequence and,
// after the first of a run, the id of the message before it. So the server
// never stores one of ours past one it did not store, whoever else
// publishes meanwhile. What the server stored is known only from its own
// answers: an acknowledgement, a duplicate's sequence, or the message found
// at its sequence with our id; never from sequence arithmetic.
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
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../latched_fault.hpp"
#include "../seam.hpp"
#include "../shm/channel_file.hpp"
#include "../shm/ring.hpp"
#include "address.hpp"
#include "body_compression.hpp"
#include "connection.hpp"
#include "displacements.hpp"
#include "fate.hpp"
#include "lease.hpp"
#include "numbering.hpp"
#include "room.hpp"
#include "sent_log.hpp"
#include "window.hpp"

namespace telvane::nats {

class Sink final : public StreamSink {
 public:
  // Opens the outbox at once; a server that does not answer while the
  // sender's place is taken holds it until give_up (null: never) is set,
  // when it throws GivenUp. The flag must outlive the sink.
  explicit Sink(const Address& address, const std::atomic<bool>* give_up = nullptr);
  ~Sink() override;

  [[nodiscard]] bool try_write(const StreamView& stream) override;
  // Keeps the description on the server, then stamps the streams written
  // from now on with its counter.
  void set_description(std::string_view json) override;
  // Waits until the server has stored every stream in the outbox, at most
  // until deadline; returns how many stay in the outbox for the next
  // sender on the channel (and says so on stderr).
  std::size_t close(std::chrono::steady_clock::time_point deadline) override;

 protected:
  Waited await_room(std::chrono::steady_clock::time_point until,
                    const std::atomic<bool>* give_up) override;

 private:
  static void on_ack(jsCtx* js, natsMsg* message, jsPubAck* ack, jsPubAckErr* error, void* self);

  // Connects, takes the sender's place and binds the outbox to the
  // server's stream; then the forwarder may forward.
  void set_up(const Connection::Options& options);
  // The largest message the server connected now takes.
  void learn_max_payload();
  // Startup: binds the outbox to the server's stream and learns which of
  // the records a killed sender had in flight the server stored.
  void bind_to_stream(const Connection::StreamState& state);
  void resolve_left_in_flight(const Connection::StreamState& state);
  // Takes up the channel's count of streams (numbering.hpp); log_is_last:
  // the log marked the stream's last message as this outbox's.
  void number_on(const Connection::StreamState& state, bool log_is_last);
  LastMessage last_message_numbers(const Connection::StreamState& state);
  // After a failure: raises the count fresh streams take to after what
  // others stored since this sender's last message.
  void number_after_others(const Connection::StreamState& state);
  // With every stream stored: keeps the channel's count as of the stream's
  // end for a later sender (count_mark.hpp), at most once a second unless
  // `closing`, and only when it changed.
  void keep_count_mark(bool closing);
  void tell_what_went_before(const Connection::StreamState& state);

  // What the server holds at sequence (see Found).
  Found look_at(std::uint64_t sequence, std::uint64_t last_sequence, const InFlight& entry) const;
  // Asks the server whether it stored the message of entry's range,
  // without storing it: its id is a duplicate or it is not.
  std::optional<std::uint64_t> remembers(const InFlight& entry, std::uint64_t last_sequence);
  // See Probe::remembered_surely.
  bool remembered_surely(const InFlight& entry) const;
  // The server as recovery asks it, its stream ending at last_sequence.
  Probe probe(std::uint64_t last_sequence);
  std::vector<LeftInFlight> left_in_flight(const Connection::StreamState& state);
  // Says so when the server's stream ends below the last message it
  // acknowledged, by range.
  void tell_if_server_lost(const Connection::StreamState& state);
  void tell_if_sequence_given_again(std::uint64_t stored_at);
  void tell_server_lost(std::uint64_t first_lost, const std::string& how);
  // Says that entry, of unknown fate, goes again.
  void tell_sent_again(const InFlight& entry) const;
  // A fingerprint of the server process connected now, 0 when none.
  std::uint64_t server_now() const;

  // The forwarder's lifecycle: connecting until it holds the sender's place
  // (when the server did not answer at once), forwarding the outbox,
  // recovering after a failure once every message in flight has its
  // answer, done once drained or stopped. One function per state makes a
  // step and returns the next state; a fault throws out to forward().
  enum class Forwarder { connecting, forwarding, recovering, done };
  void forward();
  Forwarder connect();
  Forwarder start();
  Forwarder forward_once();
  Forwarder recover_once();
  // After messages were stored: the wait told is over, unless it is for a
  // full stream that has no room again yet.
  void go_on_if_stored_again();
  // What the forwarder waits for: streams to send (it has room to send
  // them), or only the server's answers, which a stream written does not
  // bring nearer.
  enum class Awaiting { streams, answers };
  // Waits, at most kIdlePoll, for a stream written after `written` (when
  // awaiting streams), a stop, a drain asked since the forwarder looked
  // (`draining`: what it saw then), or ready() (called under mutex_).
  template <class Ready>
  void await_change(Awaiting awaiting, std::uint64_t written, bool draining, Ready ready);
  bool release_stored_head();
  void recover();
  // The server's stream after a failure: the same (or, bound in this run
  // with nothing stored, the one kept now), its end confirmed and any loss
  // told.
  Connection::StreamState stream_after_failure();
  // Says once, and paces, publishes refused again and again at the same
  // stream end (see Displacements).
  void tell_if_stuck(Failure failure, std::uint64_t stream_last, const std::string& text);
  void ask_leader_to_step_down();
  // The stream's state, asked again until a stream that ends below
  // `sequence` is confirmed so or not (see confirm_ends_below), each
  // request taking at most `wait`.
  Connection::StreamState confirmed(Connection::StreamState state, std::uint64_t sequence,
                                    const std::atomic<bool>* give_up,
                                    std::chrono::milliseconds wait);
  void release_known_stored(std::deque<InFlight>& again, std::uint64_t last_sequence);
  // Releases the first `count` of again, each stored.
  void release_head(std::deque<InFlight>& again, std::size_t count);
  // Gathering goes on after the messages to send again.
  void scan_after_again();
  // Publishes what waits, the messages to send again first.
  bool send_what_waits();
  // The next message to send, gathered into body_: the first to send again,
  // else the outbox's next records; nothing when the window is full or
  // failed, or nothing waits.
  std::optional<InFlight> next_to_send();
  // Whether the message gathered, of `streams` streams going at wire_, may
  // go now; when it may not for now, fails the window with what it waits
  // for. Throws for a message that can never go.
  bool clear_to_send(std::uint64_t streams);
  // Logs and publishes entry (sent again: `again`) as the next in the
  // stream; false when the client did not take it.
  bool send_one(InFlight& entry, bool again);
  // sent_before: the kSentBeforeHeader of a message sent again, else empty.
  bool publish(InFlight& entry, const std::string& sent_before);
  // Fills body_ with the records from cursor entry.begin to entry.end, or,
  // when entry.end is 0, with as many as fit one message and the room left
  // on the server, and wire_ with what goes for it; sets entry.end and
  // entry.streams.
  void gather(InFlight& entry);
  // What one message carries at most, within what the server takes.
  std::uint64_t most_record_bytes() const;
  // Marks the records up to entry's end stored in the log, then releases
  // them from the outbox.
  void release(const InFlight& entry);

  // Whether a message that adds `adds` bytes keeps the stream on the server
  // clear of its bound; refreshes the estimate from the server when close.
  // Close to it, purges what every reader took first, and learns which
  // reader a wait would be for.
  Room room_for(std::uint64_t adds);
  // The stream's size on the server and what is in flight to it; false
  // when the server does not answer.
  bool read_server_bytes();

  // Throws Refusal when a message of a body of body_bytes, as it goes,
  // would be larger than the server takes; named() names what it carries
  // for the line.
  template <class Refusal, class Named>
  void refuse_if_too_large(std::uint64_t body_bytes, Named named) const;
  // Throws std::invalid_argument for a stream that can never be sent: too
  // large for the server, or for the bound the address asks.
  void refuse_if_never_fits(const StreamView& stream) const;
  void stop_forwarder();
  void latch_fault(std::exception_ptr fault);
  std::string message_id(const InFlight& entry) const;
  // The outbox and what it keeps, for a line that stops the sender.
  std::string outbox_keeps();

  Address address_;
  // The counter of the description in force, which the outbox stamps on
  // each stream written: the server's when the sender connected, then the
  // sender's own.
  std::atomic<std::uint32_t> description_{0};
  std::unique_ptr<shm::ChannelFile> outbox_;
  shm::RingWriter writer_;
  std::unique_ptr<shm::ChannelFile> forwarding_;
  shm::RingReader reader_;
  SentLog sent_log_;
  // Made in the constructor when a server answers at once, else by the
  // forwarder once one does; ready_ says which.
  std::unique_ptr<Lease> lease_;
  std::unique_ptr<Connection> connection_;
  std::atomic<bool> ready_{false};
  // The largest message the server takes, once connected.
  std::atomic<std::uint64_t> max_payload_{0};
  std::uint64_t stream_identity_ = 0;
  // Bound in this run with nothing stored since: creators that raced are
  // each answered with a stream of their own, and the server keeps one,
  // which a sender that stored nothing follows without a word.
  bool rebinds_quietly_ = false;
  RoomEstimate room_;  // the stream's size and bound as the forwarder reckons them
  // The stream keeps its streams for live readers only (keep=none): a full
  // one is purged down to a window, never waited on.
  bool keeps_none_ = false;
  // The reader a full stream waits for, as the wait line names it.
  std::string slowest_ = "the reader";
  // The subject's length, which every message adds: counted once, as the
  // writer's check of each stream needs it too.
  std::uint64_t subject_bytes_ = 0;
  std::vector<std::byte> body_;
  // What goes for body_: compressed when that pays (in packer_), else body_.
  BodyPacker packer_{address_.compress ? Compression::lz4 : Compression::off};
  // A message sent again packs compressed where that pays, whatever the
  // address says: it may have gone compressed first, and plain it may not
  // fit a server's smaller max_payload since. Never larger than it went, and
  // the same bytes when it went compressed; readers tell a copy by its plain
  // size either way.
  BodyPacker again_packer_{Compression::lz4};
  std::span<const std::byte> wire_;
  // The sizes of the message packed last, plain and on the wire: the rate
  // the next one is filled by.
  std::size_t last_plain_bytes_ = 0;
  std::size_t last_wire_bytes_ = 0;
  std::mt19937_64 nonces_;  // seeded from the system's random source

  // The forwarder's own: where gathering goes on, the channel sequence
  // there, and the chain the next message follows.
  std::uint64_t scan_ = 0;
  std::uint64_t scan_channel_sequence_ = 1;
  std::uint64_t released_channel_sequence_ = 1;  // of the first record not released
  // The count the stream's own numbers gave when this sender bound to it:
  // fresh streams never take a number below it, even after messages sent
  // again with the (lower) numbers they went with before.
  std::uint64_t count_floor_ = 1;
  std::uint64_t last_stored_ = 0;  // the sequence of our last message stored
  std::uint64_t expected_last_ = 0;
  std::uint64_t sent_end_ = 0;      // where the records sent or logged so far end
  std::string chain_id_;            // the id of the message before, empty for none
  std::uint64_t count_marked_ = 0;  // the sequence of our last message marked so
  std::chrono::steady_clock::time_point count_marked_at_;
  std::size_t window_ = 1;
  bool full_wait_ = false;                           // the wait told is for a full stream
  std::chrono::steady_clock::time_point last_full_;  // when the stream was full last
  // Messages whose fate was not known, sent again first with the same
  // range and id, so that the server drops them if it stored them before.
  std::deque<InFlight> again_;

  std::mutex mutex_;
  std::condition_variable changed_;
  // Streams written, so the forwarder sees new ones. Outside mutex_: a
  // stream is handed over with no lock and no wake unless the forwarder
  // sleeps awaiting streams (set under mutex_ before it looks at written_).
  std::atomic<std::uint64_t> written_{0};
  std::atomic<bool> awaits_streams_{false};
  Window in_flight_;
  Displacements displacements_;  // refusals at one stream end in a row
  bool draining_ = false;
  bool drained_ = false;
  std::atomic<bool> giving_up_{false};  // the forwarder is to stop at once
  LatchedFault fault_;                  // the forwarder's, raised to the sender
  bool told_full_ = false;
  std::thread forwarder_;
};

}  // namespace telvane::nats
