/*
 * Checks a stream's text, values and count against the codec's limits, and words a fault as one
 * line. The C-string overload rejects null text and negative counts, then hands on to the
 * string_view overload. That overload tests the count bound, then null values, then text length,
 * so the first fault in that order is the one reported.
 */
#include "stream_rules.hpp"

#include <cstring>
#include <string>

#include "codec.hpp"

namespace telvane {

StreamFault stream_fault(const char* text, const double* values, std::int32_t count) {
  if (text == nullptr) return StreamFault::null_text;
  if (count < 0) return StreamFault::bad_count;
  // strnlen stops one byte past the limit, so an overlong text measures kMaxTextBytes + 1 and is
  // caught as long_text without reading further.
  return stream_fault(std::string_view{text, ::strnlen(text, codec::kMaxTextBytes + 1)}, values,
                      static_cast<std::size_t>(count));
}

StreamFault stream_fault(std::string_view text, const double* values, std::size_t count) {
  if (count > codec::kMaxCount) return StreamFault::bad_count;
  if (values == nullptr && count > 0) return StreamFault::null_values;
  if (text.size() > codec::kMaxTextBytes) return StreamFault::long_text;
  return StreamFault::none;
}

std::string stream_fault_line(StreamFault fault, std::string_view call,
                              std::string_view values_name) {
  std::string cause;
  switch (fault) {
    case StreamFault::null_text:
      cause = "text is null";
      break;
    case StreamFault::bad_count:
      cause = "count is below 0 or above 65536";
      break;
    case StreamFault::null_values:
      cause = std::string{values_name} + " is null with a positive count";
      break;
    case StreamFault::long_text:
      cause = "text is longer than 65536 bytes";
      break;
    // No fault gives an empty string, not a line.
    case StreamFault::none:
      return {};
  }
  return "telvane: " + std::string{call} + ": " + cause + "; nothing sent";
}

}  // namespace telvane
