/*
 * Checks one stream record's bytes against the layout in codec.hpp and turns the first mismatch
 * into a CorruptRecord whose message gives the numbers involved. refuse runs the same checks for a
 * record that the inline fields_of rejected, so that the reader's fast path still reports a cause.
 */
#include "codec.hpp"

#include <bit>
#include <cstddef>
#include <cstring>
#include <iterator>

namespace telvane::codec {

namespace {

using detail::load;

std::string text(std::uint64_t n) { return std::to_string(n); }

}  // namespace

void check(std::span<const std::byte> record) {
  const auto too_short = [&] {
    return CorruptRecord("a stream record of " + text(record.size()) + " bytes is too short");
  };
  // The header must be present before its type and length are read; the data offset then puts the
  // count and text-length fields inside the record.
  if (record.size() < kRecordHeaderBytes) throw too_short();
  const std::uint32_t type = type_at(record.data());
  const std::size_t data = data_offset(type);
  if (data == 0) throw CorruptRecord("unknown record type " + text(type));
  if (record.size() < data) throw too_short();
  const std::uint32_t length = length_at(record.data());
  if (length != record.size()) {
    throw CorruptRecord("its length of " + text(length) + " bytes does not match the " +
                        text(record.size()) + " bytes it came in");
  }
  const auto count = load<std::uint32_t>(record.data() + kCountOffset);
  const auto text_bytes = load<std::uint32_t>(record.data() + kTextLengthOffset);
  // Summed in 64 bits, so a large count cannot wrap around. A plain record with 2 values and 3
  // text bytes must be 32 + 16 + 3 = 51 bytes.
  if (count > kMaxCount || text_bytes > kMaxTextBytes ||
      data + std::uint64_t{count} * sizeof(double) + text_bytes != length) {
    throw CorruptRecord(text(count) + " values and " + text(text_bytes) +
                        " text bytes do not fit its length of " + text(length) + " bytes");
  }
}

void refuse(std::span<const std::byte> record) {
  check(record);
  // Reached only when check finds nothing wrong, so refuse never returns.
  throw CorruptRecord("refused, though every field checks out");
}

}  // namespace telvane::codec
