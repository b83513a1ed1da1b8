// One sender and one reader per network channel across machines (a machine
// is a TELVANE_STATE_DIR of its own here), and the shell tool on network
// channels, against a real nats-server.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nats_server.hpp"
#include "support/process.hpp"
#include "support/scratch_dir.hpp"
#include "test_files.hpp"

namespace telvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What `telvane-channel info` says after "LABEL:", or "" without that line.
std::string info_line(const std::string& out, const std::string& label) {
  for (std::size_t at = 0; at < out.size();) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    if (line.rfind(label + ":", 0) == 0) {
      const std::size_t value = line.find_first_not_of(' ', label.size() + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
    at = end + 1;
  }
  return "";
}

class NetworkPlaces : public ::testing::Test {
 protected:
  Environment machine(const ScratchDir& dir) const {
    return {{"TELVANE_CHANNEL", server_.address("places")}, {"TELVANE_STATE_DIR", dir.path()}};
  }

  // The ids the checking reader prints, until `count` came or none for 10 s.
  static std::vector<long> ids(Running& reader, std::size_t count) {
    std::vector<long> seen;
    for (const std::string& line : reader.lines(count, 10s)) {
      seen.push_back(std::stol(line.substr(line.find(' ') + 1)));
    }
    return seen;
  }

  Outcome tool(const Command& arguments, const ScratchDir& dir) const {
    Command command{CHANNEL_TOOL};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run(command, {{"TELVANE_STATE_DIR", dir.path()}}, "", 30s);
  }

  NatsServer server_;
  ScratchDir first_machine_;
  ScratchDir second_machine_;
};

// A second sender and a second reader on another machine are refused while
// the first ones hold their places; the tool shows the holders and will not
// remove a held channel; a reader killed and started again on its machine
// takes its place back at once; --force removes a channel whose reader
// died, and says so.
TEST_F(NetworkPlaces, OneSenderAndOneReaderAcrossMachines) {
  const std::string address = server_.address("places");
  Running reader{CHECKING_READER, machine(first_machine_)};
  FedProgram sender{SENDER_PROGRAM, machine(first_machine_), first_machine_.file("sender.err")};
  for (int id = 0; id < 5; ++id) sender.command("Send Stream " + std::to_string(id));
  EXPECT_EQ(ids(reader, 5), (std::vector<long>{0, 1, 2, 3, 4}));

  for (const char* program : {SENDER_PROGRAM, READER_PROGRAM}) {
    const Outcome second = run({program}, machine(second_machine_), "Exit\n", 30s);
    EXPECT_EQ(second.exit_status, 1) << program;
    const std::string role = program == std::string{SENDER_PROGRAM} ? "sender" : "reader";
    const pid_t holder = role == "sender" ? sender.program().pid() : reader.pid();
    EXPECT_EQ(second.err.rfind(
                  "telvane: channel " + address + ": the " + role + "'s place is held by host ", 0),
              0u)
        << second.err;
    EXPECT_NE(second.err.find("process " + std::to_string(holder) + ";"), std::string::npos)
        << second.err;
  }

  const Outcome info = tool({"info", address}, second_machine_);
  EXPECT_EQ(info.exit_status, 0) << info.err;
  EXPECT_NE(info_line(info.out, "sender").find("process " + std::to_string(sender.program().pid())),
            std::string::npos)
      << info.out;
  EXPECT_NE(info_line(info.out, "reader").find("process " + std::to_string(reader.pid())),
            std::string::npos)
      << info.out;
  const Outcome held = tool({"remove", address}, second_machine_);
  EXPECT_EQ(held.exit_status, 1);
  EXPECT_NE(held.err.find("place is held by"), std::string::npos) << held.err;

  // A normal end frees the sender's place; a killed reader leaves its own,
  // which a reader started over the same state takes back at once.
  sender.command("Exit");
  EXPECT_EQ(sender.program().wait(30s), std::optional<int>{0});
  reader.kill();
  Running again{CHECKING_READER, machine(first_machine_)};
  EXPECT_FALSE(again.wait(2s).has_value()) << "the restarted reader ended";
  const Outcome after = tool({"info", address}, second_machine_);
  EXPECT_EQ(info_line(after.out, "sender"), "free") << after.out;
  EXPECT_NE(info_line(after.out, "reader").find("process " + std::to_string(again.pid())),
            std::string::npos)
      << after.out;

  again.kill();
  const Outcome forced = tool({"remove", "--force", address}, second_machine_);
  EXPECT_EQ(forced.exit_status, 0) << forced.err;
  EXPECT_NE(forced.out.find("discarded: the reader's place is held by"), std::string::npos)
      << forced.out;
  const Outcome gone = tool({"info", address}, second_machine_);
  EXPECT_EQ(gone.exit_status, 1);
  EXPECT_NE(gone.err.find("has no stream on the server"), std::string::npos) << gone.err;
}

// A sender that stops answering (as one cut off from the server would)
// keeps its place for one time-to-live; then a sender on another machine
// takes it, and the first, once it answers again, finds its place taken and
// stops with one telvane: line, its outbox kept, never interleaving.
TEST_F(NetworkPlaces, AHolderCutOffLosesItsPlaceAndStops) {
  const std::string address = server_.address("places");
  FedProgram first{SENDER_PROGRAM, machine(first_machine_), first_machine_.file("first.err")};
  for (int id = 0; id < 5; ++id) first.command("Send Stream " + std::to_string(id));
  // The streams are on the server once the reader can see them.
  {
    Running reader{CHECKING_READER, machine(first_machine_)};
    EXPECT_EQ(ids(reader, 5), (std::vector<long>{0, 1, 2, 3, 4}));
  }
  ASSERT_EQ(::kill(first.program().pid(), SIGSTOP), 0);

  // The place stays taken until it expires, and is then free to another.
  const auto stopped_at = Clock::now();
  std::unique_ptr<FedProgram> second;
  while (Clock::now() - stopped_at < 40s) {
    second = std::make_unique<FedProgram>(SENDER_PROGRAM, machine(second_machine_),
                                          second_machine_.file("second.err"));
    second->command("Send Stream 100");
    if (!second->program().wait(1500ms).has_value()) break;
    EXPECT_NE(file_text(second_machine_.file("second.err")).find("place is held by"),
              std::string::npos);
    second.reset();
    std::this_thread::sleep_for(1s);
  }
  ASSERT_NE(second, nullptr) << "the place never came free";
  EXPECT_GT(Clock::now() - stopped_at, 10s) << "a place still renewed was taken";

  // Woken, it learns of the rival at its next renewal; the commands that
  // come meanwhile go to its outbox, the next call after that stops it.
  ASSERT_EQ(::kill(first.program().pid(), SIGCONT), 0);
  std::optional<int> status;
  for (int id = 5; id < 45 && !status; ++id) {
    first.command("Send Stream " + std::to_string(id));
    status = first.program().wait(500ms);
  }
  EXPECT_EQ(status, std::optional<int>{1});
  const std::string said = file_text(first_machine_.file("first.err"));
  EXPECT_EQ(
      said.rfind("telvane: channel " + address + ": the sender's place was taken by host ", 0), 0u)
      << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_NE(said.find("process " + std::to_string(second->program().pid())), std::string::npos)
      << said;

  second->command("Send Stream 101");
  second->command("Exit");
  EXPECT_EQ(second->program().wait(30s), std::optional<int>{0});
  Running reader{CHECKING_READER, machine(first_machine_)};
  // The second sender's streams, after the one the first reader had in hand
  // when it went, if its acknowledgement did not reach the server; what the
  // first sender took after it was cut off stays in its outbox.
  std::vector<long> seen = ids(reader, 2);
  if (!seen.empty() && seen.front() == 4) {
    seen.erase(seen.begin());
    for (const long id : ids(reader, 1)) seen.push_back(id);
  }
  EXPECT_EQ(seen, (std::vector<long>{100, 101}));
  EXPECT_FALSE(reader.line(1s).has_value());
  const Outcome info = tool({"info", address}, first_machine_);
  const std::string outbox = info_line(info.out, "outbox");
  const std::size_t count_at = outbox.find(", ");
  ASSERT_NE(count_at, std::string::npos) << info.out;
  EXPECT_GE(std::stol(outbox.substr(count_at + 2)), 1) << info.out;
  EXPECT_NE(outbox.find(" streams not yet on the server"), std::string::npos) << info.out;
  const Outcome kept = tool({"remove", address}, first_machine_);
  EXPECT_EQ(kept.exit_status, 1);
  EXPECT_NE(kept.err.find("its outbox holds "), std::string::npos) << kept.err;
}

// A channel nobody holds is removed with what it held, on the server and on
// this machine, and says what went.
TEST_F(NetworkPlaces, AnIdleChannelIsRemovedWholly) {
  const std::string address = server_.address("places");
  const Outcome sent =
      run({SENDER_PROGRAM}, machine(first_machine_), "Send Stream 1\nSend Stream 2\nExit\n", 30s);
  ASSERT_EQ(sent.exit_status, 0) << sent.err;
  const Outcome info = tool({"info", address}, first_machine_);
  EXPECT_EQ(info_line(info.out, "sender"), "free") << info.out;
  EXPECT_EQ(info_line(info.out, "reader"), "free") << info.out;
  EXPECT_EQ(info_line(info.out, "waiting").rfind("2 streams", 0), 0u) << info.out;
  const Outcome removed = tool({"remove", address}, first_machine_);
  EXPECT_EQ(removed.exit_status, 0) << removed.err;
  // Both streams went in one message, or in two: what counts is the streams.
  EXPECT_EQ(removed.out.rfind("removed " + address + "; discarded: 2 streams, ", 0), 0u)
      << removed.out;
  EXPECT_NE(removed.out.find(" bytes on the server\n"), std::string::npos) << removed.out;
  EXPECT_FALSE(std::filesystem::exists(first_machine_.file("places.outbox")));
  const Outcome gone = tool({"info", address}, first_machine_);
  EXPECT_EQ(gone.exit_status, 1);
}

}  // namespace
}  // namespace telvane::testing
