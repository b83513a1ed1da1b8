/*
 * Implements the shared-memory transport's ends and the transport that opens them. The sender's
 * Sink, the keeping reader's Source and the LiveSource each own a ChannelFile and wrap a ring
 * writer or reader built from it; `file_` is declared before `writer_` and `reader_`, so it
 * already exists when their initializers read from it. Every ring call runs inside
 * `unless_truncated`, and each ring callback first checks that the file is neither truncated nor
 * unlinked. SharedMemory parses an address into a path and options, then opens, creates, inspects,
 * describes or removes that channel. It also turns an inspection into text lines, JSON and
 * per-reader counts.
 */
#include "ends.hpp"
#include "../log.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../json.hpp"
#include "../json_check.hpp"
#include "../platform/process.hpp"
#include "../wall_clock.hpp"
#include "address.hpp"
#include "inspect.hpp"

namespace telvane::shm {

namespace {

// How often a busy sender makes sure its path still leads to its channel: a
// stat costs about a microsecond, too much for every stream.
constexpr auto kLinkCheckInterval = std::chrono::milliseconds{100};

// "last took a stream at 10:42:07", or "never took a stream".
std::string last_taken_shown(const layout::ReaderPlace& place) {
  const std::uint64_t at = place.last_taken.load(std::memory_order_relaxed);
  // A zero stamp means the reader never took anything; any other stamp is wall-clock nanoseconds,
  // shown against the clock's current reading.
  if (at == 0) return "never took a stream";
  return "last took a stream at " + wall_time_shown(at, wall_clock_ns());
}

// The command that drops a reader, as the user would type it.
std::string remove_reader_command(const std::string& path, const std::string& name) {
  // An empty name is the default reader, so it is printed as a quoted empty string; without it,
  // the typed command would lose its last argument.
  return "telvane-channel remove-reader " + path + " " + (name.empty() ? "\"\"" : name);
}

}  // namespace

// The writer gets the live table, the keep mode and the description counter of this same file; its
// callback re-checks the file before reporting who the full channel waits for.
Sink::Sink(const std::string& path, std::uint64_t capacity, std::uint32_t keeps)
    : file_(ChannelFile::open(path, Role::sender, capacity, 0, {}, keeps)),
      writer_(
          file_->header().ring, file_->table(), file_->ring(), file_->path(),
          [this] {
            file_->check_not_truncated();
            file_->check_still_linked();
            tell_full();
          },
          &file_->live_table(), file_->keeps_none(), Records::stamped,
          &file_->descriptions().current) {}

void Sink::set_description(std::string_view json) {
  // `describe_channel` works from the path alone, so this first makes sure the path still leads to
  // the file this sender writes.
  file_->check_still_linked();
  describe_channel(file_->path(), json);
}

void Sink::tell_full() {
  const unsigned slowest = writer_.slowest();
  // `registered` is a bitmask of reader places: bit i is set when place i holds a registered
  // reader.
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
  // Each named reader is reported at most once. A second stall on the same reader stays silent
  // even after other readers stalled in between.
  if (!told_readers_.insert(name).second) return;
  std::uint64_t behind = 0;
  try {
    // The count runs from the writer's bound up to what it has written. A damaged record leaves
    // `behind` at 0 rather than failing the notice.
    behind = streams_between(file_->ring(), writer_.bound(), writer_.written(), file_->path());
  } catch (const std::runtime_error&) {
    // The reader finds the corrupt record itself; the notice needs no count.
  }
  std::string notice = "is full; waiting for " + reader_shown(name) + " (" +
                       with_separators(behind) + " streams behind)";
  // Only a reader with no process attached gets the hint, with when it last took a stream and how
  // to drop it, since no running reader will drain it.
  if (!file_->place_attached(slowest)) {
    notice += ", not attached, " + last_taken_shown(file_->table().places[slowest]) + "; `" +
              remove_reader_command(file_->path(), name) + "` drops it";
  }
  tell(file_->message(notice));
}

void Sink::check_link_now_and_then() {
  const auto at = coarse_steady_clock();
  // `next_link_check_` starts at zero, so the first call always checks. After that it checks at
  // most once per kLinkCheckInterval, here 100 ms.
  if (at < next_link_check_) return;
  file_->check_still_linked();
  next_link_check_ = at + kLinkCheckInterval;
}

bool Sink::try_write(const StreamView& stream) {
  // `streams_to_clock_read_` starts at 1, so the first stream reads the clock. After that it is
  // every 16th stream, or every stream while no reader is attached or one is asleep. Either way
  // the counter restarts at 16.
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
  // Dropping the file detaches the sender. Nothing is buffered on this side, so the deadline is
  // not needed and zero streams are reported as left unsent.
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
  if (!file_->unless_truncated([&] { return reader_.take(into); })) return false;
  // Sequence checking runs only after a take that succeeded and survived the truncation check.
  watch_sequence(reader_.last_stamp().sequence);
  return true;
}

bool Source::take_batch(StreamBatch& into, std::size_t most) {
  if (!file_->unless_truncated([&] { return reader_.take_batch(into, most); })) return false;
  // Sequences are watched in batch order, so a gap inside a batch is reported just as it would be
  // between single takes.
  for (const std::uint64_t sequence : into.sequences) watch_sequence(sequence);
  return true;
}

void Source::watch_sequence(std::uint64_t sequence) {
  // A step is either the next number, a jump forward (reported with the count missing) or a step
  // back (reported with both numbers).
  const SequenceStep step = sequences_.step_to(sequence);
  if (step.kind == SequenceStep::follows) [[likely]]
    return;
  tell(step.kind == SequenceStep::jumped
           ? gap_message(file_->path(), step.missing, "streams lost outside the channel's keeping")
           : back_message(file_->path(), step.from, sequence));
}

Waited Source::await_stream(std::chrono::steady_clock::time_point until,
                            const std::atomic<bool>* give_up) {
  return file_->unless_truncated([&] { return reader_.await_stream(until, give_up); });
}

LiveSource::LiveSource(const std::string& path, std::uint64_t capacity, std::string_view name,
                       LiveRingReader::Start start)
    : file_(ChannelFile::open(path, Role::live_reader, capacity)),
      reader_(file_->header().ring, file_->live_table(), file_->place(), file_->ring(),
              file_->path(), start, [this] {
                file_->check_not_truncated();
                file_->check_still_linked();
              }) {
  layout::LivePlace& place = file_->live_table().places[file_->place()];
  // The place may have held an earlier live reader. Zeroing the whole name first leaves no old
  // bytes after a shorter new name, and the two counters restart from zero.
  std::memset(place.name, 0, sizeof place.name);
  std::copy(name.begin(), name.end(), place.name);
  place.taken.store(0, std::memory_order_relaxed);
  place.missed.store(0, std::memory_order_relaxed);
}

void LiveSource::say_missed() {
  const std::uint64_t missed = reader_.missed();
  // `missed` is cumulative, so only the difference since the last report is new. Example: missed
  // 10 and told 4 reports 6.
  if (missed == told_missed_) return;
  if (tell_missed_) {
    tell(gap_message(file_->path(), missed - told_missed_,
                     "a live reader fell further behind than the channel keeps"));
  }
  // The count is recorded even when no notice is wanted, so a later notice covers only newer
  // losses.
  told_missed_ = missed;
}

bool LiveSource::take(Stream& into) {
  if (!file_->unless_truncated([&] { return reader_.take(into); })) return false;
  // The missed count is checked after every successful take, single or batch.
  say_missed();
  return true;
}

bool LiveSource::take_batch(StreamBatch& into, std::size_t most) {
  if (!file_->unless_truncated([&] { return reader_.take_batch(into, most); })) return false;
  say_missed();
  return true;
}

Waited LiveSource::await_stream(std::chrono::steady_clock::time_point until,
                                const std::atomic<bool>* give_up) {
  return file_->unless_truncated([&] { return reader_.await_stream(until, give_up); });
}

namespace {

std::string attachment_text(const Attachment& attachment) {
  if (!attachment.attached) return "not attached";
  // A pid of 0 means attached with no process id to show.
  if (attachment.pid == 0) return "attached";
  return "attached (pid " + std::to_string(attachment.pid) + ")";
}

std::string attachment_json(const Attachment& attachment) {
  return json::object(
      {{"attached", json::boolean(attachment.attached)},
       {"pid", attachment.pid == 0 ? std::string{json::null} : json::number(attachment.pid)}});
}

// A channel that exists keeps the size it was made with; an address that
// asks for another is told so, once, and the program goes on with it.
void tell_own_size(const ChannelFile& channel, const ChannelAddress& address) {
  // Nothing is said when the address gives no capacity or the capacity matches the file's.
  if (!address.capacity || *address.capacity == channel.capacity()) return;
  tell(channel.message("was made with " + size_shown(channel.capacity()) + ", not the " +
                       size_shown(*address.capacity) + " its address asks for; going on with " +
                       size_shown(channel.capacity())));
}

// Attached or not; one that is not, with when it last took a stream.
std::string reader_state(const ReaderReport& reader, std::uint64_t now) {
  if (reader.attachment.attached) return attachment_text(reader.attachment);
  if (reader.last_taken == 0) return "not attached, never took a stream";
  return "not attached, last took a stream at " + wall_time_shown(reader.last_taken, now);
}

// How far a reader is behind in time: from the oldest stream it has not
// released to the newest; none when either carries no time.
std::optional<double> lag_seconds(const ReaderReport& reader, std::int64_t newest) {
  // A reader with nothing waiting has zero lag even when no times are known.
  if (reader.behind == 0) return 0.0;
  if (reader.oldest_time == kNoTime || newest == kNoTime) return std::nullopt;
  // A wall clock stepped back between the two shows as no lag.
  return static_cast<double>(std::max<std::int64_t>(newest - reader.oldest_time, 0)) / 1e9;
}

// Every registered reader, a line each.
InfoLine readers_line(const std::vector<ReaderReport>& readers, std::int64_t newest) {
  // Each InfoLine holds a label, the human text and a JSON value, here an empty array.
  if (readers.empty()) return {"readers", "none registered", "[]"};
  const std::uint64_t now = wall_clock_ns();
  std::string text = std::to_string(readers.size()) + " registered";
  std::string list;
  for (const ReaderReport& reader : readers) {
    const std::optional<double> lag = lag_seconds(reader, newest);
    text += "\n  " + reader_shown(reader.name) + ": " + reader_state(reader, now) + ", " +
            std::to_string(reader.taken) + " streams taken, " + std::to_string(reader.behind) +
            " behind (" + (lag ? seconds_shown(*lag) + " s" : std::string{"time unknown"}) + ")";
    // Whole seconds since the epoch, for scripts; null for never.
    const std::string last = reader.last_taken == 0
                                 ? std::string{json::null}
                                 : json::number(reader.last_taken / 1'000'000'000);
    // The JSON array is joined by hand: a comma goes before every entry but the first.
    list += (list.empty() ? "" : ", ") +
            json::object({{"name", json::string(reader.name)},
                          {"attached", json::boolean(reader.attachment.attached)},
                          {"pid", reader.attachment.pid == 0 ? std::string{json::null}
                                                             : json::number(reader.attachment.pid)},
                          {"taken", json::number(reader.taken)},
                          {"behind", json::number(reader.behind)},
                          {"lag_seconds", lag ? seconds_shown(*lag) : std::string{json::null}},
                          {"last_taken", last}});
  }
  return {"readers", text, "[" + list + "]"};
}

std::string live_state(const LiveReport& reader) {
  return "live, attached (pid " + std::to_string(reader.pid) + "), " +
         std::to_string(reader.missed) + " missed";
}

// The live readers attached, a line each, apart from the registered ones.
InfoLine live_readers_line(const std::vector<LiveReport>& readers) {
  if (readers.empty()) return {"live readers", "none attached", "[]"};
  std::string text = std::to_string(readers.size()) + " attached";
  std::string list;
  for (const LiveReport& reader : readers) {
    // A live reader with no name is described rather than shown as empty quotes.
    text += "\n  " +
            (reader.name.empty() ? std::string{"an unnamed live reader"}
                                 : "live reader '" + reader.name + "'") +
            ": pid " + std::to_string(reader.pid) + ", " + std::to_string(reader.taken) +
            " streams taken, " + std::to_string(reader.missed) + " missed";
    list += (list.empty() ? "" : ", ") +
            json::object({{"name", json::string(reader.name)},
                          {"pid", json::number(static_cast<std::uint64_t>(reader.pid))},
                          {"taken", json::number(reader.taken)},
                          {"missed", json::number(reader.missed)}});
  }
  return {"live readers", text, "[" + list + "]"};
}

class SharedMemory final : public Transport {
 public:
  // Attaching waits for nothing: there is nothing to give up, and the
  // network's options do not apply.
  std::unique_ptr<StreamSink> open_sink(std::string_view address,
                                        const OpenOptions& /*options*/) const override {
    const ChannelAddress parsed = parse_channel_address(address);
    // The capacity from the address is used only when the channel has to be made. An existing
    // channel keeps its own size, which tell_own_size reports.
    auto sink = std::make_unique<Sink>(parsed.path, parsed.capacity_to_make(), parsed.keeps);
    tell_own_size(sink->channel(), parsed);
    return sink;
  }

  std::unique_ptr<StreamSource> open_source(std::string_view address,
                                            const OpenOptions& options) const override {
    const ChannelAddress parsed = parse_channel_address(address);
    // The reader setting decides between a live reader, which never holds the sender back, and a
    // registered, keeping one.
    const ReaderChoice choice = parse_reader_setting(parsed.path, options.reader);
    if (choice.live) {
      auto source = std::make_unique<LiveSource>(
          parsed.path, parsed.capacity_to_make(), choice.name,
          choice.from_newest ? LiveRingReader::Start::newest : LiveRingReader::Start::oldest);
      tell_own_size(source->channel(), parsed);
      return source;
    }
    auto source = std::make_unique<Source>(parsed.path, parsed.capacity_to_make(), choice.name);
    tell_own_size(source->channel(), parsed);
    return source;
  }

  std::string create(std::string_view address) const override {
    const ChannelAddress parsed = parse_channel_address(address);
    // `create_channel` returns false when a file is already there, so creating never reuses or
    // overwrites an existing channel.
    if (!create_channel(parsed.path, parsed.capacity_to_make(), parsed.keeps)) {
      throw std::runtime_error(channel_message(parsed.path, "exists already; not making it"));
    }
    return parsed.path + " (" + size_shown(parsed.capacity_to_make()) + ")";
  }

  ChannelInfo inspect(std::string_view address) const override {
    // Only the path is used; a capacity or keep setting in the address does not affect inspection.
    const ChannelReport report = inspect_channel(parse_channel_address(address).path);
    const auto number = [](std::uint64_t n) { return std::to_string(n); };
    ChannelInfo info{{
        {"channel", report.path},
        {"capacity", number(report.capacity) + " bytes", json::number(report.capacity)},
        {"waiting",
         number(report.streams_waiting) + " streams, " + number(report.bytes_waiting) + " bytes",
         json::object({{"streams", json::number(report.streams_waiting)},
                       {"bytes", json::number(report.bytes_waiting)}})},
        {"write cursor", number(report.write_cursor), json::number(report.write_cursor)},
        {"sender", attachment_text(report.sender), attachment_json(report.sender)},
        newest_line(report.newest_time),
        // Checked again: the file may have been damaged since.
        description_line(report.description_counter, report.description),
        readers_line(report.readers, report.newest_time),
        live_readers_line(report.live_readers),
    }};
    // The keeps line appears only for channels that keep nothing, so that default channels show no
    // extra line.
    if (report.keeps_none) {
      info.lines.emplace_back("keeps", "none: its oldest streams make room (live readers only)",
                              json::string("none"));
    }
    info.counts.bytes_held = report.bytes_waiting;
    info.counts.bytes_bound = report.capacity;
    // One clock reading serves every reader's "last took" time, so all rows are measured against
    // the same moment.
    const std::uint64_t now = wall_clock_ns();
    for (const ReaderReport& reader : report.readers) {
      // What reached a reader is what it took and what still waits for it
      // (the stream in its hands is in both: a rate is off by one at most).
      info.counts.readers.push_back({reader.name, reader_state(reader, now),
                                     reader.taken + reader.behind, reader.taken, reader.behind,
                                     lag_seconds(reader, report.newest_time)});
    }
    for (const LiveReport& reader : report.live_readers) {
      // No keeping reader's name holds parentheses: a live row is told apart.
      info.counts.readers.push_back({reader.name.empty() ? "(live)" : reader.name + " (live)",
                                     live_state(reader), reader.taken + reader.missed, reader.taken,
                                     std::nullopt, std::nullopt});
    }
    return info;
  }

  std::string remove(std::string_view address, Removal how) const override {
    std::string path = parse_channel_address(address).path;
    // The kernel knows whether a sender or a reader is attached here: there
    // is nothing to force.
    if (how == Removal::forced) {
      throw std::runtime_error(
          channel_message(path, "--force is for network channels; not removing it"));
    }
    remove_channel(path);
    return path;
  }

  std::uint32_t set_description(std::string_view address, std::string_view json) const override {
    return describe_channel(parse_channel_address(address).path, json);
  }

  std::string remove_reader(std::string_view address, std::string_view name) const override {
    const std::string path = parse_channel_address(address).path;
    // The name is resolved exactly as when the reader attached, so it finds the same place; the
    // reply shows the name as given.
    shm::remove_reader(path, reader_name(path, name));
    return reader_shown(name) + " of " + path;
  }
};

}  // namespace

const Transport& transport() {
  // A function-local static is built once, on first use, and the language makes that start-up safe
  // across threads.
  static const SharedMemory shared_memory;
  return shared_memory;
}

}  // namespace telvane::shm
