#include "nats/source_wait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace telvane::nats {
namespace {

using std::chrono::milliseconds;

// Short empty pulls add up to one fetch's wait before a source looks at
// why nothing comes; a long one, or any other failure, looks at once; a
// pull that brought messages starts the count afresh.
TEST(EmptyPulls, LookOnlyOnceTheyMakeAWholeFetch) {
  struct Pull {
    natsStatus status;
    milliseconds wait;
    bool brought_before = false;
  };
  const struct {
    const char* what;
    std::vector<Pull> pulls;
    std::vector<bool> looks;
  } cases[] = {
      {"one whole fetch", {{NATS_TIMEOUT, kFetchWait}}, {true}},
      {"short ones up to a fetch",
       {{NATS_TIMEOUT, milliseconds{400}},
        {NATS_TIMEOUT, milliseconds{400}},
        {NATS_TIMEOUT, milliseconds{200}},
        {NATS_TIMEOUT, milliseconds{400}}},
       {false, false, true, false}},
      {"messages between short ones",
       {{NATS_TIMEOUT, milliseconds{600}}, {NATS_TIMEOUT, milliseconds{600}, true}},
       {false, false}},
      {"another failure at once", {{NATS_CONNECTION_CLOSED, milliseconds{10}}}, {true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EmptyPulls empty;
    std::vector<bool> looks;
    for (const Pull& pull : c.pulls) {
      if (pull.brought_before) empty.brought();
      looks.push_back(empty.look_after(pull.status, pull.wait));
    }
    EXPECT_EQ(looks, c.looks);
  }
}

}  // namespace
}  // namespace telvane::nats
