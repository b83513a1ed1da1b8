// The one rule for channel and reader names, at its edges.
#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "names.hpp"

namespace telvane {
namespace {

struct NameCase {
  std::string name;
  std::size_t max_bytes;
  bool valid;
};

TEST(Names, LettersDigitsAndThreeMarksUpToTheLimitNotStartingWithADot) {
  const NameCase cases[] = {
      {"", kMaxChannelNameBytes, true},
      {"Lab-2_b.x", kMaxChannelNameBytes, true},
      {"trailing.", kMaxChannelNameBytes, true},
      {"-_", kMaxChannelNameBytes, true},
      {std::string(kMaxChannelNameBytes, 'n'), kMaxChannelNameBytes, true},
      {std::string(kMaxChannelNameBytes + 1, 'n'), kMaxChannelNameBytes, false},
      {std::string(32, 'n'), 32, true},
      {std::string(33, 'n'), 32, false},
      {".", kMaxChannelNameBytes, false},
      {".hidden", kMaxChannelNameBytes, false},
      {"a/b", kMaxChannelNameBytes, false},
      {"a b", kMaxChannelNameBytes, false},
      {"tab\t", kMaxChannelNameBytes, false},
      {std::string("a\0b", 3), kMaxChannelNameBytes, false},
      {"caf\xc3\xa9", kMaxChannelNameBytes, false},
      {"a:b", kMaxChannelNameBytes, false},
      {"a*", kMaxChannelNameBytes, false},
      {"a>", kMaxChannelNameBytes, false},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(is_valid_name(c.name, c.max_bytes), c.valid)
        << '"' << c.name << "\" (" << c.name.size() << " bytes, at most " << c.max_bytes << ")";
  }
}

}  // namespace
}  // namespace telvane
