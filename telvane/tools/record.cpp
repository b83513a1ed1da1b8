#include "record.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>

#include "recording_file.hpp"
#include "seam.hpp"
#include "stop_signal.hpp"
#include "wall_clock.hpp"

namespace telvane::record {

namespace {

constexpr std::size_t kMostAtOnce = 8192;
constexpr auto kWait = std::chrono::milliseconds{200};

// The first stream of batch the file does not hold yet: a recorder killed
// after it flushed a batch but before the channel knew is given that batch
// again.
std::size_t first_new(const StreamBatch& batch, std::uint64_t last) {
  std::size_t from = 0;
  while (from < batch.size() && batch.sequences[from] != kNoSequence &&
         batch.sequences[from] <= last) {
    ++from;
  }
  return from;
}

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

}  // namespace

int run(const std::string& address, const std::string& path, const std::string& reader) {
  std::atomic<bool>& stopping = tools::stop_on_signals();
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  try {
    check_recordable(path);
    const auto source = transport_for(address).open_source(address, reader, &stopping);
    RecordingFile file{path, address, source->description(0).value_or("")};
    if (!source->carries_stamps()) {
      std::fprintf(stderr, "%s\n",
                   channel_message(without_secret(address),
                                   "carries no sequence: a recorder stopped and started again "
                                   "may store the streams it held twice")
                       .c_str());
    }
    StreamBatch batch;
    while (!stopping.load()) {
      const Waited waited = source->take_batch_until(
          batch, kMostAtOnce, std::chrono::steady_clock::now() + kWait, &stopping);
      if (waited != Waited::ready) continue;
      file.append(batch, first_new(batch, file.last_sequence()));
      if (terminal) show_progress(file, batch);
    }
    if (terminal) std::fputc('\n', stderr);
    std::printf("recorded %llu streams of %s into %s\n",
                static_cast<unsigned long long>(file.streams()), without_secret(address).c_str(),
                path.c_str());
    return 0;
  } catch (const GivenUp&) {
    return 0;
  } catch (const std::exception& error) {
    if (terminal) std::fputc('\n', stderr);
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}

}  // namespace telvane::record
