// What makes a stream's arguments unfit to send, as one pure rule that both
// faces tell in their own words.
#pragma once

#include <cstdint>

namespace telvane {

enum class StreamFault {
  none,
  null_text,    // text is null
  bad_count,    // count below 0 or above the limit
  null_values,  // null values with a positive count
  long_text,    // text longer than the limit
};

// Looks at no more of text than the limit and one byte.
StreamFault stream_fault(const char* text, const double* values, std::int32_t count);

}  // namespace telvane
