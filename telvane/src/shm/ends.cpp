#include "ends.hpp"
#include "../log.hpp"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "../json.hpp"
#include "inspect.hpp"

namespace telvane::shm {

namespace {

// How often a busy sender makes sure its path still leads to its channel: a
// stat costs about a microsecond, too much for every stream.
constexpr auto kLinkCheckInterval = std::chrono::milliseconds{100};

// 12345 as "12,345".
std::string with_separators(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped;
}

}  // namespace

Sink::Sink(const std::string& path, std::uint64_t capacity)
    : file_(ChannelFile::open(path, Role::sender, capacity)),
      writer_(file_->header().ring, file_->table(), file_->ring(), file_->path(), [this] {
        file_->check_not_truncated();
        file_->check_still_linked();
        tell_full();
      }) {}

void Sink::tell_full() {
  const unsigned slowest = writer_.slowest();
  const std::uint32_t registered = places_of(file_->header().ring.registered.load());
  // With no reader, or the default one alone, the notice reads as it did
  // before channels had several readers.
  if (slowest == RingWriter::kNoReader ||
      (registered == (1U << slowest) && file_->table().places[slowest].name[0] == '\0')) {
    if (told_full_) return;
    told_full_ = true;
    tell(file_->message("is full; waiting for a reader to make room"));
    return;
  }
  const std::string name = name_of(file_->table().places[slowest]);
  if (!told_readers_.insert(name).second) return;
  std::uint64_t behind = 0;
  try {
    behind = streams_between(file_->ring(), writer_.bound(), writer_.written(), file_->path());
  } catch (const std::runtime_error&) {
    // The reader finds the corrupt record itself; the notice needs no count.
  }
  tell(file_->message("is full; waiting for " + reader_shown(name) + " (" +
                      with_separators(behind) + " streams behind)"));
}

void Sink::check_link_now_and_then() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  const auto at = std::chrono::seconds{now.tv_sec} + std::chrono::nanoseconds{now.tv_nsec};
  if (at < next_link_check_) return;
  file_->check_still_linked();
  next_link_check_ = at + kLinkCheckInterval;
}

bool Sink::try_write(const StreamView& stream) {
  if (--streams_to_clock_read_ == 0 ||
      file_->header().readers_attached.load(std::memory_order_relaxed) == 0 ||
      writer_.reader_asleep()) {
    streams_to_clock_read_ = kStreamsPerClockRead;
    check_link_now_and_then();
  }
  return file_->unless_truncated([&] { return writer_.try_write(stream); });
}

Waited Sink::await_room(std::chrono::steady_clock::time_point until,
                        const std::atomic<bool>* give_up) {
  return file_->unless_truncated([&] { return writer_.await_room(until, give_up); });
}

std::size_t Sink::close(std::chrono::steady_clock::time_point) {
  file_.reset();
  return 0;
}

Source::Source(const std::string& path, std::uint64_t capacity, std::string_view reader)
    : file_(ChannelFile::open(path, Role::reader, capacity, 0, reader_name(path, reader))),
      reader_(file_->header().ring, file_->table(), file_->place(), file_->ring(), file_->path(),
              [this] {
                file_->check_not_truncated();
                file_->check_still_linked();
              }) {}

// What was read from a truncated file is zeros, never a stream: the check
// after the take keeps it from the caller.
bool Source::take(Stream& into) {
  return file_->unless_truncated([&] { return reader_.take(into); });
}

bool Source::take_batch(StreamBatch& into, std::size_t most) {
  return file_->unless_truncated([&] { return reader_.take_batch(into, most); });
}

Waited Source::await_stream(std::chrono::steady_clock::time_point until,
                            const std::atomic<bool>* give_up) {
  return file_->unless_truncated([&] { return reader_.await_stream(until, give_up); });
}

namespace {

std::string attachment_text(const Attachment& attachment) {
  if (!attachment.attached) return "not attached";
  if (attachment.pid == 0) return "attached";
  return "attached (pid " + std::to_string(attachment.pid) + ")";
}

std::string attachment_json(const Attachment& attachment) {
  return json::object(
      {{"attached", json::boolean(attachment.attached)},
       {"pid", attachment.pid == 0 ? std::string{json::null} : json::number(attachment.pid)}});
}

class SharedMemory final : public Transport {
 public:
  // Attaching waits for nothing: there is nothing to give up, and the
  // network's options do not apply.
  std::unique_ptr<StreamSink> open_sink(std::string_view address,
                                        const OpenOptions& /*options*/) const override {
    return std::make_unique<Sink>(channel_path(address));
  }

  std::unique_ptr<StreamSource> open_source(std::string_view address,
                                            const OpenOptions& options) const override {
    return std::make_unique<Source>(channel_path(address), layout::kDefaultCapacity,
                                    options.reader);
  }

  ChannelInfo inspect(std::string_view address) const override {
    const ChannelReport report = inspect_channel(channel_path(address));
    const auto number = [](std::uint64_t n) { return std::to_string(n); };
    ChannelInfo info{{
        {"channel", report.path},
        {"capacity", number(report.capacity) + " bytes", json::number(report.capacity)},
        {"waiting",
         number(report.streams_waiting) + " streams, " + number(report.bytes_waiting) + " bytes",
         json::object({{"streams", json::number(report.streams_waiting)},
                       {"bytes", json::number(report.bytes_waiting)}})},
        {"read cursor", number(report.read_cursor), json::number(report.read_cursor)},
        {"write cursor", number(report.write_cursor), json::number(report.write_cursor)},
        {"sender", attachment_text(report.sender), attachment_json(report.sender)},
        {"reader", attachment_text(report.reader), attachment_json(report.reader)},
    }};
    info.counts.bytes_held = report.bytes_waiting;
    info.counts.bytes_bound = report.capacity;
    for (const ReaderReport& reader : report.readers) {
      // What reached a reader is what it took and what still waits for it
      // (the stream in its hands is in both: a rate is off by one at most).
      info.counts.readers.push_back({reader.name, attachment_text(reader.attachment),
                                     reader.taken + reader.behind, reader.taken, reader.behind});
    }
    // A channel read by the default reader alone is shown as before there
    // were names; with any other, every registered reader is listed.
    const bool named = std::any_of(report.readers.begin(), report.readers.end(),
                                   [](const ReaderReport& r) { return !r.name.empty(); });
    if (!named) return info;
    std::string json = "[";
    std::string text = number(report.readers.size()) + " registered";
    for (const ReaderReport& reader : report.readers) {
      text += "\n  " + reader_shown(reader.name) + ": " + attachment_text(reader.attachment) +
              ", " + number(reader.taken) + " streams taken, " + number(reader.behind) + " behind";
      if (json.size() > 1) json += ", ";
      json +=
          json::object({{"name", json::string(reader.name)},
                        {"attached", json::boolean(reader.attachment.attached)},
                        {"pid", reader.attachment.pid == 0 ? std::string{json::null}
                                                           : json::number(reader.attachment.pid)},
                        {"taken", json::number(reader.taken)},
                        {"behind", json::number(reader.behind)}});
    }
    info.lines.emplace_back("readers", text, json + "]");
    return info;
  }

  std::string remove(std::string_view address, Removal how) const override {
    std::string path = channel_path(address);
    // The kernel knows whether a sender or a reader is attached here: there
    // is nothing to force.
    if (how == Removal::forced) {
      throw std::runtime_error(
          channel_message(path, "--force is for network channels; not removing it"));
    }
    remove_channel(path);
    return path;
  }

  std::string remove_reader(std::string_view address, std::string_view name) const override {
    const std::string path = channel_path(address);
    shm::remove_reader(path, reader_name(path, name));
    return reader_shown(name) + " of " + path;
  }
};

}  // namespace

const Transport& transport() {
  static const SharedMemory shared_memory;
  return shared_memory;
}

}  // namespace telvane::shm
