#include "body_compression.hpp"

#include <lz4.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "../codec.hpp"
#include "message.hpp"

namespace telvane::nats {

namespace {

bool is_compressed(std::span<const std::byte> body) {
  return body.size() >= kBodyHeaderBytes && codec::length_at(body.data()) == kBodyMagic &&
         codec::type_at(body.data()) == kCompressedBodyVersion;
}

std::uint32_t stated_bytes(std::span<const std::byte> body) {
  return codec::detail::load<std::uint32_t>(body.data() + kBodyHeaderBytes);
}

// Above LZ4's default of 1: half the time on values that compress little
// for half a percent more bytes on the sender's signal (bench/
// body_pack_bench); 8 and up cost the signal a sixth more bytes, and bytes
// are the server's cost.
constexpr int kAcceleration = 4;

const char* chars(const std::byte* at) { return reinterpret_cast<const char*>(at); }
char* chars(std::byte* at) { return reinterpret_cast<char*>(at); }

}  // namespace

BodyPacker::BodyPacker(Compression compression) : compression_(compression) {
  if (compression_ == Compression::lz4) state_.resize(static_cast<std::size_t>(LZ4_sizeofState()));
}

std::span<const std::byte> BodyPacker::pack(std::span<const std::byte> plain) {
  const std::span<const std::byte> records = plain.subspan(kBodyHeaderBytes);
  if (compression_ == Compression::off || records.size() > kMostExpandedBytes) return plain;
  // The largest body that saves the share. LZ4 gives up as soon as its
  // output would not fit.
  const std::size_t paying = plain.size() - records.size() / kSavingShare;
  if (paying <= kCompressedHeaderBytes) return plain;
  const bool tried = records.size() > 2 * kTrialBytes;
  if (tried &&
      compress(records.first(kTrialBytes), kTrialBytes - kTrialBytes / kSavingShare) == 0) {
    return plain;
  }
  const std::size_t written = compress(records, paying - kCompressedHeaderBytes);
  if (written == 0) return plain;
  codec::put_header(packed_.data(), kBodyMagic, kCompressedBodyVersion);
  codec::detail::store(packed_.data() + kBodyHeaderBytes,
                       static_cast<std::uint32_t>(records.size()));
  return std::span{packed_}.first(kCompressedHeaderBytes + written);
}

std::size_t BodyPacker::compress(std::span<const std::byte> records, std::size_t most) {
  // Grown, never shrunk: a message's worth of zeros is not written anew for each.
  if (packed_.size() < kCompressedHeaderBytes + most) packed_.resize(kCompressedHeaderBytes + most);
  const int written = LZ4_compress_fast_extState(
      state_.data(), chars(records.data()), chars(packed_.data() + kCompressedHeaderBytes),
      static_cast<int>(records.size()), static_cast<int>(most), kAcceleration);
  return written > 0 ? static_cast<std::size_t>(written) : 0;
}

std::size_t fill_bytes(std::size_t wire, std::size_t plain, std::size_t packed) {
  if (packed == 0 || packed >= plain) return wire;
  // In 64 bits: 256 KiB times any body's size stays far below the limit.
  const std::uint64_t scaled = std::uint64_t{wire} * plain / packed;
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(scaled, wire, std::max(wire, kMostFilledBytes)));
}

std::span<const std::byte> expand_body(std::span<const std::byte> body,
                                       std::vector<std::byte>& expanded, const Address& address,
                                       std::uint64_t sequence) {
  if (!is_compressed(body)) return body;
  const auto corrupt = [&](const std::string& cause) {
    return corrupt_body(address, sequence, "a compressed message " + cause);
  };
  if (body.size() < kCompressedHeaderBytes) {
    throw corrupt("of " + std::to_string(body.size()) + " bytes is too short");
  }
  const std::uint32_t stated = stated_bytes(body);
  if (stated == 0 || stated > kMostExpandedBytes) {
    throw corrupt("states " + std::to_string(stated) + " bytes of streams, more than the " +
                  std::to_string(kMostExpandedBytes) + " one may hold, or none");
  }
  expanded.resize(kBodyHeaderBytes + stated);
  put_body_header(expanded.data());
  const std::span<const std::byte> block = body.subspan(kCompressedHeaderBytes);
  const int written =
      LZ4_decompress_safe(chars(block.data()), chars(expanded.data() + kBodyHeaderBytes),
                          static_cast<int>(block.size()), static_cast<int>(stated));
  if (written != static_cast<int>(stated)) {
    throw corrupt("does not expand to the " + std::to_string(stated) + " bytes it states");
  }
  return expanded;
}

std::size_t plain_body_bytes(std::span<const std::byte> body) {
  if (!is_compressed(body) || body.size() < kCompressedHeaderBytes) return body.size();
  return kBodyHeaderBytes + stated_bytes(body);
}

}  // namespace telvane::nats
