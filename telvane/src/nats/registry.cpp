#include "registry.hpp"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <stdexcept>

#include "../names.hpp"
#include "buckets.hpp"
#include "handles.hpp"
#include "lease.hpp"
#include "message.hpp"
#include "numbers.hpp"

namespace telvane::nats {

namespace {

constexpr const char* kKey = "readers";
// Writes that find the registry changed meanwhile, before one gives up.
constexpr int kWriteRounds = 20;

std::string registry_bucket(const Address& address) {
  return "TELVANE_" + address.escaped_name() + "_R";
}

// A JetStream context whose requests wait at most `wait` (0: as long as
// the connection's own).
JsContext context_waiting(const Connection& connection, std::chrono::milliseconds wait) {
  jsOptions options;
  jsOptions_Init(&options);
  if (wait.count() > 0) options.Wait = wait.count();
  jsCtx* made = nullptr;
  if (natsConnection_JetStream(&made, connection.get(), &options) != NATS_OK) return nullptr;
  return JsContext{made};
}

// escape_name() undone; nullopt for text it never makes.
std::optional<std::string> unescape_name(std::string_view escaped) {
  std::string name;
  for (std::size_t at = 0; at < escaped.size(); ++at) {
    if (escaped[at] != '_') {
      name += escaped[at];
      continue;
    }
    const std::string_view code = escaped.substr(at + 1, 2);
    if (code == "5F") {
      name += '_';
    } else if (code == "2E") {
      name += '.';
    } else {
      return std::nullopt;
    }
    at += 2;
  }
  return name;
}

// "name=ESCAPED floor=N stream=HEX at=NS" -> a reader; nullopt otherwise.
std::optional<RegisteredReader> parse_line(std::string_view line) {
  constexpr std::string_view kFields[] = {"name=", "floor=", "stream=", "at="};
  std::string_view words[4];
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t end = i == 3 ? line.size() : line.find(' ');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view word = line.substr(0, end);
    if (word.substr(0, kFields[i].size()) != kFields[i]) return std::nullopt;
    words[i] = word.substr(kFields[i].size());
    line.remove_prefix(i == 3 ? line.size() : end + 1);
  }
  const std::optional<std::string> name = unescape_name(words[0]);
  const auto floor = parse_number<std::uint64_t>(words[1]);
  const auto stream = parse_number<std::uint64_t>(words[2], 16);
  const auto at = parse_number<std::int64_t>(words[3]);
  if (!name || !is_valid_name(*name, kMostReaderNameBytes) || escape_name(*name) != words[0] ||
      !floor || !stream || !at || *at < 0) {
    return std::nullopt;
  }
  return RegisteredReader{*name, *floor, *stream, *at};
}

// Writes readers over the registry's revision (0: none yet); true when
// written, false when another wrote meanwhile; throws nothing.
enum class Written { yes, raced, failed };
Written write_readers(kvStore* bucket, const Readers& readers, std::uint64_t revision) {
  const std::string value = format_readers(readers);
  std::uint64_t written = 0;
  const natsStatus status =
      revision == 0
          ? kvStore_Create(&written, bucket, kKey, value.data(), static_cast<int>(value.size()))
          : kvStore_Update(&written, bucket, kKey, value.data(), static_cast<int>(value.size()),
                           revision);
  if (status == NATS_OK) return Written::yes;
  return revision_moved(status) ? Written::raced : Written::failed;
}

// The readers and the revision they were read at (0: no registry key).
struct Read {
  Readers readers;
  std::uint64_t revision = 0;
};
std::optional<Read> read_key(kvStore* bucket, RegistryFault* fault) {
  KvEntry entry;
  const natsStatus status = kvStore_Get(out(entry), bucket, kKey);
  if (status == NATS_NOT_FOUND) return Read{};
  if (status != NATS_OK) return std::nullopt;
  const std::optional<Readers> readers = parse_readers(entry_value(entry.get()));
  if (!readers) {
    if (fault != nullptr) *fault = RegistryFault::damaged;
    return std::nullopt;
  }
  return Read{*readers, kvEntry_Revision(entry.get())};
}

// The registry's bucket: made when missing, waiting as long as the server
// does not answer (a wait of 0), or with one bounded request each.
KvStore registry_of(Connection& connection, const Address& address, jsCtx* bounded,
                    std::chrono::milliseconds wait) {
  const std::string name = registry_bucket(address);
  if (wait.count() == 0) {
    return open_bucket(connection, name, std::chrono::seconds{0}, address.replicas);
  }
  // Deleted under the readers, it is made again, and each writes its line
  // anew; no answer: nullptr.
  natsStatus status = NATS_OK;
  return open_bucket_once(bounded, name, std::chrono::seconds{0}, address.replicas, status);
}

}  // namespace

std::string consumer_name(std::string_view reader) {
  std::string name{"telvane-reader"};
  if (!reader.empty()) {
    name += '-';
    name += escape_name(reader);
  }
  return name;
}

std::string format_readers(const Readers& readers) {
  std::string text;
  for (const RegisteredReader& reader : readers) {
    char stream[17];
    std::snprintf(stream, sizeof stream, "%016" PRIx64, reader.stream);
    text += "name=" + escape_name(reader.name) + " floor=" + std::to_string(reader.floor) +
            " stream=" + stream + " at=" + std::to_string(reader.taken_ns) + "\n";
  }
  return text;
}

std::optional<Readers> parse_readers(std::string_view text) {
  Readers readers;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // every line ends
    const std::optional<RegisteredReader> reader = parse_line(text.substr(0, end));
    text.remove_prefix(end + 1);
    const bool again = reader && std::any_of(readers.begin(), readers.end(),
                                             [&](const auto& r) { return r.name == reader->name; });
    if (!reader || again || readers.size() == kMostReaders) return std::nullopt;
    readers.push_back(*reader);
  }
  return readers;
}

std::optional<Readers> read_readers(const Connection& connection, const Address& address,
                                    std::chrono::milliseconds wait) {
  const JsContext js = context_waiting(connection, wait);
  if (js == nullptr) return std::nullopt;
  natsStatus status = NATS_OK;
  const KvStore bucket = find_bucket(js.get(), registry_bucket(address), &status);
  if (status == NATS_NOT_FOUND) return Readers{};
  if (status != NATS_OK) return std::nullopt;
  const std::optional<Read> read = read_key(bucket.get(), nullptr);
  if (!read) return std::nullopt;
  return read->readers;
}

std::optional<Readers> change_readers(Connection& connection, const Address& address,
                                      const std::function<bool(Readers&)>& change,
                                      std::chrono::milliseconds wait, RegistryFault* fault) {
  if (fault != nullptr) *fault = RegistryFault::unanswered;
  const JsContext js = context_waiting(connection, wait);
  if (js == nullptr) return std::nullopt;
  const KvStore bucket = registry_of(connection, address, js.get(), wait);
  if (bucket == nullptr) return std::nullopt;
  for (int round = 0; round < kWriteRounds; ++round) {
    std::optional<Read> read = read_key(bucket.get(), fault);
    if (!read) return std::nullopt;
    if (!change(read->readers)) return read->readers;
    switch (write_readers(bucket.get(), read->readers, read->revision)) {
      case Written::yes:
        return read->readers;
      case Written::raced:
        continue;
      case Written::failed:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

void remove_registry(const Connection& connection, const Address& address) {
  const natsStatus status = js_DeleteKeyValue(connection.js(), registry_bucket(address).c_str());
  if (status != NATS_OK && status != NATS_NOT_FOUND) {
    throw std::runtime_error(
        connection.message("cannot remove its registry of readers: " + describe(status)));
  }
}

std::uint64_t floor_in(const RegisteredReader& reader, std::uint64_t stream) {
  return reader.stream == stream ? reader.floor : 0;
}

std::string Slowest::shown() const {
  if (past_end) return reader_shown(reader.name) + ", placed past the stream's end";
  // One reader alone is named as the channel's one reader always was.
  if (readers <= 1 && reader.name.empty()) return "the reader";
  return reader_shown(reader.name) + ", " + std::to_string(behind) +
         (behind == 1 ? " message behind" : " messages behind");
}

std::optional<Slowest> slowest_of(const Readers& readers, std::uint64_t stream,
                                  std::uint64_t last_sequence) {
  const auto slowest = std::min_element(readers.begin(), readers.end(),
                                        [&](const RegisteredReader& a, const RegisteredReader& b) {
                                          const std::uint64_t fa = floor_in(a, stream);
                                          const std::uint64_t fb = floor_in(b, stream);
                                          return fa != fb ? fa < fb : a.taken_ns < b.taken_ns;
                                        });
  if (slowest == readers.end()) return std::nullopt;
  const std::uint64_t floor = std::min(floor_in(*slowest, stream), last_sequence);
  return Slowest{*slowest, last_sequence - floor, readers.size()};
}

bool note_own_floor(Readers& registered, const OwnFloor& own, std::uint64_t identity,
                    std::int64_t now) {
  const auto mine = std::find_if(registered.begin(), registered.end(),
                                 [&](const RegisteredReader& r) { return r.name == own.reader; });
  // Its time says when it last took a stream, not when its line came to
  // name the stream it counts in; an early line's time says when it was
  // placed.
  const bool took_one = own.floor > 0;
  const bool early = mine == registered.end() || mine->stream == 0;
  const std::int64_t taken = took_one ? now : early ? 0 : mine->taken_ns;
  const RegisteredReader noted{std::string{own.reader}, own.floor, identity, taken};
  if (mine == registered.end()) {
    // Its line went while it read (its bucket deleted, or removed while it
    // could not reach the server): it reads on, so it is registered again.
    if (registered.size() >= kMostReaders) return false;
    registered.push_back(noted);
    return true;
  }
  const bool moves = own.lowers ? mine->floor != own.floor : mine->floor < own.floor;
  if (mine->stream == identity && !moves) return false;
  *mine = noted;
  return true;
}

Placement place_reader(Readers& readers, const RegisteredReader& line) {
  const auto mine = std::find_if(readers.begin(), readers.end(),
                                 [&](const RegisteredReader& r) { return r.name == line.name; });
  if (mine != readers.end() && mine->stream == line.stream) {
    return {Placement::Kind::kept, mine->floor, readers.size()};
  }
  if (mine != readers.end()) {
    *mine = line;  // its floor counted in another stream of this name
  } else if (readers.size() >= kMostReaders) {
    return {Placement::Kind::refused, 0, readers.size()};
  } else {
    readers.push_back(line);
  }
  return {Placement::Kind::written, line.floor, readers.size()};
}

bool place_early(Readers& readers, const std::string& name, std::int64_t now) {
  const auto mine = std::find_if(readers.begin(), readers.end(),
                                 [&](const RegisteredReader& r) { return r.name == name; });
  if (mine != readers.end()) {
    if (mine->stream != 0) return false;
    mine->taken_ns = now;
    return true;
  }
  if (readers.size() >= kMostReaders) return false;
  readers.push_back({name, 0, 0, now});  // stream 0: early
  return true;
}

PurgePlan plan_purge(const Readers& readers, const StreamSpan& stream, std::int64_t now) {
  constexpr std::int64_t kHoldsNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kEarlyLineHolds).count();
  Readers holding;
  std::copy_if(readers.begin(), readers.end(), std::back_inserter(holding),
               [&](const RegisteredReader& r) {
                 return r.stream != 0 || r.taken_ns == 0 || now - r.taken_ns < kHoldsNs;
               });
  PurgePlan plan;
  plan.slowest = slowest_of(holding, stream.identity, stream.last);
  if (!plan.slowest) return plan;
  // A floor past the last message was counted in messages the server lost
  // since: what it stored below that floor afterwards is new to its reader.
  // Nothing is purged while it lies there; its reader, seeing the loss,
  // starts over below the end and lowers it.
  const auto past = std::find_if(holding.begin(), holding.end(), [&](const RegisteredReader& r) {
    return floor_in(r, stream.identity) > stream.last;
  });
  if (past != holding.end()) {
    plan.slowest = Slowest{*past, 0, holding.size(), true};
    return plan;
  }
  if (stream.empty) return plan;
  const std::uint64_t below = stream.last - plan.slowest->behind + 1;
  if (below > stream.first) plan.below = below;
  return plan;
}

Freed free_taken(Connection& connection, const Address& address, std::optional<OwnFloor> own,
                 std::chrono::milliseconds wait) {
  const JsContext js = context_waiting(connection, wait);
  if (js == nullptr) return {};
  const StreamAnswer answer = ask_stream(js.get(), address);
  if (answer.status != NATS_OK) return {};
  const jsStreamInfo& info = *answer.info;
  if (info.Config->Retention != js_LimitsPolicy) return {Freeing::work_queue, {}};
  const StreamSpan stream{stream_identity(info), info.State.FirstSeq, info.State.LastSeq,
                          info.State.Msgs == 0};
  std::optional<Readers> readers;
  // A floor counted in another stream of this name says nothing of this one.
  if (own && own->stream == stream.identity) {
    // Never a wait of 0 here: only a reader tells its own floor, bounded.
    readers = change_readers(
        connection, address,
        [&](Readers& registered) {
          return note_own_floor(registered, *own, stream.identity, now_ns());
        },
        wait.count() > 0 ? wait : std::chrono::milliseconds{5000});
  } else {
    readers = read_readers(connection, address, wait);
  }
  if (!readers) return {};
  const PurgePlan plan = plan_purge(*readers, stream, now_ns());
  if (!plan.slowest) return {Freeing::no_reader, {}};
  if (plan.below != 0) {
    jsOptions options;
    jsOptions_Init(&options);
    options.Stream.Purge.Sequence = plan.below;
    js_PurgeStream(js.get(), address.stream().c_str(), &options, nullptr);
  }
  return {Freeing::done, *plan.slowest};
}

std::uint64_t kept_window(std::uint64_t messages, std::uint64_t bytes, std::uint64_t bound) {
  const std::uint64_t mean = messages == 0 ? 0 : bytes / messages;
  if (mean == 0) return messages;
  return std::min(messages, bound / 2 / mean);
}

bool free_window(const Connection& connection, const Address& address,
                 std::chrono::milliseconds wait) {
  const JsContext js = context_waiting(connection, wait);
  if (js == nullptr) return false;
  const StreamAnswer answer = ask_stream(js.get(), address);
  if (answer.status != NATS_OK) return false;
  const jsStreamInfo& info = *answer.info;
  const std::uint64_t kept = kept_window(info.State.Msgs, info.State.Bytes,
                                         static_cast<std::uint64_t>(info.Config->MaxBytes));
  if (kept >= info.State.Msgs) return true;
  // Keeping the newest N is the same purge however often it is asked.
  jsOptions options;
  jsOptions_Init(&options);
  options.Stream.Purge.Keep = kept;
  return js_PurgeStream(js.get(), address.stream().c_str(), &options, nullptr) == NATS_OK;
}

}  // namespace telvane::nats
