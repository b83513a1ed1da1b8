// The behaviours every transport shares, as one parameterised suite. A
// transport's tests instantiate it with a kit that makes its channels:
//
//   INSTANTIATE_TEST_SUITE_P(SharedMemory, TransportSuite,
//                            ::testing::Values(shared_memory_kit()), kit_name);
#pragma once

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"

namespace telvane::testing {

struct TransportKit {
  std::string name;
  // The address of a fresh channel in dir. With a small room, the channel
  // holds only a few ten-value streams, so that a sender must wait.
  std::function<std::string(const ScratchDir& dir, bool small)> make_channel;
  // Damages the first stream waiting in the channel at address so that its
  // record can no longer be read as a stream.
  std::function<void(const std::string& address)> corrupt_first_stream;
};

inline void PrintTo(const TransportKit& kit, std::ostream* out) { *out << kit.name; }

class TransportSuite : public ::testing::TestWithParam<TransportKit> {};

std::string kit_name(const ::testing::TestParamInfo<TransportKit>& info);

}  // namespace telvane::testing
