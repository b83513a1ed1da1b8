// The bytes of one stream: the record that every transport carries, written
// and read in this one place. Little-endian whatever the host. Two types:
// a plain stream record, and a stamped one that adds the stream's
// StreamStamp (stream_stamp.hpp) before the values:
//
//   offset  size  field
//        0     4  length: bytes of the whole record, header included
//        4     4  type: kStreamType or kStampedStreamType
//        8     4  id, signed
//       12     4  count of values
//       16     4  text length in bytes
//       20     4  plain: zero, so that the value is 8-aligned (a
//                 shared-memory ring of layout 3 kept the stream's number
//                 here); stamped: the description counter (0 for none)
//       24     8  value, IEEE 754 bits
//   stamped only:
//       32     8  sequence, unsigned, from 1
//       40     8  time, signed ns since the epoch
//   then
//        D  8*count  the values, IEEE 754 bits (D = 32 plain, 48 stamped)
//        .  text length  the text, no terminator
//
// The first eight bytes are the record header that every record of a
// channel starts with; a transport may frame records of its own types
// around stream records (the ring's padding), never of a stream type.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include <telvane/telvane.hpp>

#include "stream_batch.hpp"
#include "stream_stamp.hpp"
#include "stream_view.hpp"

namespace telvane::codec {

inline constexpr std::size_t kLengthOffset = 0;
inline constexpr std::size_t kTypeOffset = 4;
inline constexpr std::size_t kRecordHeaderBytes = 8;
inline constexpr std::size_t kIdOffset = 8;
inline constexpr std::size_t kCountOffset = 12;
inline constexpr std::size_t kTextLengthOffset = 16;
inline constexpr std::size_t kReservedOffset = 20;
inline constexpr std::size_t kValueOffset = 24;
inline constexpr std::size_t kDataOffset = 32;
inline constexpr std::size_t kSequenceOffset = 32;
inline constexpr std::size_t kTimeOffset = 40;
inline constexpr std::size_t kStampedDataOffset = 48;

inline constexpr std::uint32_t kStreamType = 2;
inline constexpr std::uint32_t kStampedStreamType = 3;

// Limits of one stream.
inline constexpr std::uint32_t kMaxCount = 65536;
inline constexpr std::uint32_t kMaxTextBytes = 65536;

constexpr std::uint64_t record_length(std::uint64_t count, std::uint64_t text_bytes) {
  return kDataOffset + count * sizeof(double) + text_bytes;
}

constexpr std::uint64_t stamped_record_length(std::uint64_t count, std::uint64_t text_bytes) {
  return kStampedDataOffset + count * sizeof(double) + text_bytes;
}

// Where a record of type `type` starts its values; 0 for no stream type.
constexpr std::size_t data_offset(std::uint32_t type) {
  if (type == kStreamType) return kDataOffset;
  if (type == kStampedStreamType) return kStampedDataOffset;
  return 0;
}

inline constexpr std::uint64_t kMaxRecordLength = stamped_record_length(kMaxCount, kMaxTextBytes);

// A record that cannot be read; what() is the cause alone, for the
// transport to put in context.
class CorruptRecord : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether stream is within the limits of one record.
constexpr bool fits_limits(const StreamView& stream) {
  return stream.data.size() <= kMaxCount && stream.text.size() <= kMaxTextBytes;
}

// Little-endian loads and stores of the record's fields, at any alignment.
namespace detail {

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "mixed-endian hosts are not supported");

template <class T>
using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;

constexpr std::uint32_t byteswap(std::uint32_t bits) { return __builtin_bswap32(bits); }
constexpr std::uint64_t byteswap(std::uint64_t bits) { return __builtin_bswap64(bits); }

template <class T>
T load(const std::byte* at) {
  Bits<T> bits;
  std::memcpy(&bits, at, sizeof bits);
  if constexpr (std::endian::native == std::endian::big) bits = byteswap(bits);
  return std::bit_cast<T>(bits);
}

template <class T>
void store(std::byte* at, T value) {
  auto bits = std::bit_cast<Bits<T>>(value);
  if constexpr (std::endian::native == std::endian::big) bits = byteswap(bits);
  std::memcpy(at, &bits, sizeof bits);
}

// Copies n bytes from `from` to `to`, which do not overlap. A stream's values
// and text are a few dozen bytes each: moves inline, overlapping at the
// end, beat a call into the C library for them; larger copies take that
// call.
inline void copy_bytes(std::byte* to, const void* from, std::size_t n) {
  const auto* in = static_cast<const std::byte*>(from);
  if (n > 128) {
    std::memcpy(to, in, n);
  } else if (n >= 16) {
    for (std::size_t at = 0; at + 16 < n; at += 16) std::memcpy(to + at, in + at, 16);
    std::memcpy(to + n - 16, in + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(to, in, 8);
    std::memcpy(to + n - 8, in + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, in, 4);
    std::memcpy(to + n - 4, in + n - 4, 4);
  } else if (n > 0) {
    to[0] = in[0];
    to[n / 2] = in[n / 2];
    to[n - 1] = in[n - 1];
  }
}

// The record's values as an iterator over their bytes, so that a vector is
// built from them in one pass, without first zero-filling it.
class Values {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = double;
  using difference_type = std::ptrdiff_t;
  using pointer = const double*;
  using reference = double;

  Values() = default;
  explicit Values(const std::byte* at) : at_(at) {}
  double operator*() const { return load<double>(at_); }
  Values& operator++() {
    at_ += sizeof(double);
    return *this;
  }
  Values operator++(int) {
    Values before = *this;
    ++*this;
    return before;
  }
  bool operator==(const Values&) const = default;

 private:
  const std::byte* at_ = nullptr;
};

}  // namespace detail

// The header fields of the record at `at`, which has at least
// kRecordHeaderBytes readable bytes, and a header written there.
inline std::uint32_t length_at(const std::byte* at) {
  return detail::load<std::uint32_t>(at + kLengthOffset);
}
inline std::uint32_t type_at(const std::byte* at) {
  return detail::load<std::uint32_t>(at + kTypeOffset);
}
inline void put_header(std::byte* at, std::uint32_t length, std::uint32_t type) {
  detail::store(at + kLengthOffset, length);
  detail::store(at + kTypeOffset, type);
}

namespace detail {

// The fields the two stream types share, and the values and text from
// data_offset on.
inline void encode_body(const StreamView& stream, std::byte* out, std::uint32_t type,
                        std::size_t data_offset) {
  const auto count = static_cast<std::uint32_t>(stream.data.size());
  const auto text_bytes = static_cast<std::uint32_t>(stream.text.size());
  put_header(out, static_cast<std::uint32_t>(data_offset + stream.data.size_bytes() + text_bytes),
             type);
  store(out + kIdOffset, stream.id);
  store(out + kCountOffset, count);
  store(out + kTextLengthOffset, text_bytes);
  store(out + kReservedOffset, std::uint32_t{0});
  store(out + kValueOffset, stream.value);
  std::byte* values = out + data_offset;
  if constexpr (std::endian::native == std::endian::big) {
    for (const double value : stream.data) {
      store(values, value);
      values += sizeof value;
    }
  } else {
    copy_bytes(values, stream.data.data(), stream.data.size_bytes());
  }
  copy_bytes(out + data_offset + stream.data.size_bytes(), stream.text.data(), text_bytes);
}

}  // namespace detail

// Writes stream's plain record, record_length(count, text) bytes, at out.
// The stream must fit the limits.
inline void encode(const StreamView& stream, std::byte* out) {
  detail::encode_body(stream, out, kStreamType, kDataOffset);
}

// Writes stream's stamped record, stamped_record_length(count, text) bytes,
// at out. The stream must fit the limits. Inline: it is the sender's hot
// path.
inline void encode_stamped(const StreamView& stream, const StreamStamp& stamp, std::byte* out) {
  detail::encode_body(stream, out, kStampedStreamType, kStampedDataOffset);
  detail::store(out + kReservedOffset, stamp.description);
  detail::store(out + kSequenceOffset, stamp.sequence);
  detail::store(out + kTimeOffset, stamp.time);
}

// Throws CorruptRecord unless record holds exactly one sound stream record.
// Reads nothing outside record and allocates nothing.
void check(std::span<const std::byte> record);

// Throws the CorruptRecord that check() throws for record.
[[noreturn]] void refuse(std::span<const std::byte> record);

// A stream record's fields once every one is checked against the record's
// size; throws CorruptRecord otherwise. Inline: it is the reader's hot path.
struct Fields {
  std::int32_t id;
  double value;
  const std::byte* values;
  std::uint32_t count;
  std::string_view text;
  StreamStamp stamp;  // none for a plain record
};

inline Fields fields_of(std::span<const std::byte> record) {
  if (record.size() < kDataOffset) [[unlikely]] {
    refuse(record);
  }
  const std::byte* at = record.data();
  const std::uint32_t type = type_at(at);
  const std::size_t data = data_offset(type);
  const std::uint32_t count = detail::load<std::uint32_t>(at + kCountOffset);
  const std::uint32_t text_bytes = detail::load<std::uint32_t>(at + kTextLengthOffset);
  if (data == 0 || length_at(at) != record.size() || count > kMaxCount ||
      text_bytes > kMaxTextBytes ||
      data + std::uint64_t{count} * sizeof(double) + text_bytes != record.size()) [[unlikely]] {
    refuse(record);
  }
  StreamStamp stamp;
  if (type == kStampedStreamType) {
    stamp.sequence = detail::load<std::uint64_t>(at + kSequenceOffset);
    stamp.time = detail::load<std::int64_t>(at + kTimeOffset);
    stamp.description = detail::load<std::uint32_t>(at + kReservedOffset);
  }
  const std::byte* values = at + data;
  const auto* text = reinterpret_cast<const char*>(values + std::size_t{count} * sizeof(double));
  return {detail::load<std::int32_t>(at + kIdOffset),
          detail::load<double>(at + kValueOffset),
          values,
          count,
          {text, text_bytes},
          stamp};
}

// Fills `into`, an empty Stream, with the stream in record, once every field
// is checked against record's size; throws CorruptRecord otherwise, before
// anything is allocated.
// Returns the record's stamp.
inline StreamStamp decode_into(std::span<const std::byte> record, Stream& into) {
  const Fields fields = fields_of(record);
  const detail::Values values{fields.values};
  into.id = fields.id;
  into.value = fields.value;
  into.data.assign(values, std::next(values, fields.count));
  into.text.assign(fields.text);
  return fields.stamp;
}

// Adds the stream in record to the end of `into`, as decode_into() checks
// it: a record refused adds nothing.
inline void decode_append(std::span<const std::byte> record, StreamBatch& into) {
  const Fields fields = fields_of(record);
  const detail::Values values{fields.values};
  into.ids.push_back(fields.id);
  into.values.push_back(fields.value);
  into.texts.emplace_back(fields.text);
  into.data.insert(into.data.end(), values, std::next(values, fields.count));
  into.ends.push_back(into.data.size());
  into.sequences.push_back(fields.stamp.sequence);
  into.times.push_back(fields.stamp.time);
}

// The stream in record, as decode_into().
inline Stream decode(std::span<const std::byte> record) {
  Stream stream;
  decode_into(record, stream);
  return stream;
}

}  // namespace telvane::codec
