// The C face (telvane.h) through the shared library, as a host calls it:
// every failure comes back as a status and a line, and the process goes on
// to the next case.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <telvane/telvane.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"
#if defined(TELVANE_TEST_NATS)
#include "nats/nats_server.hpp"
#endif

namespace telvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const double kTen[10] = {0, 1, 1, 2, 3, 5, 8, 13, 21, 34};

// A wait that only an interrupt or another call should end: long enough
// never to end by itself in a sound run, short enough that a fault shows
// as a failure rather than a hang.
constexpr std::int32_t kLongWait = 20000;

std::string last_error() { return telvane_last_error(); }

// A channel of its own in a scratch folder, with a sender and a reader.
struct Channel {
  ScratchDir dir;
  std::string address = dir.file("channel");
  telvane_sender sender = 0;
  telvane_reader reader = 0;

  Channel() {
    EXPECT_EQ(telvane_open_reader(address.c_str(), nullptr, nullptr, nullptr, 0, &reader),
              TELVANE_OK)
        << last_error();
    EXPECT_EQ(telvane_open_sender(address.c_str(), nullptr, nullptr, 0, &sender), TELVANE_OK)
        << last_error();
  }
  ~Channel() {
    telvane_close_sender(sender, 0, nullptr);
    telvane_close_reader(reader);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  telvane_status send(std::int32_t id, std::int32_t timeout_ms = -1) const {
    return telvane_send(sender, id, "today", 0.5, kTen, 10, timeout_ms);
  }
  // Sends until the channel is full; returns how many it took.
  int fill() const {
    int sent = 0;
    while (sent < 1000000 && send(sent, 0) == TELVANE_OK) ++sent;
    return sent;
  }
  std::int32_t take_id(std::int32_t timeout_ms = 10000) const {
    const telvane_stream* stream = nullptr;
    EXPECT_EQ(telvane_take_view(reader, timeout_ms, &stream), TELVANE_OK) << last_error();
    return telvane_stream_id(stream);
  }
};

// Opening refused in every way a careless user or a hostile file can make
// it: a status for each, a "telvane:" line, and the process goes on.
TEST(CFace, OpeningsThatCannotSucceedSayWhy) {
  ScratchDir dir;
  std::ofstream{dir.file("not-a-channel")} << std::string(8192, 'x');
  Channel held;
  struct Case {
    const char* what;
    std::string address;
    telvane_status status;
    std::string told;
  };
  const Case cases[] = {
      {"a malformed network address", "nats://127.0.0.1:notaport/x", TELVANE_BAD_ARGUMENT,
       "malformed server"},
      {"a channel name that cannot be one", "bad name!", TELVANE_BAD_ARGUMENT, "is not valid"},
      {"a file that is no channel", dir.file("not-a-channel"), TELVANE_REFUSED, "not-a-channel"},
      {"a place another sender holds", held.address, TELVANE_REFUSED, "another sender"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    telvane_sender sender = 7;
    EXPECT_EQ(telvane_open_sender(c.address.c_str(), nullptr, nullptr, 0, &sender), c.status);
    EXPECT_EQ(sender, 0U) << "a failed opening gave a handle";
    EXPECT_EQ(last_error().rfind("telvane: ", 0), 0U) << last_error();
    EXPECT_NE(last_error().find(c.told), std::string::npos) << last_error();
  }
  telvane_reader reader = 0;
  EXPECT_EQ(telvane_open_reader(held.address.c_str(), nullptr, nullptr, nullptr, 0, &reader),
            TELVANE_REFUSED);
  EXPECT_NE(last_error().find("another reader"), std::string::npos) << last_error();
  EXPECT_EQ(telvane_open_reader(nullptr, nullptr, nullptr, nullptr, 0, &reader),
            TELVANE_BAD_ARGUMENT);
  EXPECT_EQ(telvane_open_sender(held.address.c_str(), nullptr, nullptr, -2, nullptr),
            TELVANE_BAD_ARGUMENT);
}

// Arguments that no stream can have are refused before anything is sent.
TEST(CFace, BadArgumentsAreRefusedAndNothingIsSent) {
  Channel channel;
  const std::string long_text(65537, 'x');
  struct Case {
    const char* what;
    std::function<telvane_status()> call;
    std::string told;
  };
  const Case cases[] = {
      {"null text", [&] { return telvane_send(channel.sender, 1, nullptr, 0, kTen, 10, 0); },
       "text is null"},
      {"count below 0", [&] { return telvane_send(channel.sender, 1, "t", 0, kTen, -1, 0); },
       "count is below 0"},
      {"count above the limit",
       [&] { return telvane_send(channel.sender, 1, "t", 0, kTen, 65537, 0); }, "above 65536"},
      {"null values", [&] { return telvane_send(channel.sender, 1, "t", 0, nullptr, 3, 0); },
       "values is null"},
      {"text too long",
       [&] { return telvane_send(channel.sender, 1, long_text.c_str(), 0, kTen, 1, 0); },
       "text is longer"},
      {"a time-out below -1", [&] { return channel.send(1, -5); }, "time-out"},
      {"a batch of none",
       [&] {
         std::int32_t taken = 0;
         return telvane_take_batch(channel.reader, 0, 0, &taken);
       },
       "1 stream or more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), TELVANE_BAD_ARGUMENT);
    EXPECT_NE(last_error().find(c.told), std::string::npos) << last_error();
  }
  const telvane_stream* stream = nullptr;
  EXPECT_EQ(telvane_take_view(channel.reader, 0, &stream), TELVANE_TIMED_OUT)
      << "a refused stream was sent";
  EXPECT_EQ(stream, nullptr);
  // The limits themselves pass: the longest text, and no values at all.
  const std::string longest(65536, 'x');
  EXPECT_EQ(telvane_send(channel.sender, 1, longest.c_str(), 0, nullptr, 0, 0), TELVANE_OK)
      << last_error();
  ASSERT_EQ(telvane_take_view(channel.reader, 0, &stream), TELVANE_OK) << last_error();
  EXPECT_EQ(telvane_stream_text_bytes(stream), 65536);
}

// Streams go through each way of taking them, bit for bit; a buffer too
// small says what is needed and leaves the stream in hand (and in the
// channel, for a reader that starts again).
// Now by the wall clock, ns since the epoch, as stamps count.
std::int64_t wall_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(CFace, TakingIntoBuffersViewsAndBatches) {
  Channel channel;
  const std::int64_t before = wall_now();
  ASSERT_EQ(telvane_send(channel.sender, 1, "hello", -0.0, kTen, 10, 0), TELVANE_OK);
  ASSERT_EQ(telvane_send(channel.sender, 2, "", 1.5, nullptr, 0, 0), TELVANE_OK);
  for (std::int32_t id = 3; id <= 6; ++id) ASSERT_EQ(channel.send(id, 0), TELVANE_OK);
  const std::int64_t after = wall_now();
  // Each view's stamp: its sequence, and a time within the sends, rising.
  std::int64_t last_time = before;
  const auto expect_stamp = [&](const telvane_stream* stream, std::uint64_t sequence) {
    std::int64_t time = 0;
    std::uint64_t got = 0;
    EXPECT_EQ(telvane_stream_stamp(stream, &time, &got), TELVANE_OK) << last_error();
    EXPECT_EQ(got, sequence);
    EXPECT_GE(time, last_time) << sequence;
    EXPECT_LE(time, after) << sequence;
    last_time = time;
  };

  std::int32_t id = 0, count = 0, text_bytes = 0;
  double value = 1.0;
  double values[10] = {};
  char small_text[3] = {};
  EXPECT_EQ(
      telvane_take(channel.reader, 0, &id, &value, values, 5, &count, small_text, 3, &text_bytes),
      TELVANE_TOO_SMALL);
  EXPECT_EQ(count, 10);
  EXPECT_EQ(text_bytes, 5);
  EXPECT_NE(last_error().find("10 values and 6 text bytes"), std::string::npos) << last_error();
  // A reader that starts again finds the stream still in the channel.
  ASSERT_EQ(telvane_close_reader(channel.reader), TELVANE_OK);
  ASSERT_EQ(
      telvane_open_reader(channel.address.c_str(), nullptr, nullptr, nullptr, 0, &channel.reader),
      TELVANE_OK);
  EXPECT_EQ(telvane_take(channel.reader, 0, &id, &value, values, 5, &count, nullptr, 0, nullptr),
            TELVANE_TOO_SMALL);
  char full_text[6] = {};
  ASSERT_EQ(
      telvane_take(channel.reader, 0, &id, &value, values, 10, &count, full_text, 6, &text_bytes),
      TELVANE_OK)
      << last_error();
  EXPECT_EQ(id, 1);
  EXPECT_TRUE(std::signbit(value));
  EXPECT_EQ(std::vector<double>(values, values + 10), std::vector<double>(kTen, kTen + 10));
  EXPECT_STREQ(full_text, "hello");

  const telvane_stream* stream = nullptr;
  ASSERT_EQ(telvane_take_view(channel.reader, 0, &stream), TELVANE_OK);
  EXPECT_EQ(telvane_stream_id(stream), 2);
  EXPECT_EQ(telvane_stream_count(stream), 0);
  EXPECT_EQ(telvane_stream_value(stream), 1.5);
  EXPECT_STREQ(telvane_stream_text(stream), "");
  expect_stamp(stream, 2);
  EXPECT_EQ(telvane_stream_stamp(nullptr, nullptr, nullptr), TELVANE_BAD_ARGUMENT);
  // Described now: what is no JSON is refused as a bad argument.
  EXPECT_EQ(telvane_describe(channel.sender, "{\"rate\": 10}"), TELVANE_OK) << last_error();
  EXPECT_EQ(telvane_describe(channel.sender, "{rate: 10}"), TELVANE_BAD_ARGUMENT);
  EXPECT_NE(last_error().find("a description must be JSON"), std::string::npos) << last_error();
  EXPECT_EQ(telvane_describe(channel.sender, nullptr), TELVANE_BAD_ARGUMENT);

  std::int32_t taken = 0;
  ASSERT_EQ(telvane_take_batch(channel.reader, 3, 0, &taken), TELVANE_OK) << last_error();
  ASSERT_EQ(taken, 3);
  for (std::int32_t i = 0; i < taken; ++i) {
    const telvane_stream* each = telvane_batch_stream(channel.reader, i);
    EXPECT_EQ(telvane_stream_id(each), 3 + i);
    EXPECT_EQ(telvane_stream_count(each), 10);
    EXPECT_EQ(telvane_stream_values(each)[9], 34.0);
    EXPECT_EQ(telvane_stream_text_bytes(each), 5);
    expect_stamp(each, 3 + static_cast<std::uint64_t>(i));
  }
  EXPECT_EQ(telvane_batch_stream(channel.reader, 3), nullptr);
  EXPECT_EQ(channel.take_id(), 6);
}

// A stream that a take left in hand (its buffers too small) is the first
// batch, alone and whole, and the batch after goes on from the next one.
TEST(CFace, AStreamLeftInHandComesFirstInABatchAlone) {
  const Channel channel;
  for (std::int32_t id = 1; id <= 3; ++id) ASSERT_EQ(channel.send(id), TELVANE_OK) << last_error();
  std::int32_t count = 0;
  double values[1] = {};
  ASSERT_EQ(
      telvane_take(channel.reader, 0, nullptr, nullptr, values, 1, &count, nullptr, 0, nullptr),
      TELVANE_TOO_SMALL);

  std::int32_t taken = 0;
  ASSERT_EQ(telvane_take_batch(channel.reader, 10, 0, &taken), TELVANE_OK) << last_error();
  ASSERT_EQ(taken, 1);
  const telvane_stream* first = telvane_batch_stream(channel.reader, 0);
  EXPECT_EQ(telvane_stream_id(first), 1);
  ASSERT_EQ(telvane_stream_count(first), 10);
  EXPECT_EQ(std::vector<double>(telvane_stream_values(first), telvane_stream_values(first) + 10),
            std::vector<double>(kTen, kTen + 10));
  EXPECT_STREQ(telvane_stream_text(first), "today");
  std::uint64_t sequence = 0;
  EXPECT_EQ(telvane_stream_stamp(first, nullptr, &sequence), TELVANE_OK);
  EXPECT_EQ(sequence, 1U);

  ASSERT_EQ(telvane_take_batch(channel.reader, 10, 0, &taken), TELVANE_OK) << last_error();
  ASSERT_EQ(taken, 2);
  EXPECT_EQ(telvane_stream_id(telvane_batch_stream(channel.reader, 0)), 2);
  EXPECT_EQ(telvane_stream_id(telvane_batch_stream(channel.reader, 1)), 3);
}

// Each kind of reader, asked for by argument, on shared memory: a keeping
// one and one live from the oldest get every stream held; one live from
// the newest only those sent after it opened. A name that names its kind
// still works; a kind given twice or unknown is refused, and nothing opens.
TEST(CFace, EachKindOfReaderTakesFromItsPlace) {
  ScratchDir dir;
  const std::string address = dir.file("channel");
  telvane_sender sender = 0;
  ASSERT_EQ(telvane_open_sender(address.c_str(), nullptr, nullptr, 0, &sender), TELVANE_OK)
      << last_error();
  for (std::int32_t id = 1; id <= 3; ++id) {
    ASSERT_EQ(telvane_send(sender, id, "t", 0, kTen, 10, 0), TELVANE_OK) << last_error();
  }
  struct Case {
    const char* name;
    std::int32_t kind;
    std::int32_t first;  // the first stream it takes
  };
  const Case cases[] = {
      {"recorder", TELVANE_KEEPING, 1},          {"display", TELVANE_LIVE_FROM_OLDEST, 1},
      {"latest", TELVANE_LIVE_FROM_NEWEST, 4},   {nullptr, TELVANE_LIVE_FROM_NEWEST, 4},
      {"named?live=newest", TELVANE_KEEPING, 4},
  };
  std::vector<telvane_reader> readers;
  for (const Case& c : cases) {
    telvane_reader reader = 0;
    ASSERT_EQ(
        telvane_open_reader_of_kind(address.c_str(), c.name, c.kind, nullptr, nullptr, 0, &reader),
        TELVANE_OK)
        << last_error();
    readers.push_back(reader);
  }
  ASSERT_EQ(telvane_send(sender, 4, "t", 0, kTen, 10, 0), TELVANE_OK);
  for (std::size_t i = 0; i < readers.size(); ++i) {
    SCOPED_TRACE(cases[i].name == nullptr ? "(unnamed)" : cases[i].name);
    for (std::int32_t id = cases[i].first; id <= 4; ++id) {
      const telvane_stream* stream = nullptr;
      ASSERT_EQ(telvane_take_view(readers[i], 0, &stream), TELVANE_OK) << last_error();
      EXPECT_EQ(telvane_stream_id(stream), id);
    }
    const telvane_stream* none = nullptr;
    EXPECT_EQ(telvane_take_view(readers[i], 0, &none), TELVANE_TIMED_OUT);
    EXPECT_EQ(telvane_close_reader(readers[i]), TELVANE_OK);
  }
  const Case refused[] = {
      {"display?live", TELVANE_LIVE_FROM_OLDEST, 0},
      {"display", 3, 0},
      {"display", -1, 0},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(std::string{c.name} + " as kind " + std::to_string(c.kind));
    telvane_reader reader = 1;
    EXPECT_EQ(
        telvane_open_reader_of_kind(address.c_str(), c.name, c.kind, nullptr, nullptr, 0, &reader),
        TELVANE_BAD_ARGUMENT);
    EXPECT_EQ(reader, 0U);
    EXPECT_NE(last_error().find("kind"), std::string::npos) << last_error();
  }
  EXPECT_EQ(telvane_close_sender(sender, 0, nullptr), TELVANE_OK);
}

// A full channel with time-out 0 says FULL at once and sends nothing; a
// time-out that passes says the same after it.
TEST(CFace, AFullChannelSaysFullAndSendsNothing) {
  Channel channel;
  const int sent = channel.fill();
  ASSERT_GT(sent, 0);
  EXPECT_EQ(channel.send(-1, 0), TELVANE_FULL);
  EXPECT_NE(last_error().find("no room"), std::string::npos) << last_error();
  const auto start = Clock::now();
  EXPECT_EQ(channel.send(-1, 50), TELVANE_FULL);
  EXPECT_GE(Clock::now() - start, 50ms);
  for (int i = 0; i < sent; ++i) ASSERT_EQ(channel.take_id(), i);
  const telvane_stream* stream = nullptr;
  EXPECT_EQ(telvane_take_view(channel.reader, 20, &stream), TELVANE_TIMED_OUT)
      << "a stream refused as full was sent";
}

// A handle closed, of the other kind, made up, or in use by another call is
// refused with a status, never followed into freed memory.
TEST(CFace, HandlesAfterCloseOrInUseAreRefused) {
  Channel channel;
  const telvane_reader closed = channel.reader;
  ASSERT_EQ(telvane_close_reader(closed), TELVANE_OK);
  // The slot taken again by a new reader does not make the old handle good.
  ASSERT_EQ(
      telvane_open_reader(channel.address.c_str(), nullptr, nullptr, nullptr, 0, &channel.reader),
      TELVANE_OK);
  ASSERT_EQ(channel.send(1), TELVANE_OK);
  const telvane_stream* stream = nullptr;
  const std::pair<const char*, std::function<telvane_status()>> refused[] = {
      {"take after close", [&] { return telvane_take_view(closed, 0, &stream); }},
      {"close after close", [&] { return telvane_close_reader(closed); }},
      {"interrupt after close", [&] { return telvane_interrupt(closed); }},
      {"a reader as a sender", [&] { return telvane_send(channel.reader, 1, "t", 0, kTen, 1, 0); }},
      {"a sender as a reader", [&] { return telvane_take_view(channel.sender, 0, &stream); }},
      {"no handle", [&] { return telvane_close_sender(0, 0, nullptr); }},
      {"a made-up handle", [&] { return telvane_close_sender(0xdeadbeef12345ULL, 0, nullptr); }},
  };
  for (const auto& [what, call] : refused) {
    SCOPED_TRACE(what);
    EXPECT_EQ(call(), TELVANE_BAD_HANDLE);
    EXPECT_NE(last_error().find("the handle"), std::string::npos) << last_error();
  }
  EXPECT_EQ(channel.take_id(), 1) << "the new reader took what the old one left";

  // A second thread's call while one waits: refused, and the wait goes on.
  std::atomic<telvane_status> waited{TELVANE_OK};
  std::thread waiting([&] {
    const telvane_stream* none = nullptr;
    waited = telvane_take_view(channel.reader, kLongWait, &none);
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(telvane_take_view(channel.reader, 0, &stream), TELVANE_BUSY);
  EXPECT_EQ(telvane_close_reader(channel.reader), TELVANE_BUSY);
  ASSERT_EQ(channel.send(2), TELVANE_OK);
  waiting.join();
  EXPECT_EQ(waited.load(), TELVANE_OK);
}

// A call that waits on a handle holds it against a second call from
// another thread, whichever thread made the calls on it before: the one
// that waits (whose calls then take the handle without an exchange) or the
// one that comes second (which is then pushed out of that standing).
TEST(CFace, ASecondThreadsCallIsRefusedWhicheverThreadCalledBefore) {
  struct Case {
    const char* what;
    bool waiter_called_before;
  };
  for (const Case& c :
       {Case{"the waiter called before", true}, Case{"the second thread called before", false}}) {
    SCOPED_TRACE(c.what);
    Channel channel;
    const telvane_stream* stream = nullptr;
    std::atomic<int> step{0};
    std::atomic<telvane_status> waited{TELVANE_FAILED};
    std::thread waiter([&] {
      const telvane_stream* none = nullptr;
      if (c.waiter_called_before) {
        for (int i = 0; i < 3; ++i)
          EXPECT_EQ(telvane_take_view(channel.reader, 0, &none), TELVANE_TIMED_OUT);
      } else {
        for (int i = 0; i < 500 && step.load() == 0; ++i) std::this_thread::sleep_for(1ms);
      }
      step = 2;
      waited = telvane_take_view(channel.reader, kLongWait, &none);
    });
    if (!c.waiter_called_before) {
      for (int i = 0; i < 3; ++i)
        EXPECT_EQ(telvane_take_view(channel.reader, 0, &stream), TELVANE_TIMED_OUT);
      step = 1;
    }
    for (int i = 0; i < 500 && step.load() != 2; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(telvane_take_view(channel.reader, 0, &stream), TELVANE_BUSY);
    EXPECT_EQ(telvane_take_view(channel.reader, 0, &stream), TELVANE_BUSY);
    EXPECT_EQ(telvane_close_reader(channel.reader), TELVANE_BUSY);
    ASSERT_EQ(channel.send(7), TELVANE_OK);
    waiter.join();
    EXPECT_EQ(waited.load(), TELVANE_OK);
    EXPECT_EQ(channel.send(8), TELVANE_OK);
    EXPECT_EQ(channel.take_id(), 8) << "the handle serves this thread again";
  }
}

// A log callback that calls on the handle whose call it was called from is
// refused, on the thread that holds the handle.
TEST(CFace, ACallFromTheLogCallbackOnItsOwnHandleIsRefused) {
  Channel channel;
  channel.fill();
  struct Seen {
    telvane_sender sender;
    std::vector<telvane_status> statuses;
  } seen{channel.sender, {}};
  telvane_set_log(
      [](void* context, const char* /*line*/) {
        auto* into = static_cast<Seen*>(context);
        into->statuses.push_back(telvane_send(into->sender, 99, "x", 0, kTen, 1, 0));
      },
      &seen);
  // Calls before this one make the thread's calls take the handle without
  // an exchange; the one that waits logs that it waits.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(channel.send(-1, 0), TELVANE_FULL);
  EXPECT_EQ(channel.send(-1, 30), TELVANE_FULL);
  telvane_set_log(nullptr, nullptr);
  ASSERT_FALSE(seen.statuses.empty());
  for (const telvane_status status : seen.statuses) EXPECT_EQ(status, TELVANE_BUSY);
}

// Two threads that send on one handle at once: each send is either sent
// whole, once, in that thread's order, or refused as busy; none is lost,
// doubled or torn.
TEST(CFace, TwoThreadsSendingOnOneHandleCorruptNothing) {
  Channel channel;
  constexpr int kEach = 20000;
  int sent[2] = {};
  std::atomic<int> ready{0};
  const auto send_all = [&](int thread) {
    // Both start together, so that their sends overlap.
    ready.fetch_add(1);
    for (int i = 0; i < 100000000 && ready.load() < 2; ++i) std::this_thread::yield();
    for (int i = 0; i < kEach; ++i) {
      const telvane_status status = channel.send(thread * kEach + i, 0);
      if (status == TELVANE_OK) {
        ++sent[thread];
      } else {
        ASSERT_EQ(status, TELVANE_BUSY) << last_error();
      }
    }
  };
  std::thread first(send_all, 0);
  send_all(1);
  first.join();
  std::int32_t last[2] = {-1, -1};
  int taken[2] = {};
  for (int i = 0; i < sent[0] + sent[1]; ++i) {
    const telvane_stream* stream = nullptr;
    ASSERT_EQ(telvane_take_view(channel.reader, 0, &stream), TELVANE_OK) << last_error();
    const std::int32_t id = telvane_stream_id(stream);
    const int thread = id / kEach;
    ASSERT_TRUE(thread == 0 || thread == 1) << id;
    EXPECT_GT(id, last[thread]);
    last[thread] = id;
    ++taken[thread];
    ASSERT_EQ(telvane_stream_count(stream), 10);
    EXPECT_EQ(
        std::vector<double>(telvane_stream_values(stream), telvane_stream_values(stream) + 10),
        std::vector<double>(kTen, kTen + 10));
    EXPECT_STREQ(telvane_stream_text(stream), "today");
  }
  EXPECT_EQ(taken[0], sent[0]);
  EXPECT_EQ(taken[1], sent[1]);
  const telvane_stream* none = nullptr;
  EXPECT_EQ(telvane_take_view(channel.reader, 0, &none), TELVANE_TIMED_OUT);
}

// An interrupt ends the wait of a send and of a take at once, from another
// thread, and sends or takes nothing; one made while nothing waits ends the
// next wait, and only that one.
TEST(CFace, AnInterruptEndsAWaitFromAnotherThread) {
  Channel full;
  const int sent = full.fill();
  Channel empty;
  const telvane_stream* stream = nullptr;
  struct Case {
    const char* what;
    std::function<telvane_status()> wait;
    std::uint64_t handle;
  };
  const Case cases[] = {
      {"a send on a full channel", [&] { return full.send(-1, kLongWait); }, full.sender},
      {"a take on an empty channel",
       [&] { return telvane_take_view(empty.reader, kLongWait, &stream); }, empty.reader},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::thread interrupter([&] {
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(telvane_interrupt(c.handle), TELVANE_OK);
    });
    const auto start = Clock::now();
    EXPECT_EQ(c.wait(), TELVANE_INTERRUPTED);
    EXPECT_LT(Clock::now() - start, 2s);
    interrupter.join();
    EXPECT_NE(last_error().find("interrupted"), std::string::npos) << last_error();
  }
  for (int i = 0; i < sent; ++i) ASSERT_EQ(full.take_id(), i) << "an interrupted send sent";
  EXPECT_EQ(telvane_take_view(full.reader, 0, &stream), TELVANE_TIMED_OUT);
  ASSERT_EQ(telvane_interrupt(empty.reader), TELVANE_OK);
  EXPECT_EQ(telvane_take_view(empty.reader, kLongWait, &stream), TELVANE_INTERRUPTED);
  ASSERT_EQ(empty.send(9), TELVANE_OK);
  EXPECT_EQ(empty.take_id(), 9);
}

long voluntary_switches_of_this_thread() {
  rusage usage{};
  EXPECT_EQ(::getrusage(RUSAGE_THREAD, &usage), 0);
  return usage.ru_nvcsw;
}

// A take asleep on an empty shared-memory channel is woken by the
// interrupt itself: it neither wakes now and then to look for one (a
// handful of sleeps over the wait, where looking every 10 ms would take
// twenty) nor sleeps on to its next look a second after it began.
TEST(CFace, AnInterruptWakesASleepingTakeAtOnce) {
  Channel channel;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::thread interrupter([&] {
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(telvane_interrupt(channel.reader), TELVANE_OK);
    });
    const telvane_stream* stream = nullptr;
    const long switches_before = voluntary_switches_of_this_thread();
    const auto start = Clock::now();
    EXPECT_EQ(telvane_take_view(channel.reader, kLongWait, &stream), TELVANE_INTERRUPTED);
    const auto waited = Clock::now() - start;
    const long switches = voluntary_switches_of_this_thread() - switches_before;
    interrupter.join();
    EXPECT_LT(switches, 10);
    EXPECT_GE(waited, 150ms);
    EXPECT_LT(waited, 800ms) << "the wait ran on past its interrupt to its next look";
    ASSERT_EQ(channel.send(round), TELVANE_OK);
    EXPECT_EQ(channel.take_id(), round) << "the interrupt ended one wait only";
  }
}

std::atomic<telvane_reader> signalled_reader{0};

extern "C" void interrupt_on_signal(int) { telvane_interrupt(signalled_reader.load()); }

// A signal handler may interrupt the wait of the thread it runs on.
TEST(CFace, ASignalHandlerInterruptsAWait) {
  Channel channel;
  signalled_reader = channel.reader;
  struct sigaction action {};
  struct sigaction before {};
  action.sa_handler = interrupt_on_signal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &before), 0);
  const pthread_t waiting = ::pthread_self();
  std::thread signaller([&] {
    std::this_thread::sleep_for(100ms);
    ::pthread_kill(waiting, SIGUSR1);
  });
  const telvane_stream* stream = nullptr;
  const auto start = Clock::now();
  EXPECT_EQ(telvane_take_view(channel.reader, kLongWait, &stream), TELVANE_INTERRUPTED);
  EXPECT_LT(Clock::now() - start, 2s);
  signaller.join();
  ::sigaction(SIGUSR1, &before, nullptr);
}

// Cuts the channel file at path to no bytes, as a careless user or another
// program may while it is mapped.
void truncate_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, 0), 0);
  ::close(fd);
}

off_t file_size(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  return status.st_size;
}

std::string truncated_line(const std::string& path) {
  return "telvane: channel " + path + ": its file was truncated while mapped; stopping";
}

// A channel file truncated under open handles: every call that meets it,
// and every later one on the handle, returns TELVANE_GONE with the line the
// programs end with; nothing read from the emptied memory is handed out,
// no send is said to be sent, nothing reaches the file any more, and the
// process goes on. The streams sent and taken before vary, so that the
// truncation is met at each point of a send and of a take: before the
// record is touched, and inside its copy.
TEST(CFace, ATruncatedChannelFileIsGoneAndTheProcessGoesOn) {
  for (int sent_before = 1; sent_before <= 20; ++sent_before) {
    SCOPED_TRACE("streams sent before: " + std::to_string(sent_before));
    Channel channel;
    for (int id = 0; id < sent_before; ++id) ASSERT_EQ(channel.send(id), TELVANE_OK);
    // The reader now knows of every stream sent; the next take reads one.
    ASSERT_EQ(channel.take_id(), 0);
    truncate_file(channel.address);
    const telvane_stream* stream = nullptr;
    const std::pair<const char*, std::function<telvane_status()>> calls[] = {
        {"send", [&] { return channel.send(100, 0); }},
        {"send again", [&] { return channel.send(101, kLongWait); }},
        {"take", [&] { return telvane_take_view(channel.reader, 0, &stream); }},
        {"take again", [&] { return telvane_take_view(channel.reader, kLongWait, &stream); }},
    };
    for (const auto& [what, call] : calls) {
      SCOPED_TRACE(what);
      EXPECT_EQ(call(), TELVANE_GONE);
      EXPECT_EQ(last_error(), truncated_line(channel.address));
    }
    EXPECT_EQ(telvane_close_sender(channel.sender, 0, nullptr), TELVANE_OK) << last_error();
    EXPECT_EQ(telvane_close_reader(channel.reader), TELVANE_OK) << last_error();
    channel.sender = 0;
    channel.reader = 0;
    EXPECT_EQ(file_size(channel.address), 0) << "a write after the truncation reached the file";
  }
}

// A reader asleep on an empty channel wakes to the truncation of its file.
TEST(CFace, AReaderAsleepOnATruncatedChannelFileIsToldItIsGone) {
  Channel channel;
  std::atomic<telvane_status> waited{TELVANE_OK};
  std::string line;
  std::thread waiting([&] {
    const telvane_stream* stream = nullptr;
    waited = telvane_take_view(channel.reader, kLongWait, &stream);
    line = last_error();
  });
  std::this_thread::sleep_for(100ms);
  const auto start = Clock::now();
  truncate_file(channel.address);
  waiting.join();
  EXPECT_EQ(waited.load(), TELVANE_GONE);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(line, truncated_line(channel.address));
  EXPECT_EQ(channel.send(1), TELVANE_GONE);
}

std::atomic<int> host_bus_faults{0};

extern "C" void count_bus_fault(int) { host_bus_faults.fetch_add(1); }

// The library's SIGBUS handler is there only while a handle is open, and
// hands a SIGBUS that is not its own to the host's handler.
TEST(CFace, SigbusIsTheHostsButForOpenChannels) {
  struct sigaction host {};
  struct sigaction before {};
  host.sa_handler = count_bus_fault;
  sigemptyset(&host.sa_mask);
  ASSERT_EQ(::sigaction(SIGBUS, &host, &before), 0);
  const auto current_handler = [] {
    struct sigaction now {};
    ::sigaction(SIGBUS, nullptr, &now);
    return (now.sa_flags & SA_SIGINFO) != 0 ? reinterpret_cast<void*>(now.sa_sigaction)
                                            : reinterpret_cast<void*>(now.sa_handler);
  };
  {
    Channel channel;
    EXPECT_NE(current_handler(), reinterpret_cast<void*>(count_bus_fault));
    ::raise(SIGBUS);
    EXPECT_EQ(host_bus_faults.load(), 1) << "a SIGBUS not in a channel missed the host";
    ASSERT_EQ(channel.send(1), TELVANE_OK);
    EXPECT_EQ(channel.take_id(), 1);
  }
  EXPECT_EQ(current_handler(), reinterpret_cast<void*>(count_bus_fault))
      << "the host's handler is not back once every handle is closed";
  ::sigaction(SIGBUS, &before, nullptr);
}

// A host whose handler, put in place over the library's, hands on to it.
struct sigaction library_bus_handler {};
std::atomic<int> chaining_host_calls{0};
std::atomic<bool> first_host_ran{false};

extern "C" void first_host(int) { first_host_ran.store(true); }

extern "C" void chaining_host(int signal, siginfo_t* info, void* context) {
  if (chaining_host_calls.fetch_add(1) > 0) ::_exit(3);  // came round again: a loop
  library_bus_handler.sa_sigaction(signal, info, context);
}

// In a child: the host chains to the library's handler, every handle
// closes, one opens again, and a SIGBUS of the host's own must go once
// round the chain to the handler that was there first.
[[noreturn]] void foreign_sigbus_after_the_host_chained() {
  struct sigaction first {};
  first.sa_handler = first_host;
  sigemptyset(&first.sa_mask);
  ::sigaction(SIGBUS, &first, nullptr);
  {
    const Channel channel;
    struct sigaction host {};
    host.sa_sigaction = chaining_host;
    host.sa_flags = SA_SIGINFO;
    sigemptyset(&host.sa_mask);
    ::sigaction(SIGBUS, &host, &library_bus_handler);
    if ((library_bus_handler.sa_flags & SA_SIGINFO) == 0) ::_exit(5);
  }
  {
    const Channel again;
    ::raise(SIGBUS);
  }
  ::_exit(first_host_ran.load() && chaining_host_calls.load() == 1 ? 0 : 4);
}

TEST(CFace, AHostHandlerThatChainsToTheLibrarysIsNotMadeALoop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(foreign_sigbus_after_the_host_chained(), ::testing::ExitedWithCode(0), "")
      << "3: the SIGBUS went round the chain again; 4: it missed the first handler";
}

// Lines for people go to the host's callback, and nowhere without one.
TEST(CFace, LinesGoToTheLogCallbackOnly) {
  std::vector<std::string> lines;
  telvane_set_log(
      [](void* context, const char* line) {
        static_cast<std::vector<std::string>*>(context)->emplace_back(line);
      },
      &lines);
  ::testing::internal::CaptureStderr();
  {
    Channel channel;
    channel.fill();
    EXPECT_EQ(channel.send(-1, 30), TELVANE_FULL);
  }
  telvane_set_log(nullptr, nullptr);
  {
    Channel channel;
    channel.fill();
    EXPECT_EQ(channel.send(-1, 30), TELVANE_FULL);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find("full"), std::string::npos) << lines[0];
}

#if defined(TELVANE_TEST_NATS)

// With no server, a network reader's opening ends at its time or at an
// interrupt, with a status; a sender's opening goes on into its outbox.
TEST(CFaceNetwork, OpeningWithoutAServerEndsAtItsTimeOrInterrupt) {
  NatsServer gone;
  const std::string address = gone.address("nobody");
  gone.kill();
  ScratchDir dir;
  telvane_reader reader = 0;
  auto start = Clock::now();
  EXPECT_EQ(
      telvane_open_reader(address.c_str(), nullptr, dir.path().c_str(), nullptr, 300, &reader),
      TELVANE_TIMED_OUT);
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_NE(last_error().find("not opened within 300 ms; it was waiting: no server can be reached"),
            std::string::npos)
      << last_error();
  EXPECT_EQ(reader, 0U);

  std::atomic<telvane_reader> opening{0};
  std::thread interrupter([&] {
    for (int i = 0; i < 500 && opening.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    telvane_interrupt(opening.load());
  });
  start = Clock::now();
  telvane_reader handle = 0;
  // The handle is written before the wait; the interrupter reads it here.
  std::thread open([&] {
    EXPECT_EQ(telvane_open_reader(address.c_str(), nullptr, dir.path().c_str(), nullptr, kLongWait,
                                  &handle),
              TELVANE_INTERRUPTED);
  });
  const std::atomic_ref<telvane_reader> written{handle};
  for (int i = 0; i < 500 && written.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  opening = written.load();
  open.join();
  interrupter.join();
  EXPECT_LT(Clock::now() - start, 5s);

  telvane_sender sender = 0;
  ASSERT_EQ(telvane_open_sender(address.c_str(), dir.path().c_str(), nullptr, 1000, &sender),
            TELVANE_OK)
      << last_error();
  ASSERT_EQ(telvane_send(sender, 1, "t", 0, kTen, 10, 0), TELVANE_OK);
  std::int64_t left = -1;
  EXPECT_EQ(telvane_close_sender(sender, 100, &left), TELVANE_OK) << last_error();
  EXPECT_EQ(left, 1) << "the stream stays in the outbox for the next sender";
}

// A live reader whose server went away, waiting without end to connect
// again, ends at an interrupt, within the time the face promises on the
// network (with room for a loaded machine).
TEST(CFaceNetwork, ALiveReaderWaitingForItsLostServerEndsAtAnInterrupt) {
  NatsServer server;
  const std::string address = server.address("lost");
  telvane_reader reader = 0;
  ASSERT_EQ(telvane_open_reader_of_kind(address.c_str(), nullptr, TELVANE_LIVE_FROM_OLDEST, nullptr,
                                        nullptr, 5000, &reader),
            TELVANE_OK)
      << last_error();
  server.kill();
  std::atomic<Clock::time_point> interrupted{Clock::time_point::max()};
  std::thread interrupter([&] {
    // Long enough that the reader has found its server gone and waits.
    std::this_thread::sleep_for(1500ms);
    interrupted = Clock::now();
    EXPECT_EQ(telvane_interrupt(reader), TELVANE_OK);
  });
  int32_t id = 0;
  EXPECT_EQ(telvane_take(reader, -1, &id, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr),
            TELVANE_INTERRUPTED)
      << last_error();
  const auto ended = Clock::now();
  interrupter.join();
  EXPECT_LT(ended - interrupted.load(), 500ms);
  EXPECT_EQ(telvane_close_reader(reader), TELVANE_OK) << last_error();

  // One opening without end while its server is away ends at an interrupt
  // too.
  telvane_reader opening = 0;
  std::thread open([&] {
    EXPECT_EQ(telvane_open_reader_of_kind(address.c_str(), nullptr, TELVANE_LIVE_FROM_OLDEST,
                                          nullptr, nullptr, -1, &opening),
              TELVANE_INTERRUPTED)
        << last_error();
  });
  // The handle is written before the wait; read here once it is.
  const std::atomic_ref<telvane_reader> written{opening};
  for (int i = 0; i < 500 && written.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(500ms);
  const auto interrupting = Clock::now();
  EXPECT_EQ(telvane_interrupt(written.load()), TELVANE_OK);
  open.join();
  EXPECT_LT(Clock::now() - interrupting, 500ms);
}

// A network channel's streams carry the sender's time and the channel's
// sequence, as a shared-memory channel's do.
TEST(CFaceNetwork, StreamsCarryTheirTimeAndSequence) {
  NatsServer server;
  ScratchDir dir;
  const std::string address = server.address("stamped");
  const auto wall_now = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const std::int64_t start = wall_now();
  telvane_reader reader = 0;
  telvane_sender sender = 0;
  ASSERT_EQ(telvane_open_reader(address.c_str(), "", dir.path().c_str(), nullptr, 10000, &reader),
            TELVANE_OK)
      << last_error();
  ASSERT_EQ(telvane_open_sender(address.c_str(), dir.path().c_str(), nullptr, 10000, &sender),
            TELVANE_OK)
      << last_error();
  for (int id = 1; id <= 2; ++id) {
    ASSERT_EQ(telvane_send(sender, id, "t", 0, kTen, 10, 10000), TELVANE_OK) << last_error();
  }
  std::int64_t before = start;
  for (std::uint64_t expected = 1; expected <= 2; ++expected) {
    const telvane_stream* stream = nullptr;
    ASSERT_EQ(telvane_take_view(reader, 10000, &stream), TELVANE_OK) << last_error();
    std::int64_t time = 0;
    std::uint64_t sequence = 0;
    EXPECT_EQ(telvane_stream_stamp(stream, &time, &sequence), TELVANE_OK);
    EXPECT_EQ(sequence, expected);
    EXPECT_GE(time, before);
    EXPECT_LE(time, wall_now());
    before = time;
  }
  // A stream of an earlier release's message would carry none, told so.
  EXPECT_STREQ(telvane_status_name(TELVANE_UNSTAMPED), "TELVANE_UNSTAMPED");
  EXPECT_EQ(telvane_close_sender(sender, 5000, nullptr), TELVANE_OK) << last_error();
  EXPECT_EQ(telvane_close_reader(reader), TELVANE_OK);
}

// A network reader's take ends within 100 ms of an interrupt.
TEST(CFaceNetwork, AnInterruptEndsANetworkTake) {
  NatsServer server;
  ScratchDir dir;
  const std::string address = server.address("interrupted");
  telvane_reader reader = 0;
  ASSERT_EQ(telvane_open_reader(address.c_str(), "", dir.path().c_str(), nullptr, 10000, &reader),
            TELVANE_OK)
      << last_error();
  std::atomic<Clock::time_point> interrupted_at{};
  std::thread interrupter([&] {
    std::this_thread::sleep_for(300ms);
    interrupted_at = Clock::now();
    telvane_interrupt(reader);
  });
  const telvane_stream* stream = nullptr;
  EXPECT_EQ(telvane_take_view(reader, kLongWait, &stream), TELVANE_INTERRUPTED);
  const auto late = Clock::now() - interrupted_at.load();
  interrupter.join();
  // Generous for a loaded machine; a wait that ignores the flag takes 1 s.
  EXPECT_LT(late, 500ms);
  EXPECT_EQ(telvane_close_reader(reader), TELVANE_OK);
}

#endif

}  // namespace
}  // namespace telvane::testing
