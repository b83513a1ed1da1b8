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
#include "nats_server.hpp"
#include "seam.hpp"
#include "support/process.hpp"
#include "support/scratch_dir.hpp"

namespace telvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How every refusal of a state file ends.
const std::string kLeftAsItIs = "; left as it is (removing it starts this machine's state afresh)";
using Headers = std::vector<std::pair<std::string, std::string>>;

std::string file_text(const std::string& path) {
  std::ifstream in{path};
  return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream{path, std::ios::binary | std::ios::trunc} << bytes;
}

std::string commands(long from, long to) {
  std::string text;
  for (long id = from; id < to; ++id) text += "Send Stream " + std::to_string(id) + "\n";
  return text + "Exit\n";
}

// The test's own connection to a channel's server, as an operator's or a
// third party's.
class ServerSide {
 public:
  explicit ServerSide(const std::string& address) : address_(environment_address(address)) {
    if (natsConnection_ConnectTo(&connection_, address_.servers.front().c_str()) != NATS_OK ||
        natsConnection_JetStream(&js_, connection_, nullptr) != NATS_OK) {
      throw std::runtime_error("cannot reach the test's server");
    }
  }
  ServerSide(const ServerSide&) = delete;
  ServerSide& operator=(const ServerSide&) = delete;
  ~ServerSide() {
    jsCtx_Destroy(js_);
    natsConnection_Destroy(connection_);
  }

  void publish(const std::string& body, const Headers& headers) {
    natsMsg* message = nullptr;
    ASSERT_EQ(natsMsg_Create(&message, address_.subject().c_str(), nullptr, body.data(),
                             static_cast<int>(body.size())),
              NATS_OK);
    for (const auto& [key, value] : headers) {
      ASSERT_EQ(natsMsgHeader_Set(message, key.c_str(), value.c_str()), NATS_OK);
    }
    jsPubAck* ack = nullptr;
    EXPECT_EQ(js_PublishMsg(&ack, js_, message, nullptr, nullptr), NATS_OK);
    jsPubAck_Destroy(ack);
    natsMsg_Destroy(message);
  }

  // Removes the messages below sequence `below`, or all of them.
  void purge(std::uint64_t below = 0) {
    jsOptions options;
    jsOptions_Init(&options);
    options.Stream.Purge.Sequence = below;
    ASSERT_EQ(js_PurgeStream(js_, address_.stream().c_str(), &options, nullptr), NATS_OK);
  }

  void remove_stream() {
    ASSERT_EQ(js_DeleteStream(js_, address_.stream().c_str(), nullptr, nullptr), NATS_OK);
  }

  std::uint64_t messages() const {
    jsStreamInfo* info = nullptr;
    if (js_GetStreamInfo(&info, js_, address_.stream().c_str(), nullptr, nullptr) != NATS_OK) {
      throw std::runtime_error("no stream");
    }
    const std::uint64_t count = info->State.Msgs;
    jsStreamInfo_Destroy(info);
    return count;
  }

  // When the reader's consumer was made and what it has acknowledged; both
  // 0 when there is none.
  std::pair<std::int64_t, std::uint64_t> consumer() const {
    jsConsumerInfo* info = nullptr;
    if (js_GetConsumerInfo(&info, js_, address_.stream().c_str(), "telvane-reader", nullptr,
                           nullptr) != NATS_OK) {
      return {0, 0};
    }
    const std::pair<std::int64_t, std::uint64_t> seen{info->Created, info->AckFloor.Stream};
    jsConsumerInfo_Destroy(info);
    return seen;
  }

  // Waits, at most 10 s, until the stream holds no message.
  void await_empty() const {
    for (int round = 0; round < 1000 && messages() != 0; ++round) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(messages(), 0u);
  }

 private:
  nats::Address address_;
  natsConnection* connection_ = nullptr;
  jsCtx* js_ = nullptr;
};

// A body of the streams with these ids, as a sender makes it.
std::string body_of(std::initializer_list<std::int32_t> ids) {
  const double ten[10] = {};
  const std::size_t one = codec::record_length(10, 5);
  std::string body(nats::kBodyHeaderBytes + ids.size() * one, '\0');
  auto* bytes = reinterpret_cast<std::byte*>(body.data());
  nats::put_body_header(bytes);
  std::size_t at = nats::kBodyHeaderBytes;
  for (const std::int32_t id : ids) {
    codec::encode({id, "today", 0.1, ten}, bytes + at);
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
              commands(0, 40), 30s);
      ASSERT_EQ(sent.exit_status, 0) << sent.err;
      auto reader = reader_on(before);
      EXPECT_EQ(ids(*reader, 30), range(0, 30));
    }
    if (same_server) {
      ServerSide{before}.remove_stream();
      first.expire_places(name);  // the killed reader's place
    }
    ScratchDir sender_machine;
    const Outcome sent =
        run({SENDER_PROGRAM},
            {{"TELVANE_CHANNEL", after}, {"TELVANE_STATE_DIR", sender_machine.path()}},
            commands(100, 110), 30s);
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
    ASSERT_EQ(run({SENDER_PROGRAM}, channel, commands(0, 5), 30s).exit_status, 0);
    const int err =
        ::open(machine.file("reader.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Running reader{READER_PROGRAM, channel, {}, -1, err, true};
    ::close(err);
    ServerSide{address}.await_empty();  // the reader took them and waits for more
    switch (removal) {
      case Removal::deleted:
        ServerSide{address}.remove_stream();
        break;
      case Removal::made_again: {
        ServerSide{address}.remove_stream();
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
  const ServerSide side{address};
  const std::uint64_t waiting = side.messages();
  const auto consumer = side.consumer();
  ASSERT_NE(consumer.first, 0);

  std::string random(nats::kStateBytes, '\0');
  std::mt19937 generator{std::random_device{}()};
  for (char& byte : random) byte = static_cast<char>(generator());
  std::string damaged = sound;
  for (const std::size_t copy : nats::StateFile::kCopyOffsets) damaged[copy + 24] ^= 0x10;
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
// says on one line what it never got, by the sender's own count of its
// streams when the messages tell it, else by the server's sequences, and
// goes on with what follows; a reader whose message in hand was wholly
// returned, and so acknowledged and gone, has lost nothing by that.
TEST(NetworkReaderState, StreamsRemovedBeforeTheReaderTookThemAreTold) {
  struct Case {
    bool counted;             // the messages carry their first stream's ordinal
    const char* last_outbox;  // of the message at sequence 4
    int read;                 // streams returned before the reader stops
    std::uint64_t purged_below;
    std::string told;  // "" for nothing
  };
  const Case cases[] = {
      {true, "00000000000000ab", 3, 4,
       "3 streams never reached this reader: streams 4 to 6 of the sender with outbox "
       "00000000000000ab were"},
      {false, "00000000000000ab", 3, 4, "the messages at stream sequences 2 to 3 were"},
      {true, "00000000000000cd", 3, 4, "the messages at stream sequences 2 to 3 were"},
      {false, "00000000000000ab", 5, 4, "the message at stream sequence 3 was"},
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
    ServerSide side{address};
    // Streams 1 to 8 in four messages, at sequences 1 to 4; the last two
    // stored once the first reader stopped.
    const auto publish = [&](std::initializer_list<std::int32_t> streams, const std::string& outbox,
                             int begin, int end) {
      Headers headers = {
          {"Nats-Msg-Id", outbox + "-" + std::to_string(begin) + "-" + std::to_string(end)}};
      if (c.counted) headers.emplace_back(nats::kStreamsHeader, std::to_string(*streams.begin()));
      side.publish(body_of(streams), headers);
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
    EXPECT_EQ(said, c.told.empty() ? ""
                                   : "telvane: channel " + address + ": " + c.told +
                                         " removed from the server before this reader took them\n");
  }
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
  ServerSide{address}.purge();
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
  EXPECT_NE(said.find(" removed from the server before this reader took them\n"), std::string::npos)
      << said;
  // Stream 2 was in hand; streams 3 to 9 went. A sender that counts its
  // streams lets the reader name them (ordinals count from 1).
  if (said.find("streams never reached") != std::string::npos) {
    EXPECT_NE(said.find("7 streams never reached this reader: streams 4 to 10 of the sender"),
              std::string::npos)
        << said;
  }
}

// The two header copies: a process killed while it binds the file to
// another stream, at any moment, leaves the old binding or the new one,
// never a file that is refused.
TEST(NetworkStateFile, ABindingSurvivesAWriterKilledAtAnyMoment) {
  ScratchDir dir;
  const nats::Address address = environment_address("nats://127.0.0.1:4222/crash");
  const std::string path = dir.file("crash.reader");
  const nats::StateFile::Binding old_binding{11, 12};
  const nats::StateFile::Binding new_binding{21, 22};
  const auto open = [&] {
    return std::make_unique<nats::StateFile>(address, path, "the state", nats::kReaderStateKind);
  };
  open()->bind(old_binding);
  std::mt19937 random{std::random_device{}()};
  int killed_while_binding = 0;
  for (int round = 0; round < 200; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      try {
        auto file = open();
        for (std::uint64_t i = 0;; ++i) file->bind(i % 2 == 0 ? new_binding : old_binding);
      } catch (...) {
        ::_exit(2);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds{200 + random() % 2000});
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    killed_while_binding += WIFSIGNALED(status) ? 1 : 0;
    try {
      const nats::StateFile::Binding found = open()->binding();
      EXPECT_TRUE(found == old_binding || found == new_binding)
          << found.stream << " " << found.outbox;
    } catch (const std::runtime_error& error) {
      FAIL() << "round " << round << ": " << error.what();
    }
  }
  EXPECT_GT(killed_while_binding, 0);
}

// A state file of another kind or a later version is refused; a sound one
// keeps its identity, binding and words from one opening to the next.
TEST(NetworkStateFile, ItsKindAndVersionAreChecked) {
  ScratchDir dir;
  const nats::Address address = environment_address("nats://127.0.0.1:4222/kinds");
  const std::string path = dir.file("kinds.sent");
  std::uint64_t identity = 0;
  {
    nats::StateFile file{address, path, "the sender's log", nats::kSentLogKind};
    identity = file.identity();
    EXPECT_NE(identity, 0u);
    file.bind({0, 77});
    file.words()[5] = 99;
  }
  {
    nats::StateFile file{address, path, "the sender's log", nats::kSentLogKind};
    EXPECT_EQ(file.identity(), identity);
    EXPECT_EQ(file.binding(), (nats::StateFile::Binding{0, 77}));
    EXPECT_EQ(file.words()[5], 99u);
  }
  const auto refusal = [&] {
    try {
      nats::StateFile file{address, path, "the reader's state", nats::kReaderStateKind};
    } catch (const std::runtime_error& error) {
      return std::string{error.what()};
    }
    return std::string{"not refused"};
  };
  EXPECT_EQ(refusal(), "telvane: channel nats://127.0.0.1:4222/kinds: the reader's state " + path +
                           " holds another kind of state (kind 2, not 1)" + kLeftAsItIs);
  std::string later = file_text(path);
  const std::uint32_t version = 2;
  for (const std::size_t copy : nats::StateFile::kCopyOffsets) {
    std::memcpy(later.data() + copy + 12, &version, sizeof version);
  }
  write_file(path, later);
  EXPECT_NE(refusal().find(path + " has version 2, this library reads version 1"),
            std::string::npos);
}

// A message the client refused to send never left: its slot in the log
// holds again what it held, so that a sender started later neither takes
// whatever the server put at that sequence for it nor forgets an earlier
// attempt logged there.
TEST(NetworkSentLog, AMessageThatNeverLeftLeavesItsSlotAsItWas) {
  ScratchDir dir;
  ::setenv("TELVANE_STATE_DIR", dir.path().c_str(), 1);
  const nats::Address address = environment_address("nats://127.0.0.1:4222/withdrawn");
  using Entry = nats::SentLog::Entry;
  constexpr std::uint64_t kSequence = 5 + nats::SentLog::kSlots;
  const Entry refused{300, 400, kSequence, 2000, 9, 77};
  struct Case {
    const char* what;
    std::vector<Entry> before;  // recorded first
  };
  const Case cases[] = {
      {"an empty slot", {}},
      {"an earlier attempt of the same message at that sequence",
       {{300, 400, kSequence, 1000, 9, 77}}},
      {"a message a whole log earlier", {{100, 200, 5, 500, 9, 66}}},
  };
  std::uint64_t outbox = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nats::SentLog log{address, outbox++};  // a new outbox: a cleared log
    for (const Entry& entry : c.before) log.record(entry);
    const std::vector<Entry> kept = log.entries();
    log.withdraw(refused, log.record(refused));
    const std::vector<Entry> after = log.entries();
    ASSERT_EQ(after.size(), kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(after[i].begin, kept[i].begin);
      EXPECT_EQ(after[i].sequence, kept[i].sequence);
      EXPECT_EQ(after[i].published_ns, kept[i].published_ns);
      EXPECT_EQ(after[i].nonce, kept[i].nonce);
    }
  }
  ::unsetenv("TELVANE_STATE_DIR");
}

// Records gathered again under a new id were surely not stored under the
// old one: a sender started later must not judge the range by the old
// id's sends (one at a higher sequence than the new id's would be taken
// for the newest). Sends of the same id, and of other ranges, stay.
TEST(NetworkSentLog, ANewIdForgetsTheOthersThatBeganWhereItBegins) {
  ScratchDir dir;
  ::setenv("TELVANE_STATE_DIR", dir.path().c_str(), 1);
  const nats::Address address = environment_address("nats://127.0.0.1:4222/forgetting");
  using Entry = nats::SentLog::Entry;
  nats::SentLog log{address, 1};
  const Entry old_id{300, 400, 12, 1000, 9, 77};
  const Entry old_id_sent_again{300, 400, 14, 1000, 9, 77};
  const Entry same_begin_other_end{300, 350, 13, 1100, 9, 78};
  const Entry other_range{400, 500, 15, 1200, 9, 79};
  for (const Entry& entry : {old_id, old_id_sent_again, same_begin_other_end, other_range}) {
    log.record(entry);
  }
  const Entry new_id{300, 400, 11, 2000, 9, 80};
  const Entry new_id_sent_again{300, 400, 16, 2000, 9, 80};
  log.forget_others_at(new_id);
  log.record(new_id);
  log.forget_others_at(new_id_sent_again);  // the same id: nothing more goes
  log.record(new_id_sent_again);
  std::vector<std::uint64_t> sequences;
  for (const Entry& entry : log.entries()) sequences.push_back(entry.sequence);
  EXPECT_EQ(sequences, (std::vector<std::uint64_t>{11, 15, 16}));
  ::unsetenv("TELVANE_STATE_DIR");
}

}  // namespace
}  // namespace telvane::testing
