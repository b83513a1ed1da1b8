// Compressed message bodies: the records of a stamped body compressed as
// one LZ4 block behind a header that stays readable, so that a reader of
// an earlier release stops at it with one line instead of misreading it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "address.hpp"

namespace telvane::nats {

// A compressed body: the format's magic and this version, the byte count
// its records expand to (4 bytes, little-endian), then those records, the
// rest of a version-3 body, as one LZ4 block.
inline constexpr std::uint32_t kCompressedBodyVersion = 4;
inline constexpr std::size_t kCompressedHeaderBytes = 12;
// The most bytes of records a compressed body may expand to, checked before
// anything is allocated: anyone who may publish on the subject can state
// any size. Bodies of more records go plain.
inline constexpr std::uint32_t kMostExpandedBytes = std::uint32_t{1} << 20;
// A body goes compressed only when that saves at least an eighth of its
// records' bytes: below that the reader's work to expand it buys too little.
inline constexpr std::size_t kSavingShare = 8;
// A body of more records than twice this is first tried on its first this
// many bytes: one that does not compress by the share there is sent plain
// for the price of that much, not of a pass over all of it.
inline constexpr std::size_t kTrialBytes = 1024;

// The most bytes of records a sender gathers into one message, however
// well they compress (a single larger record goes alone): what a reader
// expands a sender's message to, and what a moved reader may get again a
// message, stays within it.
inline constexpr std::size_t kMostFilledBytes = std::size_t{256} * 1024;

// The bytes of records the next message gathers for `wire` bytes on the
// wire, when the message before went at `packed` bytes for `plain` bytes
// of records: as many as would pack to `wire` at that rate, within
// [wire, kMostFilledBytes]. A message before that went plain, or none yet,
// gives `wire`.
std::size_t fill_bytes(std::size_t wire, std::size_t plain, std::size_t packed);

// Whether a sender compresses: off only to measure what compression
// changes (the address's compress=off); readers expand either way.
enum class Compression { lz4, off };

// The sender's side: the body to send for a plain version-3 body.
class BodyPacker {
 public:
  explicit BodyPacker(Compression compression);
  // When it pays, the compressed body, kept here until the next call;
  // otherwise plain itself. The same plain body packs to the same bytes,
  // whatever was packed before.
  std::span<const std::byte> pack(std::span<const std::byte> plain);

 private:
  // The size of records compressed into packed_ after its header; 0 when
  // that takes more than `most` bytes.
  std::size_t compress(std::span<const std::byte> records, std::size_t most);

  Compression compression_;
  // LZ4's working state, made once: set anew by each compression, so that
  // nothing of one message shapes the next.
  std::vector<std::byte> state_;
  std::vector<std::byte> packed_;
};

// The reader's side: the plain body of a compressed one, expanded into
// `expanded`; any other body as it is (records_of_body() checks it).
// Throws std::runtime_error naming the channel and the message's sequence
// for a compressed body that states too many bytes or does not expand to
// exactly what it states.
std::span<const std::byte> expand_body(std::span<const std::byte> body,
                                       std::vector<std::byte>& expanded, const Address& address,
                                       std::uint64_t sequence);

// The size of the plain body a body stands for: its own, or for a
// compressed body the plain body it states; read from the header alone.
std::size_t plain_body_bytes(std::span<const std::byte> body);

}  // namespace telvane::nats
