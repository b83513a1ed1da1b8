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
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codec.hpp"
#include "shm/channel_file.hpp"
#include "shm/ends.hpp"
#include "shm/inspect.hpp"
#include "support/scratch_dir.hpp"
#include "support/streams.hpp"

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

}  // namespace
}  // namespace telvane::shm
