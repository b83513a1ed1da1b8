// What makes a channel private to its user on Windows: what happens when a
// wake-up event's name is taken by an object that is not ours.
#include <windows.h>

#include <sddl.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log.hpp"
#include "platform/wait.hpp"

namespace telvane {
namespace {

using namespace std::chrono_literals;
using shm::futex_wait;
using shm::futex_wake_all;
using shm::share_wait_words;
using shm::unshare_wait_words;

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
