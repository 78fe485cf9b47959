// The q4 workers: the plain lane-array build against the generic path and a
// double oracle on every processor, and the AVX-512 build against the lane
// arrays bit for bit where the processor has AVX-512.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "emulated_workers.hpp"
#include "host_attn/chunks.hpp"
#include "host_attn/workers.hpp"
#include "request_fixture.hpp"

namespace torvex {
namespace {

using ha_test::Dequantised;
using ha_test::Request;

// Query heads per key/value head. The tests multiply this by nkv to get nh, so a group of 8 with
// nkv 2 means 16 query heads, and head h reads key/value head h / group.
constexpr int kGroups[] = {1, 2, 4, 6, 8};

// The chunk functions take the q4 query in block order, while q.query stays in element order for
// the double oracle. Passing q.query straight to a chunk function would pair query elements with
// the wrong codes.
std::vector<float> block_order_query(const Request& q) { return ha_test::service_query(q); }

// Widens the fixture's signed 32-bit positions to the type the chunk functions take. They must not
// be negative, since -1 would turn into a huge unsigned position.
std::vector<std::uint64_t> positions_of(const Request& q) { return {q.positions.begin(), q.positions.end()}; }

// The chunk partial of [start, end) in double (accumulators in block order).
ChunkPartial reference_chunk(const Request& q, const Dequantised& dq, std::size_t start, std::size_t end, bool round) {
  const HostAttnTask& t = q.task;
  const std::size_t nh = t.nh, hd = t.hd, group = nh / t.nkv;
  ChunkPartial out;
  // A pair that sees no position of the chunk keeps these starting values. expect_close recognises
  // such a pair by its infinite maximum.
  out.maxima.assign(t.rows * nh, -std::numeric_limits<float>::infinity());
  out.sums.assign(t.rows * nh, 0.0f);
  out.acc.assign(t.rows * nh * hd, 0.0f);
  for (std::size_t r = 0; r < t.rows; ++r) {
    // A row at position p sees positions 0 to p, so its exclusive end is p + 1 cut to the chunk.
    // In the chunk [1024, 1101), position 1050 leaves 1024 to 1050, which is 27 entries, while
    // position 1000 gives 1001 and the row is skipped.
    const std::size_t last = std::min<std::size_t>(end, static_cast<std::size_t>(q.positions[r]) + 1);
    if (last <= start) continue;
    for (std::size_t h = 0; h < nh; ++h) {
      const std::size_t v = r * nh + h, kvh = h / group;
      const float* qf = q.query.data() + v * hd;
      // The oracle must round exactly when the kernel under test does; otherwise the 8-bit steps
      // of the query would count as kernel error.
      const std::vector<double> qv = round ? ha_test::rounded_query(qf, hd) : std::vector<double>(qf, qf + hd);
      std::vector<double> s(last - start);
      double m = -INFINITY;
      for (std::size_t p = start; p < last; ++p) {
        double d = 0.0;
        for (std::size_t j = 0; j < hd; ++j) d += qv[j] * dq.keys[(p * t.nkv + kvh) * hd + j];
        s[p - start] = d * t.scale;
        m = std::max(m, s[p - start]);
      }
      double sum = 0.0;
      std::vector<double> acc(hd, 0.0);
      for (std::size_t p = start; p < last; ++p) {
        // Weights are taken relative to the largest score in this chunk. The best position weighs
        // exactly 1, so the sum is at least 1 and the exponential cannot overflow.
        const double w = std::exp(s[p - start] - m);
        sum += w;
        for (std::size_t j = 0; j < hd; ++j) acc[j] += w * dq.values[(p * t.nkv + kvh) * hd + j];
      }
      // The partial is left unnormalised: sum and accumulators are both relative to exp(m), and
      // nothing is divided by the sum as reference_output does.
      out.maxima[v] = static_cast<float>(m);
      out.sums[v] = static_cast<float>(sum);
      // The oracle works in element order, but the chunk functions return accumulators in block
      // order, so each element is moved to its block slot before the comparison.
      for (std::size_t j = 0; j < hd; ++j) out.acc[v * hd + block_order_index(j)] = static_cast<float>(acc[j]);
    }
  }
  return out;
}

// Maxima get a tolerance that is absolute near zero and relative for large scores, and sums a
// purely relative one. An accumulator can cancel to nearly zero, so its error is measured against
// max_v times the weight that went into it. A failed ASSERT only leaves this function; a caller
// that wants to stop has to test HasFatalFailure itself.
void expect_close(const ChunkPartial& got, const ChunkPartial& want, std::size_t hd, double max_v, double tol) {
  ASSERT_EQ(got.maxima.size(), want.maxima.size());
  ASSERT_EQ(got.acc.size(), want.acc.size());
  for (std::size_t v = 0; v < want.maxima.size(); ++v) {
    // Subtracting two infinities gives NaN, so a pair without visible positions is compared
    // exactly. Its wanted sum is 0, which leaves tol * max_v as the margin for its accumulators
    // below.
    if (std::isinf(want.maxima[v])) {
      EXPECT_EQ(got.maxima[v], want.maxima[v]) << "pair " << v;
      EXPECT_EQ(got.sums[v], 0.0f) << "pair " << v;
    } else {
      EXPECT_NEAR(got.maxima[v], want.maxima[v], tol * (1.0 + std::fabs(want.maxima[v]))) << "pair " << v;
      EXPECT_NEAR(got.sums[v], want.sums[v], tol * want.sums[v]) << "pair " << v;
    }
    for (std::size_t k = 0; k < hd; ++k)
      ASSERT_NEAR(got.acc[v * hd + k], want.acc[v * hd + k], tol * (want.sums[v] + 1.0) * max_v) << "pair " << v << " k " << k;
  }
}

// Two chunks per shape: the first chunk of a short request and the second
// of a longer one, with rows masked at different positions (row 2 sees
// nothing of the second chunk).
struct ChunkCase {
  std::vector<std::int32_t> positions;
  // Half-open range of cache positions, start included and end excluded.
  std::size_t start, end;
};
std::vector<ChunkCase> chunk_cases(int rows) {
  // Both ends are one past the position of row 0, the highest in each list. Row 2 of the first
  // list and row 3 of the second see a single position of their chunk (0 and 1024), the shortest
  // non-empty run. More than four rows would be padded with position 0 by resize.
  std::vector<std::int32_t> a = {250, 120, 0, 250}, b = {1100, 1050, 1000, 1024};
  a.resize(rows);
  b.resize(rows);
  return {{a, 0, 251}, {b, 1024, 1101}};
}

TEST(EmulatedWorkers, MatchTheGenericPathAndTheReference) {
  unsigned seed = 40;
  for (int group : kGroups)
    for (int rows = 1; rows <= 4; ++rows)
      for (std::size_t hd : {32, 256})
        for (const ChunkCase& c : chunk_cases(rows)) {
          // Two key/value heads make a wrong head index visible, and the advancing seed gives each
          // shape its own data.
          auto q = ha_test::make_request(2, group, 2, hd, c.positions, seed++);
          const Dequantised dq = ha_test::dequantise(*q);
          const std::vector<float> query = block_order_query(*q);
          const std::vector<std::uint64_t> pos = positions_of(*q);
          SCOPED_TRACE(::testing::Message() << "G " << group << " rows " << rows << " hd " << hd << " chunk from " << c.start);
          const ChunkPartial generic = attend_chunk_generic(q->task, query, pos, c.start, c.end);
          const ChunkPartial member = ha_test::attend_chunk_emulated(q->task, query, pos, c.start, c.end, false);
          // Both sides here are float paths with an unrounded query, so they must agree more
          // tightly than either is asked to agree with the double oracle.
          expect_close(member, generic, hd, dq.max_abs_value, 1e-5);
          expect_close(member, reference_chunk(*q, dq, c.start, c.end, false), hd, dq.max_abs_value, 5e-5);
          // The wide kernel is exercised at hd 256 only. It is held to the oracle with the rounded
          // query and not to the generic result, which uses the query as it is.
          if (hd == 256) {
            const ChunkPartial wide = ha_test::attend_chunk_emulated(q->task, query, pos, c.start, c.end, true);
            expect_close(wide, reference_chunk(*q, dq, c.start, c.end, true), hd, dq.max_abs_value, 5e-5);
          }
          if (HasFatalFailure()) return;
        }
}

// Looks at the raw scores before any exponential, where a wrong block or code shows up directly.
// Two rows of two heads give four query vectors, and row 1 stops at position 2, so position 3 is
// hidden from it.
TEST(EmulatedWorkers, WideScoresOfEdgeBlocksAndCodes) {
  // Keys: position 0 all codes 8 (nothing), 1 all codes 0 (-8 x scale), 2
  // all codes 15 (+7 x scale), 3 random. Query: block 0 zeros, block 1 with
  // a NaN, the rest random.
  auto q = ha_test::make_request(2, 2, 1, 256, {3, 2}, 61);
  // A q4 row of 256 elements is 128 code bytes plus 8 half-precision scales, 144 bytes in all. The
  // fills below cover only the 128 code bytes and leave the random scales in place. With one
  // key/value head, row p of the cache is position p.
  const std::size_t rb = 144;
  std::memset(q->keys.data() + 0 * rb, 0x88, 128);
  std::memset(q->keys.data() + 1 * rb, 0x00, 128);
  std::memset(q->keys.data() + 2 * rb, 0xFF, 128);
  for (std::size_t v = 0; v < 4; ++v) {
    std::fill(q->query.begin() + v * 256, q->query.begin() + v * 256 + 32, 0.0f);
    // Elements 40 to 43 lie in block 1 (32 to 63), at a different place for each vector. The
    // oracle counts the NaN as 0 and keeps the other elements of the block.
    q->query[v * 256 + 40 + v] = std::numeric_limits<float>::quiet_NaN();
  }
  const Dequantised dq = ha_test::dequantise(*q);
  const std::vector<float> query = block_order_query(*q);
  const std::vector<std::uint64_t> pos = positions_of(*q);
  // One line of four positions per vector, so a score sits at v * 4 + p.
  std::vector<float> scores(4 * 4, -std::numeric_limits<float>::infinity());
  ha_test::wide_scores_emulated(q->task, query, pos, 0, 4, scores.data());
  for (std::size_t r = 0; r < 2; ++r)
    for (std::size_t h = 0; h < 2; ++h) {
      const std::size_t v = r * 2 + h;
      const std::vector<double> qv = ha_test::rounded_query(q->query.data() + v * 256, 256);
      // An all-zero block has no largest magnitude to divide by. The oracle must give exact zeros
      // here, not NaN.
      for (std::size_t j = 0; j < 32; ++j) ASSERT_EQ(qv[j], 0.0);
      for (std::size_t p = 0; p < 4; ++p) {
        const float got = scores[v * 4 + p];
        if (p > static_cast<std::size_t>(q->positions[r])) {
          EXPECT_EQ(got, -INFINITY) << "row " << r << " position " << p << " is hidden";
          continue;
        }
        double want = 0.0;
        for (std::size_t j = 0; j < 256; ++j) want += qv[j] * dq.keys[p * 256 + j];
        want *= q->task.scale;
        // A single NaN that survived the rounding would spoil the whole score, so this is checked
        // apart from the distance.
        EXPECT_TRUE(std::isfinite(got)) << v << " " << p;
        EXPECT_NEAR(got, want, 1e-5 * (1.0 + std::fabs(want))) << "vector " << v << " position " << p;
      }
      EXPECT_NEAR(scores[v * 4 + 0], 0.0f, 1e-5f) << "codes of 8 contribute nothing";
    }
}

TEST(Avx512Workers, EqualTheLaneArrayBuildBitForBit) {
  const CpuFeatures& f = cpu_features();
  if (!f.avx512f || !f.avx512bw) GTEST_SKIP() << "no AVX-512 F/BW on this processor";
  unsigned seed = 500;
  for (int group : kGroups)
    for (int rows = 1; rows <= 4; ++rows)
      for (std::size_t hd : {32, 256})
        for (const ChunkCase& c : chunk_cases(rows))
          for (bool wide : {false, true}) {
            // This skip comes before the seed advances, so the data of later cases depends on
            // which kernels the processor can run.
            if (wide && (hd != 256 || !f.avx512vnni)) continue;
            auto q = ha_test::make_request(2, group, 2, hd, c.positions, seed++);
            const std::vector<float> query = block_order_query(*q);
            const std::vector<std::uint64_t> pos = positions_of(*q);
            SCOPED_TRACE(::testing::Message() << "G " << group << " rows " << rows << " hd " << hd << " wide " << wide);
            const ChunkPartial a = attend_chunk_avx512(q->task, query, pos, c.start, c.end, wide);
            const ChunkPartial e = ha_test::attend_chunk_emulated(q->task, query, pos, c.start, c.end, wide);
            // Comparing bytes is stricter than comparing floats: +0 and -0 count as different. The
            // factor 4 is the size of a float, and the lengths come from the AVX-512 result, so
            // the other partial must be at least as long.
            ASSERT_EQ(0, std::memcmp(a.maxima.data(), e.maxima.data(), a.maxima.size() * 4));
            ASSERT_EQ(0, std::memcmp(a.sums.data(), e.sums.data(), a.sums.size() * 4));
            ASSERT_EQ(0, std::memcmp(a.acc.data(), e.acc.data(), a.acc.size() * 4));
          }
}

TEST(Avx512Workers, WideKernelNeedsVnni) {
  const CpuFeatures& f = cpu_features();
  if (!f.avx512f || !f.avx512bw || !f.avx512vnni) GTEST_SKIP() << "no AVX-512 VNNI on this processor";
  auto q = ha_test::make_request(2, 8, 1, 256, {900, 17, 512, 0}, 7);
  const std::vector<float> query = block_order_query(*q);
  const std::vector<std::uint64_t> pos = positions_of(*q);
  // The arguments describe the request above: q4, hd 256, eight heads and four rows. This ties the
  // kernel called directly below to the one the router picks for that shape.
  EXPECT_EQ(route_chunk(2, 256, f, 8, 4), ChunkRoute::WorkerWide);
  // The range ends at 901, one past the highest position, so the whole request goes through as a
  // single chunk. The row at position 0 sees one entry of it.
  const ChunkPartial a = attend_chunk_avx512(q->task, query, pos, 0, 901, true);
  const ChunkPartial e = ha_test::attend_chunk_emulated(q->task, query, pos, 0, 901, true);
  EXPECT_EQ(0, std::memcmp(a.acc.data(), e.acc.data(), a.acc.size() * 4));
}

}  // namespace
}  // namespace torvex
