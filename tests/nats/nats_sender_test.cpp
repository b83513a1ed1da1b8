// What the network sender stores on the server when others meddle: a third
// party publishing on the channel's subject, a sender killed on a hung
// server and another sender meanwhile, the stream deleted under it. Each
// test reads back what the server holds, message by message, so that a
// lost, doubled or reordered stream shows whatever a reader would do.
#include <fcntl.h>
#include <nats/nats.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codec.hpp"
#include "nats/address.hpp"
#include "nats/state.hpp"
#include "nats_server.hpp"
#include "seam.hpp"
#include "shm/inspect.hpp"
#include "support/process.hpp"
#include "support/scratch_dir.hpp"
#include "test_files.hpp"
#include "third_party.hpp"

namespace telvane::testing {
namespace {

using namespace std::chrono_literals;

std::int64_t wall_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<int> run_of(int from, int to) {
  std::vector<int> ids;
  for (int id = from; id <= to; ++id) ids.push_back(id);
  return ids;
}

// Third parties publish on the channel's subject while a paced sender runs,
// at its start, in its middle and while messages are in flight: every
// stream is stored once, in order, and the sender never stops or says so.
TEST(NetworkSender, AThirdPartysMessagesCostTheSenderNothing) {
  NatsServer server;
  ScratchDir dir;
  ::setenv("TELVANE_STATE_DIR", dir.path().c_str(), 1);
  const std::string address = server.address("meddled");
  const ThirdParty third_party{address};
  constexpr int kStreams = 3000;
  const double ten[10] = {};
  auto sink = transport_for(address).open_sink(address);
  ::testing::internal::CaptureStderr();
  for (int id = 0; id < kStreams; ++id) {
    sink->write({id, "today", 0.1, ten});
    if (id % 500 == 250) {
      for (int junk = 0; junk < 1 + id / 1000; ++junk) third_party.publish_junk("hello junk");
    }
    if (id % 50 == 0) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(sink->close(std::chrono::steady_clock::now() + 20s), 0u);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");
  const ThirdParty::Held held = third_party.held();
  EXPECT_EQ(held.ids, run_of(0, kStreams - 1));
  EXPECT_EQ(held.foreign, 1 + 1 + 2 + 2 + 3 + 3);
}

// Another sender's message, numbered far on, stored between two of this
// sender's: the second publish is displaced, and the streams gathered
// afresh number on after the other's, never with numbers it took.
TEST(NetworkSender, ADisplacedPublishNumbersOnAfterWhatDisplacedIt) {
  NatsServer server;
  ScratchDir dir;
  ::setenv("TELVANE_STATE_DIR", dir.path().c_str(), 1);
  const std::string address = server.address("displaced");
  const ThirdParty other{address};
  const double ten[10] = {};
  auto sink = transport_for(address).open_sink(address);
  sink->write({1, "today", 0.1, ten});
  ASSERT_TRUE(other.await_last(1));
  ASSERT_EQ(other.publish(numbered_body({500, 501}), "00000000000000cd-0-96"), 2u);
  sink->write({2, "today", 0.1, ten});
  sink->write({3, "today", 0.1, ten});
  EXPECT_EQ(sink->close(std::chrono::steady_clock::now() + 20s), 0u);
  const ThirdParty::Held held = other.held();
  EXPECT_EQ(held.ids, (std::vector<int>{1, 9, 9, 2, 3}));
  std::vector<std::uint64_t> sequences;
  for (const StreamStamp& stamp : held.stamps) sequences.push_back(stamp.sequence);
  EXPECT_EQ(sequences, (std::vector<std::uint64_t>{1, 500, 501, 502, 503}));
}

class NetworkSenderMoved : public ::testing::Test {
 protected:
  Environment machine(const ScratchDir& dir, const std::string& name) const {
    return {{"TELVANE_CHANNEL", server_.address(name)}, {"TELVANE_STATE_DIR", dir.path()}};
  }

  NatsServer server_;
  ScratchDir first_machine_;
  ScratchDir second_machine_;
};

// A sender killed while the server hangs, with streams in flight or only
// in its outbox; another machine's sender goes on meanwhile; then the
// first machine sends again. Its streams either were stored (and are not
// stored again) or go after the other machine's, in their order, said so
// in one line: never lost or doubled. Whichever way, the streams are
// numbered in the order the stream holds them, from 1 without a gap, each
// with the time it was sent.
TEST_F(NetworkSenderMoved, ASenderKilledOnAHungServerLosesAndDoublesNothing) {
  for (int round = 0; round < 3; ++round) {
    const std::int64_t start = wall_clock_ns();
    const std::string name = "moved" + std::to_string(round);
    const Environment first = machine(first_machine_, name);
    ASSERT_EQ(run({SENDER_PROGRAM}, first, send_lines(1, 5) + "Exit\n", 30s).exit_status, 0);
    {
      FedProgram killed{SENDER_PROGRAM, first};
      const ThirdParty client{server_.address(name)};
      // Attached and forwarding: its first stream reaches the server.
      EXPECT_TRUE(killed.feed(send_lines(6, 6)));
      // Bounds generous enough for the sanitizer builds.
      for (int i = 0; i < 1000 && client.held().ids.size() < 6; ++i)
        std::this_thread::sleep_for(20ms);
      ASSERT_EQ(client.held().ids.size(), 6u);
      server_.pause();
      EXPECT_TRUE(killed.feed(send_lines(7, 10)));
      // Its sendStream has returned for each: they are in the outbox.
      const std::string outbox = first_machine_.file(name + ".outbox");
      for (int i = 0; i < 1000 && shm::inspect_channel(outbox).streams_waiting < 4; ++i) {
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_EQ(shm::inspect_channel(outbox).streams_waiting, 4u);
      // Later rounds give its publishes time to reach the hung server's socket.
      std::this_thread::sleep_for(round * 150ms);
      killed.program().kill();
      server_.resume();
    }
    server_.expire_places(name);  // as its lease would after 15 s
    const Outcome other =
        run({SENDER_PROGRAM}, machine(second_machine_, name), send_lines(101, 103) + "Exit\n", 30s);
    ASSERT_EQ(other.exit_status, 0) << other.err;
    const Outcome again = run({SENDER_PROGRAM}, first, send_lines(201, 202) + "Exit\n", 30s);
    EXPECT_EQ(again.exit_status, 0) << again.err;
    const std::int64_t end = wall_clock_ns();
    const ThirdParty::Held held = ThirdParty{server_.address(name)}.held();
    const std::vector<int>& ids = held.ids;
    ASSERT_EQ(held.stamps.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(held.stamps[i].sequence, i + 1) << "round " << round << ", stream " << ids[i];
      EXPECT_GE(held.stamps[i].time, start) << "round " << round << ", stream " << ids[i];
      EXPECT_LE(held.stamps[i].time, end) << "round " << round << ", stream " << ids[i];
    }
    // Streams 7 to 10 were stored before the kill, or go after the other
    // machine's streams, said so in one line.
    std::vector<int> stored = run_of(1, 10);
    for (const int id : {101, 102, 103, 201, 202}) stored.push_back(id);
    std::vector<int> forwarded = run_of(1, 6);
    for (const int id : {101, 102, 103, 7, 8, 9, 10, 201, 202}) forwarded.push_back(id);
    if (ids != stored) {
      EXPECT_EQ(ids, forwarded) << "round " << round << ": " << again.err;
      EXPECT_NE(again.err.find("forwarding the 4 streams left in the outbox"), std::string::npos)
          << again.err;
    }
  }
}

// One round of the test below: a sender killed with messages in flight
// (when its publishes left in time), the server started again with a
// smaller max_payload, and the next sender on the same machine, its
// address with again_option. `resent` says whether the next sender sent
// the killed one's messages again.
void send_again_after_a_kill(const std::string& again_option, bool& resent) {
  // Less than about 300 of the sender's streams plain under the second
  // bound; more than a message of them compressed.
  constexpr std::size_t kFirstPayload = 1048576;
  constexpr std::size_t kSmallPayload = 40000;
  ScratchDir dir;
  const std::string config = dir.file("server.conf");
  std::ofstream{config} << "max_payload: " << kFirstPayload << "\n";
  NatsServer server{"-c " + config};
  const std::string name = "repacked";
  const Environment machine{{"TELVANE_CHANNEL", server.address(name)},
                            {"TELVANE_STATE_DIR", dir.path()}};
  constexpr long kStreams = 3000;
  {
    FedProgram killed{SENDER_PROGRAM, machine};
    {
      const ThirdParty client{server.address(name)};
      // Attached and forwarding: its first stream reaches the server.
      EXPECT_TRUE(killed.feed(send_lines(1, 1)));
      ASSERT_TRUE(client.await_last(1));
    }
    server.pause();
    EXPECT_TRUE(killed.feed(send_lines(2, kStreams)));
    const std::string outbox = dir.file(name + ".outbox");
    for (int i = 0; i < 1000 && shm::inspect_channel(outbox).streams_waiting < kStreams - 1; ++i) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(shm::inspect_channel(outbox).streams_waiting,
              static_cast<std::uint64_t>(kStreams - 1));
    // Its publishes go to the hung server's socket meanwhile (the window
    // of messages in flight fills within a few hundred ms, more under the
    // sanitizers).
    std::this_thread::sleep_for(2s);
    killed.program().kill();
  }
  // The hung server's socket and what it held go with it.
  server.kill();
  std::ofstream{config} << "max_payload: " << kSmallPayload << "\n";
  server.start();
  server.expire_places(name);
  const Environment again_machine{{"TELVANE_CHANNEL", server.address(name) + again_option},
                                  {"TELVANE_STATE_DIR", dir.path()}};
  const Outcome again = run({SENDER_PROGRAM}, again_machine, "Exit\n", 60s);
  EXPECT_EQ(again.exit_status, 0) << again.err;
  const ThirdParty client{server.address(name)};
  EXPECT_EQ(client.held().ids, run_of(1, kStreams));
  // What the test is for: messages of the killed sender went again.
  resent = again.err.find("sending it again") != std::string::npos;
}

// A sender killed with messages in flight, each within what the server took
// then, perhaps beyond what the server, started again with a smaller
// max_payload, takes as one message plain: the next sender sends them again
// as they were packed, and the server takes them, every stream once and in
// order. So too when the next sender's address turns compression off.
TEST(NetworkSender, MessagesSentAgainGoAsTheyWerePacked) {
  for (const std::string again_option : {"", "?compress=off"}) {
    SCOPED_TRACE("sent again with the option \"" + again_option + "\"");
    // What the test is for needs messages in flight at the kill; on a
    // loaded machine the killed sender's publishes may not have left by
    // then (seen once): a few tries, each checked whole.
    bool resent = false;
    for (int tries = 0; tries < 3 && !resent && !HasFatalFailure(); ++tries) {
      send_again_after_a_kill(again_option, resent);
    }
    EXPECT_TRUE(resent) << "no message of the killed sender went again in 3 tries";
  }
}

// The stream deleted on the server under a running sender: the sender
// stops with one line that says so and keeps its outbox, and never makes
// the stream again behind the operator's back.
TEST(NetworkSender, AStreamDeletedUnderTheSenderStopsIt) {
  NatsServer server;
  ScratchDir dir;
  const std::string address = server.address("deleted");
  const Environment channel{{"TELVANE_CHANNEL", address}, {"TELVANE_STATE_DIR", dir.path()}};
  FedProgram sender{SENDER_PROGRAM, channel, dir.file("sender.err")};
  ASSERT_TRUE(sender.feed(send_lines(1, 5)));
  const ThirdParty operator_{address};
  for (int i = 0; i < 100 && operator_.held().ids.size() < 5; ++i)
    std::this_thread::sleep_for(50ms);
  operator_.remove_stream();
  for (int id = 6; id <= 50; ++id) {
    if (!sender.command("Send Stream " + std::to_string(id))) break;  // it has ended
    std::this_thread::sleep_for(20ms);
  }
  sender.close_input();
  EXPECT_EQ(sender.program().wait(20s), 1);
  std::ifstream in{dir.file("sender.err")};
  const std::string err{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
  EXPECT_NE(err.find("telvane: channel " + address +
                     ": the server's stream TELVANE_deleted was "
                     "removed; stopping; the outbox "),
            std::string::npos)
      << err;
  EXPECT_FALSE(operator_.stream_exists()) << "made again by the sender";
}

// A sender with nothing left over follows a stream removed and made again
// under it: what it stored in the stream that went is no loss of the new
// one, and nothing is told as lost.
TEST(NetworkSender, ASenderFollowingAStreamMadeAgainTellsNoLoss) {
  NatsServer server;
  ScratchDir machine;
  ::setenv("TELVANE_STATE_DIR", machine.path().c_str(), 1);
  const std::string address = server.address("again");
  const Transport& transport = transport_for(address);
  const double ten[10] = {};
  {
    auto sink = transport.open_sink(address);
    for (int id = 0; id < 5; ++id) sink->write({id, "today", 0.1, ten});
    ASSERT_EQ(sink->close(std::chrono::steady_clock::now() + 20s), 0u);
  }
  ::testing::internal::CaptureStderr();
  {
    auto sink = transport.open_sink(address);
    ThirdParty{address}.remove_stream();
    sink->write({5, "today", 0.1, ten});
    EXPECT_EQ(sink->close(std::chrono::steady_clock::now() + 20s), 0u);
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said.find("lost"), std::string::npos) << said;
  auto source = transport.open_source(address);
  const std::optional<Stream> stream = source->next_for(10s);
  EXPECT_EQ(stream ? stream->id : -1, 5);
  ::unsetenv("TELVANE_STATE_DIR");
}

}  // namespace
}  // namespace telvane::testing

namespace telvane::testing {
namespace {

// The users README sets up: the sender's publishes the channel's streams,
// the reader's takes them and may not publish any.
TEST(NetworkPermissions, TheUsersReadmeSetsUpWorkAndTheReadersMayNotPublish) {
  ScratchDir dir;
  std::ofstream{dir.file("server.conf")} << R"(
authorization {
  users = [
    { user: instrument, password: "pw1",
      permissions { publish: ["telvane.>", "$JS.API.>", "$KV.>"],
                    subscribe: ["_INBOX.>"] } }
    { user: analysis, password: "pw2",
      permissions { publish: ["$JS.API.>", "$JS.ACK.>", "$KV.>"],
                    subscribe: ["_INBOX.>"] } }
  ]
}
)";
  NatsServer server{"-c " + dir.file("server.conf")};
  const auto channel = [&](const std::string& credentials) {
    return Environment{{"TELVANE_CHANNEL", "nats://" + credentials + "@127.0.0.1:" +
                                               std::to_string(server.port()) + "/lab1"},
                       {"TELVANE_STATE_DIR", dir.path()}};
  };
  const Outcome sent =
      run({SENDER_PROGRAM}, channel("instrument:pw1"), send_lines(0, 19) + "Exit\n");
  EXPECT_EQ(sent.exit_status, 0) << sent.err;
  {
    Running reader{CHECKING_READER, channel("analysis:pw2")};
    const std::vector<std::string> lines = reader.lines(20, 20s);
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines.back(), "ok 19");
  }
  const Outcome refused = run({SENDER_PROGRAM}, channel("analysis:pw2"), "Send Stream 1\nExit\n");
  EXPECT_EQ(refused.exit_status, 1) << refused.err;
  EXPECT_NE(refused.err.find("Permissions Violation for Publish to \"telvane.lab1\""),
            std::string::npos)
      << refused.err;
}

}  // namespace
}  // namespace telvane::testing
