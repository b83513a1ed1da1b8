// The programs and the tool as Windows processes (run under Wine here):
// what differs from Linux around them, and the crash loop with
// TerminateProcess.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "shm/inspect.hpp"
#include "support/process.hpp"
#include "support/scratch_dir.hpp"
#include "wall_clock.hpp"

namespace {

using namespace std::chrono_literals;
using telvane::testing::Environment;
using telvane::testing::run;
using telvane::testing::Running;
using telvane::testing::ScratchDir;

struct InputCase {
  const char* name;
  std::string input;
  std::string output;  // byte for byte
};

void PrintTo(const InputCase& c, std::ostream* out) { *out << c.name; }

class SenderInput : public ::testing::TestWithParam<InputCase> {};

// Lines end with LF as on Linux; a command may end with CRLF, as a Windows
// console ends lines; closed input ends the sender as Exit does.
TEST_P(SenderInput, OutputAsOnLinux) {
  ScratchDir dir;
  const auto outcome =
      run({SENDER_PROGRAM}, {{"TELVANE_CHANNEL", dir.file("channel")}}, GetParam().input, 60s);
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, GetParam().output);
  EXPECT_EQ(outcome.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SenderInput,
    ::testing::Values(
        InputCase{"lf", "Send Stream 4\nExit\n",
                  "received msg: Send Stream 4\nsending stream: 4\nreceived msg: Exit\n"
                  "exitting program\n"},
        InputCase{"crlf", "Send Stream 4\r\nExit\r\n",
                  "received msg: Send Stream 4\nsending stream: 4\nreceived msg: Exit\n"
                  "exitting program\n"},
        InputCase{"input_closed", "Send Stream 9\n",
                  "received msg: Send Stream 9\nsending stream: 9\nreceived msg: Exit\n"
                  "exitting program\n"}),
    [](const auto& info) { return std::string{info.param.name}; });

// A program that outlives its time limit is ended and reported, even with
// its input unread and its output still open: a reader waits for streams
// that never come and reads none of the megabyte offered to it.
TEST(Helpers, RunEndsAProgramPastItsTimeLimit) {
  ScratchDir dir;
  const std::string unread(1 << 20, 'x');
  telvane::testing::Outcome outcome;
  EXPECT_NONFATAL_FAILURE(
      outcome = run({READER_PROGRAM}, {{"TELVANE_CHANNEL", dir.file("channel")}}, unread, 2s),
      "ran past its time limit");
  EXPECT_EQ(outcome.exit_status, 1);
}

// Starts the sender with its commands from input and no standard output or
// error at all (null handles, as a program started without a console may
// have).
PROCESS_INFORMATION start_sender(const std::string& channel, HANDLE input) {
  SetEnvironmentVariableA("TELVANE_CHANNEL", channel.c_str());
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  PROCESS_INFORMATION started{};
  std::string line = std::string{"\""} + SENDER_PROGRAM + "\"";
  const BOOL made = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                   nullptr, nullptr, &startup, &started);
  SetEnvironmentVariableA("TELVANE_CHANNEL", nullptr);
  EXPECT_TRUE(made) << "cannot start " << SENDER_PROGRAM;
  return started;
}

// A pipe whose reading end a child inherits; the writing end stays ours.
struct CommandPipe {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  CommandPipe() {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    EXPECT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 0));
    SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
  }
};

// The sender with commands on a pipe and no output; returns its exit status.
DWORD sender_without_output(const std::string& channel, const std::string& commands) {
  const CommandPipe pipe;
  const PROCESS_INFORMATION started = start_sender(channel, pipe.read_end);
  CloseHandle(pipe.read_end);
  DWORD written = 0;
  WriteFile(pipe.write_end, commands.data(), static_cast<DWORD>(commands.size()), &written,
            nullptr);
  CloseHandle(pipe.write_end);
  DWORD status = 99;
  if (started.hProcess != nullptr) {
    EXPECT_EQ(WaitForSingleObject(started.hProcess, 60'000), WAIT_OBJECT_0);
    GetExitCodeProcess(started.hProcess, &status);
    CloseHandle(started.hProcess);
    CloseHandle(started.hThread);
  }
  return status;
}

// With no standard output or error the sender still sends every stream and
// ends as on Exit when its input is gone; the channel never took the place
// of a missing handle, so a reader finds it sound.
TEST(StandardHandles, ASenderWithoutOutputSendsEveryStream) {
  ScratchDir dir;
  const std::string channel = dir.file("channel");
  EXPECT_EQ(sender_without_output(channel, "Send Stream 7\nSend Stream 8\n"), 0U);
  Running reader{READER_PROGRAM, {{"TELVANE_CHANNEL", channel}}};
  EXPECT_EQ(reader.lines(4, 30s),
            (std::vector<std::string>{"read stream with id: 7", "number of read streams1",
                                      "read stream with id: 8", "number of read streams2"}));
}

// The ids a reader printed, in order.
std::vector<std::int32_t> ids_in(const std::vector<std::string>& lines) {
  const std::string prefix = "read stream with id: ";
  std::vector<std::int32_t> ids;
  for (const std::string& line : lines) {
    if (line.rfind(prefix, 0) == 0) ids.push_back(std::stoi(line.substr(prefix.size())));
  }
  return ids;
}

std::vector<std::string> drain(Running& reader) {
  std::vector<std::string> lines;
  while (auto line = reader.line(200ms)) lines.push_back(*line);
  return lines;
}

// Whether a stream may come twice in a row: after a reader's kill the one it
// died holding comes again; a sender's kill repeats nothing.
enum class Repeats { of_the_one_in_hand, none };

// Adds what one reader printed to what came before: the next stream each
// time, or, where allowed, the last one again.
::testing::AssertionResult follow_on(std::vector<std::int32_t>& seen,
                                     const std::vector<std::int32_t>& printed,
                                     Repeats repeats = Repeats::of_the_one_in_hand) {
  for (const std::int32_t id : printed) {
    if (repeats == Repeats::of_the_one_in_hand && !seen.empty() && id == seen.back()) continue;
    const std::int32_t expected = seen.empty() ? 0 : seen.back() + 1;
    if (id != expected) {
      return ::testing::AssertionFailure()
             << "stream " << id << " came where " << expected << " was due";
    }
    seen.push_back(id);
  }
  return ::testing::AssertionSuccess();
}

// Readers ended with TerminateProcess at random moments, each followed by a
// new one: together they print every stream in order, a stream repeated
// only where a reader died with it in hand.
TEST(CrashLoop, ReadersTerminatedAtRandomLoseNothing) {
  // More than a reader prints into a full pipe, so that every kill finds
  // it mid-way.
  constexpr int kStreams = 5000;
  ScratchDir dir;
  const Environment channel{{"TELVANE_CHANNEL", dir.file("channel")}};
  std::string commands;
  for (int id = 0; id < kStreams; ++id) commands += "Send Stream " + std::to_string(id) + "\n";
  ASSERT_EQ(run({SENDER_PROGRAM}, channel, commands + "Exit\n", 120s).exit_status, 0);
  std::mt19937 random{20261214};
  std::vector<std::int32_t> seen;
  for (int round = 0; round < 12; ++round) {
    Running reader{READER_PROGRAM, channel};
    std::vector<std::string> lines =
        reader.lines(std::uniform_int_distribution<std::size_t>{0, 1000}(random), 10s);
    reader.kill();
    for (const std::string& line : drain(reader)) lines.push_back(line);
    ASSERT_TRUE(follow_on(seen, ids_in(lines))) << "round " << round;
    ASSERT_TRUE(seen.empty() || seen.back() != kStreams - 1)
        << "round " << round << " ended with every stream read; the kill came too late";
  }
  Running last{READER_PROGRAM, channel};
  while (seen.empty() || seen.back() != kStreams - 1) {
    const auto line = last.line(30s);
    ASSERT_TRUE(line) << "the last reader stopped after " << (seen.empty() ? -1 : seen.back());
    ASSERT_TRUE(follow_on(seen, ids_in({*line})));
  }
}

// A sender fed "Send Stream <from>", <from + 1>, ... through a pipe by a
// thread of ours, as fast as it takes them, until it is ended with
// TerminateProcess: the feeding stops when the pipe breaks.
class FedSender {
 public:
  FedSender(const std::string& channel, std::int32_t from) {
    const CommandPipe pipe;
    process_ = start_sender(channel, pipe.read_end);
    CloseHandle(pipe.read_end);
    feeder_ = std::thread{[write_end = pipe.write_end, from] {
      std::string chunk;
      for (std::int32_t id = from; id < from + 1'000'000; ++id) {
        chunk += "Send Stream " + std::to_string(id) + "\n";
        if (chunk.size() < 4096) continue;
        DWORD written = 0;
        if (!WriteFile(write_end, chunk.data(), static_cast<DWORD>(chunk.size()), &written,
                       nullptr)) {
          break;  // the sender is gone
        }
        chunk.clear();
      }
      CloseHandle(write_end);
    }};
  }
  FedSender(const FedSender&) = delete;
  FedSender& operator=(const FedSender&) = delete;
  ~FedSender() {
    terminate();
    feeder_.join();
  }

  bool running() const {
    return process_.hProcess != nullptr &&
           WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT;
  }

  void terminate() {
    if (process_.hProcess == nullptr) return;
    TerminateProcess(process_.hProcess, 1);
    WaitForSingleObject(process_.hProcess, INFINITE);
    CloseHandle(process_.hProcess);
    CloseHandle(process_.hThread);
    process_.hProcess = nullptr;
  }

 private:
  PROCESS_INFORMATION process_{};
  std::thread feeder_;
};

// Reads what the reader prints for a while, each stream the next one.
::testing::AssertionResult read_for(Running& reader, std::vector<std::int32_t>& seen,
                                    std::chrono::milliseconds time) {
  const auto end = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < end) {
    const auto line = reader.line(std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now()));
    if (!line) continue;
    if (auto next = follow_on(seen, ids_in({*line}), Repeats::none); !next) return next;
  }
  return ::testing::AssertionSuccess();
}

// Reads until the reader holds the last stream in the channel and says no
// more.
::testing::AssertionResult read_all(Running& reader, std::vector<std::int32_t>& seen,
                                    const std::string& channel) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::size_t before = seen.size();
    if (auto read = read_for(reader, seen, 500ms); !read) return read;
    if (seen.size() == before && telvane::shm::inspect_channel(channel).streams_waiting <= 1) {
      return ::testing::AssertionSuccess();
    }
  }
  return ::testing::AssertionFailure() << "the reader did not empty the channel";
}

// Senders ended with TerminateProcess at random moments while sending, each
// followed by a new one given the commands after the last stream that
// reached the channel: the reader gets every stream once and in order, and
// the last sender, given the rest and Exit, ends as usual.
TEST(CrashLoop, SendersTerminatedAtRandomLoseNothing) {
  ScratchDir dir;
  const std::string path = dir.file("channel");
  Running reader{READER_PROGRAM, {{"TELVANE_CHANNEL", path}}};
  std::mt19937 random{20261215};
  std::vector<std::int32_t> seen;
  for (int kill = 0; kill < 6; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    const std::int32_t next = seen.empty() ? 0 : seen.back() + 1;
    FedSender sender{path, next};
    // Sending has begun once the reader prints this sender's first stream.
    const auto line = reader.line(60s);
    ASSERT_TRUE(line) << "no stream came from the sender started at " << next;
    ASSERT_TRUE(follow_on(seen, ids_in({*line}), Repeats::none));
    ASSERT_TRUE(read_for(reader, seen, std::chrono::milliseconds{random() % 200}));
    ASSERT_TRUE(sender.running()) << "the sender ended before its kill";
    sender.terminate();
    ASSERT_TRUE(read_all(reader, seen, path));
  }
  const std::int32_t next = seen.back() + 1;
  std::string rest;
  for (std::int32_t id = next; id < next + 10; ++id) {
    rest += "Send Stream " + std::to_string(id) + "\n";
  }
  EXPECT_EQ(sender_without_output(path, rest + "Exit\n"), 0U);
  ASSERT_TRUE(read_all(reader, seen, path));
  EXPECT_EQ(seen.back(), next + 9);
  std::printf("sender crash loop: 6 kills, %zu streams in order\n", seen.size());
}

// The tool makes a channel of the size asked, rounded up as on Linux, and
// never makes one twice or of a size that is not one; info and watch tell
// of it byte for byte as on Linux.
TEST(ChannelTool, CreateInfoAndWatchAsOnLinux) {
  ScratchDir dir;
  const std::string path = dir.file("sized");
  const auto made = run({CHANNEL_TOOL, "create", path, "--size", "1536K"}, {}, "", 60s);
  EXPECT_EQ(made.exit_status, 0) << made.err;
  EXPECT_EQ(made.out, "made " + path + " (2 MiB)\n");
  const auto again = run({CHANNEL_TOOL, "create", path + "?size=4M"}, {}, "", 60s);
  EXPECT_EQ(again.exit_status, 1);
  EXPECT_EQ(again.err, "telvane: channel " + path + ": exists already; not making it\n");
  for (const char* size : {"512K", "lots"}) {
    const auto refused =
        run({CHANNEL_TOOL, "create", dir.file("other"), "--size", size}, {}, "", 60s);
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.err.rfind("telvane: channel " + dir.file("other") + ": size \"", 0), 0U)
        << refused.err;
    EXPECT_EQ(refused.err.find('\n'), refused.err.size() - 1) << "one line: " << refused.err;
    EXPECT_EQ(GetFileAttributesA(dir.file("other").c_str()), INVALID_FILE_ATTRIBUTES);
  }

  ASSERT_EQ(run({SENDER_PROGRAM}, {{"TELVANE_CHANNEL", path}},
                "Send Stream 1\nSend Stream 2\nExit\n", 60s)
                .exit_status,
            0);
  const auto info = run({CHANNEL_TOOL, "info", path}, {}, "", 60s);
  EXPECT_EQ(info.exit_status, 0) << info.err;
  // The newest stream's time, as the channel holds it.
  const auto newest = static_cast<std::uint64_t>(telvane::shm::inspect_channel(path).newest_time);
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%09llu",
                static_cast<unsigned long long>(newest % 1'000'000'000));
  EXPECT_EQ(info.out, "channel:      " + path +
                          "\n"
                          "capacity:     2097152 bytes\n"
                          "waiting:      2 streams, 272 bytes\n"
                          "write cursor: 272\n"
                          "sender:       not attached\n"
                          "newest:       sent at " +
                          telvane::wall_time_shown(newest, telvane::wall_clock_ns()) + fraction +
                          "\n"
                          "description:  none\n"
                          "readers:      none registered\n"
                          "live readers: none attached\n");

  // Off a console, one plain block a second; watched for two blocks, then
  // ended.
  Running watch{telvane::testing::Command{CHANNEL_TOOL, "watch", path}, {}, -1};
  const std::vector<std::string> block{
      "channel: " + path,
      "sender:  not attached",
      "held:    [#---------------------------------------]   0%, 272 of 2097152 bytes",
      "readers: none registered",
      "",
  };
  EXPECT_EQ(watch.lines(5, 30s), block);
  EXPECT_EQ(watch.lines(5, 30s), block);
  watch.kill();
}

struct ToolCase {
  const char* name;
  std::vector<std::string> arguments;
  int exit_status;
  std::string out;
  std::string err;  // byte for byte: lines end with LF, usage and refusals too
};

void PrintTo(const ToolCase& c, std::ostream* out) { *out << c.name; }

class ToolArguments : public ::testing::TestWithParam<ToolCase> {};

// What the tool says before it touches a channel ends its lines as on Linux,
// and a Windows path with backslashes only is taken as the path it is.
TEST_P(ToolArguments, AsOnLinux) {
  ScratchDir dir;
  std::string folder = dir.file("x");
  folder.resize(folder.size() - 2);
  std::vector<std::string> command{CHANNEL_TOOL};
  for (std::string argument : GetParam().arguments) {
    if (argument.rfind("DIR", 0) == 0) argument.replace(0, 3, folder);
    command.push_back(argument);
  }
  std::string out = GetParam().out;
  if (const auto at = out.find("DIR"); at != std::string::npos) out.replace(at, 3, folder);
  const auto outcome = run(command, {}, "", 60s);
  EXPECT_EQ(outcome.exit_status, GetParam().exit_status);
  EXPECT_EQ(outcome.out, out);
  EXPECT_EQ(outcome.err, GetParam().err);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ToolArguments,
    ::testing::Values(
        ToolCase{"bad_name",
                 {"info", "bad name"},
                 2,
                 "",
                 "telvane: channel argument \"bad name\" is not a valid name: use up to 128 "
                 "letters, digits, '.', '_' or '-', not starting with '.', or a path with a "
                 "'/'\n"},
        ToolCase{"no_recording",
                 {"record", "telvane", "out.h5"},
                 1,
                 "",
                 "telvane: this telvane-channel was built without HDF5; it cannot record\n"},
        ToolCase{"backslash_path",
                 {"create", "DIR\\made", "--size", "1M"},
                 0,
                 "made DIR\\made (1 MiB)\n",
                 ""}),
    [](const auto& info) { return std::string{info.param.name}; });

// A channel is removed only when nothing is attached: on Windows the system
// itself refuses to delete a mapped file, and the tool says why first.
TEST(ChannelTool, RemovesAChannelOnlyWhenNothingIsAttached) {
  ScratchDir dir;
  const std::string path = dir.file("channel");
  const Environment channel{{"TELVANE_CHANNEL", path}};
  ASSERT_EQ(run({SENDER_PROGRAM}, channel, "Send Stream 1\nExit\n", 60s).exit_status, 0);
  {
    Running reader{READER_PROGRAM, channel};
    ASSERT_EQ(reader.lines(2, 30s).size(), 2U);
    const auto refused = run({CHANNEL_TOOL, "remove", path}, {}, "", 60s);
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.err.rfind("telvane: channel " + path + ": ", 0), 0U) << refused.err;
    EXPECT_EQ(refused.err.find('\n'), refused.err.size() - 1) << "one line: " << refused.err;
    const auto info = run({CHANNEL_TOOL, "info", path}, {}, "", 60s);
    EXPECT_EQ(info.exit_status, 0) << info.err;
  }
  const auto removed = run({CHANNEL_TOOL, "remove", path}, {}, "", 60s);
  EXPECT_EQ(removed.exit_status, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed " + path + "\n");
}

}  // namespace
