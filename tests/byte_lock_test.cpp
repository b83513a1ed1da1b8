// The byte locks both transports hold their places with: one holder per
// byte across open file descriptions, also within one process.
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/byte_lock.hpp"
#include "support/scratch_dir.hpp"

namespace telvane {
namespace {

using testing::ScratchDir;

#ifdef _WIN32
NativeFile open_file(const std::string& path) {
  return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

NativeFile duplicate(NativeFile file) {
  HANDLE copy = kNoFile;
  DuplicateHandle(GetCurrentProcess(), file, GetCurrentProcess(), &copy, 0, FALSE,
                  DUPLICATE_SAME_ACCESS);
  return copy;
}

// A Windows handle's lock is exclusive to it too: the holder cannot take it
// again, and asking whether it is held answers yes.
constexpr bool kHolderRelocks = false;
constexpr bool kOwnLockLooksHeld = true;
constexpr bool kAskingTakesTheLock = true;
#else
NativeFile open_file(const std::string& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

NativeFile duplicate(NativeFile file) { return ::dup(file); }

constexpr bool kHolderRelocks = true;
constexpr bool kOwnLockLooksHeld = false;
constexpr bool kAskingTakesTheLock = false;
#endif

// Two opens of one file: two open file descriptions, as two programs have.
class ByteLocks : public ::testing::Test {
 protected:
  ByteLocks() {
    const std::string path = dir_.file("locked");
    first_ = open_file(path);
    second_ = open_file(path);
  }
  ~ByteLocks() override {
    if (first_ != kNoFile) close_file(first_);
    if (second_ != kNoFile) close_file(second_);
  }
  void SetUp() override {
    ASSERT_NE(first_, kNoFile);
    ASSERT_NE(second_, kNoFile);
  }

  ScratchDir dir_;
  NativeFile first_ = kNoFile;
  NativeFile second_ = kNoFile;
};

TEST_F(ByteLocks, OneHolderPerByteAcrossDescriptionsOfOneProcess) {
  ASSERT_TRUE(try_lock_byte(first_, 0));
  EXPECT_EQ(try_lock_byte(first_, 0), kHolderRelocks) << "the holder takes its own lock again";
  EXPECT_FALSE(try_lock_byte(second_, 0));
  EXPECT_TRUE(byte_held_elsewhere());
  EXPECT_TRUE(is_byte_locked(second_, 0));
  EXPECT_EQ(is_byte_locked(first_, 0), kOwnLockLooksHeld) << "its own lock is no other's";
  // Only that byte: its neighbours stay free.
  EXPECT_TRUE(try_lock_byte(second_, 1));
  EXPECT_FALSE(is_byte_locked(second_, 2));

  unlock_byte(first_, 0);
  EXPECT_FALSE(is_byte_locked(second_, 0));
  EXPECT_TRUE(try_lock_byte(second_, 0));
}

TEST_F(ByteLocks, ClosingTheHoldersDescriptorReleasesIt) {
  ASSERT_TRUE(try_lock_byte(first_, 3));
  const NativeFile copy = duplicate(first_);
  ASSERT_NE(copy, kNoFile);
  close_file(first_);
  first_ = kNoFile;
  EXPECT_TRUE(is_byte_locked(second_, 3)) << "a duplicate keeps the description open";
  close_file(copy);
  EXPECT_FALSE(is_byte_locked(second_, 3));
  EXPECT_TRUE(try_lock_byte(second_, 3));
}

TEST_F(ByteLocks, LockingWaitsForTheHolder) {
  ASSERT_TRUE(try_lock_byte(first_, 0));
  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    EXPECT_TRUE(lock_byte_waiting(second_, 0));
    taken.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds{100});
  EXPECT_FALSE(taken.load());
  unlock_byte(first_, 0);
  waiter.join();
  EXPECT_TRUE(taken.load());
  EXPECT_TRUE(is_byte_locked(first_, 0));
}

// Removing a reader or a channel must not be refused because another
// process was only asking whether the lock is held, which on Windows takes
// it for a moment; a holder that stays is still refused.
TEST_F(ByteLocks, PastProbesOnlyAHolderThatStaysRefuses) {
  ASSERT_TRUE(try_lock_byte(first_, 4));
  EXPECT_FALSE(try_lock_byte_past_probes(second_, 4));
  EXPECT_TRUE(byte_held_elsewhere());
  if (!kAskingTakesTheLock) GTEST_SKIP() << "asking never takes the lock here";
  std::thread prober([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds{2});
    unlock_byte(first_, 4);
  });
  EXPECT_TRUE(try_lock_byte_past_probes(second_, 4));
  prober.join();
}

}  // namespace
}  // namespace telvane
