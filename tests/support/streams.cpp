/*
 * Builds test streams from an index and compares two streams exactly. sample_stream(i) gives the
 * same stream for the same i, so a sender and a checker can each build stream i on their own;
 * same_stream compares doubles by their bits, so NaN payloads and -0.0 must arrive unchanged, and
 * it reports the first difference it finds.
 */
#include "streams.hpp"

#include <bit>
#include <cmath>
#include <limits>

namespace telvane::testing {

Stream sample_stream(std::uint32_t i) {
  static const double kSpecial[] = {
      -0.0,
      std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(),
      std::bit_cast<double>(std::uint64_t{0x7ff8dead0000beef}),  // quiet NaN, payload
      std::bit_cast<double>(std::uint64_t{0xfff0000000000001}),  // signalling NaN
      std::numeric_limits<double>::denorm_min(),
      0.1,
  };
  Stream stream;
  // The product wraps at 32 bits before the cast, so ids take both negative and positive values.
  stream.id = static_cast<std::int32_t>(i * 2654435761u);
  stream.value = kSpecial[i % std::size(kSpecial)];
  // Counts run 0 to 20: i = 3 gives 21 % 21 = 0 values, i = 4 gives 28 % 21 = 7.
  const std::uint32_t count = (i * 7) % 21;
  for (std::uint32_t k = 0; k < count; ++k) {
    // Every third value (k = 0, 3, 6 ...) is a special one; the others are i + k / 8, e.g. i = 4,
    // k = 1 gives 4.125.
    stream.data.push_back(k % 3 == 0 ? kSpecial[(i + k) % std::size(kSpecial)]
                                     : static_cast<double>(i) + k / 8.0);
  }
  // Every byte differs from its neighbours, so that a byte copied from the
  // wrong place shows.
  for (std::uint32_t k = 0; k < (i * 13) % 41; ++k) {
    // Text lengths run 0 to 40, from (i * 13) % 41.
    stream.text.push_back(static_cast<char>('a' + (i + k) % 26));
  }
  if (!stream.text.empty()) stream.text[0] = '\0';  // text is bytes, not a C string
  return stream;
}

::testing::AssertionResult same_stream(const Stream& expected, const Stream& actual) {
  if (expected.id != actual.id) {
    return ::testing::AssertionFailure() << "id " << actual.id << ", expected " << expected.id;
  }
  if (expected.text != actual.text) {
    return ::testing::AssertionFailure() << "text differs for id " << expected.id;
  }
  // Compared as bits rather than with ==, since a NaN never equals itself and -0.0 equals 0.0.
  if (std::bit_cast<std::uint64_t>(expected.value) != std::bit_cast<std::uint64_t>(actual.value)) {
    return ::testing::AssertionFailure() << "value bits differ for id " << expected.id;
  }
  if (expected.data.size() != actual.data.size()) {
    return ::testing::AssertionFailure() << actual.data.size() << " values, expected "
                                         << expected.data.size() << " for id " << expected.id;
  }
  for (std::size_t k = 0; k < expected.data.size(); ++k) {
    if (std::bit_cast<std::uint64_t>(expected.data[k]) !=
        std::bit_cast<std::uint64_t>(actual.data[k])) {
      return ::testing::AssertionFailure() << "value " << k << " differs for id " << expected.id;
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace telvane::testing
