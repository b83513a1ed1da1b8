/*
 * Reads one recorded channel's columns whole from an HDF5 recording and sends its streams again
 * into a channel. run() reads the file through read_recording(), which picks the group with
 * chosen_group(), reads every column with column() and trims them with cut_to() to the streams
 * `sequence` holds; sound() then checks that the columns agree before any channel is opened. The
 * sink is opened and described with description_of(), and send_all() walks the streams in order,
 * keeping running offsets into the flat values and text columns and sleeping until each stream's
 * due() time. The flag from stop_on_signals() ends both the send loop and any write still waiting.
 */
#include "replay.hpp"

#include <hdf5.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

#include "json.hpp"
#include "recorded_channel.hpp"
#include "seam.hpp"
#include "stop_signal.hpp"
#include "stream_stamp.hpp"

namespace telvane::replay {

namespace {

// Never returns: read_recording() catches what it throws to close the group and file it opened,
// then passes it on.
[[noreturn]] void refuse(const std::string& path, const std::string& cause) {
  throw std::runtime_error("telvane: recording " + path + ": " + cause);
}

// A recording's columns, read whole.
struct Recording {
  std::string description;
  // One entry per stream, like ids, value, counts and text_lengths; an entry equal to kNoTime
  // marks a stream recorded without a time.
  std::vector<std::int64_t> times;
  std::vector<std::int32_t> ids;
  std::vector<double> value;
  std::vector<std::int32_t> counts;
  // The values of all streams back to back: stream k's are counts[k] entries starting after the
  // counts of every stream before it.
  std::vector<double> values;
  std::vector<std::int32_t> text_lengths;
  // All streams' texts back to back with no separator, split by text_lengths the same way values
  // are split by counts.
  std::vector<char> text;
};

// Reads the whole dataset as one array, HDF5 converting it to the memory type `type`; the first
// dimension of its space gives the length, and an empty dataset skips H5Dread and yields an empty
// vector.
template <class T>
std::vector<T> column(hid_t group, const char* name, hid_t type, const std::string& path) {
  const hid_t set = H5Dopen2(group, name, H5P_DEFAULT);
  if (set < 0) refuse(path, std::string{"has no dataset "} + name);
  const hid_t space = H5Dget_space(set);
  hsize_t length = 0;
  H5Sget_simple_extent_dims(space, &length, nullptr);
  std::vector<T> out(length);
  const herr_t read =
      length == 0 ? 0 : H5Dread(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data());
  H5Sclose(space);
  H5Dclose(set);
  // A failed read is refused only after the space and dataset are closed, so no handle outlives
  // the throw.
  if (read < 0) refuse(path, std::string{"cannot read dataset "} + name);
  return out;
}

// An attribute that is absent, or whose existence cannot be checked, reads as empty, which
// description_of() writes as null.
std::string text_attribute(hid_t group, const char* name) {
  if (H5Aexists(group, name) <= 0) return {};
  const hid_t attribute = H5Aopen(group, name, H5P_DEFAULT);
  const hid_t type = H5Aget_type(attribute);
  // Sized to the attribute type's size, so a fixed-length string comes back with its NUL padding,
  // which the loop below strips.
  std::string text(H5Tget_size(type), '\0');
  H5Aread(attribute, type, text.data());
  H5Tclose(type);
  H5Aclose(attribute);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// Every group's name, in the file's order.
herr_t each_group(hid_t, const char* name, const H5L_info_t*, void* found) {
  // Collects each name H5Literate passes in; returning 0 keeps the iteration going to the end.
  static_cast<std::vector<std::string>*>(found)->emplace_back(name);
  return 0;
}

// The group to replay: the file's one, or the one `channel` names, by its
// name in the file or by an address of the channel it holds.
std::string chosen_group(hid_t file, const std::string& path, const std::string& channel) {
  std::vector<std::string> names;
  H5Literate(file, H5_INDEX_NAME, H5_ITER_NATIVE, nullptr, each_group, &names);
  // Without --channel only a file holding exactly one name is replayed, so no group is ever picked
  // among several.
  if (channel.empty()) {
    if (names.size() > 1) {
      refuse(path,
             "holds " + std::to_string(names.size()) +
                 " recorded channels; replay takes a recording of one (name one with --channel)");
    }
    if (names.empty()) refuse(path, "holds no recorded channel");
    return names.front();
  }
  std::vector<std::string> found;
  // A name listed at the file's root is taken as it stands, before any matching by address.
  if (std::find(names.begin(), names.end(), channel) != names.end()) {
    found.push_back(channel);
  } else {
    try {
      found = record::groups_holding(file, channel);
    } catch (const std::exception&) {
      // Neither a group's name nor an address: no group holds it.
    }
  }
  // Messages pass the argument through without_secret, so a secret in an address is not printed.
  if (found.empty()) refuse(path, "holds no recorded channel " + without_secret(channel));
  // One channel found in several groups is refused rather than merged; the user then names one
  // group.
  if (found.size() > 1) {
    refuse(path, "holds channel " + without_secret(channel) + " in " +
                     std::to_string(found.size()) + " groups; name one of them with --channel");
  }
  return found.front();
}

// Cuts every column back to the streams `sequence` holds: a recorder killed
// mid-append leaves the others longer, and what `sequence` lacks is not in
// the file (the recorder cuts the same on opening it again). Never grows
// one: a column too short is refused by sound().
void cut_to(Recording& r, std::size_t streams) {
  // Per-stream columns are cut to `streams` directly: a sequence of 3 with counts [2,0,1,5] leaves
  // counts [2,0,1].
  for (auto* column : {&r.ids, &r.counts, &r.text_lengths}) {
    column->resize(std::min(column->size(), streams));
  }
  r.times.resize(std::min(r.times.size(), streams));
  r.value.resize(std::min(r.value.size(), streams));
  std::uint64_t values = 0;
  std::uint64_t text = 0;
  // The flat columns are then cut to the sum of the kept counts and text lengths: in that example
  // 3 values, so a values column of 8 keeps its first 3.
  for (std::size_t k = 0; k < std::min(r.counts.size(), r.text_lengths.size()); ++k) {
    values += static_cast<std::uint32_t>(r.counts[k]);
    text += static_cast<std::uint32_t>(r.text_lengths[k]);
  }
  r.values.resize(std::min<std::uint64_t>(r.values.size(), values));
  r.text.resize(std::min<std::uint64_t>(r.text.size(), text));
}

Recording read_recording(const std::string& path, const std::string& channel) {
  // Turns off HDF5's own error printing for this thread's default stack; failures are told through
  // refuse() instead.
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  // SWMR reading opens a file a killed recorder left marked open, too.
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY | H5F_ACC_SWMR_READ, H5P_DEFAULT);
  if (file < 0) refuse(path, "cannot open it as an HDF5 file");
  hid_t group = -1;
  try {
    // chosen_group() can throw; the catch closes the file before passing the refusal on.
    group = H5Gopen2(file, chosen_group(file, path, channel).c_str(), H5P_DEFAULT);
  } catch (...) {
    H5Fclose(file);
    throw;
  }
  if (group < 0) {
    H5Fclose(file);
    refuse(path, "cannot open its recorded channel's group");
  }
  Recording recording;
  try {
    recording.description = text_attribute(group, "description");
    recording.times = column<std::int64_t>(group, "time", H5T_NATIVE_INT64, path);
    recording.ids = column<std::int32_t>(group, "id", H5T_NATIVE_INT32, path);
    recording.value = column<double>(group, "value", H5T_NATIVE_DOUBLE, path);
    recording.counts = column<std::int32_t>(group, "count", H5T_NATIVE_INT32, path);
    recording.values = column<double>(group, "values", H5T_NATIVE_DOUBLE, path);
    recording.text_lengths = column<std::int32_t>(group, "text_length", H5T_NATIVE_INT32, path);
    recording.text = column<char>(group, "text", H5T_NATIVE_CHAR, path);
    // `sequence` is read only for its length, the number of streams the file holds.
    cut_to(recording, column<std::uint64_t>(group, "sequence", H5T_NATIVE_UINT64, path).size());
  } catch (...) {
    H5Gclose(group);
    H5Fclose(file);
    throw;
  }
  H5Gclose(group);
  H5Fclose(file);
  return recording;
}

// The replayed channel's description: the source file, its first recorded
// time, and the description recorded with it when all of it fits.
std::string description_of(const std::string& path, const Recording& recording) {
  // first_time is JSON null for an empty recording or a first stream recorded without a time.
  const std::string first = recording.times.empty() || recording.times[0] == kNoTime
                                ? std::string{json::null}
                                : std::to_string(recording.times[0]);
  const std::string bare =
      "{\"replayed_from\": " + json::string(path) + ", \"first_time\": " + first;
  // The recorded description goes in as raw text, unquoted, since it was kept as JSON; an empty
  // one becomes null.
  const std::string full =
      bare + ", \"recorded_description\": " +
      (recording.description.empty() ? std::string{json::null} : recording.description) + "}";
  // When the whole object exceeds kMaxDescriptionBytes, the recorded description is dropped and
  // only the path and first time are sent.
  return full.size() <= kMaxDescriptionBytes ? full : bare + "}";
}

// Whether every stream's count and text fit the columns that hold them.
bool sound(const Recording& r) {
  // ids sets the stream count n; every other per-stream column must match it.
  const std::size_t n = r.ids.size();
  if (r.times.size() != n || r.value.size() != n || r.counts.size() != n ||
      r.text_lengths.size() != n) {
    return false;
  }
  std::uint64_t values = 0;
  std::uint64_t text = 0;
  for (std::size_t k = 0; k < n; ++k) {
    // Negative counts or lengths are refused here, before the casts, so send_all() can use them as
    // sizes.
    if (r.counts[k] < 0 || r.text_lengths[k] < 0) return false;
    values += static_cast<std::uint64_t>(r.counts[k]);
    text += static_cast<std::uint64_t>(r.text_lengths[k]);
  }
  // The sums must equal the flat columns exactly: a value or byte left over or missing would shift
  // every later stream's slice.
  return values == r.values.size() && text == r.text.size();
}

// When stream k is due, from the replay's start.
std::chrono::nanoseconds due(const Recording& r, std::size_t k, const Pace& pace) {
  switch (pace.kind) {
    case Pace::Kind::fast:
      return std::chrono::nanoseconds{0};
    case Pace::Kind::rate:
      // Stream k is due k/rate seconds in: at rate 4, stream 3 is due 3e9/4 ns, 750 ms after the
      // start.
      return std::chrono::nanoseconds{
          static_cast<std::int64_t>(static_cast<double>(k) * 1e9 / pace.rate)};
    case Pace::Kind::as_recorded:
      break;
  }
  // As recorded, the offset of stream k's time from the first; a stream, or a first stream,
  // without a time is due at once, and a time before the first gives a negative offset, which
  // sleep_until passes at once.
  if (r.times[k] == kNoTime || r.times[0] == kNoTime) return std::chrono::nanoseconds{0};
  return std::chrono::nanoseconds{r.times[k] - r.times[0]};
}

void send_all(const Recording& r, StreamSink& sink, const Pace& pace, bool terminal,
              const std::atomic<bool>& stopping) {
  // Every due time counts from this one start, so time spent writing a stream does not push back
  // the schedule of the next.
  const auto start = std::chrono::steady_clock::now();
  std::size_t value_at = 0;
  std::size_t text_at = 0;
  for (std::size_t k = 0; k < r.ids.size() && !stopping.load(); ++k) {
    std::this_thread::sleep_until(start + due(r, k, pace));
    const auto count = static_cast<std::size_t>(r.counts[k]);
    const auto bytes = static_cast<std::size_t>(r.text_lengths[k]);
    // The stream's text and values are the slices at text_at and value_at of the flat columns, of
    // its own length and count.
    const StreamView stream{r.ids[k],
                            {r.text.data() + text_at, bytes},
                            r.value[k],
                            {r.values.data() + value_at, count}};
    // Retries in 200 ms slices until the sink reports ready; each wait also watches `stopping`, so
    // a signal ends it with the stream unsent.
    while (!stopping.load() &&
           sink.write_until(stream,
                            std::chrono::steady_clock::now() + std::chrono::milliseconds{200},
                            &stopping) != Waited::ready) {
    }
    value_at += count;
    text_at += bytes;
    // Progress goes to stderr only on a terminal, at every 1000th stream and the last; the
    // carriage return redraws one line.
    if (terminal && (k % 1000 == 0 || k + 1 == r.ids.size())) {
      std::fprintf(stderr, "\rreplayed %zu of %zu streams   ", k + 1, r.ids.size());
    }
  }
  if (terminal) std::fputc('\n', stderr);
}

}  // namespace

int run(const std::string& path, const std::string& address, Pace pace,
        const std::string& channel) {
  // Installed before anything else, so a Ctrl-C while reading or sending sets the flag instead of
  // ending the process.
  std::atomic<bool>& stopping = tools::stop_on_signals();
  try {
    const Recording recording = read_recording(path, channel);
    // Checked before the sink is opened, so a recording whose columns disagree touches no channel.
    if (!sound(recording)) refuse(path, "its datasets do not agree in length; not replaying it");
    const auto sink = transport_for(address).open_sink(address);
    try {
      sink->set_description(description_of(path, recording));
    } catch (const std::exception& refused) {        // a description the channel does not take
      std::fprintf(stderr, "%s\n", refused.what());  // replayed undescribed
    }
    send_all(recording, *sink, pace, ::isatty(STDERR_FILENO) == 1, stopping);
    // Gives the sink up to ten seconds to close, also when a signal ended send_all() early.
    sink->close(std::chrono::steady_clock::now() + std::chrono::seconds{10});
    std::printf("replayed %zu streams of %s into %s\n", recording.ids.size(), path.c_str(),
                without_secret(address).c_str());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}

}  // namespace telvane::replay
