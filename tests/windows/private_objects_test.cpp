// What makes a channel private to its user on Windows: who may write its
// file, and what happens when a wake-up event's name is taken by an object
// that is not ours.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log.hpp"
#include "platform/file.hpp"
#include "platform/wait.hpp"
#include "support/scratch_dir.hpp"

namespace telvane {
namespace {

using namespace std::chrono_literals;
using shm::futex_wait;
using shm::futex_wake_all;
using shm::share_wait_words;
using shm::unshare_wait_words;
using testing::ScratchDir;

// Gives the file at path the descriptor written as SDDL, the user's own
// entry kept in front so that the file stays ours to open.
void describe(const std::string& path, const std::string& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                                   &descriptor, nullptr));
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL entries = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &entries, &defaulted));
  std::string name = path;
  const DWORD status = SetNamedSecurityInfoA(
      name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, entries, nullptr);
  LocalFree(descriptor);
  ASSERT_EQ(status, ERROR_SUCCESS);
}

std::string user_sid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  std::vector<unsigned char> buffer(256);
  DWORD bytes = 0;
  GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &bytes);
  CloseHandle(token);
  char* text = nullptr;
  ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text);
  std::string sid{text};
  LocalFree(text);
  return sid;
}

struct DaclCase {
  const char* name;
  std::string others;  // entries after the user's own (SDDL; WD: everyone)
  std::string cause;   // empty: the file is taken
};

void PrintTo(const DaclCase& c, std::ostream* out) { *out << c.name; }

class ChannelFileRights : public ::testing::TestWithParam<DaclCase> {};

// As on Linux, where a file others may write is refused: an allow entry that
// grants anyone else a right to change the file or its name refuses it.
// Wine keeps of a file's entries only what Unix mode bits can say (the
// user, SYSTEM, everyone), so entries for other groups or for deletion
// alone cannot be shown under Wine.
TEST_P(ChannelFileRights, RefusedWhenOthersMayWrite) {
  ScratchDir dir;
  const std::string path = dir.file("channel");
  const OpenedFile made = create_complete_file(path, [](NativeFile) {});
  ASSERT_EQ(made.cause, "");
  ASSERT_NE(made.file, kNoFile);
  close_file(made.file);
  // The file as made is the user's and nobody else's.
  OpenedFile opened = open_own_file(path, Access::read_write);
  EXPECT_EQ(opened.cause, "");
  close_file(opened.file);

  describe(path, "D:P(A;;GA;;;" + user_sid() + ")" + GetParam().others);
  opened = open_own_file(path, Access::read_only);
  EXPECT_EQ(opened.cause, GetParam().cause);
  EXPECT_EQ(opened.file == kNoFile, !GetParam().cause.empty());
  if (opened.file != kNoFile) close_file(opened.file);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, ChannelFileRights,
    ::testing::Values(DaclCase{"user_only", "", ""}, DaclCase{"everyone_reads", "(A;;FR;;;WD)", ""},
                      DaclCase{"everyone_denied", "(D;;FA;;;WD)", ""},
                      DaclCase{"everyone_writes", "(A;;FW;;;WD)", "may be written by other users"},
                      DaclCase{"system_and_administrators", "(A;;FA;;;SY)(A;;FA;;;BA)", ""},
                      DaclCase{"inherit_only_write", "(A;IO;FW;;;WD)", ""}),
    [](const auto& info) { return std::string{info.param.name}; });

// Catches the library's lines for one test.
class Lines {
 public:
  Lines() { set_log(&Lines::keep, this); }
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;
  ~Lines() { set_log(nullptr, nullptr); }
  std::vector<std::string> seen;

 private:
  static void keep(void* context, const char* line) {
    static_cast<Lines*>(context)->seen.emplace_back(line);
  }
};

std::chrono::milliseconds waited(std::atomic<std::uint32_t>& word, std::chrono::milliseconds most) {
  const auto start = std::chrono::steady_clock::now();
  futex_wait(word, 1, most);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

// A word's event name held by something not ours: the wait sleeps only
// briefly (its caller looks again), the cause is told once, and once the
// name is free the word gets its event: waits sleep to their time limit
// and wakes arrive.
class WakeUpEvents : public ::testing::TestWithParam<const char*> {};

TEST_P(WakeUpEvents, NameTakenThenFreed) {
  alignas(8) static std::atomic<std::uint32_t> words[2];
  const std::string channel =
      std::string{"test-"} + GetParam() + "-" + std::to_string(GetCurrentProcessId());
  share_wait_words(words, sizeof words, channel);
  const std::string name = "Local\\telvane-" + channel + "-0";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
      "O:BAD:(A;;GA;;;WD)", SDDL_REVISION_1, &descriptor, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  const HANDLE squatter = std::string{GetParam()} == "mutex"
                              ? CreateMutexA(&attributes, FALSE, name.c_str())
                              : CreateEventA(&attributes, FALSE, FALSE, name.c_str());
  LocalFree(descriptor);
  ASSERT_NE(squatter, nullptr);
  words[0].store(1);
  {
    Lines lines;
    EXPECT_LT(waited(words[0], 5s), 4s);
    EXPECT_LT(waited(words[0], 5s), 4s);
    ASSERT_EQ(lines.seen.size(), 1U);
    EXPECT_EQ(lines.seen[0].rfind("telvane: channel " + channel + ": ", 0), 0U) << lines.seen[0];
  }
  CloseHandle(squatter);
  EXPECT_GE(waited(words[0], 300ms), 250ms);
  std::thread waker([&] {
    std::this_thread::sleep_for(100ms);
    futex_wake_all(words[0]);
  });
  EXPECT_LT(waited(words[0], 30s), 20s);
  waker.join();
  unshare_wait_words(words);
}

INSTANTIATE_TEST_SUITE_P(Squatters, WakeUpEvents, ::testing::Values("mutex", "foreign_event"),
                         [](const auto& info) { return std::string{info.param}; });

}  // namespace
}  // namespace telvane
