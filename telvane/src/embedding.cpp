/*
 * Implements the core behind the C face. Each call turns a millisecond time-out into a deadline,
 * runs its work through guarded, and maps a thrown failure or an unfinished wait to a
 * telvane_status, leaving the matching line in a per-thread last_line for last_error. open claims
 * a slot for a handle, then opens the transport's sink or source; a network address is opened on
 * its own thread so that an interrupt or the deadline can end the wait. A reader slot can hold one
 * stream taken ahead (pending and current), which the next take or take_batch hands over before
 * the channel is read again. close_sender and close_reader release the handle's slot after closing
 * its end.
 */
#include "embedding.hpp"

#include <chrono>
#include <exception>
#include <future>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "log.hpp"

namespace telvane::face {

namespace {

using Clock = std::chrono::steady_clock;

// How often an opening that runs on a thread of its own is looked at for an
// interrupt or its time.
constexpr std::chrono::milliseconds kOpeningLook{10};

// thread_local, so each thread's last_error reports the failure of that thread's own last call.
thread_local std::string last_line;

// The moment a time-out in milliseconds ends: -1 never, 0 now; none for a
// time-out below -1.
std::optional<Clock::time_point> deadline(std::int32_t timeout_ms) {
  // -1 becomes the furthest time point, so waits compare against it like any other deadline. For
  // example, 250 gives now plus 250 ms, and 0 gives a deadline that has already been reached.
  if (timeout_ms == -1) return Clock::time_point::max();
  if (timeout_ms < -1) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds{timeout_ms};
}

telvane_status bad_time_out() {
  return fail(TELVANE_BAD_ARGUMENT,
              "telvane: a time-out is -1 (for ever), 0 (no wait) or more milliseconds");
}

// malformed becomes TELVANE_BAD_ARGUMENT, and failed, like any other value, falls through to
// TELVANE_FAILED.
telvane_status status_of(Failure failure) {
  switch (failure) {
    case Failure::refused:
      return TELVANE_REFUSED;
    case Failure::gone:
      return TELVANE_GONE;
    case Failure::corrupt:
      return TELVANE_CORRUPT;
    case Failure::unreachable:
      return TELVANE_UNREACHABLE;
    case Failure::malformed:
      return TELVANE_BAD_ARGUMENT;
    case Failure::failed:
      break;
  }
  return TELVANE_FAILED;
}

// The status of a wait that did not end ready, with its line; an interrupt
// is consumed by the wait it ended.
telvane_status unfinished(Slot& slot, Waited waited, telvane_status timed_out,
                          std::string_view what, std::int32_t timeout_ms,
                          std::string_view after = {}) {
  if (waited == Waited::given_up) {
    // Clearing the flag consumes the interrupt, so the next call on the slot waits normally
    // instead of ending at once.
    slot.interrupted.store(false);
    return fail(TELVANE_INTERRUPTED, channel_message(slot.address, "interrupted"));
  }
  // For example, a send given 500 ms that found no room returns TELVANE_FULL with the slot's
  // address and "no room; nothing sent within 500 ms".
  return fail(timed_out,
              channel_message(slot.address,
                              std::string{what} + " within " + std::to_string(timeout_ms) + " ms"),
              after);
}

// What a network opening was waiting for, from the last line it told
// ("; it was waiting: CAUSE"), or nothing.
std::string waiting_for(const Slot& slot) {
  // Reads the lines the opening thread captured into slot.told. For example, a told line ending
  // "waiting: X" gives "; it was waiting: X".
  const std::size_t at = slot.told.find("waiting: ");
  if (at == std::string::npos) return {};
  return "; it was " + slot.told.substr(at);
}

void open_end(Slot& slot, std::string_view address, const OpenOptions& options) {
  const Transport& transport = transport_for(address);
  if (slot.kind == Kind::sender) {
    slot.sink = transport.open_sink(address, options);
  } else {
    slot.source = transport.open_source(address, options);
  }
}

// A network end opens on a thread of its own, which the caller's thread
// makes give up on an interrupt or at its time: a shared-memory one waits
// for nothing.
Waited open_in_time(Slot& slot, std::string_view address, OpenOptions options,
                    Clock::time_point until) {
  // Handed to the transport, so that the loop below can ask the opening to give up by setting it.
  options.give_up = &slot.opening_given_up;
  if (!is_network_address(address)) {
    open_end(slot, address, options);
    return Waited::ready;
  }
  // The lambda captures slot, address and options by reference. They outlive the thread because
  // opening.get() below waits for it before this function returns.
  std::future<void> opening = std::async(std::launch::async, [&] {
    const LineCapture capture{slot.told};
    open_end(slot, address, options);
  });
  Waited waited = Waited::ready;
  // Looks every 10 ms. An interrupt is checked before the deadline, and either one sets
  // opening_given_up and stops the looking.
  while (opening.wait_for(kOpeningLook) != std::future_status::ready) {
    if (slot.interrupted.load()) {
      waited = Waited::given_up;
    } else if (Clock::now() >= until) {
      waited = Waited::timed_out;
    } else {
      continue;
    }
    slot.opening_given_up.store(true);
    break;
  }
  try {
    // Always joins the opening thread, even when it was given up. Its exception is rethrown only
    // when the caller is still owed the result.
    opening.get();
  } catch (...) {
    // Given up: what the caller asked for is what it is told.
    if (waited == Waited::ready) throw;
  }
  if (waited != Waited::ready) {
    // A given-up opening may still have finished, so both ends are dropped: the failed open leaves
    // no open end in the slot.
    slot.sink.reset();
    slot.source.reset();
  }
  return waited;
}

}  // namespace

telvane_status fail(telvane_status status, std::string_view line, std::string_view more) {
  // Copying into last_line can throw bad_alloc. Catching that here keeps fail itself from
  // throwing, so the status still reaches the caller from inside catch handlers.
  try {
    last_line = line;
    last_line += more;
  } catch (...) {
    last_line.clear();  // out of memory: the status alone tells
  }
  return status;
}

const char* last_error() { return last_line.c_str(); }

telvane_status refused_use(telvane_status status) {
  return fail(status, status == TELVANE_BUSY
                          ? "telvane: another call is using the handle; nothing done"
                          : "telvane: the handle is closed, of the other kind or was never opened");
}

// Must be called while an exception is being handled: the bare throw rethrows it, so that its type
// picks the status. ChannelError and invalid_argument are caught ahead of std::exception, so their
// own statuses win.
telvane_status failure_in_flight() {
  try {
    throw;
  } catch (const ChannelError& error) {
    return fail(status_of(error.failure()), error.what());
  } catch (const std::invalid_argument& error) {
    return fail(TELVANE_BAD_ARGUMENT, error.what());
  } catch (const std::bad_alloc&) {
    return fail(TELVANE_NO_MEMORY, "telvane: out of memory");
  } catch (const GivenUp&) {
    return fail(TELVANE_INTERRUPTED, "telvane: interrupted");
  } catch (const std::exception& error) {
    return fail(TELVANE_FAILED, error.what());
  } catch (...) {
    return fail(TELVANE_FAILED, "telvane: an unknown failure");
  }
}

telvane_status open(Kind kind, std::string_view address, const OpenOptions& options,
                    std::int32_t timeout_ms, std::uint64_t& handle) {
  // The release store publishes each value of handle to other threads. handle is 0 first and 0
  // again on failure, so a failed open leaves no handle; it holds the claimed handle while the end
  // is opened.
  const auto publish = [&handle](std::uint64_t value) {
    __atomic_store_n(&handle, value, __ATOMIC_RELEASE);
  };
  publish(0);
  const std::optional<Clock::time_point> until = deadline(timeout_ms);
  if (!until) return bad_time_out();
  std::uint64_t claimed = 0;
  const telvane_status claiming = guarded([&] {
    // The slot is claimed with the address after without_secret; the opening below is given the
    // address as passed.
    claimed = claim(kind, without_secret(address));
    return claimed == 0 ? fail(TELVANE_NO_MEMORY, "telvane: every handle is in use") : TELVANE_OK;
  });
  if (claiming != TELVANE_OK) return claiming;
  publish(claimed);
  Use use = Use::of_claim(claimed);
  const telvane_status status = guarded([&] {
    const Waited waited = open_in_time(use.slot(), address, options, *until);
    if (waited == Waited::ready) return TELVANE_OK;
    return unfinished(use.slot(), waited, TELVANE_TIMED_OUT, "not opened", timeout_ms,
                      waiting_for(use.slot()));
  });
  if (status != TELVANE_OK) {
    // A failed opening gives its claimed slot back.
    use.release();
    publish(0);
  }
  return status;
}

telvane_status send(Slot& slot, const StreamView& stream, std::int32_t timeout_ms) {
  const std::optional<Clock::time_point> until = deadline(timeout_ms);
  if (!until) return bad_time_out();
  return guarded([&] {
    // A wait that ends at the deadline means no room was found, so it maps to TELVANE_FULL rather
    // than TELVANE_TIMED_OUT.
    const Waited waited = slot.sink->write_until(stream, *until, &slot.interrupted);
    if (waited == Waited::ready) return TELVANE_OK;
    return unfinished(slot, waited, TELVANE_FULL, "no room; nothing sent", timeout_ms);
  });
}

namespace {

telvane_status take_into(Slot& slot, std::int32_t timeout_ms, Stream& into) {
  const std::optional<Clock::time_point> until = deadline(timeout_ms);
  if (!until) return bad_time_out();
  return guarded([&] {
    const Waited waited = slot.source->take_until(into, *until, &slot.interrupted);
    if (waited == Waited::ready) return TELVANE_OK;
    return unfinished(slot, waited, TELVANE_TIMED_OUT, "no stream", timeout_ms);
  });
}

}  // namespace

telvane_status take_current(Use& use, std::int32_t timeout_ms) {
  Slot& slot = use.slot();
  // A stream already taken ahead stays in hand, so repeated calls take no further streams.
  if (slot.pending) return TELVANE_OK;
  // Emptied, not destroyed: its buffers serve the next stream.
  slot.current.data.clear();
  slot.current.text.clear();
  const telvane_status status = take_into(slot, timeout_ms, slot.current);
  // pending is set only on success, so a failed take leaves nothing for take or take_batch to hand
  // over.
  slot.pending = status == TELVANE_OK;
  return status;
}

telvane_status take(Slot& slot, std::int32_t timeout_ms, Stream& into) {
  // Moves the held stream out; take_current clears current before it refills it.
  if (slot.pending) {
    slot.pending = false;
    into = std::move(slot.current);
    return TELVANE_OK;
  }
  return take_into(slot, timeout_ms, into);
}

telvane_status take_batch(Slot& slot, std::int32_t most, std::int32_t timeout_ms) {
  // A most of 0 or -5 is refused before any wait, with TELVANE_BAD_ARGUMENT.
  if (most < 1) return fail(TELVANE_BAD_ARGUMENT, "telvane: a batch takes 1 stream or more");
  const std::optional<Clock::time_point> until = deadline(timeout_ms);
  if (!until) return bad_time_out();
  StreamBatch& batch = slot.batch;
  // However large most is, the held stream comes back as a batch of one, stamped from the source's
  // last_stamp; the channel is read on the next call.
  if (slot.pending) {
    // The stream a take left in hand comes first, alone.
    slot.pending = false;
    return guarded([&] {
      batch.clear();
      Stream& stream = slot.current;
      batch.ids.push_back(stream.id);
      batch.values.push_back(stream.value);
      batch.texts.push_back(std::move(stream.text));
      // ends holds cumulative end offsets into data: for one stream of 4 values, data holds 4
      // values and ends is {4}.
      batch.data.assign(stream.data.begin(), stream.data.end());
      batch.ends.push_back(stream.data.size());
      const StreamStamp stamp = slot.source->last_stamp();
      batch.sequences.push_back(stamp.sequence);
      batch.times.push_back(stamp.time);
      return TELVANE_OK;
    });
  }
  return guarded([&] {
    const Waited waited = slot.source->take_batch_until(batch, static_cast<std::size_t>(most),
                                                        *until, &slot.interrupted);
    if (waited == Waited::ready) return TELVANE_OK;
    return unfinished(slot, waited, TELVANE_TIMED_OUT, "no stream", timeout_ms);
  });
}

telvane_status take_batch(Use& use, std::int32_t most, std::int32_t timeout_ms) {
  Slot& slot = use.slot();
  // Cleared first, so a failed take leaves no views into an older batch.
  slot.batch_views.clear();
  const telvane_status status = take_batch(slot, most, timeout_ms);
  if (status != TELVANE_OK) return status;
  return guarded([&] {
    const StreamBatch& batch = slot.batch;
    slot.batch_views.reserve(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      // Each stream's values run from the previous end to its own. With ends {3, 5}, stream 0 has
      // values 0 to 3 and stream 1 has values 3 to 5, a count of 2. The views point into
      // slot.batch.
      const std::uint64_t begin = i == 0 ? 0 : batch.ends[i - 1];
      slot.batch_views.push_back({batch.ids[i],
                                  batch.values[i],
                                  batch.data.data() + begin,
                                  static_cast<std::int32_t>(batch.ends[i] - begin),
                                  batch.texts[i].c_str(),
                                  static_cast<std::int32_t>(batch.texts[i].size()),
                                  {batch.sequences[i], batch.times[i]}});
    }
    return TELVANE_OK;
  });
}

telvane_status describe(Slot& slot, std::string_view json) {
  return guarded([&] {
    slot.sink->set_description(json);
    return TELVANE_OK;
  });
}

telvane_status close_sender(std::uint64_t handle, std::int32_t timeout_ms, std::int64_t* left) {
  // Zeroed first, so *left reads 0 on every early return.
  if (left != nullptr) *left = 0;
  // A handle that is busy, closed, of the reader kind or never opened leaves a non-OK status,
  // which refused_use reports.
  Use use{handle, Kind::sender};
  if (use.status() != TELVANE_OK) return refused_use(use.status());
  const std::optional<Clock::time_point> until = deadline(timeout_ms);
  if (!until) return bad_time_out();
  const telvane_status status = guarded([&] {
    // close reports through left the count it returns, as kept.
    const std::size_t kept = use.slot().sink->close(*until);
    if (left != nullptr) *left = static_cast<std::int64_t>(kept);
    return TELVANE_OK;
  });
  // The slot is released whether closing succeeded or threw, so the handle ends closed either way.
  use.release();
  return status;
}

telvane_status close_reader(std::uint64_t handle) {
  Use use{handle, Kind::reader};
  if (use.status() != TELVANE_OK) return refused_use(use.status());
  const telvane_status status = guarded([&] {
    // Dropping the source detaches the reader before its slot is released.
    use.slot().source.reset();
    return TELVANE_OK;
  });
  use.release();
  return status;
}

}  // namespace telvane::face
