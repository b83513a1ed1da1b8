#include "record.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "recorded_overlap.hpp"
#include "recording_file.hpp"
#include "seam.hpp"
#include "stop_signal.hpp"
#include "wall_clock.hpp"

namespace telvane::record {

namespace {

constexpr std::size_t kMostAtOnce = 8192;
constexpr auto kWait = std::chrono::milliseconds{200};

void show_progress(const RecordingFile& file, const StreamBatch& batch) {
  const std::int64_t newest = batch.times.back();
  char lag[32] = "-";
  if (newest != kNoTime) {
    std::snprintf(lag, sizeof lag, "%.3f s",
                  static_cast<double>(static_cast<std::int64_t>(wall_clock_ns()) - newest) / 1e9);
  }
  std::fprintf(stderr, "\rrecorded %llu streams, %.1f MB, lag %s   ",
               static_cast<unsigned long long>(file.streams()),
               static_cast<double>(file.bytes()) / 1e6, lag);
}

// Appends every batch the source gives until stopped. A sequence that goes
// back is thrown as a "telvane:" line, with the batch still in hand.
void record_until_stopped(RecordingFile& file, StreamSource& source, const std::string& address,
                          std::atomic<bool>& stopping, bool terminal) {
  StreamBatch batch;
  bool catching_up = true;
  while (!stopping.load()) {
    const Waited waited = source.take_batch_until(
        batch, kMostAtOnce, std::chrono::steady_clock::now() + kWait, &stopping);
    if (waited != Waited::ready) continue;
    const Placed placed = place_batch(batch, file.last_sequence(), catching_up);
    if (placed.overlap == Overlap::went_back) {
      throw std::runtime_error(channel_message(
          without_secret(address),
          "its sequence went back to or below one already recorded (made again, or a damaged "
          "record); stopped with those streams left in the channel"));
    }
    file.append(batch, placed.from);
    catching_up = catching_up && placed.from == batch.size();
    if (terminal) show_progress(file, batch);
  }
}

}  // namespace

int run(const std::string& address, const std::string& path, const std::string& reader) {
  std::atomic<bool>& stopping = tools::stop_on_signals();
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  // Outside the try: a failure keeps in the channel what the source holds.
  std::unique_ptr<StreamSource> source;
  try {
    check_recordable(path);
    // The file first: one that cannot be made must not leave a keeping
    // reader registered that nothing reads.
    RecordingFile file{path, address};
    source = transport_for(address).open_source(address, reader, &stopping);
    file.start(source->description(0).value_or(""), source->channel_identity());
    if (!source->carries_stamps()) {
      std::fprintf(stderr, "%s\n",
                   channel_message(without_secret(address),
                                   "carries no sequence: a recorder stopped and started again "
                                   "may store the streams it held twice")
                       .c_str());
    }
    record_until_stopped(file, *source, address, stopping, terminal);
    if (terminal) std::fputc('\n', stderr);
    std::printf("recorded %llu streams of %s into %s\n",
                static_cast<unsigned long long>(file.streams()), without_secret(address).c_str(),
                path.c_str());
    return 0;
  } catch (const GivenUp&) {
    return 0;
  } catch (const std::exception& error) {
    if (source) source->keep_in_hand();
    if (terminal) std::fputc('\n', stderr);
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}

}  // namespace telvane::record
