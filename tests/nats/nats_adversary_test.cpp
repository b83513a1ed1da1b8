// Attacks on a network channel's promise that nothing is lost, doubled or
// reordered: a third party that forges a sender's message id, a state
// folder copied to another machine, a sender killed on a hung server whose
// unsent message's sequence a third party then takes. Each test reads the
// channel back with the real reader and names every stream it expects.
#include <fcntl.h>
#include <nats/nats.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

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

// What the real reader prints ("ok ID" per stream) and says on stderr
// within `quiet` of its last line, at most `lines` lines.
struct Read {
  std::vector<std::string> lines;
  std::string err;
};
Read read_channel(const Environment& environment, const std::string& err_path, std::size_t lines,
                  std::chrono::milliseconds quiet = 4s) {
  const int errors = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Read read;
  {
    Running reader{CHECKING_READER, environment, {}, -1, errors};
    ::close(errors);
    for (std::size_t i = 0; i < lines; ++i) {
      const std::optional<std::string> line = reader.line(quiet);
      if (!line) break;
      read.lines.push_back(*line);
    }
  }
  read.err = file_text(err_path);
  return read;
}

std::vector<std::string> oks(std::initializer_list<int> ids) {
  std::vector<std::string> lines;
  for (const int id : ids) lines.push_back("ok " + std::to_string(id));
  return lines;
}

// A third party that saw one of the sender's messages publishes junk under
// the id the sender's next message will have (its outbox's identity and the
// next range of cursors, which a stream of the same shape fills). The
// sender's next stream must still reach the reader, or be told lost.
TEST(NetworkAdversary, AThirdPartyForgingTheSendersNextIdTakesNoStream) {
  NatsServer server;
  ScratchDir dir;
  const std::string address = server.address("forged");
  const Environment channel{{"TELVANE_CHANNEL", address}, {"TELVANE_STATE_DIR", dir.path()}};
  const Outcome first = run({SENDER_PROGRAM}, channel, send_lines(1, 1) + "Exit\n");
  ASSERT_EQ(first.exit_status, 0) << first.err;
  const ThirdParty third_party{address};
  const std::optional<nats::MessageId> seen = third_party.id_at(1);
  ASSERT_TRUE(seen);
  const std::string forged =
      nats::message_id({seen->outbox, seen->end, seen->end + (seen->end - seen->begin)});
  EXPECT_EQ(third_party.publish("junk", forged), 2u);
  const Outcome second = run({SENDER_PROGRAM}, channel, send_lines(2, 2) + "Exit\n");
  EXPECT_EQ(second.exit_status, 0);
  const Read read = read_channel(channel, dir.file("reader.err"), 2);
  EXPECT_EQ(read.lines, oks({1, 2}))
      << "sender said: " << second.err << "reader said: " << read.err;
}

// A state folder (outbox and sender's log) copied to a second machine, as
// a cloned machine or a restored backup has it: the first machine sends on,
// then the copy sends streams of its own. Every stream must reach the
// reader, or the copy must refuse with a line.
TEST(NetworkAdversary, AStateFolderCopiedToAnotherMachineLosesNoStream) {
  NatsServer server;
  ScratchDir first_machine;
  ScratchDir second_machine;
  const std::string name = "cloned";
  const auto on = [&](const ScratchDir& dir) {
    return Environment{{"TELVANE_CHANNEL", server.address(name)},
                       {"TELVANE_STATE_DIR", dir.path()}};
  };
  ASSERT_EQ(run({SENDER_PROGRAM}, on(first_machine), send_lines(1, 1) + "Exit\n").exit_status, 0);
  for (const auto& entry : std::filesystem::directory_iterator{first_machine.path()}) {
    std::filesystem::copy(entry.path(),
                          second_machine.path() + "/" + entry.path().filename().string());
  }
  ASSERT_EQ(run({SENDER_PROGRAM}, on(first_machine), send_lines(2, 2) + "Exit\n").exit_status, 0);
  server.expire_places(name);
  const Outcome copy = run({SENDER_PROGRAM}, on(second_machine), send_lines(3, 3) + "Exit\n");
  const Read read = read_channel(on(first_machine), first_machine.file("reader.err"), 3);
  if (copy.exit_status == 0) {
    EXPECT_EQ(read.lines, oks({1, 2, 3}))
        << "copy said: " << copy.err << "reader said: " << read.err;
  } else {
    EXPECT_EQ(read.lines, oks({1, 2})) << copy.err;
  }
}

// Pauses the server and kills a sender of the channel once it has
// published stream 2 into the hung server's socket, with no answer: the
// sender's log holds it in flight. The server is left paused.
void kill_a_sender_publishing_stream_2_into_the_hung(NatsServer& server, const ScratchDir& dir,
                                                     const Environment& channel,
                                                     const std::string& name) {
  FedProgram killed{SENDER_PROGRAM, channel};
  std::this_thread::sleep_for(1s);  // attached, bound, idle
  server.pause();
  ASSERT_TRUE(killed.feed(send_lines(2, 2)));
  const std::string outbox = dir.file(name + ".outbox");
  for (int i = 0; i < 100 && shm::inspect_channel(outbox).streams_waiting < 1; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(500ms);  // published into the hung server's socket
  killed.program().kill();
}

// A sender killed while the server hangs, with a message published into
// the hung server's socket; the server is killed too (the message never
// stored) and started again; a third party's message takes the sequence the
// killed sender's message stated, and the reader passes over it. The
// server no longer holds nor remembers anything of the killed sender's
// message, so only the reader can tell it was not the one taken there: the
// restarted sender sends it again, and the reader takes it.
TEST(NetworkAdversary, AnUnsentMessageWhoseSequenceAThirdPartyTookIsNotTakenForStored) {
  NatsServer server;
  ScratchDir dir;
  const std::string name = "unsent";
  const std::string address = server.address(name);
  const Environment channel{{"TELVANE_CHANNEL", address}, {"TELVANE_STATE_DIR", dir.path()}};
  ASSERT_EQ(run({SENDER_PROGRAM}, channel, send_lines(1, 1) + "Exit\n").exit_status, 0);
  kill_a_sender_publishing_stream_2_into_the_hung(server, dir, channel, name);
  server.kill();  // never stored
  server.start();
  {
    const ThirdParty third_party{address};
    EXPECT_EQ(third_party.publish("hello", ""), 2u);
  }
  server.expire_places(name);
  const Read before = read_channel(channel, dir.file("reader1.err"), 2);
  // Waits until it is quiet: it has passed over the third party's message.
  EXPECT_EQ(before.lines, oks({1}));
  server.expire_places(name);
  const Outcome again = run({SENDER_PROGRAM}, channel, send_lines(3, 3) + "Exit\n");
  EXPECT_EQ(again.exit_status, 0) << again.err;
  const Read after = read_channel(channel, dir.file("reader2.err"), 2);
  EXPECT_EQ(after.lines, oks({2, 3}))
      << "sender said: " << again.err << "reader said: " << before.err << after.err;
}

// The other side of the same loss: the killed sender's message reached the
// hung server, which stored it once it went on, and the reader took it;
// started again, the server forgot its id. The restarted sender cannot
// tell it from a third party's and sends it again; the reader, which took
// it, passes the copy over.
TEST(NetworkAdversary, AMessageStoredAfterItsSenderDiedIsNotTakenTwice) {
  NatsServer server;
  ScratchDir dir;
  const std::string name = "stored";
  const std::string address = server.address(name);
  const Environment channel{{"TELVANE_CHANNEL", address}, {"TELVANE_STATE_DIR", dir.path()}};
  ASSERT_EQ(run({SENDER_PROGRAM}, channel, send_lines(1, 1) + "Exit\n").exit_status, 0);
  kill_a_sender_publishing_stream_2_into_the_hung(server, dir, channel, name);
  server.resume();  // stores what its socket held
  ASSERT_TRUE(ThirdParty{address}.await_last(2));
  server.expire_places(name);
  const Read before = read_channel(channel, dir.file("reader1.err"), 3, 2s);
  EXPECT_EQ(before.lines, oks({1, 2}));
  server.kill();
  server.start();
  server.expire_places(name);
  const Outcome again = run({SENDER_PROGRAM}, channel, send_lines(3, 3) + "Exit\n");
  EXPECT_EQ(again.exit_status, 0) << again.err;
  const Read after = read_channel(channel, dir.file("reader2.err"), 2, 2s);
  EXPECT_EQ(after.lines, oks({3}))
      << "sender said: " << again.err << "reader said: " << before.err << after.err;
  EXPECT_NE(after.err.find("a copy of the one this reader took at 2"), std::string::npos)
      << after.err;
}

// A sender killed while the server is away, its stream only in its outbox
// (never published); the server comes back, a third party publishes one
// message and the reader passes over it. The next sender on this machine
// must forward the stream: nothing but the third party's message came after
// this outbox's last, and no other sender ever wrote on the channel.
TEST(NetworkAdversary, AThirdPartysMessageTakenByTheReaderDoesNotStopTheNextSender) {
  NatsServer server;
  ScratchDir dir;
  const std::string name = "blocked";
  const std::string address = server.address(name);
  const Environment channel{{"TELVANE_CHANNEL", address}, {"TELVANE_STATE_DIR", dir.path()}};
  ASSERT_EQ(run({SENDER_PROGRAM}, channel, send_lines(1, 1) + "Exit\n").exit_status, 0);
  {
    FedProgram killed{SENDER_PROGRAM, channel};
    std::this_thread::sleep_for(1s);  // attached, bound, idle
    server.kill();
    ASSERT_TRUE(killed.feed(send_lines(2, 2)));
    const std::string outbox = dir.file(name + ".outbox");
    for (int i = 0; i < 100 && shm::inspect_channel(outbox).streams_waiting < 1; ++i) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(shm::inspect_channel(outbox).streams_waiting, 1u);
    killed.program().kill();
    server.start();
  }
  {
    const ThirdParty third_party{address};
    EXPECT_EQ(third_party.publish("hello", ""), 2u);
  }
  server.expire_places(name);
  const Read before = read_channel(channel, dir.file("reader1.err"), 2);
  EXPECT_EQ(before.lines, oks({1}));
  server.expire_places(name);
  for (int start = 0; start < 2; ++start) {  // not once, nor ever after
    const Outcome again = run({SENDER_PROGRAM}, channel, send_lines(3, 3) + "Exit\n");
    EXPECT_EQ(again.exit_status, 0) << again.err;
    if (again.exit_status == 0) break;
  }
  EXPECT_EQ(read_channel(channel, dir.file("reader2.err"), 2).lines, oks({2, 3}));
}

// A sender that cannot tell whether the server stored a message (gone,
// its id forgotten by a server started again) sends it again with its id,
// marked with the sequence it went for before. The reader passes over only
// a copy of what it took there: a mark that names another message, or a
// sequence this reader has no record of (its state on another machine),
// never costs a stream. The test sends the copies as such a sender would.
TEST(NetworkAdversary, AMessageSentAgainIsPassedOverOnlyWhereTheReaderTookIt) {
  struct Case {
    std::string name;
    std::uint64_t copy_of;  // the sequence whose message is sent again
    std::uint64_t marked;   // the sequence the mark names
    bool read_elsewhere;    // the second read with another state folder
    std::vector<std::string> read;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"copy", 2, 2, false, oks({3}), "a copy of the one this reader took at 2"},
      {"other", 1, 2, false, oks({1, 3}), ""},
      {"elsewhere", 2, 2, true, oks({2, 3}), "not all of which this reader keeps a record of"},
  };
  NatsServer server;
  ScratchDir dir;
  ScratchDir elsewhere;
  const auto channel_of = [&](const Case& c, const ScratchDir& state) {
    return Environment{{"TELVANE_CHANNEL", server.address(c.name)},
                       {"TELVANE_STATE_DIR", state.path()}};
  };
  std::vector<ThirdParty::Stored> copies;
  for (const Case& c : cases) {
    for (int id = 1; id <= 2; ++id) {  // one message each
      ASSERT_EQ(
          run({SENDER_PROGRAM}, channel_of(c, dir), send_lines(id, id) + "Exit\n").exit_status, 0);
    }
    const std::optional<ThirdParty::Stored> held =
        ThirdParty{server.address(c.name)}.stored_at(c.copy_of);
    ASSERT_TRUE(held && !held->id.empty()) << c.name;
    copies.push_back(*held);
    // Quiet after the second: the reader has released it, and the server
    // no longer holds it.
    ASSERT_EQ(read_channel(channel_of(c, dir), dir.file(c.name + "1.err"), 3, 2s).lines,
              oks({1, 2}))
        << c.name;
  }
  server.kill();  // started again, it forgets the ids of what the reader took
  server.start();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const ThirdParty sender_again{server.address(c.name)};
    EXPECT_EQ(sender_again.publish(copies[i].body, copies[i].id,
                                   {{"Telvane-Sent-Before", std::to_string(c.marked)}}),
              3u)
        << c.name;
    ASSERT_EQ(run({SENDER_PROGRAM}, channel_of(c, dir), send_lines(3, 3) + "Exit\n").exit_status,
              0);
    // A reader on another machine cannot prove the last one gone.
    if (c.read_elsewhere) server.expire_places(c.name);
    const Read after = read_channel(channel_of(c, c.read_elsewhere ? elsewhere : dir),
                                    dir.file(c.name + "2.err"), 3, 2s);
    EXPECT_EQ(after.lines, c.read) << c.name << ": " << after.err;
    if (!c.said.empty()) {
      EXPECT_NE(after.err.find(c.said), std::string::npos) << after.err;
    }
  }
}

}  // namespace
}  // namespace telvane::testing
