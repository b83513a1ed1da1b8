#include "record.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "recorded_overlap.hpp"
#include "recording_file.hpp"
#include "seam.hpp"
#include "stop_signal.hpp"
#include "wall_clock.hpp"

namespace telvane::record {

namespace {

constexpr std::size_t kMostAtOnce = 8192;
constexpr auto kWait = std::chrono::milliseconds{200};

// What the channels' threads share: the file, which HDF5 writes one call
// at a time, what the progress line shows, and the first failure.
struct Recording {
  Recording(RecordingFile& file_, const std::vector<std::string>& addresses_,
            std::atomic<bool>& stopping_, bool terminal_)
      : file(file_),
        addresses(addresses_),
        stopping(stopping_),
        terminal(terminal_),
        lags(addresses_.size(), -1.0),
        failed(addresses_.size(), false) {}

  RecordingFile& file;
  const std::vector<std::string>& addresses;
  std::atomic<bool>& stopping;
  bool terminal;
  std::mutex mutex;          // over all below and every call on the file
  std::vector<double> lags;  // each channel's, as its last batch was appended
  std::exception_ptr failure;
  std::vector<bool> failed;  // the channels whose streams in hand stay
};

// Called holding the mutex. The lag is the largest of the channels': the
// one furthest behind its sender.
void show_progress(const Recording& recording) {
  char lag[32] = "-";
  const auto worst = std::max_element(recording.lags.begin(), recording.lags.end());
  if (*worst >= 0) std::snprintf(lag, sizeof lag, "%.3f s", *worst);
  std::fprintf(stderr, "\rrecorded %llu streams, %.1f MB, lag %s   ",
               static_cast<unsigned long long>(recording.file.streams()),
               static_cast<double>(recording.file.bytes()) / 1e6, lag);
}

// Appends every batch channel `index` gives until stopped. A sequence that
// goes back is thrown as a "telvane:" line, with the batch still in hand.
void record_channel(Recording& recording, std::size_t index, StreamSource& source) {
  const std::string& address = recording.addresses[index];
  StreamBatch batch;
  bool catching_up = true;
  while (!recording.stopping.load()) {
    // The batch taken before is released by this take: it is in the file.
    const Waited waited = source.take_batch_until(
        batch, kMostAtOnce, std::chrono::steady_clock::now() + kWait, &recording.stopping);
    if (waited != Waited::ready) continue;
    const std::lock_guard<std::mutex> lock{recording.mutex};
    const Placed placed = place_batch(batch, recording.file.last_sequence(index), catching_up);
    if (placed.overlap == Overlap::went_back) {
      throw std::runtime_error(channel_message(
          without_secret(address),
          "its sequence went back to or below one already recorded (made again, or a damaged "
          "record); stopped with those streams left in the channel"));
    }
    recording.file.append(index, batch, placed.from);
    catching_up = catching_up && placed.from == batch.size();
    const std::int64_t newest = batch.times.back();
    if (newest != kNoTime) {
      recording.lags[index] =
          static_cast<double>(static_cast<std::int64_t>(wall_clock_ns()) - newest) / 1e9;
    }
    if (recording.terminal) show_progress(recording);
  }
}

// A channel's thread: its failure stops every channel.
void record_or_stop_all(Recording& recording, std::size_t index, StreamSource& source) {
  quiet_hdf5_errors();
  try {
    record_channel(recording, index, source);
  } catch (const GivenUp&) {
    // Stopped while a wait gave up: not a failure.
  } catch (...) {
    const std::lock_guard<std::mutex> lock{recording.mutex};
    if (!recording.failure) recording.failure = std::current_exception();
    recording.failed[index] = true;
    recording.stopping.store(true);
  }
}

// Records every channel, each on a thread of its own (a network channel's
// wait holds none of the others), until stopped. On a failure the channels
// that failed keep their streams in hand, the others let theirs go (they
// are in the file), and the first failure is thrown.
void record_until_stopped(Recording& recording,
                          std::vector<std::unique_ptr<StreamSource>>& sources) {
  {
    std::vector<std::jthread> threads;
    try {
      for (std::size_t i = 0; i < sources.size(); ++i) {
        threads.emplace_back(record_or_stop_all, std::ref(recording), i, std::ref(*sources[i]));
      }
    } catch (...) {
      recording.stopping.store(true);  // the threads made end, and are joined
      throw;
    }
  }
  if (!recording.failure) return;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (recording.failed[i]) {
      sources[i]->keep_in_hand();
    } else {
      sources[i].reset();
    }
  }
  std::rethrow_exception(recording.failure);
}

// How far a run got: a recorder that stops while opening never started,
// and leaves the channels' registrations as it found them.
enum class Stage { opening, recording };

// Drops the readers that the openings of a recorder that never started
// registered: nothing would read for them, and each would hold its
// channel's sender back for good. One registered before it started (an
// earlier run's, to be resumed) stays.
void drop_readers_made(std::vector<std::unique_ptr<StreamSource>>& sources,
                       const std::vector<std::string>& addresses, const std::string& reader) {
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (!sources[i] || sources[i]->registration() != StreamSource::Registration::made) continue;
    sources[i].reset();  // an attached reader is not removed
    try {
      (void)transport_for(addresses[i]).remove_reader(addresses[i], reader);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s\n", error.what());
    }
  }
}

void say_recorded(const RecordingFile& file, const std::vector<std::string>& addresses,
                  const std::string& path) {
  std::string said = "recorded ";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i != 0) said += ", ";
    said += std::to_string(file.streams(i)) + " streams of " + without_secret(addresses[i]);
  }
  std::printf("%s into %s\n", said.c_str(), path.c_str());
}

}  // namespace

int run(const std::vector<std::string>& addresses, const std::string& path,
        const std::string& reader) {
  keep_hdf5_from_closing_at_exit();
  std::atomic<bool>& stopping = tools::stop_on_signals();
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  // Outside the try: a failure keeps in the channels what the sources hold.
  std::vector<std::unique_ptr<StreamSource>> sources;
  Stage stage = Stage::opening;
  try {
    check_recordable(path);
    // The file first: one that cannot be made must not leave a keeping
    // reader registered that nothing reads.
    RecordingFile file{path, addresses};
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      const std::string& address = addresses[i];
      sources.push_back(transport_for(address).open_source(address, reader, &stopping));
      const StreamSource& source = *sources.back();
      file.keep(i, source.description(0).value_or(""), source.channel_identity());
      if (!source.carries_stamps()) {
        std::fprintf(stderr, "%s\n",
                     channel_message(without_secret(address),
                                     "carries no sequence: a recorder stopped and started again "
                                     "may store the streams it held twice")
                         .c_str());
      }
    }
    file.start_writing();
    stage = Stage::recording;
    Recording recording{file, addresses, stopping, terminal};
    record_until_stopped(recording, sources);
    if (terminal) std::fputc('\n', stderr);
    say_recorded(file, addresses, path);
    return 0;
  } catch (const GivenUp&) {
    if (stage == Stage::opening) drop_readers_made(sources, addresses, reader);
    return 0;
  } catch (const std::exception& error) {
    for (const auto& source : sources) {
      if (source) source->keep_in_hand();
    }
    if (terminal) std::fputc('\n', stderr);
    std::fprintf(stderr, "%s\n", error.what());
    if (stage == Stage::opening) drop_readers_made(sources, addresses, reader);
    return 1;
  }
}

}  // namespace telvane::record
