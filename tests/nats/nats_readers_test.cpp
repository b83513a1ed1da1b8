// Several named readers of one network channel, against a real
// nats-server: each gets every stream, readers killed at random repeat at
// most their stream in hand, a registered reader that is gone holds the
// sender back until it is removed, a reader registering late starts at the
// oldest stream kept, the seventeenth is refused, and a work queue made by
// an earlier release keeps its streams.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <telvane/telvane.hpp>

#include "nats/address.hpp"
#include "nats/connection.hpp"
#include "nats/registry.hpp"
#include "nats_server.hpp"
#include "seam.hpp"
#include "support/checked_reader.hpp"
#include "support/process.hpp"
#include "support/scratch_dir.hpp"
#include "test_files.hpp"
#include "third_party.hpp"

namespace telvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A channel on the server, and where this machine keeps its files.
struct Channel {
  std::string address;
  const ScratchDir& state;

  Environment reader(const std::string& name) const {
    return {{"TELVANE_CHANNEL", address},
            {"TELVANE_STATE_DIR", state.path()},
            {"TELVANE_READER", name}};
  }
  Environment sender() const {
    return {{"TELVANE_CHANNEL", address}, {"TELVANE_STATE_DIR", state.path()}};
  }
  Checked checking_reader(const std::string& name, int error_fd = -1) const {
    Checked checked;
    checked.program =
        std::make_unique<Running>(CHECKING_READER, reader(name), std::vector<int>{}, -1, error_fd);
    return checked;
  }
  std::size_t registered() const {
    try {
      const nats::Address parsed = environment_address(address);
      const nats::Connection connection{parsed};
      const auto readers = nats::read_readers(connection, parsed);
      return readers ? readers->size() : 0;
    } catch (const std::exception&) {
      return 0;  // the stream is not made yet
    }
  }
  // Waits until count readers are registered: a reader registering after
  // the sender started would start at the oldest stream kept then.
  void await_registered(std::size_t count) const {
    for (const auto deadline = Clock::now() + 20s; Clock::now() < deadline;) {
      if (registered() == count) return;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << count << " readers did not register";
  }
};

class NetworkReaders : public ::testing::TestWithParam<int> {
 protected:
  NatsServer server_;
  ScratchDir dir_;
};

// A bound a tenth of what goes through: the sender waits on the slowest
// reader again and again, and the readers' purges free the room.
TEST_P(NetworkReaders, EachGetsEveryStream) {
  const Channel channel{server_.address("several") + "?max_bytes=262144", dir_};
  constexpr long kStreams = 20000;
  std::vector<Checked> readers;
  readers.reserve(static_cast<std::size_t>(GetParam()));
  for (int i = 0; i < GetParam(); ++i) {
    readers.push_back(channel.checking_reader("r" + std::to_string(i)));
  }
  channel.await_registered(readers.size());
  const int input = commands_file(dir_, kStreams);
  Running sender{SENDER_PROGRAM, channel.sender(), {}, input, -1, true};
  ::close(input);
  drain(readers, kStreams, 90s);
  EXPECT_EQ(sender.wait(10s), 0);
}

INSTANTIATE_TEST_SUITE_P(Readers, NetworkReaders, ::testing::Values(2, 3));

// Two named readers killed at random instants while a sender runs; each
// starts again at its own place.
TEST(NetworkReadersKilled, EachRepeatsAtMostItsStreamInHand) {
  NatsServer server;
  ScratchDir dir;
  const Channel channel{server.address("killed") + "?max_bytes=1048576", dir};
  constexpr long kStreams = 40000;
  const auto seed = static_cast<std::uint32_t>(std::random_device{}() % 1000000);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random{seed};
  std::vector<Checked> readers;
  readers.push_back(channel.checking_reader("a"));
  readers.push_back(channel.checking_reader("b"));
  channel.await_registered(2);
  const int input = commands_file(dir, kStreams);
  Running sender{SENDER_PROGRAM, channel.sender(), {}, input, -1, true};
  ::close(input);
  long kills = 0;
  for (int round = 0; round < 12 && !::testing::Test::HasFailure(); ++round) {
    const auto until = Clock::now() + std::chrono::milliseconds{random() % 300};
    while (Clock::now() < until) {
      for (Checked& reader : readers) reader.consume(5ms);
    }
    const std::size_t victim = random() % 2;
    readers[victim].program->kill();
    while (readers[victim].consume(200ms)) {
      // what it printed before it died
    }
    readers[victim].program =
        std::make_unique<Running>(CHECKING_READER, channel.reader(victim == 0 ? "a" : "b"));
    readers[victim].may_repeat = true;
    ++kills;
  }
  drain(readers, kStreams, 120s);
  EXPECT_EQ(sender.wait(10s), 0);
  std::printf("%ld reader kills, %ld and %ld repeats\n", kills, readers[0].repeats,
              readers[1].repeats);
}

// A registered reader that is not running holds the sender back and is
// named in its wait; a reader registering meanwhile starts at the oldest
// stream kept, which the absent one still holds; removing the absent one
// lets the sender finish. Removing one that is attached is refused.
TEST(NetworkReaderRemoval, FreesASenderHeldByAReaderThatIsGone) {
  NatsServer server;
  ScratchDir dir;
  const Channel channel{server.address("removal") + "?max_bytes=262144", dir};
  {
    Checked gone = channel.checking_reader("gone");
    channel.await_registered(1);
    gone.program->kill();
  }
  std::vector<Checked> readers;
  readers.push_back(channel.checking_reader(""));
  channel.await_registered(2);
  // Well past the stream's 256 KiB once compressed (about 35 bytes a
  // stream of the sender's signal).
  constexpr long kStreams = 30000;
  const int input = commands_file(dir, kStreams);
  const int error = ::open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  Running sender{SENDER_PROGRAM, channel.sender(), {}, input, error, true};
  ::close(input);
  ::close(error);
  while (readers[0].consume(2s)) {
  }
  EXPECT_LT(readers[0].last, kStreams - 1) << "the sender did not wait for 'gone'";
  EXPECT_FALSE(sender.wait(0ms));
  const std::string waiting = "the stream on the server is full; waiting for reader 'gone', ";
  const std::string told = file_text(dir.file("err"));
  const std::size_t waiting_at = told.find(waiting);
  ASSERT_NE(waiting_at, std::string::npos) << told;
  // Gone, it is named so, with what drops it; it never took a stream.
  const std::string line = told.substr(waiting_at, told.find('\n', waiting_at) - waiting_at);
  EXPECT_NE(line.find(" messages behind, not attached, never took a stream; `telvane-channel "
                      "remove-reader " +
                      channel.address + " gone` drops it"),
            std::string::npos)
      << line;

  readers.push_back(channel.checking_reader("late"));
  EXPECT_TRUE(readers[1].consume(10s)) << "the late reader got nothing";
  EXPECT_EQ(readers[1].last, 0) << "the late reader did not start at the oldest stream kept";

  const Outcome info = run({CHANNEL_TOOL, "info", channel.address}, channel.sender(), "");
  EXPECT_NE(info.out.find("readers:      3 registered"), std::string::npos) << info.out;
  const std::size_t gone_at =
      info.out.find("reader 'gone': not attached, took up to stream sequence 0, ");
  ASSERT_NE(gone_at, std::string::npos) << info.out;
  // Behind in seconds too: from its oldest stream to the newest, which
  // were sent within this run.
  const std::size_t lag_at = info.out.find(" messages behind (", gone_at) + 18;
  const double lag = std::stod(info.out.substr(lag_at));
  EXPECT_GE(lag, 0.0) << info.out;
  EXPECT_LT(lag, 60.0) << info.out;
  EXPECT_EQ(info.out.substr(info.out.find_first_not_of("0123456789.", lag_at), 3), " s)")
      << info.out;
  const std::size_t newest_at = info.out.find("\nnewest:");
  ASSERT_NE(newest_at, std::string::npos) << info.out;
  const std::string newest = info.out.substr(newest_at + 1, info.out.find('\n', newest_at + 1));
  EXPECT_NE(newest.find(" sent at "), std::string::npos) << info.out;

  const Outcome attached =
      run({CHANNEL_TOOL, "remove-reader", channel.address, ""}, channel.sender(), "");
  EXPECT_EQ(attached.exit_status, 1);
  EXPECT_EQ(attached.err, "telvane: channel " + channel.address +
                              ": another reader is attached to it on this machine\n");
  const Outcome removed =
      run({CHANNEL_TOOL, "remove-reader", channel.address, "gone"}, channel.sender(), "");
  EXPECT_EQ(removed.exit_status, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed reader 'gone' of " + channel.address + "\n");
  drain(readers, kStreams, 60s);
  EXPECT_EQ(sender.wait(10s), 0);
}

TEST(NetworkReaderPlaces, TheSeventeenthReaderIsRefusedWithOneLine) {
  NatsServer server;
  ScratchDir dir;
  const Channel channel{server.address("places"), dir};
  std::vector<std::unique_ptr<Running>> readers;
  readers.reserve(16);
  for (int i = 0; i < 16; ++i) {
    readers.push_back(
        std::make_unique<Running>(READER_PROGRAM, channel.reader("r" + std::to_string(i))));
  }
  channel.await_registered(16);
  const Outcome refused = run({READER_PROGRAM}, channel.reader("r16"), "");
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.err, "telvane: channel " + channel.address +
                             ": has 16 readers registered, the most it takes; not registering "
                             "reader 'r16' (telvane-channel remove-reader frees a place)\n");
  EXPECT_EQ(channel.registered(), 16u);
}

// A channel made by an earlier release is a work queue on the server: its
// streams are still read by the default reader, with a line saying so; a
// named reader is refused, and the streams stay.
TEST(NetworkEarlierChannel, AWorkQueueKeepsItsStreamsForTheDefaultReader) {
  NatsServer server;
  ScratchDir dir;
  const Channel channel{server.address("earlier"), dir};
  {
    const nats::Address address = environment_address(channel.address);
    const nats::Connection connection{address};
    const std::string stream = address.stream();
    const std::string subject = address.subject();
    const char* subjects[] = {subject.c_str()};
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = stream.c_str();
    config.Subjects = subjects;
    config.SubjectsLen = 1;
    config.Retention = js_WorkQueuePolicy;
    config.Storage = js_FileStorage;
    config.Discard = js_DiscardNew;
    config.MaxBytes = nats::kDefaultMaxBytes;
    jsStreamInfo* info = nullptr;
    ASSERT_EQ(js_AddStream(&info, connection.js(), &config, nullptr, nullptr), NATS_OK);
    jsStreamInfo_Destroy(info);
  }
  const int input = commands_file(dir, 100);
  Running sender{SENDER_PROGRAM, channel.sender(), {}, input, -1, true};
  ::close(input);
  EXPECT_EQ(sender.wait(30s), 0);

  const Outcome named = run({READER_PROGRAM}, channel.reader("display"), "");
  EXPECT_EQ(named.exit_status, 1);
  EXPECT_NE(named.err.find("was made by an earlier release as a work queue, which serves one "
                           "reader, the default one"),
            std::string::npos)
      << named.err;

  const int error = ::open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  std::vector<Checked> readers;
  readers.push_back(channel.checking_reader("", error));
  ::close(error);
  drain(readers, 100, 30s);
  EXPECT_NE(file_text(dir.file("err"))
                .find("was made by an earlier release as a work queue: served as a channel with "
                      "one reader, the default one"),
            std::string::npos)
      << file_text(dir.file("err"));
}

// The registry of readers through the library's own ends, one process
// standing in for several machines (a state folder each).
class NetworkReaderRegistry : public ::testing::Test {
 protected:
  void SetUp() override { on_machine(first_); }
  void TearDown() override { ::unsetenv("TELVANE_STATE_DIR"); }

  void on_machine(const ScratchDir& machine) {
    ::setenv("TELVANE_STATE_DIR", machine.path().c_str(), 1);
  }
  void send(int from, int to) const {
    const double ten[10] = {};
    auto sink = transport_for(address_).open_sink(address_);
    for (int id = from; id < to; ++id) sink->write({id, "today", 0.1, ten});
    ASSERT_EQ(sink->close(Clock::now() + 10s), 0u);
  }
  std::unique_ptr<StreamSource> reader() const {
    return transport_for(address_).open_source(address_, "rec");
  }
  jsCtx* js() const { return connection_.js(); }

  NatsServer server_;
  ScratchDir first_;
  ScratchDir second_;
  std::string address_ = server_.address("registry");
  nats::Address parsed_ = environment_address(address_);
  nats::Connection connection_{parsed_};
};

// A reader that closed releases its stream in hand, as taking the next one
// does, and tells the server how far it took them: started on another
// machine, it goes on with the next stream, repeating none.
TEST_F(NetworkReaderRegistry, AReaderClosedHereGoesOnElsewhereRepeatingNothing) {
  send(0, 3);
  {
    auto source = reader();
    for (int id = 0; id < 3; ++id) ASSERT_EQ(source->next().id, id);
  }
  on_machine(second_);
  send(3, 5);
  auto source = reader();
  EXPECT_EQ(source->next().id, 3);
  EXPECT_EQ(source->next().id, 4);
  EXPECT_FALSE(source->try_next());
}

// The same with the server gone when the reader closes: the stream in
// hand is released all the same, and the reader started again on this
// machine goes on with the next stream.
TEST_F(NetworkReaderRegistry, AReaderClosedWithTheServerAwayRepeatsNothingHere) {
  send(0, 3);
  {
    auto source = reader();
    for (int id = 0; id < 3; ++id) ASSERT_EQ(source->next().id, id);
    server_.kill();
    std::this_thread::sleep_for(500ms);  // the client sees it gone
  }
  server_.start();
  send(3, 5);
  auto source = reader();
  const std::optional<Stream> next = source->next_for(10s);
  EXPECT_EQ(next ? next->id : -1, 3);
}

// The stream removed by someone else (the registry stays) and made again
// while a reader held a message: the floor it tells on closing counts in the
// stream it read, so the new stream's first streams are not passed over.
TEST_F(NetworkReaderRegistry, AFloorOfARemovedStreamIsNotCountedInTheNextOne) {
  send(0, 3);
  {
    auto source = reader();
    for (int id = 0; id < 3; ++id) ASSERT_EQ(source->next().id, id);
    jsErrCode code{};
    ASSERT_EQ(js_DeleteStream(js(), parsed_.stream().c_str(), nullptr, &code), NATS_OK);
    send(10, 13);
  }
  ::testing::internal::CaptureStderr();
  {
    auto source = reader();
    for (int id = 10; id < 13; ++id) {
      const std::optional<Stream> stream = source->next_for(5s);
      EXPECT_EQ(stream ? stream->id : -1, id);
    }
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("belongs to another stream of this name"), std::string::npos) << said;
}

// Two programs that make the stream at once may each be answered with a
// stream of its own, the server keeping one: a reader that took nothing
// yet follows the stream found later, registered there, without a word.
// One that took a stream stops instead (AStreamRemovedUnderTheReaderEndsIt).
TEST_F(NetworkReaderRegistry, AReaderThatTookNothingFollowsAStreamMadeAgain) {
  ::testing::internal::CaptureStderr();
  {
    auto source = reader();
    EXPECT_FALSE(source->try_next());
    jsErrCode code{};
    ASSERT_EQ(js_DeleteStream(js(), parsed_.stream().c_str(), nullptr, &code), NATS_OK);
    const std::uint64_t identity = connection_.ensure_stream().identity;
    send(0, 3);
    for (int id = 0; id < 3; ++id) {
      const std::optional<Stream> stream = source->next_for(20s);
      EXPECT_EQ(stream ? stream->id : -1, id);
    }
    const std::optional<nats::Readers> readers = nats::read_readers(connection_, parsed_);
    ASSERT_TRUE(readers && readers->size() == 1);
    EXPECT_EQ(readers->front().stream, identity);
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said.find("removed"), std::string::npos) << said;
}

// One placed past the start (registered after others took and freed the
// first streams) that took nothing yet stops instead: followed, the place
// would skip the new stream's first streams.
TEST_F(NetworkReaderRegistry, AReaderPlacedPastTheStartStopsOnAStreamMadeAgain) {
  send(0, 3);
  {
    auto source = reader();
    for (int id = 0; id < 3; ++id) ASSERT_EQ(source->next().id, id);
  }  // closing frees what it took
  ASSERT_GT(ThirdParty{address_}.last_sequence(), 0u);
  auto late = transport_for(address_).open_source(address_, "late");
  EXPECT_FALSE(late->try_next());
  jsErrCode code{};
  ASSERT_EQ(js_DeleteStream(js(), parsed_.stream().c_str(), nullptr, &code), NATS_OK);
  connection_.ensure_stream();
  send(0, 3);
  try {
    const std::optional<Stream> stream = late->next_for(20s);
    ADD_FAILURE() << "followed the stream made again, taking " << (stream ? stream->id : -1);
  } catch (const std::exception& error) {
    EXPECT_NE(std::string{error.what()}.find("was removed and made again; stopping"),
              std::string::npos)
        << error.what();
  }
}

// A reader opened before the channel's first streams is registered at
// once, with nothing taken: purges, the sender's when the stream is full
// or another reader's, keep every stream for it.
TEST_F(NetworkReaderRegistry, AReaderOpenedBeforeTheFirstStreamsKeepsThemFromPurges) {
  auto early = transport_for(address_).open_source(address_, "early");
  const std::optional<nats::Readers> registered = nats::read_readers(connection_, parsed_);
  ASSERT_TRUE(registered && registered->size() == 1);
  EXPECT_EQ(registered->front().name, "early");
  EXPECT_EQ(registered->front().floor, 0u);
  send(0, 3);
  {
    auto source = reader();
    for (int id = 0; id < 3; ++id) ASSERT_EQ(source->next().id, id);
  }  // its purge keeps what "early" did not take
  const nats::Freed freed = nats::free_taken(connection_, parsed_);
  EXPECT_EQ(freed.freeing, nats::Freeing::done);
  EXPECT_EQ(freed.slowest.reader.name, "early");
  for (int id = 0; id < 3; ++id) {
    const std::optional<Stream> stream = early->next_for(10s);
    EXPECT_EQ(stream ? stream->id : -1, id);
  }
}

// The registry deleted under a running reader (by someone who may write
// the channel's buckets): the reader registers itself again at its next
// purge, and reads on.
TEST_F(NetworkReaderRegistry, AReaderWhoseLineWentRegistersAgain) {
  send(0, 2);
  auto source = reader();
  for (int id = 0; id < 2; ++id) ASSERT_EQ(source->next().id, id);
  ASSERT_EQ(js_DeleteKeyValue(js(), (parsed_.stream() + "_R").c_str()), NATS_OK);
  send(2, 4);
  for (int id = 2; id < 4; ++id) EXPECT_EQ(source->next().id, id);
  EXPECT_FALSE(source->try_next());  // a purge round, after which its line is back
  std::optional<nats::Readers> readers;
  for (const auto until = Clock::now() + 5s; Clock::now() < until;) {
    readers = nats::read_readers(connection_, parsed_);
    if (readers && readers->size() == 1) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(readers && readers->size() == 1);
  EXPECT_EQ(readers->front().name, "rec");
  EXPECT_GE(readers->front().floor, 1u);
}

// A reader new to a channel whose other reader took and freed the first
// streams begins at the oldest stream kept, and says once what it never
// saw; a reader registered from the start, opened again, says nothing.
TEST_F(NetworkReaderRegistry, AReaderRegisteredLateTellsWhatItNeverSaw) {
  send(0, 3);
  {
    auto source = reader();
    for (int id = 0; id < 3; ++id) ASSERT_EQ(source->next().id, id);
  }  // closing frees what it took
  send(3, 5);
  const auto opened_says = [&](const std::string& name, int first) {
    ::testing::internal::CaptureStderr();
    {
      auto source = transport_for(address_).open_source(address_, name);
      const std::optional<Stream> stream = source->next_for(5s);
      EXPECT_EQ(stream ? stream->id : -1, first) << name;
    }
    return ::testing::internal::GetCapturedStderr();
  };
  const ThirdParty server_side{address_};
  const std::uint64_t first_kept = server_side.last_sequence() - server_side.messages() + 1;
  ASSERT_GT(first_kept, 1u) << "nothing was freed";
  const std::string late = opened_says("late", 3);
  const std::string line = "telvane: channel " + address_ +
                           ": reader 'late' registered at stream sequence " +
                           std::to_string(first_kept) + ": the ";
  EXPECT_EQ(late.rfind(line, 0), 0u) << late;
  EXPECT_NE(late.find("taken by the channel's other readers and removed before it registered\n"),
            std::string::npos)
      << late;
  EXPECT_EQ(std::count(late.begin(), late.end(), '\n'), 1) << late;
  EXPECT_EQ(opened_says("rec", 3), "");
}

}  // namespace
}  // namespace telvane::testing
