// The CPU product driver: the plan of byte-balanced ranges and the run that
// hands every chunk out exactly once.
#include "cpu_moe/products.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "base/pool.hpp"

namespace torvex {
namespace {

TensorView shape(QuantType t, std::size_t cols, std::size_t rows) {
  TensorView v;
  v.ne0 = cols;
  v.ne1 = rows;
  v.quant = t;
  return v;
}

class ProductDriver : public ::testing::Test {
 protected:
  void TearDown() override { set_pool_threads(0); }
};

TEST_F(ProductDriver, PlansCoverEveryChunkInRangesOfAboutEqualBytes) {
  struct Case {
    const char* what;
    std::vector<TensorView> weights;
    std::size_t max_ranges, min_bytes;
    std::size_t want_ranges;
  };
  const Case cases[] = {
      // 4096 rows of Q4_K (144 bytes per row): 128 chunks, 576 KiB.
      {"one big weight", {shape(QuantType::Q4K, 256, 4096)}, 8, kMinProductRangeBytes, 8},
      // Three weights of different row sizes and a last chunk of 5 rows.
      {"mixed weights",
       {shape(QuantType::Q8_0, 1024, 1000), shape(QuantType::Q4K, 2048, 37), shape(QuantType::F32, 64, 300)},
       6, kMinProductRangeBytes, 6},
      // 32 KiB in all: one range, run on the caller.
      {"small product", {shape(QuantType::Q8_0, 256, 120)}, 8, kMinProductRangeBytes, 1},
      // About 2.3 ranges' worth of bytes: two ranges.
      {"few bytes", {shape(QuantType::Q4K, 256, 1040)}, 8, kMinProductRangeBytes, 2},
      // No lower bound: as many ranges as chunks allow.
      {"no bound", {shape(QuantType::Q4K, 256, 96)}, 8, 0, 3},
      {"capped", {shape(QuantType::Q4K, 256, 32 * 200)}, 500, 0, kMaxProductRanges},
      {"no rows", {shape(QuantType::Q4K, 256, 0)}, 8, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> out(100000);
    std::vector<ProductJob> jobs;
    for (const TensorView& w : c.weights) jobs.push_back({&w, std::span<float>(out).first(w.ne1)});
    const ProductPlan p = plan_products(jobs, c.max_ranges, c.min_bytes);
    EXPECT_EQ(p.ranges, c.want_ranges);
    std::size_t chunks = 0, total = 0;
    std::vector<std::size_t> chunk_bytes;
    for (std::size_t i = 0; i < c.weights.size(); ++i) {
      const std::size_t rb = row_bytes(c.weights[i].quant, c.weights[i].ne0);
      EXPECT_EQ(p.row_bytes[i], rb);
      for (std::size_t r = 0; r < c.weights[i].ne1; r += 32) {
        chunk_bytes.push_back(std::min<std::size_t>(32, c.weights[i].ne1 - r) * rb);
        total += chunk_bytes.back();
      }
      EXPECT_EQ(p.first[i], chunks);
      chunks += (c.weights[i].ne1 + 31) / 32;
    }
    ASSERT_EQ(p.chunks(), chunks);
    if (p.ranges == 0) continue;
    EXPECT_EQ(p.range_first[0], 0u);
    EXPECT_EQ(p.range_first[p.ranges], chunks);
    std::size_t biggest = 0;
    for (std::size_t b : chunk_bytes) biggest = std::max(biggest, b);
    for (std::size_t t = 0; t < p.ranges; ++t) {
      ASSERT_LE(p.range_first[t], p.range_first[t + 1]);
      std::size_t bytes = 0;
      for (std::size_t k = p.range_first[t]; k < p.range_first[t + 1]; ++k) bytes += chunk_bytes[k];
      // Each range holds its share of the bytes, give or take one chunk.
      EXPECT_LE(bytes, total / p.ranges + biggest) << "range " << t;
      EXPECT_GE(bytes + biggest, total / p.ranges) << "range " << t;
    }
  }
}

TEST_F(ProductDriver, RangesWeighTheBytesAChunkReads) {
  // A gated product's gate chunks also read the up rows (here Q8_0 ones,
  // nearly twice the gate's bytes): the gate's chunks, a quarter of the
  // rows, hold about half of the reads and so about two of four ranges,
  // where by their own bytes they would fill one.
  const TensorView gate = shape(QuantType::Q4_0, 1024, 640), other = shape(QuantType::Q4_0, 1024, 1920);
  const std::size_t rb = row_bytes(QuantType::Q4_0, 1024);
  std::vector<float> y(2560);
  const ProductJob jobs[] = {{&gate, std::span<float>(y).first(640), rb + row_bytes(QuantType::Q8_0, 1024)},
                             {&other, std::span<float>(y).subspan(640)}};
  const ProductPlan p = plan_products(jobs, 4, 0);
  ASSERT_EQ(p.ranges, 4u);
  EXPECT_EQ(p.row_bytes[0], rb);  // the chunks' own row length is unchanged
  const std::size_t read0 = jobs[0].read_row_bytes;
  const std::size_t total = 640 * read0 + 1920 * rb;
  for (std::size_t t = 0; t < 4; ++t) {
    std::size_t bytes = 0;
    for (std::size_t c = p.range_first[t]; c < p.range_first[t + 1]; ++c) bytes += 32 * (c < 20 ? read0 : rb);
    EXPECT_LE(bytes, total / 4 + 32 * read0) << "range " << t;
    EXPECT_GE(bytes + 32 * read0, total / 4) << "range " << t;
  }
}

TEST(ClaimCuts, RangesCoverEveryChunkInOrderAndShrinkToAChunkAtTheEnd) {
  struct Case {
    const char* what;
    std::vector<std::size_t> cost;
    std::size_t members;
  };
  std::vector<std::size_t> even(128, 1024), uneven;
  for (std::size_t c = 0; c < 200; ++c) uneven.push_back(100 + (c * 7919) % 900);
  std::vector<std::size_t> one_heavy(64, 10);
  one_heavy[40] = 100000;
  const Case cases[] = {
      {"even chunks, 8 members", even, 8},
      {"uneven chunks, 3 members", uneven, 3},
      {"one heavy chunk", one_heavy, 4},
      {"one member", even, 1},
      {"fewer chunks than members", std::vector<std::size_t>(5, 64), 8},
      {"zero costs", std::vector<std::size_t>(9, 0), 4},
      {"one chunk", {7}, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::size_t> cuts = claim_cuts(c.cost, c.members);
    ASSERT_GE(cuts.size(), 2u);
    EXPECT_EQ(cuts.front(), 0u);
    EXPECT_EQ(cuts.back(), c.cost.size());
    std::size_t total = 0, biggest = 0;
    for (std::size_t x : c.cost) {
      total += x;
      biggest = std::max(biggest, x);
    }
    std::size_t left = total;
    for (std::size_t t = 0; t + 1 < cuts.size(); ++t) {
      ASSERT_LT(cuts[t], cuts[t + 1]) << "range " << t << " is empty or out of order";
      std::size_t bytes = 0;
      for (std::size_t k = cuts[t]; k < cuts[t + 1]; ++k) bytes += c.cost[k];
      // Half of what is left over the members, give or take a chunk: the
      // last range a member claims is about a chunk.
      EXPECT_LE(bytes, left / (2 * c.members) + biggest) << "range " << t;
      if (t + 2 < cuts.size()) {
        EXPECT_GE(bytes, std::max<std::size_t>(1, left / (2 * c.members))) << "range " << t;
      }
      left -= bytes;
    }
    EXPECT_EQ(left, 0u);
  }
  EXPECT_EQ(claim_cuts({}, 4), std::vector<std::size_t>{0});
  // Even chunks at 8 members: the last ranges are single chunks, and there
  // are far fewer ranges than chunks.
  const std::vector<std::size_t> cuts = claim_cuts(even, 8);
  EXPECT_EQ(cuts[cuts.size() - 1] - cuts[cuts.size() - 2], 1u);
  EXPECT_LT(cuts.size(), 64u);
}

TEST_F(ProductDriver, RegionMembersClaimingTheCutsRunEveryChunkOnce) {
  std::vector<std::size_t> cost(300);
  for (std::size_t c = 0; c < cost.size(); ++c) cost[c] = 1 + c % 13;
  for (std::size_t threads : {1u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    set_pool_threads(threads);
    std::vector<std::atomic<int>> runs(cost.size());
    ASSERT_TRUE(parallel_region([&](const RegionTeam& team) -> Result<void> {
                  const std::vector<std::size_t> cuts = claim_cuts(cost, team.size());
                  team.claimed(cuts.size() - 1, [&](std::size_t t) {
                    for (std::size_t c = cuts[t]; c < cuts[t + 1]; ++c) runs[c].fetch_add(1);
                  });
                  return {};
                }).has_value());
    for (std::size_t c = 0; c < cost.size(); ++c) EXPECT_EQ(runs[c].load(), 1) << "chunk " << c;
  }
}

TEST_F(ProductDriver, EveryChunkRunsOnceWithItsRows) {
  for (std::size_t threads : {1u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    set_pool_threads(threads);
    const TensorView a = shape(QuantType::Q8_0, 4096, 1000), b = shape(QuantType::Q4K, 4096, 77);
    std::vector<float> ya(1000), yb(77);
    const ProductJob jobs[] = {{&a, ya}, {&b, yb}};
    const ProductPlan p = plan_products(jobs, 16, 0);
    ASSERT_GT(p.ranges, 1u);
    std::vector<std::atomic<int>> runs(p.chunks());
    std::vector<std::size_t> rows(p.chunks());
    run_product_plan(p, [&](std::size_t job, std::size_t local, std::size_t r0, std::size_t n) {
      const std::size_t c = p.first[job] + local;
      runs[c].fetch_add(1);
      rows[c] = n;
      EXPECT_EQ(r0, local * 32);
    });
    for (std::size_t c = 0; c < p.chunks(); ++c) EXPECT_EQ(runs[c].load(), 1) << "chunk " << c;
    EXPECT_EQ(rows[p.first[1] - 1], 1000u - 31 * 32);  // the last chunk of a: 8 rows
    EXPECT_EQ(rows[p.chunks() - 1], 77u - 64);
  }
}

TEST(ProductDriverDeathTest, MoreJobsThanAPlanHoldsStop) {
  const TensorView w = shape(QuantType::Q8_0, 256, 32);
  std::vector<float> y(32);
  const std::vector<ProductJob> jobs(kMaxProductJobs + 1, ProductJob{&w, y});
  EXPECT_DEATH(plan_products(jobs, 4, 0), "range end index 17 out of range for slice of length 16");
}

}  // namespace
}  // namespace torvex
