/*
 * Maps each reader of a network channel to the names of its durable consumers on the channel's
 * stream, and maps those names back. It lists the registered readers from the server's consumers,
 * folding a reader's two slots into one entry. It picks the slowest reader and purges the stream
 * below that reader's floor. consumer_name and reader_of_consumer are inverses. registered_readers
 * feeds slowest_of, and free_taken chains the two before it purges.
 */
#include "readers.hpp"

#include <algorithm>

#include "../names.hpp"
#include "handles.hpp"

namespace telvane::nats {

namespace {

constexpr std::string_view kConsumerPrefix = "telvane-reader";
// An escaped name holds '_' only before two hex digits: this ending is
// never part of one.
constexpr std::string_view kSecondSlot = "_1";

// escape_name() undone; nullopt for text it never makes.
std::optional<std::string> unescape_name(std::string_view escaped) {
  std::string name;
  for (std::size_t at = 0; at < escaped.size(); ++at) {
    if (escaped[at] != '_') {
      name += escaped[at];
      continue;
    }
    // A '_' with fewer than two characters after it gives a shorter code, which matches neither
    // pair, so the text is rejected.
    const std::string_view code = escaped.substr(at + 1, 2);
    if (code == "5F") {
      name += '_';
    } else if (code == "2E") {
      name += '.';
    } else {
      return std::nullopt;
    }
    // Passes over the two code characters; the loop's own increment then moves past the last of
    // them.
    at += 2;
  }
  return name;
}

jsOptions options_waiting(std::chrono::milliseconds wait) {
  jsOptions options;
  jsOptions_Init(&options);
  options.Wait = wait.count();
  return options;
}

}  // namespace

std::string consumer_name(std::string_view reader, int slot) {
  std::string name{kConsumerPrefix};
  if (!reader.empty()) {
    name += '-';
    name += escape_name(reader);
  }
  // Any nonzero slot adds the same ending: consumer_name("x", 1) gives "telvane-reader-x_1", while
  // consumer_name("", 0) gives just "telvane-reader".
  if (slot != 0) name += kSecondSlot;
  return name;
}

std::optional<ConsumerOf> reader_of_consumer(std::string_view consumer) {
  if (consumer.substr(0, kConsumerPrefix.size()) != kConsumerPrefix) return std::nullopt;
  std::string_view rest = consumer.substr(kConsumerPrefix.size());
  ConsumerOf of;
  // The slot ending is stripped before the name is unescaped, because an escaped name never ends
  // in "_1".
  if (rest.size() >= kSecondSlot.size() &&
      rest.substr(rest.size() - kSecondSlot.size()) == kSecondSlot) {
    of.slot = 1;
    rest.remove_suffix(kSecondSlot.size());
  }
  if (!rest.empty()) {
    if (rest.front() != '-') return std::nullopt;
    const std::optional<std::string> name = unescape_name(rest.substr(1));
    // "telvane-reader-" alone unescapes to an empty name and is refused here, since the default
    // reader is spelled without the dash.
    if (!name || name->empty() || !is_valid_name(*name, kMostReaderNameBytes)) return std::nullopt;
    of.reader = *name;
  }
  // Only the one spelling this release makes is a reader's.
  if (consumer_name(of.reader, of.slot) != consumer) return std::nullopt;
  return of;
}

std::optional<std::vector<RegisteredReader>> registered_readers(const Connection& connection,
                                                                const Address& address,
                                                                std::chrono::milliseconds wait) {
  ConsumerInfoList list;
  jsErrCode code = static_cast<jsErrCode>(0);
  jsOptions options = options_waiting(wait);
  if (js_Consumers(out(list), connection.js(), address.stream().c_str(), &options, &code) !=
      NATS_OK) {
    return std::nullopt;
  }
  std::vector<RegisteredReader> readers;
  for (int i = 0; i < list->Count; ++i) {
    const jsConsumerInfo& info = *list->List[i];
    const std::optional<ConsumerOf> of =
        info.Name != nullptr ? reader_of_consumer(info.Name) : std::nullopt;
    if (!of) continue;
    const auto same = [&](const RegisteredReader& r) { return r.name == of->reader; };
    auto found = std::find_if(readers.begin(), readers.end(), same);
    // A new entry starts at floor 0 and time 0, so the max below takes the first slot's values as
    // they are.
    if (found == readers.end()) found = readers.insert(readers.end(), {of->reader, 0, 0});
    // Both slots are held only while a reader makes its consumer again; the
    // new one starts where the old one's floor was or later.
    found->floor = std::max(found->floor, info.AckFloor.Stream);
    found->last_taken_ns = std::max(found->last_taken_ns, info.AckFloor.Last);
  }
  // Sorted by name, the result does not depend on the order in which the server lists its
  // consumers.
  std::sort(readers.begin(), readers.end(),
            [](const RegisteredReader& a, const RegisteredReader& b) { return a.name < b.name; });
  return readers;
}

std::optional<RegisteredReader> slowest_of(const std::vector<RegisteredReader>& readers) {
  const auto slowest = std::min_element(
      readers.begin(), readers.end(),
      // Of readers equally far, the one that took nothing for longest.
      [](const RegisteredReader& a, const RegisteredReader& b) {
        // Equal floors fall back to the time: with floors 5 and 5 and times 100 and 200, the
        // reader at 100 counts as slowest.
        return a.floor != b.floor ? a.floor < b.floor : a.last_taken_ns < b.last_taken_ns;
      });
  if (slowest == readers.end()) return std::nullopt;
  return *slowest;
}

std::string Slowest::shown() const {
  // One reader alone is named as the channel's one reader always was.
  if (readers <= 1 && reader.name.empty()) return "the reader";
  return reader_shown(reader.name) + ", " + std::to_string(behind) +
         (behind == 1 ? " message behind" : " messages behind");
}

std::uint64_t Freed::floor_of(std::string_view name) const {
  for (const RegisteredReader& reader : readers) {
    if (reader.name == name) return reader.floor;
  }
  return 0;
}

std::optional<Freed> free_taken(const Connection& connection, const Address& address,
                                std::chrono::milliseconds wait) {
  const std::string stream = address.stream();
  StreamInfo info;
  jsErrCode code = static_cast<jsErrCode>(0);
  jsOptions options = options_waiting(wait);
  const natsStatus status =
      js_GetStreamInfo(out(info), connection.js(), stream.c_str(), &options, &code);
  // Only a limits-retention stream is purged here, so any other retention returns nullopt before
  // the readers are listed.
  if (status != NATS_OK || info->Config->Retention != js_LimitsPolicy) return std::nullopt;
  const std::optional<std::vector<RegisteredReader>> readers =
      registered_readers(connection, address, wait);
  const std::optional<RegisteredReader> slowest = readers ? slowest_of(*readers) : std::nullopt;
  if (!slowest) return std::nullopt;
  // Purging past the last message would move the stream's sequence on:
  // never further than it, whatever a floor says.
  const std::uint64_t last = info->State.LastSeq;
  // Purge.Sequence removes everything below it. With floor 3 and last 8 it is 4, so sequences up
  // to 3 go; a floor of 10 past last 8 is held to 9.
  const std::uint64_t below = std::min(slowest->floor, last) + 1;
  // Nothing is purged when the stream is empty or already begins at or after that sequence.
  if (below > info->State.FirstSeq && info->State.Msgs != 0) {
    options.Stream.Purge.Sequence = below;
    js_PurgeStream(connection.js(), stream.c_str(), &options, &code);
  }
  // Behind uses the same clamp: floor 3 and last 8 give 5 messages behind, and a floor past the
  // last gives 0.
  return Freed{{*slowest, last - std::min(slowest->floor, last), readers->size()}, *readers};
}

}  // namespace telvane::nats
