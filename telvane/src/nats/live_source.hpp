// A live reader's end of a network channel.
//
// It pulls from an ephemeral consumer of its own, registered nowhere: no
// line in the registry, no place, no state file; it purges nothing and
// never holds the sender back. It takes the messages the stream still
// holds, in order, from the oldest (or after the newest, when asked); when
// the oldest the stream keeps has moved past its place, the consumer goes
// on there and the reader says, with the gap line every network reader
// says, how many streams it missed. A consumer the server dropped (the
// reader stopped, or the server away) is made again where it left off.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../seam.hpp"
#include "address.hpp"
#include "arrivals.hpp"
#include "connection.hpp"
#include "descriptions.hpp"
#include "handles.hpp"
#include "source_wait.hpp"

namespace telvane::nats {

// The description of a live reader's consumer, by which info tells live
// readers apart from the registered readers' consumers: this, then its
// name (empty for an unnamed one).
inline constexpr std::string_view kLiveConsumerMark = "telvane live reader:";

class LiveSource final : public StreamSource {
 public:
  enum class Start { oldest, newest };

  // A live reader called `name` ("" for none). While it opens it waits for
  // a server that cannot be reached or does not answer, unless give_up is
  // set: then it throws GivenUp. The flag must outlive the source.
  LiveSource(const Address& address, std::string_view name, Start start,
             const std::atomic<bool>* give_up = nullptr);
  ~LiveSource() override;

  std::uint64_t missed() const override { return missed_; }
  bool carries_stamps() const override { return true; }
  StreamStamp last_stamp() const override { return stamp_; }
  std::optional<std::uint64_t> channel_identity() const override { return identity_; }
  std::optional<std::string> description(std::uint32_t counter) const override;

 protected:
  bool take(Stream& into) override;
  bool take_batch(StreamBatch& into, std::size_t most) override;
  Waited await_stream(std::chrono::steady_clock::time_point until,
                      const std::atomic<bool>* give_up) override;

 private:
  // Connects and finds the channel's stream, connecting again when the
  // server goes meanwhile.
  Connection::StreamState connect_to_stream();
  // Makes the consumer where the reader goes on, and subscribes to it;
  // false when the server did not answer within the caller's wait (tried
  // again at the next).
  bool open_consumer();
  bool make_consumer(jsOptions* bounded);
  // Whether the channel's stream is still the one the reader opened;
  // throws, saying so, when it was removed (and perhaps made again);
  // false when the server did not answer.
  bool same_stream();
  bool subscribe(jsOptions* bounded);
  // Whether the server dropped the reader's consumer (it asks); false when
  // it is there or the server does not say.
  bool consumer_gone();
  // Drops what was fetched and the subscription, messages first.
  void drop_subscription();
  void fetch(std::chrono::milliseconds wait, std::chrono::steady_clock::time_point until);
  void fetch_failed(natsStatus status, jsErrCode code, std::chrono::milliseconds wait);
  // A new connection once a server can be reached, within the caller's wait.
  void reconnect(std::chrono::steady_clock::time_point until);
  // Releases the message in hand once every stream of it was returned,
  // then holds the next with streams not returned yet; false when none is
  // there.
  bool hold_streams();
  void hold_next();
  // What was lost before the message at `sequence`, its first stream `first`.
  Lost lost_before_message(std::uint64_t sequence, std::optional<std::uint64_t> first) const;
  // next: the first stream of the message met, for a sequence gone back;
  // messages: how many were lost, where lost is told by messages (each
  // counts as one stream missed, the fewest it held).
  void tell_missed(const Lost& lost, std::optional<std::uint64_t> next, std::uint64_t messages);
  // How many messages were lost before the one at `sequence`.
  std::uint64_t messages_before(std::uint64_t sequence) const;
  // Tells what was lost before a third party's message, by messages, when
  // no sender's message after it counted it.
  void tell_untold();
  void returned(std::span<const std::byte> record);

  Address address_;
  std::string name_;
  const std::atomic<bool>* give_up_;
  std::uint64_t identity_ = 0;
  std::unique_ptr<Connection> connection_;
  std::string consumer_;  // the server's name for the last one made
  bool consumer_made_ = false;
  // Declared before the messages, which refer to it until they go.
  Subscription subscription_;
  std::deque<Msg> fetched_;
  Msg held_;
  std::uint64_t held_sequence_ = 0;
  std::vector<std::span<const std::byte>> records_;
  std::vector<std::byte> expanded_;  // a compressed body's records, while held
  std::size_t next_ = 0;
  // Where a consumer made (again) starts: the first message not wholly
  // returned, or where `start` says before the first.
  std::uint64_t go_on_at_ = 1;
  // The message sequence the reader takes next, as far as it knows.
  std::uint64_t expected_ = 0;
  // The stream had never stored a message when the reader opened: its
  // first stream is the channel's first, and any before what it takes
  // first were missed.
  bool counts_from_first_ = false;
  std::optional<std::uint64_t> last_returned_;  // channel sequence
  std::uint64_t missed_ = 0;
  // Messages lost before a third party's message, not told yet: the next
  // sender's message with a number counts them with the rest.
  struct Untold {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::uint64_t messages = 0;
  };
  Untold untold_;
  StreamStamp stamp_;
  EmptyPulls empty_pulls_;
  std::chrono::steady_clock::time_point next_try_;
  CallerWait wait_;
  KnownDescriptions descriptions_;
};

}  // namespace telvane::nats
