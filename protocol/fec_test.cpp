/*
 * Checks the erasure codec against ref, a slow scalar version of the same construction, and pins
 * its small matrices, error messages and treatment of shard lists. The main path encodes random
 * data both ways, drops the same entries from two parallel lists, rebuilds both and compares them
 * with each other and the original data. ref takes its field arithmetic from gf256.h, so it checks
 * the matrix work and not gfMul, gfInv or gfPow.
 */
#include "protocol/fec.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "protocol/gf256.h"

namespace protocol {
namespace {

using Bytes = std::vector<uint8_t>;

// The code as plainly as it can be written: scalar Gauss–Jordan, the full k × k inverse of the
// used rows, a byte-by-byte rebuild loop. The codec must give the same bytes.
namespace ref {

// Reduces the n × 2n array [m | I], stored row by row, until the left half is the identity; the
// right half is then the inverse. m must be invertible, because the pivot search relies on finding
// a non-zero entry.
Bytes invert(Bytes m, int n) {
  Bytes aug(n * 2 * n);
  for (int i = 0; i < n; ++i) {
    for (int c = 0; c < n; ++c) aug[i * 2 * n + c] = m[i * n + c];
    aug[i * 2 * n + n + i] = 1;
  }
  for (int col = 0; col < n; ++col) {
    // An invertible matrix can still have zero on the diagonal. With k = 2 and shards 1 and 2
    // used, the rows are (0, 1) and (3, 2), so column 0 takes its pivot from the second row. Rows
    // above col already hold earlier pivots and are not searched.
    int p = col;
    while (aug[p * 2 * n + col] == 0) ++p;
    for (int c = 0; c < 2 * n; ++c) std::swap(aug[p * 2 * n + c], aug[col * 2 * n + c]);
    // Kept in a local because the loop below turns the pivot itself into 1 before it reaches the
    // later columns.
    const uint8_t inv = gfInv(aug[col * 2 * n + col]);
    for (int c = 0; c < 2 * n; ++c) aug[col * 2 * n + c] = gfMul(aug[col * 2 * n + c], inv);
    for (int r = 0; r < n; ++r) {
      // Also a copy: at c = col the entry becomes f ^ f·1 = 0, while the columns after it still
      // need the old factor. Subtraction in this field is XOR, so one operation clears the column.
      const uint8_t f = aug[r * 2 * n + col];
      if (r == col || f == 0) continue;
      for (int c = 0; c < 2 * n; ++c) aug[r * 2 * n + c] ^= gfMul(f, aug[col * 2 * n + c]);
    }
  }
  Bytes out(n * n);
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < n; ++c) out[i * n + c] = aug[i * 2 * n + n + c];
  return out;
}

// Row r of vm holds the powers r^0 to r^(k-1). Distinct r give independent rows, so the top k × k
// block can be inverted, and multiplying by that inverse turns the block into the identity while
// any k rows stay independent.
Bytes encodeMatrix(int k, int m) {
  const int total = k + m;
  Bytes vm(total * k);
  for (int r = 0; r < total; ++r)
    for (int c = 0; c < k; ++c) vm[r * k + c] = gfPow(r, c);
  const Bytes top = invert(Bytes(vm.begin(), vm.begin() + k * k), k);
  Bytes e(total * k);
  for (int i = 0; i < total; ++i)
    for (int j = 0; j < k; ++j)
      for (int t = 0; t < k; ++t) e[i * k + j] ^= gfMul(vm[i * k + t], top[t * k + j]);
  return e;
}

// The buffers start at zero so that products can be XORed in. data must not be empty, and its
// shards must be equally long, since data[0] sets the length.
std::vector<Bytes> parity(const Bytes& e, int k, int m, const std::vector<Bytes>& data) {
  std::vector<Bytes> p(m, Bytes(data[0].size()));
  for (int j = 0; j < m; ++j)
    for (int c = 0; c < k; ++c)
      for (size_t b = 0; b < data[0].size(); ++b) p[j][b] ^= gfMul(e[(k + j) * k + c], data[c][b]);
  return p;
}

// Fills the absent data entries; the list must be decodable.
void reconstruct(const Bytes& e, int k, std::vector<std::optional<Bytes>>& shards) {
  std::vector<int> use;
  for (int i = 0; i < static_cast<int>(shards.size()) && static_cast<int>(use.size()) < k; ++i)
    if (shards[i]) use.push_back(i);
  Bytes sub(k * k);
  for (int i = 0; i < k; ++i)
    for (int c = 0; c < k; ++c) sub[i * k + c] = e[use[i] * k + c];
  // sub × data gives the used shards, so the inverse maps them back: row d yields data shard d.
  const Bytes dec = invert(sub, k);
  const size_t len = shards[use[0]]->size();
  for (int d = 0; d < k; ++d) {
    if (shards[d]) continue;
    Bytes out(len);
    for (int j = 0; j < k; ++j)
      for (size_t b = 0; b < len; ++b) out[b] ^= gfMul(dec[d * k + j], (*shards[use[j]])[b]);
    shards[d] = out;
  }
}

}  // namespace ref

RSEncoder mustCodec(int64_t k, int64_t m) {
  auto c = NewRSEncoder(k, m);
  EXPECT_TRUE(c.has_value()) << k << "," << m;
  return *c;
}

std::vector<Bytes> randomShards(std::mt19937& rng, int n, size_t len) {
  std::vector<Bytes> s(n, Bytes(len));
  for (auto& sh : s)
    for (auto& b : sh) b = rng();
  return s;
}

std::vector<Bytes> encode(const RSEncoder& codec, const std::vector<Bytes>& data) {
  std::vector<Bytes> parity(codec.ParityShards(), Bytes(data[0].size()));
  std::vector<std::span<const uint8_t>> in(data.begin(), data.end());
  std::vector<std::span<uint8_t>> out(parity.begin(), parity.end());
  EXPECT_TRUE(codec.Encode(in, out).has_value());
  return parity;
}

// The accepted shapes both total 255, the limit, and (200, 56) is one over it. (-1, 300) totals
// 299 and breaks both rules, so its message shows that the sign test runs first.
TEST(NewRSEncoder, RejectsBadShapes) {
  struct {
    int64_t k, m;
    std::string want;  // empty: succeeds
  } cases[] = {
      {0, 3, "fec: dataShards (0) and parityShards (3) must be positive"},
      {3, 0, "fec: dataShards (3) and parityShards (0) must be positive"},
      {-1, 300, "fec: dataShards (-1) and parityShards (300) must be positive"},
      {200, 56, "fec: total shards (256) exceeds GF(2^8) limit of 255"},
      {200, 100, "fec: total shards (300) exceeds GF(2^8) limit of 255"},
      {254, 1, ""},
      {1, 254, ""},
  };
  for (const auto& c : cases) {
    auto got = NewRSEncoder(c.k, c.m);
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << c.k << "," << c.m;
      EXPECT_EQ(got->TotalShards(), c.k + c.m);
    } else {
      ASSERT_FALSE(got.has_value()) << c.k << "," << c.m;
      EXPECT_EQ(got.error().Message(), c.want);
      EXPECT_EQ(got.error().Cause(), nullptr);
    }
  }
}

// For (2, 2) the row of V for shard 2 is (1, 2) and the inverse of the top rows is (1, 0), (1, 1),
// which gives (1 ^ 2, 2) = (3, 2).
TEST(RSEncoder, WorkedParityRows) {
  struct {
    int k, m;
    Bytes parityRows;
  } cases[] = {
      {2, 2, {3, 2, 2, 3}},
      {3, 2, {1, 1, 1, 15, 8, 6}},
      {4, 2, {27, 28, 18, 20, 28, 27, 20, 18}},
  };
  for (const auto& c : cases) {
    const RSEncoder codec = mustCodec(c.k, c.m);
    const auto p = codec.ParityMatrix();
    EXPECT_EQ(Bytes(p.begin(), p.end()), c.parityRows) << c.k << "," << c.m;
  }
}

TEST(RSEncoder, EncodeMatrixIsTheVandermondeConstructionForManyShapes) {
  for (auto [k, m] : {std::pair{1, 1}, {2, 2}, {17, 5}, {100, 10}, {100, 3}, {1, 254}, {254, 1}}) {
    const RSEncoder codec = mustCodec(k, m);
    const Bytes want = ref::encodeMatrix(k, m);
    const auto e = codec.EncodeMatrix();
    ASSERT_EQ(Bytes(e.begin(), e.end()), want) << k << "," << m;
    // Reconstruct depends on this identity block: it treats a present data shard as the data
    // itself and solves only for the missing columns.
    for (int i = 0; i < k; ++i)
      for (int j = 0; j < k; ++j) ASSERT_EQ(e[i * k + j], i == j ? 1 : 0);
  }
}

TEST(RSEncoder, WorkedEncodeAndRebuild) {
  const RSEncoder codec = mustCodec(2, 2);
  const std::vector<Bytes> data = {{1, 2, 3}, {4, 5, 6}};
  const std::vector<Bytes> parity = encode(codec, data);
  // With parity rows (3, 2) and (2, 3), the first bytes are 3·1 ^ 2·4 = 3 ^ 8 = 11 and 2·1 ^ 3·4 =
  // 2 ^ 12 = 14.
  EXPECT_EQ(parity, (std::vector<Bytes>{{11, 12, 9}, {14, 11, 12}}));

  // From the two parity shards alone.
  std::vector<Shard> list = {Shard(), Shard(), Shard(parity[0]), Shard(parity[1])};
  // With both data shards gone, the system to solve is the whole parity matrix, which is its own
  // inverse: 3·11 ^ 2·14 = 29 ^ 28 = 1 and 2·11 ^ 3·14 = 22 ^ 18 = 4.
  ASSERT_TRUE(codec.Reconstruct(list).has_value());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(list[i].Present());
    EXPECT_EQ(Bytes(list[i].Bytes().begin(), list[i].Bytes().end()), data[i]);
  }
  EXPECT_TRUE(list[2].Present());
  EXPECT_TRUE(list[3].Present());

  // From data shard 1 and parity shard 0: data 0 = 245·d1 + 244·p0. Entry 3 is present but not
  // used, and so not read (its single byte would be too short to read).
  std::mt19937 rng(3);
  const std::vector<Bytes> d = randomShards(rng, 2, 64);
  const std::vector<Bytes> p = encode(codec, d);
  list = {Shard(), Shard(d[1]), Shard(p[0]), Shard(Bytes{9})};
  ASSERT_TRUE(codec.Reconstruct(list).has_value());
  const auto got = list[0].Bytes();
  ASSERT_EQ(got.size(), 64u);
  for (size_t b = 0; b < got.size(); ++b) {
    // Parity 0 is 3·d0 ^ 2·d1, so d0 is p0 ^ 2·d1 times the inverse of 3, which is 244; 244·2
    // reduces to 245.
    ASSERT_EQ(got[b], gfMul(245, d[1][b]) ^ gfMul(244, p[0][b])) << b;
    ASSERT_EQ(got[b], d[0][b]) << b;
  }
}

// Shard lists compare by presence and bytes.
std::vector<std::optional<Bytes>> snapshot(const std::vector<Shard>& list) {
  // Bytes are copied, so later writes to the list cannot alter the snapshot. A present entry with
  // no bytes becomes an empty array, distinct from the nullopt of an absent one.
  std::vector<std::optional<Bytes>> out;
  for (const Shard& s : list) {
    if (s.Present()) {
      out.emplace_back(Bytes(s.Bytes().begin(), s.Bytes().end()));
    } else {
      out.emplace_back();
    }
  }
  return out;
}

TEST(RSEncoder, ReconstructErrorsInTheirOrder) {
  const Bytes full(8, 0xAB);
  struct {
    const char* name;
    int k, m;
    std::vector<Shard> list;
    const platform::Error* sentinel;
    // True where the sentinel itself is returned, false where it is wrapped with counts or
    // lengths; Is accepts both and SameAs tells them apart.
    bool exactlySentinel;
    std::string message;
  } cases[] = {
      // The count is tested before anything else, even with nothing present.
      {"five entries for four", 2, 2, std::vector<Shard>(5), &ErrInvalidShards, false,
       "fec: shard count does not match encoder configuration: got 5 shards, want 4"},
      {"three entries for four",
       2,
       2,
       {Shard(full), Shard(full), Shard(full)},
       &ErrInvalidShards,
       false,
       "fec: shard count does not match encoder configuration: got 3 shards, want 4"},
      {"nothing present", 2, 2, std::vector<Shard>(4), &ErrTooFewShards, true,
       "fec: not enough shards to reconstruct"},
      // An empty array is present, so it is the first present entry and gives no length.
      {"first present is empty",
       2,
       2,
       {Shard(), Shard(Bytes{}), Shard(full), Shard(full)},
       &ErrTooFewShards,
       true,
       "fec: not enough shards to reconstruct"},
      {"three of four needed",
       4,
       2,
       {Shard(full), Shard(), Shard(full), Shard(), Shard(full), Shard()},
       &ErrTooFewShards,
       false,
       "fec: not enough shards to reconstruct: have 3 shards, need 4"},
      {"used entry too short",
       2,
       2,
       {Shard(), Shard(full), Shard(Bytes(7)), Shard(full)},
       &ErrShardSize,
       false,
       "fec: shard lengths differ: shard 2 has 7 bytes, want 8"},
  };
  // In the short-entry case the used pair is 1 and 2, since the first k present entries are chosen
  // before lengths are compared; entry 3 is long enough but is not tried instead.
  for (auto& c : cases) {
    const RSEncoder codec = mustCodec(c.k, c.m);
    const auto before = snapshot(c.list);
    auto got = codec.Reconstruct(c.list);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.message) << c.name;
    EXPECT_TRUE(platform::Is(got.error(), *c.sentinel)) << c.name;
    EXPECT_EQ(got.error().SameAs(*c.sentinel), c.exactlySentinel) << c.name;
    // Holds because rebuilt shards are stored into the list only after every check has passed.
    EXPECT_EQ(snapshot(c.list), before) << c.name << ": list changed on error";
  }
}

TEST(RSEncoder, AllDataPresentLeavesTheListAlone) {
  const RSEncoder codec = mustCodec(3, 2);
  std::vector<Shard> list = {Shard(Bytes{1}), Shard(Bytes{2}), Shard(Bytes{3}), Shard(), Shard()};
  const auto before = snapshot(list);
  ASSERT_TRUE(codec.Reconstruct(list).has_value());
  EXPECT_EQ(snapshot(list), before);
}

TEST(RSEncoder, RebuiltEntriesAreFreshArraysOfTheFirstLength) {
  std::mt19937 rng(11);
  const RSEncoder codec = mustCodec(3, 2);
  const std::vector<Bytes> data = randomShards(rng, 3, 16);
  std::vector<Bytes> parity = encode(codec, data);
  parity[1].resize(40, 0x77);  // longer than the rest: only its first 16 bytes are read
  // Must outlive list, whose second entry holds only a span over these bytes.
  const Bytes viewed = data[1];
  std::vector<Shard> list = {Shard(), Shard::View(viewed), Shard(), Shard(parity[0]),
                             Shard(parity[1])};
  ASSERT_TRUE(codec.Reconstruct(list).has_value());
  for (int i : {0, 2}) {
    const auto b = list[i].Bytes();
    EXPECT_EQ(Bytes(b.begin(), b.end()), data[i]) << i;
    for (int j = 0; j < 5; ++j) {
      if (j == i) continue;
      const auto o = list[j].Bytes();
      // Two ranges are disjoint when one ends at or before the start of the other. The two rebuilt
      // entries are also compared with each other.
      EXPECT_TRUE(b.data() + b.size() <= o.data() || o.data() + o.size() <= b.data())
          << "entry " << i << " overlaps entry " << j;
    }
  }
  // The lent entry still views the caller's bytes; parity entries are untouched.
  EXPECT_EQ(list[1].Bytes().data(), viewed.data());
  EXPECT_EQ(list[4].Bytes().size(), 40u);
}

TEST(RSEncoder, EncodeRejectsMismatchedShards) {
  const RSEncoder codec = mustCodec(2, 1);
  Bytes a(4), b(4), c(5), p(4, 0xEE), q(3, 0xEE);
  using In = std::vector<std::span<const uint8_t>>;
  using Out = std::vector<std::span<uint8_t>>;
  struct {
    In data;
    Out parity;
    const platform::Error* sentinel;
    std::string message;
  } cases[] = {
      {In{a}, Out{p}, &ErrInvalidShards,
       "fec: shard count does not match encoder configuration: got 1 data and 1 parity shards, "
       "want 2 and 1"},
      {In{a, b}, Out{p, p}, &ErrInvalidShards,
       "fec: shard count does not match encoder configuration: got 2 data and 2 parity shards, "
       "want 2 and 1"},
      {In{a, c}, Out{p}, &ErrShardSize,
       "fec: shard lengths differ: data shard 1 has 5 bytes, want 4"},
      {In{a, b}, Out{q}, &ErrShardSize,
       "fec: shard lengths differ: parity shard 0 has 3 bytes, want 4"},
  };
  for (auto& t : cases) {
    auto got = codec.Encode(t.data, t.parity);
    ASSERT_FALSE(got.has_value()) << t.message;
    EXPECT_EQ(got.error().Message(), t.message);
    EXPECT_TRUE(platform::Is(got.error(), *t.sentinel));
  }
  // Encode checks every length before its first write, so the 0xEE fill survives.
  EXPECT_EQ(p, Bytes(4, 0xEE)) << "parity written despite the error";
}

// Random shapes, random data, any erasure of at most m shards: the data comes back, and every
// rebuilt byte equals what the plain algorithm computes.
TEST(RSEncoder, EncodeThenReconstructRoundTrips) {
  std::mt19937 rng(20240613);
  // Both extremes of 255 shards, then (100, 10) twice so that the second codec gets the cached
  // matrix.
  std::vector<std::pair<int, int>> shapes = {{1, 1}, {1, 254}, {254, 1}, {100, 10}, {100, 10}};
  for (int i = 0; i < 150; ++i) {
    const int k = 1 + rng() % 60;
    shapes.push_back({k, 1 + static_cast<int>(rng() % 20)});
  }
  for (auto [k, m] : shapes) {
    const RSEncoder codec = mustCodec(k, m);
    const Bytes e = ref::encodeMatrix(k, m);
    // Never zero: an empty first shard would make Reconstruct fail with ErrTooFewShards.
    const size_t len = 1 + rng() % 200;
    const std::vector<Bytes> data = randomShards(rng, k, len);
    const std::vector<Bytes> parity = encode(codec, data);
    ASSERT_EQ(parity, ref::parity(e, k, m, data)) << k << "," << m;

    std::vector<int> order(k + m);
    for (int i = 0; i < k + m; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    // From 0 to m losses, so at least k shards remain; taking them from the front of the shuffled
    // order keeps them distinct.
    const int lost = rng() % (m + 1);
    std::vector<Shard> list;
    std::vector<std::optional<Bytes>> plain;
    for (int i = 0; i < k + m; ++i) {
      const Bytes& s = i < k ? data[i] : parity[i - k];
      list.push_back(Shard(s));
      plain.emplace_back(s);
    }
    for (int i = 0; i < lost; ++i) {
      list[order[i]] = Shard();
      plain[order[i]].reset();
    }
    ASSERT_TRUE(codec.Reconstruct(list).has_value()) << k << "," << m << " lost " << lost;
    ref::reconstruct(e, k, plain);
    for (int i = 0; i < k; ++i) {
      ASSERT_TRUE(list[i].Present());
      const auto b = list[i].Bytes();
      ASSERT_EQ(Bytes(b.begin(), b.end()), data[i]) << k << "," << m << " shard " << i;
      ASSERT_EQ(Bytes(b.begin(), b.end()), *plain[i]);
    }
    for (int j = 0; j < m; ++j) {
      EXPECT_EQ(list[k + j].Present(), plain[k + j].has_value()) << "parity entries stay as given";
    }
  }
}

TEST(NewRSEncoder, SharedCacheIsSafeAcrossThreadsAndEviction) {
  // More shapes than the cache holds, from several threads at once.
  std::vector<Bytes> want;
  for (int k = 1; k <= 48; ++k) want.push_back(ref::encodeMatrix(k, 3));
  std::vector<std::thread> threads;
  // One counter per thread, so no two threads write the same element; they are read only after the
  // joins.
  std::vector<int> failures(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (int k = 1; k <= 48; ++k) {
          // Each round visits all 48 shapes, more than the 32 the cache holds. The threads start
          // at 2, 13, 24 and 35, so they do not simply repeat each other's order.
          const int kk = (k + t * 11) % 48 + 1;
          auto codec = NewRSEncoder(kk, 3);
          // The codec shares ownership of its matrix, so this span stays valid even if another
          // thread evicts the cache entry.
          const auto e = codec->EncodeMatrix();
          if (Bytes(e.begin(), e.end()) != want[kk - 1]) ++failures[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace protocol
