// Live readers of a network channel, against a real nats-server: one
// stopped with SIGSTOP never holds the sender back and, let go on, takes
// the oldest stream kept and says how many it missed; beside it a keeping
// reader gets every stream; killed, it leaves nothing behind; and a
// channel made with keep=none never holds its sender and refuses keeping
// readers.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nats/address.hpp"
#include "nats/connection.hpp"
#include "nats/handles.hpp"
#include "nats/live_source.hpp"
#include "nats/registry.hpp"
#include "nats/source_wait.hpp"
#include "nats_server.hpp"
#include "support/checked_reader.hpp"
#include "support/process.hpp"
#include "support/scratch_dir.hpp"
#include "test_files.hpp"
#include "third_party.hpp"

namespace telvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// More streams than the stream's bound holds several times over.
constexpr long kStreams = 40000;
// Streams sent after a stopped live reader went on.
constexpr long kMore = 100;
constexpr const char* kSmallBound = "?max_bytes=262144";

class NetworkLiveReaders : public ::testing::Test {
 protected:
  Environment program(const std::string& address, const std::string& reader = "") const {
    Environment environment{{"TELVANE_CHANNEL", address}, {"TELVANE_STATE_DIR", dir_.path()}};
    if (!reader.empty()) environment["TELVANE_READER"] = reader;
    return environment;
  }

  // The live readers' consumers on the server, each dropped first when
  // `drop` (as the server drops one whose reader's connection went); -1
  // while the stream is not there.
  static int live_consumers(const std::string& address, bool drop = false) {
    try {
      const nats::Address parsed = environment_address(address);
      const nats::Connection connection{parsed};
      nats::ConsumerInfoList consumers;
      if (js_Consumers(nats::out(consumers), connection.js(), parsed.stream().c_str(), nullptr,
                       nullptr) != NATS_OK) {
        return -1;
      }
      int live = 0;
      for (int i = 0; i < consumers->Count; ++i) {
        const jsConsumerInfo& consumer = *consumers->List[i];
        const char* description = consumer.Config->Description;
        if (description == nullptr ||
            !std::string_view{description}.starts_with(nats::kLiveConsumerMark)) {
          continue;
        }
        ++live;
        if (drop) {
          EXPECT_EQ(js_DeleteConsumer(connection.js(), parsed.stream().c_str(), consumer.Name,
                                      nullptr, nullptr),
                    NATS_OK);
        }
      }
      return live;
    } catch (const std::exception&) {
      return -1;
    }
  }

  static bool await_live_consumers(const std::string& address, int count,
                                   std::chrono::seconds most) {
    for (const auto deadline = Clock::now() + most; Clock::now() < deadline;) {
      if (live_consumers(address) == count) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  static std::size_t registered(const std::string& address) {
    const nats::Address parsed = environment_address(address);
    const nats::Connection connection{parsed};
    const auto readers = nats::read_readers(connection, parsed);
    return readers ? readers->size() : 0;
  }

  // A live checking reader's "ok ID" lines, read until the stream `last`
  // or until none comes for a while: bounded however the reader fares.
  static std::vector<long> ids_until(Running& live, long last) {
    std::vector<long> ids;
    for (const auto deadline = Clock::now() + 60s;
         Clock::now() < deadline && (ids.empty() || ids.back() < last);) {
      // A reader let go on after a stop first finds its connection stale
      // and connects again, several times slower under the sanitizers.
      const std::optional<std::string> line = live.line(30s);
      if (!line) break;
      std::istringstream words{*line};
      std::string verdict;
      long id = -1;
      words >> verdict >> id;
      EXPECT_EQ(verdict, "ok") << *line;
      ids.push_back(id);
    }
    return ids;
  }

  // The counts of the gap lines in a reader's standard error.
  static std::vector<long> missed_told(const std::string& errors) {
    static const std::regex gap{
        R"(the sequence jumped: ([0-9,]+) streams missed \(a live reader fell further behind than the channel keeps\))"};
    std::vector<long> counts;
    for (std::sregex_iterator at{errors.begin(), errors.end(), gap}, end; at != end; ++at) {
      std::string count = (*at)[1];
      std::erase(count, ',');
      counts.push_back(std::stol(count));
    }
    return counts;
  }

  int error_file(const std::string& name) const {
    return ::open(dir_.file(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }

  // Starts a live checking reader (its standard error in the file
  // `errors`), waits until its consumer is there, and stops it.
  std::unique_ptr<Running> stopped_live_reader(const std::string& address,
                                               const std::string& setting,
                                               const std::string& errors) const {
    const int error = error_file(errors);
    auto live = std::make_unique<Running>(CHECKING_READER, program(address, setting),
                                          std::vector<int>{}, -1, error);
    ::close(error);
    EXPECT_TRUE(await_live_consumers(address, 1, 20s)) << "the live reader did not attach";
    EXPECT_EQ(::kill(live->pid(), SIGSTOP), 0);
    return live;
  }

  // Sends kStreams streams and expects the sender done within `most`;
  // returns what it said on its standard error.
  std::string send_all(const std::string& address, std::chrono::seconds most,
                       std::vector<Checked>* keeping = nullptr) {
    const int input = commands_file(dir_, kStreams);
    const int error = error_file("sender.err");
    Running sender{SENDER_PROGRAM, program(address), {}, input, error, true};
    ::close(input);
    ::close(error);
    if (keeping != nullptr) drain(*keeping, kStreams, most);
    EXPECT_EQ(sender.wait(most), 0) << "the sender was held back";
    return file_text(dir_.file("sender.err"));
  }

  // What a live reader let go on took, with a few streams more sent after
  // it went on: stream after stream up to the last one sent, bit-exact,
  // but for the jumps over streams the channel no longer kept, each told
  // on one line with its count. It may have taken the first few before it
  // stopped (a pull of its was pending). Where the channel kept none of
  // the first ones (a keeping reader beside it took them all, and freed
  // them, before it went on), it goes on at the first stream sent after.
  void expect_resumed_at_oldest_kept(Running& live, const std::string& address,
                                     const std::string& errors) {
    ASSERT_EQ(::kill(live.pid(), SIGCONT), 0);
    const Outcome more =
        run({SENDER_PROGRAM}, program(address), send_then_exit(kStreams, kStreams + kMore));
    ASSERT_EQ(more.exit_status, 0) << more.err;
    const std::vector<long> ids = ids_until(live, kStreams + kMore - 1);
    ASSERT_FALSE(ids.empty()) << "the live reader took nothing once let go on: "
                              << file_text(dir_.file(errors));
    EXPECT_EQ(ids.back(), kStreams + kMore - 1);
    std::vector<long> jumps;
    long next = 0;
    for (const long id : ids) {
      ASSERT_GE(id, next) << "a stream again, or out of order";
      if (id > next) jumps.push_back(id - next);
      next = id + 1;
    }
    EXPECT_FALSE(jumps.empty()) << "the channel still kept its oldest streams";
    EXPECT_EQ(missed_told(file_text(dir_.file(errors))), jumps) << file_text(dir_.file(errors));
  }

  // Sends the streams from `from` up to, not including, `end`.
  void send(const std::string& address, long from, long end) const {
    const Outcome sent = run({SENDER_PROGRAM}, program(address), send_then_exit(from, end));
    ASSERT_EQ(sent.exit_status, 0) << sent.err;
  }

  // A live checking reader (its standard error in the file `errors`) that
  // took the streams 0 to 99, and then was stopped.
  std::unique_ptr<Running> stopped_after_a_hundred(const std::string& address,
                                                   const std::string& errors) const {
    const int error = error_file(errors);
    auto live = std::make_unique<Running>(CHECKING_READER, program(address, "?live"),
                                          std::vector<int>{}, -1, error);
    ::close(error);
    EXPECT_TRUE(await_live_consumers(address, 1, 20s)) << "the live reader did not attach";
    send(address, 0, 100);
    EXPECT_EQ(ids_until(*live, 99).size(), 100u);
    EXPECT_EQ(::kill(live->pid(), SIGSTOP), 0);
    // Its pull in progress (at most kFetchWait) runs out at the server
    // before anything more is sent: no pull is left there that the server
    // could fill while the reader is stopped.
    std::this_thread::sleep_for(telvane::nats::kFetchWait + 500ms);
    return live;
  }

  // Streams 100 to 199 sent and then removed, and a third party's message
  // after them: the stream sequence of that message.
  std::uint64_t third_party_after_a_gap(const std::string& address) const {
    send(address, 100, 200);
    const ThirdParty party{address};
    party.purge();
    const std::uint64_t before = party.last_sequence();
    party.publish_junk("not the sender's");
    EXPECT_TRUE(party.await_last(before + 1));
    return before + 1;
  }

  static std::size_t gap_lines(const std::string& said) {
    std::size_t lines = 0;
    for (std::size_t at = said.find("fell further behind"); at != std::string::npos;
         at = said.find("fell further behind", at + 1)) {
      ++lines;
    }
    return lines;
  }

  NatsServer server_;
  ScratchDir dir_;
};

// A channel made for live readers only: its sender, with no reader taking
// anything, fills the stream many times over and is never held; the live
// reader stopped meanwhile, its consumer dropped, goes on at the oldest
// stream kept.
TEST_F(NetworkLiveReaders, AStoppedOneNeverHoldsASenderOfAChannelThatKeepsNone) {
  const std::string address = server_.address("display") + kSmallBound + "&keep=none";
  const std::unique_ptr<Running> live = stopped_live_reader(address, "?live", "live.err");
  const std::string said = send_all(address, 60s);
  EXPECT_EQ(said.find("the stream on the server is full"), std::string::npos) << said;
  const Outcome info = run({CHANNEL_TOOL, "info", address}, program(address), "");
  EXPECT_NE(info.out.find("\nkeeps:        none: its oldest streams make room"), std::string::npos)
      << info.out;
  EXPECT_NE(info.out.find("\nbound:        262144 bytes"), std::string::npos) << info.out;
  // Its consumer dropped meanwhile (the server does so once the reader's
  // connection goes stale): made again when it goes on.
  ASSERT_EQ(live_consumers(address, true), 1);
  expect_resumed_at_oldest_kept(*live, address, "live.err");

  // A keeping reader would wait for streams the channel never keeps.
  const Outcome keeping = run({READER_PROGRAM}, program(address, "rec"), "", 30s);
  EXPECT_EQ(keeping.exit_status, 1);
  EXPECT_EQ(keeping.err, "telvane: channel " + address +
                             ": keeps no streams for readers (made with keep=none); read it "
                             "live: TELVANE_READER=rec?live\n");
  EXPECT_EQ(registered(address), 0u);
}

// Beside a keeping reader, which gets every stream bit-exact, a stopped
// live reader holds nothing back and is registered nowhere; killed, its
// consumer goes too.
TEST_F(NetworkLiveReaders, AStoppedOneBesideAKeepingOneHoldsNothingAndLeavesNothing) {
  const std::string address = server_.address("lab") + kSmallBound;
  std::vector<Checked> keeping(1);
  keeping[0].program = std::make_unique<Running>(CHECKING_READER, program(address, "recorder"));
  for (const auto deadline = Clock::now() + 20s;
       registered(address) != 1 && Clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  const std::unique_ptr<Running> live = stopped_live_reader(address, "display?live", "display.err");
  send_all(address, 90s, &keeping);
  EXPECT_EQ(registered(address), 1u) << "the live reader registered";
  expect_resumed_at_oldest_kept(*live, address, "display.err");

  const Outcome info = run({CHANNEL_TOOL, "info", address}, program(address), "");
  EXPECT_NE(info.out.find("\nlive readers: 1 attached\n  live reader 'display'"), std::string::npos)
      << info.out;
  live->kill();
  EXPECT_TRUE(await_live_consumers(address, 0, 30s)) << "the killed live reader left its consumer";
  EXPECT_EQ(registered(address), 1u);
}

// A live reader that starts after the newest stream takes only what comes
// after it, and says nothing of what came before.
TEST_F(NetworkLiveReaders, OneFromTheNewestTakesOnlyWhatComesAfterIt) {
  const std::string address = server_.address("newest") + "?keep=none";
  const Outcome first = run({SENDER_PROGRAM}, program(address), send_then_exit(0, 100));
  ASSERT_EQ(first.exit_status, 0) << first.err;
  const int error = error_file("newest.err");
  Running live{CHECKING_READER, program(address, "?live=newest"), {}, -1, error};
  ::close(error);
  ASSERT_TRUE(await_live_consumers(address, 1, 20s));
  const Outcome second = run({SENDER_PROGRAM}, program(address), send_then_exit(100, 200));
  ASSERT_EQ(second.exit_status, 0) << second.err;
  const std::vector<long> ids = ids_until(live, 199);
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.front(), 100);
  EXPECT_EQ(ids.back(), 199);
  EXPECT_EQ(ids.size(), 100u);
  EXPECT_TRUE(missed_told(file_text(dir_.file("newest.err"))).empty())
      << file_text(dir_.file("newest.err"));
}

// A live reader let go on where the oldest message kept is a third
// party's: it skips that message, says so, and says the gap before it
// once, with its count.
TEST_F(NetworkLiveReaders, OneMeetingAThirdPartysMessageAfterAGapSaysTheGapOnce) {
  const std::string address = server_.address("shared") + "?keep=none";
  const std::unique_ptr<Running> live = stopped_after_a_hundred(address, "shared.err");
  const std::uint64_t junk = third_party_after_a_gap(address);
  send(address, 200, 300);
  ASSERT_EQ(::kill(live->pid(), SIGCONT), 0);
  const std::vector<long> ids = ids_until(*live, 299);
  const std::string said = file_text(dir_.file("shared.err"));
  ASSERT_EQ(ids.size(), 100u) << said;
  EXPECT_EQ(ids.front(), 200);
  EXPECT_EQ(ids.back(), 299);
  EXPECT_EQ(missed_told(said), std::vector<long>{100}) << said;
  EXPECT_EQ(gap_lines(said), 1u) << said;
  EXPECT_NE(said.find("skipped the message at stream sequence " + std::to_string(junk) +
                      ": not a telvane message"),
            std::string::npos)
      << said;
}

// The same with nothing sent after the third party's message: the gap is
// said once all the same, by messages (no count of streams can be known),
// when nothing more comes; streams sent later follow it with no other.
TEST_F(NetworkLiveReaders, OneMeetingAThirdPartysMessageAfterAGapAndThenNothingSaysTheGapOnce) {
  const std::string address = server_.address("quiet") + "?keep=none";
  const std::unique_ptr<Running> live = stopped_after_a_hundred(address, "quiet.err");
  const std::uint64_t junk = third_party_after_a_gap(address);
  ASSERT_EQ(::kill(live->pid(), SIGCONT), 0);
  const auto said_so_far = [&] { return gap_lines(file_text(dir_.file("quiet.err"))); };
  for (const auto deadline = Clock::now() + 20s; said_so_far() == 0 && Clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
  }
  send(address, 200, 210);
  const std::vector<long> ids = ids_until(*live, 209);
  const std::string said = file_text(dir_.file("quiet.err"));
  EXPECT_EQ(gap_lines(said), 1u) << said;
  const std::string last = std::to_string(junk - 1);
  const std::regex told{"(the message at stream sequence " + last +
                        " was|the messages at stream sequences [0-9]+ to " + last +
                        " were) a live reader fell further behind than the channel keeps"};
  EXPECT_TRUE(std::regex_search(said, told)) << said;
  EXPECT_TRUE(missed_told(said).empty()) << said;
  ASSERT_EQ(ids.size(), 10u) << said;
  EXPECT_EQ(ids.front(), 200);
}

// A live reader stopped while its channel's stream was removed and made
// again: let go on, it says so and stops, rather than take the new
// stream's messages at the old one's sequences.
TEST_F(NetworkLiveReaders, OneWhoseStreamWasMadeAgainSaysSoAndStops) {
  const std::string address = server_.address("remade") + "?keep=none";
  const std::unique_ptr<Running> live = stopped_after_a_hundred(address, "remade.err");
  ThirdParty{address}.remove_stream();
  send(address, 100, 200);  // the sender makes it again
  ASSERT_EQ(::kill(live->pid(), SIGCONT), 0);
  EXPECT_EQ(live->line(30s), std::nullopt) << "it took a stream of the stream made again";
  EXPECT_EQ(live->wait(30s), std::optional<int>{1});
  const std::string said = file_text(dir_.file("remade.err"));
  EXPECT_NE(said.find("was removed and made again; stopping"), std::string::npos) << said;
}

}  // namespace
}  // namespace telvane::testing
