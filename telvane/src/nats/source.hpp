// The reader's end of a network channel.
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
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../seam.hpp"
#include "address.hpp"
#include "arrivals.hpp"
#include "connection.hpp"
#include "descriptions.hpp"
#include "handles.hpp"
#include "lease.hpp"
#include "resume.hpp"
#include "source_wait.hpp"
#include "state.hpp"

namespace telvane::nats {

class Source final : public StreamSource {
 public:
  // The reader called `reader` ("" the default one), registered on the
  // channel when it first attaches. While it opens it waits for a server
  // that cannot be reached or does not answer, unless give_up is set: then
  // it throws GivenUp. The flag must outlive the source.
  Source(const Address& address, std::string_view reader,
         const std::atomic<bool>* give_up = nullptr);
  ~Source() override;

  void keep_in_hand() override { keep_in_hand_ = true; }
  // Streams of an earlier release's messages carry no stamp (kNoSequence,
  // kNoTime); every later one does.
  bool carries_stamps() const override { return true; }
  StreamStamp last_stamp() const override { return stamp_; }
  // The server's stream the reader is bound to (its name, cluster and
  // creation time): a stream made again under the name is another channel.
  std::optional<std::uint64_t> channel_identity() const override { return state_.stream(); }
  // A work queue's one reader has no line in the registry to make.
  Registration registration() const override { return registration_; }
  // Asked of the server once for each counter: a description never changes.
  std::optional<std::string> description(std::uint32_t counter) const override;

 protected:
  bool take(Stream& into) override;
  bool take_batch(StreamBatch& into, std::size_t most) override;
  Waited await_stream(std::chrono::steady_clock::time_point until,
                      const std::atomic<bool>* give_up) override;

 private:
  // Throws the line that refuses a keeping reader on a channel made with
  // keep=none, its early line in the registry taken back.
  [[noreturn]] void refuse_channel_keeping_none();
  // Binds the reader's state to the server's stream, starting over at the
  // first stream the server keeps when the state belongs to another.
  void bind_state(const Connection::StreamState& stream);
  // Pulls what the server has, waiting at most `wait` while it has nothing.
  void fetch(std::chrono::milliseconds wait, std::chrono::steady_clock::time_point until);
  // A fetch of `wait` that brought nothing, or failed so: waits out what
  // passes, makes a consumer that hands out nothing while streams wait
  // again, throws for what does not pass.
  void fetch_failed(natsStatus status, jsErrCode code, std::chrono::milliseconds wait);
  // Releases the message in hand once every stream of it was returned,
  // then holds one with streams left to return; false when none is there.
  bool hold_streams();
  // What hold_next() did with the next message fetched.
  enum class Next {
    held,           // in hand, its streams to return
    passed_over,    // not to be returned (taken before, a copy, not ours): look at the next
    none_fetched,   // nothing has reached this process
    starting_over,  // what was fetched dropped, the consumer made afresh at the next fetch
  };
  // Takes the next message fetched in hand, passing over what is not to be
  // returned.
  Next hold_next();
  // Takes the message at sequence in hand, its streams to return.
  Next hold(Msg message, std::uint64_t sequence, std::uint64_t fingerprint, InHand in_hand);
  // In a cluster a copy's answer of the stream's end proves no loss (see
  // start_over_if_refilled); a jump in the channel's streams before the
  // message at `sequence`, just parsed, makes the reader look whether the
  // messages it took are still the ones the server holds (see on_jump).
  // The lookups and the consumer made afresh wait for the server, so they
  // run only within the caller's wait: outside it the message waits for
  // the next await_stream().
  enum class Jump {
    none,    // no jump, or one to go on with
    later,   // to be looked at within the caller's wait
    remade,  // started over, or to ask again: the consumer is dropped, to be made afresh
  };
  Jump at_jump(std::uint64_t sequence, InHand in_hand);
  // Holds the message whose jump waited for the caller's wait.
  void look_at_jump();
  // The stream sequence the server gave message.
  std::uint64_t sequence_of(natsMsg* message) const;
  // Drops the connection, its subscription and what was fetched, and makes
  // them afresh once a server can be reached; a wait bounded by `until`
  // tries once and may leave no connection, to try again at the next.
  void reconnect(std::chrono::steady_clock::time_point until);
  // Connects and finds the channel's stream, connecting again when the
  // server goes meanwhile.
  Connection::StreamState connect_to_stream();
  // Makes the consumer afresh once the stream is known to be the one the
  // state is bound to.
  void resubscribe();
  // Whether the reader knows where it stands after looking for messages
  // the server lost, or must look again (the server did not answer).
  enum class Standing { known, unanswered };
  // A stream that ends below what the reader took, confirmed, lost
  // messages the server had stored (a store older than it had): the
  // reader starts over where the messages the server holds stop being the
  // ones it took. So it does when the message at its place is another than
  // the one it took.
  Standing start_over_if_server_lost(const Connection::StreamState& stream);
  // `ended`: the lowest end the server answered below `took`, if it did.
  Standing start_over_if_refilled(const Connection::StreamState& stream, std::uint64_t took,
                                  std::optional<std::uint64_t> ended);
  // After a pull that brought nothing: when the stream ends at or below
  // what the reader took, believed (see past_end), starts over where the server's
  // messages stop being the ones it took, its consumer made afresh there.
  bool started_over_past_end(const Connection::StreamState& stream);
  // After the connection went: asks the server whether it still holds
  // what this reader took last (see check_release), and starts over where
  // it does not; asked again at the next wait while it does not answer.
  void confirm_taken();
  // Why it starts over: the stream ended below its place, or holds
  // another message there.
  static std::string ended_below(std::uint64_t end, std::uint64_t took);
  static std::string other_at(std::uint64_t took);
  // start_over() at `point`, saying when no record tells how far back.
  void start_over_at(const RefillPoint& point, std::uint64_t took, std::string cause);
  ServerHolds server_at(std::uint64_t sequence);
  // Starts over after `last`, keeping what it took after it to tell
  // copies by, lowers its floor there so that no purge takes the messages
  // that come next, and says what went and why (`cause`).
  void start_over(std::uint64_t last, std::uint64_t took, const std::string& cause);
  // Throws when the server's stream is no longer the one the state is bound
  // to (removed, or removed and made again), unless the reader may follow
  // it quietly (see rebinds_quietly_); false when the server cannot tell
  // now.
  bool stream_unchanged(Connection::StreamState* state = nullptr);
  // Binds the state, and the reader's line in the registry, to the stream
  // of that identity.
  void rebind_quietly(std::uint64_t identity);
  // Says what never reached this reader before the message just held at
  // `sequence`, whose first stream to return is records_[next_]; `from`:
  // first_not_taken() before it was taken.
  void tell_gap(std::uint64_t sequence, InHand in_hand, std::uint64_t from) const;
  // After a message was passed over: keeps `known`, the stream returned
  // last as judged before it, for the next stream's number to be judged
  // against; without one, says which messages before it never reached this
  // reader. `from`: first_not_taken() before it was passed over.
  void after_passing_over(std::optional<std::uint64_t> known, std::uint64_t sequence,
                          InHand in_hand, std::uint64_t from);
  // The stream returned last, as far as this reader knows; nothing when no
  // number tells it (or the message in hand comes again).
  std::optional<std::uint64_t> last_returned(InHand in_hand) const;
  // The first message neither taken by this process nor wholly returned
  // by the reader before it.
  std::uint64_t first_not_taken() const;
  void note_returned(std::span<const std::byte> record);
  // Whether the message is a copy, sent again, of one this reader took;
  // if so passes it over with one line and acknowledges it.
  bool repeats_one_taken(natsMsg* message, std::uint64_t sequence, std::uint64_t fingerprint);
  // Passes over the message at sequence, acknowledged, as taken.
  void pass_over(natsMsg* message, std::uint64_t sequence, std::uint64_t fingerprint);
  // Skips a message that is no telvane message at all, with one line, and
  // acknowledges it so that it leaves the channel.
  void skip_foreign(natsMsg* message, std::uint64_t sequence, std::uint64_t fingerprint,
                    const char* why);
  // Makes the reader's consumer afresh, dropping what was fetched: a
  // consumer left by a reader that ended would hand out what it had
  // delivered only after the redelivery timeout, and out of order. Waits
  // while the server does not answer; false, with no subscription, when the
  // connection is lost meanwhile.
  bool restart_consumer();
  // Its two steps, each request taking at most what is left of the
  // caller's wait (see within_wait).
  bool make_consumer();
  bool subscribe();
  // Drops the consumer's subscription and what was fetched: the next fetch
  // makes it afresh, within the caller's wait (take() waits for nothing).
  void drop_consumer();
  // `asking` set for a request within the caller's wait; null for one
  // without end (the context's own timeout).
  jsOptions* within_wait(jsOptions& asking) const;
  // Puts the reader's line in the registry, of no stream yet, when it has
  // none: see source.cpp.
  void register_early();
  // Registers the reader on the channel, or finds its place there, which
  // moves it on when it took more elsewhere than its state here says.
  void register_reader();
  void drop_line_made() noexcept;
  // Writes the reader's line in the registry, waiting while the server
  // does not answer; the floor kept there when it was registered already.
  std::optional<std::uint64_t> place_in_registry();
  // Says once that a reader new to the channel begins after streams the
  // other readers took and the server removed.
  void tell_registered_late(std::uint64_t first_sequence) const;
  // Sends request until the server answers; waits while the answer is one
  // that passes by itself, throws a "telvane:" line on a refusal; false
  // when the connection is lost meanwhile.
  template <class Request>
  bool until_answered(const char* refused, Request request);
  // Purges what every registered reader took, now and then: after enough
  // acknowledgements, or a while after the last purge.
  void free_taken_now_and_then();

  Address address_;
  std::string reader_;  // its name; "" for the default reader
  const std::atomic<bool>* give_up_;
  ReaderState state_;
  Lease lease_;
  std::unique_ptr<Connection> connection_;
  // Declared before the messages, which refer to it until they go.
  Subscription subscription_;
  std::deque<Msg> fetched_;
  // The message in hand, its stream records (checked), and the index of
  // the next one to return; acknowledged once the reader asks past its last.
  Msg held_;
  std::vector<std::span<const std::byte>> records_;
  // The plain body of a compressed message in hand, which records_ point into.
  std::vector<std::byte> expanded_;
  std::size_t next_ = 0;
  // Fetches in a row that brought nothing while the stream held streams
  // past the reader's: its consumer is stuck (seen after a node of a
  // cluster went), and is made again.
  int empty_fetches_ = 0;
  // Empty pulls in a row that found the stream ending below the reader's
  // place, and the lowest end they answered.
  struct PastEndAsking {
    int answers = 0;
    std::optional<std::uint64_t> lowest;
  };
  PastEndAsking past_end_;
  EmptyPulls empty_pulls_;
  // When a bounded wait may try to reach a server again: at the pace of an
  // unbounded one.
  std::chrono::steady_clock::time_point next_try_;
  Resume resume_{{}, 0};
  // What it took where the server lost messages and gave their sequences
  // to new ones: kept while this reader runs.
  Refilled refilled_;
  // Where this reader last started over (see on_jump); the lookups at the
  // jump in hand left unanswered; a jump waiting for the caller's wait,
  // and whether it is in one now.
  std::optional<std::uint64_t> started_over_after_;
  int jump_unanswered_ = 0;
  // The message (sequence, fingerprint) last told to be taken though it may
  // be a copy.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> unsure_told_;
  bool jump_pending_ = false;
  bool looks_at_jumps_ = false;
  // The server's stream is a work queue of an earlier release.
  bool work_queue_ = false;
  // Whether the reader's line was in the registry when it opened.
  Registration registration_ = Registration::none;
  std::int64_t replicas_ = 1;  // the stream's copies
  // The state was bound in this run and nothing was taken since: a stream
  // of another identity found now is followed without a word, while the
  // reader's place is still the start (position 0).
  bool rebinds_quietly_ = false;
  // Acknowledged since the last purge; when the next may be, and whether
  // the last failed.
  int acked_since_free_ = 0;
  std::chrono::steady_clock::time_point next_free_;
  bool freeing_failed_ = false;
  // It started over below its floor in the registry: the next round
  // writes the floor even though lower, and again until one succeeds.
  bool lowers_floor_ = false;
  std::uint64_t acked_to_ = 0;  // the sequence acknowledged last
  // Taken last before the connection went, and not yet shown to be what
  // the server still holds there: nothing is purged until it is.
  std::optional<std::uint64_t> unconfirmed_;
  // Since when the server has left that unanswered; told as a wait once
  // it has for kConfirmUntold.
  static constexpr std::chrono::seconds kConfirmUntold{2};
  std::optional<std::chrono::steady_clock::time_point> unanswered_since_;
  // The caller's wait in progress (await_stream).
  CallerWait wait_;
  // A stream seen ending below what the reader took, asked again across
  // fetches until confirmed.
  Connection::BelowAsking below_asking_;
  // Closing leaves the message in hand unreleased, though wholly returned.
  bool keep_in_hand_ = false;
  StreamStamp stamp_;  // of the stream take() returned last
  // The channel sequence of the stream this process returned last, by
  // take() or as the end of a batch: what the next message's numbers must
  // follow on from. None before the first, or where streams carry none.
  std::optional<std::uint64_t> last_returned_;
  KnownDescriptions descriptions_;
};

}  // namespace telvane::nats
