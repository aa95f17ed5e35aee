#include "protocol/fec.h"

#include <fmt/format.h>

#include <array>
#include <map>
#include <mutex>
#include <utility>

#include "protocol/gf256.h"

namespace protocol {

const platform::Error ErrTooFewShards = platform::NewError("fec: not enough shards to reconstruct");
const platform::Error ErrInvalidShards =
    platform::NewError("fec: shard count does not match encoder configuration");
const platform::Error ErrShardSize = platform::NewError("fec: shard lengths differ");

namespace {

using matrixPtr = std::shared_ptr<const std::vector<uint8_t>>;

// E = V × (top k rows of V)^-1 for the (k + m) × k Vandermonde matrix V.
std::vector<uint8_t> buildEncodeMatrix(int64_t k, int64_t m) {
  const int64_t total = k + m;
  const std::vector<uint8_t> vm = vandermonde(total, k);
  const std::vector<uint8_t> topInv =
      matInvert(std::span<const uint8_t>(vm).first(static_cast<size_t>(k * k)), k);
  return matMul(vm, topInv, total, k, k);
}

// Building E costs a k × k inversion and a product, milliseconds for k = 100, while the decoder
// makes a codec on every rebuild; a session sees only a handful of shapes, so a small cache with
// least-recently-used eviction holds them all.
class encodeMatrixCache {
 public:
  matrixPtr Get(int64_t k, int64_t m) {
    std::lock_guard lock(mu);
    ++clock;
    const auto key = std::make_pair(k, m);
    if (auto it = entries.find(key); it != entries.end()) {
      it->second.lastUse = clock;
      return it->second.matrix;
    }
    if (entries.size() >= capacity) {
      auto oldest = entries.begin();
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->second.lastUse < oldest->second.lastUse) oldest = it;
      }
      entries.erase(oldest);
    }
    auto matrix = std::make_shared<const std::vector<uint8_t>>(buildEncodeMatrix(k, m));
    entries.emplace(key, entry{matrix, clock});
    return matrix;
  }

 private:
  static constexpr size_t capacity = 32;
  struct entry {
    matrixPtr matrix;
    uint64_t lastUse;
  };
  std::mutex mu;
  uint64_t clock = 0;                                    // guarded by mu
  std::map<std::pair<int64_t, int64_t>, entry> entries;  // guarded by mu
};

encodeMatrixCache& cache() {
  static encodeMatrixCache c;
  return c;
}

}  // namespace

platform::Result<RSEncoder> NewRSEncoder(int64_t dataShards, int64_t parityShards) {
  if (dataShards <= 0 || parityShards <= 0) {
    return platform::Fail(platform::Errorf(
        "fec: dataShards ({}) and parityShards ({}) must be positive", dataShards, parityShards));
  }
  const int64_t total = dataShards + parityShards;
  if (total > 255) {
    return platform::Fail(
        platform::Errorf("fec: total shards ({}) exceeds GF(2^8) limit of 255", total));
  }
  return RSEncoder(dataShards, parityShards, cache().Get(dataShards, parityShards));
}

platform::Result<void> RSEncoder::Reconstruct(std::span<Shard> shards) const {
  const int64_t k = dataShards;
  const int64_t total = totalShards;
  if (static_cast<int64_t>(shards.size()) != total) {
    return platform::Fail(
        platform::WithDetails(ErrInvalidShards, "got {} shards, want {}", shards.size(), total));
  }
  const Shard* first = nullptr;
  for (const Shard& s : shards) {
    if (s.Present()) {
      first = &s;
      break;
    }
  }
  if (first == nullptr || first->Bytes().empty()) return platform::Fail(ErrTooFewShards);
  const size_t shardLen = first->Bytes().size();

  // total ≤ 255, so indexes fit in a byte and the lists on the stack.
  std::array<uint8_t, 255> presentIdx;
  std::array<uint8_t, 255> missingDataIdx;
  int64_t present = 0;
  int64_t missing = 0;
  for (int64_t i = 0; i < total; ++i) {
    if (shards[i].Present()) {
      presentIdx[present++] = static_cast<uint8_t>(i);
    } else if (i < k) {
      missingDataIdx[missing++] = static_cast<uint8_t>(i);
    }
  }
  if (present < k) {
    return platform::Fail(
        platform::WithDetails(ErrTooFewShards, "have {} shards, need {}", present, k));
  }
  if (missing == 0) return {};

  // useIdx is the first k present indexes: the k - e present data shards, then the e lowest
  // present parity shards, where e is the number of missing data shards.
  const std::span<const uint8_t> useIdx(presentIdx.data(), static_cast<size_t>(k));
  for (uint8_t i : useIdx) {
    if (shards[i].Bytes().size() < shardLen) {
      return platform::Fail(platform::WithDetails(ErrShardSize, "shard {} has {} bytes, want {}", i,
                                                  shards[i].Bytes().size(), shardLen));
    }
  }

  // Rather than inverting the k × k matrix of the used rows of E, solve only for the missing
  // shards: with P the used parity rows and A = P restricted to the missing columns (e × e),
  // d_missing = A^-1 · (parity + P_present · d_present). The rows of the full inverse are unique,
  // so these coefficients are exactly the ones it would give, at a cost of e^2·k instead of k^3.
  const int64_t e = missing;
  const int64_t firstParity = k - e;  // position in useIdx of the first used parity shard
  const std::span<const uint8_t> matrix = EncodeMatrix();
  auto row = [&](int64_t shard) { return matrix.subspan(static_cast<size_t>(shard * k), k); };
  std::vector<uint8_t> a(static_cast<size_t>(e * e));
  for (int64_t r = 0; r < e; ++r) {
    const auto p = row(useIdx[firstParity + r]);
    for (int64_t c = 0; c < e; ++c) a[r * e + c] = p[missingDataIdx[c]];
  }
  const std::vector<uint8_t> aInv = matInvert(a, e);

  std::vector<std::vector<uint8_t>> rebuilt(static_cast<size_t>(e));
  std::vector<uint8_t> coeffRow(static_cast<size_t>(k));
  std::vector<uint8_t> coeffs(static_cast<size_t>(k));
  std::vector<std::span<const uint8_t>> inputs(static_cast<size_t>(k));
  for (int64_t j = 0; j < k; ++j) inputs[j] = shards[useIdx[j]].Bytes();
  for (int64_t dm = 0; dm < e; ++dm) {
    // coeffRow[d] for a present data shard d is its coefficient; the parity coefficients are
    // the row of A^-1 itself.
    std::fill(coeffRow.begin(), coeffRow.end(), 0);
    for (int64_t r = 0; r < e; ++r)
      GFMulAdd(aInv[dm * e + r], row(useIdx[firstParity + r]), coeffRow);
    for (int64_t j = 0; j < k; ++j) {
      coeffs[j] = j < firstParity ? coeffRow[useIdx[j]] : aInv[dm * e + (j - firstParity)];
    }
    std::vector<uint8_t> out(shardLen);
    GFCombine(coeffs, inputs, out);
    rebuilt[dm] = std::move(out);
  }
  for (int64_t dm = 0; dm < e; ++dm) shards[missingDataIdx[dm]] = Shard(std::move(rebuilt[dm]));
  return {};
}

platform::Result<void> RSEncoder::Encode(std::span<const std::span<const uint8_t>> data,
                                         std::span<const std::span<uint8_t>> parity) const {
  if (static_cast<int64_t>(data.size()) != dataShards ||
      static_cast<int64_t>(parity.size()) != parityShards) {
    return platform::Fail(
        platform::WithDetails(ErrInvalidShards, "got {} data and {} parity shards, want {} and {}",
                              data.size(), parity.size(), dataShards, parityShards));
  }
  const size_t len = data[0].size();
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i].size() != len) {
      return platform::Fail(platform::WithDetails(
          ErrShardSize, "data shard {} has {} bytes, want {}", i, data[i].size(), len));
    }
  }
  for (size_t j = 0; j < parity.size(); ++j) {
    if (parity[j].size() != len) {
      return platform::Fail(platform::WithDetails(
          ErrShardSize, "parity shard {} has {} bytes, want {}", j, parity[j].size(), len));
    }
  }
  const std::span<const uint8_t> p = ParityMatrix();
  for (int64_t j = 0; j < parityShards; ++j) {
    GFCombine(p.subspan(static_cast<size_t>(j * dataShards), static_cast<size_t>(dataShards)), data,
              parity[j]);
  }
  return {};
}

}  // namespace protocol
