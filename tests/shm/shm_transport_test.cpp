// The shared-memory transport: the suite every transport passes, and what
// only this one does.
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "codec.hpp"
#include "seam.hpp"
#include "shm/channel_file.hpp"
#include "shm/ends.hpp"
#include "shm/layout.hpp"
#include "support/scratch_dir.hpp"
#include "transport_suite.hpp"

namespace telvane::shm {

using testing::ScratchDir;

testing::TransportKit shared_memory_kit() {
  return {
      "SharedMemory",
      [](const ScratchDir& dir, bool small) {
        std::string path = dir.file("channel");
        // 1 KiB holds eight ten-value streams; a channel is made by whoever
        // comes first, with the capacity that one asks for.
        if (small) ChannelFile::open(path, Role::reader, 1024);
        return path;
      },
      [](const std::string& path) {
        // Through the file, not the mapping, as any other program could.
        std::fstream file{path, std::ios::in | std::ios::out | std::ios::binary};
        ASSERT_TRUE(file.is_open());
        const std::uint32_t type = 77;
        file.seekp(static_cast<std::streamoff>(layout::kHeaderBytes + codec::kTypeOffset));
        file.write(reinterpret_cast<const char*>(&type), sizeof type);
        file.flush();
        ASSERT_TRUE(file.good());
      },
  };
}

}  // namespace telvane::shm

namespace telvane::testing {
INSTANTIATE_TEST_SUITE_P(SharedMemory, TransportSuite,
                         ::testing::Values(telvane::shm::shared_memory_kit()), kit_name);
}  // namespace telvane::testing

namespace telvane::shm {
namespace {

// The sender says once that it waits on a full channel, however often it
// waits.
TEST(SharedMemorySink, SaysOnceThatTheChannelIsFull) {
  ScratchDir dir;
  const std::string path = dir.file("full");
  const double ten[10] = {};
  Sink sink{path, 256};  // two ten-value streams
  ::testing::internal::CaptureStderr();
  std::thread sender([&] {
    for (int i = 0; i < 20; ++i) {
      sink.write({i, "today", 0.1, ten});
    }
  });
  Source source{path};
  for (int i = 0; i < 20; ++i) {
    // Now and then the sender finds the ring full and falls asleep.
    if (i % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds{5});
    ASSERT_EQ(source.next().id, i);
  }
  sender.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string notice = "telvane: channel " + path + ": is full; waiting for a reader";
  EXPECT_NE(err.find(notice), std::string::npos) << err;
  EXPECT_EQ(err.find(notice), err.rfind(notice)) << "the notice comes once: " << err;
}

// A reader name given through the seam opens that reader, whatever
// TELVANE_READER holds: two named readers each take every stream, and a
// second reader of one name is refused.
TEST(SharedMemorySource, AReaderNamedThroughTheSeamIsThatReader) {
  ScratchDir dir;
  const std::string path = dir.file("named");
  const Transport& transport = transport_for(path);
  const double ten[10] = {};
  auto first = transport.open_source(path, "first");
  auto second = transport.open_source(path, "second");
  auto sink = transport.open_sink(path);
  sink->write({7, "today", 0.1, ten});
  EXPECT_EQ(first->next().id, 7);
  EXPECT_EQ(second->next().id, 7);
  try {
    transport.open_source(path, "first");
    ADD_FAILURE() << "a second reader called first was let in";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string{error.what()}.find("another reader named 'first'"), std::string::npos)
        << error.what();
  }
}

}  // namespace
}  // namespace telvane::shm
