// telvane-channel: inspecting and removing channels from outside.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recorded_overlap.hpp"
#include "seam.hpp"
#include "shm/channel_file.hpp"
#include "shm/ends.hpp"
#include "shm/inspect.hpp"
#include "support/process.hpp"
#include "support/scratch_dir.hpp"
#include "wall_clock.hpp"
#include "watch.hpp"

namespace {

using telvane::shm::ChannelFile;
using telvane::shm::Role;
using telvane::testing::ScratchDir;
using namespace std::chrono_literals;

// Puts CHANNEL_TOOL in front of the arguments, so the vector becomes the whole command line, and
// runs it with the given environment; an empty environment adds no variables, and the tests use
// that to show the tool taking NAME from its argument.
telvane::testing::Outcome tool(std::vector<std::string> arguments,
                               const telvane::testing::Environment& environment = {}) {
  arguments.insert(arguments.begin(), CHANNEL_TOOL);
  return telvane::testing::run(arguments, environment, "");
}

// Uses lstat rather than stat so a symbolic link counts as present whatever it points to; the
// hostile-channel test relies on this to check that the link itself was left alone.
bool exists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// Three streams are written and the reader takes one with next(), yet the report still counts all
// three as waiting and behind, because a stream in the reader's hands stays in the channel.
TEST(ChannelTool, InfoShowsWhatWaitsAndWhoIsAttached) {
  ScratchDir dir;
  const std::string path = dir.file("busy");
  telvane::shm::Sink writer{path, 4096};
  const double values[10] = {};
  for (int i = 0; i < 3; ++i) writer.write({i, "today", 0.1, values});
  telvane::shm::Source reader{path};
  reader.next();  // in the reader's hands: still in the channel

  // Sender and reader are both attached from this process, so each "attached (pid ...)" line shows
  // the test's own pid.
  const auto outcome = tool({"info", path});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  const std::string pid = std::to_string(::getpid());
  // The newest stream's time, and the reader behind from its oldest.
  const telvane::shm::ChannelReport report = telvane::shm::inspect_channel(path);
  const auto newest = static_cast<std::uint64_t>(report.newest_time);
  // The time shown is the wall time plus the nanoseconds padded to nine digits, so 5 ns past the
  // second reads ".000000005".
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%09llu",
                static_cast<unsigned long long>(newest % 1'000'000'000));
  // The lag is nanoseconds between the newest stream and the reader's oldest, shown in seconds to
  // three places, so 1,500,000,000 ns prints "1.500".
  char lag[32];
  std::snprintf(lag, sizeof lag, "%.3f",
                static_cast<double>(report.newest_time - report.readers.at(0).oldest_time) / 1e9);
  EXPECT_EQ(outcome.out, "channel:      " + path +
                             "\n"
                             "capacity:     4096 bytes\n"
                             "waiting:      3 streams, 408 bytes\n"
                             "write cursor: 408\n"
                             "sender:       attached (pid " +
                             pid +
                             ")\n"
                             "newest:       sent at " +
                             telvane::wall_time_shown(newest, telvane::wall_clock_ns()) + fraction +
                             "\n"
                             "description:  none\n"
                             "readers:      1 registered\n"
                             "  the default reader: attached (pid " +
                             pid + "), 0 streams taken, 3 behind (" + lag +
                             " s)\n"
                             "live readers: none attached\n");
}

// The same facts for scripts: one JSON object, numbers as numbers, a path
// that needs escaping escaped.
TEST(ChannelTool, InfoJsonGivesTheSameFactsAsOneObject) {
  ScratchDir dir;
  // The quote in the name checks that the JSON output escapes the path.
  const std::string path = dir.file("quote\"d");
  telvane::shm::Sink writer{path, 4096};
  const double values[10] = {};
  for (int i = 0; i < 3; ++i) writer.write({i, "today", 0.1, values});
  const auto outcome = tool({"info", "--json", path});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  const std::string pid = std::to_string(::getpid());
  std::string escaped = path;
  // The path holds exactly one quote; it becomes backslash-quote, as in a JSON string.
  escaped.replace(escaped.find('"'), 1, "\\\"");
  const std::int64_t newest = telvane::shm::inspect_channel(path).newest_time;
  // No reader was opened here, so "readers" is an empty array, while the text test above lists one
  // registered reader.
  EXPECT_EQ(outcome.out, "{\"channel\": \"" + escaped +
                             "\", \"capacity\": 4096, \"waiting\": {\"streams\": 3, \"bytes\": "
                             "408}, \"write_cursor\": 408, \"sender\": "
                             "{\"attached\": true, \"pid\": " +
                             pid + "}, \"newest\": " + std::to_string(newest) +
                             ", \"description\": null, \"readers\": [], \"live_readers\": []}\n");
  // Without NAME, the tool reads the channel from TELVANE_CHANNEL and must print exactly the same
  // object.
  EXPECT_EQ(tool({"info", "--json"}, {{"TELVANE_CHANNEL", path}}).out, outcome.out);
}

TEST(ChannelTool, RemoveRefusesWhileAttachedAndRemovesOnceFree) {
  ScratchDir dir;
  const std::string path = dir.file("ch");
  // Each role is tried in turn, and the tool must refuse with a message that names that role.
  for (const Role role : {Role::sender, Role::reader}) {
    // The open end lives only for this pass of the loop, so by the removal below neither a sender
    // nor a reader holds the channel.
    const auto attached = ChannelFile::open(path, role);
    const auto refused = tool({"remove", path});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.err, "telvane: channel " + path + ": " +
                               (role == Role::sender ? "a sender" : "a reader") +
                               " is attached to it; not removing it\n");
    EXPECT_TRUE(exists(path));
  }
  // Without NAME the tool takes the channel the programs would.
  const auto removed = tool({"remove"}, {{"TELVANE_CHANNEL", path}});
  EXPECT_EQ(removed.exit_status, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed " + path + "\n");
  EXPECT_FALSE(exists(path));
}

TEST(ChannelTool, ClearErrorsForMissingAndHostileChannels) {
  ScratchDir dir;
  // The link points at a device rather than a channel, to check that every command refuses to
  // follow a symbolic link at all.
  ASSERT_EQ(::symlink("/dev/null", dir.file("link").c_str()), 0);
  const std::pair<std::string, std::string> cases[] = {
      {dir.file("missing"), "cannot open it: No such file or directory"},
      {dir.file("link"), "is a symbolic link; refusing to follow it"},
  };
  for (const auto& [path, cause] : cases) {
    // All three commands must fail the same way: exit status 1, nothing on standard output, and
    // one line naming the cause.
    for (const char* command : {"info", "remove", "watch"}) {
      const auto outcome = tool({command, path});
      EXPECT_EQ(outcome.exit_status, 1) << command;
      EXPECT_EQ(outcome.out, "") << command;
      EXPECT_EQ(outcome.err, "telvane: channel " + path + ": " + cause + "\n");
    }
  }
  // Refusing to follow the link must not delete it either.
  EXPECT_TRUE(exists(dir.file("link")));
}

// Reads the whole file in binary, so the NUL bytes of the zeros case come back intact for
// comparison.
std::string file_bytes(const std::string& path) {
  std::ifstream in{path, std::ios::binary};
  return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

// Regular files of the user's that are not sound channels: the tool shows
// why and removes none of them.
TEST(ChannelTool, RemovesOnlyASoundChannel) {
  ScratchDir dir;
  const std::pair<const char*, std::string> files[] = {
      {"empty", ""},
      {"zeros", std::string(4096 + 256, '\0')},
      {"text", "a line of the user's notes\n"},
  };
  for (const auto& [name, content] : files) {
    const std::string path = dir.file(name);
    // The ofstream is a temporary, so the content is flushed and the file closed before the tool
    // runs.
    std::ofstream{path, std::ios::binary} << content;
    for (const char* command : {"info", "remove", "watch"}) {
      const auto outcome = tool({command, path});
      EXPECT_EQ(outcome.exit_status, 1) << name << " " << command;
      // rfind from position 0 returning 0 is a prefix test: the message must start with the
      // channel's path.
      EXPECT_EQ(outcome.err.rfind("telvane: channel " + path + ": ", 0), 0u) << outcome.err;
      // Exactly one newline means the cause fits on one line, whatever its wording.
      EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    }
    // Comparing the bytes afterwards shows that no command, including remove and watch, changed
    // the user's file.
    EXPECT_EQ(file_bytes(path), content) << name;
  }
}

// Off a terminal, watch prints one plain block a second for scripts, with
// no escape codes; a channel removed while watched ends it with one line.
TEST(ChannelTool, WatchPrintsPlainBlocksUntilTheChannelGoes) {
  ScratchDir dir;
  const std::string path = dir.file("watched");
  // The temporary closes at the end of the statement, so "alpha" stays registered but not attached
  // and has never taken a stream, which is what the row below expects.
  ChannelFile::open(path, Role::reader, 4096, 0, "alpha");  // registered, then left
  telvane::shm::Sink writer{path, 4096};
  const double values[10] = {};
  for (int i = 0; i < 3; ++i) writer.write({i, "today", 0.1, values});

  const int errors = ::open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  telvane::testing::Running watch{
      telvane::testing::Command{CHANNEL_TOOL, "watch", path}, {}, errors};
  ::close(errors);
  const telvane::shm::ChannelReport report = telvane::shm::inspect_channel(path);
  char lag[32];
  // The width of 9 matches the lag column of watch's table; the report is read after watch starts,
  // from the same unchanged channel.
  std::snprintf(lag, sizeof lag, "%9.3f",
                static_cast<double>(report.newest_time - report.readers.at(0).oldest_time) / 1e9);
  // Each block is seven lines and ends with a blank one; 408 of 4096 bytes is 9.96%, shown as 9%
  // with four of the 40 cells filled.
  const auto block = [&](const std::string& rates) {
    return std::vector<std::string>{
        "channel: " + path,
        "sender:  attached (pid " + std::to_string(::getpid()) + ")",
        "held:    [####------------------------------------]   9%, 408 of 4096 bytes",
        "readers: 1, in and out in streams per second",
        "  reader        in       out    behind     lag s  state",
        "  alpha  " + rates + "         3 " + lag + "  not attached, never took a stream",
        "",
    };
  };
  // The first block has no rates yet; the next, a second later, has them.
  EXPECT_EQ(watch.lines(7, 10s), block("        -         -"));
  // No stream moved between the two sights, so both rates are 0 rather than '-'.
  EXPECT_EQ(watch.lines(7, 10s), block("        0         0"));

  // Removing the file under watch must end it with exit status 1.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(watch.wait(10s), 1);
  // Drains whatever watch printed; off a terminal, no line may carry an ESC byte.
  while (const auto line = watch.line(1s)) {
    EXPECT_EQ(line->find('\x1b'), std::string::npos) << *line;
  }
  // The error output is the one line of the missing-channel cause, as for a channel missing at the
  // start.
  EXPECT_EQ(file_bytes(dir.file("err")),
            "telvane: channel " + path + ": cannot open it: No such file or directory\n");
}

// A reader's rates between two sights: growth over the time between them;
// a count that went down (the reader removed and registered again) begun
// afresh rather than wrapped round; a reader new since the last sight, or
// a count not known, as '-'.
TEST(WatchPicture, ReaderRowsFromTwoSights) {
  using telvane::ReaderCounts;
  // was is the reader's counts at the earlier sight, empty when the reader is new; words is its
  // row with the spacing collapsed.
  struct Case {
    std::optional<ReaderCounts> was;
    ReaderCounts now;
    const char* words;  // of the reader's row
  };
  // Over the 2 s between sights, 1000 to 3000 in gives 1000 per second and lag 0.0125 shows as
  // 0.013; 5000 falling to 600 counts afresh, so 600/2 = 300 and 400/2 = 200; an empty name shows
  // as "(default)" and an unknown count as '-'.
  const Case cases[] = {
      {ReaderCounts{"a", "attached", 1000, 900, 100},
       {"a", "attached", 3000, 2900, 100, 0.0125},
       "a 1000 1000 100 0.013 attached"},
      {ReaderCounts{"a", "attached", 5000, 5000, 0},
       {"a", "attached", 600, 400, 200, 2.5},
       "a 300 200 200 2.500 attached"},
      {std::nullopt, {"a", "not attached", 7, 7, 0, 0.0}, "a - - 0 0.000 not attached"},
      {ReaderCounts{"", "free", 10, 10, std::nullopt},
       {"", "free", 10, 10, std::nullopt},
       "(default) 0 0 - - free"},
  };
  // Any fixed steady-clock point will do; the second sight is two seconds later, so every rate in
  // the cases is growth divided by 2.
  const auto start = std::chrono::steady_clock::time_point{} + 1h;
  for (const Case& c : cases) {
    telvane::watch::Sight before{{}, start};
    if (c.was) before.info.counts.readers.push_back(*c.was);
    telvane::watch::Sight now{{}, start + 2s};
    now.info.counts.readers.push_back(c.now);
    // With one reader, picture gives six lines, and the reader's row is the last.
    const std::vector<std::string> lines = telvane::watch::picture(&before, now);
    ASSERT_EQ(lines.size(), 6u);
    std::istringstream row{lines[5]};
    std::string words;
    // Joining the words with single spaces makes the check ignore column widths.
    for (std::string word; row >> word;) words += (words.empty() ? "" : " ") + word;
    EXPECT_EQ(words, c.words) << lines[5];
  }
}

// How full: a bar of 40 cells and the share in whole percent; a channel
// that holds anything shows at least one cell; an unbounded one no bar.
TEST(WatchPicture, HeldLine) {
  // Whole percent is cut down, and a non-zero hold gets at least one cell: 8 of 1048576 shows 0%
  // but one '#'; a bound of 0 drops the bar.
  const struct {
    std::uint64_t held;
    std::uint64_t bound;
    std::string line;
  } cases[] = {
      {0, 4096, "held:    [" + std::string(40, '-') + "]   0%, 0 of 4096 bytes"},
      {8, 1048576, "held:    [#" + std::string(39, '-') + "]   0%, 8 of 1048576 bytes"},
      {2048, 4096,
       "held:    [" + std::string(20, '#') + std::string(20, '-') + "]  50%, 2048 of 4096 bytes"},
      {4096, 4096, "held:    [" + std::string(40, '#') + "] 100%, 4096 of 4096 bytes"},
      {360, 0, "held:    360 bytes, no bound"},
  };
  for (const auto& c : cases) {
    telvane::watch::Sight now{{}, std::chrono::steady_clock::now()};
    now.info.counts.bytes_held = c.held;
    now.info.counts.bytes_bound = c.bound;
    // No earlier sight is given, and a picture with no readers has four lines, the held line
    // third.
    const std::vector<std::string> lines = telvane::watch::picture(nullptr, now);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], c.line);
    EXPECT_EQ(lines[3], "readers: none registered");
  }
}

// A channel made ahead keeps its size: making it again is refused, and a
// program whose address asks for another size is told the channel's and
// goes on with it. A size that is not one is refused in one line.
TEST(ChannelTool, CreateMakesAChannelThatKeepsItsSize) {
  ScratchDir dir;
  const std::string path = dir.file("sized");
  // 1536K is asked for and the tool reports 2 MiB, so the size is taken up to the next size it
  // makes.
  const auto made = tool({"create", path, "--size", "1536K"});
  EXPECT_EQ(made.exit_status, 0) << made.err;
  EXPECT_EQ(made.out, "made " + path + " (2 MiB)\n");
  // A size given in the address does not count as a new channel: the name already exists, so
  // create refuses.
  const auto again = tool({"create", path + "?size=4M"});
  EXPECT_EQ(again.exit_status, 1);
  EXPECT_EQ(again.err, "telvane: channel " + path + ": exists already; not making it\n");

  const telvane::Transport& transport = telvane::transport_for(path);
  ::testing::internal::CaptureStderr();
  // The sink asks for 4 MiB against a 2 MiB channel and the source asks for 2 MiB, so exactly one
  // line is expected, and both ends go on using the channel.
  auto sink = transport.open_sink(path + "?size=4M");
  auto source = transport.open_source(path + "?size=2M", "");
  const std::string told = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(told, "telvane: channel " + path +
                      ": was made with 2 MiB, not the 4 MiB its address asks for; going on "
                      "with 2 MiB\n");
  const double values[3] = {1, 2, 3};
  sink->write({5, "kept", 0.5, values});
  EXPECT_EQ(source->next().id, 5);
  // 2 << 20 is 2097152 bytes, the 2 MiB the channel was made with.
  EXPECT_EQ(telvane::shm::inspect_channel(path).capacity, std::uint64_t{2} << 20);

  // Both sizes are refused with a one-line message starting with the channel name and the quoted
  // size, and no file is left behind.
  for (const char* size : {"512K", "lots"}) {
    const auto refused = tool({"create", dir.file("other"), "--size", size});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.err.rfind("telvane: channel " + dir.file("other") + ": size \"", 0), 0u);
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1);
    EXPECT_FALSE(exists(dir.file("other")));
  }
}

// A channel made for live readers only keeps nothing for keeping ones.
TEST(ChannelTool, CreateMakesAChannelForLiveReadersOnly) {
  ScratchDir dir;
  const std::string path = dir.file("live-only");
  // --no-keeping-reader makes a channel that keeps no streams for keeping readers; its oldest
  // streams are dropped to make room.
  const auto made = tool({"create", path, "--no-keeping-reader", "--size", "1M"});
  EXPECT_EQ(made.exit_status, 0) << made.err;
  const telvane::shm::ChannelReport report = telvane::shm::inspect_channel(path);
  EXPECT_TRUE(report.keeps_none);
  EXPECT_EQ(report.capacity, std::uint64_t{1} << 20);
  EXPECT_NE(tool({"info", path}).out.find("\nkeeps:        none: its oldest streams make room"),
            std::string::npos);
  // Registering a keeping reader named "recorder" must throw, and the message must point to the
  // live form of TELVANE_READER.
  try {
    telvane::transport_for(path).open_source(path, "recorder");
    ADD_FAILURE() << "a keeping reader was registered";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string{error.what()}.find("TELVANE_READER=recorder?live"), std::string::npos)
        << error.what();
  }
}

// Without a size, a channel gets the default ring.
TEST(ChannelTool, ChannelsAreMadeWithTheDefaultSizeUnlessAsked) {
  ScratchDir dir;
  // One channel is made by the tool without --size, the other by a sink opening a name that does
  // not yet exist; both must get kDefaultChannelCapacity.
  EXPECT_EQ(tool({"create", dir.file("plain")}).exit_status, 0);
  telvane::transport_for(dir.file("by-sender")).open_sink(dir.file("by-sender"));
  for (const char* name : {"plain", "by-sender"}) {
    EXPECT_EQ(telvane::shm::inspect_channel(dir.file(name)).capacity,
              telvane::shm::layout::kDefaultChannelCapacity)
        << name;
  }
}

// A bad name given as an argument is told as that argument, not as a bad
// TELVANE_CHANNEL or TELVANE_READER, which the user did not set.
TEST(ChannelTool, ABadNameArgumentIsToldAsTheArgument) {
  const std::string channel_rule =
      "is not a valid name: use up to 128 letters, digits, '.', '_' or '-', not starting with "
      "'.', or a path with a '/'\n";
  const std::string reader_rule =
      "is not a valid name: use up to 32 letters, digits, '.', '_' or '-', not starting with "
      "'.'\n";
  // Exit status 2 separates a bad argument from a failing channel, which exits with 1.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"info", "bad name"}, "telvane: channel argument \"bad name\" " + channel_rule},
      {{"info", "--json", ".hidden"}, "telvane: channel argument \".hidden\" " + channel_rule},
      {{"remove", "a*b"}, "telvane: channel argument \"a*b\" " + channel_rule},
      {{"watch", "a b"}, "telvane: channel argument \"a b\" " + channel_rule},
      {{"create", "a b", "--size", "2M"}, "telvane: channel argument \"a b\" " + channel_rule},
      {{"remove-reader", "a b", "r"}, "telvane: channel argument \"a b\" " + channel_rule},
      {{"remove-reader", "telvane", "../r"}, "telvane: reader argument \"../r\" " + reader_rule},
      {{"remove-reader", "nats://127.0.0.1:9/ch", std::string(33, 'r')},
       "telvane: reader argument \"" + std::string(33, 'r') + "\" " + reader_rule},
  };
  for (const auto& [arguments, said] : cases) {
    const auto outcome = tool(arguments);
    EXPECT_EQ(outcome.exit_status, 2) << arguments[1];
    EXPECT_EQ(outcome.err, said);
    EXPECT_EQ(outcome.out, "");
  }
}

TEST(ChannelTool, UsageAndHelp) {
  const auto help = tool({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_NE(help.out.find("Usage: telvane-channel create NAME [--size SIZE]"), std::string::npos);
  EXPECT_NE(help.out.find("telvane-channel info [--json] [NAME]"), std::string::npos);
  EXPECT_NE(help.out.find("TELVANE_CHANNEL"), std::string::npos);
  EXPECT_NE(help.out.find("telvane-channel watch [NAME]"), std::string::npos);
  // Each wrong command line must exit with 2 and print the usage on standard error.
  for (const std::vector<std::string>& wrong : {std::vector<std::string>{},
                                                {"list"},
                                                {"info", "a", "b"},
                                                {"watch", "a", "b"},
                                                {"create"},
                                                {"create", "a", "--size"},
                                                {"create", "a", "--sise", "2M"}}) {
    const auto outcome = tool(wrong);
    EXPECT_EQ(outcome.exit_status, 2);
    EXPECT_NE(outcome.err.find("Usage:"), std::string::npos);
  }
}

}  // namespace

namespace {

// Every column but the sequence is zero, so only the sequences can affect where place_batch starts
// and whether it sees a step back.
telvane::StreamBatch batch_of(const std::vector<std::uint64_t>& sequences) {
  telvane::StreamBatch batch;
  for (const std::uint64_t sequence : sequences) {
    batch.ids.push_back(0);
    batch.values.push_back(0);
    batch.texts.emplace_back();
    batch.ends.push_back(0);
    batch.sequences.push_back(sequence);
    batch.times.push_back(0);
  }
  return batch;
}

// Streams the file holds are skipped only while a recorder started again
// catches up; a sequence going back at any other moment stops it, so that
// a channel made again (counting from 1) is never dropped unseen.
TEST(RecordedOverlap, SkipsOnlyWhileCatchingUpAndStopsOnASequenceGoingBack) {
  using telvane::record::Overlap;
  struct Case {
    const char* what;
    std::vector<std::uint64_t> sequences;
    std::uint64_t last;
    bool catching_up;
    std::size_t from;
    Overlap overlap;
  };
  // With last 5 while catching up, {4, 5, 6, 7} starts at index 2, skipping 4 and 5; {4, 5} starts
  // at 2, its end, so nothing is added; sequence 0 marks an unstamped stream and is never a step
  // back.
  const std::vector<Case> cases = {
      {"a fresh file", {1, 2, 3}, 0, true, 0, Overlap::appends},
      {"the batch a killed recorder flushed", {4, 5, 6, 7}, 5, true, 2, Overlap::appends},
      {"all of it held already", {4, 5}, 5, true, 2, Overlap::appends},
      {"running on", {6, 7}, 5, false, 0, Overlap::appends},
      {"a gap is not a step back", {9, 10}, 5, false, 0, Overlap::appends},
      {"made again, counting from 1", {1, 2}, 5, false, 0, Overlap::went_back},
      {"the last one again", {5, 6}, 5, false, 0, Overlap::went_back},
      {"back within a batch", {6, 7, 3}, 5, false, 0, Overlap::went_back},
      {"back within a batch catching up", {5, 6, 2}, 5, true, 1, Overlap::went_back},
      {"a channel without stamps", {0, 0}, 5, false, 0, Overlap::appends},
  };
  for (const Case& c : cases) {
    const telvane::record::Placed placed =
        telvane::record::place_batch(batch_of(c.sequences), c.last, c.catching_up);
    EXPECT_EQ(placed.from, c.from) << c.what;
    EXPECT_EQ(placed.overlap, c.overlap) << c.what;
  }
}

}  // namespace
