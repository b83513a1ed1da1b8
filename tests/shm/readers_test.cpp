// Several readers of one channel file: names, the sender's notice, and
// files of the first layout.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "channel_error.hpp"
#include "codec.hpp"
#include "seam.hpp"
#include "shm/channel_file.hpp"
#include "shm/ends.hpp"
#include "shm/inspect.hpp"
#include "support/scratch_dir.hpp"
#include "support/streams.hpp"
#include "wall_clock.hpp"

namespace telvane::shm {
namespace {

using testing::same_stream;
using testing::sample_stream;
using testing::ScratchDir;

StreamView view_of(const Stream& stream) {
  return {stream.id, stream.text, stream.value, stream.data};
}

std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "(nothing thrown)";
}

TEST(ReaderNames, TheSettingIsCheckedLikeAChannelName) {
  const std::pair<std::string, bool> names[] = {
      {"", true},    {"recorder", true},    {"lab-2_b.x", true}, {std::string(32, 'n'), true},
      {".x", false}, {"with space", false}, {"a/b", false},
  };
  for (const auto& [name, valid] : names) {
    if (valid) {
      EXPECT_EQ(reader_name("ch", name), name);
    } else {
      const std::string setting = name;
      EXPECT_EQ(message_of([&] { reader_name("ch", setting); })
                    .rfind("telvane: channel ch: reader name \"" + name +
                               "\" in TELVANE_READER is not valid",
                           0),
                0u)
          << name;
    }
  }
  EXPECT_THROW(reader_name("ch", std::string(33, 'n')), std::runtime_error);
}

// A reader that takes nothing holds the sender back while another drains;
// the sender names it once, then it gets every stream.
TEST(ReaderPlaces, ASlowReaderHoldsTheSenderBackAndIsNamed) {
  ScratchDir dir;
  const std::string path = dir.file("ch");
  constexpr std::uint32_t kStreams = 200;
  Sink sink{path, 4096};
  Source fast{path, 4096, "fast"};
  Source recorder{path, 4096, "recorder"};
  ::testing::internal::CaptureStderr();
  std::thread sender([&] {
    for (std::uint32_t i = 0; i < kStreams; ++i) sink.write(view_of(sample_stream(i)));
  });
  // The fast reader takes what comes until nothing has come for a while.
  std::uint32_t got = 0;
  for (auto last = std::chrono::steady_clock::now();
       got < kStreams &&
       std::chrono::steady_clock::now() - last < std::chrono::milliseconds{300};) {
    if (const auto stream = fast.try_next()) {
      ASSERT_TRUE(same_stream(sample_stream(got++), *stream));
      last = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
  }
  EXPECT_LT(got, kStreams) << "the sender did not wait for the recorder";
  // Both take the rest, each bounding the sender in turn.
  std::thread rest([&] {
    for (; got < kStreams; ++got) {
      if (!same_stream(sample_stream(got), fast.next())) return;
    }
  });
  for (std::uint32_t i = 0; i < kStreams; ++i) {
    EXPECT_TRUE(same_stream(sample_stream(i), recorder.next())) << "stream " << i;
  }
  rest.join();
  EXPECT_EQ(got, kStreams);
  sender.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string notice =
      "telvane: channel " + path + ": is full; waiting for reader 'recorder' (";
  EXPECT_NE(err.find(notice), std::string::npos) << err;
  EXPECT_EQ(err.find(notice), err.rfind(notice)) << "once: " << err;
}

// A keeping reader that took streams and left holds the sender; the wait
// line and info name it as not attached, with when it last took a stream,
// and the line says how to drop it. One that never took any says so; one
// attached is not called stale.
const InfoLine& line_of(const ChannelInfo& info, std::string_view label) {
  for (const InfoLine& line : info.lines) {
    if (line.label == label) return line;
  }
  throw std::logic_error("no line " + std::string{label});
}

TEST(StaleReader, IsNamedWithWhenItLastTookAStream) {
  ScratchDir dir;
  const std::string path = dir.file("stale");
  const double ten[10] = {};
  Sink sink{path, 4096};
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  {
    Source recorder{path, 4096, "recroder"};
    sink.write({0, "today", 0.1, ten});
    sink.write({1, "today", 0.1, ten});
    before = wall_clock_ns();
    EXPECT_EQ(recorder.try_next()->id, 0);
    EXPECT_EQ(recorder.try_next()->id, 1);
    EXPECT_FALSE(recorder.try_next());  // caught up: the time is noted
    after = wall_clock_ns();
  }
  Source display{path, 4096, "display"};  // attached, and never the slowest
  ::testing::internal::CaptureStderr();
  int sent = 2;
  while (sink.write_for({sent, "today", 0.1, ten}, std::chrono::milliseconds{20})) {
    ASSERT_TRUE(display.try_next());
    ++sent;
  }
  const std::string err = ::testing::internal::GetCapturedStderr();

  const ChannelReport report = inspect_channel(path);
  ASSERT_EQ(report.readers.size(), 2u);
  const ReaderReport& stale = report.readers[0];
  EXPECT_EQ(stale.name, "recroder");
  EXPECT_LE(before - before % 1'000'000'000, stale.last_taken);
  EXPECT_LE(stale.last_taken, after);
  const std::string when = wall_time_shown(stale.last_taken, wall_clock_ns());
  EXPECT_EQ(err, "telvane: channel " + path + ": is full; waiting for reader 'recroder' (" +
                     std::to_string(sent - 2) + " streams behind), not attached, last took a " +
                     "stream at " + when + "; `telvane-channel remove-reader " + path +
                     " recroder` drops it\n");

  // Each behind in time from its oldest stream waiting to the newest: the
  // stale one by all it left, the other by the one in its hands, 0.
  ASSERT_NE(report.newest_time, kNoTime);
  EXPECT_EQ(report.readers[1].oldest_time, report.newest_time);
  char stale_lag[32];
  std::snprintf(stale_lag, sizeof stale_lag, "%.3f",
                static_cast<double>(report.newest_time - stale.oldest_time) / 1e9);
  const ChannelInfo info = transport_for(path).inspect(path);
  const InfoLine& readers = line_of(info, "readers");
  EXPECT_EQ(readers.text,
            "2 registered\n  reader 'recroder': not attached, last took a stream at " + when +
                ", 2 streams taken, " + std::to_string(sent - 2) + " behind (" + stale_lag +
                " s)\n  reader 'display': attached (pid " + std::to_string(::getpid()) + "), " +
                std::to_string(sent - 3) + " streams taken, 1 behind (0.000 s)");
  EXPECT_NE(
      readers.json.find("\"last_taken\": " + std::to_string(stale.last_taken / 1'000'000'000)),
      std::string::npos)
      << readers.json;
}

// A reader that is registered but never took a stream is told as such.
TEST(StaleReader, OneThatNeverTookAStreamIsToldSo) {
  ScratchDir dir;
  const std::string path = dir.file("never");
  ChannelFile::open(path, Role::reader, 4096, 0, "late");
  Source other{path, 4096, "other"};
  Sink sink{path, 4096};
  const double ten[10] = {};
  ::testing::internal::CaptureStderr();
  int sent = 0;
  while (sink.write_for({sent, "today", 0.1, ten}, std::chrono::milliseconds{20})) ++sent;
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("waiting for reader 'late' (" + std::to_string(sent) +
                     " streams behind), not attached, never took a stream; "),
            std::string::npos)
      << err;
  EXPECT_NE(line_of(transport_for(path).inspect(path), "readers")
                .text.find("reader 'late': not attached, never took a stream, 0 streams taken"),
            std::string::npos);
}

// --- files of the first layout ----------------------------------------------

constexpr std::uint64_t kCapacity = 4096;

// The bytes of a channel file of version 1: header, then the ring holding
// streams 0 to count-1, of which its reader released the first `released`.
std::string version1_file(std::uint32_t count, std::uint32_t released) {
  std::string file(layout::kHeaderBytes + kCapacity, '\0');
  const auto put = [&](std::size_t at, auto value) {
    std::memcpy(&file[at], &value, sizeof value);
  };
  put(0, layout::kMagic);
  put(8, std::uint32_t{1});
  put(12, static_cast<std::uint32_t>(layout::kHeaderBytes));
  put(16, kCapacity);
  put(32, std::uint64_t{0x1234});  // identity
  std::uint64_t at = 0;
  std::uint64_t read = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (i == released) read = at;
    const Stream stream = sample_stream(i);
    const std::size_t length = codec::record_length(stream.data.size(), stream.text.size());
    codec::encode(view_of(stream), reinterpret_cast<std::byte*>(&file[layout::kHeaderBytes + at]));
    at += layout::align_up(length);
  }
  if (released == count) read = at;
  put(64, at);     // write cursor, line 1
  put(128, read);  // the reader's cursor, line 2
  return file;
}

void write_file(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

off_t size_of(const std::string& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status.st_size;
}

// The streams a file of version 1 held are read once it is converted,
// whoever attaches first, and a conversion cut short after growing the file
// is done again.
TEST(Version1File, KeepsItsStreams) {
  struct Case {
    const char* name;
    bool grown;  // a conversion cut short left the table's room
    bool sender_first;
    const char* reader;
  };
  const Case cases[] = {
      {"the_default_reader_first", false, false, ""},
      {"the_sender_first", false, true, ""},
      {"a_named_reader_first", false, false, "recorder"},
      {"after_a_conversion_cut_short", true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir.file("old");
    std::string bytes = version1_file(20, 3);
    if (c.grown) bytes.resize(layout::file_bytes(kCapacity), '\x5a');
    write_file(path, bytes);
    EXPECT_EQ(inspect_channel(path).streams_waiting, 17u) << "read as it is";
    std::unique_ptr<Sink> sink;
    if (c.sender_first) sink = std::make_unique<Sink>(path, kCapacity);
    Source reader{path, kCapacity, c.reader};
    for (std::uint32_t i = 3; i < 20; ++i) {
      ASSERT_TRUE(same_stream(sample_stream(i), reader.next())) << "stream " << i;
    }
    EXPECT_FALSE(reader.try_next());
    EXPECT_EQ(size_of(path), static_cast<off_t>(layout::file_bytes(kCapacity)));
    // Its reader is the default reader, still waiting where it was.
    const ChannelReport report = inspect_channel(path);
    ASSERT_FALSE(report.readers.empty());
    EXPECT_EQ(report.readers[0].name, "");
    if (*c.reader != '\0') {
      EXPECT_EQ(report.readers[0].behind, 17u);
    }
  }
}

// While a program of the first layout holds the file, it is left as it is
// and refused with one line; once it is gone, it is converted.
TEST(Version1File, IsConvertedOnlyOnceNothingIsAttached) {
  ScratchDir dir;
  const std::string path = dir.file("old");
  const std::string bytes = version1_file(5, 0);
  write_file(path, bytes);
  {
    const int old_reader = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_TRUE(try_lock_byte(old_reader, kVersion1ReaderLockByte));
    EXPECT_EQ(message_of([&] {
                Source{path, kCapacity};
              }),
              "telvane: channel " + path +
                  ": has the layout of version 1 and a program of an earlier version is attached "
                  "to it; it gains the table of readers once nothing is attached");
    EXPECT_EQ(size_of(path), static_cast<off_t>(bytes.size()));
    ::close(old_reader);
  }
  Source reader{path, kCapacity};
  for (std::uint32_t i = 0; i < 5; ++i) ASSERT_TRUE(same_stream(sample_stream(i), reader.next()));
}

// --- files of the second layout ---------------------------------------------

// The bytes of a file of version 3 (plain stream records, numbered in the
// reserved word): 20 streams, its reader 'rec' having taken the first 3.
std::string version3_file(const std::string& path) {
  {
    auto file = ChannelFile::open(path, Role::sender, kCapacity);
    RingWriter plain{file->header().ring, file->table(), file->ring(), path, {}, nullptr, false,
                     Records::plain};
    Source rec{path, kCapacity, "rec"};
    for (std::uint32_t i = 0; i < 20; ++i) EXPECT_TRUE(plain.try_write(view_of(sample_stream(i))));
    for (std::uint32_t i = 0; i < 4; ++i) rec.next();  // the fourth stays in hand
  }
  // Without the description area, which version 3 did not have.
  std::string bytes(layout::version3_file_bytes(kCapacity), '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(::pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  const std::uint32_t version = 3;
  std::memcpy(&bytes[8], &version, sizeof version);
  return bytes;
}

// A file of version 2 (the table of keeping readers, no live table, streams
// not numbered): 20 streams, its reader 'rec' having taken the first 3.
std::string version2_file(const std::string& path) {
  std::string bytes = version3_file(path);
  bytes.resize(layout::version2_file_bytes(kCapacity));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(::pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  const auto put = [&](std::size_t at, auto value) {
    std::memcpy(&bytes[at], &value, sizeof value);
  };
  put(8, std::uint32_t{2});                        // version
  put(48, std::uint32_t{0});                       // keeps, padding then
  put(layout::kCacheLine + 8, std::uint64_t{0});   // written
  put(layout::kCacheLine + 16, std::uint64_t{0});  // reclaimed
  for (std::uint64_t at = 0; at < kCapacity;) {    // no numbers in the records
    std::uint32_t length = 0;
    std::memcpy(&length, &bytes[layout::kHeaderBytes + at], sizeof length);
    if (length == 0) break;
    put(layout::kHeaderBytes + at + codec::kReservedOffset, std::uint32_t{0});
    at += layout::align_up(length);
  }
  return bytes;
}

// A file of version 2 keeps its streams: converted in place once nothing
// is attached, its keeping reader goes on where it was, and a live reader
// gets the streams kept, numbered from the oldest. While a program of that
// release is attached, it is refused with one line and left as it is.
TEST(Version2File, IsConvertedInPlaceKeepingItsStreams) {
  ScratchDir dir;
  const std::string path = dir.file("old");
  const std::string bytes = version2_file(path);
  write_file(path, bytes);
  {
    const int old_reader = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_TRUE(
        try_lock_byte(old_reader, static_cast<off_t>(layout::place_lock_byte(kCapacity, 0))));
    EXPECT_EQ(message_of([&] { LiveSource(path, kCapacity, "", LiveRingReader::Start::oldest); }),
              "telvane: channel " + path +
                  ": has the layout of version 2 and a program of an earlier release is attached "
                  "to it; it gains the table of live readers once nothing is attached");
    EXPECT_EQ(size_of(path), static_cast<off_t>(bytes.size()));
    ::close(old_reader);
  }
  LiveSource live{path, kCapacity, "", LiveRingReader::Start::oldest};
  EXPECT_EQ(size_of(path), static_cast<off_t>(layout::file_bytes(kCapacity)));
  Source rec{path, kCapacity, "rec"};
  for (std::uint32_t i = 3; i < 20; ++i) {
    ASSERT_TRUE(same_stream(sample_stream(i), rec.next())) << "stream " << i;
    ASSERT_TRUE(same_stream(sample_stream(i), *live.try_next())) << "stream " << i;
  }
  EXPECT_FALSE(live.try_next());
  EXPECT_EQ(live.missed(), 0u);
}

// A file of version 3 keeps its streams and their count: once nothing of
// that release is attached, it takes stamped streams after its plain ones,
// and every reader gets one sequence without a gap across both, a time for
// the new ones only. While a program of that release is attached, it is
// refused with one line and left as it is.
TEST(Version3File, TakesStampedStreamsAfterItsPlainOnesWithoutAGap) {
  ScratchDir dir;
  const std::string path = dir.file("old");
  const std::string bytes = version3_file(path);
  write_file(path, bytes);
  for (const std::uint64_t held :
       {layout::live_lock_byte(kCapacity, 3), layout::place_lock_byte(kCapacity, 0)}) {
    const int old_reader = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_TRUE(try_lock_byte(old_reader, static_cast<off_t>(held)));
    EXPECT_EQ(message_of([&] {
                Sink{path, kCapacity};
              }),
              "telvane: channel " + path +
                  ": has the layout of version 3 and a program of an earlier release is attached "
                  "to it; its streams gain time and sequence once nothing is attached");
    ::close(old_reader);
    std::string now(bytes.size(), '\0');
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::pread(fd, now.data(), now.size(), 0), static_cast<ssize_t>(now.size()));
    ::close(fd);
    EXPECT_EQ(now, bytes) << "left as it was";
  }
  const std::int64_t before = stream_time_now();
  {
    Sink sink{path, kCapacity};
    for (std::uint32_t i = 20; i < 25; ++i) sink.write(view_of(sample_stream(i)));
  }
  EXPECT_EQ(size_of(path), static_cast<off_t>(layout::file_bytes(kCapacity)));
  Source rec{path, kCapacity, "rec"};
  for (std::uint32_t i = 3; i < 25; ++i) {
    ASSERT_TRUE(same_stream(sample_stream(i), rec.next())) << "stream " << i;
    EXPECT_EQ(rec.last_stamp().sequence, i + 1) << "stream " << i;
    if (i < 20) {
      EXPECT_EQ(rec.last_stamp().time, kNoTime) << "stream " << i;
    } else {
      EXPECT_GE(rec.last_stamp().time, before) << "stream " << i;
    }
  }
  EXPECT_FALSE(rec.try_next());
}

// A file of an earlier layout truncated by another program while an
// opening converts it: the opening fails with a line (gone, when the
// conversion met it), never ends the process, and the next opening of a
// sound file converts and reads it. The truncation comes after a delay
// that sweeps across the opening, so that some land inside each step of
// the conversion.
TEST(EarlierLayout, ATruncationDuringItsConversionFailsTheOpeningOnly) {
  ScratchDir dir;
  const std::string path = dir.file("old");
  const std::string version2 = version2_file(path);
  const std::string version1 = version1_file(20, 3);
  int gone = 0;
  for (int round = 0; round < 400; ++round) {
    write_file(path, round % 2 == 0 ? version2 : version1);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::thread truncator([fd, round] {
      std::this_thread::sleep_for(std::chrono::microseconds{round});
      EXPECT_EQ(::ftruncate(fd, 0), 0);
    });
    try {
      const Source reader{path, kCapacity, "rec"};
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string_view{error.what()}.substr(0, 9), "telvane: ") << error.what();
      const auto* channel_error = dynamic_cast<const ChannelError*>(&error);
      if (channel_error != nullptr && channel_error->failure() == Failure::gone) ++gone;
    }
    truncator.join();
    ::close(fd);
  }
  RecordProperty("conversions_met_by_truncation", gone);
  write_file(path, version2);
  Source rec{path, kCapacity, "rec"};
  for (std::uint32_t i = 3; i < 20; ++i) {
    ASSERT_TRUE(same_stream(sample_stream(i), rec.next())) << "stream " << i;
  }
}

}  // namespace
}  // namespace telvane::shm
