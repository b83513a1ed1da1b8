// The one rule for channel and reader names, at its edges.
#include <cstddef>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "names.hpp"

namespace telvane {
namespace {

// Each row holds a name, the limit it is checked against, and whether is_valid_name must accept
// it.
struct NameCase {
  std::string name;
  std::size_t max_bytes;
  bool valid;
};

TEST(Names, LettersDigitsAndThreeMarksUpToTheLimitNotStartingWithADot) {
  // The limit is inclusive: exactly max_bytes is accepted and one more is refused. A '.' is
  // refused only as the first byte. The empty name is accepted. The "a\0b" row passes a length of
  // 3 so the NUL stays inside the string. Multi-byte UTF-8 is refused like any other byte outside
  // the set.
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
    // The message adds the size because a NUL or a non-ASCII byte may not show in the printed
    // name.
    EXPECT_EQ(is_valid_name(c.name, c.max_bytes), c.valid)
        << '"' << c.name << "\" (" << c.name.size() << " bytes, at most " << c.max_bytes << ")";
  }
}

// A TELVANE_READER setting: a name, then its kind after a '?'; the name is
// checked by the transport, the kind here.
TEST(ReaderSettings, SplitIntoANameAndAKind) {
  // name, live and from_newest are checked only when known is true.
  struct Case {
    std::string setting;
    bool known;
    std::string name;
    bool live;
    bool from_newest;
  };
  // Only "live" is a kind, optionally with =oldest or =newest, and only =newest sets from_newest.
  // The name may be empty before the '?'. A bare '?', a second '?', or any other kind or value
  // gives no choice.
  const Case cases[] = {
      {"", true, "", false, false},
      {"recorder", true, "recorder", false, false},
      {"display?live", true, "display", true, false},
      {"?live", true, "", true, false},
      {"display?live=oldest", true, "display", true, false},
      {"display?live=newest", true, "display", true, true},
      {"display?live=latest", false, "", false, false},
      {"display?", false, "", false, false},
      {"display?live?live", false, "", false, false},
      {"display?keep", false, "", false, false},
  };
  for (const Case& c : cases) {
    const std::optional<ReaderChoice> choice = split_reader_setting(c.setting);
    // A mismatch stops the test, so an unexpected absent choice is never dereferenced.
    ASSERT_EQ(choice.has_value(), c.known) << c.setting;
    if (!choice) continue;
    EXPECT_EQ(choice->name, c.name) << c.setting;
    EXPECT_EQ(choice->live, c.live) << c.setting;
    EXPECT_EQ(choice->from_newest, c.from_newest) << c.setting;
  }
}

}  // namespace
}  // namespace telvane
