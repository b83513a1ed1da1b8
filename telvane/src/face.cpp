// The C face (telvane.h): each call checks its arguments and hands over to
// the core in embedding.cpp, which the six functions share.
#include <telvane/telvane.h>

#include <cstring>
#include <string>

#include "embedding.hpp"
#include "log.hpp"
#include "stream_rules.hpp"

namespace {

using telvane::face::fail;
using telvane::face::Kind;
using telvane::face::refused_use;
using telvane::face::Use;

// Builds the std::string from a C string, turning null into an empty string, because constructing
// a std::string from a null pointer is undefined behaviour.
std::string text_or_empty(const char* text) { return text == nullptr ? std::string{} : text; }

// Sets this thread's last error to "telvane: " followed by what, and returns TELVANE_BAD_ARGUMENT.
telvane_status bad_argument(const char* what) {
  return fail(TELVANE_BAD_ARGUMENT, "telvane: ", what);
}

// The reader's setting, as TELVANE_READER would give it, for name and
// kind; false for a kind unknown or given twice.
bool reader_setting(const char* name, std::int32_t kind, std::string& setting) {
  // The setting starts as the name, or as empty when the name is null; this also clears any
  // earlier contents of setting.
  setting = text_or_empty(name);
  switch (kind) {
    // A keeping reader passes its name through unchanged, even when it contains a '?'.
    case TELVANE_KEEPING:
      return true;
    case TELVANE_LIVE_FROM_OLDEST:
    case TELVANE_LIVE_FROM_NEWEST:
      // A name that already has a query part would collide with the suffix added below. For
      // example, "log" with TELVANE_LIVE_FROM_NEWEST becomes "log?live=newest", but "log?live" is
      // refused.
      if (setting.find('?') != std::string::npos) return false;
      setting += kind == TELVANE_LIVE_FROM_OLDEST ? "?live" : "?live=newest";
      return true;
    // Any kind other than the three known ones is refused.
    default:
      return false;
  }
}

// Both open calls come through here; reader is empty for a sender.
telvane_status open_end(Kind kind, const char* address, const std::string& reader,
                        const char* state_dir, const char* tls_ca, std::int32_t timeout_ms,
                        std::uint64_t* handle) {
  if (handle == nullptr) return bad_argument("the handle's place is null");
  // The handle is zeroed before any check, so every failure below leaves it 0. The release store
  // matters because another thread may read the handle to interrupt the opening.
  __atomic_store_n(handle, 0, __ATOMIC_RELEASE);  // another thread may look at it
  if (address == nullptr || *address == '\0') return bad_argument("the address is null or empty");
  // Copying the strings into options may throw; guarded turns that, or anything thrown while
  // opening, into a status and this thread's line.
  return telvane::face::guarded([&] {
    telvane::silence_unless_logged();
    const telvane::OpenOptions options{
        .reader = reader, .state_dir = text_or_empty(state_dir), .tls_ca = text_or_empty(tls_ca)};
    // The core writes *handle itself once a slot is claimed, and sets it back to 0 on failure.
    return telvane::face::open(kind, address, options, timeout_ms, *handle);
  });
}

// Copies the pending stream into the caller's buffers, or says what they
// need and keeps it pending.
telvane_status hand_out(telvane::face::Slot& slot, std::int32_t* id, double* value, double* values,
                        std::int32_t capacity, std::int32_t* count, char* text,
                        std::int32_t text_capacity, std::int32_t* text_bytes) {
  // This is the stream take_current left pending.
  const Stream& stream = slot.current;
  const auto needed = static_cast<std::int32_t>(stream.data.size());
  const auto needed_text = static_cast<std::int32_t>(stream.text.size());
  // The sizes are written before the fit check, so a caller that gets TELVANE_TOO_SMALL learns how
  // much room to provide.
  if (count != nullptr) *count = needed;
  if (text_bytes != nullptr) *text_bytes = needed_text;
  // A null buffer means the caller does not want that part, so it always counts as fitting.
  const bool values_fit = values == nullptr || capacity >= needed;
  // The text also needs room for its terminating NUL, hence the strict comparison. For text "abc",
  // needed_text is 3: a capacity of 3 fails, 4 fits, and the message asks for 4 bytes.
  const bool text_fits = text == nullptr || text_capacity > needed_text;
  // On failure, pending stays true, so the next take hands out this same stream instead of taking
  // a new one.
  if (!values_fit || !text_fits) {
    return fail(TELVANE_TOO_SMALL,
                telvane::channel_message(slot.address,
                                         "the stream needs room for " + std::to_string(needed) +
                                             " values and " + std::to_string(needed_text + 1) +
                                             " text bytes; it stays for the next take"));
  }
  if (id != nullptr) *id = stream.id;
  if (value != nullptr) *value = stream.value;
  // The copy is skipped for an empty stream.
  if (values != nullptr && needed > 0) {
    std::memcpy(values, stream.data.data(), stream.data.size() * sizeof(double));
  }
  // The copy includes the NUL, which the fit check made room for.
  if (text != nullptr) std::memcpy(text, stream.text.c_str(), stream.text.size() + 1);
  // Only a completed copy counts as handing the stream out.
  slot.pending = false;
  return TELVANE_OK;
}

}  // namespace

extern "C" {

const char* telvane_last_error(void) { return telvane::face::last_error(); }

// Any value not listed, including one that is out of range, falls through to "unknown status".
const char* telvane_status_name(telvane_status status) {
  switch (status) {
    case TELVANE_OK:
      return "TELVANE_OK";
    case TELVANE_TIMED_OUT:
      return "TELVANE_TIMED_OUT";
    case TELVANE_INTERRUPTED:
      return "TELVANE_INTERRUPTED";
    case TELVANE_FULL:
      return "TELVANE_FULL";
    case TELVANE_BAD_ARGUMENT:
      return "TELVANE_BAD_ARGUMENT";
    case TELVANE_TOO_SMALL:
      return "TELVANE_TOO_SMALL";
    case TELVANE_REFUSED:
      return "TELVANE_REFUSED";
    case TELVANE_BAD_HANDLE:
      return "TELVANE_BAD_HANDLE";
    case TELVANE_BUSY:
      return "TELVANE_BUSY";
    case TELVANE_GONE:
      return "TELVANE_GONE";
    case TELVANE_CORRUPT:
      return "TELVANE_CORRUPT";
    case TELVANE_UNREACHABLE:
      return "TELVANE_UNREACHABLE";
    case TELVANE_NO_MEMORY:
      return "TELVANE_NO_MEMORY";
    case TELVANE_FAILED:
      return "TELVANE_FAILED";
    case TELVANE_UNSTAMPED:
      return "TELVANE_UNSTAMPED";
  }
  return "unknown status";
}

void telvane_set_log(telvane_log_fn log, void* context) { telvane::set_log(log, context); }

telvane_status telvane_open_sender(const char* address, const char* state_dir, const char* tls_ca,
                                   int32_t timeout_ms, telvane_sender* sender) {
  // A sender has no reader setting, so an empty string is passed.
  return open_end(Kind::sender, address, {}, state_dir, tls_ca, timeout_ms, sender);
}

telvane_status telvane_open_reader(const char* address, const char* name, const char* state_dir,
                                   const char* tls_ca, int32_t timeout_ms, telvane_reader* reader) {
  // A plain reader is a keeping reader, so its name is used as given.
  return telvane_open_reader_of_kind(address, name, TELVANE_KEEPING, state_dir, tls_ca, timeout_ms,
                                     reader);
}

telvane_status telvane_open_reader_of_kind(const char* address, const char* name, int32_t kind,
                                           const char* state_dir, const char* tls_ca,
                                           int32_t timeout_ms, telvane_reader* reader) {
  std::string setting;
  // Building the setting may throw, so it runs inside guarded.
  const telvane_status status = telvane::face::guarded([&] {
    if (reader_setting(name, kind, setting)) return TELVANE_OK;
    return bad_argument(
        "the reader's kind is not TELVANE_KEEPING, TELVANE_LIVE_FROM_OLDEST or "
        "TELVANE_LIVE_FROM_NEWEST, or its name names a kind too");
  });
  if (status != TELVANE_OK) {
    // open_end is never reached on this path, so the reader is zeroed here instead. A null place
    // is tolerated, and the kind error is the one reported.
    if (reader != nullptr) __atomic_store_n(reader, 0, __ATOMIC_RELEASE);
    return status;
  }
  return open_end(Kind::reader, address, setting, state_dir, tls_ca, timeout_ms, reader);
}

telvane_status telvane_send(telvane_sender sender, int32_t id, const char* text, double value,
                            const double* values, int32_t count, int32_t timeout_ms) {
  // The stream is checked before the handle, so a bad argument is reported whatever state the
  // handle is in.
  const telvane::StreamFault fault = telvane::stream_fault(text, values, count);
  if (fault != telvane::StreamFault::none) {
    return telvane::face::guarded([&] {
      return fail(TELVANE_BAD_ARGUMENT,
                  telvane::stream_fault_line(fault, "telvane_send", "values"));
    });
  }
  // The Use holds the slot for the rest of the call, and its destructor lets go.
  const Use use{sender, Kind::sender};
  if (use.status() != TELVANE_OK) return refused_use(use.status());
  return telvane::face::send(
      use.slot(), {id, text, value, {values, static_cast<std::size_t>(count)}}, timeout_ms);
}

telvane_status telvane_describe(telvane_sender sender, const char* json) {
  // A null description is refused before the handle is looked up.
  if (json == nullptr) return bad_argument("the description is null");
  Use use{sender, Kind::sender};
  if (use.status() != TELVANE_OK) return refused_use(use.status());
  return telvane::face::describe(use.slot(), json);
}

telvane_status telvane_close_sender(telvane_sender sender, int32_t timeout_ms, int64_t* left) {
  // Closing goes straight to the core without a Use.
  return telvane::face::close_sender(sender, timeout_ms, left);
}

telvane_status telvane_take(telvane_reader reader, int32_t timeout_ms, int32_t* id, double* value,
                            double* values, int32_t capacity, int32_t* count, char* text,
                            int32_t text_capacity, int32_t* text_bytes) {
  Use use{reader, Kind::reader};
  if (use.status() != TELVANE_OK) return refused_use(use.status());
  // take_current returns the stream still pending from a TELVANE_TOO_SMALL, or else takes the next
  // one.
  const telvane_status status = telvane::face::take_current(use, timeout_ms);
  if (status != TELVANE_OK) return status;
  // Building a TELVANE_TOO_SMALL message may throw, so hand_out runs inside guarded.
  return telvane::face::guarded([&] {
    return hand_out(use.slot(), id, value, values, capacity, count, text, text_capacity,
                    text_bytes);
  });
}

telvane_status telvane_take_view(telvane_reader reader, int32_t timeout_ms,
                                 const telvane_stream** stream) {
  if (stream == nullptr) return bad_argument("the view's place is null");
  *stream = nullptr;
  Use use{reader, Kind::reader};
  if (use.status() != TELVANE_OK) return refused_use(use.status());
  const telvane_status status = telvane::face::take_current(use, timeout_ms);
  if (status != TELVANE_OK) return status;
  telvane::face::Slot& slot = use.slot();
  // The view points into slot.current and stays valid until a later take on this handle replaces
  // it. Its stamp is the source's last stamp, since nothing has been taken since.
  slot.view = telvane::face::view_of(slot.current, slot.source->last_stamp());
  // Lending the view counts as handing the stream out, so the next take fetches a new one.
  slot.pending = false;
  *stream = &slot.view;
  return TELVANE_OK;
}

telvane_status telvane_take_batch(telvane_reader reader, int32_t most, int32_t timeout_ms,
                                  int32_t* taken) {
  if (taken == nullptr) return bad_argument("the count's place is null");
  *taken = 0;
  Use use{reader, Kind::reader};
  if (use.status() != TELVANE_OK) return refused_use(use.status());
  const telvane_status status = telvane::face::take_batch(use, most, timeout_ms);
  *taken = static_cast<int32_t>(use.slot().batch_views.size());
  return status;
}

// Returns null both for a refused handle, which sets the thread's line, and for an index out of
// range, which sets none.
const telvane_stream* telvane_batch_stream(telvane_reader reader, int32_t index) {
  const Use use{reader, Kind::reader};
  if (use.status() != TELVANE_OK) {
    refused_use(use.status());
    return nullptr;
  }
  const auto& views = use.slot().batch_views;
  // The negative check comes before the cast, which would otherwise turn -1 into a huge index.
  if (index < 0 || static_cast<std::size_t>(index) >= views.size()) return nullptr;
  return &views[static_cast<std::size_t>(index)];
}

telvane_status telvane_close_reader(telvane_reader reader) {
  return telvane::face::close_reader(reader);
}

// Interrupting touches only atomics, so it may come from another thread or a signal handler while
// a call waits.
telvane_status telvane_interrupt(uint64_t handle) { return telvane::face::interrupt(handle); }

// Each accessor gives a zero, null or empty value for a null stream instead of failing.
int32_t telvane_stream_id(const telvane_stream* stream) {
  return stream == nullptr ? 0 : stream->id;
}
double telvane_stream_value(const telvane_stream* stream) {
  return stream == nullptr ? 0.0 : stream->value;
}
const double* telvane_stream_values(const telvane_stream* stream) {
  return stream == nullptr ? nullptr : stream->values;
}
int32_t telvane_stream_count(const telvane_stream* stream) {
  return stream == nullptr ? 0 : stream->count;
}
const char* telvane_stream_text(const telvane_stream* stream) {
  // A null stream gives "" rather than null, so the result can always be read as a C string.
  return stream == nullptr ? "" : stream->text;
}
int32_t telvane_stream_text_bytes(const telvane_stream* stream) {
  return stream == nullptr ? 0 : stream->text_bytes;
}
telvane_status telvane_stream_stamp(const telvane_stream* stream, int64_t* time_ns,
                                    uint64_t* sequence) {
  if (stream == nullptr) return bad_argument("the stream is null");
  if (time_ns != nullptr) *time_ns = stream->stamp.time;
  if (sequence != nullptr) *sequence = stream->stamp.sequence;
  // Both outputs are written even for an unstamped stream; a time of kNoTime is what marks the
  // stream as TELVANE_UNSTAMPED.
  return stream->stamp.time == telvane::kNoTime ? TELVANE_UNSTAMPED : TELVANE_OK;
}

}  // extern "C"
