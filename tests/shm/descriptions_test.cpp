// A channel's descriptions: each stream refers to the one in force when it
// was sent, readers get that one back, and no description a kept stream
// refers to is replaced.
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "seam.hpp"
#include "shm/ends.hpp"
#include "support/scratch_dir.hpp"

namespace telvane::shm {
namespace {

using testing::ScratchDir;

const double kTen[10] = {0, 1, 1, 2, 3, 5, 8, 13, 21, 34};

std::string description_of(int n) { return "{\"run\": " + std::to_string(n) + "}"; }

TEST(Descriptions, EachStreamGetsTheOneInForceAndNoneKeptIsReplaced) {
  ScratchDir dir;
  const std::string path = dir.file("described");
  Sink sink{path, 4096};
  Source reader{path, 4096};
  EXPECT_EQ(reader.description(0), std::nullopt) << "never described";
  sink.write({0, "none yet", 0.0, kTen});
  for (int n = 1; n <= 4; ++n) {
    sink.set_description(description_of(n));
    sink.write({n, "today", 0.0, kTen});
  }
  // A fifth would replace the first, which a kept stream still refers
  // to: refused, nothing changed.
  try {
    sink.set_description(description_of(5));
    ADD_FAILURE() << "a description still referred to was replaced";
  } catch (const std::runtime_error& refused) {
    EXPECT_NE(std::string{refused.what()}.find("sent under description 1, which a new one would "
                                               "replace (it keeps the last 4)"),
              std::string::npos)
        << refused.what();
  }
  EXPECT_EQ(reader.description(0), description_of(4));
  for (int n = 0; n <= 4; ++n) {
    const Stream stream = reader.next();
    EXPECT_EQ(stream.id, n);
    EXPECT_EQ(reader.last_stamp().description, static_cast<std::uint32_t>(n));
    EXPECT_EQ(reader.description(reader.last_stamp().description),
              n == 0 ? description_of(4) : description_of(n))
        << "0 asks for the current one";
  }
  (void)reader.try_next();  // releases the last: no stream kept refers to description 1
  sink.set_description(description_of(5));
  EXPECT_EQ(reader.description(1), std::nullopt) << "replaced by the fifth";
  EXPECT_EQ(reader.description(5), description_of(5));

  for (const std::string& bad : {std::string{"{\"rate\": }"}, std::string(4097, ' ')}) {
    EXPECT_THROW(sink.set_description(bad), std::invalid_argument) << bad.size();
  }
  EXPECT_EQ(reader.description(0), description_of(5)) << "a refused one changes nothing";
}

}  // namespace
}  // namespace telvane::shm
