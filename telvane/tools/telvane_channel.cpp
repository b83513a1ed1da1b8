// telvane-channel: shows what is in a channel, and removes one.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "names.hpp"
#include "platform/descriptors.hpp"
#include "platform/process.hpp"
#include "seam.hpp"
#include "watch.hpp"

#if defined(TELVANE_WITH_HDF5)
#include "record.hpp"
#include "recorded_channel.hpp"
#include "replay.hpp"
#endif

namespace {

// The usage text, printed to stdout for --help and to stderr with status 2 on every usage error.
constexpr const char* kHelp =
    "Usage: telvane-channel create NAME [--size SIZE] [--no-keeping-reader]\n"
    "       telvane-channel info [--json] [NAME]\n"
    "       telvane-channel remove [--force] [NAME]\n"
    "       telvane-channel remove-reader NAME READER\n"
    "       telvane-channel describe NAME FILE.json\n"
    "       telvane-channel record NAME [NAME ...] FILE.h5 [--reader READER]\n"
    "       telvane-channel replay FILE.h5 NAME [--as-recorded | --rate N | --fast]\n"
    "                              [--channel RECORDED]\n"
    "       telvane-channel watch [NAME]\n"
    "\n"
    "  create  makes the shared-memory channel NAME ahead of its programs,\n"
    "          with a ring of SIZE bytes (or 64M, 1G: K, M and G count 1024s;\n"
    "          rounded up to a power of two, from 1M to 1G; 16M unless given),\n"
    "          as NAME?size=SIZE would when its first program makes it. The\n"
    "          channel keeps its size; refused when it exists already. With\n"
    "          --no-keeping-reader (NAME?keep=none) it keeps no streams for\n"
    "          readers: its oldest streams make room for new ones, so that its\n"
    "          sender never waits, and only live readers read it.\n"
    "  info    prints the channel's path, its capacity, the bytes and streams\n"
    "          waiting for its readers (those a reader holds included), the\n"
    "          write cursor, whether a sender is attached (with its process\n"
    "          id), and every registered reader: attached or not (with its\n"
    "          process id; one that is not, with when it last took a stream),\n"
    "          the streams it took and how many it is behind; then every live\n"
    "          reader attached, with its process id and the streams it took\n"
    "          and missed. With --json, the\n"
    "          same facts as one JSON object on one line, numbers as numbers,\n"
    "          for scripts: keys as the labels, with '_' for ' '\n"
    "          (\"write_cursor\"), a reader's last_taken in seconds since the\n"
    "          epoch (null for never).\n"
    "  remove  removes the channel file; refused while a sender or a reader\n"
    "          is attached, and for a file that is not a sound channel.\n"
    "          For a network channel: the stream on the server, its reader's\n"
    "          consumer, the sender's and reader's places, and this machine's\n"
    "          outbox and reader state; refused while a sender or a reader\n"
    "          holds its place, or while the outbox holds streams the server\n"
    "          has not stored. --force removes it anyway and says what it\n"
    "          discarded.\n"
    "  remove-reader\n"
    "          drops the registered reader READER (what its TELVANE_READER\n"
    "          says; \"\" for the default reader) from the channel, in shared\n"
    "          memory or on the network; refused while it is attached. The\n"
    "          streams only it was waiting for are freed, and a sender\n"
    "          waiting for it goes on.\n"
    "  record  a keeping reader (READER, 'recorder' unless given) on each\n"
    "          channel named that writes every stream to the HDF5 file FILE.h5,\n"
    "          one group per channel, each stream taken from its channel only\n"
    "          once it is in the file, until Ctrl-C or SIGTERM. Started again on\n"
    "          the same file, it goes on after the last stream the file holds of\n"
    "          each; a file a killed recorder left is repaired with h5clear, and\n"
    "          it says so. A progress line on a terminal totals all channels.\n"
    "  replay  sends the streams recorded in FILE.h5 again into NAME (ids,\n"
    "          values, texts; new times), paced as recorded (the default), N a\n"
    "          second, or as fast as the channel takes them, and describes NAME\n"
    "          as replayed from FILE.h5 with its first recorded time. A file\n"
    "          of several channels replays the one --channel names: its group\n"
    "          in the file, or an address of the channel recorded.\n"
    "  describe\n"
    "          makes the JSON in FILE.json (one value, at most 4096 bytes) the\n"
    "          shared-memory channel's description: streams sent from now on\n"
    "          refer to it, readers get it, info shows it. A channel keeps its\n"
    "          last 4; a fifth is refused while streams kept refer to the one\n"
    "          it would replace.\n"
    "  watch   draws the channel again every second until interrupted (Ctrl-C\n"
    "          or SIGTERM, which end it with status 0 and the cursor shown):\n"
    "          its sender, a bar of how full it is, and for each reader the\n"
    "          streams per second that reached it (in) and that it took (out),\n"
    "          from two inspections a second apart, how many wait for it, and\n"
    "          its state as info words it. Like info it attaches to nothing and\n"
    "          holds no one back. A network channel's readers are counted in\n"
    "          messages of one or more streams; each picture costs the server\n"
    "          what info does.\n"
    "          When standard output is not a terminal, each second's picture\n"
    "          is printed after the last as plain lines ending in an empty\n"
    "          line, for scripts. A channel that is missing, or goes away\n"
    "          while watched, ends it with one line and status 1.\n"
    "\n"
    "NAME is what TELVANE_CHANNEL would say: a bare name for a per-user channel\n"
    "in /dev/shm, a path with a '/', or a network address (nats://... or\n"
    "tls://...), whose info shows the streams on the server, its bound and\n"
    "replicas, the outbox on this machine, and who holds the sender's and the\n"
    "reader's places (host and process). Without NAME, the channel that TELVANE_CHANNEL selects "
    "for\n"
    "the programs (the default channel when unset).\n"
    "\n"
    "Exit status: 0 on success, 1 when the channel is missing, refused or\n"
    "attached, 2 on a usage error.\n";

// The name rule quoted in both refusals of arguments_sound().
constexpr const char* kNameRule = "letters, digits, '.', '_' or '-', not starting with '.'";

// Whether the channel and reader names given as arguments are sound, said
// in one line when not: the library would blame TELVANE_CHANNEL or
// TELVANE_READER, which the user did not set.
bool arguments_sound(std::string_view address, const char* reader = nullptr) {
  // Only the part before '?' is checked, so options such as ?size=64M never make a name invalid;
  // with no '?' find gives npos and the whole address is taken. A network address or a path
  // setting passes unchecked.
  const std::string_view name = address.substr(0, address.find('?'));
  // A path as the library takes one: with a slash, and on Windows a
  // backslash or a drive letter too.
  if (!telvane::is_network_address(address) && !telvane::is_path_setting(name) &&
      !telvane::is_valid_name(name, telvane::kMaxChannelNameBytes)) {
    // Names the argument with its options cut off, as the part at fault.
    std::fprintf(stderr,
                 "telvane: channel argument \"%s\" is not a valid name: use up to 128 %s, or a "
                 "path with a '/'\n",
                 std::string{name}.c_str(), kNameRule);
    return false;
  }
  // The reader is checked only when given: record and remove-reader pass one, every other command
  // none.
  if (reader != nullptr && !telvane::is_valid_name(reader, telvane::kMaxReaderNameBytes)) {
    std::fprintf(stderr, "telvane: reader argument \"%s\" is not a valid name: use up to 32 %s\n",
                 reader, kNameRule);
    return false;
  }
  return true;
}

// Takes the standard descriptors, so that no channel lands on one that is
// closed; says why not in one line.
bool standard_descriptors_held() {
  // Runs before anything else in main(); failing it ends the program with status 1 before any
  // argument is read.
  try {
    telvane::occupy_standard_descriptors();
    return true;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return false;
  }
}

#if defined(TELVANE_WITH_HDF5)
// The channel an address reaches; one that does not parse stands for
// itself here, and is refused with its own line when it is opened.
std::string channel_named(const std::string& address) {
  // An address channel_reached() cannot parse falls back to its secret-free text, so such
  // addresses compare by that text alone.
  try {
    return telvane::record::channel_reached(address);
  } catch (const std::exception&) {
    return telvane::without_secret(address);
  }
}

// Whether every channel is named once: two names of one channel (one
// address, perhaps with another user or secret or other options) would
// record it twice.
bool named_once(const std::vector<std::string>& addresses) {
  // Compares each pair once, j before i, and names the later argument of the first repeated pair:
  // for a b a it reports the third.
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (channel_named(addresses[i]) == channel_named(addresses[j])) {
        std::fprintf(stderr,
                     "telvane: channel argument \"%s\" is given twice; each channel is recorded "
                     "once\n",
                     telvane::without_secret(addresses[i]).c_str());
        return false;
      }
    }
  }
  return true;
}
#endif

// "record NAME [NAME ...] FILE.h5 [--reader READER]".
int record(int argc, char** argv) {
  // argv[2] to argv[end-2] are channels and argv[end-1] the file: record a b out.h5 --reader r
  // gives argc 7, end 5, channels a and b, file out.h5.
  std::string reader = "recorder";
  int end = argc;  // past the file's argument
  // --reader is taken only as the last two arguments and only with argc of at least 6, which
  // leaves room for one channel and the file; anywhere else it counts as a channel or the file.
  if (argc >= 6 && std::strcmp(argv[argc - 2], "--reader") == 0) {
    reader = argv[argc - 1];
    end = argc - 2;
  }
  // Fewer than one channel plus the file is a usage error: record out.h5 gives end 3.
  if (end < 4) {
    std::fputs(kHelp, stderr);
    return 2;
  }
  const std::vector<std::string> addresses(argv + 2, argv + end - 1);
  // The reader is checked along with each channel, so an invalid reader is refused at the first
  // channel.
  for (const std::string& address : addresses) {
    if (!arguments_sound(address, reader.c_str())) return 2;
  }
#if defined(TELVANE_WITH_HDF5)
  // Two spellings of one channel are refused before the file is opened or any reader registered.
  if (!named_once(addresses)) return 2;
  return telvane::record::run(addresses, argv[end - 1], reader);
#else
  std::fputs("telvane: this telvane-channel was built without HDF5; it cannot record\n", stderr);
  return 1;
#endif
}

// "replay FILE.h5 NAME [--as-recorded | --rate N | --fast] [--channel RECORDED]".
int replay(int argc, char** argv) {
#if defined(TELVANE_WITH_HDF5)
  telvane::replay::Pace pace;
  std::string channel;
  // argv[2] is the recording and argv[3] the channel to send into; options start at argv[4].
  bool sound = argc >= 4;
  bool paced = false;  // one pace at most
  for (int i = 4; sound && i < argc; ++i) {
    const std::string_view option = argv[i];
    // --channel is taken once and with a non-empty value; a second one, or an empty value, falls
    // through to the pace handling below, where it is no pace and so a usage error.
    if (option == "--channel" && i + 1 < argc && channel.empty() && argv[i + 1][0] != '\0') {
      channel = argv[++i];
      continue;
    }
    // The first pace option sets paced; any later one makes sound false, so --fast --rate 5 is
    // refused.
    sound = !paced;
    paced = true;
    if (option == "--fast") {
      pace.kind = telvane::replay::Pace::Kind::fast;
    } else if (option == "--rate" && i + 1 < argc) {
      char* end = nullptr;
      pace.rate = std::strtod(argv[++i], &end);
      pace.kind = telvane::replay::Pace::Kind::rate;
      // The rate must parse whole and lie in (0, 1e9]: --rate 2.5 gives 2.5 streams a second,
      // while --rate 2x or --rate 0 is refused.
      sound = sound && end != argv[i] && *end == '\0' && pace.rate > 0 && pace.rate <= 1e9;
    } else {
      // Any other word, --rate with nothing after it included, is refused unless it is
      // --as-recorded, which keeps the default pace.
      sound = sound && option == "--as-recorded";
    }
  }
  if (!sound) {
    std::fputs(kHelp, stderr);
    return 2;
  }
  // Only the destination is checked as a channel name; the --channel value is matched inside the
  // file by replay::run().
  if (!arguments_sound(argv[3])) return 2;
  return telvane::replay::run(argv[2], argv[3], pace, channel);
#else
  (void)argc;
  (void)argv;
  std::fputs("telvane: this telvane-channel was built without HDF5; it cannot replay\n", stderr);
  return 1;
#endif
}

// "describe NAME FILE.json": the file's text as the channel's description.
int describe(int argc, char** argv) {
  if (argc != 4) {
    std::fputs(kHelp, stderr);
    return 2;
  }
  if (!arguments_sound(argv[2])) return 2;
  try {
    // A file that cannot be opened leaves the stream failed without eof, and is told as unreadable
    // below.
    std::ifstream file{argv[3], std::ios::binary};
    // One byte past the most a description holds is enough to refuse it.
    std::string text(telvane::kMaxDescriptionBytes + 1, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer is expected: its read sets eof along with fail, which is
    // accepted; only bad, or fail without eof, is an error.
    if (file.bad() || (!file && !file.eof())) {
      std::fprintf(stderr, "telvane: cannot read %s: %s\n", argv[3], std::strerror(errno));
      return 1;
    }
    // Keeps only the bytes read: a file longer than any description keeps kMaxDescriptionBytes + 1
    // of them.
    text.resize(static_cast<std::size_t>(file.gcount()));
    // The transport returns the counter of the new description, which the message reports.
    const std::uint32_t counter = telvane::transport_for(argv[2]).set_description(argv[2], text);
    std::printf("described %s (description %u)\n", argv[2], counter);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}

// "create NAME [--size SIZE] [--no-keeping-reader]": each becomes an
// option of the address.
int create(int argc, char** argv) {
  if (argc < 3) {
    std::fputs(kHelp, stderr);
    return 2;
  }
  std::string address = argv[2];
  // The bare name is checked before any option is appended to it.
  if (!arguments_sound(address)) return 2;
  for (int i = 3; i < argc; ++i) {
    std::string option;
    // --size needs a value after it; a trailing --size falls to the usage error.
    if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
      option = std::string{"size="} + argv[++i];
    } else if (std::strcmp(argv[i], "--no-keeping-reader") == 0) {
      option = "keep=none";
    } else {
      std::fputs(kHelp, stderr);
      return 2;
    }
    // Options join with '?' first and '&' after: create foo --size 64M --no-keeping-reader makes
    // foo?size=64M&keep=none, and a name already holding '?' gets '&'.
    address += (address.find('?') == std::string::npos ? "?" : "&") + option;
  }
  try {
    std::printf("made %s\n", telvane::transport_for(address).create(address).c_str());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // First of all, so that no channel lands on a closed one and every line,
  // usage and refusals too, ends as on Linux.
  if (!standard_descriptors_held()) return 1;
  // Help is recognized only as the sole argument.
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  // Each subcommand reads argv whole, its own words starting at argv[2].
  if (argc >= 2 && std::strcmp(argv[1], "create") == 0) return create(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "describe") == 0) return describe(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "record") == 0) return record(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "replay") == 0) return replay(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "remove-reader") == 0) {
    // Exactly NAME and READER, both checked as names before the transport is asked.
    if (argc != 4) {
      std::fputs(kHelp, stderr);
      return 2;
    }
    if (!arguments_sound(argv[2], argv[3])) return 2;
    try {
      std::printf("removed %s\n",
                  telvane::transport_for(argv[2]).remove_reader(argv[2], argv[3]).c_str());
      return 0;
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s\n", error.what());
      return 1;
    }
  }
  if (argc >= 2 && std::strcmp(argv[1], "watch") == 0) {
    // NAME is optional; without it the address comes from the environment and is not checked by
    // arguments_sound().
    if (argc > 3) {
      std::fputs(kHelp, stderr);
      return 2;
    }
    if (argc == 3 && !arguments_sound(argv[2])) return 2;
    return telvane::watch::run(argc == 3 ? argv[2] : telvane::address_from_environment());
  }
  const bool info = argc >= 2 && std::strcmp(argv[1], "info") == 0;
  const bool remove = argc >= 2 && std::strcmp(argv[1], "remove") == 0;
  // --force and --json count only right after their own subcommand, and each moves the name one
  // place on.
  const bool force = remove && argc >= 3 && std::strcmp(argv[2], "--force") == 0;
  const bool as_json = info && argc >= 3 && std::strcmp(argv[2], "--json") == 0;
  // info --json foo has argc 4 and name_at 3, so foo is the name; info foo --json has name_at 2
  // and argc above 3, a usage error.
  const int name_at = force || as_json ? 3 : 2;
  // Anything neither info nor remove, and any extra argument, ends as usage with status 2.
  if ((!info && !remove) || argc > name_at + 1) {
    std::fputs(kHelp, stderr);
    return 2;
  }
  try {
    // Without NAME the environment's address is used, and, as with watch, it is not checked by
    // arguments_sound().
    const bool given = argc == name_at + 1;
    const std::string address = given ? argv[name_at] : telvane::address_from_environment();
    if (given && !arguments_sound(address)) return 2;
    const telvane::Transport& transport = telvane::transport_for(address);
    if (remove) {
      const auto how =
          force ? telvane::Transport::Removal::forced : telvane::Transport::Removal::careful;
      std::printf("removed %s\n", transport.remove(address, how).c_str());
      return 0;
    }
    const telvane::ChannelInfo info = transport.inspect(address);
    if (as_json) {
      std::printf("%s\n", info.json().c_str());
      return 0;
    }
    // Pads every label with its colon to the longest label plus one: labels path and write cursor
    // give a 13-wide column, so the values line up.
    std::size_t width = 0;
    for (const telvane::InfoLine& line : info.lines) width = std::max(width, line.label.size());
    for (const telvane::InfoLine& line : info.lines) {
      const std::string head = line.label + ":";
      std::printf("%-*s %s\n", static_cast<int>(width + 1), head.c_str(), line.text.c_str());
    }
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
