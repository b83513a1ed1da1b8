// The reader's state against real nats-server processes: bound to the
// server's stream, refused when it is not sound, made whole before it is
// named; and what the reader says of streams taken from the server under it.
#include <fcntl.h>
#include <nats/nats.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "codec.hpp"
#include "nats/address.hpp"
#include "nats/connection.hpp"
#include "nats/sent_log.hpp"
#include "nats/state.hpp"
#include "nats/state_layout.hpp"
#include "nats_server.hpp"
#include "seam.hpp"
#include "support/process.hpp"
#include "support/scratch_dir.hpp"
#include "test_files.hpp"
#include "third_party.hpp"

namespace telvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How every refusal of a state file ends.
const std::string kLeftAsItIs = "; left as it is (removing it starts this machine's state afresh)";

// A body of the streams with these ids, as a sender makes it: numbered,
// each id its channel sequence, or plain, as an earlier release sent them.
std::string body_of(std::initializer_list<std::int32_t> ids, bool numbered = true) {
  const double ten[10] = {};
  const std::size_t one =
      numbered ? codec::stamped_record_length(10, 5) : codec::record_length(10, 5);
  std::string body(nats::kBodyHeaderBytes + ids.size() * one, '\0');
  auto* bytes = reinterpret_cast<std::byte*>(body.data());
  codec::put_header(bytes, nats::kBodyMagic,
                    numbered ? nats::kBodyVersion : nats::kPlainBodyVersion);
  std::size_t at = nats::kBodyHeaderBytes;
  for (const std::int32_t id : ids) {
    const StreamView stream{id, "today", 0.1, ten};
    if (numbered) {
      codec::encode_stamped(stream, {static_cast<std::uint64_t>(id), 1, 0}, bytes + at);
    } else {
      codec::encode(stream, bytes + at);
    }
    at += one;
  }
  return body;
}

// The checking reader's ids until `count` came or none for 10 s.
std::vector<long> ids(Running& reader, std::size_t count) {
  std::vector<long> seen;
  for (const std::string& line : reader.lines(count, 10s)) {
    seen.push_back(std::stol(line.substr(line.find(' ') + 1)));
  }
  return seen;
}

std::vector<long> range(long from, long to) {
  std::vector<long> all;
  for (long id = from; id < to; ++id) all.push_back(id);
  return all;
}

// Streams from..to-1, each one record, sent by one sink that then closes.
void send_streams(const std::string& address, int from, int to) {
  const double ten[10] = {};
  auto sink = transport_for(address).open_sink(address);
  for (int id = from; id < to; ++id) sink->write({id, "today", 0.1, ten});
  ASSERT_EQ(sink->close(Clock::now() + 30s), 0u);
}

void take_streams(StreamSource& source, int from, int to) {
  for (int id = from; id < to; ++id) {
    const std::optional<Stream> stream = source.next_for(30s);
    ASSERT_EQ(stream ? stream->id : -1, id);
  }
}

// A reader's state kept while the server's stream of that name was replaced
// (deleted and made again, or on another server) counts the old stream's
// sequences: it must not skip the new stream's first streams, but start at
// the first one the server keeps and say so.
TEST(NetworkReaderState, AStateOfAnotherStreamStartsAtTheFirstStreamTheServerKeeps) {
  NatsServer first;
  NatsServer second;
  ScratchDir reader_machine;
  for (const bool same_server : {true, false}) {
    SCOPED_TRACE(same_server ? "deleted and made again" : "on another server");
    const std::string name = same_server ? "again" : "moved";
    const std::string before = first.address(name);
    const std::string after = same_server ? before : second.address(name);
    const std::string reader_err = reader_machine.file(name + ".err");
    const auto reader_on = [&](const std::string& address) {
      const int err = ::open(reader_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      auto reader = std::make_unique<Running>(
          CHECKING_READER,
          Environment{{"TELVANE_CHANNEL", address}, {"TELVANE_STATE_DIR", reader_machine.path()}},
          std::vector<int>{}, -1, err);
      ::close(err);
      return reader;
    };
    {
      ScratchDir sender_machine;
      const Outcome sent =
          run({SENDER_PROGRAM},
              {{"TELVANE_CHANNEL", before}, {"TELVANE_STATE_DIR", sender_machine.path()}},
              send_then_exit(0, 40), 30s);
      ASSERT_EQ(sent.exit_status, 0) << sent.err;
      auto reader = reader_on(before);
      EXPECT_EQ(ids(*reader, 30), range(0, 30));
    }
    if (same_server) {
      ThirdParty{before}.remove_stream();
      first.expire_places(name);  // the killed reader's place
    }
    ScratchDir sender_machine;
    const Outcome sent =
        run({SENDER_PROGRAM},
            {{"TELVANE_CHANNEL", after}, {"TELVANE_STATE_DIR", sender_machine.path()}},
            send_then_exit(100, 110), 30s);
    ASSERT_EQ(sent.exit_status, 0) << sent.err;
    auto reader = reader_on(after);
    EXPECT_EQ(ids(*reader, 10), range(100, 110));
    reader.reset();
    const std::string said = file_text(reader_err);
    EXPECT_EQ(said.rfind("telvane: channel " + after + ": the reader's state " +
                             reader_machine.file(name + ".reader") + " belongs to another stream",
                         0),
              0u)
        << said;
    EXPECT_NE(said.find("starting at the first stream the server keeps\n"), std::string::npos)
        << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  }
}

// The stream removed on the server under a running reader (waiting for
// streams, or reconnecting to a server whose store was wiped) ends it with
// one line and status 1, as a removed channel file does; made again
// meanwhile, it is still not the stream the reader was reading.
TEST(NetworkReaderState, AStreamRemovedUnderTheReaderEndsIt) {
  enum class Removal { deleted, made_again, store_wiped };
  for (const Removal removal : {Removal::deleted, Removal::made_again, Removal::store_wiped}) {
    SCOPED_TRACE(static_cast<int>(removal));
    NatsServer server;
    ScratchDir machine;
    const std::string address = server.address("removed");
    const Environment channel = {{"TELVANE_CHANNEL", address},
                                 {"TELVANE_STATE_DIR", machine.path()}};
    ASSERT_EQ(run({SENDER_PROGRAM}, channel, send_then_exit(0, 5), 30s).exit_status, 0);
    const int err =
        ::open(machine.file("reader.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Running reader{READER_PROGRAM, channel, {}, -1, err, true};
    ::close(err);
    ThirdParty{address}.await_empty();  // the reader took them and waits for more
    switch (removal) {
      case Removal::deleted:
        ThirdParty{address}.remove_stream();
        break;
      case Removal::made_again: {
        ThirdParty{address}.remove_stream();
        nats::Connection{environment_address(address)}.ensure_stream();
        break;
      }
      case Removal::store_wiped:
        server.wipe();
        break;
    }
    EXPECT_EQ(reader.wait(20s), std::optional<int>{1});
    const std::string said = file_text(machine.file("reader.err"));
    const std::size_t last = said.rfind("telvane: ");
    ASSERT_NE(last, std::string::npos) << said;
    EXPECT_EQ(said.find("telvane: channel " + address +
                            ": the server's stream TELVANE_removed was removed",
                        last),
              last)
        << said;
    EXPECT_NE(said.find("; stopping\n", last), std::string::npos) << said;
    if (removal != Removal::store_wiped) {
      EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }
  }
}

// A server that comes back with an older store (it syncs to disk only now
// and then, and lost its power) has lost messages it acknowledged, and the
// next take their sequences. The sender says which; a reader that took
// them starts over where the stream ends and says so; one that had not
// taken them tells the streams it never saw by the jump in the channel's
// sequence. Each gets every
// stream sent after.
TEST(NetworkReaderState, AServerThatLostWhatItStoredIsToldAndReadOn) {
  NatsServer server;
  ScratchDir machine;
  ::setenv("TELVANE_STATE_DIR", machine.path().c_str(), 1);
  const std::string address = server.address("older");
  const Transport& transport = transport_for(address);
  const auto send = [&](int from, int to) { send_streams(address, from, to); };
  const auto take = take_streams;
  auto ahead = transport.open_source(address, "ahead");
  auto behind = transport.open_source(address, "behind");
  send(0, 10);
  take(*ahead, 0, 10);
  take(*behind, 0, 10);
  server.copy_store(machine.file("older-store"));
  send(10, 20);
  take(*ahead, 10, 20);
  ::testing::internal::CaptureStderr();
  server.restore_store(machine.file("older-store"));
  // Both find the server again before anything new is sent.
  EXPECT_FALSE(ahead->next_for(2s));
  EXPECT_FALSE(behind->next_for(2s));
  send(20, 30);
  take(*ahead, 20, 30);
  take(*behind, 20, 30);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("it acknowledged storing: the server lost the messages at stream sequences "),
            std::string::npos)
      << said;
  EXPECT_NE(said.find(" this reader took: the server lost messages it had stored (stream "
                      "sequences "),
            std::string::npos)
      << said;
  // The streams numbered 11 to 20 went; the next sender numbers on after them.
  EXPECT_NE(said.find("telvane: channel " + address +
                      ": the sequence jumped: 10 streams missed (removed from the server before "
                      "this reader took them)\n"),
            std::string::npos)
      << said;
  ::unsetenv("TELVANE_STATE_DIR");
}

// A reader whose user may not ask the server for a message by its
// sequence, back after the server went away: it cannot show that the
// server still holds what it took, and ends with the cause rather than
// ask again for good without a word.
TEST(NetworkReaderState, AReaderNotPermittedToLookAtAMessageSaysSoOnceTheServerIsBack) {
  ScratchDir machine;
  std::ofstream{machine.file("server.conf")} << R"(
authorization {
  users = [
    { user: instrument, password: "pw1" }
    { user: analysis, password: "pw2",
      permissions { publish: { allow: ["$JS.API.>", "$JS.ACK.>", "$KV.>"],
                               deny: ["$JS.API.STREAM.MSG.GET.>"] },
                    subscribe: ["_INBOX.>"] } }
  ]
}
)";
  NatsServer server{"-c " + machine.file("server.conf")};
  ::setenv("TELVANE_STATE_DIR", machine.path().c_str(), 1);
  const auto address = [&](const std::string& credentials) {
    return "nats://" + credentials + "@127.0.0.1:" + std::to_string(server.port()) + "/lookup";
  };
  const std::string reading = address("analysis:pw2");
  auto reader = transport_for(reading).open_source(reading, "");
  send_streams(address("instrument:pw1"), 0, 10);
  take_streams(*reader, 0, 10);
  server.kill();
  server.start();
  try {
    const std::optional<Stream> stream = reader->next_for(15s);
    ADD_FAILURE() << "no word in 15 s; a stream: " << stream.has_value();
  } catch (const std::runtime_error& refused) {
    EXPECT_NE(std::string{refused.what()}.find(
                  "the server does not permit this user what the channel needs"),
              std::string::npos)
        << refused.what();
  }
  ::unsetenv("TELVANE_STATE_DIR");
}

// A three-node cluster whose channel `name` has a reader, on a machine of
// its own, that took the first ten streams.
struct ClusterReader {
  explicit ClusterReader(const std::string& name) : address(cluster.address(name)) {
    ::setenv("TELVANE_STATE_DIR", machine.path().c_str(), 1);
    reader = transport_for(address).open_source(address, name);
    send_streams(address, 0, 10);
    take_streams(*reader, 0, 10);
  }
  ClusterReader(const ClusterReader&) = delete;
  ClusterReader& operator=(const ClusterReader&) = delete;
  ~ClusterReader() { ::unsetenv("TELVANE_STATE_DIR"); }

  // What every node has synced now, and every node cut from its power and
  // back with only that.
  void sync() { cluster.copy_stores(machine.file("synced")); }
  void cut() { cluster.restore_stores(machine.file("synced")); }

  NatsCluster cluster;
  ScratchDir machine;
  const std::string address;
  std::unique_ptr<StreamSource> reader;
};

// As above on a three-node cluster cut from its power at once, every node
// back with what it had synced a while before: all agree on a stream that
// ends below what the reader took, and the next message takes the lost
// one's sequence, the reader's place, and no more. Its consumer, placed
// past it, hands out nothing (and a purge would take it as read): the
// reader must see that the server holds another message at its place,
// start over where the server's messages stop being the ones it took, and
// read it, the loss told, and nothing twice.
TEST(NetworkCluster, StreamsSentWhereEveryNodeLostTheTailAreReadBelowTheReadersPlace) {
  ClusterReader on{"cut"};
  on.sync();
  send_streams(on.address, 10, 20);
  take_streams(*on.reader, 10, 20);
  // Released, and purged as taken, before the cut.
  EXPECT_FALSE(on.reader->next_for(1s));
  ::testing::internal::CaptureStderr();
  on.cut();
  send_streams(on.address, 20, 25);
  take_streams(*on.reader, 20, 25);
  const std::string said = ::testing::internal::GetCapturedStderr();
  // Its numbers hang on how the forwarder cut the sends into messages.
  EXPECT_NE(said.find(": the server lost messages it had stored (stream sequences "),
            std::string::npos)
      << said << on.cluster.stream_states("cut");
  // It had taken the lost streams before the cut: none came again.
  EXPECT_FALSE(on.reader->next_for(1s));
}

// As above, but the loss reaches further back than the records a reader
// keeps of the messages it took: only the numbers of the streams now at
// the server's end show them stored since. They must be neither purged
// as taken (the reader's floor lies past the end) nor waited past.
TEST(NetworkCluster, ALossPastTheReadersRecordsIsShownByTheStreamsNumbers) {
  ClusterReader on{"deep"};
  EXPECT_FALSE(on.reader->next_for(1s));  // purged as taken before the copy
  on.sync();
  const int past_records = static_cast<int>(nats::kTakenKept) + 40;
  {
    // One message a stream: each taken before the next is written.
    const double ten[10] = {};
    auto sink = transport_for(on.address).open_sink(on.address);
    for (int id = 10; id < 10 + past_records; ++id) {
      sink->write({id, "today", 0.1, ten});
      take_streams(*on.reader, id, id + 1);
    }
    ASSERT_EQ(sink->close(Clock::now() + 30s), 0u);
  }
  ::testing::internal::CaptureStderr();
  // Cut with a purge still owed, which the reader makes once it is back;
  // by then the new messages lie below its floor.
  on.cut();
  const int next = 10 + past_records;
  send_streams(on.address, next, next + 5);
  take_streams(*on.reader, next, next + 5);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find(": the server lost messages it had stored (stream sequences "),
            std::string::npos)
      << said << on.cluster.stream_states("deep");
  EXPECT_FALSE(on.reader->next_for(1s));
}

// As above, but the reader still holds the lost message, wholly returned,
// when the cluster is cut, and releases it only once the message sent
// next has taken its sequence: the release must not purge that message
// as taken, but start over below it and read it.
TEST(NetworkCluster, AMessageReleasedAfterEveryNodeLostItLeavesTheOneNowInItsPlace) {
  ClusterReader on{"cutheld"};
  on.sync();
  send_streams(on.address, 10, 20);
  take_streams(*on.reader, 10, 20);
  ::testing::internal::CaptureStderr();
  on.cut();
  send_streams(on.address, 20, 25);
  take_streams(*on.reader, 20, 25);
  const std::string said = ::testing::internal::GetCapturedStderr();
  // Its numbers hang on how the forwarder cut the sends into messages
  // (2 to 2 here, 3 to 3 under ThreadSanitizer).
  EXPECT_NE(said.find(": the server lost messages it had stored (stream sequences "),
            std::string::npos)
      << said << on.cluster.stream_states("cutheld");
  EXPECT_FALSE(on.reader->next_for(1s));
}

// A reader away while the server lost messages it had taken, and the
// stream grown past its place since: the messages at its place are not
// the ones it took. It starts over where the server's own messages end,
// says so, and takes the new messages that took those sequences.
TEST(NetworkReaderState, AReaderAwayWhileTheServerLostWhatItTookTakesTheNewMessages) {
  NatsServer server;
  ScratchDir machine;
  ::setenv("TELVANE_STATE_DIR", machine.path().c_str(), 1);
  const std::string address = server.address("refilled");
  const Transport& transport = transport_for(address);
  // A sender's session each: a message each.
  const auto send = [&](int from, int to) {
    const double ten[10] = {};
    for (int id = from; id < to; ++id) {
      auto sink = transport.open_sink(address);
      sink->write({id, "today", 0.1, ten});
      ASSERT_EQ(sink->close(Clock::now() + 20s), 0u);
    }
  };
  const auto take = [&](int from, int to) {
    auto source = transport.open_source(address, "away");
    for (int id = from; id < to; ++id) {
      const std::optional<Stream> stream = source->next_for(20s);
      ASSERT_EQ(stream ? stream->id : -1, id);
    }
  };
  send(0, 1);
  take(0, 1);
  server.copy_store(machine.file("older-store"));
  send(1, 6);
  take(1, 6);
  const std::uint64_t took = ThirdParty{address}.last_sequence();
  server.restore_store(machine.file("older-store"));
  send(10, 18);  // past the place it took
  ASSERT_GT(ThirdParty{address}.last_sequence(), took);
  ::testing::internal::CaptureStderr();
  take(10, 18);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(
      said.find("the server holds another message at stream sequence " + std::to_string(took) +
                " than the one this reader took there: the server lost messages it had "
                "stored (stream sequences "),
      std::string::npos)
      << said;
  ::unsetenv("TELVANE_STATE_DIR");
}

// A reader's state that is not sound (random bytes, cut short, damaged)
// is refused with one line naming it, before anything on the server is
// changed: the consumer and what waits on the server stay as they were.
TEST(NetworkReaderState, AStateFileThatIsNotSoundIsRefusedAndTheServerUntouched) {
  NatsServer server;
  ScratchDir dir;
  ::setenv("TELVANE_STATE_DIR", dir.path().c_str(), 1);
  const std::string address = server.address("sound");
  const std::string path = dir.file("sound.reader");
  const Transport& transport = transport_for(address);
  const double ten[10] = {};
  {
    auto sink = transport.open_sink(address);
    for (int id = 0; id < 10; ++id) sink->write({id, "today", 0.1, ten});
    ASSERT_EQ(sink->close(Clock::now() + 10s), 0u);
  }
  {
    auto source = transport.open_source(address);
    for (int id = 0; id < 3; ++id) ASSERT_EQ(source->next().id, id);
  }
  const std::string sound = file_text(path);
  ASSERT_EQ(sound.size(), nats::kStateBytes);
  const ThirdParty side{address};
  const std::uint64_t waiting = side.messages();
  const auto consumer = side.consumer();
  ASSERT_NE(consumer.first, 0);

  std::string random(nats::kStateBytes, '\0');
  std::mt19937 generator{std::random_device{}()};
  for (char& byte : random) byte = static_cast<char>(generator());
  std::string damaged = sound;
  for (const std::size_t copy : nats::kCopyOffsets) damaged[copy + 24] ^= 0x10;
  const std::pair<std::string, std::string> cases[] = {
      {random, "is not a telvane state file (wrong magic number)"},
      {std::string(nats::kStateBytes, '\0'), "is not a telvane state file (wrong magic number)"},
      {sound.substr(0, 1000), "is 1000 bytes, not 4096: not a telvane state file"},
      {damaged, "fails its check: it was damaged"},
  };
  for (const auto& [bytes, cause] : cases) {
    SCOPED_TRACE(cause);
    write_file(path, bytes);
    try {
      transport.open_source(address);
      ADD_FAILURE() << "a state file that is not sound was used";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string{error.what()}, "telvane: channel " + address + ": the reader's state " +
                                               path + " " + cause + kLeftAsItIs);
    }
    EXPECT_EQ(side.messages(), waiting);
    EXPECT_EQ(side.consumer(), consumer);
    EXPECT_EQ(file_text(path), bytes) << "left as it was";
  }
  write_file(path, sound);
  auto source = transport.open_source(address);
  EXPECT_EQ(source->next().id, 2) << "the stream in hand, again";
  EXPECT_EQ(source->next().id, 3);
}

// A state folder on a full file system: the reader cannot reserve its
// state file, says so on one line and ends with status 1 (never a SIGBUS),
// leaving no file behind.
TEST(NetworkReaderState, AFullStateFolderIsRefusedWithOneLine) {
  ScratchDir dir;
  const std::string folder = dir.file("state");
  std::filesystem::create_directory(folder);
  // A mount namespace of its own, where a 64 KiB tmpfs on the folder is
  // filled to the brim before the reader starts.
  const Outcome probe = run({"/usr/bin/unshare", "-r", "-m", "/usr/bin/mount", "-t", "tmpfs", "-o",
                             "size=64k", "tmpfs", folder},
                            {}, "", 30s);
  if (probe.exit_status != 0) GTEST_SKIP() << "cannot mount a tmpfs in a namespace: " << probe.err;
  NatsServer server;
  const std::string script =
      "mount -t tmpfs -o size=64k,mode=0700 tmpfs \"$1\" && head -c 65536 /dev/zero > \"$1/fill\"; "
      "\"$2\"; status=$?; ls -A \"$1\"; exit $status";
  const Outcome outcome =
      run({"/usr/bin/unshare", "-r", "-m", "/bin/sh", "-c", script, "sh", folder, READER_PROGRAM},
          {{"TELVANE_CHANNEL", server.address("full")}, {"TELVANE_STATE_DIR", folder}}, "", 30s);
  EXPECT_EQ(outcome.exit_status, 1) << "signal " << outcome.signal << ": " << outcome.err;
  EXPECT_EQ(outcome.err.rfind("telvane: channel " + server.address("full") +
                                  ": the reader's state " + folder +
                                  "/full.reader cannot reserve its space: No space left on device",
                              0),
            0u)
      << outcome.err;
  EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
  EXPECT_EQ(outcome.out, "fill\n") << "what the folder holds after";
}

// Streams removed from the server while no reader ran (purged): the reader
// says on one line what it never got, by the channel's count of its
// streams when they carry it (the one line of a jump in the sequence,
// whichever machine's sender sent them), else by the server's sequences,
// and goes on with what follows; a reader whose message in hand was wholly
// returned, and so acknowledged and gone, has lost nothing by that.
TEST(NetworkReaderState, StreamsRemovedBeforeTheReaderTookThemAreTold) {
  struct Case {
    bool counted;             // the streams carry their channel sequence
    const char* last_outbox;  // of the message at sequence 4
    int read;                 // streams returned before the reader stops
    std::uint64_t purged_below;
    std::string told;  // "" for nothing
  };
  const std::string why = " removed from the server before this reader took them";
  const std::string jumped = "the sequence jumped: 3 streams missed (" + why.substr(1) + ")";
  const Case cases[] = {
      {true, "00000000000000ab", 3, 4, jumped},
      {false, "00000000000000ab", 3, 4, "the messages at stream sequences 2 to 3 were" + why},
      {true, "00000000000000cd", 3, 4, jumped},
      {false, "00000000000000ab", 5, 4, "the message at stream sequence 3 was" + why},
      {false, "00000000000000ab", 5, 0, ""},
      {true, "00000000000000ab", 5, 0, ""},
  };
  NatsServer server;
  ScratchDir dir;
  ::setenv("TELVANE_STATE_DIR", dir.path().c_str(), 1);
  int channel = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.told);
    const std::string address = server.address("gap" + std::to_string(++channel));
    const Transport& transport = transport_for(address);
    transport.open_sink(address)->close(Clock::now() + 5s);  // makes the stream
    ThirdParty side{address};
    // Streams 1 to 8 in four messages, at sequences 1 to 4; the last two
    // stored once the first reader stopped.
    const auto publish = [&](std::initializer_list<std::int32_t> streams, const std::string& outbox,
                             int begin, int end) {
      Headers headers = {
          {"Nats-Msg-Id", outbox + "-" + std::to_string(begin) + "-" + std::to_string(end)}};
      EXPECT_NE(side.publish(body_of(streams, c.counted), "", headers), 0u);
    };
    publish({1, 2}, "00000000000000ab", 0, 2);
    publish({3, 4, 5}, "00000000000000ab", 2, 5);
    {
      auto source = transport.open_source(address);
      for (int id = 1; id <= c.read; ++id) ASSERT_EQ(source->next().id, id);
      if (c.read == 5) {
        EXPECT_FALSE(source->try_next());  // acknowledges message 2, wholly returned
      }
    }
    if (c.read == 5) {
      for (int round = 0; round < 500 && side.messages() != 0; ++round) {
        std::this_thread::sleep_for(10ms);
      }
    }
    publish({6}, "00000000000000ab", 5, 6);
    publish({7, 8}, c.last_outbox, 6, 8);
    if (c.purged_below != 0) side.purge(c.purged_below);
    ::testing::internal::CaptureStderr();
    {
      auto source = transport.open_source(address);
      const int next = c.purged_below != 0 ? 7 : c.read + 1;
      for (int id = next; id <= 8; ++id) EXPECT_EQ(source->next().id, id);
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, c.told.empty() ? "" : "telvane: channel " + address + ": " + c.told + "\n");
  }
}

// Messages removed while no reader ran, then a third party's message: the
// restarted reader passes over it and must still tell the loss, by the
// count of the streams that follow when they carry it (its place in hand,
// which told the last stream it returned, moves past the message passed
// over), else by the server's sequences.
TEST(NetworkReaderState, StreamsRemovedBeforeAThirdPartysMessageAreTold) {
  struct Case {
    bool counted;  // the streams carry their channel sequence
    std::string lost;
  };
  const std::string why = "removed from the server before this reader took them";
  const Case cases[] = {
      {true, "the sequence jumped: 3 streams missed (" + why + ")"},
      {false, "the messages at stream sequences 2 to 3 were " + why},
  };
  NatsServer server;
  ScratchDir dir;
  ::setenv("TELVANE_STATE_DIR", dir.path().c_str(), 1);
  int channel = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lost);
    const std::string address = server.address("foreign" + std::to_string(++channel));
    const Transport& transport = transport_for(address);
    transport.open_sink(address)->close(Clock::now() + 5s);  // makes the stream
    ThirdParty side{address};
    const auto publish = [&](std::initializer_list<std::int32_t> streams, int begin, int end) {
      const Headers headers = {
          {"Nats-Msg-Id", "00000000000000ab-" + std::to_string(begin) + "-" + std::to_string(end)}};
      EXPECT_NE(side.publish(body_of(streams, c.counted), "", headers), 0u);
    };
    publish({1, 2}, 0, 2);
    publish({3, 4, 5}, 2, 5);
    {
      auto source = transport.open_source(address);
      for (int id = 1; id <= 3; ++id) ASSERT_EQ(source->next().id, id);
    }
    publish({6}, 5, 6);
    EXPECT_EQ(side.publish("not ours", ""), 4u);
    publish({7, 8}, 6, 8);
    side.purge(4);
    ::testing::internal::CaptureStderr();
    {
      auto source = transport.open_source(address);
      for (int id = 7; id <= 8; ++id) EXPECT_EQ(source->next().id, id);
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    const std::string prefix = "telvane: channel " + address + ": ";
    EXPECT_EQ(said, prefix +
                        "skipped the message at stream sequence 4: not a telvane message (no "
                        "telvane message id)\n" +
                        prefix + c.lost + "\n");
  }
}

// Messages removed before the reader took them, then a copy of one it took
// (sent again by a sender that could not tell it stored): passing over the
// copy must not pass over telling of the removed ones, whose streams carry
// no numbers to tell it later.
TEST(NetworkReaderState, MessagesRemovedBeforeACopyPassedOverAreTold) {
  NatsServer server;
  ScratchDir dir;
  ::setenv("TELVANE_STATE_DIR", dir.path().c_str(), 1);
  const std::string address = server.address("copied");
  const Transport& transport = transport_for(address);
  transport.open_sink(address)->close(Clock::now() + 5s);  // makes the stream
  const auto publish = [&](std::initializer_list<std::int32_t> streams, int begin, int end,
                           Headers headers = {}) {
    headers.emplace_back("Nats-Msg-Id",
                         "00000000000000ab-" + std::to_string(begin) + "-" + std::to_string(end));
    return ThirdParty{address}.publish(body_of(streams, false), "", headers);
  };
  EXPECT_EQ(publish({1, 2}, 0, 2), 1u);
  EXPECT_EQ(publish({3, 4, 5}, 2, 5), 2u);
  {
    auto source = transport.open_source(address);
    for (int id = 1; id <= 5; ++id) ASSERT_EQ(source->next().id, id);
    EXPECT_FALSE(source->try_next());  // acknowledges message 2, wholly returned
  }
  EXPECT_EQ(publish({6}, 5, 6), 3u);
  EXPECT_EQ(publish({7}, 6, 7), 4u);
  ThirdParty{address}.purge(5);
  server.kill();  // started again, it forgets the id of message 2
  server.start();
  EXPECT_EQ(publish({3, 4, 5}, 2, 5, {{"Telvane-Sent-Before", "2"}}), 5u);
  EXPECT_EQ(publish({8}, 7, 8), 6u);
  ::testing::internal::CaptureStderr();
  {
    auto source = transport.open_source(address);
    EXPECT_EQ(source->next().id, 8);
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("the messages at stream sequences 3 to 4 were removed from the server "
                      "before this reader took them"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("a copy of the one this reader took at 2"), std::string::npos) << said;
}

// The same through the library's own sender: streams written, some taken,
// the rest purged while no reader ran, more written; the reader tells the
// gap and goes on.
TEST(NetworkReaderState, StreamsPurgedFromASendersChannelAreToldAndTheRestRead) {
  NatsServer server;
  ScratchDir dir;
  ::setenv("TELVANE_STATE_DIR", dir.path().c_str(), 1);
  const std::string address = server.address("purged");
  const Transport& transport = transport_for(address);
  const double ten[10] = {};
  const auto send = [&](int from, int to) {
    auto sink = transport.open_sink(address);
    for (int id = from; id < to; ++id) sink->write({id, "today", 0.1, ten});
    ASSERT_EQ(sink->close(Clock::now() + 10s), 0u);
  };
  send(0, 10);
  {
    auto source = transport.open_source(address);
    for (int id = 0; id < 3; ++id) ASSERT_EQ(source->next().id, id);
  }
  ThirdParty{address}.purge();
  send(10, 13);
  ::testing::internal::CaptureStderr();
  {
    auto source = transport.open_source(address);
    for (int id = 10; id < 13; ++id) EXPECT_EQ(source->next().id, id);
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  const std::string prefix = "telvane: channel " + address + ": ";
  EXPECT_EQ(said.rfind(prefix, 0), 0u) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  // Stream 2 was in hand; streams 3 to 9 (sequences 4 to 10) went.
  EXPECT_EQ(said, prefix +
                      "the sequence jumped: 7 streams missed (removed from the server before "
                      "this reader took them)\n");
}

}  // namespace
}  // namespace telvane::testing
