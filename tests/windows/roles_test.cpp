// Roles on Windows, where a role's lock held elsewhere is tried again for
// a while (a dead holder's lock is freed only shortly after it died).
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "shm/channel_file.hpp"
#include "support/scratch_dir.hpp"

namespace telvane::shm {
namespace {

using namespace std::chrono_literals;
using testing::ScratchDir;

// While a second sender waits for the first one's lock it does not hold
// the channel's layout lock: a reader attaches meanwhile, and the second
// sender is refused in the end.
TEST(Roles, ARetryingSenderLetsOthersAttach) {
  ScratchDir dir;
  const std::string path = dir.file("channel");
  const auto first = ChannelFile::open(path, Role::sender);
  std::atomic<bool> second_done{false};
  std::string refusal;
  std::thread second([&] {
    try {
      ChannelFile::open(path, Role::sender);
    } catch (const std::runtime_error& error) {
      refusal = error.what();
    }
    second_done.store(true);
  });
  std::this_thread::sleep_for(200ms);
  const auto reader = ChannelFile::open(path, Role::reader);
  EXPECT_FALSE(second_done.load()) << "the reader waited for the second sender to give up";
  second.join();
  EXPECT_EQ(refusal, "telvane: channel " + path + ": another sender is attached to it");
}

}  // namespace
}  // namespace telvane::shm
