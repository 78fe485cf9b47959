/*
 * Checks host attention from single chunks up to the mailbox that a device would use. Most of the
 * numeric checks build a request with the fixture, serve it by one entry point and compare the
 * partials with a double-precision oracle, or bit for bit with an earlier answer to the same
 * request. Other tests pin the routing table, the fast exponential, the chunk softmax, the refusal
 * of bad tasks and the parsing of switches. The mailbox tests play the device from a test thread:
 * the task address goes in before the request word, and the output is read after the done word.
 */
#include "host_attn/host_attn.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include "base/pool.hpp"
#include "base/run_env.hpp"
#include "host_attn/chunks.hpp"
#include "host_attn/workers.hpp"
#include "request_fixture.hpp"

namespace torvex {
namespace {

using ha_test::Dequantised;
using ha_test::Request;

constexpr float kInf = std::numeric_limits<float>::infinity();

// Processor features without AVX-512: every chunk takes the generic path.
CpuFeatures baseline_features() {
  CpuFeatures f;
  f.avx2 = f.fma = f.bmi2 = f.f16c = true;
  return f;
}

// Checks the partials of `rows_checked` against the oracle: acc / sum within
// 5e-5 x max|V| of the normalised attention output.
void expect_matches_reference(const Request& q, const Dequantised& dq, const std::vector<std::size_t>& rows_checked,
                              bool round_query) {
  const std::size_t nh = q.task.nh, hd = q.task.hd;
  const double tol = 5e-5 * dq.max_abs_value;
  for (std::size_t r : rows_checked)
    for (std::size_t h = 0; h < nh; ++h) {
      // Each row and head pair owns hd + 2 floats: the accumulator, then the maximum at hd and the
      // weight sum at hd + 1. With nh 4 and hd 64, row 1 head 2 starts at (1 x 4 + 2) x 66 = 396.
      const float* out = q.part.data() + (r * nh + h) * (hd + 2);
      const std::vector<double> want = ha_test::reference_output(q, dq, r, h, round_query);
      ASSERT_TRUE(std::isfinite(out[hd])) << "row " << r << " head " << h;
      // The best position weighs fastexp(0) = 1 and no weight is negative, so a smaller sum means
      // that the maximum and the weights do not belong together. A NaN fails here too.
      ASSERT_GE(out[hd + 1], 1.0f) << "row " << r << " head " << h;
      double worst = 0.0;
      std::size_t at = 0;
      for (std::size_t k = 0; k < hd; ++k) {
        const double err = std::fabs(static_cast<double>(out[k]) / out[hd + 1] - want[k]);
        if (!(err <= worst)) worst = err, at = k;
      }
      ASSERT_LE(worst, tol) << "row " << r << " head " << h << " element " << at;
    }
}

// Choices 0 to 3 give every row the same position, at and around the chunk border of 1024. Choice
// 4 scatters the rows: row 0 gets 700, row 2 gets 1494 and row 3 gets 1891 % 1501 = 390. The
// modulus keeps them inside the 1501 cached positions.
std::vector<std::int32_t> positions_for(int which, std::size_t rows) {
  std::vector<std::int32_t> p(rows);
  const std::int32_t fixed[] = {0, 1023, 1024, 1500};
  for (std::size_t r = 0; r < rows; ++r)
    p[r] = which < 4 ? fixed[which] : static_cast<std::int32_t>((r * 397 + 700) % 1501);
  if (which == 4 && rows > 1) p[1] = 3;  // one row inside the first chunk only
  return p;
}

TEST(HostAttention, MatchesTheDoubleReferenceOverTypesGroupsRowsWidthsAndPositions) {
  const CpuFeatures routes[] = {cpu_features(), baseline_features()};
  unsigned seed = 1;
  for (std::uint32_t mode : {0u, 1u, 2u})
    for (std::size_t hd : {32, 128, 256}) {
      // One pair of caches per type and width (1501 positions of 2 heads),
      // read by every case with its own head count.
      auto caches = ha_test::make_request(mode, 1, 2, hd, {1500}, 1000 + mode * 7 + static_cast<unsigned>(hd));
      // Computed once per type and width and shared by the cases below, which differ only in
      // query, shape and positions.
      const Dequantised dq = ha_test::dequantise(*caches);
      for (std::size_t group : {1, 3, 4, 8})
        for (std::size_t rows : {1, 2, 5, 64})
          for (int which = 0; which < 5; ++which) {
            const std::size_t nkv = group <= 3 ? 2 : 1;
            // The last argument is false because the request borrows the shared caches; its key
            // and value pointers are set right after. The caches must therefore outlive q.
            auto q = ha_test::make_request(mode, group, nkv, hd, positions_for(which, rows), seed++, false);
            q->task.kc = caches->keys.data();
            q->task.vc = caches->values.data();
            // All rows of the small requests; of 64 rows the first two
            // (the second sees only the first chunk) and the last.
            std::vector<std::size_t> checked;
            if (rows > 8)
              checked = {0, 1, rows - 1};
            else
              for (std::size_t r = 0; r < rows; ++r) checked.push_back(r);
            for (int f = 0; f < 2; ++f) {
              if (f == 1 && route_chunk(mode, hd, routes[0], group, rows) == route_chunk(mode, hd, routes[1], group, rows))
                continue;  // the detected route is the generic one already
              SCOPED_TRACE(::testing::Message() << "mode " << mode << " G " << group << " rows " << rows << " hd "
                                                << hd << " positions " << which << (f ? " generic" : " detected"));
              const ChunkRoute route = route_chunk(mode, hd, routes[f], group, rows);
              // An output the server never writes stays NaN, and the checks on the maximum and the
              // sum both reject NaN.
              std::fill(q->part.begin(), q->part.end(), std::numeric_limits<float>::quiet_NaN());
              serve_host_attention_on(q->task, host_attn_pool(), routes[f]);
              // Only the WorkerWide route sets round_query for the oracle, so the flag has to
              // follow the route actually taken and not the index f.
              expect_matches_reference(*q, dq, checked, route == ChunkRoute::WorkerWide);
              // A failed ASSERT in the helper only returns from the helper. Without this test the
              // loops would run on through the rest of the 720 combinations.
              if (HasFatalFailure()) return;
            }
          }
    }
}

TEST(HostAttention, TheServiceEntryAndTheCallbackAnswerLikeTheRoutes) {
  // The largest position, 2000, needs two chunks, and row 0 sees only the start of the first, so
  // the merge also meets a row that a chunk hides.
  auto q = ha_test::make_request(2, 2, 2, 128, {5, 2000}, 77);
  serve_host_attention(&q->task);
  const std::vector<float> first = q->part;
  std::fill(q->part.begin(), q->part.end(), 0.0f);
  host_attn_callback(&q->task);
  // The comparison is on bits, so serving the same task twice must give the same rounding,
  // whatever way the work was spread over threads.
  EXPECT_EQ(0, std::memcmp(first.data(), q->part.data(), first.size() * sizeof(float)));
  expect_matches_reference(*q, ha_test::dequantise(*q), {0, 1}, false);
}

// The mailbox between a test thread playing the device and the serving
// loop: each request's partials are those of the service entry, requests
// in turn, the done word follows the request word.
TEST(HostAttentionMailbox, RequestsAreAnsweredLikeTheServiceEntry) {
  auto q = ha_test::make_request(1, 2, 2, 64, {3, 1100}, 11);
  serve_host_attention(&q->task);
  const std::vector<float> want = q->part;
  ha_test::set_positions(*q, {1100, 7});
  ha_test::point_task(*q);
  serve_host_attention(&q->task);
  const std::vector<float> want2 = q->part;
  ha_test::set_positions(*q, {3, 1100});
  ha_test::point_task(*q);
  // Cleared so that the answers of the direct calls above cannot pass for those of the mailbox.
  std::fill(q->part.begin(), q->part.end(), 0.0f);
  HostAttnMailbox mb{};
  std::atomic<bool> stop{false};
  const HostAttnWait waits{std::chrono::microseconds(20), std::chrono::microseconds(50), std::chrono::seconds(60)};
  std::thread server([&] { host_attn_serve_until(&mb, stop, waits); });
  std::vector<float> got, got2;
  Result<void> r1, r2;
  std::thread device([&] {
    r1 = host_attn_request(&mb, &q->task, 1, waits);
    // Both requests use the same task and output buffer, so the first answer is copied out before
    // the second request overwrites it.
    got = q->part;
    ha_test::set_positions(*q, {1100, 7});
    ha_test::point_task(*q);
    r2 = host_attn_request(&mb, &q->task, 2, waits);
    got2 = q->part;
  });
  device.join();
  // Set only after the device thread has both answers; set earlier, the server could leave its
  // loop with the second request still waiting.
  stop = true;
  server.join();
  ASSERT_TRUE(r1.has_value()) << r1.error().full();
  ASSERT_TRUE(r2.has_value()) << r2.error().full();
  EXPECT_EQ(0, std::memcmp(want.data(), got.data(), want.size() * sizeof(float)));
  EXPECT_EQ(0, std::memcmp(want2.data(), got2.data(), want2.size() * sizeof(float)));
  EXPECT_EQ(mb.words[0], 2u);
  EXPECT_EQ(mb.words[16], 2u);
}

// Nobody serves the mailbox: the device's wait ends as a lost device.
TEST(HostAttentionMailbox, AnUnansweredRequestEndsAsALostDevice) {
  auto q = ha_test::make_request(0, 1, 1, 32, {0}, 5);
  HostAttnMailbox mb{};
  const HostAttnWait waits{std::chrono::microseconds(10), std::chrono::microseconds(50), std::chrono::milliseconds(20)};
  const Result<void> r = host_attn_request(&mb, &q->task, 9, waits);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().has_kind(ErrorKind::GpuLost)) << r.error().full();
  // The request stays posted after the wait has failed. The task address is split over two words:
  // 0x00007f1234567890 puts 0x34567890 in word 4 and 0x00007f12 in word 5.
  EXPECT_EQ(mb.words[0], 9u);
  const auto address = reinterpret_cast<std::uintptr_t>(&q->task);
  EXPECT_EQ(mb.words[4], static_cast<std::uint32_t>(address));
  EXPECT_EQ(mb.words[5], static_cast<std::uint32_t>(static_cast<std::uint64_t>(address) >> 32));
}

TEST(HostAttention, ChunkCountFollowsTheLargestPosition) {
  struct Case {
    std::int32_t position;
    std::size_t chunks;
  };
  // A chunk covers 1024 positions and the count includes the largest one: position 1023 makes 1024
  // positions and one chunk, 1024 makes 1025 and two, 2048 makes 2049 and three.
  for (const Case c : {Case{0, 1}, Case{1023, 1}, Case{1024, 2}, Case{2047, 2}, Case{2048, 3}}) {
    auto q = ha_test::make_request(1, 1, 1, 32, {c.position}, 3);
    const std::vector<float> query = ha_test::service_query(*q);
    const std::vector<std::uint64_t> pos{static_cast<std::uint64_t>(c.position)};
    const auto parts = attend_chunks(host_attn_pool(), q->task, query, pos, pos[0] + 1, cpu_features());
    EXPECT_EQ(parts.size(), c.chunks) << "n_kv " << c.position + 1;
  }
}

TEST(HostAttention, AOnePositionChunkHoldsThatPositionAlone) {
  // n_kv 1025: the second chunk holds position 1024 only; its weight is
  // fastexp(0) = 1, so the accumulator is the value row itself.
  for (std::uint32_t mode : {0u, 1u, 2u}) {
    auto q = ha_test::make_request(mode, 2, 1, 64, {1024}, 11);
    const std::vector<float> query = ha_test::service_query(*q);
    const std::vector<std::uint64_t> pos{1024};
    // The range is half open, so 1024 to 1025 is a single position.
    const ChunkPartial c = attend_chunk_generic(q->task, query, pos, 1024, 1025);
    const Dequantised dq = ha_test::dequantise(*q);
    for (std::size_t h = 0; h < 2; ++h) {
      EXPECT_EQ(c.sums[h], 1.0f);
      double score = 0.0;
      // With one key head and a group of two, both query heads read the same key row, so the key
      // index does not depend on h.
      for (std::size_t j = 0; j < 64; ++j) score += q->query[h * 64 + j] * dq.keys[1024 * 64 + j];
      EXPECT_NEAR(c.maxima[h], score * q->task.scale, 1e-4);
      // For q4 the accumulator is in block order, so element j is looked up at
      // block_order_index(j); the other types keep the plain order. Equality can be exact because
      // a single value with weight 1 is neither scaled nor summed with another.
      for (std::size_t j = 0; j < 64; ++j)
        EXPECT_EQ(c.acc[h * 64 + (mode == 2 ? block_order_index(j) : j)], static_cast<float>(dq.values[1024 * 64 + j]));
    }
  }
}

TEST(HostAttention, ARowBelowAChunkGivesMinusInfinityZeroSumAndZeros) {
  // Row 0 sees positions 0..100 only; chunk 1 lies wholly above it. The q4
  // shape takes a worker where the processor has one.
  for (std::uint32_t mode : {0u, 2u}) {
    // Two rows of 2 x 2 heads make eight pairs, four to a row. Chunk 1 starts at position 1024,
    // above the 100 of row 0 and below the 1500 of row 1.
    auto q = ha_test::make_request(mode, 2, 2, 256, {100, 1500}, 5);
    const std::vector<float> query = ha_test::service_query(*q);
    const std::vector<std::uint64_t> pos{100, 1500};
    for (const CpuFeatures& f : {cpu_features(), baseline_features()}) {
      const ChunkPartial c = attend_chunk_dispatch(q->task, query, pos, 1, f);
      for (std::size_t v = 0; v < 8; ++v) {
        const bool hidden = v < 4;  // the pairs of row 0
        // Compares two truth values, so it fails both when a hidden pair has a finite maximum and
        // when a visible pair has none.
        EXPECT_EQ(c.maxima[v] == -kInf, hidden) << v;
        if (hidden) {
          EXPECT_EQ(c.sums[v], 0.0f);
          for (std::size_t k = 0; k < 256; ++k) ASSERT_EQ(c.acc[v * 256 + k], 0.0f);
        } else {
          EXPECT_GE(c.sums[v], 1.0f);
        }
      }
    }
  }
}

TEST(HostAttention, RouteIsAFunctionOfTypeWidthFeaturesGroupAndRows) {
  CpuFeatures none = baseline_features();
  CpuFeatures fbw = none;
  fbw.avx512f = fbw.avx512bw = true;
  CpuFeatures vnni = fbw;
  vnni.avx512vnni = true;
  // Has VNNI but not the byte and word instructions, which shows that VNNI alone does not open the
  // worker route.
  CpuFeatures f_only = none;
  f_only.avx512f = true;
  f_only.avx512vnni = true;
  struct Case {
    std::uint32_t mode;
    std::uint64_t hd;
    const CpuFeatures* f;
    std::uint64_t group, rows;
    ChunkRoute want;
  };
  // The wide worker needs q4, width 256 and VNNI; with a narrower width or no VNNI the same shapes
  // fall to the plain worker. Each Generic case breaks one condition: the type, the width 48, the
  // features, a group of 3, 5 or 16, or more than 4 rows.
  const Case cases[] = {
      {2, 128, &fbw, 1, 1, ChunkRoute::Worker},       {2, 256, &fbw, 8, 4, ChunkRoute::Worker},
      {2, 256, &vnni, 6, 3, ChunkRoute::WorkerWide},  {2, 128, &vnni, 2, 2, ChunkRoute::Worker},
      {2, 32, &vnni, 4, 1, ChunkRoute::Worker},       {2, 256, &none, 1, 1, ChunkRoute::Generic},
      {2, 256, &f_only, 1, 1, ChunkRoute::Generic},   {2, 256, &vnni, 3, 1, ChunkRoute::Generic},
      {2, 256, &vnni, 5, 1, ChunkRoute::Generic},     {2, 256, &vnni, 16, 1, ChunkRoute::Generic},
      {2, 256, &vnni, 1, 5, ChunkRoute::Generic},     {2, 256, &vnni, 2, 64, ChunkRoute::Generic},
      {2, 48, &vnni, 1, 1, ChunkRoute::Generic},      {0, 256, &vnni, 1, 1, ChunkRoute::Generic},
      {1, 256, &vnni, 2, 2, ChunkRoute::Generic},     {1, 128, &fbw, 8, 1, ChunkRoute::Generic},
  };
  for (const Case& c : cases)
    EXPECT_EQ(route_chunk(c.mode, c.hd, *c.f, c.group, c.rows), c.want)
        << "mode " << c.mode << " hd " << c.hd << " G " << c.group << " rows " << c.rows;
}

TEST(FastExp, ConstantsHaveTheirBitPatterns) {
  const std::pair<float, std::uint32_t> bits[] = {
      {kFastexp.clamp, 0xC2AE0000u}, {kFastexp.l2e, 0x3FB8AA3Bu}, {kFastexp.c1, 0x3F317218u},
      {kFastexp.c2, 0x3E75FDF0u},    {kFastexp.c3, 0x3D635847u},  {kFastexp.c4, 0x3C1D955Bu},
      {kFastexp.c5, 0x3AAEC3FFu},    {kFastexp.c6, 0x39218489u},
  };
  // Compared as bits, so a changed decimal literal that rounds to a neighbouring float is caught.
  for (const auto& [value, want] : bits) EXPECT_EQ(std::bit_cast<std::uint32_t>(value), want) << value;
}

TEST(FastExp, EdgesAndAccuracy) {
  EXPECT_EQ(fastexp(0.0f), 1.0f);
  // Inputs below -87 are clamped to it, so even minus infinity gives a tiny positive weight and
  // not zero.
  EXPECT_EQ(fastexp(-200.0f), fastexp(-87.0f));
  EXPECT_EQ(fastexp(-kInf), fastexp(-87.0f));
  // NaN takes the same floor, which is what lets the softmax treat a NaN score as masked.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(fastexp(std::numeric_limits<float>::quiet_NaN())),
            std::bit_cast<std::uint32_t>(fastexp(-87.0f)));
  EXPECT_GT(fastexp(-87.0f), 0.0f);
  EXPECT_LT(fastexp(-87.0f), 2e-38f);
  double worst = 0.0;
  // Steps of 1e-4 from 0 down to -87, the whole range above the clamp. The error is relative,
  // since exp(-87) is about 1.6e-38 and an absolute bound would say nothing there.
  for (int i = 0; i <= 870000; ++i) {
    const float x = -static_cast<float>(i) * 1e-4f;
    const double want = std::exp(static_cast<double>(x));
    worst = std::max(worst, std::fabs(fastexp(x) - want) / want);
  }
  EXPECT_LE(worst, 2e-5);
}

TEST(ChunkSoftmax, WeightsAreTheFastExponentialOfEachScoreAndNaNCountsAsMasked) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 37 entries: the 8-lane part and the tail both used.
  std::vector<float> row(37);
  for (std::size_t i = 0; i < row.size(); ++i) row[i] = std::sin(static_cast<float>(i)) * 6.0f;
  // Entries 3 and 20 fall in the 8-lane part, which ends at 32, and entry 36 in the tail of five,
  // so both paths meet a masked score.
  row[3] = nan;
  row[20] = -kInf;
  row[36] = nan;
  // The softmax overwrites the scores with the weights, so row keeps the originals for the
  // expected values.
  std::vector<float> scores = row;
  scores.insert(scores.end(), 37, -kInf);  // a second row that sees nothing
  float maxima[2], sums[2];
  chunk_softmax(scores.data(), 2, 37, maxima, sums);
  float m = -kInf;
  // The comparison is false for NaN, so a NaN never becomes the maximum.
  for (float s : row)
    if (s > m) m = s;
  EXPECT_EQ(maxima[0], m);
  float sum = 0.0f;
  for (std::size_t i = 0; i < 37; ++i) {
    const float want = fastexp(row[i] - m);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(scores[i]), std::bit_cast<std::uint32_t>(want)) << i;
    // The sum is compared for equality below, so adding the weights in index order is part of what
    // the softmax must keep.
    sum += want;
  }
  EXPECT_EQ(scores[3], fastexp(-87.0f));
  EXPECT_EQ(sums[0], sum);
  EXPECT_TRUE(std::isfinite(sums[0]));
  EXPECT_EQ(maxima[1], -kInf);
  EXPECT_EQ(sums[1], 0.0f);
  // A row that sees nothing gets true zeros and not the floor of fastexp, so it adds nothing when
  // chunks are merged.
  for (std::size_t i = 37; i < 74; ++i) EXPECT_EQ(scores[i], 0.0f);
}

TEST(HostAttention, TasksOutsideTheLimitsAreRefusedNamingTheField) {
  auto q = ha_test::make_request(0, 2, 2, 64, {3, 4}, 9);
  struct Case {
    void (*edit)(HostAttnTask&);
    const char* message;
  };
  // The last case has a product of 66 x 2^62, which does not fit in 64 bits, yet it must still be
  // refused as above the limit.
  const Case cases[] = {
      {[](HostAttnTask& t) { t.hd = 48; }, "hd 48 is not a positive multiple of 32"},
      {[](HostAttnTask& t) { t.hd = 0; }, "hd 0 is not a positive multiple of 32"},
      {[](HostAttnTask& t) { t.rows = 0; }, "rows 0 is outside 1 to 64"},
      {[](HostAttnTask& t) { t.rows = 65; }, "rows 65 is outside 1 to 64"},
      {[](HostAttnTask& t) { t.nkv = 0; }, "nkv 0 is 0 or does not divide nh 4"},
      {[](HostAttnTask& t) { t.nkv = 3; }, "nkv 3 is 0 or does not divide nh 4"},
      {[](HostAttnTask& t) { t.kv_mode = 3; }, "kv_mode 3 is not 0 (f16), 1 (q8) or 2 (q4)"},
      {[](HostAttnTask& t) { t.nh = 256, t.nkv = 1, t.hd = 128; }, "nh 256 x (hd 128 + 2) is above 32896"},
      {[](HostAttnTask& t) { t.nh = std::uint64_t{1} << 62, t.nkv = 1; }, "is above 32896"},
  };
  // The unedited task has to pass first; otherwise the refusals below could come from something
  // other than the edit.
  ASSERT_TRUE(check_host_attn_task(q->task).has_value());
  HostAttnTask limit = q->task;
  limit.nh = 256, limit.nkv = 1, limit.hd = 126 + 2;  // 256 x 130 = 33280: above
  EXPECT_FALSE(check_host_attn_task(limit).has_value());
  limit.nh = 128, limit.hd = 256;  // 128 x 258 = 33024: above
  EXPECT_FALSE(check_host_attn_task(limit).has_value());
  limit.nh = 64, limit.hd = 512;  // 64 x 514 = 32896: the largest allowed
  EXPECT_TRUE(check_host_attn_task(limit).has_value());
  for (const Case& c : cases) {
    // A fresh copy for each case, so that one edit does not carry over into the next.
    HostAttnTask t = q->task;
    c.edit(t);
    const auto r = check_host_attn_task(t);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_NE(r.error().full().find(c.message), std::string::npos) << r.error().full();
  }
  ha_test::set_positions(*q, {3, -1});
  const auto p = read_host_attn_positions(q->task);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().full(), "position -1 of row 1 is negative");
}

TEST(HostAttentionDeathTest, ARefusedTaskStopsTheProcessNamingTheField) {
  // The threadsafe style starts the test program anew for the dying statement, where a bare fork
  // would not carry over the pool's running threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto q = ha_test::make_request(0, 1, 1, 32, {2}, 9);
  q->task.hd = 40;
  EXPECT_DEATH(host_attn_callback(&q->task), "host attention: hd 40 is not a positive multiple of 32");
  // Put back to a valid width, so that the second death comes from the position.
  q->task.hd = 32;
  ha_test::set_positions(*q, {-5});
  EXPECT_DEATH(serve_host_attention(&q->task), "host attention: position -5 of row 0 is negative");
}

TEST(KvOnHost, SwitchValues) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t layer;
    bool want;
  };
  // The text one above this value does not fit in 64 bits and must leave the switch off. Asking at
  // the top layer exposes both mistakes: a value wrapped to 0 or held at the maximum would turn it
  // on.
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  // A number turns the switch on from that layer upward: 3 is off at layer 2 and on at 3 and 4.
  // One leading plus is accepted; other malformed text turns it off.
  const Case cases[] = {
      {"all", 0, true},      {"all", 999, true},   {"0", 0, true},       {"0", 7, true},
      {"+3", 2, false},      {"+3", 3, true},      {"3", 2, false},      {"3", 4, true},
      {"", 5, false},        {"-3", 5, false},     {"3x", 5, false},     {"+", 5, false},
      {"ALL", 5, false},     {" 3", 5, false},     {"18446744073709551616", top, false},
      {"18446744073709551615", top, true},         {"18446744073709551615", top - 1, false},
      {std::nullopt, 0, false},                    {std::string("3\xff"), 9, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kv_on_host_value(c.value, c.layer), c.want) << (c.value ? *c.value : "(unset)") << " layer " << c.layer;
  set_run_switch("TORVEX_KV_HOST", "2");
  EXPECT_FALSE(kv_on_host(1));
  EXPECT_TRUE(kv_on_host(2));
  // Cleared again so that later tests in this process do not inherit the setting.
  set_run_switch("TORVEX_KV_HOST", std::nullopt);
}

TEST(HostAttnPool, ThreadCountValues) {
  const std::size_t cpus = processor_count();
  struct Case {
    std::optional<std::string> value;
    std::size_t want;
  };
  // Only a positive whole number that fits is taken, with an optional plus. Zero, a sign alone, a
  // trailing space or an overflow falls back to the processor count.
  const Case cases[] = {{std::nullopt, cpus}, {"3", 3},      {"+3", 3},        {"abc", cpus}, {"-1", cpus},
                        {"", cpus},           {"0", cpus},   {"+", cpus},      {"3 ", cpus},  {"99999999999999999999", cpus}};
  for (const Case& c : cases) EXPECT_EQ(host_attn_threads_value(c.value), c.want) << (c.value ? *c.value : "(unset)");
}

// The timing window: a line on the 320th request, a fresh window after it.
TEST(HostAttention, TimingWindowReportsEvery320Requests) {
  auto q = ha_test::make_request(1, 1, 1, 32, {7, 2}, 13);
  set_run_switch("TORVEX_HA_PROF", "");
  // "host_attn window: {ms:.2} ms/call, 2.00 tokens/call, pos 7" and a newline.
  auto is_line = [](const std::string& out) {
    const std::string head = "host_attn window: ", tail = " ms/call, 2.00 tokens/call, pos 7\n";
    // The 4 is the shortest possible time, such as 0.01.
    if (out.size() < head.size() + tail.size() + 4 || out.rfind(head, 0) != 0 ||
        out.compare(out.size() - tail.size(), tail.size(), tail) != 0)
      return false;
    const std::string ms = out.substr(head.size(), out.size() - head.size() - tail.size());
    const std::size_t dot = ms.find('.');
    // Demands a digit before the dot and two after it: 12.34 has its dot at 2 and size 5, and 5 -
    // 2 = 3.
    if (dot == std::string::npos || dot == 0 || ms.size() - dot != 3) return false;
    for (std::size_t i = 0; i < ms.size(); ++i)
      if (i != dot && (ms[i] < '0' || ms[i] > '9')) return false;
    return true;
  };
  for (int window = 0; window < 2; ++window) {
    ::testing::internal::CaptureStderr();
    // The first 319 calls must stay silent and the next one prints; the second pass shows that the
    // count starts over.
    for (int i = 0; i < 319; ++i) serve_host_attention(&q->task);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "window " << window;
    ::testing::internal::CaptureStderr();
    serve_host_attention(&q->task);
    const std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(is_line(out)) << out;
  }
  set_run_switch("TORVEX_HA_PROF", std::nullopt);
  ::testing::internal::CaptureStderr();
  // More than a full window, so silence means that reporting is off and not that the window is
  // still filling.
  for (int i = 0; i < 330; ++i) serve_host_attention(&q->task);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A test thread plays the GPU: ha_post writes the areas, a fence, the task
// address into words 4 and 5, a fence, the new sequence into word 0;
// ha_wait polls word 16 and then reads the output.
TEST(HostAttention, MailboxServesRequestsInOrder) {
  static HostAttnMailbox mailbox{};  // lives as long as the server thread
  spawn_host_attn_thread(&mailbox);
  // The server thread reads and writes the same plain words, so the test goes through atomic
  // references to avoid a data race.
  std::atomic_ref<std::uint32_t> request(mailbox.words[0]), lo(mailbox.words[4]), hi(mailbox.words[5]),
      done(mailbox.words[16]);
  std::uint32_t seq = 0;
  std::vector<std::unique_ptr<Request>> requests;
  // The six requests go twice through the three types. Their first positions run from 5 to 1505,
  // and the last two, 1205 and 1505, need a second chunk.
  for (int i = 0; i < 6; ++i)
    requests.push_back(ha_test::make_request(static_cast<std::uint32_t>(i % 3), 2, 1, 64,
                                             {static_cast<std::int32_t>(300 * i + 5), 1}, 100 + i));
  for (int round = 0; round < 3; ++round)
    for (auto& q : requests) {
      std::fill(q->part.begin(), q->part.end(), std::numeric_limits<float>::quiet_NaN());
      std::atomic_thread_fence(std::memory_order_seq_cst);
      ++seq;
      const auto address = reinterpret_cast<std::uintptr_t>(&q->task);
      // The address must be in place before the sequence number changes, since that change is what
      // tells the server to read it. In the other order it could serve the previous task.
      lo.store(static_cast<std::uint32_t>(address), std::memory_order_relaxed);
      hi.store(static_cast<std::uint32_t>(static_cast<std::uint64_t>(address) >> 32), std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      // Requests go one at a time, so the done word still holds the previous number, or 0 before
      // the first.
      EXPECT_EQ(done.load(std::memory_order_acquire), seq - 1);
      request.store(seq, std::memory_order_release);
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      // The acquire load keeps the reads of the output from moving ahead of the sight of the done
      // word. The deadline turns a server that never answers into a failure and not a hang.
      while (done.load(std::memory_order_acquire) != seq) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "request " << seq << " not served";
        std::this_thread::yield();
      }
      std::atomic_thread_fence(std::memory_order_seq_cst);
      for (float x : q->part) ASSERT_FALSE(std::isnan(x)) << "request " << seq;
      // The oracle is consulted in the first round only; the later rounds check that reposted
      // tasks are still served and filled completely.
      if (round == 0) expect_matches_reference(*q, ha_test::dequantise(*q), {0, 1}, false);
    }
}

TEST(HostAttention, ConcurrentCallersBothGetTheirOwnAnswers) {
  // The two requests differ in type, heads, width and rows, so an answer mixed up between the
  // callers would show as a mismatch.
  auto a = ha_test::make_request(2, 4, 2, 128, {2500, 40}, 21);
  auto b = ha_test::make_request(0, 1, 4, 64, {3000}, 22);
  serve_host_attention(&a->task);
  serve_host_attention(&b->task);
  const std::vector<float> want_a = a->part, want_b = b->part;
  std::atomic<int> mismatches{0};
  auto run = [&](Request& q, const std::vector<float>& want) {
    std::vector<float> part(q.part.size());
    // Each thread writes to its own buffer through its own copy of the task, which leaves q.part
    // holding the answer computed alone.
    HostAttnTask t = q.task;
    t.part = part.data();
    for (int i = 0; i < 30; ++i) {
      std::fill(part.begin(), part.end(), 0.0f);
      serve_host_attention(&t);
      // Counted in an atomic because both threads add to it; the check itself waits until they are
      // joined.
      if (std::memcmp(part.data(), want.data(), part.size() * sizeof(float)) != 0) mismatches.fetch_add(1);
    }
  };
  std::thread ta([&] { run(*a, want_a); });
  std::thread tb([&] { run(*b, want_b); });
  ta.join();
  tb.join();
  EXPECT_EQ(mismatches.load(), 0);
  // Agreement with the answer computed alone proves little if that answer is wrong, so it is held
  // against the oracle as well.
  expect_matches_reference(*a, ha_test::dequantise(*a), {0, 1}, false);
  expect_matches_reference(*b, ha_test::dequantise(*b), {0}, false);
}

}  // namespace
}  // namespace torvex
