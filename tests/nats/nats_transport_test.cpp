// The network transport against a real nats-server: the suite every
// transport passes, and what only this one does.
#include <fcntl.h>
#include <nats/nats.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codec.hpp"
#include "nats/address.hpp"
#include "nats/body_compression.hpp"
#include "nats/buckets.hpp"
#include "nats/connection.hpp"
#include "nats/state.hpp"
#include "nats_server.hpp"
#include "seam.hpp"
#include "shm/channel_file.hpp"
#include "shm/ring.hpp"
#include "support/scratch_dir.hpp"
#include "support/streams.hpp"
#include "third_party.hpp"
#include "transport_suite.hpp"

namespace telvane::testing {

namespace {

NatsServer& shared_server() {
  static NatsServer server;
  return server;
}

std::string fresh_name() {
  static std::atomic<int> counter{0};
  return "t" + std::to_string(::getpid()) + "." + std::to_string(counter++);
}

// A message id of a sender's form, "%016x-BEGIN-END".
constexpr const char* kSendersId = "00000000000000ab-0-48";

// Publishes bytes on the channel's subject as a third party would, in
// place of what the stream held, with the message id `id` unless it is null.
void publish_raw(const std::string& address, const std::string& bytes, const char* id) {
  const nats::Address parsed = environment_address(address);
  natsConnection* connection = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&connection, parsed.servers.front().c_str()), NATS_OK);
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&js, connection, nullptr), NATS_OK);
  jsErrCode code{};
  ASSERT_EQ(js_PurgeStream(js, parsed.stream().c_str(), nullptr, &code), NATS_OK);
  natsMsg* message = nullptr;
  ASSERT_EQ(natsMsg_Create(&message, parsed.subject().c_str(), nullptr, bytes.data(),
                           static_cast<int>(bytes.size())),
            NATS_OK);
  if (id != nullptr) {
    ASSERT_EQ(natsMsgHeader_Set(message, "Nats-Msg-Id", id), NATS_OK);
  }
  jsPubAck* ack = nullptr;
  ASSERT_EQ(js_PublishMsg(&ack, js, message, nullptr, &code), NATS_OK);
  jsPubAck_Destroy(ack);
  natsMsg_Destroy(message);
  jsCtx_Destroy(js);
  natsConnection_Destroy(connection);
}

// A sound body of one stream of that id, numbered 1.
std::string sound_body(std::int32_t id) {
  const double ten[10] = {};
  std::string body(nats::kBodyHeaderBytes + codec::stamped_record_length(10, 5), '\0');
  auto* bytes = reinterpret_cast<std::byte*>(body.data());
  nats::put_body_header(bytes);
  codec::encode_stamped({id, "today", 0.1, ten}, {1, 1, 0}, bytes + nats::kBodyHeaderBytes);
  return body;
}

// A sound body of one stream, then one field of it changed.
std::string body_with(std::size_t offset, std::uint32_t value) {
  std::string body = sound_body(7);
  std::memcpy(body.data() + offset, &value, sizeof value);
  return body;
}

// A compressed body's header stating `stated` bytes of streams, then `block`.
std::string compressed_body(std::uint32_t stated, const std::string& block) {
  std::string body = body_with(4, nats::kCompressedBodyVersion).substr(0, nats::kBodyHeaderBytes);
  body.append(reinterpret_cast<const char*>(&stated), sizeof stated);
  return body + block;
}

// The outbox's read cursor, its forwarder's (the default reader's), read
// from its table.
std::uint64_t read_cursor_of(const std::string& outbox) {
  const int fd = ::open(outbox.c_str(), O_RDONLY | O_CLOEXEC);
  const std::size_t bytes = shm::layout::file_bytes(shm::layout::kDefaultCapacity);
  void* mapping = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (mapping == MAP_FAILED) throw std::runtime_error("cannot map the outbox");
  const auto& header = *static_cast<const shm::layout::ChannelHeader*>(mapping);
  const auto& table = *reinterpret_cast<const shm::layout::ReaderTable*>(
      static_cast<const std::byte*>(mapping) + shm::layout::table_offset(header.capacity));
  const std::uint64_t cursor =
      table.places[shm::find_reader(header.ring, table, "")].read_cursor.load();
  ::munmap(mapping, bytes);
  return cursor;
}

// Waits until the channel's stream on the server holds nothing: the
// reader's acknowledgements have arrived.
void wait_until_empty(const std::string& address) {
  const nats::Address parsed = environment_address(address);
  natsConnection* connection = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&connection, parsed.servers.front().c_str()), NATS_OK);
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&js, connection, nullptr), NATS_OK);
  std::uint64_t left = 1;
  for (int round = 0; round < 500 && left != 0; ++round) {
    jsStreamInfo* info = nullptr;
    ASSERT_EQ(js_GetStreamInfo(&info, js, parsed.stream().c_str(), nullptr, nullptr), NATS_OK);
    left = info->State.Msgs;
    jsStreamInfo_Destroy(info);
    if (left != 0) std::this_thread::sleep_for(std::chrono::milliseconds{10});
  }
  EXPECT_EQ(left, 0u);
  jsCtx_Destroy(js);
  natsConnection_Destroy(connection);
}

TransportKit network_kit() {
  return {
      "Network",
      [](const ScratchDir& dir, bool small) {
        ::setenv("TELVANE_STATE_DIR", dir.path().c_str(), 1);
        // 16 KiB on the server holds a few dozen streams; the outbox then
        // fills.
        return shared_server().address(fresh_name()) + (small ? "?max_bytes=16384" : "");
      },
      [](const std::string& address) {
        // The magic and version of a stream body, then a record that lies.
        std::string body(8 + 40, '\0');
        const std::uint32_t magic = nats::kBodyMagic, version = nats::kBodyVersion, length = 40,
                            type = 77;
        std::memcpy(body.data(), &magic, 4);
        std::memcpy(body.data() + 4, &version, 4);
        std::memcpy(body.data() + 8, &length, 4);
        std::memcpy(body.data() + 12, &type, 4);
        publish_raw(address, body, kSendersId);
      },
  };
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Network, TransportSuite, ::testing::Values(network_kit()), kit_name);

// Closing a sink while the server is away waits only until its deadline,
// says how many streams stay in the outbox, and the next sink on the
// channel forwards them first.
TEST(NetworkSink, ClosingWithTheServerAwayKeepsTheStreamsForTheNextSender) {
  NatsServer server;
  ScratchDir dir;
  ::setenv("TELVANE_STATE_DIR", dir.path().c_str(), 1);
  const std::string address = server.address("away");
  const Transport& transport = transport_for(address);
  const double ten[10] = {};
  {
    auto sink = transport.open_sink(address);
    server.kill();
    for (int i = 0; i < 5; ++i) sink->write({i, "today", 0.1, ten});
    ::testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sink->close(start + std::chrono::seconds{1}), 5u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds{5});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("5 streams stay in the outbox"), std::string::npos) << err;
  }
  server.start();
  {
    auto sink = transport.open_sink(address);
    sink->write({5, "today", 0.1, ten});
    EXPECT_EQ(sink->close(std::chrono::steady_clock::now() + std::chrono::seconds{10}), 0u);
  }
  auto source = transport.open_source(address);
  for (int i = 0; i <= 5; ++i) EXPECT_EQ(source->next().id, i);
}

// Streams written while the server is away go out together once it is
// back, several to a message. A reader that ends in the middle of such a
// message gets the stream it had in hand again, then the rest, and one
// whose server restarts under it goes on where it was.
TEST(NetworkSource, AReaderGoesOnInsideAMessageOfManyStreams) {
  NatsServer server;
  ScratchDir dir;
  ::setenv("TELVANE_STATE_DIR", dir.path().c_str(), 1);
  const std::string address = server.address("many");
  const Transport& transport = transport_for(address);
  const double ten[10] = {};
  constexpr int kStreams = 40;
  {
    auto sink = transport.open_sink(address);
    ::testing::internal::CaptureStderr();
    server.kill();
    for (int i = 0; i < kStreams; ++i) sink->write({i, "today", 0.1, ten});
    server.start();
    EXPECT_EQ(sink->close(std::chrono::steady_clock::now() + std::chrono::seconds{20}), 0u);
    ::testing::internal::GetCapturedStderr();
  }
  {
    // Fewer messages than streams: they did share messages.
    const nats::Address parsed = environment_address(address);
    natsConnection* connection = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&connection, parsed.servers.front().c_str()), NATS_OK);
    jsCtx* js = nullptr;
    ASSERT_EQ(natsConnection_JetStream(&js, connection, nullptr), NATS_OK);
    jsStreamInfo* info = nullptr;
    ASSERT_EQ(js_GetStreamInfo(&info, js, parsed.stream().c_str(), nullptr, nullptr), NATS_OK);
    EXPECT_LT(info->State.Msgs, std::uint64_t{kStreams});
    jsStreamInfo_Destroy(info);
    jsCtx_Destroy(js);
    natsConnection_Destroy(connection);
  }
  int expected = 0;
  {
    auto source = transport.open_source(address);
    for (; expected < 5; ++expected) ASSERT_EQ(source->next().id, expected);
  }
  --expected;  // the stream in hand comes again
  {
    auto source = transport.open_source(address);
    for (; expected < 20; ++expected) ASSERT_EQ(source->next().id, expected);
    ::testing::internal::CaptureStderr();
    server.kill();
    server.start();
    for (; expected < kStreams; ++expected) ASSERT_EQ(source->next().id, expected);
    ::testing::internal::GetCapturedStderr();
  }
}

// A sender killed after the server stored a message but before it saw the
// acknowledgement leaves that message's streams in its outbox; the reader
// may take them before the next sender starts, so that the server no longer
// has the message to show. The next sender, whose first message gathers
// those streams with a later one under another id, must still not send
// them again.
TEST(NetworkSink, StreamsStoredAndTakenBeforeTheAcknowledgementAreNotSentAgain) {
  NatsServer server;
  ScratchDir dir;
  ::setenv("TELVANE_STATE_DIR", dir.path().c_str(), 1);
  const std::string address = server.address("lost.ack");
  const Transport& transport = transport_for(address);
  const std::string outbox = nats::outbox_path(environment_address(address));
  const double ten[10] = {};
  std::uint64_t before = 0;
  {
    auto sink = transport.open_sink(address);
    before = read_cursor_of(outbox);
    for (int i = 0; i < 5; ++i) sink->write({i, "today", 0.1, ten});
    ASSERT_EQ(sink->close(std::chrono::steady_clock::now() + std::chrono::seconds{10}), 0u);
  }
  {
    auto source = transport.open_source(address);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(source->next().id, i);
    EXPECT_FALSE(source->try_next());  // acknowledges the last message
  }
  wait_until_empty(address);
  {
    // As the killed sender left it: one more stream written, and the five
    // stored ones never released.
    auto file = shm::ChannelFile::open(outbox, shm::Role::sender, shm::layout::kDefaultCapacity,
                                       nats::outbox_feeds(environment_address(address)));
    shm::RingWriter writer{file->header().ring, file->table(), file->ring(), outbox, {}};
    ASSERT_TRUE(writer.try_write({5, "today", 0.1, ten}));
    auto& table = file->table();
    table.places[shm::find_reader(file->header().ring, table, "")].read_cursor.store(before);
  }
  {
    auto sink = transport.open_sink(address);
    EXPECT_EQ(sink->close(std::chrono::steady_clock::now() + std::chrono::seconds{10}), 0u);
  }
  auto source = transport.open_source(address);
  EXPECT_EQ(source->next().id, 5);
  EXPECT_FALSE(source->try_next());
}

// An outbox left on one machine while a sender on another went on is
// forwarded after that sender's streams, its own order kept, with a line
// that says so: nothing lost, nothing twice.
TEST(NetworkSink, AnOutboxLeftWhileAnotherSenderWentOnIsForwardedAfterItsStreams) {
  NatsServer server;
  ScratchDir first_machine;
  ScratchDir second_machine;
  const std::string address = server.address("moved");
  const Transport& transport = transport_for(address);
  const double ten[10] = {};
  ::setenv("TELVANE_STATE_DIR", first_machine.path().c_str(), 1);
  {
    auto sink = transport.open_sink(address);
    sink->write({1, "today", 0.1, ten});
    ASSERT_EQ(sink->close(std::chrono::steady_clock::now() + std::chrono::seconds{10}), 0u);
  }
  {
    auto sink = transport.open_sink(address);
    server.kill();
    sink->write({2, "today", 0.1, ten});  // stays in this machine's outbox
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(sink->close(std::chrono::steady_clock::now() + std::chrono::milliseconds{500}), 1u);
    ::testing::internal::GetCapturedStderr();
  }
  server.start();
  server.expire_places("moved");  // the first machine's sender could not free its place
  ::setenv("TELVANE_STATE_DIR", second_machine.path().c_str(), 1);
  {
    auto sink = transport.open_sink(address);
    sink->write({3, "today", 0.1, ten});
    EXPECT_EQ(sink->close(std::chrono::steady_clock::now() + std::chrono::seconds{10}), 0u);
  }
  ::setenv("TELVANE_STATE_DIR", first_machine.path().c_str(), 1);
  {
    ::testing::internal::CaptureStderr();
    auto sink = transport.open_sink(address);
    EXPECT_EQ(sink->close(std::chrono::steady_clock::now() + std::chrono::seconds{10}), 0u);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("forwarding the 1 streams left in the outbox"), std::string::npos) << err;
  }
  auto source = transport.open_source(address);
  EXPECT_EQ(source->next().id, 1);
  EXPECT_EQ(source->next().id, 3);
  EXPECT_EQ(source->next().id, 2);
}

// A message put on the channel's subject by a third party in a sender's
// form is checked before anything is taken from it: a bad one stops the
// reader with one line that names it, whatever its lengths claim, and stays
// on the server.
TEST(NetworkSource, AThirdPartysMessageIsCheckedBeforeItIsTrusted) {
  const std::size_t record = nats::kBodyHeaderBytes;
  std::string junk = body_with(0, nats::kBodyMagic);
  junk.resize(std::size_t{900} * 1024, '\xab');
  const std::pair<const char*, std::string> cases[] = {
      {"too short", "LETV"},
      {"format version 5", body_with(4, 5)},
      // A compressed body's stated size is checked before anything is made for it.
      {"a compressed message states 4294967295 bytes", compressed_body(0xffffffff, "x")},
      {"a compressed message does not expand", compressed_body(133, std::string(60, '\xab'))},
      {"holds no stream", body_with(0, nats::kBodyMagic).substr(0, nats::kBodyHeaderBytes)},
      // A sound first stream does not carry a bad second one: the message
      // is refused whole, before either is returned.
      {"stream 2: ",
       body_with(0, nats::kBodyMagic) + body_with(record + codec::kTypeOffset, 77).substr(record)},
      {"stream 2 runs past the message",
       body_with(0, nats::kBodyMagic) + body_with(0, nats::kBodyMagic).substr(record, 20)},
      {"", body_with(record + codec::kCountOffset, 0xfffffff0)},
      {"", body_with(record + codec::kTextLengthOffset, 0xffffffff)},
      {"", body_with(record + codec::kLengthOffset, 0x7ffffff8)},
      {"", body_with(record + codec::kTypeOffset, 77)},
      {"", junk},
  };
  ScratchDir dir;
  ::setenv("TELVANE_STATE_DIR", dir.path().c_str(), 1);
  for (const auto& [cause, body] : cases) {
    const std::string address = shared_server().address(fresh_name());
    const Transport& transport = transport_for(address);
    transport.open_sink(address)->close(std::chrono::steady_clock::now() + std::chrono::seconds{5});
    publish_raw(address, body, kSendersId);
    for (int reader = 0; reader < 2; ++reader) {  // the second finds it still there
      try {
        transport.open_source(address)->next();
        ADD_FAILURE() << "a bad message of " << body.size() << " bytes was taken";
      } catch (const std::runtime_error& error) {
        const std::string said = error.what();
        EXPECT_EQ(
            said.rfind("telvane: channel " + address + ": corrupt record at stream sequence ", 0),
            0u)
            << said;
        EXPECT_NE(said.find(cause), std::string::npos) << said;
      }
    }
  }
}

// What the channel's sequence says after the stream a reader returned
// last (1) is told only of a body found sound: a damaged number never
// makes a gap line; a jump is counted, and a step back is told as such,
// never as a gap.
TEST(NetworkSource, TheSequenceIsJudgedOnlyOnceTheBodyIsFoundSound) {
  const struct {
    const char* what;
    std::vector<std::uint64_t> sequences;
    bool taken;
    const char* said;  // after "telvane: channel ADDRESS: "; empty for nothing
  } cases[] = {
      {"a damaged body", {1000, 1002}, false, ""},
      {"a jump", {1000, 1001}, true, "the sequence jumped: 998 streams missed"},
      {"a step back", {1}, true, "the sequence went back from 1 to 1"},
      {"a jump to the largest number",
       {UINT64_MAX},
       true,
       "the sequence jumped: 18,446,744,073,709,551,613 streams missed"},
  };
  ScratchDir dir;
  ::setenv("TELVANE_STATE_DIR", dir.path().c_str(), 1);
  const double ten[10] = {};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string address = shared_server().address(fresh_name());
    const Transport& transport = transport_for(address);
    {
      auto sink = transport.open_sink(address);
      sink->write({1, "today", 0.1, ten});
      sink->close(std::chrono::steady_clock::now() + std::chrono::seconds{5});
    }
    auto source = transport.open_source(address);
    ASSERT_EQ(source->next().id, 1);
    publish_raw(address, numbered_body(c.sequences), kSendersId);
    ::testing::internal::CaptureStderr();
    bool taken = false;
    std::string refused;
    try {
      taken = source->next().id == 9;
    } catch (const std::runtime_error& error) {
      refused = error.what();
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(taken, c.taken) << refused;
    if (!c.taken) {
      EXPECT_NE(refused.find("corrupt record"), std::string::npos) << refused;
    }
    const std::string line = "telvane: channel " + address + ": " + c.said;
    if (*c.said == '\0') {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_EQ(said.rfind(line, 0), 0u) << said;
      EXPECT_EQ(said.find('\n'), said.size() - 1) << "one line: " << said;
    }
  }
}

// A describe killed after it made its description's key and before it
// moved the counter to it leaves that key: the next describe passes over
// it (never in force, no stream refers to it) instead of giving up as if
// others described the channel for ever. Past a bound of such keys it
// gives up at once, saying why, rather than retrying and blaming rivals
// that are not there.
TEST(NetworkDescription, ADescribeKilledMidwayWedgesNoLaterOne) {
  struct Case {
    std::uint32_t left;     // keys d2, d3, ... left by describes killed midway
    std::uint32_t counter;  // the next describe's; 0: refused
    const char* said;
  };
  const Case cases[] = {
      {1, 3, ""},
      {63, 65, ""},
      {64, 0, "64 descriptions past the one in force were left by describes that never finished"},
  };
  ScratchDir dir;
  ::setenv("TELVANE_STATE_DIR", dir.path().c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left);
    const std::string address = shared_server().address(fresh_name());
    const Transport& transport = transport_for(address);
    transport.open_sink(address)->close(std::chrono::steady_clock::now() + std::chrono::seconds{5});
    EXPECT_EQ(transport.set_description(address, R"({"rate": 1})"), 1u);
    {
      // What the killed describes left: their keys, the counter not moved.
      const nats::Address parsed = environment_address(address);
      natsConnection* connection = nullptr;
      ASSERT_EQ(natsConnection_ConnectTo(&connection, parsed.servers.front().c_str()), NATS_OK);
      jsCtx* js = nullptr;
      ASSERT_EQ(natsConnection_JetStream(&js, connection, nullptr), NATS_OK);
      kvStore* bucket = nullptr;
      ASSERT_EQ(js_KeyValue(&bucket, js, nats::channel_bucket(parsed, "_D").c_str()), NATS_OK);
      for (std::uint32_t key = 2; key < 2 + c.left; ++key) {
        std::uint64_t revision = 0;
        EXPECT_EQ(kvStore_PutString(&revision, bucket, ("d" + std::to_string(key)).c_str(),
                                    R"({"rate": 2})"),
                  NATS_OK);
      }
      kvStore_Destroy(bucket);
      jsCtx_Destroy(js);
      natsConnection_Destroy(connection);
    }
    std::uint32_t counter = 0;
    std::string said;
    try {
      counter = transport.set_description(address, R"({"rate": 3})");
    } catch (const std::runtime_error& error) {
      said = error.what();
    }
    EXPECT_EQ(counter, c.counter);
    if (*c.said == '\0') {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_EQ(said.rfind("telvane: ", 0), 0u) << said;
      EXPECT_NE(said.find(std::string{"cannot keep the channel's description: "} + c.said),
                std::string::npos)
          << said;
    }
    auto source = transport.open_source(address);
    EXPECT_EQ(source->description(0), c.counter == 0 ? R"({"rate": 1})" : R"({"rate": 3})");
    EXPECT_EQ(source->description(1), R"({"rate": 1})");
  }
}

// A message that no sender made (no sender's message id, or not a
// telvane body at all) is passed over with one line that names it, and
// leaves the channel; the streams after it are read.
TEST(NetworkSource, AMessageNoSenderMadeIsSkippedWithALine) {
  struct Case {
    const char* why;
    std::string body;
    const char* id;
  };
  const Case cases[] = {
      {"no telvane message id", sound_body(666), nullptr},
      {"no telvane message id", sound_body(666), "abc-1-2"},
      {"no telvane message id", sound_body(666), "00000000000000AB-0-48"},
      {"no telvane message id", "hello", nullptr},
      {"wrong magic number", body_with(0, 0x12345678), kSendersId},
      {"wrong magic number", "hi", kSendersId},
  };
  ScratchDir dir;
  ::setenv("TELVANE_STATE_DIR", dir.path().c_str(), 1);
  const double ten[10] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id == nullptr ? "no id" : c.id);
    const std::string address = shared_server().address(fresh_name());
    const Transport& transport = transport_for(address);
    transport.open_sink(address)->close(std::chrono::steady_clock::now() + std::chrono::seconds{5});
    publish_raw(address, c.body, c.id);
    {
      // Only another's message before it: the count begins, without a word.
      ::testing::internal::CaptureStderr();
      auto sink = transport.open_sink(address);
      sink->write({7, "today", 0.1, ten});
      sink->close(std::chrono::steady_clock::now() + std::chrono::seconds{5});
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
    ::testing::internal::CaptureStderr();
    try {
      auto source = transport.open_source(address);
      EXPECT_EQ(source->next().id, 7);
      EXPECT_FALSE(source->try_next());  // acknowledges it
    } catch (const std::runtime_error& error) {
      ADD_FAILURE() << error.what();
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "telvane: channel " + address +
                        ": skipped the message at stream sequence 1: not a telvane message (" +
                        c.why + ")\n");
    wait_until_empty(address);
  }
}

// A sender and a reader that start together each make the channel's stream
// when it is not there yet; the server may refuse the one that loses the
// race as overlapping the winner's (here in about one round of fifty), and
// that one must find the winner's stream instead of stopping.
TEST(NetworkStream, ProgramsThatMakeItAtOnceAllFindTheOneStream) {
  constexpr int kRounds = 200;
  constexpr int kPrograms = 4;
  for (int round = 0; round < kRounds; ++round) {
    // Small streams, removed after each round: the server sets their bound
    // aside from its storage while they exist.
    const nats::Address address =
        environment_address(shared_server().address(fresh_name() + "?max_bytes=65536"));
    std::latch connected{kPrograms};
    std::vector<std::string> failures(kPrograms);
    std::vector<std::thread> programs;
    programs.reserve(kPrograms);
    for (int i = 0; i < kPrograms; ++i) {
      programs.emplace_back([&, i] {
        try {
          nats::Connection connection{address};
          connected.arrive_and_wait();
          connection.ensure_stream();
        } catch (const std::exception& error) {
          failures[i] = error.what();
        }
      });
    }
    for (std::thread& program : programs) program.join();
    for (const std::string& failure : failures) ASSERT_EQ(failure, "") << "round " << round;
    const nats::Connection cleaner{address};
    jsErrCode code{};
    ASSERT_EQ(js_DeleteStream(cleaner.js(), address.stream().c_str(), nullptr, &code), NATS_OK);
  }
}

// A reader name that is not valid is refused with a line that says why,
// before anything is attached; two valid names are two readers.
TEST(NetworkErrors, AReaderNameThatIsNotValidIsRefused) {
  ScratchDir dir;
  ::setenv("TELVANE_STATE_DIR", dir.path().c_str(), 1);
  const std::string address = shared_server().address(fresh_name());
  try {
    transport_for(address).open_source(address, "../display");
    ADD_FAILURE() << "a reader name that is not valid was let in";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string{error.what()}.find("reader name \"../display\" in TELVANE_READER is "
                                             "not valid"),
              std::string::npos)
        << error.what();
  }
  const auto display = transport_for(address).open_source(address, "display");
  EXPECT_NO_THROW(transport_for(address).open_source(address, ""));
}

// A stream of someone else's, at the channel's name or on its subject, is
// never taken over or waited for: both programs stop with a clear line.
TEST(NetworkErrors, AStreamOfSomeoneElsesIsRefused) {
  NatsServer server;
  ScratchDir dir;
  ::setenv("TELVANE_STATE_DIR", dir.path().c_str(), 1);
  struct Case {
    const char* channel;
    bool same_name;  // else on the channel's subject
    const char* told;
  };
  const Case cases[] = {
      {"taken", true, "has another configuration"},
      {"overlapped", false, "subjects overlap"},
  };
  for (const Case& c : cases) {
    const std::string address = server.address(c.channel);
    const nats::Address parsed = environment_address(address);
    natsConnection* connection = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&connection, parsed.servers.front().c_str()), NATS_OK);
    jsCtx* js = nullptr;
    ASSERT_EQ(natsConnection_JetStream(&js, connection, nullptr), NATS_OK);
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    const std::string stream = c.same_name ? parsed.stream() : "SOMEONE_ELSES";
    const std::string subject = c.same_name ? "someone.else" : parsed.subject();
    const char* subjects[] = {subject.c_str()};
    config.Name = stream.c_str();
    config.Subjects = subjects;
    config.SubjectsLen = 1;
    jsStreamInfo* info = nullptr;
    ASSERT_EQ(js_AddStream(&info, js, &config, nullptr, nullptr), NATS_OK);
    jsStreamInfo_Destroy(info);
    for (const bool sender : {true, false}) {
      try {
        if (sender) {
          transport_for(address).open_sink(address);
        } else {
          transport_for(address).open_source(address);
        }
        ADD_FAILURE() << c.channel << ": a foreign stream was taken";
      } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string{error.what()}.find(c.told), std::string::npos) << error.what();
      }
    }
    ASSERT_EQ(js_DeleteStream(js, stream.c_str(), nullptr, nullptr), NATS_OK);
    jsCtx_Destroy(js);
    natsConnection_Destroy(connection);
  }
}

// A reader's connection never reconnects by itself (its owner makes a new
// one): when its server goes while the reader starts, before the stream
// answers, asking for the stream must hand that back, not wait for ever on
// a connection that cannot come back.
TEST(NetworkStream, AClosedConnectionIsHandedBackNotWaitedOn) {
  NatsServer server;
  const nats::Address address = environment_address(server.address("closing"));
  nats::Connection connection{address, {.lost = nats::Connection::Lost::close}};
  server.kill();
  std::atomic<int> outcome{0};  // 1: handed back; 2: something else
  std::thread asking{[&] {
    try {
      connection.ensure_stream();
      outcome = 2;
    } catch (const nats::Connection::Closed&) {
      outcome = 1;
    } catch (...) {
      outcome = 2;
    }
  }};
  for (int i = 0; i < 200 && outcome == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
  if (outcome == 0) {
    ADD_FAILURE() << "still waiting after 10 s on a connection that cannot come back";
    std::_Exit(1);  // the thread waits for ever
  }
  asking.join();
  EXPECT_EQ(outcome, 1);
}

}  // namespace telvane::testing
