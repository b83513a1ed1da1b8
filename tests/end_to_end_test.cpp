// Both programs and the library, on a private channel per test.
#include <bit>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <telvane/telvane.hpp>

#include "signal.hpp"
#include "support/process.hpp"
#include "support/scratch_dir.hpp"
#include "support/system.hpp"

namespace {

using namespace std::chrono_literals;
using telvane::testing::Running;
using telvane::testing::ScratchDir;

// The sender is given 300 lines in all. Every tenth line (i = 9, 19, …, 299) is not a command, so
// the last line before Exit is one too.
constexpr int kCommands = 300;

// Commands for streams 0, 7, 14, ... with every tenth one a non-matching
// command, and the ids they give.
std::string commands(std::vector<std::int32_t>& ids) {
  std::string input;
  for (int i = 0; i < kCommands; ++i) {
    // The id is i * 7 - 100, so i = 0 gives -100, i = 3 gives -79 and i = 298 gives 1986. A
    // non-matching line still pushes an id of 0, so ids keeps one entry per input line.
    const std::int32_t id = i % 10 == 9 ? 0 : i * 7 - 100;
    input += i % 10 == 9 ? "not a command\n" : "Send Stream " + std::to_string(id) + "\n";
    ids.push_back(id);
  }
  // Exit comes after all 300 lines, so it is the sender's final input.
  return input + "Exit\n";
}

// Each id gives two expected lines. The count is 1-based and written with no space, so ids {-100,
// -93} give "read stream with id: -100", "number of read streams1", "read stream with id: -93",
// "number of read streams2".
std::vector<std::string> pairs_for(const std::vector<std::int32_t>& ids) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    lines.push_back("read stream with id: " + std::to_string(ids[i]));
    lines.push_back("number of read streams" + std::to_string(i + 1));
  }
  return lines;
}

void expect_sender_ran(const telvane::testing::Outcome& sender) {
  EXPECT_EQ(sender.exit_status, 0);
  EXPECT_EQ(sender.err, "");
}

// The reader starts before the sender runs. It must print one pair per input line, including an
// id-0 pair for each non-matching line, in input order.
TEST(EndToEnd, TheReaderPrintsOnePairPerCommandInOrder) {
  ScratchDir dir;
  const telvane::testing::Environment channel{{"TELVANE_CHANNEL", dir.file("channel")}};
  Running reader{READER_PROGRAM, channel};
  std::vector<std::int32_t> ids;
  expect_sender_ran(telvane::testing::run({SENDER_PROGRAM}, channel, commands(ids)));
  EXPECT_EQ(reader.lines(2 * ids.size(), 20s), pairs_for(ids));
  // A 200 ms wait that yields no line shows the reader printed exactly 600 lines.
  EXPECT_EQ(reader.line(200ms), std::nullopt) << "nothing more than was sent";
}

// The reader attaches only after the sender has exited, so every stream must still be held in the
// channel file.
TEST(EndToEnd, AReaderStartedAfterTheSenderEndedGetsEveryStream) {
  ScratchDir dir;
  const telvane::testing::Environment channel{{"TELVANE_CHANNEL", dir.file("channel")}};
  std::vector<std::int32_t> ids;
  expect_sender_ran(telvane::testing::run({SENDER_PROGRAM}, channel, commands(ids)));
  Running reader{READER_PROGRAM, channel};
  EXPECT_EQ(reader.lines(2 * ids.size(), 20s), pairs_for(ids));
}

// A consumer of the library's own, in this process, checks what the
// reader program does not look at: the values, text and value of each.
TEST(EndToEnd, EachStreamCarriesTheGeneratorsValuesForItsId) {
  ScratchDir dir;
  // This process's own environment is set so that cppInit below opens the same channel the sender
  // writes.
  telvane::testing::set_environment("TELVANE_CHANNEL", dir.file("channel"));
  std::vector<std::int32_t> ids;
  std::string input = commands(ids);
  input.insert(0, "Send Stream 2147483640\nSend Stream -2147483648\n");
  // -2147483647 - 1 is how INT32_MIN is written, since the literal 2147483648 does not fit an int.
  // The two ids go in front in the same order as the two inserted lines.
  ids.insert(ids.begin(), {2147483640, -2147483647 - 1});
  expect_sender_ran(telvane::testing::run({SENDER_PROGRAM}, {}, input));
  ASSERT_EQ(cppInit(), 0);
  for (const std::int32_t id : ids) {
    const Stream stream = getStream();
    ASSERT_EQ(stream.id, id);
    EXPECT_EQ(stream.text, "today");
    // The comparison is on the bit pattern, so the value must match exactly, with no tolerance.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(stream.value), 0x3fb999999999999au);
    double expected[kSignalLength];
    fill_signal(expected, id);
    EXPECT_EQ(stream.data, std::vector<double>(std::begin(expected), std::end(expected)))
        << "id " << id;
  }
}

}  // namespace
