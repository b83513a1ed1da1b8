// The channel file: two processes on one file, the files and records it
// must refuse, and a file removed under it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "shm/channel_file.hpp"
#include "shm/ends.hpp"
#include "support/scratch_dir.hpp"
#include "support/streams.hpp"

namespace telvane::shm {
namespace {

using testing::same_stream;
using testing::sample_stream;
using testing::ScratchDir;

// Turns a sample Stream into the view that Sink::write takes.
StreamView view_of(const Stream& stream) {
  return {stream.id, stream.text, stream.value, stream.data};
}

// A process whose channel file is removed or replaced under it must not go
// on with a file that nobody else can reach any more.
TEST(LostFile, AWaitingReaderAndASendingWriterNoticeIt) {
  // Runs twice: once with the file only unlinked, and once with a new channel file made at the
  // same path, whose handle is a temporary, so nothing stays attached to it.
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "removed");
    ScratchDir dir;
    const std::string path = dir.file("lost");
    Sink writer{path};
    Source reader{path};
    // One stream gets through first, so both ends are known to work before the file goes.
    writer.write({1, "before", 0.0, {}});
    EXPECT_EQ(reader.next().id, 1);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    if (replaced) ChannelFile::open(path, Role::sender);
    const std::string lost =
        "telvane: channel " + path + ": its file was removed or replaced while attached";
    try {
      // With the ring empty, next() would wait; it must throw the lost-file message instead.
      reader.next();
      ADD_FAILURE() << "the reader went on waiting";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), lost);
    }
    std::this_thread::sleep_for(
        std::chrono::milliseconds{150});  // past the sender's check interval
    try {
      writer.write({2, "after", 0.0, {}});
      ADD_FAILURE() << "the writer went on writing";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), lost);
    }
  }
}

// A reader that is attached and awake lets the sender read the clock for
// only one stream in kStreamsPerClockRead; once its check is due, the sender
// still stops within that many streams.
TEST(LostFile, ASenderWithAnAwakeReaderNoticesItWithinAFewStreams) {
  // Here the reader stays attached, so the sender reads the clock only once per
  // kStreamsPerClockRead streams.
  ScratchDir dir;
  const std::string path = dir.file("lost");
  Sink writer{path};
  Source reader{path};
  writer.write({1, "before", 0.0, {}});
  ASSERT_EQ(::unlink(path.c_str()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds{150});  // past the sender's check interval
  unsigned written = 0;
  try {
    // The loop allows kStreamsPerClockRead + 1 writes, so it can end without a throw, which counts
    // as a failure; when the throw comes, written holds the writes that succeeded.
    for (; written <= kStreamsPerClockRead; ++written) writer.write({2, "after", 0.0, {}});
    ADD_FAILURE() << "the writer went on writing";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(error.what(),
              "telvane: channel " + path + ": its file was removed or replaced while attached");
  }
  // The sender must stop before kStreamsPerClockRead further writes succeed.
  EXPECT_LT(written, kStreamsPerClockRead);
}

// --- two processes -------------------------------------------------------

constexpr std::uint32_t kCrossStreams = 2000;  // under 500 KB of records

// In the parent this returns the child's pid at once. The child writes every sample stream and
// ends with _exit, 0 on success or 1 after printing the error, so it never returns into the test
// or runs exit handlers.
pid_t fork_sender(const std::string& path, std::uint64_t capacity) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  try {
    Sink writer{path, capacity};
    for (std::uint32_t i = 0; i < kCrossStreams; ++i) writer.write(view_of(sample_stream(i)));
    ::_exit(0);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    ::_exit(1);
  }
}

// Gives the child's exit code, or -1 when it did not exit normally, for example when killed by a
// signal.
int wait_status(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A failed ASSERT returns from this helper only, so the caller still waits for the sender.
void expect_every_stream(Source& reader) {
  for (std::uint32_t i = 0; i < kCrossStreams; ++i) {
    ASSERT_TRUE(same_stream(sample_stream(i), reader.next())) << "stream " << i;
  }
}

enum class Order { reader_first, sender_first, reader_after_sender_exited };

// Lets gtest print an Order by name in failure output.
void PrintTo(Order order, std::ostream* out) {
  *out << (order == Order::reader_first   ? "reader_first"
           : order == Order::sender_first ? "sender_first"
                                          : "reader_after_sender_exited");
}

class TwoProcesses : public ::testing::TestWithParam<Order> {};

TEST_P(TwoProcesses, EveryStreamArrivesWholeAndInOrder) {
  ScratchDir dir;
  const std::string path = dir.file("cross");
  // A small ring makes the sender wait for the reader many times over.
  constexpr std::uint64_t kSmallRing = 4096;
  switch (GetParam()) {
    case Order::reader_first: {
      // The reader makes the channel here, so the sender's Sink opens a file that already exists.
      Source reader{path, kSmallRing};
      const pid_t sender = fork_sender(path, kSmallRing);
      expect_every_stream(reader);
      EXPECT_EQ(wait_status(sender), 0);
      break;
    }
    case Order::sender_first: {
      const pid_t sender = fork_sender(path, kSmallRing);
      // Gives the sender time to make the channel and fill the small ring, so it is already
      // waiting when the reader attaches.
      std::this_thread::sleep_for(std::chrono::milliseconds{100});
      Source reader{path, kSmallRing};
      expect_every_stream(reader);
      EXPECT_EQ(wait_status(sender), 0);
      break;
    }
    case Order::reader_after_sender_exited:
      // The default ring holds the whole run, so the sender ends unread.
      ASSERT_EQ(wait_status(fork_sender(path, layout::kDefaultCapacity)), 0);
      // No capacity is given, so the reader uses the file the sender left.
      Source reader{path};
      expect_every_stream(reader);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, TwoProcesses,
                         ::testing::Values(Order::reader_first, Order::sender_first,
                                           Order::reader_after_sender_exited));

// Two processes that open a new channel at the same instant: one makes it,
// the other finds it complete, and the stream gets through.
TEST(TwoProcessesRace, SimultaneousStartNeverSeesAHalfMadeChannel) {
  ScratchDir dir;
  // Each round uses a new path, so each round has to make a new channel.
  for (int round = 0; round < 30; ++round) {
    const std::string path = dir.file("race" + std::to_string(round));
    // The pipe is a start gate: each child blocks in read until every write end is closed, and the
    // parent closes its ends only after forking both children, so both are released together.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const auto start = [&](Role role) {
      // The second child is forked while the parent still holds both ends, and so it inherits
      // them.
      const pid_t pid = ::fork();
      if (pid != 0) return pid;
      ::close(go[1]);
      char byte;
      // Each child closes its own copy of the write end first; otherwise read would never see end
      // of file. read returns 0 at end of file; a byte or an error ends the child with 2.
      if (::read(go[0], &byte, 1) != 0) ::_exit(2);  // released when the pipe closes
      try {
        if (role == Role::sender) {
          // Both children ask for 4096 bytes, so whichever makes the channel, the other finds the
          // same capacity.
          Sink{path, 4096}.write({round, "race", 0.5, {}});
        } else {
          // The child exits 3 if the stream it gets is not this round's id and text.
          const Stream got = Source{path, 4096}.next();
          ::_exit(got.id == round && got.text == "race" ? 0 : 3);
        }
        ::_exit(0);
      } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        ::_exit(1);
      }
    };
    const pid_t sender = start(Role::sender);
    const pid_t reader = start(Role::reader);
    ::close(go[0]);
    ::close(go[1]);
    EXPECT_EQ(wait_status(sender), 0) << "round " << round;
    EXPECT_EQ(wait_status(reader), 0) << "round " << round;
  }
}

// --- refusals ------------------------------------------------------------

void write_at(const std::string& path, off_t offset, const void* bytes, std::size_t size) {
  // The file is opened without truncating, so only the bytes written here change.
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes, size, offset), static_cast<ssize_t>(size));
  ::close(fd);
}

template <class T>
void put_at(const std::string& path, off_t offset, T value) {
  // The value's bytes are written as they are in memory, in the host's byte order.
  write_at(path, offset, &value, sizeof value);
}

// A sound channel of 4096 bytes with one ten-value stream in it.
void make_channel_with_one_stream(const std::string& path) {
  // Ten values, all zero, in stream 7, make one record in a 4096-byte ring.
  const double values[10] = {};
  Sink{path, 4096}.write({7, "today", 0.1, values});
}

constexpr off_t kRecord = layout::kHeaderBytes;  // the first record's offset

// A sound channel with one stream, then one field overwritten.
template <class T>
std::function<void(const std::string&)> with_field(off_t offset, T value) {
  // Captures offset and value by copy, so the function stays usable after with_field returns.
  return [=](const std::string& path) {
    make_channel_with_one_stream(path);
    put_at<T>(path, offset, value);
  };
}

// Where a refusal must come: from opening the Source, or from its first next().
enum class Stage { open, read };

struct Refusal {
  const char* name;
  // Builds the file to be refused at the given path.
  std::function<void(const std::string& path)> prepare;
  Stage stage;
  // Text that must appear in the error message.
  const char* cause;
};

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class Refused : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refused, WithAClearErrorNamingTheChannel) {
  const Refusal& refusal = GetParam();
  ScratchDir dir;
  const std::string path = dir.file("hostile");
  refusal.prepare(path);
  std::string message;
  try {
    Source reader{path};
    // A refusal meant for opening fails the test if the Source opens.
    ASSERT_EQ(refusal.stage, Stage::read) << "opened a channel that should be refused";
    reader.next();
    FAIL() << "read a record that should be refused";
  } catch (const std::runtime_error& error) {
    message = error.what();
  }
  // Every refusal must start with the channel's prefix and path.
  EXPECT_EQ(message.rfind("telvane: channel " + path + ": ", 0), 0u) << message;
  EXPECT_NE(message.find(refusal.cause), std::string::npos) << message;
}

const Refusal kRefusals[] = {
    {"symbolic_link",
     [](const std::string& path) {
       // A sound channel sits at path.real; only its link at path is opened.
       make_channel_with_one_stream(path + ".real");
       ASSERT_EQ(::symlink((path + ".real").c_str(), path.c_str()), 0);
     },
     Stage::open, "symbolic link"},
    {"writable_by_group",
     [](const std::string& path) {
       make_channel_with_one_stream(path);
       // 0620 adds write permission for the group.
       ASSERT_EQ(::chmod(path.c_str(), 0620), 0);
     },
     Stage::open, "writable by group or others"},
    {"not_a_regular_file",
     [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, Stage::open,
     "is not a regular file"},
    {"shorter_than_a_header",
     [](const std::string& path) {
       make_channel_with_one_stream(path);
       // 100 bytes leave less than a whole header.
       ASSERT_EQ(::truncate(path.c_str(), 100), 0);
     },
     Stage::open, "shorter than a channel header"},
    {"truncated_ring",
     [](const std::string& path) {
       make_channel_with_one_stream(path);
       // The header stays whole, but the file holds only 1000 of the ring's 4096 bytes.
       ASSERT_EQ(::truncate(path.c_str(), layout::kHeaderBytes + 1000), 0);
     },
     Stage::open, "but its header says"},
    {"wrong_magic", with_field<std::uint64_t>(offsetof(layout::ChannelHeader, magic), 0x1234),
     Stage::open, "wrong magic number"},
    {"wrong_version", with_field<std::uint32_t>(offsetof(layout::ChannelHeader, version), 99),
     Stage::open, "has version 99"},
    {"capacity_not_a_power_of_two",
     with_field<std::uint64_t>(offsetof(layout::ChannelHeader, capacity), 3000), Stage::open,
     "bad capacity"},
    {"capacity_larger_than_the_file",
     with_field<std::uint64_t>(offsetof(layout::ChannelHeader, capacity), 1 << 20), Stage::open,
     "but its header says"},
    {"read_cursor_past_write_cursor",
     with_field<std::uint64_t>(offsetof(layout::ChannelHeader, ring.kept_from), 4096), Stage::open,
     "cursors contradict each other"},
    {"write_cursor_more_than_a_capacity_ahead",
     with_field<std::uint64_t>(offsetof(layout::ChannelHeader, ring.write_cursor), 4096 + 8),
     Stage::open, "cursors contradict each other"},
    {"record_length_past_the_published_data",
     with_field<std::uint32_t>(kRecord + codec::kLengthOffset, 4000), Stage::read, "runs past"},
    {"record_length_past_the_end_of_the_ring",
     [](const std::string& path) {
       make_channel_with_one_stream(path);
       // The write cursor at 4096 counts the whole ring as written, so the length alone runs past
       // the ring's end.
       put_at<std::uint64_t>(path, offsetof(layout::ChannelHeader, ring.write_cursor), 4096);
       put_at<std::uint32_t>(path, kRecord + codec::kLengthOffset, 0xfffffff8);
     },
     Stage::read, "runs past"},
    {"record_length_below_a_record_header",
     with_field<std::uint32_t>(kRecord + codec::kLengthOffset, 4), Stage::read, "runs past"},
    {"count_that_does_not_fit_the_length",
     with_field<std::uint32_t>(kRecord + codec::kCountOffset, 60000), Stage::read,
     "do not fit its length"},
    {"text_length_that_does_not_fit_the_length",
     with_field<std::uint32_t>(kRecord + codec::kTextLengthOffset, 0xffffffff), Stage::read,
     "do not fit its length"},
    {"unknown_record_type", with_field<std::uint32_t>(kRecord + codec::kTypeOffset, 77),
     Stage::read, "unknown record type 77"},
};

// Names each instance after its Refusal, as gtest allows only letters, digits and underscores
// there.
INSTANTIATE_TEST_SUITE_P(HostileChannels, Refused, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST(RefusedOwner, AFileOfAnotherUser) {
  // Changing a file's owner needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  ScratchDir dir;
  const std::string path = dir.file("foreign");
  make_channel_with_one_stream(path);
  // Gives the file to user 4242, the user the message must name.
  ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
  try {
    ChannelFile::open(path, Role::reader);
    FAIL() << "opened another user's channel";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string{error.what()}.find("belongs to user 4242"), std::string::npos)
        << error.what();
  }
}

TEST(RefusedRole, ASecondSenderOrReaderWhileTheFirstIsAttached) {
  ScratchDir dir;
  const std::string path = dir.file("busy");
  // first lives for one iteration only; releasing it at the end lets the sender's slot go before
  // the reader's check.
  for (const Role role : {Role::sender, Role::reader}) {
    const auto first = ChannelFile::open(path, role);
    try {
      ChannelFile::open(path, role);
      FAIL() << "a second one was let in";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string{error.what()}, "telvane: channel " + path + ": another " +
                                               (role == Role::sender ? "sender" : "reader") +
                                               " is attached to it");
    }
  }
  // Once the first is gone, the role is free again.
  EXPECT_NO_THROW(ChannelFile::open(path, Role::sender));
}

// A channel made with 8192 bytes gets mode 0600, a size of file_bytes(8192), and keeps that
// capacity when reopened without one.
TEST(MadeChannel, IsPrivateToItsUserAndKeepsTheCapacityItWasMadeWith) {
  ScratchDir dir;
  const std::string path = dir.file("made");
  { ChannelFile::open(path, Role::sender, 8192); }
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // Only the permission bits are compared.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(status.st_size, static_cast<off_t>(layout::file_bytes(8192)));
  EXPECT_EQ(ChannelFile::open(path, Role::reader)->capacity(), 8192u);
}

// Reads the whole file in binary, so any change made by an open attempt can be compared.
std::string file_bytes(const std::string& path) {
  std::ifstream in{path, std::ios::binary};
  return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

// Files of the user's that happen to sit at a channel's name. None of them is
// a channel, and none may be truncated, rebuilt or written.
TEST(NotAChannel, AFileAtTheNameIsRefusedAndKeptAsItWas) {
  // The zero-filled file has a channel's size with all-zero bytes; the sparse one has 10 bytes
  // written 1 MiB in.
  const std::pair<const char*, std::function<void(int fd)>> files[] = {
      {"empty", [](int) {}},
      {"zeros_of_a_channel's_size",
       [](int fd) { ASSERT_EQ(::ftruncate(fd, layout::kHeaderBytes + 4096), 0); }},
      {"sparse_with_data_far_in",
       [](int fd) { ASSERT_EQ(::pwrite(fd, "disk image", 10, 1 << 20), 10); }},
      {"a_short_text", [](int fd) { ASSERT_EQ(::write(fd, "notes\n", 6), 6); }},
  };
  ScratchDir dir;
  for (const auto& [name, fill] : files) {
    const std::string path = dir.file(name);
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    fill(fd);
    ::close(fd);
    const std::string before = file_bytes(path);
    for (const Role role : {Role::sender, Role::reader}) {
      try {
        // Each file is offered to both roles with a capacity, which would be used if a new channel
        // were made.
        ChannelFile::open(path, role, 1024);
        ADD_FAILURE() << name << ": taken as a channel";
      } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string{error.what()}.rfind("telvane: channel " + path + ": ", 0), 0u)
            << error.what();
      }
    }
    // A refused open must leave every byte as it was.
    EXPECT_EQ(file_bytes(path), before) << name << " was changed";
  }
}

// A channel and a network channel's outbox share the file format; each is
// opened only as what it was made for, and a refused file is left as it was.
TEST(OutboxOrChannel, AFileIsOpenedOnlyAsWhatItWasMadeFor) {
  struct Case {
    const char* name;
    // The stream given when making the file and when opening it: 0 makes or expects a channel, and
    // other values an outbox; 7 and 8 are just two distinct streams.
    std::uint64_t made_feeding;
    std::uint64_t opened_feeding;
    const char* cause;  // nullptr when it opens
  };
  const Case cases[] = {
      {"channel_as_channel", 0, 0, nullptr},
      {"outbox_as_the_same_outbox", 7, 7, nullptr},
      {"channel_as_outbox", 0, 7, "is a shared-memory channel, not the outbox"},
      {"outbox_as_channel", 7, 0, "is the outbox of a network channel, not a channel"},
      {"outbox_of_another_stream", 7, 8, "is the outbox of another network stream"},
  };
  ScratchDir dir;
  for (const auto& [name, made_feeding, opened_feeding, cause] : cases) {
    const std::string path = dir.file(name);
    // The maker's handle is a temporary, so both roles are free for the opens below.
    ChannelFile::open(path, Role::sender, 1024, made_feeding);
    const std::string before = file_bytes(path);
    for (const Role role : {Role::sender, Role::reader}) {
      try {
        ChannelFile::open(path, role, 1024, opened_feeding);
        EXPECT_EQ(cause, nullptr) << name << ": opened";
      } catch (const std::runtime_error& error) {
        ASSERT_NE(cause, nullptr) << name << ": " << error.what();
        // The message must begin with the prefix followed by the cause.
        EXPECT_EQ(std::string{error.what()}.rfind("telvane: channel " + path + ": " + cause, 0), 0u)
            << error.what();
      }
    }
    // Only a refused file is compared; a file that opened is not checked.
    if (cause != nullptr) {
      EXPECT_EQ(file_bytes(path), before) << name << " was changed";
    }
  }
}

// A new channel appears at its name only whole, and nothing else is left in
// its folder.
TEST(MadeChannel, AppearsCompleteAndLeavesNoOtherFile) {
  ScratchDir dir;
  { ChannelFile::open(dir.file("new"), Role::reader, 1024); }
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator{dir.path()}) {
    names.push_back(entry.path().filename());
  }
  // Only the channel is left: no other file in its folder.
  EXPECT_EQ(names, std::vector<std::string>{"new"});
  // Asking for 4096 bytes does not change a channel that already exists; it stays at 1024.
  EXPECT_EQ(ChannelFile::open(dir.file("new"), Role::sender, 4096)->capacity(), 1024u);
}

TEST(ChannelPath, FromTheSetting) {
  // Settings without a slash go under /dev/shm with the user's id in the name.
  const std::string shm = "/dev/shm/telvane-" + std::to_string(::geteuid()) + "-";
  const std::optional<std::string> refused;
  // An empty setting gives the name telvane; names of up to 128 characters are taken, 129 are
  // refused; a setting with a slash is used as the path as given, even with a space in it; a
  // leading dot, a space or a semicolon in a plain name is refused.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", shm + "telvane"},
      {"lab-2_b.x", shm + "lab-2_b.x"},
      {std::string(128, 'a'), shm + std::string(128, 'a')},
      {"/var/tmp/my channel", "/var/tmp/my channel"},
      {"relative/dir/ch", "relative/dir/ch"},
      {std::string(129, 'a'), refused},
      {".hidden", refused},
      {"with space", refused},
      {"semi;colon", refused},
  };
  for (const auto& [setting, expected] : cases) {
    if (expected) {
      EXPECT_EQ(channel_path(setting), *expected);
    } else {
      EXPECT_THROW(channel_path(setting), std::runtime_error) << setting;
    }
  }
}

}  // namespace
}  // namespace telvane::shm
