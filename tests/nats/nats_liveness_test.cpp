// A network channel always goes on or fails with one line: the sender
// whose forwarder stops while it waits for room, a sender started with no
// server, refusals that never pass (a stream too large for the server, no
// room for the stream's bound), and the tool with no server to ask; watch
// shows the one reader until SIGTERM ends it.
#include <fcntl.h>
#include <nats/nats.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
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
using Clock = std::chrono::steady_clock;

// The streams the server holds for the channel, 0 when it has no stream.
std::uint64_t messages_on(const std::string& address) {
  const nats::Address parsed = environment_address(address);
  natsConnection* connection = nullptr;
  jsCtx* js = nullptr;
  jsStreamInfo* info = nullptr;
  std::uint64_t messages = 0;
  if (natsConnection_ConnectTo(&connection, parsed.servers.front().c_str()) == NATS_OK &&
      natsConnection_JetStream(&js, connection, nullptr) == NATS_OK &&
      js_GetStreamInfo(&info, js, parsed.stream().c_str(), nullptr, nullptr) == NATS_OK) {
    messages = info->State.Msgs;
  }
  jsStreamInfo_Destroy(info);
  jsCtx_Destroy(js);
  natsConnection_Destroy(connection);
  return messages;
}

void delete_stream(const std::string& address) {
  const nats::Address parsed = environment_address(address);
  natsConnection* connection = nullptr;
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&connection, parsed.servers.front().c_str()), NATS_OK);
  ASSERT_EQ(natsConnection_JetStream(&js, connection, nullptr), NATS_OK);
  EXPECT_EQ(js_DeleteStream(js, parsed.stream().c_str(), nullptr, nullptr), NATS_OK);
  jsCtx_Destroy(js);
  natsConnection_Destroy(connection);
}

// The stream's bound reached with no reader, the outbox full behind it and
// the sender asleep waiting for room: then the stream is deleted. The
// forwarder's fault must reach the sleeping sender.
TEST(NetworkLiveness, AForwardersFaultReachesASenderWaitingForRoom) {
  NatsServer server;
  ScratchDir dir;
  const std::string address = server.address("stalled") + "?max_bytes=16384";
  const Environment channel{{"TELVANE_CHANNEL", address}, {"TELVANE_STATE_DIR", dir.path()}};
  std::thread operator_([&] {
    const std::string outbox = dir.file("stalled.outbox");
    // The outbox is full once its count of streams stands still for half a
    // second (its size in streams follows the record's, so no fixed count).
    std::uint64_t waiting = 0;
    for (int i = 0, still = 0; i < 600 && still < 10; ++i) {
      std::this_thread::sleep_for(50ms);
      if (::access(outbox.c_str(), F_OK) != 0) continue;
      const std::uint64_t now = shm::inspect_channel(outbox).streams_waiting;
      still = now > 1000 && now == waiting ? still + 1 : 0;
      waiting = now;
    }
    std::this_thread::sleep_for(1500ms);  // asleep on the full outbox by now
    delete_stream(address);
  });
  const auto start = Clock::now();
  const Outcome sent = run({SENDER_PROGRAM}, channel, send_lines(1, 12000) + "Exit\n", 60s);
  operator_.join();
  EXPECT_EQ(sent.exit_status, 1) << sent.err;
  EXPECT_NE(sent.err.find("was removed; stopping; the outbox "), std::string::npos) << sent.err;
  EXPECT_LT(Clock::now() - start, 40s);
}

// A reader's bounded wait, with its server killed or hung (stopped, as a
// stream's leader lost in an election looks to its clients), ends by its
// time, and a wait without one ends soon after its caller gives up: a
// reconnection or an unanswered request holds neither.
TEST(NetworkLiveness, AReadersWaitOnAServerGoneOrHungEndsByItsTimeOrWhenGivenUp) {
  enum class Fault { killed, hung };
  enum class End { by_time, given_up };
  constexpr auto kSlack = 1500ms;  // the client's own steps: a request's least, a connect
  for (const Fault fault : {Fault::killed, Fault::hung}) {
    for (const End end : {End::by_time, End::given_up}) {
      SCOPED_TRACE(std::string{fault == Fault::killed ? "killed" : "hung"} +
                   (end == End::by_time ? ", by its time" : ", given up"));
      NatsServer server;
      ScratchDir dir;
      ::setenv("TELVANE_STATE_DIR", dir.path().c_str(), 1);
      const std::string address = server.address("bounded");
      const Transport& transport = transport_for(address);
      const double ten[10] = {};
      {
        auto sink = transport.open_sink(address);
        sink->write({1, "today", 0.1, ten});
        ASSERT_EQ(sink->close(Clock::now() + 10s), 0u);
      }
      auto source = transport.open_source(address);
      ASSERT_EQ(source->next().id, 1);
      fault == Fault::killed ? server.kill() : server.pause();
      for (int round = 0; round < 3; ++round) {
        Stream stream;
        std::atomic<bool> give_up{false};
        const auto start = Clock::now();
        std::thread giver([&] {
          std::this_thread::sleep_for(700ms);
          give_up.store(true);
        });
        const Waited waited = end == End::by_time
                                  ? source->take_until(stream, start + 700ms, nullptr)
                                  : source->take_until(stream, Clock::time_point::max(), &give_up);
        const auto took = Clock::now() - start;
        giver.join();
        EXPECT_EQ(waited, end == End::by_time ? Waited::timed_out : Waited::given_up);
        EXPECT_LT(took, 700ms + kSlack) << "round " << round;
      }
      if (fault == Fault::hung) server.resume();
      ::unsetenv("TELVANE_STATE_DIR");
    }
  }
}

// As above, with the server hung just after the reader fetched messages 1
// and 3, message 2 removed between them: taking 3 makes the reader's
// consumer afresh to look for 2, and that too waits for the hung server
// only within the caller's wait. Once the server goes on, 3 comes.
TEST(NetworkLiveness, AConsumerMadeAfreshUnderAHungServerHoldsNoWaitPastItsEnd) {
  enum class End { by_time, given_up };
  constexpr auto kWait = 700ms;
  constexpr auto kSlack = 1500ms;  // as above
  for (const End end : {End::by_time, End::given_up}) {
    SCOPED_TRACE(end == End::by_time ? "by its time" : "given up");
    NatsServer server;
    ScratchDir dir;
    ::setenv("TELVANE_STATE_DIR", dir.path().c_str(), 1);
    const std::string address = server.address("afresh");
    const Transport& transport = transport_for(address);
    auto source = transport.open_source(address);  // registered: the streams are kept
    const double ten[10] = {};
    for (const std::int32_t id : {1, 2, 3}) {
      auto sink = transport.open_sink(address);
      sink->write({id, "today", 0.1, ten});
      ASSERT_EQ(sink->close(Clock::now() + 10s), 0u);
    }
    const ThirdParty third_party{address};
    ASSERT_EQ(third_party.last_sequence(), 3u) << "one message a stream is what this needs";
    third_party.remove_message(2);
    ASSERT_EQ(source->next().id, 1);
    server.pause();
    std::atomic<bool> give_up{false};
    std::atomic<bool> done{false};
    Waited waited = Waited::ready;
    const auto start = Clock::now();
    std::thread taker([&] {
      Stream stream;
      waited = end == End::by_time ? source->take_until(stream, start + kWait, nullptr)
                                   : source->take_until(stream, Clock::time_point::max(), &give_up);
      done.store(true);
    });
    std::this_thread::sleep_for(kWait);
    give_up.store(true);
    while (!done.load() && Clock::now() - start < kWait + kSlack) {
      std::this_thread::sleep_for(10ms);
    }
    const bool in_time = done.load();
    server.resume();  // a wait that holds on past its end ends now
    taker.join();
    EXPECT_TRUE(in_time) << "the wait held on past its end and its slack";
    EXPECT_EQ(waited, end == End::by_time ? Waited::timed_out : Waited::given_up);
    const std::optional<Stream> third = source->next_for(20s);
    ASSERT_TRUE(third.has_value()) << "the stream after the one removed never came";
    EXPECT_EQ(third->id, 3);
    ::unsetenv("TELVANE_STATE_DIR");
  }
}

// A sender started while no server runs reads its commands at once into
// its outbox, and forwards them, and only them, once a server is there.
TEST(NetworkLiveness, ASenderStartedWithNoServerTakesStreamsAndForwardsThemLater) {
  NatsServer server;
  server.kill();
  ScratchDir dir;
  const std::string address = server.address("offline");
  const Environment channel{{"TELVANE_CHANNEL", address}, {"TELVANE_STATE_DIR", dir.path()}};
  FedProgram sender{SENDER_PROGRAM, channel, dir.file("sender.err")};
  ASSERT_TRUE(sender.feed(send_lines(1, 100)));
  const std::string outbox = dir.file("offline.outbox");
  std::uint64_t waiting = 0;
  for (int i = 0; i < 200 && waiting < 100; ++i) {
    std::this_thread::sleep_for(20ms);
    if (::access(outbox.c_str(), F_OK) == 0) waiting = shm::inspect_channel(outbox).streams_waiting;
  }
  EXPECT_EQ(waiting, 100u) << "the sender did not take its streams while no server ran";
  server.start();
  ASSERT_TRUE(sender.command("Exit"));
  sender.close_input();
  EXPECT_EQ(sender.program().wait(30s), 0);
  EXPECT_EQ(shm::inspect_channel(outbox).streams_waiting, 0u);
  EXPECT_GE(messages_on(address), 1u);
  std::ifstream in{dir.file("sender.err")};
  const std::string err{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
  EXPECT_NE(err.find(": waiting: no server can be reached"), std::string::npos) << err;
  EXPECT_NE(err.find("the outbox takes the streams meanwhile"), std::string::npos) << err;
  EXPECT_NE(err.find(": going on"), std::string::npos) << err;
}

// What never passes by itself ends the program with one line, soon, and
// never queues what the server cannot take.
TEST(NetworkLiveness, RefusalsThatNeverPassEndWithOneLine) {
  ScratchDir dir;
  std::ofstream{dir.file("small.conf")} << "max_payload: 65536\n";
  std::ofstream{dir.file("little.conf")} << "jetstream { max_file_store: 10MB }\n";
  NatsServer small_payload{"-c " + dir.file("small.conf")};
  NatsServer little_store{"-c " + dir.file("little.conf")};
  NatsServer gone;
  gone.kill();
  struct Case {
    const char* what;
    Command command;
    std::string address;
    std::string told;
  };
  const Case cases[] = {
      {"a stream of the server's own size",
       {SENDER_PROGRAM},
       little_store.address("roomless"),
       "the server has no room for the stream's bound of 134217728 bytes"},
      {"the reader on the same",
       {READER_PROGRAM},
       little_store.address("roomless"),
       "set a smaller one with ?max_bytes= in the address"},
      {"a stream that no room in the channel's bound can ever take",
       {SENDER_PROGRAM},
       little_store.address("tight") + "?max_bytes=1024",
       "more than the stream's bound of 1024 bytes keeps room for"},
      {"the tool with no server",
       {CHANNEL_TOOL, "info"},
       gone.address("nobody"),
       "no server can be reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Command command = c.command;
    if (command.size() > 1) command.push_back(c.address);
    const auto start = Clock::now();
    const Outcome outcome =
        run(command, {{"TELVANE_CHANNEL", c.address}, {"TELVANE_STATE_DIR", dir.path()}},
            "Send Stream 1\nExit\n", 60s);
    EXPECT_EQ(outcome.exit_status, 1) << outcome.err;
    EXPECT_LT(Clock::now() - start, 15s);
    EXPECT_NE(outcome.err.find(c.told), std::string::npos) << outcome.err;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
  }
  // A bound the little store holds works.
  const Outcome fits =
      run({SENDER_PROGRAM},
          {{"TELVANE_CHANNEL", little_store.address("fits") + "?max_bytes=1048576"},
           {"TELVANE_STATE_DIR", dir.path()}},
          "Send Stream 1\nExit\n", 30s);
  EXPECT_EQ(fits.exit_status, 0) << fits.err;

  // A stream larger than the server's max_payload is refused at once, as
  // one that can never be sent, and not queued; the streams after it go
  // through.
  ::setenv("TELVANE_STATE_DIR", dir.path().c_str(), 1);
  const std::string address = small_payload.address("payload");
  auto sink = transport_for(address).open_sink(address);
  const std::vector<double> large(8192, 1.5);
  const double ten[10] = {};
  try {
    sink->write({1, "today", 0.1, large});
    ADD_FAILURE() << "a stream larger than the server takes was queued";
  } catch (const std::invalid_argument& error) {
    EXPECT_NE(std::string{error.what()}.find("more than the server takes (its max_payload, 65536"),
              std::string::npos)
        << error.what();
  }
  sink->write({2, "today", 0.1, ten});
  EXPECT_EQ(sink->close(Clock::now() + 10s), 0u);
  EXPECT_EQ(messages_on(address), 1u);
}

// An outbox that is not one is told as the outbox of its channel.
TEST(NetworkLiveness, ADamagedOutboxIsNamedAsItsChannels) {
  NatsServer server;
  ScratchDir dir;
  ::setenv("TELVANE_STATE_DIR", dir.path().c_str(), 1);
  const std::string address = server.address("damaged");
  std::ofstream{dir.file("damaged.outbox")} << std::string(8192, 'x');
  try {
    transport_for(address).open_sink(address);
    ADD_FAILURE() << "a damaged outbox was used";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(
        std::string{error.what()}.rfind(
            "telvane: channel " + address + ": its outbox " + dir.file("damaged.outbox") + " ", 0),
        0u)
        << error.what();
  }
}

// An outbox truncated under its sender: the next send fails with the
// channel's own line, instead of going into memory nobody reads.
TEST(NetworkLiveness, AnOutboxTruncatedUnderItsSenderFailsTheNextSend) {
  NatsServer server;
  ScratchDir dir;
  ::setenv("TELVANE_STATE_DIR", dir.path().c_str(), 1);
  const std::string address = server.address("cut");
  auto sink = transport_for(address).open_sink(address);
  const double ten[10] = {};
  for (int id = 0; id < 3; ++id) sink->write({id, "today", 0.1, ten});
  ASSERT_EQ(::truncate(dir.file("cut.outbox").c_str(), 0), 0);
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      sink->write({3, "today", 0.1, ten});
      ADD_FAILURE() << "a send into a truncated outbox was taken";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string{error.what()}.find("truncated while mapped"), std::string::npos)
          << error.what();
    }
  }
  ::unsetenv("TELVANE_STATE_DIR");
}

}  // namespace
}  // namespace telvane::testing

namespace telvane::testing {
namespace {

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The stream's bound full while the reader is away for a few seconds: one
// wait, told once, and its end told once, not a pair per message the
// reader's pace lets through.
TEST(NetworkLiveness, AWaitForAFullStreamIsToldOnce) {
  NatsServer server;
  ScratchDir dir;
  const Environment channel{{"TELVANE_CHANNEL", server.address("full") + "?max_bytes=32768"},
                            {"TELVANE_STATE_DIR", dir.path()}};
  Outcome sent;
  std::thread sender(
      [&] { sent = run({SENDER_PROGRAM}, channel, send_lines(1, 4000) + "Exit\n", 60s); });
  std::this_thread::sleep_for(3s);
  Running reader{CHECKING_READER, channel};
  const std::vector<std::string> lines = reader.lines(4000, 30s);
  sender.join();
  ASSERT_EQ(lines.size(), 4000u);
  EXPECT_EQ(lines.back(), "ok 4000");
  EXPECT_EQ(sent.exit_status, 0) << sent.err;
  EXPECT_EQ(count_of(sent.err, ": waiting: "), 1u) << sent.err;
  EXPECT_EQ(count_of(sent.err, ": going on"), 1u) << sent.err;
}

// A reader killed on this machine still holds its lease for a while; info
// says that it has ended, which the free lock of its state proves.
TEST(NetworkLiveness, InfoTellsAReaderKilledOnThisMachineHasEnded) {
  NatsServer server;
  ScratchDir dir;
  const std::string address = server.address("ended");
  const Environment channel{{"TELVANE_CHANNEL", address}, {"TELVANE_STATE_DIR", dir.path()}};
  const auto info = [&] { return run({CHANNEL_TOOL, "info", address}, channel, "", 30s); };
  Running reader{CHECKING_READER, channel};
  ASSERT_EQ(run({SENDER_PROGRAM}, channel, send_lines(1, 3) + "Exit\n", 30s).exit_status, 0);
  ASSERT_EQ(reader.lines(3, 10s).size(), 3u);
  const Outcome attached = info();
  EXPECT_NE(attached.out.find("process " + std::to_string(reader.pid())), std::string::npos)
      << attached.out;
  EXPECT_EQ(attached.out.find("which has ended"), std::string::npos) << attached.out;
  // The same for scripts: one JSON object, numbers as numbers, no secret.
  // The reader frees what it took just after handing it on: asked at once,
  // the server may still hold it for a moment.
  const std::string none_waiting = "\"waiting\": {\"streams\": 0, \"messages\": 0, \"bytes\": 0}, ";
  Outcome json;
  for (int attempt = 0; attempt < 50; ++attempt) {
    json = run({CHANNEL_TOOL, "info", "--json", address}, channel, "", 30s);
    if (json.out.find(none_waiting) != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(json.exit_status, 0) << json.err;
  for (const std::string& part :
       {"{\"channel\": \"" + address + "\", \"stream\": \"TELVANE_ended\", ", none_waiting,
        std::string{"\"bound\": 134217728, \"replicas\": 1, \"sender\": {\"held\": false}, "},
        std::string{"\"reader\": {\"held\": true, \"host\": \""},
        "\"pid\": " + std::to_string(reader.pid()),
        std::string{"\"ended\": false}, \"live_readers\": [], \"newest\": "},
        std::string{"\"description\": null, \"outbox\": {\"path\": \""},
        std::string{"\"streams\": 0}}\n"}}) {
    EXPECT_NE(json.out.find(part), std::string::npos) << part << " in " << json.out;
  }
  const pid_t killed = reader.pid();
  reader.kill();
  const Outcome ended = info();
  EXPECT_EQ(ended.exit_status, 0) << ended.err;
  EXPECT_NE(ended.out.find("process " + std::to_string(killed) + ", which has ended"),
            std::string::npos)
      << ended.out;
}

// watch on a network channel: its one reader, counted in the server's
// messages of one or more streams, and the stream's bound as the bar's end.
TEST(NetworkLiveness, WatchShowsTheOneReaderUntilSigterm) {
  NatsServer server;
  ScratchDir dir;
  const std::string address = server.address("watched");
  const Environment channel{{"TELVANE_CHANNEL", address}, {"TELVANE_STATE_DIR", dir.path()}};
  Running reader{CHECKING_READER, channel};
  ASSERT_EQ(run({SENDER_PROGRAM}, channel, send_lines(1, 3) + "Exit\n", 30s).exit_status, 0);
  ASSERT_EQ(reader.lines(3, 10s).size(), 3u);

  Running watch{Command{CHANNEL_TOOL, "watch", address}, channel, -1};
  const auto block = [&] {
    std::vector<std::string> lines;
    while (const auto line = watch.line(10s)) {
      if (line->empty()) break;
      lines.push_back(*line);
    }
    return lines;
  };
  const std::vector<std::string> first = block();
  ASSERT_EQ(first.size(), 6u);
  EXPECT_EQ(first[0], "channel: " + address);
  EXPECT_EQ(first[1], "sender:  free");
  EXPECT_EQ(first[2].rfind("held:    [", 0), 0u) << first[2];
  EXPECT_NE(first[2].find(" of 134217728 bytes"), std::string::npos) << first[2];
  EXPECT_EQ(first[3], "readers: 1, in and out in messages per second");
  EXPECT_NE(first[5].find("process " + std::to_string(reader.pid())), std::string::npos)
      << first[5];

  // Streams sent while it watches show as messages in and out.
  ASSERT_EQ(run({SENDER_PROGRAM}, channel, send_lines(4, 6) + "Exit\n", 30s).exit_status, 0);
  ASSERT_EQ(reader.lines(3, 10s).size(), 3u);
  long in = 0;
  long out = 0;
  for (int picture = 0; picture < 10 && (in == 0 || out == 0); ++picture) {
    const std::vector<std::string> lines = block();
    ASSERT_EQ(lines.size(), 6u);
    std::istringstream row{lines[5]};
    std::string name;
    long in_now = 0;
    long out_now = 0;
    row >> name >> in_now >> out_now;
    EXPECT_EQ(name, "(default)");
    in += in_now;
    out += out_now;
  }
  EXPECT_GT(in, 0);
  EXPECT_GT(out, 0);

  ::kill(watch.pid(), SIGTERM);
  EXPECT_EQ(watch.wait(10s), 0);
}

}  // namespace
}  // namespace telvane::testing
