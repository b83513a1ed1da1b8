// Several readers of one shared-memory channel, as the programs and the
// tool meet them: every reader gets every stream, readers killed at random
// repeat at most the stream in hand, the seventeenth is refused, and
// removing a reader that is gone lets a held sender go on; telvane-channel
// watch draws them on a terminal and holds none of them back.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shm/channel_file.hpp"
#include "shm/inspect.hpp"
#include "support/checked_reader.hpp"
#include "support/process.hpp"
#include "support/scratch_dir.hpp"

namespace {

using namespace std::chrono_literals;
using telvane::testing::Checked;
using telvane::testing::commands_file;
using telvane::testing::drain;
using telvane::testing::Environment;
using telvane::testing::Running;
using telvane::testing::ScratchDir;
using Clock = std::chrono::steady_clock;

Environment reader_environment(const std::string& channel, const std::string& name) {
  return {{"TELVANE_CHANNEL", channel}, {"TELVANE_READER", name}};
}

// Waits until count readers are registered: one registering after the
// sender started would start at the oldest stream kept then, not at 0.
void await_registered(const std::string& channel, std::size_t count) {
  for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
    try {
      if (telvane::shm::inspect_channel(channel).readers.size() == count) return;
    } catch (const std::runtime_error&) {
      // not made yet
    }
    std::this_thread::sleep_for(1ms);
  }
  ADD_FAILURE() << count << " readers did not register";
}

class SeveralReaders : public ::testing::TestWithParam<int> {};

TEST_P(SeveralReaders, EachGetsEveryStream) {
  ScratchDir dir;
  const std::string channel = dir.file("channel");
  constexpr long kStreams = 20000;  // more than two channels' worth
  std::vector<Checked> readers(static_cast<std::size_t>(GetParam()));
  for (std::size_t i = 0; i < readers.size(); ++i) {
    readers[i].program = std::make_unique<Running>(
        CHECKING_READER, reader_environment(channel, "r" + std::to_string(i)));
  }
  await_registered(channel, readers.size());
  const int input = commands_file(dir, kStreams);
  Running sender{SENDER_PROGRAM, {{"TELVANE_CHANNEL", channel}}, {}, input, -1, true};
  ::close(input);
  drain(readers, kStreams, 20s);
  EXPECT_EQ(sender.wait(10s), 0);
}

INSTANTIATE_TEST_SUITE_P(Readers, SeveralReaders, ::testing::Values(2, 3));

// Two named readers killed at random instants while a sender runs; each
// restarts in its own place.
TEST(SeveralReadersKilled, EachRepeatsAtMostItsStreamInHand) {
  ScratchDir dir;
  const std::string channel = dir.file("channel");
  constexpr long kStreams = 150000;
  const auto seed = static_cast<std::uint32_t>(std::random_device{}() % 1000000);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random{seed};
  std::vector<Checked> readers(2);
  const auto start = [&](std::size_t i) {
    readers[i].program =
        std::make_unique<Running>(CHECKING_READER, reader_environment(channel, i == 0 ? "a" : "b"));
  };
  start(0);
  start(1);
  await_registered(channel, 2);
  const int input = commands_file(dir, kStreams);
  Running sender{SENDER_PROGRAM, {{"TELVANE_CHANNEL", channel}}, {}, input, -1, true};
  ::close(input);
  long kills = 0;
  for (int round = 0; round < 20 && !HasFailure(); ++round) {
    const auto until = Clock::now() + std::chrono::microseconds{random() % 30000};
    while (Clock::now() < until) {
      for (Checked& reader : readers) reader.consume(5ms);
    }
    const std::size_t victim = random() % 2;
    readers[victim].program->kill();
    while (readers[victim].consume(200ms)) {
      // what it printed before it died
    }
    start(victim);
    readers[victim].may_repeat = true;
    ++kills;
  }
  drain(readers, kStreams, 20s);
  EXPECT_EQ(sender.wait(10s), 0);
  std::printf("%ld reader kills, %ld and %ld repeats\n", kills, readers[0].repeats,
              readers[1].repeats);
}

std::string file_text(const std::string& path) {
  std::ifstream file{path};
  return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

TEST(ReaderPlaces, TheSeventeenthReaderIsRefusedWithOneLine) {
  ScratchDir dir;
  const std::string channel = dir.file("channel");
  std::vector<std::unique_ptr<Running>> readers;
  readers.reserve(16);
  for (int i = 0; i < 16; ++i) {
    readers.push_back(std::make_unique<Running>(
        READER_PROGRAM, reader_environment(channel, "r" + std::to_string(i))));
  }
  await_registered(channel, 16);
  const auto refused =
      telvane::testing::run({READER_PROGRAM}, reader_environment(channel, "r16"), "");
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.err, "telvane: channel " + channel +
                             ": has 16 readers registered, the most it takes; not registering "
                             "reader 'r16' (telvane-channel remove-reader frees a place)\n");
}

// A live reader stopped with SIGSTOP holds the sender back from nothing:
// beside a keeping reader, which gets every stream, the sender ends while
// the live one is stopped. Resumed, the live one says how many it missed,
// goes on at the oldest stream still held, and gets each one after it;
// killed, it leaves nothing registered.
TEST(LiveReaders, AStoppedOneNeverHoldsTheSenderAndResumesAtTheOldestHeld) {
  ScratchDir dir;
  const std::string channel = dir.file("channel");
  ASSERT_TRUE(telvane::shm::create_channel(channel, std::uint64_t{1} << 20,
                                           telvane::shm::layout::kKeepsForReaders));
  std::vector<Checked> keeping(1);
  keeping[0].program =
      std::make_unique<Running>(CHECKING_READER, reader_environment(channel, "recorder"));
  await_registered(channel, 1);
  const int live_err = ::open(dir.file("live.err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  Running live{READER_PROGRAM, reader_environment(channel, "?live"), {}, -1, live_err};
  ::close(live_err);
  for (const auto deadline = Clock::now() + 10s;
       telvane::shm::inspect_channel(channel).live_readers.empty() && Clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(::kill(live.pid(), SIGSTOP), 0);

  constexpr long kStreams = 40000;  // several rings' worth
  const int input = commands_file(dir, kStreams);
  Running sender{SENDER_PROGRAM, {{"TELVANE_CHANNEL", channel}}, {}, input, -1, true};
  ::close(input);
  drain(keeping, kStreams, 30s);
  EXPECT_EQ(sender.wait(30s), 0) << "the stopped live reader held the sender";
  EXPECT_EQ(telvane::shm::inspect_channel(channel).readers.size(), 1u);

  ASSERT_EQ(::kill(live.pid(), SIGCONT), 0);
  std::vector<long> ids;
  while (ids.empty() || ids.back() < kStreams - 1) {
    const auto line = live.line(10s);
    if (!line) break;
    if (line->rfind("read stream with id: ", 0) == 0) ids.push_back(std::stol(line->substr(21)));
  }
  ASSERT_FALSE(ids.empty());
  EXPECT_GT(ids.front(), 0) << "the oldest streams were written over";
  EXPECT_EQ(ids.back(), kStreams - 1);
  EXPECT_EQ(static_cast<long>(ids.size()), kStreams - ids.front()) << "one after another";
  // One line, its count the streams before the first it got ("12,345").
  const std::string told = file_text(dir.file("live.err"));
  const std::string head = "telvane: channel " + channel + ": the sequence jumped: ";
  const std::string tail =
      " streams missed (a live reader fell further behind than the channel keeps)\n";
  ASSERT_EQ(told.rfind(head, 0), 0u) << told;
  ASSERT_GT(told.size(), head.size() + tail.size()) << told;
  ASSERT_EQ(told.substr(told.size() - tail.size()), tail) << told;
  std::string count = told.substr(head.size(), told.size() - tail.size() - head.size());
  std::erase(count, ',');
  EXPECT_EQ(std::stol(count), ids.front()) << told;

  live.kill();
  const telvane::shm::ChannelReport after = telvane::shm::inspect_channel(channel);
  EXPECT_TRUE(after.live_readers.empty());
  ASSERT_EQ(after.readers.size(), 1u);
  EXPECT_EQ(after.readers[0].name, "recorder");
}

// A registered reader that is not running holds the sender back and is
// named; removing it lets the sender finish, while the reader that runs
// gets every stream. Removing one that is attached is refused.
TEST(RemoveReader, FreesASenderHeldByAReaderThatIsGone) {
  ScratchDir dir;
  const std::string channel = dir.file("channel");
  // A small channel with 'gone' registered, then left.
  telvane::shm::ChannelFile::open(channel, telvane::shm::Role::reader, 4096, 0, "gone");
  Checked reader;
  reader.program = std::make_unique<Running>(CHECKING_READER, reader_environment(channel, ""));
  constexpr long kStreams = 200;
  const int input = commands_file(dir, kStreams);
  const int error = ::open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  Running sender{SENDER_PROGRAM, {{"TELVANE_CHANNEL", channel}}, {}, input, error, true};
  ::close(input);
  ::close(error);
  while (reader.consume(1s)) {
  }
  EXPECT_LT(reader.last, kStreams - 1) << "the sender did not wait for 'gone'";
  EXPECT_FALSE(sender.wait(0ms));
  EXPECT_NE(file_text(dir.file("err"))
                .find("telvane: channel " + channel + ": is full; waiting for reader 'gone' ("),
            std::string::npos)
      << file_text(dir.file("err"));
  // Gone, not slow: the line says so, and how to drop it.
  EXPECT_NE(file_text(dir.file("err"))
                .find(" streams behind), not attached, never took a stream; `telvane-channel "
                      "remove-reader " +
                      channel + " gone` drops it\n"),
            std::string::npos)
      << file_text(dir.file("err"));

  const auto attached = telvane::testing::run({CHANNEL_TOOL, "remove-reader", channel, ""}, {}, "");
  EXPECT_EQ(attached.exit_status, 1);
  EXPECT_EQ(
      attached.err.rfind("telvane: channel " + channel + ": the default reader is attached", 0), 0u)
      << attached.err;

  const auto removed =
      telvane::testing::run({CHANNEL_TOOL, "remove-reader", channel, "gone"}, {}, "");
  EXPECT_EQ(removed.exit_status, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed reader 'gone' of " + channel + "\n");
  while (reader.last < kStreams - 1 && reader.consume(5s)) {
  }
  EXPECT_EQ(reader.last, kStreams - 1);
  EXPECT_EQ(sender.wait(5s), 0);
}

// A program run on a pseudo-terminal of 100 columns, as a person would run
// it; killed when the object goes.
class OnTerminal {
 public:
  explicit OnTerminal(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    winsize size{};
    size.ws_row = 30;
    size.ws_col = 100;
    pid_ = ::forkpty(&terminal_, nullptr, nullptr, &size);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    if (pid_ == 0) {
      // A test run from a shell's background job inherits SIGINT ignored.
      ::signal(SIGINT, SIG_DFL);
      ::signal(SIGTERM, SIG_DFL);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  OnTerminal(const OnTerminal&) = delete;
  OnTerminal& operator=(const OnTerminal&) = delete;
  ~OnTerminal() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(terminal_);
  }

  // Everything the program wrote so far, reading for up to timeout.
  const std::string& screen(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd fd{terminal_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(std::max(left, 0ms).count())) <= 0) break;
      char chunk[4096];
      const ssize_t got = ::read(terminal_, chunk, sizeof chunk);
      if (got <= 0) break;  // the program ended and closed the terminal
      written_.append(chunk, static_cast<std::size_t>(got));
    }
    return written_;
  }

  void signal(int number) { ::kill(pid_, number); }

  // Its exit status once it ended within timeout; -1 for a signal.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    for (const auto deadline = Clock::now() + timeout; Clock::now() < deadline;) {
      screen(10ms);  // a program blocked on a full terminal would never end
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int terminal_ = -1;
  std::string written_;
};

// The rows of the last picture drawn whole (from the cursor sent home to
// the screen below cleared), without the terminal's codes: each reader's
// name, and its rates in and out.
std::map<std::string, std::pair<long, long>> last_rates(const std::string& screen) {
  const std::size_t end = screen.rfind("\x1b[J");
  const std::size_t begin = end == std::string::npos ? end : screen.rfind("\x1b[H", end);
  std::map<std::string, std::pair<long, long>> rates;
  if (begin == std::string::npos) return rates;
  std::istringstream rows{screen.substr(begin, end - begin)};
  for (std::string row; std::getline(rows, row);) {
    std::istringstream words{row};
    std::string name;
    long in = -1;
    long out = -1;
    if (words >> name >> in >> out) rates[name] = {in, out};
  }
  return rates;
}

// Two named readers and a sender, watched on a terminal: the picture names
// both, with streams flowing in and out of each, and a bar of how full the
// channel is; every stream still reaches both readers, and Ctrl-C ends the
// watch with status 0 and the cursor shown again.
TEST(Watch, DrawsEachReadersRatesOnATerminalAndHoldsNoOneBack) {
  ScratchDir dir;
  const std::string channel = dir.file("channel");
  std::vector<Checked> readers(2);
  readers[0].program =
      std::make_unique<Running>(CHECKING_READER, reader_environment(channel, "alpha"));
  readers[1].program =
      std::make_unique<Running>(CHECKING_READER, reader_environment(channel, "beta"));
  await_registered(channel, 2);
  OnTerminal watch{{CHANNEL_TOOL, "watch", channel}};
  telvane::testing::FedProgram sender{SENDER_PROGRAM, {{"TELVANE_CHANNEL", channel}}};

  // Streams go in batches until a picture shows both readers taking them.
  constexpr long kBatch = 2000;
  long sent = 0;
  const auto flowing = [](const std::map<std::string, std::pair<long, long>>& rates) {
    for (const char* name : {"alpha", "beta"}) {
      const auto row = rates.find(name);
      if (row == rates.end() || row->second.first <= 0 || row->second.second <= 0) return false;
    }
    return true;
  };
  for (const auto deadline = Clock::now() + 30s;
       Clock::now() < deadline && !flowing(last_rates(watch.screen(0ms)));) {
    std::string batch;
    for (long id = sent; id < sent + kBatch; ++id)
      batch += "Send Stream " + std::to_string(id) + "\n";
    ASSERT_TRUE(sender.feed(batch));
    sent += kBatch;
    for (Checked& reader : readers) {
      while (reader.last < sent - 1 && reader.consume(20ms)) {
      }
    }
  }
  const std::string& screen = watch.screen(0ms);
  const std::string tail =
      screen.substr(screen.size() - std::min<std::size_t>(screen.size(), 1500));
  EXPECT_TRUE(flowing(last_rates(screen))) << tail;
  EXPECT_NE(screen.find("held:    ["), std::string::npos) << tail;
  EXPECT_EQ(screen.rfind("\x1b[?25l", 0), 0u) << "the cursor was not hidden first";

  ASSERT_TRUE(sender.command("Exit"));
  drain(readers, sent, 20s);
  EXPECT_EQ(sender.program().wait(10s), 0);

  watch.signal(SIGINT);
  EXPECT_EQ(watch.wait(10s), 0);
  const std::string& last = watch.screen(0ms);
  EXPECT_EQ(last.substr(last.size() - 6), "\x1b[?25h") << "the cursor was not shown again";
}

}  // namespace
