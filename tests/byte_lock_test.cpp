// The byte locks both transports hold their places with: one holder per
// byte across open file descriptions, also within one process.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/byte_lock.hpp"
#include "support/scratch_dir.hpp"

namespace telvane {
namespace {

using testing::ScratchDir;

// Two opens of one file: two open file descriptions, as two programs have.
class ByteLocks : public ::testing::Test {
 protected:
  ByteLocks() {
    const std::string path = dir_.file("locked");
    first_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    second_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~ByteLocks() override {
    if (first_ >= 0) ::close(first_);
    if (second_ >= 0) ::close(second_);
  }
  void SetUp() override {
    ASSERT_GE(first_, 0);
    ASSERT_GE(second_, 0);
  }

  ScratchDir dir_;
  int first_ = -1;
  int second_ = -1;
};

TEST_F(ByteLocks, OneHolderPerByteAcrossDescriptionsOfOneProcess) {
  ASSERT_TRUE(try_lock_byte(first_, 0));
  EXPECT_TRUE(try_lock_byte(first_, 0)) << "the holder takes its own lock again";
  errno = 0;
  EXPECT_FALSE(try_lock_byte(second_, 0));
  EXPECT_TRUE(errno == EAGAIN || errno == EACCES) << errno;
  EXPECT_TRUE(is_byte_locked(second_, 0));
  EXPECT_FALSE(is_byte_locked(first_, 0)) << "its own lock is no other's";
  // Only that byte: its neighbours stay free.
  EXPECT_TRUE(try_lock_byte(second_, 1));
  EXPECT_FALSE(is_byte_locked(second_, 2));

  unlock_byte(first_, 0);
  EXPECT_FALSE(is_byte_locked(second_, 0));
  EXPECT_TRUE(try_lock_byte(second_, 0));
}

TEST_F(ByteLocks, ClosingTheHoldersDescriptorReleasesIt) {
  ASSERT_TRUE(try_lock_byte(first_, 3));
  const int duplicate = ::dup(first_);
  ASSERT_GE(duplicate, 0);
  ::close(first_);
  first_ = -1;
  EXPECT_TRUE(is_byte_locked(second_, 3)) << "a duplicate keeps the description open";
  ::close(duplicate);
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

}  // namespace
}  // namespace telvane
