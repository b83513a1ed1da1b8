// telvane._telvane: readers and senders of any channel for Python, over the
// library's one core (embedding.hpp), which the C face and the six functions
// share: it opens and closes the handles, waits with time-outs, is
// interrupted, and holds the limits. The six functions admit one sender and
// one reader per process, which is the programs' contract; a Python process
// may hold several of each, on different channels, each a handle.
//
// Every wait releases the GIL and lasts at most a slice before Python's
// signal handlers run, so a Ctrl-C arrives while a reader or a sender waits.
// The library's failures become telvane.ChannelError (an OSError) with the
// same one-line message the programs print.
#include <Python.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <telvane/telvane.h>
#include <telvane/telvane.hpp>

#include "embedding.hpp"
#include "handles.hpp"
#include "seam.hpp"
#include "stream_rules.hpp"

namespace py = pybind11;

namespace {

namespace face = telvane::face;
using Clock = std::chrono::steady_clock;

// The longest a wait goes on without looking at Python's signals: a Ctrl-C
// is seen within it.
constexpr std::chrono::milliseconds kSlice{50};
constexpr std::int32_t kSliceMs = kSlice.count();

// The most streams a batch holds unless the caller says otherwise.
constexpr std::size_t kBatchMost = 4096;

// How long leaving a `with` lets a network sender pass on what it holds, as
// labviewDestroy does.
constexpr double kCloseSeconds = 30.0;

// telvane.ChannelError. Made once and never freed: it lives as long as the
// interpreter, and freeing it at exit would run after the interpreter went.
PyObject* channel_error = nullptr;

// The library's failures as ChannelError: std::invalid_argument for a
// stream that can never be sent, std::runtime_error for a channel that
// failed. Anything else is thrown on. pybind11 calls it for the methods;
// the iteration slot, which no pybind11 call surrounds, calls it itself.
void translate_failure(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const py::builtin_exception&) {
    throw;  // pybind11's own (ValueError, TypeError, ...)
  } catch (const std::invalid_argument& refused) {
    PyErr_SetString(channel_error, refused.what());
  } catch (const std::runtime_error& failed) {
    PyErr_SetString(channel_error, failed.what());
  }
}

[[noreturn]] void raise_channel_error(const std::string& message) {
  PyErr_SetString(channel_error, message.c_str());
  throw py::error_already_set();
}

// Raises the failure the face left for this thread as ChannelError.
[[noreturn]] void raise_failure() { raise_channel_error(face::last_error()); }

// Raises the face's refusal of a call on a handle.
void check_use(const face::Use& held) {
  if (held.status() == TELVANE_OK) return;
  face::refused_use(held.status());
  raise_failure();
}

// Raises whatever a signal handler raised (KeyboardInterrupt for Ctrl-C).
void check_signals() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// The moment `seconds` from now; none for no bound. Refuses a negative or
// NaN time, which can only be a mistake.
std::optional<Clock::time_point> deadline_in(std::optional<double> seconds, const char* what) {
  if (!seconds) return std::nullopt;
  if (!(*seconds >= 0.0)) throw py::value_error(std::string{what} + " must be 0 or more seconds");
  // A time past a few years is as good as none, and would overflow.
  constexpr double kLongest = 1e8;
  if (*seconds > kLongest) return std::nullopt;
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>{*seconds});
}

// The face's time-out for the part of a wait until `until` (none: for
// ever) that fits one slice; 0 once it has passed.
std::int32_t slice_ms(std::optional<Clock::time_point> until) {
  if (!until) return kSliceMs;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
  return static_cast<std::int32_t>(std::clamp<decltype(left)>(left, 0, kSliceMs));
}

// Makes a face call that may wait (call(timeout_ms)), until it is done or
// `until` has passed. The face does the waiting, its time-out and its
// interruption; Python runs signal handlers only on its main thread between
// calls into it, so the call is made a slice at a time, without the GIL,
// and the handlers run in between. An interrupt is close() from another
// thread, raised as ChannelError with `closed` as the cause. Returns
// TELVANE_OK or the status the last slice timed out with; raises any other
// as ChannelError.
template <class Call>
telvane_status call_in_slices(Call call, std::optional<Clock::time_point> until,
                              const std::atomic<bool>& closing, const std::string& address,
                              const char* closed, bool first_without_gil) {
  telvane_status status = TELVANE_OK;
  if (first_without_gil) {
    const py::gil_scoped_release unlocked;
    status = call(0);
  } else {
    status = call(0);  // what is there already, without giving up the GIL
  }
  while (status == TELVANE_TIMED_OUT || status == TELVANE_FULL || status == TELVANE_INTERRUPTED) {
    check_signals();
    if (closing.load()) {
      raise_channel_error(telvane::channel_message(telvane::without_secret(address), closed));
    }
    const std::int32_t slice = slice_ms(until);
    if (slice == 0 && status != TELVANE_INTERRUPTED) return status;
    const py::gil_scoped_release unlocked;
    status = call(slice);
  }
  if (status != TELVANE_OK) raise_failure();
  return status;
}

// A time-out in seconds (None: none) as the face's milliseconds.
std::int32_t milliseconds_of(std::optional<double> seconds, const char* what) {
  if (!seconds) return -1;
  if (!(*seconds >= 0.0)) throw py::value_error(std::string{what} + " must be 0 or more seconds");
  const double ms = std::ceil(*seconds * 1000.0);
  if (ms >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return -1;
  return static_cast<std::int32_t>(ms);
}

// Opens a sender or a reader. A network end may wait for its server: it
// opens on a thread of its own while this one runs Python's signal
// handlers; one that raises (a Ctrl-C) interrupts the opening through the
// face, and is raised once the opening gave up.
std::uint64_t open_handle(face::Kind kind, const std::string& address,
                          const telvane::OpenOptions& options) {
  std::uint64_t handle = 0;
  if (!telvane::is_network_address(address)) {
    telvane_status status = TELVANE_OK;
    {
      const py::gil_scoped_release unlocked;
      status = face::open(kind, address, options, -1, handle);
    }
    if (status != TELVANE_OK) raise_failure();
    return handle;
  }
  telvane_status status = TELVANE_OK;
  std::string line;  // the opening thread's failure
  std::future<void> opening = std::async(std::launch::async, [&] {
    status = face::open(kind, address, options, -1, handle);
    if (status != TELVANE_OK) line = face::last_error();
  });
  const auto opened = [&opening] {
    const py::gil_scoped_release unlocked;
    return opening.wait_for(kSlice) == std::future_status::ready;
  };
  while (!opened()) {
    if (PyErr_CheckSignals() == 0) continue;
    py::error_already_set interrupted;  // kept while the opening gives up
    {
      const py::gil_scoped_release unlocked;
      // The handle is there before the opening waits; until then, again.
      do {
        face::interrupt(__atomic_load_n(&handle, __ATOMIC_ACQUIRE));
      } while (opening.wait_for(kSlice) != std::future_status::ready);
      if (status == TELVANE_OK && kind == face::Kind::reader) face::close_reader(handle);
      if (status == TELVANE_OK && kind == face::Kind::sender)
        face::close_sender(handle, 0, nullptr);
    }
    throw interrupted;
  }
  if (status != TELVANE_OK) raise_channel_error(line);
  return handle;
}

// Text comes as it was sent: bytes that are no UTF-8 pass through as lone
// surrogates, and go back as the same bytes when sent.
py::str text_of(const std::string& text) {
  PyObject* decoded =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
  if (decoded == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

std::string bytes_of(const py::str& text) {
  PyObject* encoded = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogateescape");
  if (encoded == nullptr) throw py::error_already_set();
  const auto bytes = py::reinterpret_steal<py::bytes>(encoded);
  return std::string{bytes};
}

// telvane.Stream, a struct sequence: the cheapest object CPython makes with
// named fields, which matters at millions of streams a second. Made once and
// never freed, as channel_error.
PyTypeObject* stream_type = nullptr;

PyStructSequence_Field stream_fields[] = {
    {"id", "The stream's number."},
    {"text", "The stream's text."},
    {"value", "The stream's one real value."},
    {"data", "The stream's values: a numpy float64 array that owns them."},
    {"time",
     "When the sender sent it: integer ns since the epoch by the sender's wall clock; None "
     "where the channel carries no time (a network channel, or a stream sent before streams "
     "carried one)."},
    {"sequence",
     "The channel's count of streams up to this one, from 1, without gaps; None where the "
     "channel carries none (a network channel)."},
    {nullptr, nullptr},
};

PyStructSequence_Desc stream_description = {
    "telvane.Stream",
    R"(One stream as a reader takes it: Stream(id, text, value, data).

id is the stream's number (a 32-bit integer), text its text (bytes that are
no UTF-8 come as lone surrogates, and go back as the same bytes when sent),
value its one real value, and data its values: a one-dimensional numpy
float64 array that owns the stream's own buffer, with no copy made. The
array is the caller's: it outlives the stream and the reader, and may be
written to. A stream is also a tuple of the four. time and sequence, its
stamp, are attributes beside them (see each).)",
    stream_fields, 4};

// A stamp's fields as Python objects: None where there is none.
py::object time_object(std::int64_t time) {
  return time == telvane::kNoTime ? py::none() : py::object{py::int_(time)};
}
py::object sequence_object(std::uint64_t sequence) {
  return sequence == telvane::kNoSequence ? py::none() : py::object{py::int_(sequence)};
}

// Sets the stamp of a Stream made by PyStructSequence_New.
void set_stamp(PyObject* stream, const telvane::StreamStamp& stamp) {
  PyStructSequence_SetItem(stream, 4, time_object(stamp.time).release().ptr());
  PyStructSequence_SetItem(stream, 5, sequence_object(stamp.sequence).release().ptr());
}

// A vector the channel filled as a numpy array that owns it: the vector is
// moved to the heap and handed to numpy with a capsule that frees it, so no
// value is copied. The capsule is made straight through CPython's API:
// pybind11's keeps its destructor aside at a cost that shows at millions of
// streams a second.
template <class T>
py::array array_of(std::vector<T>&& data) {
  if (data.empty()) return py::array_t<T>(0);
  auto* values = new std::vector<T>(std::move(data));
  PyObject* capsule = PyCapsule_New(values, nullptr, [](PyObject* held) {
    delete static_cast<std::vector<T>*>(PyCapsule_GetPointer(held, nullptr));
  });
  if (capsule == nullptr) {
    delete values;
    throw py::error_already_set();
  }
  auto owned_values = py::reinterpret_steal<py::object>(capsule);
  // Straight through numpy's API, as pybind11's array does, without the
  // shape and stride vectors it builds on the way.
  auto& api = py::detail::npy_api::get();
  static PyObject* const type = py::dtype::of<T>().release().ptr();
  Py_INCREF(type);  // NewFromDescr takes one reference
  Py_intptr_t count = static_cast<Py_intptr_t>(values->size());
  PyObject* array = api.PyArray_NewFromDescr_(
      api.PyArray_Type_, type, 1, &count, nullptr, values->data(),
      py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ | py::detail::npy_api::NPY_ARRAY_ALIGNED_ |
          py::detail::npy_api::NPY_ARRAY_WRITEABLE_,
      nullptr);
  if (array == nullptr) throw py::error_already_set();
  auto owned = py::reinterpret_steal<py::array>(array);
  if (api.PyArray_SetBaseObject_(array, owned_values.release().ptr()) != 0) {
    throw py::error_already_set();
  }
  return owned;
}

// Streams a reader took at once, column by column (telvane.Batch): numpy
// arrays that own what the channel filled, and the texts, each made once
// for a run of streams that carry the same.
class Batch {
 public:
  // stamped: whether the channel carries time and sequence.
  Batch(telvane::StreamBatch&& batch, py::list texts, bool stamped)
      : count_(batch.size()), texts_(std::move(texts)) {
    std::vector<std::int64_t> offsets(count_ + 1, 0);
    for (std::size_t i = 0; i < count_; ++i) {
      offsets[i + 1] = static_cast<std::int64_t>(batch.ends[i]);
    }
    ids_ = array_of(std::move(batch.ids));
    values_ = array_of(std::move(batch.values));
    data_ = array_of(std::move(batch.data));
    offsets_ = array_of(std::move(offsets));
    if (stamped) {
      times_ = array_of(std::move(batch.times));
      // Sequences count from 1 and stay far below 2^63.
      std::vector<std::int64_t> sequences(batch.sequences.begin(), batch.sequences.end());
      sequences_ = array_of(std::move(sequences));
    }
  }

  std::size_t size() const { return count_; }
  // Streams a live reader missed just before this batch.
  std::uint64_t missed = 0;
  const py::array& ids() const { return ids_; }
  const py::list& texts() const { return texts_; }
  const py::array& values() const { return values_; }
  const py::array& data() const { return data_; }
  const py::array& offsets() const { return offsets_; }
  const py::object& times() const { return times_; }
  const py::object& sequences() const { return sequences_; }

  // Stream i (from the end when negative), its data a view of the batch's.
  // Read through the arrays each time: they are the caller's, who may even
  // give them other buffers of the same size.
  py::object stream(std::ptrdiff_t i) const {
    const auto count = static_cast<std::ptrdiff_t>(count_);
    if (i < 0) i += count;
    if (i < 0 || i >= count) throw py::index_error("telvane: Batch index out of range");
    const auto at = static_cast<std::size_t>(i);
    const auto* offsets = static_cast<const std::int64_t*>(offsets_.data());
    PyObject* out = PyStructSequence_New(stream_type);
    if (out == nullptr) throw py::error_already_set();
    auto owned = py::reinterpret_steal<py::object>(out);
    const py::object data = data_[py::slice(offsets[at], offsets[at + 1], 1)];
    PyStructSequence_SetItem(
        out, 0, py::int_(static_cast<const std::int32_t*>(ids_.data())[at]).release().ptr());
    PyStructSequence_SetItem(out, 1, py::object{texts_[at]}.release().ptr());
    PyStructSequence_SetItem(
        out, 2, py::float_(static_cast<const double*>(values_.data())[at]).release().ptr());
    PyStructSequence_SetItem(out, 3, data.inc_ref().ptr());
    telvane::StreamStamp stamp;
    if (!times_.is_none()) {
      stamp.time = static_cast<const std::int64_t*>(times_.cast<py::array>().data())[at];
      stamp.sequence = static_cast<std::uint64_t>(
          static_cast<const std::int64_t*>(sequences_.cast<py::array>().data())[at]);
    }
    set_stamp(out, stamp);
    return owned;
  }

 private:
  std::size_t count_;
  py::list texts_;
  py::array ids_;
  py::array values_;
  py::array data_;
  py::array offsets_;
  py::object times_ = py::none();
  py::object sequences_ = py::none();
};

// One reader or sender in use by one Python thread at a time. Taken
// without the GIL when another thread holds it, so that the holder, waiting
// without the GIL too, is not kept from going on. Refused to the thread
// that holds it already (a signal handler that runs while it waits), which
// would wait for itself for ever.
class InUse {
 public:
  // Throws when this thread holds it already.
  static void refuse_reentry(const std::atomic<std::thread::id>& holder) {
    if (holder.load() == std::this_thread::get_id()) {
      throw std::runtime_error(
          "telvane: this thread is already using it (a signal handler called it while it "
          "waited)");
    }
  }

  InUse(std::mutex& mutex, std::atomic<std::thread::id>& holder)
      : lock_(mutex, std::defer_lock), holder_(holder) {
    refuse_reentry(holder_);
    if (!lock_.try_lock()) {
      const py::gil_scoped_release unlocked;
      lock_.lock();
    }
    holder_.store(std::this_thread::get_id());
  }
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;
  ~InUse() { holder_.store(std::thread::id{}); }

 private:
  std::unique_lock<std::mutex> lock_;
  std::atomic<std::thread::id>& holder_;
};

// Readers still to be refused once their handle is open, as a use refused
// there would be: set by tests alone (_refuse_readers_once_open), as
// nothing else can make that refusal happen at will.
std::atomic<int> readers_to_refuse{0};

bool refuse_after_open() {
  int left = readers_to_refuse.load();
  while (left > 0 && !readers_to_refuse.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0;
}

class Reader {
 public:
  // A live reader asks for it as TELVANE_READER would: "NAME?live".
  Reader(std::string address, std::string name, bool live)
      : address_(std::move(address)), name_(std::move(name)) {
    telvane::OpenOptions options = telvane::options_from_environment();
    options.reader = name_ + (live ? "?live" : "");
    handle_ = open_handle(face::Kind::reader, address_, options);
    try {
      const face::Use held{handle_, face::Kind::reader};
      if (refuse_after_open()) {
        face::refused_use(TELVANE_BUSY);
        raise_failure();
      }
      check_use(held);
      // Python counts what a live reader missed (missed), rather than print it.
      held.slot().source->tell_missed(false);
    } catch (...) {
      // No object is made, so no destructor would close it: a process has
      // only so many handles.
      face::close_reader(std::exchange(handle_, 0));
      throw;
    }
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
    if (handle_ == 0) return;
    try {
      const py::gil_scoped_release unlocked;
      face::close_reader(handle_);
    } catch (...) {
      // The GIL could not be given up: close holding it (nothing waits).
      face::close_reader(handle_);
    }
  }

  // Streams a live reader missed so far.
  std::uint64_t missed() const { return missed_.load(); }

  // The description in force for the stream taken last (the current one
  // before any), parsed; None when there is none, or the stream was sent
  // before the channel was described.
  py::object metadata() {
    const InUse use{mutex_, holder_};
    const face::Use held{open_handle_or_raise(), face::Kind::reader};
    check_use(held);
    const telvane::StreamSource& source = *held.slot().source;
    const telvane::StreamStamp stamp = source.last_stamp();
    // Counter 0 asks for the current description: right before any stream
    // is taken, but a stream taken was sent before any description.
    if (stamp.sequence != telvane::kNoSequence && stamp.description == 0) return py::none();
    const std::optional<std::string> text = source.description(stamp.description);
    if (!text) return py::none();
    return py::module_::import("json").attr("loads")(py::bytes(*text));
  }

  // The next stream; None once `timeout` seconds have passed without one
  // (None: wait for as long as it takes).
  py::object next(std::optional<double> timeout) {
    const std::optional<Clock::time_point> until = deadline_in(timeout, "timeout");
    const InUse use{mutex_, holder_};
    const face::Use held{open_handle_or_raise(), face::Kind::reader};
    check_use(held);
    face::Slot& slot = held.slot();
    Stream stream;
    const telvane_status status =
        call_in_slices([&](std::int32_t ms) { return face::take(slot, ms, stream); }, until,
                       closing_, address_, "the reader was closed while it waited", network_);
    if (status != TELVANE_OK) return py::none();
    missed_.store(slot.source->missed());
    return to_python(std::move(stream), slot.source->last_stamp());
  }

  // The streams waiting, up to `most`, column by column; None once
  // `timeout` seconds have passed without one.
  py::object next_batch(std::int64_t most, std::optional<double> timeout) {
    if (most < 1) throw py::value_error("most must be 1 or more");
    const auto most_taken = static_cast<std::int32_t>(
        std::min<std::int64_t>(most, std::numeric_limits<std::int32_t>::max()));
    const std::optional<Clock::time_point> until = deadline_in(timeout, "timeout");
    const InUse use{mutex_, holder_};
    const face::Use held{open_handle_or_raise(), face::Kind::reader};
    check_use(held);
    face::Slot& slot = held.slot();
    const std::uint64_t missed_before = slot.source->missed();
    const telvane_status status = call_in_slices(
        [&](std::int32_t ms) { return face::take_batch(slot, most_taken, ms); }, until, closing_,
        address_, "the reader was closed while it waited", network_);
    if (status != TELVANE_OK) return py::none();
    missed_.store(slot.source->missed());
    py::object result = batch_to_python(std::move(slot.batch), slot.source->carries_stamps());
    result.cast<Batch&>().missed = missed_.load() - missed_before;
    return result;
  }

  py::object next_waiting() { return next(std::nullopt); }

  // A wait of another thread in this reader ends at once: the face
  // interrupts it. keep_in_hand: the caller leaves on a failure, not having
  // handled what it took last, which then stays in the channel as for a
  // reader killed.
  void close(bool keep_in_hand = false) {
    // Refused before it marks the reader closing, which would end the wait
    // it interrupted.
    InUse::refuse_reentry(holder_);
    closing_.store(true);
    if (handle_ != 0) face::interrupt(handle_);
    const InUse use{mutex_, holder_};
    if (handle_ == 0) return;
    const std::uint64_t handle = std::exchange(handle_, 0);
    if (keep_in_hand) {
      const face::Use held{handle, face::Kind::reader};
      if (held.status() == TELVANE_OK) held.slot().source->keep_in_hand();
    }
    const py::gil_scoped_release unlocked;
    face::close_reader(handle);
  }

  bool closed() const { return handle_ == 0; }
  const std::string& address() const { return address_; }
  const std::string& name() const { return name_; }

  std::string repr() const {
    std::string text = "<telvane.Reader " + telvane::without_secret(address_);
    if (!name_.empty()) text += " name=" + name_;
    return text + (handle_ != 0 ? ">" : " closed>");
  }

 private:
  std::uint64_t open_handle_or_raise() const {
    if (handle_ == 0) {
      raise_channel_error(
          telvane::channel_message(telvane::without_secret(address_), "the reader is closed"));
    }
    return handle_;
  }

  // Streams mostly carry the same text: the one made last serves again.
  const py::object& text_object(std::string&& text) {
    if (!last_text_ || text != last_text_bytes_) {
      last_text_ = text_of(text);
      last_text_bytes_ = std::move(text);
    }
    return last_text_;
  }

  py::object batch_to_python(telvane::StreamBatch&& batch, bool stamped) {
    py::list texts(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      PyList_SET_ITEM(texts.ptr(), static_cast<Py_ssize_t>(i),
                      text_object(std::move(batch.texts[i])).inc_ref().ptr());
    }
    return py::cast(Batch{std::move(batch), std::move(texts), stamped});
  }

  py::object to_python(Stream&& stream, const telvane::StreamStamp& stamp) {
    text_object(std::move(stream.text));
    PyObject* out = PyStructSequence_New(stream_type);
    if (out == nullptr) throw py::error_already_set();
    auto owned = py::reinterpret_steal<py::object>(out);
    PyStructSequence_SetItem(out, 0, py::int_(stream.id).release().ptr());
    PyStructSequence_SetItem(out, 1, last_text_.inc_ref().ptr());
    PyStructSequence_SetItem(out, 2, py::float_(stream.value).release().ptr());
    PyStructSequence_SetItem(out, 3, array_of(std::move(stream.data)).release().ptr());
    set_stamp(out, stamp);
    return owned;
  }

  std::string address_;
  std::string name_;
  bool network_ = telvane::is_network_address(address_);
  std::mutex mutex_;
  std::atomic<std::thread::id> holder_;
  std::atomic<bool> closing_{false};
  std::atomic<std::uint64_t> missed_{0};
  // Changed only with the GIL held, so closed() and repr() may look at it.
  std::uint64_t handle_ = 0;
  py::object last_text_;
  std::string last_text_bytes_;
};

// Iterating over a reader: `for stream in reader` calls this object's
// tp_iternext straight from the interpreter. A method bound through pybind11
// costs more to call than taking a stream that is waiting does, and the
// iteration is what takes streams by the million.
struct IterationObject {
  PyObject_HEAD PyObject* owner;  // the telvane.Reader, kept alive while iterated over
  Reader* reader;
};

// telvane._Iteration; made once and never freed, as channel_error.
PyTypeObject* iteration_type = nullptr;

void iteration_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Py_XDECREF(reinterpret_cast<IterationObject*>(self)->owner);
  PyObject_Free(self);
  Py_DECREF(type);
}

// The next stream, waiting for it. No pybind11 call lies between here and
// the interpreter to raise a failure, so this slot sets it as pybind11 and
// the module's translator would; nothing may unwind through the
// interpreter's frames.
PyObject* iteration_next(PyObject* self) {
  try {
    return reinterpret_cast<IterationObject*>(self)->reader->next_waiting().release().ptr();
  } catch (py::error_already_set& raised) {
    raised.restore();
  } catch (const py::builtin_exception& refused) {
    refused.set_error();
  } catch (...) {
    try {
      translate_failure(std::current_exception());
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
    } catch (const std::exception& failed) {
      PyErr_SetString(PyExc_RuntimeError, failed.what());
    } catch (...) {
      PyErr_SetString(PyExc_SystemError, "telvane: an unknown failure while taking a stream");
    }
  }
  return nullptr;
}

PyType_Slot iteration_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&iteration_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(&PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(&iteration_next)},
    {Py_tp_doc, const_cast<char*>("The streams of a telvane.Reader, waiting for each.")},
    {0, nullptr},
};

PyType_Spec iteration_spec = {"telvane._Iteration", sizeof(IterationObject), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                              iteration_slots};

py::object iterate(const py::object& owner) {
  auto* reader = owner.cast<Reader*>();
  IterationObject* iteration = PyObject_New(IterationObject, iteration_type);
  if (iteration == nullptr) throw py::error_already_set();
  iteration->owner = owner.inc_ref().ptr();
  iteration->reader = reader;
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(iteration));
}

using Values = py::array_t<double, py::array::c_style>;

// data as the float64 values of a stream. A C-contiguous float64 array is
// taken where it lies; anything else is made into one, but only from real
// numbers in one dimension: None, a complex number or a string would
// otherwise become a stream that means something else.
Values values_of(const py::object& data) {
  if (py::isinstance<Values>(data)) {
    auto values = py::reinterpret_borrow<Values>(data);
    if (values.ndim() == 1) return values;
  }
  if (data.is_none()) {
    throw py::type_error("telvane: send: data is None; give a sequence of numbers ([] for none)");
  }
  const py::array any = py::array::ensure(data);
  const char kind = any ? any.dtype().kind() : 'O';
  if (kind == 'c') {
    throw py::type_error(
        "telvane: send: data is complex; a stream carries real numbers (send .real and .imag "
        "apart)");
  }
  if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') {
    throw py::type_error("telvane: send: data is not a sequence of real numbers");
  }
  if (any.ndim() != 1) {
    throw py::value_error("telvane: send: data must be one-dimensional, not of shape " +
                          std::string{py::str(any.attr("shape"))});
  }
  return py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(any);
}

class Sender {
 public:
  explicit Sender(std::string address)
      : address_(std::move(address)),
        handle_(open_handle(face::Kind::sender, address_, telvane::options_from_environment())) {}
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() {
    if (handle_ == 0) return;
    try {
      const py::gil_scoped_release unlocked;
      face::close_sender(handle_, 0, nullptr);
    } catch (...) {
      // The GIL could not be given up: close holding it (a time-out of 0
      // waits for nothing).
      face::close_sender(handle_, 0, nullptr);
    }
  }

  // data: a float64 array that is C-contiguous is read where it lies; any
  // other buffer or sequence is first made into one.
  void send(std::int32_t id, const py::object& given, const py::str& text, double value) {
    const Values data = values_of(given);
    const std::string bytes = bytes_of(text);
    const auto count = static_cast<std::size_t>(data.size());
    const telvane::StreamFault fault = telvane::stream_fault(bytes, data.data(), count);
    if (fault != telvane::StreamFault::none) {
      raise_channel_error(telvane::stream_fault_line(fault, "send", "data"));
    }
    const telvane::StreamView stream{id, bytes, value, {data.data(), count}};
    const InUse use{mutex_, holder_};
    const face::Use held{open_handle_or_raise(), face::Kind::sender};
    check_use(held);
    face::Slot& slot = held.slot();
    // Room is there but for a full channel: sent without giving up the GIL.
    call_in_slices([&](std::int32_t ms) { return face::send(slot, stream, ms); }, std::nullopt,
                   closing_, address_, "the sender was closed while it waited; not sent", false);
  }

  // Makes metadata the channel's description: a str of JSON as it is, any
  // other object as json.dumps makes it.
  void describe(const py::object& metadata) {
    const std::string text =
        py::isinstance<py::str>(metadata)
            ? bytes_of(metadata.cast<py::str>())
            : py::module_::import("json").attr("dumps")(metadata).cast<std::string>();
    const InUse use{mutex_, holder_};
    const face::Use held{open_handle_or_raise(), face::Kind::sender};
    check_use(held);
    telvane_status status = TELVANE_OK;
    {
      const py::gil_scoped_release unlocked;
      status = face::describe(held.slot(), text);
    }
    if (status != TELVANE_OK) raise_failure();
  }

  // Detaches; a network sender first passes on what it holds, for at most
  // timeout seconds. Returns how many streams stay for the next sender.
  std::int64_t close(std::optional<double> timeout) {
    const std::int32_t timeout_ms = milliseconds_of(timeout, "timeout");
    InUse::refuse_reentry(holder_);
    closing_.store(true);
    if (handle_ != 0) face::interrupt(handle_);
    const InUse use{mutex_, holder_};
    if (handle_ == 0) return 0;
    const std::uint64_t handle = std::exchange(handle_, 0);
    std::int64_t left = 0;
    telvane_status status = TELVANE_OK;
    {
      const py::gil_scoped_release unlocked;
      status = face::close_sender(handle, timeout_ms, &left);
    }
    if (status != TELVANE_OK) raise_failure();
    return left;
  }

  bool closed() const { return handle_ == 0; }
  const std::string& address() const { return address_; }

  std::string repr() const {
    return "<telvane.Sender " + telvane::without_secret(address_) +
           (handle_ != 0 ? ">" : " closed>");
  }

 private:
  std::uint64_t open_handle_or_raise() const {
    if (handle_ == 0) {
      raise_channel_error(
          telvane::channel_message(telvane::without_secret(address_), "the sender is closed"));
    }
    return handle_;
  }

  std::string address_;
  std::mutex mutex_;
  std::atomic<std::thread::id> holder_;
  std::atomic<bool> closing_{false};
  // Changed only with the GIL held, so closed() and repr() may look at it.
  std::uint64_t handle_ = 0;
};

std::string info_json(const std::string& address) {
  const py::gil_scoped_release unlocked;
  return telvane::transport_for(address).inspect(address).json();
}

}  // namespace

PYBIND11_MODULE(_telvane, module) {
  module.doc() = "The compiled part of the telvane package; use the package itself.";

  channel_error = PyErr_NewExceptionWithDoc(
      "telvane.ChannelError",
      "A channel failed, or a stream can never be sent: the one-line \"telvane:\" message the "
      "programs print.",
      PyExc_OSError, nullptr);
  if (channel_error == nullptr) throw py::error_already_set();
  module.add_object("ChannelError", py::handle(channel_error).inc_ref());

  // pybind11 takes the pointer by value.
  // NOLINTNEXTLINE(performance-unnecessary-value-param)
  py::register_exception_translator([](std::exception_ptr error) { translate_failure(error); });

  iteration_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&iteration_spec));
  if (iteration_type == nullptr) throw py::error_already_set();

  stream_type = PyStructSequence_NewType(&stream_description);
  if (stream_type == nullptr) throw py::error_already_set();
  module.add_object("Stream", py::handle(reinterpret_cast<PyObject*>(stream_type)).inc_ref());

  py::class_<Reader>(module, "Reader",
                     R"(The reading end of a channel: takes streams one after another, in order.

Reader(address=None, *, name="", live=False)

address names the channel as TELVANE_CHANNEL does for the programs: a name
such as "lab1" (the file /dev/shm/telvane-UID-lab1), a path with a "/", or a
network address that begins with nats:// or tls://; None or "" takes what
TELVANE_CHANNEL holds (unset: the default channel of both programs).

name names the reader as TELVANE_READER does for the reader program. A
channel may have up to 16 readers, each with a place of its own: every
reader gets every stream, in order, from the oldest stream the channel
still keeps when it first attaches; "" is the default reader. A reader
keeps its place across restarts and kills (and, on a network channel,
moves to another machine) until it is removed (telvane-channel
remove-reader).

live=True makes a live reader instead: registered
nowhere, it never holds the sender back. It gets the streams the channel
still holds, in order, from the oldest; when it falls further behind than
the channel keeps, it moves on to the oldest stream still held, and
missed (and each batch's missed) counts what it passed over. It keeps no
place after it closes. Choose it for a display, a keeping reader for a
recorder.

A stream taken stays in the channel until the reader takes the next one, as
with getStream: a reader killed while handling a stream gets that stream
again when it restarts, and no other. Closing releases no more than taking
did: the next reader of the name may get the stream taken last once more,
and does when the with block was left on an exception (a Ctrl-C too).
One reader of a name is
attached to a channel at a time; a second one is refused. A process may hold
several readers and senders, on different channels.

    with telvane.Reader("lab1", name="display") as reader:
        for stream in reader:            # waits; Ctrl-C ends it at once
            print(stream.id, stream.text, stream.value, stream.data.mean())
        s = reader.next(timeout=0.5)     # None when nothing came in time

Waiting releases the GIL, and a Ctrl-C while waiting raises
KeyboardInterrupt within 100 ms. Opening a network channel waits while no
server can be reached or answers, as the programs do; a Ctrl-C ends that
wait too. A failure raises ChannelError
with the one "telvane:" line the reader program prints: a channel that
cannot be attached to, a corrupt record (which stays in the channel), a
channel file removed or replaced. Nothing ends the Python process, and
nothing is printed but the library's wait lines on stderr.)")
      .def(py::init([](std::optional<std::string> address, std::string name, bool live) {
             return std::make_unique<Reader>(
                 address && !address->empty() ? *address : telvane::address_from_environment(),
                 std::move(name), live);
           }),
           py::arg("address") = py::none(), py::kw_only(), py::arg("name") = "",
           py::arg("live") = false)
      .def_property_readonly("metadata", &Reader::metadata,
                             "The channel's description in force for the stream taken last (the "
                             "current one before any), as json.loads gives it; None when the "
                             "channel was never described, or that description was replaced "
                             "since (a channel keeps its last 4).")
      .def_property_readonly("missed", &Reader::missed,
                             "Streams this live reader missed so far, having fallen further "
                             "behind than the channel keeps (0 for a keeping reader).")
      .def("next", &Reader::next, py::arg("timeout") = py::none(),
           R"(Takes the next stream, releasing the one taken before.

Waits for as long as it takes when timeout is None; else returns None once
timeout seconds have passed without a stream (0: only what is waiting now).)")
      .def("next_batch", &Reader::next_batch, py::arg("most") = kBatchMost,
           py::arg("timeout") = py::none(),
           R"(Takes the streams waiting, up to most, at once: a Batch.

What was taken before is released; the streams of this batch all stay in
the channel until the reader takes a stream or a batch again, so a reader
killed while handling a batch gets all of it again, and no other stream,
when it restarts (and one closed may get it once more). It waits as
next() does for the first stream, and returns None once timeout seconds
have passed without one. A batch holds what has come in already, up to most: on shared memory what
the channel holds, up to half of its room (so that the sender goes on
meanwhile); on a network channel what is left of the message the streams
came in.)")
      .def("__iter__", &iterate, "The streams, one after another, waiting for each.")
      .def("__next__", &Reader::next_waiting,
           "The next stream, waiting for it: the reader never runs out.")
      .def(
          "close", [](Reader& reader) { reader.close(); },
          "Detaches from the channel. What was taken last is released only by taking again, as "
          "with getStream: the next reader of the name may get it once more. Leaving a with "
          "block on an exception (a Ctrl-C too) keeps it in the channel, as a kill would. "
          "Closing twice is harmless.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](Reader& reader, const py::object& kind, const py::object&,
                          const py::object&) { reader.close(!kind.is_none()); })
      .def_property_readonly("closed", &Reader::closed, "Whether close() was called.")
      .def_property_readonly("address", &Reader::address, "The channel's address.")
      .def_property_readonly("name", &Reader::name, "The reader's name, \"\" for the default one.")
      .def("__repr__", &Reader::repr);

  py::class_<Batch>(module, "Batch", R"(Streams a reader took at once, column by column.

ids (int32), values (float64) and texts (a list of str) hold each stream's
number, value and text. data (float64) holds the values of every stream,
one stream after another: stream i's are data[offsets[i]:offsets[i + 1]],
where offsets (int64) has one more entry than the batch has streams. The
arrays own what the channel filled, with no copy made, and are the
caller's. len(batch) is the number of streams, and batch[i] (or iterating
over the batch) gives stream i as a Stream whose data is a view of the
batch's.

    with telvane.Reader("lab1") as reader:
        while (batch := reader.next_batch(timeout=1.0)) is not None:
            print(len(batch), batch.ids[-1], batch.data.mean()))")
      .def("__len__", &Batch::size)
      .def("__getitem__", &Batch::stream, py::arg("index"))
      .def_property_readonly("ids", &Batch::ids, "The streams' numbers, an int32 array.")
      .def_property_readonly("texts", &Batch::texts, "The streams' texts, a list.")
      .def_property_readonly("values", &Batch::values, "The streams' values, a float64 array.")
      .def_property_readonly("data", &Batch::data,
                             "Every stream's values, one stream after another: a float64 array.")
      .def_property_readonly("offsets", &Batch::offsets,
                             "Where each stream's values begin in data, and the last end: an int64 "
                             "array of one more than the streams.")
      .def_property_readonly("times", &Batch::times,
                             "When each stream was sent, ns since the epoch: an int64 array; "
                             "None where the channel carries no time (a network channel). A "
                             "stream sent before streams carried a time holds -2**63.")
      .def_property_readonly("sequences", &Batch::sequences,
                             "Each stream's sequence in its channel: an int64 array; None where "
                             "the channel carries none (a network channel).")
      .def_readonly("missed", &Batch::missed,
                    "Streams a live reader missed just before this batch (0 for a keeping one).")
      .def("__repr__", [](const Batch& batch) {
        return "<telvane.Batch of " + std::to_string(batch.size()) + " streams>";
      });

  py::class_<Sender>(module, "Sender", R"(The sending end of a channel.

Sender(address=None)

address names the channel as for Reader. One sender is attached to a channel
at a time; a second one is refused. A process may hold several senders and
readers, on different channels.

    with telvane.Sender("lab1") as sender:
        sender.send(7, numpy.arange(10.0), text="today", value=0.1)

send() returns once the stream is the channel's: it reaches the reader even
if this process dies at once. While the channel is full it waits for a
reader to make room (saying so once on stderr); the wait releases the GIL,
and a Ctrl-C raises KeyboardInterrupt within 100 ms, the stream not sent.
A network sender keeps what it sends in a local outbox first and passes it
on to the server behind the scenes. Leaving the with block closes the
sender as labviewDestroy does: a network sender first passes on what its
outbox holds, for at most 30 s while the server is unreachable; what is
left stays in the outbox for the next sender on the channel.

A failure raises ChannelError with the one "telvane:" line the sender
program prints; nothing ends the Python process.)")
      .def(py::init([](std::optional<std::string> address) {
             return std::make_unique<Sender>(
                 address && !address->empty() ? *address : telvane::address_from_environment());
           }),
           py::arg("address") = py::none())
      .def("send", &Sender::send, py::arg("id"), py::arg("data"), py::kw_only(),
           py::arg("text") = "", py::arg("value") = 0.0,
           R"(Sends one stream: its number id, its values data, text and value.

data is any one-dimensional sequence of real numbers: a C-contiguous numpy float64
array (or other float64 buffer) is read where it lies, without a copy; any
other is made into one first. None, complex numbers and text raise TypeError,
more than one dimension ValueError. At most 65,536 values and 65,536 bytes of text
(UTF-8); a stream past either, or one that can never fit the channel, raises
ChannelError and nothing is sent.)")
      .def("describe", &Sender::describe, py::arg("metadata"),
           R"(Describes the channel: metadata is a str of JSON, or any object json.dumps takes.

Every stream sent from now on refers to it; readers get it as Reader.metadata.
At most 4096 bytes of JSON; a text that is no JSON, or longer, raises
ChannelError and changes nothing.)")
      .def("close", &Sender::close, py::arg("timeout") = kCloseSeconds,
           R"(Detaches from the channel and returns how many streams stay in the outbox.

A network sender first passes on what its outbox holds, for at most timeout
seconds (None: until it is done); what is left stays for the next sender on
the channel. A shared-memory sender holds nothing, and returns 0 at once.
Closing twice is harmless.)")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](Sender& sender, const py::args&) { sender.close(kCloseSeconds); })
      .def_property_readonly("closed", &Sender::closed, "Whether close() was called.")
      .def_property_readonly("address", &Sender::address, "The channel's address.")
      .def("__repr__", &Sender::repr);

  module.def("info_json", &info_json, py::arg("address"));
  module.def(
      "_refuse_readers_once_open", [](int count) { readers_to_refuse.store(count); },
      py::arg("count"), "For tests: the next count Readers fail once their handle is open.");
}
