// The fast road's prompt cores: attention over a chunk in key tiles with a
// running maximum and sum, and the delta rule in blocks of positions as
// matrix products. Each against the plain per-row form (the exact road's),
// within rounding; the same bits on any number of threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/pool.hpp"
#include "gguf/model_file.hpp"
#include "model/float_tiles.hpp"
#include "model/internal.hpp"
#include "model/layers.hpp"
#include "model/model.hpp"
#include "support/gguf_fixture.hpp"
#include "support/tiny_model.hpp"

namespace torvex {
namespace {

std::vector<float> random_values(std::size_t n, std::uint32_t seed, float lo, float hi) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

float largest(const std::vector<float>& v) {
  float m = 0.0f;
  for (float x : v) m = std::max(m, std::abs(x));
  return m;
}

// Largest difference relative to the largest value of `want`.
float relative_gap(const std::vector<float>& got, const std::vector<float>& want) {
  EXPECT_EQ(got.size(), want.size());
  float gap = 0.0f;
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) gap = std::max(gap, std::abs(got[i] - want[i]));
  return gap / std::max(largest(want), 1e-30f);
}

fixture::TinyModelOptions core_options(const std::string& arch) {
  fixture::TinyModelOptions o;
  o.vocabulary = false;
  o.arch = arch;
  o.n_embd = 128;
  o.n_head = 8;
  o.n_head_kv = 2;
  o.head_dim = 64;
  o.n_ff = 256;
  o.ssm_d_inner = 256;
  o.ssm_d_state = 32;
  o.ssm_n_group = 2;
  o.ssm_dt_rank = 8;
  return o;
}

struct AttnCase {
  const char* name;
  bool sinks;
  std::uint64_t window;  // 0: none
};

TEST(FloatTiles, EveryElementIsItsOwnFusedChainInOrder) {
  // C += A B and C += A^T B: whatever the register blocking, element (i, j)
  // is c, then fma(a(i, p), b(p, j), .) for p = 0, 1, ... in order. Shapes
  // off every block size (1..13 rows, 1..40 columns), strides wider than
  // the rows.
  for (std::size_t m : {1u, 4u, 5u, 6u, 7u, 12u, 13u})
    for (std::size_t n : {1u, 7u, 8u, 16u, 23u, 40u})
      for (std::size_t k : {1u, 9u, 64u}) {
        SCOPED_TRACE(std::to_string(m) + "x" + std::to_string(n) + "x" + std::to_string(k));
        const std::size_t lda = k + 3, ldb = n + 5, ldc = n + 2;
        const std::vector<float> a = random_values(m * lda, 1, -1.0f, 1.0f), b = random_values(k * ldb, 2, -1.0f, 1.0f);
        const std::vector<float> c0 = random_values(m * ldc, 3, -1.0f, 1.0f);
        std::vector<float> want = c0;
        for (std::size_t i = 0; i < m; ++i)
          for (std::size_t j = 0; j < n; ++j) {
            float s = want[i * ldc + j];
            for (std::size_t p = 0; p < k; ++p) s = std::fma(a[i * lda + p], b[p * ldb + j], s);
            want[i * ldc + j] = s;
          }
        std::vector<float> got = c0;
        model_detail::gemm_add(m, n, k, a.data(), lda, b.data(), ldb, got.data(), ldc);
        EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0);
        got = c0;
        model_detail::gemm_add_panels(m, n, k, a.data(), lda, 1, b.data(), ldb, got.data(), ldc);
        EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0);
        // C = A B: the chains start from 0, whatever C held (NaN here); the
        // room between C's rows is left as it was.
        std::vector<float> zero(m * ldc, 0.0f), from_zero = zero;
        for (std::size_t i = 0; i < m; ++i)
          for (std::size_t j = 0; j < n; ++j) {
            float sum = 0.0f;
            for (std::size_t p = 0; p < k; ++p) sum = std::fma(a[i * lda + p], b[p * ldb + j], sum);
            from_zero[i * ldc + j] = sum;
          }
        std::vector<float> set(m * ldc, std::nanf(""));
        for (std::size_t i = 0; i < m; ++i)
          for (std::size_t j = n; j < ldc; ++j) set[i * ldc + j] = from_zero[i * ldc + j] = 5.0f;
        model_detail::gemm_panels(m, n, k, a.data(), lda, 1, b.data(), ldb, set.data(), ldc);
        EXPECT_EQ(std::memcmp(set.data(), from_zero.data(), set.size() * sizeof(float)), 0);
        // The same A stored transposed (column i of at is row i of A).
        std::vector<float> at(k * (m + 1));
        for (std::size_t i = 0; i < m; ++i)
          for (std::size_t p = 0; p < k; ++p) at[p * (m + 1) + i] = a[i * lda + p];
        got = c0;
        model_detail::gemm_add_strided(m, n, k, at.data(), 1, m + 1, b.data(), ldb, got.data(), ldc);
        EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0);
        got = c0;
        model_detail::gemm_add_panels(m, n, k, at.data(), 1, m + 1, b.data(), ldb, got.data(), ldc);
        EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0);
      }
}

TEST(FloatTiles, TransposeMovesEveryElementAndNothingElse) {
  // Whole 8 by 8 blocks and the ragged edges of both sides, strides wider
  // than the rows; the room between the destination's rows keeps its
  // values.
  for (std::size_t rows : {1u, 8u, 13u, 24u})
    for (std::size_t cols : {3u, 8u, 21u, 32u}) {
      SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols));
      const std::size_t lds = cols + 3, ldd = rows + 5;
      const std::vector<float> src = random_values(rows * lds, 4, -1.0f, 1.0f);
      std::vector<float> want(cols * ldd, 7.0f), got = want;
      for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) want[c * ldd + r] = src[r * lds + c];
      model_detail::transpose(rows, cols, src.data(), lds, got.data(), ldd);
      EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0);
    }
}

TEST(FloatTiles, ExponentialsOfRowsTakeTheirShiftAndSumInRowOrder) {
  // Each value exp(x - sub[col]) with exp_in_place's bits, each column's sum
  // added to row by row; column counts off the vector width, rows with room
  // between them, and a masked (-inf) score that must come out 0.
  for (std::size_t cols : {1u, 5u, 8u, 13u, 64u}) {
    SCOPED_TRACE(cols);
    const std::size_t rows = 7, ld = cols + 3;
    std::vector<float> x = random_values(rows * ld, 8, -6.0f, 2.0f);
    x[2 * ld] = -std::numeric_limits<float>::infinity();
    const std::vector<float> sub = random_values(cols, 9, -1.0f, 1.0f);
    const std::vector<float> sum0 = random_values(cols, 10, 0.0f, 3.0f);
    std::vector<float> want = x, want_sum = sum0;
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t c = 0; c < cols; ++c) want[r * ld + c] -= sub[c];
      model_detail::exp_in_place(want.data() + r * ld, cols);
      for (std::size_t c = 0; c < cols; ++c) want_sum[c] += want[r * ld + c];
    }
    std::vector<float> got = x, got_sum = sum0;
    model_detail::exp_rows_sum(rows, cols, got.data(), ld, sub.data(), got_sum.data());
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(got_sum.data(), want_sum.data(), cols * sizeof(float)), 0);
    EXPECT_EQ(got[2 * ld], 0.0f);
  }
}

// A chunk of `rows` rows after `past` cached rows.
struct Depth {
  std::size_t past, rows;
};

TEST(TiledAttention, MatchesThePerRowHeadsWithSinksWindowsAndGates) {
  fixture::TempDir dir;
  GgufFile file = open_model_gguf(fixture::write_tiny_model(dir, core_options("qwen35"), "attn")).value();
  Model m = load_model(file, true).value();
  std::uint64_t layer = 0;
  while (m.layer[layer].kind != LayerKind::Attn) ++layer;
  ModelConfig& c = m.config;
  ASSERT_TRUE(c.q_gate);
  const std::size_t hd = c.head_dim, nh = c.n_head, kvw = c.n_head_kv * hd;
  const std::size_t q_row = 2 * nh * hd;
  const std::vector<float> sink_values = random_values(nh, 5, -1.0f, 2.0f);
  // Tiles of 64 keys; blocks of 16 rows (four query heads a key head):
  // - 130 cached rows before 70: tiles cut the chunk's own rows and those
  //   before it, five blocks cut into runs of tiles;
  // - a first chunk of 5 rows: one tile, each row's causal end inside it;
  // - 1,000 cached rows before 33: one block's keys in many runs;
  // - 64 cached rows before 64: the chunk starts on a tile edge;
  // - 250 cached rows before 200: enough blocks that nothing is cut.
  for (const Depth d : {Depth{130, 70}, Depth{0, 5}, Depth{1000, 33}, Depth{64, 64}, Depth{250, 200}}) {
    SCOPED_TRACE(std::to_string(d.past) + " + " + std::to_string(d.rows));
    const std::size_t all = d.past + d.rows;
    AttnCache cache;
    const std::vector<float> keys = random_values(all * kvw, 1, -1.0f, 1.0f);
    const std::vector<float> values = random_values(all * kvw, 2, -1.0f, 1.0f);
    cache.k.assign(keys.begin(), keys.end());
    cache.v.assign(values.begin(), values.end());
    const std::vector<float> q = random_values(d.rows * q_row, 3, -2.0f, 2.0f);
    const std::vector<float> qh = random_values(d.rows * nh * hd, 4, -3.0f, 3.0f);
    for (const AttnCase& k : {AttnCase{"plain", false, 0}, AttnCase{"sinks", true, 0}, AttnCase{"window", false, 40},
                              AttnCase{"window and sinks", true, 100}}) {
      SCOPED_TRACE(k.name);
      m.layer[layer].attn.sinks = k.sinks ? std::span<const float>(sink_values) : std::span<const float>();
      c.swa.assign(c.n_layer, false);
      c.n_swa = k.window;
      if (k.window != 0) c.swa[layer] = true;
      std::vector<KeyRange> keys(d.rows);
      std::vector<float> want(d.rows * nh * hd), scores(all);
      std::vector<std::uint32_t> positions;
      for (std::size_t r = 0; r < d.rows; ++r) {
        const std::uint64_t p = d.past + r;
        positions.clear();
        for (std::uint64_t at = k.window != 0 && p + 1 > k.window ? p + 1 - k.window : 0; at <= p; ++at)
          positions.push_back(static_cast<std::uint32_t>(at));
        keys[r] = {positions.front(), positions.back()};
        for (std::size_t h = 0; h < nh; ++h)
          attention_head(m, layer, qh.data() + r * nh * hd + h * hd, q.data() + r * q_row + h * 2 * hd + hd, cache,
                         positions, h, scores.data(), want.data() + r * nh * hd + h * hd);
      }
      std::vector<float> one, parts(3, 9.0f);  // stale room from an earlier call
      for (std::size_t threads : {1u, 3u, 4u, 8u}) {
        set_pool_threads(threads);
        std::vector<float> got(d.rows * nh * hd, -7.0f);
        attention_chunk_tiled(m, layer, d.rows, q.data(), q_row, qh.data(), cache, keys, got.data(), parts);
        EXPECT_LT(relative_gap(got, want), 1e-5f) << threads << " threads";
        if (one.empty())
          one = got;
        else
          EXPECT_EQ(std::memcmp(one.data(), got.data(), got.size() * sizeof(float)), 0) << threads << " threads";
      }
      set_pool_threads(0);
    }
  }
}

// Records the pieces a chunk's attention hands on, each with the values its
// columns held then.
struct PieceLog {
  struct Piece {
    std::size_t r0, r1, c0, c1;
    std::vector<float> seen;
  };
  const float* out = nullptr;
  std::size_t width = 0;
  std::mutex mu;
  std::vector<Piece> pieces;
  static void take(void* ctx, std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1) {
    auto& log = *static_cast<PieceLog*>(ctx);
    Piece p{r0, r1, c0, c1, {}};
    for (std::size_t r = r0; r < r1; ++r)
      p.seen.insert(p.seen.end(), log.out + r * log.width + c0, log.out + r * log.width + c1);
    std::lock_guard lock(log.mu);
    log.pieces.push_back(std::move(p));
  }
};

TEST(TiledAttention, EachPieceOfTheOutputIsHandedOnOnceItIsWhole) {
  // Pieces of 256 output values against key groups (heads of one key head)
  // of 128 (a piece spans two groups, and the last piece is shorter), of
  // 256 (a group a piece) and of 384 values (a piece spans the end of one
  // group and the start of the next); chunks of one tile, of several blocks
  // with runs of tiles, and of one block over many runs. Each piece of each
  // block's rows is handed on once, when its values are those the call
  // ends with, on one thread and on three; the values are
  // attention_chunk_tiled's.
  struct Heads {
    std::uint32_t n_head, n_head_kv, head_dim;
  };
  fixture::TempDir dir;
  for (const Heads hs : {Heads{6, 3, 64}, Heads{8, 2, 64}, Heads{8, 2, 96}}) {
    const std::string name = std::to_string(hs.n_head) + "x" + std::to_string(hs.head_dim) + " over " +
                             std::to_string(hs.n_head_kv);
    SCOPED_TRACE(name);
    fixture::TinyModelOptions o = core_options("qwen35");
    o.n_head = hs.n_head;
    o.n_head_kv = hs.n_head_kv;
    o.head_dim = hs.head_dim;
    GgufFile file = open_model_gguf(fixture::write_tiny_model(dir, o, "pieces " + name)).value();
    const Model m = load_model(file, true).value();
    std::uint64_t layer = 0;
    while (m.layer[layer].kind != LayerKind::Attn) ++layer;
    const ModelConfig& c = m.config;
    const std::size_t hd = c.head_dim, nh = c.n_head, kvw = c.n_head_kv * hd, width = nh * hd;
    const std::size_t q_row = (c.q_gate ? 2 : 1) * width, piece = 256, pieces = (width + piece - 1) / piece;
    for (const Depth d : {Depth{0, 5}, Depth{130, 70}, Depth{1000, 33}}) {
      SCOPED_TRACE(std::to_string(d.past) + " + " + std::to_string(d.rows));
      const std::size_t all = d.past + d.rows;
      AttnCache cache;
      const std::vector<float> keys_in = random_values(all * kvw, 1, -1.0f, 1.0f);
      const std::vector<float> values = random_values(all * kvw, 2, -1.0f, 1.0f);
      cache.k.assign(keys_in.begin(), keys_in.end());
      cache.v.assign(values.begin(), values.end());
      const std::vector<float> q = random_values(d.rows * q_row, 3, -2.0f, 2.0f);
      const std::vector<float> qh = random_values(d.rows * width, 4, -3.0f, 3.0f);
      std::vector<KeyRange> keys(d.rows);
      for (std::size_t r = 0; r < d.rows; ++r) keys[r] = {0, d.past + r};
      std::vector<float> want(d.rows * width), room;
      set_pool_threads(1);
      attention_chunk_tiled(m, layer, d.rows, q.data(), q_row, qh.data(), cache, keys, want.data(), room);
      for (const std::size_t threads : {1u, 3u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        set_pool_threads(threads);
        std::vector<float> got(d.rows * width, -7.0f);
        PieceLog log;
        log.out = got.data();
        log.width = width;
        ChunkAttention plan;
        plan_chunk_attention(m, layer, d.rows, q.data(), q_row, qh.data(), cache, keys, got.data(), threads, room,
                             plan, ColumnsDone{&log, &PieceLog::take}, piece);
        std::atomic<std::size_t> next{0};
        parallel_for(threads, 1, [&](std::size_t own, std::size_t) {
          for (std::size_t u; (u = next.fetch_add(1)) < plan.tasks.size();) chunk_attention_task(m, plan, u, own);
        });
        EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
        std::vector<int> handed(d.rows * pieces, 0);
        for (const PieceLog::Piece& p : log.pieces) {
          ASSERT_EQ(p.c0 % piece, 0u);
          ASSERT_EQ(p.c1, std::min(width, p.c0 + piece));
          ASSERT_LT(p.r0, p.r1);
          ASSERT_LE(p.r1, d.rows);
          for (std::size_t r = p.r0; r < p.r1; ++r) {
            ++handed[r * pieces + p.c0 / piece];
            EXPECT_EQ(std::memcmp(p.seen.data() + (r - p.r0) * (p.c1 - p.c0), got.data() + r * width + p.c0,
                                  (p.c1 - p.c0) * sizeof(float)),
                      0)
                << "row " << r << " from " << p.c0;
          }
        }
        EXPECT_EQ(std::count(handed.begin(), handed.end(), 1), static_cast<std::ptrdiff_t>(handed.size()));
      }
      set_pool_threads(0);
    }
  }
}

// A delta layer's chunk from the same state on both roads.
struct DeltaRun {
  std::vector<float> y, state, conv;
  std::vector<float> conv_out;  // the convolution's outputs, n rows of every channel
};

DeltaRun run_delta(const Model& m, std::uint64_t layer, std::size_t n, const std::vector<float>& qkv,
                   const std::vector<float>& z, const std::vector<float>& b, const std::vector<float>& a,
                   const DeltaCache& start) {
  DeltaCache cache = start;
  StepScratch s;
  DeltaRun r;
  r.y.assign(n * m.config.ssm_d_inner, 0.0f);
  EXPECT_TRUE(delta_net_chunk(m, layer, n, qkv, z, b, a, cache, r.y, s).has_value());
  r.state = cache.state;
  r.conv = cache.conv;
  r.conv_out.assign(s.conv_out.begin(), s.conv_out.begin() + static_cast<std::ptrdiff_t>(n * m.layer[layer].delta.qkv.ne1));
  return r;
}

TEST(ChunkedDeltaRule, MatchesThePositionByPositionRule) {
  fixture::TempDir dir;
  for (const char* arch : {"qwen35", "qwen3next"}) {
    SCOPED_TRACE(arch);
    GgufFile file = open_model_gguf(fixture::write_tiny_model(dir, core_options(arch), arch)).value();
    const Model fast = load_model(file, true).value(), exact = load_model(file, false).value();
    const ModelConfig& c = fast.config;
    const std::uint64_t layer = 0;
    ASSERT_EQ(fast.layer[layer].kind, LayerKind::Delta);
    const DeltaTensors& t = fast.layer[layer].delta;
    const std::size_t C = t.qkv.ne1, vh = c.ssm_dt_rank;
    // 150 positions: two whole blocks of 64 and one of 22.
    for (std::size_t n : {2u, 150u}) {
      SCOPED_TRACE(n);
      const std::vector<float> qkv = random_values(n * C, 11, -1.0f, 1.0f);
      const std::vector<float> z = random_values(n * c.ssm_d_inner, 12, -2.0f, 2.0f);
      const std::vector<float> b = random_values(n * vh, 13, -3.0f, 3.0f);
      const std::vector<float> a = random_values(n * vh, 14, -4.0f, 2.0f);
      DeltaCache start;
      start.state = random_values(c.ssm_d_inner * c.ssm_d_state, 15, -0.5f, 0.5f);
      start.conv = random_values((c.ssm_conv - 1) * C, 16, -1.0f, 1.0f);
      const DeltaRun want = run_delta(exact, layer, n, qkv, z, b, a, start);
      const DeltaRun got = run_delta(fast, layer, n, qkv, z, b, a, start);
      EXPECT_LT(relative_gap(got.y, want.y), 1e-4f);
      EXPECT_LT(relative_gap(got.state, want.state), 1e-4f);
      EXPECT_EQ(got.conv, want.conv);
      // The value channels' convolution (not normalised afterwards) is the
      // same arithmetic on both roads: the same bits at every position.
      const std::size_t G = c.ssm_n_group * c.ssm_d_state;
      for (std::size_t p = 0; p < n; ++p)
        ASSERT_EQ(std::memcmp(got.conv_out.data() + p * C + 2 * G, want.conv_out.data() + p * C + 2 * G,
                              (C - 2 * G) * sizeof(float)),
                  0)
            << "position " << p;
      set_pool_threads(3);
      const DeltaRun three = run_delta(fast, layer, n, qkv, z, b, a, start);
      set_pool_threads(0);
      EXPECT_EQ(std::memcmp(three.y.data(), got.y.data(), got.y.size() * sizeof(float)), 0);
      EXPECT_EQ(std::memcmp(three.state.data(), got.state.data(), got.state.size() * sizeof(float)), 0);
    }
  }
}


// One position of the recurrence as plain row-by-row arithmetic: the
// convolution, the unit heads, the gates, then for each value head its
// state rows one at a time (scaled by the decay, the product with the key,
// the correction, the update and the product with the query, each sum in
// index order) and the gated norm.
void plain_delta_step(const Model& m, std::uint64_t layer, const std::vector<float>& qkv,
                      const std::vector<float>& z, const std::vector<float>& b, const std::vector<float>& a,
                      DeltaCache& cache, std::vector<float>& y) {
  using model_detail::sigmoid;
  using model_detail::silu;
  const ModelConfig& c = m.config;
  const DeltaTensors& t = m.layer[layer].delta;
  const std::size_t ds = c.ssm_d_state, kg = c.ssm_n_group, vh = c.ssm_dt_rank, hv = c.ssm_d_inner / vh;
  const std::size_t G = kg * ds, C = c.ssm_d_inner + 2 * G, K = c.ssm_conv;
  std::vector<float> co(C);
  for (std::size_t ch = 0; ch < C; ++ch) {
    float acc = 0.0f;
    for (std::size_t j = 0; j + 1 < K; ++j) acc += cache.conv[j * C + ch] * t.conv[ch * K + j];
    acc += qkv[ch] * t.conv[ch * K + K - 1];
    co[ch] = silu(acc);
    for (std::size_t j = 0; j + 2 < K; ++j) cache.conv[j * C + ch] = cache.conv[(j + 1) * C + ch];
    cache.conv[(K - 2) * C + ch] = qkv[ch];
  }
  for (std::size_t h = 0; h < 2 * kg; ++h) {
    float* x = co.data() + h * ds;
    float ss = 0.0f;
    for (std::size_t i = 0; i < ds; ++i) ss += x[i] * x[i];
    const float inv = 1.0f / std::max(std::sqrt(ss), c.eps);
    for (std::size_t i = 0; i < ds; ++i) x[i] *= inv;
  }
  const float inv_sqrt_ds = 1.0f / std::sqrt(static_cast<float>(ds));
  for (std::size_t mh = 0; mh < vh; ++mh) {
    const float beta = sigmoid(b[mh]);
    float tt = a[mh] + t.dt_bias[mh];
    if (!(tt > 20.0f)) tt = std::log1p(std::exp(tt));
    const float e = std::exp(tt * t.a[mh]);
    const std::size_t g = c.k_interleave ? mh / (vh / kg) : mh % kg;
    const float* q = co.data() + g * ds;
    const float* k = co.data() + G + g * ds;
    const float* v = co.data() + 2 * G + mh * hv;
    float* yo = y.data() + mh * hv;
    for (std::size_t j = 0; j < hv; ++j) {
      float* row = cache.state.data() + (mh * hv + j) * ds;
      for (std::size_t i = 0; i < ds; ++i) row[i] *= e;
      float r = 0.0f;
      for (std::size_t i = 0; i < ds; ++i) r += row[i] * k[i];
      const float u = (v[j] - r) * beta;
      float o = 0.0f;
      for (std::size_t i = 0; i < ds; ++i) {
        row[i] = u * k[i] + row[i];
        o += row[i] * q[i];
      }
      yo[j] = o * inv_sqrt_ds;
    }
    float ss = 0.0f;
    for (std::size_t j = 0; j < hv; ++j) ss += yo[j] * yo[j];
    const float inv = 1.0f / std::sqrt(ss / static_cast<float>(hv) + c.eps);
    for (std::size_t j = 0; j < hv; ++j) yo[j] = silu(z[mh * hv + j]) * (inv * yo[j] * t.norm[j]);
  }
}

TEST(DeltaRule, AStepIsThePlainRowByRowRuleBitForBit) {
  // The step's value heads run their state rows eight at a time in vector
  // lanes where the rows' length is a multiple of eight: heads of 32 rows
  // (blocks of eight alone) and of 12 (a block of eight and four rows left),
  // rows of 32 and 24 values, and rows of 20 (no lanes), with and without
  // interleaved key heads; three positions on, on 1 and 3 threads.
  struct Shape {
    const char* arch;
    std::uint32_t inner, state;
  };
  fixture::TempDir dir;
  for (const Shape& sh : {Shape{"qwen35", 256, 32}, Shape{"qwen3next", 96, 24}, Shape{"qwen35", 96, 20}}) {
    SCOPED_TRACE(std::string(sh.arch) + " " + std::to_string(sh.inner) + " " + std::to_string(sh.state));
    fixture::TinyModelOptions o = core_options(sh.arch);
    o.ssm_d_inner = sh.inner;
    o.ssm_d_state = sh.state;
    const std::string name = std::string(sh.arch) + std::to_string(sh.inner) + "_" + std::to_string(sh.state);
    GgufFile file = open_model_gguf(fixture::write_tiny_model(dir, o, name)).value();
    const Model m = load_model(file, false).value();
    const ModelConfig& c = m.config;
    ASSERT_EQ(m.layer[0].kind, LayerKind::Delta);
    const std::size_t C = m.layer[0].delta.qkv.ne1, vh = c.ssm_dt_rank;
    DeltaCache start;
    start.state = random_values(c.ssm_d_inner * c.ssm_d_state, 21, -0.5f, 0.5f);
    start.conv = random_values((c.ssm_conv - 1) * C, 22, -1.0f, 1.0f);
    for (std::size_t threads : {1u, 3u}) {
      SCOPED_TRACE(threads);
      set_pool_threads(threads);
      DeltaCache got = start, want = start;
      StepScratch s;
      for (std::uint32_t p = 0; p < 3; ++p) {
        const std::vector<float> qkv = random_values(C, 30 + p, -1.0f, 1.0f);
        const std::vector<float> z = random_values(c.ssm_d_inner, 40 + p, -2.0f, 2.0f);
        const std::vector<float> b = random_values(vh, 50 + p, -3.0f, 3.0f);
        const std::vector<float> a = random_values(vh, 60 + p, -4.0f, 2.0f);
        std::vector<float> y(c.ssm_d_inner, 0.0f), plain(c.ssm_d_inner, 0.0f);
        ASSERT_TRUE(delta_net_core(m, 0, qkv, z, b, a, got, y, s).has_value());
        plain_delta_step(m, 0, qkv, z, b, a, want, plain);
        EXPECT_EQ(std::memcmp(y.data(), plain.data(), y.size() * sizeof(float)), 0) << p;
        EXPECT_EQ(std::memcmp(got.state.data(), want.state.data(), want.state.size() * sizeof(float)), 0) << p;
        EXPECT_EQ(got.conv, want.conv) << p;
      }
    }
    set_pool_threads(0);
  }
}

}  // namespace
}  // namespace torvex
