// Command lines in, messages out.
#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/mman.h>
#endif
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "command_reader.hpp"

namespace telvane {
namespace {

using namespace std::string_literals;

#ifdef _WIN32
// A temporary file, gone with its last descriptor, that reads back the
// given bytes.
int input_of(const std::string& bytes) {
  // _O_TEMPORARY removes the file when its last descriptor closes; the seek to 0 lets the reader
  // see the bytes from the first one.
  char folder[MAX_PATH] = {};
  char path[MAX_PATH] = {};
  EXPECT_NE(GetTempPathA(MAX_PATH, folder), 0U);
  EXPECT_NE(GetTempFileNameA(folder, "cmd", 0, path), 0U);
  const int fd = ::_open(path, _O_RDWR | _O_BINARY | _O_TEMPORARY);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::_write(fd, bytes.data(), static_cast<unsigned>(bytes.size())),
            static_cast<int>(bytes.size()));
  ::_lseek(fd, 0, SEEK_SET);
  return fd;
}

// The 64 KiB buffer holds every piece the typist writes, and _O_BINARY keeps carriage returns
// untranslated.
int make_pipe(int fds[2]) { return ::_pipe(fds, 1 << 16, _O_BINARY); }

// Reading the write end of a pipe fails.
int unreadable() {
  // Closing the read end and returning the write end gives a descriptor that cannot be read from.
  int fds[2];
  EXPECT_EQ(make_pipe(fds), 0);
  ::close(fds[0]);
  return fds[1];
}
#else
// A file descriptor that reads back the given bytes.
int input_of(const std::string& bytes) {
  // An anonymous in-memory file, written and then rewound, so reads return exactly the given bytes
  // and then end of input.
  const int fd = ::memfd_create("commands", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

int make_pipe(int fds[2]) { return ::pipe(fds); }

int unreadable() { return ::open("/", O_RDONLY | O_DIRECTORY); }  // read() fails with EISDIR
#endif

// Messages are the ones expected before end of input; warns means one warning line about an
// over-long line is expected on standard error.
struct CommandCase {
  const char* name;
  std::string input;
  std::vector<std::string> messages;  // before the end of input gives "Exit"
  bool warns;
  LineEnd line_end = LineEnd::lf;
};

void PrintTo(const CommandCase& c, std::ostream* out) { *out << c.name; }

class Commands : public ::testing::TestWithParam<CommandCase> {};

// After the expected messages, end of input must give "Exit", and go on giving it on further
// calls.
TEST_P(Commands, LinesInMessagesOut) {
  const CommandCase& c = GetParam();
  const int fd = input_of(c.input);
  CommandReader commands{fd, c.line_end};
  ::testing::internal::CaptureStderr();
  for (const std::string& expected : c.messages) EXPECT_EQ(commands.next(), expected);
  EXPECT_STREQ(commands.next(), "Exit") << "end of input";
  EXPECT_STREQ(commands.next(), "Exit") << "and it stays there";
  const std::string err = ::testing::internal::GetCapturedStderr();
  if (c.warns) {
    EXPECT_NE(err.find("telvane: standard input: a command line longer than 65536"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one warning line: " << err;
  } else {
    EXPECT_EQ(err, "");
  }
  ::close(fd);
}

// A line of exactly kMaxCommandBytes is the longest kept whole; anything longer is cut to this
// length with a warning.
const std::string kLimit(kMaxCommandBytes, 'x');

// The NUL case uses a std::string literal so the NUL stays in the input; the message stops there
// because next() returns a C string. In crlf_across_reads, 65535 'r' bytes and the CR make 65536
// bytes, so the LF comes in the following read.
INSTANTIATE_TEST_SUITE_P(
    Lines, Commands,
    ::testing::Values(
        CommandCase{"exit", "Exit\n", {"Exit"}, false},
        CommandCase{"exit_with_carriage_return", "Exit\r\n", {"Exit\r"}, false},
        CommandCase{"blanks_are_kept", " Send Stream 5 \n", {" Send Stream 5 "}, false},
        CommandCase{"empty_line", "\n\n", {"", ""}, false},
        CommandCase{"last_line_without_line_feed", "a\n\nb", {"a", "", "b"}, false},
        CommandCase{"no_input", "", {}, false},
        CommandCase{"nul_ends_a_message_early", "x\0y\nz\n"s, {"x", "z"}, false},
        CommandCase{"exactly_the_limit", kLimit + "\nnext\n", {kLimit, "next"}, false},
        CommandCase{"longer_line_is_cut", kLimit + "yyyy\nnext\n", {kLimit, "next"}, true},
        CommandCase{"very_long_line_is_cut",
                    std::string(1 << 20, 'q') + "\nnext\n",
                    {std::string(kMaxCommandBytes, 'q'), "next"},
                    true},
        // As a Windows console ends lines: CRLF is a line end, a lone CR is kept.
        CommandCase{"crlf_exit", "Exit\r\n", {"Exit"}, false, LineEnd::lf_or_crlf},
        CommandCase{"crlf_mixed_with_lf",
                    "Send Stream 1\r\nSend Stream 2\n\r\n",
                    {"Send Stream 1", "Send Stream 2", ""},
                    false,
                    LineEnd::lf_or_crlf},
        CommandCase{
            "crlf_lone_carriage_return_kept", "a\rb\r\r\n", {"a\rb\r"}, false, LineEnd::lf_or_crlf},
        CommandCase{"crlf_after_a_cut_line",
                    kLimit + "\r\nnext\r\n",
                    {kLimit, "next"},
                    false,
                    LineEnd::lf_or_crlf},
        CommandCase{"crlf_cut_line_keeps_its_limit",
                    kLimit + "yy\r\nnext\r\n",
                    {kLimit, "next"},
                    true,
                    LineEnd::lf_or_crlf},
        // The carriage return at the end of one read, its line feed in the next.
        CommandCase{"crlf_across_reads",
                    std::string(65535, 'r') + "\r\nnext\r\n",
                    {std::string(65535, 'r'), "next"},
                    false,
                    LineEnd::lf_or_crlf}),
    [](const auto& info) { return std::string{info.param.name}; });

// The pieces arrive 20 ms apart, so one line comes in several reads and must still be handed out
// as a single message.
TEST(CommandsFromAPipe, ALineThatArrivesInPiecesIsOneMessage) {
  int fds[2];
  ASSERT_EQ(make_pipe(fds), 0);
  std::thread typist([&] {
    for (const char* piece : {"Send Str", "eam 5", "\nEx", "it\n"}) {
      ASSERT_GT(
          ::write(fds[1], piece, static_cast<unsigned>(std::char_traits<char>::length(piece))), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds{20});
    }
    ::close(fds[1]);
  });
  CommandReader commands{fds[0]};
  EXPECT_STREQ(commands.next(), "Send Stream 5");
  EXPECT_STREQ(commands.next(), "Exit");
  // The typist is joined only after both messages are read, since its last step closes the write
  // end, which gives end of input.
  typist.join();
  ::close(fds[0]);
}

// A failing read is reported once on standard error, and the reader then hands out "Exit" just as
// at end of input.
TEST(CommandsFromAFaultyInput, AReadErrorIsToldAndEndsWithExit) {
  const int fd = unreadable();
  ASSERT_GE(fd, 0);
  CommandReader commands{fd};
  ::testing::internal::CaptureStderr();
  EXPECT_STREQ(commands.next(), "Exit");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("telvane: standard input: cannot read a command: ", 0), 0u) << err;
  ::close(fd);
}

}  // namespace
}  // namespace telvane
