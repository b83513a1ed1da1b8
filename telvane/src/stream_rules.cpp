#include "stream_rules.hpp"

#include <cstring>

#include "codec.hpp"

namespace telvane {

StreamFault stream_fault(const char* text, const double* values, std::int32_t count) {
  if (text == nullptr) return StreamFault::null_text;
  if (count < 0 || static_cast<std::uint32_t>(count) > codec::kMaxCount) {
    return StreamFault::bad_count;
  }
  if (values == nullptr && count > 0) return StreamFault::null_values;
  if (::strnlen(text, codec::kMaxTextBytes + 1) > codec::kMaxTextBytes) {
    return StreamFault::long_text;
  }
  return StreamFault::none;
}

}  // namespace telvane
