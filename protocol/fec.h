// The systematic Reed–Solomon erasure code over GF(2^8) that the receiver and the companion
// sender share: k data shards travel unchanged, m parity shards are computed from them, and any k
// of the k + m shards rebuild the data.
//
// The sender calls Encode once per block; the FEC block decoder calls NewRSEncoder and
// Reconstruct on its session thread. A codec is immutable and may be used from any thread;
// Reconstruct writes only into the shard list it is given, so callers serialise access to that.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace protocol {

extern const platform::Error ErrTooFewShards;  // "fec: not enough shards to reconstruct"
extern const platform::Error
    ErrInvalidShards;  // "fec: shard count does not match encoder configuration"
extern const platform::Error ErrShardSize;  // "fec: shard lengths differ"

// One entry of a shard list: absent, or present with bytes (possibly none). A present entry
// either owns its bytes or views bytes that the caller keeps alive and unchanged for as long as
// the entry is used; the decoder lends its stored copies this way instead of copying them.
class Shard {
 public:
  Shard() = default;  // absent
  explicit Shard(std::vector<uint8_t> bytes) : present(true), owned(std::move(bytes)) {}
  static Shard View(std::span<const uint8_t> bytes) {
    Shard s;
    s.present = true;
    s.isView = true;
    s.borrowed = bytes;
    return s;
  }

  bool Present() const { return present; }
  // The entry's bytes; empty for an absent entry.
  std::span<const uint8_t> Bytes() const {
    return isView ? borrowed : std::span<const uint8_t>(owned);
  }
  // The bytes as an array of the entry's own: owned bytes are moved out, viewed bytes copied.
  std::vector<uint8_t> Take() && {
    if (isView) return {borrowed.begin(), borrowed.end()};
    return std::move(owned);
  }

 private:
  bool present = false;
  bool isView = false;
  std::vector<uint8_t> owned;
  std::span<const uint8_t> borrowed;
};

class RSEncoder {
 public:
  int64_t DataShards() const { return dataShards; }
  int64_t ParityShards() const { return parityShards; }
  int64_t TotalShards() const { return totalShards; }
  // The encode matrix E, TotalShards() × DataShards(), row-major; its first k rows are the
  // identity.
  std::span<const uint8_t> EncodeMatrix() const { return *encodeMatrix; }
  // Rows k..k+m-1 of E: parity shard j is row j applied to the data shards.
  std::span<const uint8_t> ParityMatrix() const {
    return EncodeMatrix().subspan(static_cast<size_t>(dataShards * dataShards));
  }

  // Rebuilds every absent data entry of shards (one entry per shard index, TotalShards() of
  // them) from the first k present entries, preferring data shards and lower parity indexes.
  // Each rebuilt entry is a new array of the first present entry's length; present entries and
  // absent parity entries are left as they are, and only the first shardLen bytes of used
  // entries are read. Fails, leaving the list unchanged, in this order: wrapping
  // ErrInvalidShards when the entry count is wrong ("...: got N shards, want T"); with
  // ErrTooFewShards itself when no entry is present or the first present one is empty; wrapping
  // ErrTooFewShards when fewer than k entries are present ("...: have N shards, need K");
  // wrapping ErrShardSize when a used entry is shorter than the first present one.
  platform::Result<void> Reconstruct(std::span<Shard> shards) const;

  // Writes parity shard j = row j of ParityMatrix() applied to data, for every j. All shards
  // share one length. Fails without writing, wrapping ErrInvalidShards when the counts are not
  // k and m, or ErrShardSize when a shard's length differs from data shard 0's.
  platform::Result<void> Encode(std::span<const std::span<const uint8_t>> data,
                                std::span<const std::span<uint8_t>> parity) const;

 private:
  friend platform::Result<RSEncoder> NewRSEncoder(int64_t dataShards, int64_t parityShards);
  RSEncoder(int64_t k, int64_t m, std::shared_ptr<const std::vector<uint8_t>> e)
      : dataShards(k), parityShards(m), totalShards(k + m), encodeMatrix(std::move(e)) {}

  int64_t dataShards;
  int64_t parityShards;
  int64_t totalShards;
  // Shared by every codec of one (k, m): the matrix depends on nothing else.
  std::shared_ptr<const std::vector<uint8_t>> encodeMatrix;
};

// A codec for k data and m parity shards. Fails with "fec: dataShards (K) and parityShards (M)
// must be positive" when either is not, then with "fec: total shards (T) exceeds GF(2^8) limit
// of 255". Encode matrices are kept in a small process-wide cache, so making a codec for a shape
// seen before is cheap; thread-safe.
platform::Result<RSEncoder> NewRSEncoder(int64_t dataShards, int64_t parityShards);

}  // namespace protocol
