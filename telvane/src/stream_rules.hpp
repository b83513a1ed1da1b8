// What makes a stream's arguments unfit to send, as one pure rule that both
// faces tell in their own words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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
// As above, for a text of known size, which may hold NUL bytes.
StreamFault stream_fault(std::string_view text, const double* values, std::size_t count);

// "telvane: CALL: CAUSE; nothing sent" for a fault other than none, with
// the values argument called values_name.
std::string stream_fault_line(StreamFault fault, std::string_view call,
                              std::string_view values_name);

}  // namespace telvane
