// The six functions as a caller outside the library sees them.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <telvane/telvane.hpp>

#include "codec.hpp"
#include "shm/layout.hpp"
#include "support/scratch_dir.hpp"

namespace {

using telvane::testing::ScratchDir;

// One sendStream call that must be refused: its arguments, a name for failure messages, and a
// fragment that the stderr line must contain to say why it was refused.
struct BadCall {
  const char* name;
  const char* text;
  const double* data;
  std::int32_t count;
  const char* cause;
};

// Both faces in one process, on one private channel, in the order a sender
// and a reader would use them.
TEST(Faces, SendAndReceiveThroughTheContract) {
  ScratchDir dir;
  // The faces find their channel through TELVANE_CHANNEL. Pointing it at a file in the scratch
  // directory keeps this test's channel private to it.
  ASSERT_EQ(::setenv("TELVANE_CHANNEL", dir.file("faces").c_str(), 1), 0);

  ::testing::internal::CaptureStderr();
  // A send before labviewInit must fail and must send nothing. The reader below proves this by
  // getting id -5 first.
  EXPECT_NE(sendStream(1, "today", 0.1, nullptr, 0), 0) << "before labviewInit";
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("call labviewInit first"),
            std::string::npos);

  ASSERT_EQ(labviewInit(), 0);
  // These values are easy to change by accident: signed zero, the infinities, a NaN given by its
  // bits, and the smallest subnormal. They are checked by bit pattern, not by ==.
  const double special[] = {-0.0, std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            std::bit_cast<double>(std::uint64_t{0x7ff4000000000abc}),
                            std::numeric_limits<double>::denorm_min()};
  ASSERT_EQ(
      sendStream(-5, "first", std::bit_cast<double>(std::uint64_t{0xfff8000000000001}), special, 5),
      0);

  const double ten[10] = {};
  // Every refused call uses id 9. If any of them reached the channel, the second getStream would
  // not get id 6.
  const BadCall bad_calls[] = {
      {"null text", nullptr, ten, 10, "text is null"},
      {"negative count", "x", ten, -1, "count is below 0 or above 65536"},
      {"count past the limit", "x", ten, 65537, "count is below 0 or above 65536"},
      {"null data", "x", nullptr, 10, "data is null with a positive count"},
  };
  for (const BadCall& call : bad_calls) {
    ::testing::internal::CaptureStderr();
    EXPECT_NE(sendStream(9, call.text, 0.0, call.data, call.count), 0) << call.name;
    const std::string err = ::testing::internal::GetCapturedStderr();
    // rfind at position 0 returns 0 only when the line begins with that prefix.
    EXPECT_EQ(err.rfind("telvane: sendStream: ", 0), 0u) << err;
    EXPECT_NE(err.find(call.cause), std::string::npos) << call.name << ": " << err;
  }
  // A text of 65537 bytes must be refused as too long, while an empty text with no values, sent
  // next, is accepted.
  const std::string long_text(65537, 't');
  ::testing::internal::CaptureStderr();
  EXPECT_NE(sendStream(9, long_text.c_str(), 0.0, ten, 10), 0);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("text is longer"), std::string::npos);
  EXPECT_EQ(sendStream(6, "", 0.0, nullptr, 0), 0) << "no values is a valid stream";
  EXPECT_EQ(labviewDestroy(), 0);
  ::testing::internal::CaptureStderr();
  // Once destroyed, the sender is no longer attached, so a second labviewDestroy fails. Its stderr
  // is captured only to keep it out of the test output.
  EXPECT_NE(labviewDestroy(), 0) << "no longer attached";
  ::testing::internal::GetCapturedStderr();

  // The reader attaches after the sender has detached. The two streams sent earlier must still be
  // in the channel for it to take.
  ASSERT_EQ(cppInit(), 0);
  const Stream first = getStream();
  EXPECT_EQ(first.id, -5);
  EXPECT_EQ(first.text, "first");
  // Bit patterns are compared because NaN never equals itself and -0.0 == 0.0 under ==.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(first.value), 0xfff8000000000001u);
  ASSERT_EQ(first.data.size(), 5u);
  for (std::size_t k = 0; k < 5; ++k) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(first.data[k]), std::bit_cast<std::uint64_t>(special[k]))
        << "value " << k;
  }
  const Stream second = getStream();  // the refused calls sent nothing
  EXPECT_EQ(second.id, 6);
  EXPECT_TRUE(second.data.empty());
  EXPECT_EQ(second.text, "");
}

// A TELVANE_CHANNEL value that cannot be attached, and the pattern the dying process's stderr must
// match.
struct InitFailure {
  const char* name;
  std::string channel;
  const char* cause;
};

// An initialiser that cannot reach its channel ends the process.
TEST(Faces, AnInitialiserThatCannotAttachEndsTheProcess) {
  // Each death test starts a fresh process, not a fork of one whose faces
  // may be attached already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScratchDir dir;
  // The link's target is an ordinary device. The expected cause is that the channel path is a
  // symbolic link.
  ASSERT_EQ(::symlink("/dev/null", dir.file("link").c_str()), 0);
  const InitFailure failures[] = {
      {"bad name", "no spaces", "telvane: channel name \"no spaces\""},
      {"symbolic link", dir.file("link"), "is a symbolic link"},
      {"missing directory", dir.file("none/ch"), "cannot open it: No such file"},
  };
  for (const InitFailure& failure : failures) {
    ASSERT_EQ(::setenv("TELVANE_CHANNEL", failure.channel.c_str(), 1), 0);
    // EXPECT_EXIT runs each initialiser in a process of its own, so one exit does not stop the
    // other cases. Each initialiser must exit with status 1.
    EXPECT_EXIT(labviewInit(), ::testing::ExitedWithCode(1), failure.cause) << failure.name;
    EXPECT_EXIT(cppInit(), ::testing::ExitedWithCode(1), failure.cause) << failure.name;
  }
}

// getStream cannot tell a fault by its result, and an exception would end
// the reader with an abort: it ends the process with one line instead.
TEST(Faces, AReaderThatCannotGoOnEndsWithOneLineAndStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScratchDir dir;
  const std::string path = dir.file("corrupt");
  ASSERT_EQ(::setenv("TELVANE_CHANNEL", path.c_str(), 1), 0);
  // The anchors ^ and $ demand exactly one line, with nothing else on stderr.
  EXPECT_EXIT(getStream(), ::testing::ExitedWithCode(1),
              "^telvane: getStream: the reader is not attached \\(call cppInit first\\)\n$");
  const double ten[10] = {};
  ASSERT_EQ(labviewInit(), 0);
  ASSERT_EQ(sendStream(1, "today", 0.1, ten, 10), 0);
  ASSERT_EQ(labviewDestroy(), 0);
  // The first record's type becomes one no sender writes.
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::uint32_t bad_type = 77;
  // This writes 77 over the first record's type field, which lies kTypeOffset bytes past the
  // header. All 4 bytes must be written.
  ASSERT_EQ(::pwrite(fd, &bad_type, sizeof bad_type,
                     telvane::shm::layout::kHeaderBytes + telvane::codec::kTypeOffset),
            4);
  ::close(fd);
  // In the child, cppInit attaches and the first getStream meets the altered record at cursor 0.
  EXPECT_EXIT(
      {
        cppInit();
        getStream();
      },
      ::testing::ExitedWithCode(1),
      "^telvane: channel .*: corrupt record at cursor 0: unknown record type 77\n$");
}

TEST(Faces, ASenderWhoseChannelFileIsRemovedEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScratchDir dir;
  const std::string path = dir.file("removed");
  ASSERT_EQ(::setenv("TELVANE_CHANNEL", path.c_str(), 1), 0);
  const double ten[10] = {};
  // The first send succeeds and the file is then unlinked. The second send, made 150 ms later,
  // must end the process with status 1.
  EXPECT_EXIT(
      {
        labviewInit();
        sendStream(1, "today", 0.1, ten, 10);
        ::unlink(path.c_str());
        ::usleep(150 * 1000);
        sendStream(2, "today", 0.1, ten, 10);
      },
      ::testing::ExitedWithCode(1), "its file was removed or replaced while attached");
}

}  // namespace
