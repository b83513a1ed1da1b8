// The seam between the library's six functions and its transports.
//
// A transport carries streams from one sink to one source through a channel
// of its own kind, named by an address (a TELVANE_CHANNEL value). The faces
// in api.cpp hold one sink or one source and know nothing else of it.
// Transports report failures by throwing; api.cpp alone turns them into the
// one-line message and the exit status. A transport that runs threads of its
// own latches a fault met there and raises it from the current or the next
// call into its sink or source, waking a blocked wait to do so.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <telvane/telvane.hpp>

#include "channel_counts.hpp"
#include "channel_error.hpp"
#include "stream_batch.hpp"
#include "stream_stamp.hpp"
#include "stream_view.hpp"
#include "waited.hpp"

namespace telvane {

// What opening a sink or a source takes besides the address. Empty texts
// mean the defaults; nothing here is read from the environment.
struct OpenOptions {
  std::string reader;     // the reader's name, "" for the default one
  std::string state_dir;  // a network channel's local state folder
  std::string tls_ca;     // a tls:// channel's file of trusted certificates
  // A network end waits while it opens for a server that cannot be reached
  // or does not answer; once this is set it stops waiting and throws
  // GivenUp. It must outlive the end, and stay unset once it is open.
  const std::atomic<bool>* give_up = nullptr;
};

// The options the environment sets: TELVANE_READER, TELVANE_STATE_DIR and
// TELVANE_TLS_CA. Only the library's six functions, the tool and the
// Python package's defaults read it.
OpenOptions options_from_environment();

// The producing end of a channel. Every operation throws
// std::invalid_argument for a stream that can never be sent (nothing is sent,
// and the sink goes on), and std::runtime_error with a "telvane:" message
// when the channel itself fails.
class StreamSink {
 public:
  StreamSink() = default;
  StreamSink(const StreamSink&) = delete;
  StreamSink& operator=(const StreamSink&) = delete;
  virtual ~StreamSink() = default;

  // Sends one stream, waiting while the channel has no room for it. Once it
  // returns, the stream is the channel's: it reaches the source even if this
  // process dies at once.
  void write(const StreamView& stream) {
    (void)write_until(stream, std::chrono::steady_clock::time_point::max(), nullptr);
  }

  // As write(), but says "full" (false) at once instead of waiting; nothing
  // is sent then.
  [[nodiscard]] virtual bool try_write(const StreamView& stream) = 0;

  // As write(), but says "full" (false) once `most` has passed without
  // room; nothing is sent then.
  [[nodiscard]] bool write_for(const StreamView& stream, std::chrono::milliseconds most) {
    return write_until(stream, std::chrono::steady_clock::now() + most, nullptr) == Waited::ready;
  }

  // As write(), waiting for room until `until` at most, and no longer once
  // *give_up is set (null: never): ready once sent; otherwise nothing is
  // sent. A stream that fits at once is sent even when give_up is set.
  [[nodiscard]] Waited write_until(const StreamView& stream,
                                   std::chrono::steady_clock::time_point until,
                                   const std::atomic<bool>* give_up) {
    while (!try_write(stream)) {
      const Waited waited = await_room(until, give_up);
      if (waited != Waited::ready) return waited;
    }
    return Waited::ready;
  }

  // Makes json (one JSON value, a few KiB at most) the channel's
  // description: every stream sent from now on refers to it. Throws
  // std::invalid_argument for a text that is no JSON or too long, and
  // std::runtime_error where the channel cannot keep it.
  virtual void set_description(std::string_view json) = 0;

  // Detaches from the channel. A sink that still holds streams on their way
  // keeps passing them on until deadline; returns how many it holds then
  // (they are not lost: the next sink on the channel sends them first).
  virtual std::size_t close(std::chrono::steady_clock::time_point deadline) = 0;

 protected:
  // Returns ready once the stream that try_write() last refused may fit, or
  // at any earlier moment (the caller asks again); timed_out once `until`
  // has passed; given_up soon after *give_up is set (at once on shared
  // memory's next look, within 10 ms).
  virtual Waited await_room(std::chrono::steady_clock::time_point until,
                            const std::atomic<bool>* give_up) = 0;
};

// The consuming end of a channel. Throws std::runtime_error with a
// "telvane:" message on a corrupt record (which stays in the channel) and
// when the channel itself fails.
class StreamSource {
 public:
  StreamSource() = default;
  StreamSource(const StreamSource&) = delete;
  StreamSource& operator=(const StreamSource&) = delete;
  virtual ~StreamSource() = default;

  // Releases the stream returned before, then waits for the next one. The
  // stream in the caller's hands stays in the channel until then, so a
  // source that dies while handling it gets it again when it restarts.
  Stream next() {
    Stream stream;
    (void)take_until(stream, std::chrono::steady_clock::time_point::max(), nullptr);
    return stream;
  }

  // As next(), but returns nothing at once when no stream is waiting (for a
  // network channel: none has reached this process yet).
  std::optional<Stream> try_next() {
    Stream stream;
    if (!take(stream)) return std::nullopt;
    return stream;
  }

  // As next(), but returns nothing once `most` has passed without a stream.
  // The stream before is released either way.
  std::optional<Stream> next_for(std::chrono::milliseconds most) {
    Stream stream;
    if (take_until(stream, std::chrono::steady_clock::now() + most, nullptr) != Waited::ready) {
      return std::nullopt;
    }
    return stream;
  }

  // As next(), into `into` (an empty Stream), waiting until `until` at most
  // and no longer once *give_up is set (null: never): ready once a stream
  // is taken; otherwise `into` stays empty. The stream before is released
  // either way; one waiting already is taken even when give_up is set.
  [[nodiscard]] Waited take_until(Stream& into, std::chrono::steady_clock::time_point until,
                                  const std::atomic<bool>* give_up) {
    while (!take(into)) {
      const Waited waited = await_stream(until, give_up);
      if (waited != Waited::ready) return waited;
    }
    return Waited::ready;
  }

  // As next_for(), but takes the streams waiting, at least one and at most
  // `most`, into `into` (emptied first): false, leaving it empty, once
  // `wait` has passed without one. What was returned before is released;
  // these all stay in the channel until the next call, so a source that
  // dies while handling them gets them all again when it restarts.
  bool next_batch_for(StreamBatch& into, std::size_t most, std::chrono::milliseconds wait) {
    return take_batch_until(into, most, std::chrono::steady_clock::now() + wait, nullptr) ==
           Waited::ready;
  }

  // As next_batch_for(), with a moment and a give-up flag as take_until().
  [[nodiscard]] Waited take_batch_until(StreamBatch& into, std::size_t most,
                                        std::chrono::steady_clock::time_point until,
                                        const std::atomic<bool>* give_up) {
    into.clear();
    most = std::max<std::size_t>(most, 1);
    while (!take_batch(into, most)) {
      const Waited waited = await_stream(until, give_up);
      if (waited != Waited::ready) return waited;
    }
    return Waited::ready;
  }

 protected:
  // Releases the stream returned before, then moves the next one into
  // `into`, an empty Stream; false, leaving it empty, when none is waiting.
  virtual bool take(Stream& into) = 0;

  // As take(), for up to `most` streams (at least 1) appended to `into`, an
  // empty batch, which all stay in hand until the next take.
  virtual bool take_batch(StreamBatch& into, std::size_t most) = 0;

 public:
  // What the caller holds was not handled (it is leaving on a failure):
  // closing leaves it in the channel, as a kill would. A source whose
  // closing releases nothing has nothing to do.
  virtual void keep_in_hand() {}

  // Whether this source's opening registered its reader anew (made), found
  // it registered (kept), or registers none (a live reader): a caller that
  // fails to start drops only a reader it made (Transport::remove_reader),
  // which nothing would read for and which would hold the sender back.
  enum class Registration { none, kept, made };
  virtual Registration registration() const { return Registration::none; }

  // Streams a live reader missed since it opened, by falling further
  // behind than the channel keeps; 0 for a reader that keeps its place.
  virtual std::uint64_t missed() const { return 0; }

  // Whether a live reader says on stderr what it missed, as the programs
  // need (on by default); a caller that shows missed() itself turns it off.
  void tell_missed(bool on) { tell_missed_ = on; }

  // Whether the channel stamps its streams with time and sequence. One
  // that does not gives kNoSequence and kNoTime, which a face shows as
  // nothing, never as a value.
  virtual bool carries_stamps() const { return false; }

  // The stamp of the stream the last take returned (a batch carries its
  // own, column by column).
  virtual StreamStamp last_stamp() const { return {}; }

  // What tells this channel from one removed and made again at the same
  // address, where the channel has such a mark; none where it has not.
  virtual std::optional<std::uint64_t> channel_identity() const { return std::nullopt; }

  // The channel's description numbered counter (a stamp's description; 0
  // for the current one): none when there is none, or it was replaced.
  virtual std::optional<std::string> description(std::uint32_t /*counter*/) const {
    return std::nullopt;
  }

  // Returns ready once a stream may be waiting, or at any earlier moment
  // (the caller looks again); timed_out once `until` has passed; given_up
  // soon after *give_up is set (on shared memory within 10 ms, on the
  // network within 100 ms). A network channel's server that takes requests
  // but does not answer them yet, as while a cluster elects its leader, may
  // hold it longer.
  virtual Waited await_stream(std::chrono::steady_clock::time_point until,
                              const std::atomic<bool>* give_up) = 0;

 protected:
  bool tell_missed_ = true;
};

// One fact telvane-channel info prints: its label, its value as text for
// people, and the same value as JSON for scripts (a JSON string of the
// text when no other form is given).
struct InfoLine {
  InfoLine(std::string label_, std::string text_, std::string json_ = {});
  std::string label;
  std::string text;
  std::string json;
};

// The newest stream's time as info shows it (to the nanosecond for
// scripts), kNoTime as none known; and seconds of lag, to the millisecond.
InfoLine newest_line(std::int64_t newest);
// The description in force (counter 0: none), as it was set; its JSON as
// it is for scripts, once checked again.
InfoLine description_line(std::uint32_t counter, const std::optional<std::string>& text);
std::string seconds_shown(double seconds);

// What telvane-channel info prints: labelled lines, in order; and the
// counts among them as numbers, for telvane-channel watch.
struct ChannelInfo {
  std::vector<InfoLine> lines;
  ChannelCounts counts{};

  // One JSON object of every line, keyed by its label ('_' for a blank).
  std::string json() const;
};

// Thrown by an opening that was asked to give up while it waited. Catch it
// before std::exception where giving up is not a failure.
struct GivenUp : std::exception {
  const char* what() const noexcept override { return "telvane: given up while waiting"; }
};

// One kind of channel.
class Transport {
 public:
  virtual ~Transport() = default;

  // The sender's and the reader's ends of the channel at address, which
  // admits one of each at a time; a second one is refused (ChannelError,
  // refused). A network end may wait while it opens (see OpenOptions).
  virtual std::unique_ptr<StreamSink> open_sink(std::string_view address,
                                                const OpenOptions& options) const = 0;
  virtual std::unique_ptr<StreamSource> open_source(std::string_view address,
                                                    const OpenOptions& options) const = 0;

  // As above, with the options the environment sets; reader, when given,
  // names the reader instead of TELVANE_READER, and give_up is as in
  // OpenOptions.
  std::unique_ptr<StreamSink> open_sink(std::string_view address) const;
  std::unique_ptr<StreamSource> open_source(std::string_view address,
                                            std::optional<std::string_view> reader = std::nullopt,
                                            const std::atomic<bool>* give_up = nullptr) const;

  // What is in the channel at address, without attaching to it.
  virtual ChannelInfo inspect(std::string_view address) const = 0;

  // How far remove() goes: `careful` refuses while a sender or a reader
  // holds the channel or streams would be lost that no reader could take
  // any more; `forced` removes anyway and says what it discarded (only a
  // network channel, whose holders may sit on machines out of reach, can be
  // forced).
  enum class Removal { careful, forced };

  // Removes the channel at address; returns what was removed (and, when
  // forced, what was discarded), for the user.
  virtual std::string remove(std::string_view address, Removal how) const = 0;

  // Makes the channel at address ahead of its programs, as its address
  // asks (a shared-memory channel's size=); refused when it exists. Returns
  // what was made, for the user. A network channel is made by its first
  // program: this one refuses.
  virtual std::string create(std::string_view address) const;

  // Makes json the description of the channel at address without
  // attaching to it (StreamSink::set_description); returns its counter. A
  // network channel refuses while a sender is attached: its streams carry
  // the description it set.
  virtual std::uint32_t set_description(std::string_view address, std::string_view json) const = 0;

  // Drops the registered reader called name (a TELVANE_READER value) from
  // the channel at address, refusing while it is attached; the streams only
  // it still waited for are freed. Returns what was removed, for the user.
  // Only a channel with several readers has any to remove: others refuse.
  virtual std::string remove_reader(std::string_view address, std::string_view name) const;
};

// The transport that serves address: the one place where the address picks
// it. Only a value that begins with "nats://" or "tls://" is a network
// address; every other value names a shared-memory channel. Throws
// std::runtime_error for a network address in a build without the network
// transport.
const Transport& transport_for(std::string_view address);

// Whether address names a network channel, whose calls may wait on a
// server even when they do not wait for a stream.
bool is_network_address(std::string_view address);

// The address TELVANE_CHANNEL holds, empty when it is unset.
std::string address_from_environment();

// address with any password or token replaced by "***", fit for messages.
std::string without_secret(std::string_view address);

// "telvane: channel NAME: CAUSE", the form of every message about a channel.
std::string channel_message(std::string_view name, std::string_view cause);

// 12345 as "12,345".
std::string with_separators(std::uint64_t n);

// The one line a reader says on a jump in the sequence of the streams it
// takes, whatever the cause: `missing` streams it never got, and why.
std::string gap_message(std::string_view name, std::uint64_t missing, std::string_view why);
// The line a reader says when a stream's sequence is not above the one
// before it: its numbers were given again, or one of the two is damaged.
std::string back_message(std::string_view name, std::uint64_t from, std::uint64_t to);

}  // namespace telvane
