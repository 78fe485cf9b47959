// The raon1 engine's pooled forms against the forms they stand for, bit for
// bit, on 1, 3 and 8 threads: the chunk's RDA recurrence one pool item per
// head against the token steps, the write-back in vectors (one token, or
// several at once) against the plain column loop, the latent attention of
// all heads at once (rows and values split over the pool or not) against
// plain per-head loops, and the logits of a chunk and of token steps
// whatever the thread count.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "base/pool.hpp"
#include "families/raon/raon.hpp"
#include "families/raon/raon_model.hpp"
#include "gguf/model_file.hpp"
#include "mat/products.hpp"
#include "support/gguf_fixture.hpp"
#include "support/random.hpp"

namespace torvex {
namespace {

constexpr std::size_t kThreads[] = {1, 3, 8};

class RaonPooled : public ::testing::Test {
 protected:
  void TearDown() override { set_pool_threads(0); }
};

struct Loaded {
  fixture::TempDir dir;
  GgufFile file;
  RaonModel model;
};

std::unique_ptr<Loaded> load(const fixture::FamilyModelOptions& o) {
  auto l = std::make_unique<Loaded>();
  l->file = open_model_gguf(fixture::write_family_model(l->dir, o, "raon.gguf")).value();
  l->model = raon_load_model(l->file).value();
  return l;
}


bool same_bits(std::span<const float> a, std::span<const float> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

void expect_same_state(const RdaState& a, const RdaState& b) {
  EXPECT_TRUE(same_bits(a.conv_q, b.conv_q));
  EXPECT_TRUE(same_bits(a.conv_k, b.conv_k));
  EXPECT_TRUE(same_bits(a.conv_v, b.conv_v));
  EXPECT_TRUE(same_bits(a.recurrent, b.recurrent));
}

// Three heads (no multiple of the pool's split) of 16 values (two blocks of
// eight state rows) and of 64 (two runs of four blocks), a state that is not
// zero, seven tokens; with and without the states after each token.
TEST_F(RaonPooled, RdaTokensOverHeadsGiveTheTokenSteps) {
  for (const std::uint32_t D : {16u, 64u}) {
    SCOPED_TRACE(D);
    auto l = load(test::raon_options(test::RaonShape{.H = 3, .D = D}));
    const RaonModel& m = l->model;
    const RdaAttention& a = std::get<RdaAttention>(m.layers[0].attn);
    const std::uint64_t H = m.hparams.n_head, W = H * m.hparams.kda_head_dim, G = a.ssm_g.rows;
    RdaState start = *m.rda_states[0];
    start.conv_q = fixture::random_floats(start.conv_q.size(), 1);
    start.conv_k = fixture::random_floats(start.conv_k.size(), 2);
    start.conv_v = fixture::random_floats(start.conv_v.size(), 3);
    start.recurrent = fixture::random_floats(start.recurrent.size(), 4, -0.2f, 0.2f);
    for (const std::uint64_t n : {1u, 7u}) {
      SCOPED_TRACE(n);
      const std::vector<float> P = fixture::random_floats(3 * n * W + n * G, 5, -2.0f, 2.0f),
                               X = fixture::random_floats(n * H, 6, -3.0f, 3.0f),
                               R = fixture::random_floats(n * H, 7, -3.0f, 3.0f),
                               F = fixture::random_floats(n * W, 8, -2.0f, 2.0f);
      const RaonRdaRows rows{.n = n, .P = P, .X = X, .R = R, .F = F};
      // The token steps on one thread.
      set_pool_threads(1);
      RdaState want_state = start;
      std::vector<float> want(n * W, 0.0f);
      std::vector<RdaState> want_after;
      for (std::uint64_t t = 0; t < n; ++t) {
        raon_rda_token(m, a, want_state, rows, t, std::span<float>(want).subspan(t * W, W));
        want_after.push_back(want_state);
      }
      for (const std::size_t threads : kThreads) {
        SCOPED_TRACE(threads);
        set_pool_threads(threads);
        for (const bool keep : {false, true}) {
          RdaState state = start;
          std::vector<RdaState> after(keep ? n : 0, *m.rda_states[0]);
          std::vector<RdaState*> where;
          for (RdaState& s : after) where.push_back(&s);
          std::vector<float> got(n * W, 0.0f);
          raon_rda_tokens(m, a, state, rows, got, where);
          EXPECT_TRUE(same_bits(got, want));
          expect_same_state(state, want_state);
          for (std::size_t t = 0; t < after.size(); ++t) expect_same_state(after[t], want_after[t]);
        }
        // Token steps on several threads give the one-thread bits too.
        RdaState state = start;
        std::vector<float> got(n * W, 0.0f);
        for (std::uint64_t t = 0; t < n; ++t) raon_rda_token(m, a, state, rows, t, std::span<float>(got).subspan(t * W, W));
        EXPECT_TRUE(same_bits(got, want));
      }
    }
  }
}

// A site of four streams of 96 values (17 logit rows: items of four rows
// and a last one alone on one and three threads, of three rows and a last
// two on eight; 384 columns), Q8_0 and F32: the logits of mat_vec and the
// plain sum of squares.
TEST_F(RaonPooled, SiteLogitsGiveTheMatrixProduct) {
  for (const QuantType type : {QuantType::Q8_0, QuantType::F32}) {
    SCOPED_TRACE(static_cast<int>(type));
    fixture::FamilyModelOptions o = test::raon_options(test::RaonShape{.E = 96, .N = 4});
    o.matrix_type = type;
    auto l = load(o);
    const Mat& w = l->model.layers[1].hc_ffn.fn_weight;
    ASSERT_EQ(w.rows, 17u);
    const std::vector<float> streams = fixture::random_floats(w.cols, 31, -3.0f, 3.0f);
    set_pool_threads(1);
    std::vector<float> want(w.rows);
    mat_vec(w, streams, want);
    float want_ss = 0;
    for (float v : streams) want_ss += v * v;
    for (const std::size_t threads : kThreads) {
      SCOPED_TRACE(threads);
      set_pool_threads(threads);
      std::vector<float> got(w.rows, -1.0f);
      const float ss = raon_site_logits(w, streams, got);
      EXPECT_TRUE(same_bits(got, want));
      EXPECT_EQ(std::bit_cast<std::uint32_t>(ss), std::bit_cast<std::uint32_t>(want_ss));
    }
  }
}

// A width of a whole block of columns and a part of one (and past the last
// vector of eight), three streams, five tokens.
TEST_F(RaonPooled, HcPostRowsGiveTheTokenWriteBacks) {
  const std::uint64_t E = 300, N = 3, n = 5;
  const std::vector<float> streams = fixture::random_floats(n * N * E, 11), y = fixture::random_floats(n * E, 12);
  std::vector<RaonHcWeights> w(n);
  for (std::uint64_t t = 0; t < n; ++t) {
    w[t].pre = fixture::random_floats(N, 20 + t);
    w[t].post = fixture::random_floats(N, 30 + t, 0.0f, 2.0f);
    w[t].res = fixture::random_floats(N * N, 40 + t, 0.0f, 1.0f);
  }
  // The plain column loop: post y first, then the old streams in order.
  std::vector<float> want = streams;
  for (std::uint64_t t = 0; t < n; ++t)
    for (std::uint64_t c = 0; c < E; ++c)
      for (std::uint64_t i = 0; i < N; ++i) {
        float v = w[t].post[i] * y[t * E + c];
        for (std::uint64_t k = 0; k < N; ++k) v += w[t].res[i * N + k] * streams[t * N * E + k * E + c];
        want[t * N * E + i * E + c] = v;
      }
  std::vector<float> one = streams;
  for (std::uint64_t t = 0; t < n; ++t)
    raon_hc_post(E, N, std::span<float>(one).subspan(t * N * E, N * E), std::span<const float>(y).subspan(t * E, E),
                 w[t].post, w[t].res);
  EXPECT_TRUE(same_bits(one, want));
  for (const std::size_t threads : kThreads) {
    SCOPED_TRACE(threads);
    set_pool_threads(threads);
    std::vector<float> got = streams;
    raon_hc_post_rows(E, N, got, y, w);
    EXPECT_TRUE(same_bits(got, want));
  }
}

// The attention as one head at a time would compute it: plain sums in
// order, the library's exp, the weights applied row by row.
std::vector<float> plain_attention(const RaonMlaQuery& q) {
  const std::uint64_t row = q.L + q.R;
  std::vector<float> out(q.H * q.L, 0.0f);
  for (std::uint64_t h = 0; h < q.H; ++h) {
    std::vector<float> s(q.T);
    for (std::uint64_t t = 0; t < q.T; ++t) {
      const float* c = q.cache.data() + t * row;
      float a = 0, b = 0;
      for (std::uint64_t i = 0; i < q.L; ++i) a += q.qt[h * q.L + i] * c[i];
      for (std::uint64_t i = 0; i < q.R; ++i) b += q.qr[h * q.K + i] * c[q.L + i];
      s[t] = (a + b) * q.lambda;
    }
    float mx = -INFINITY;
    for (float v : s) mx = std::max(mx, v);
    float Z = 0;
    for (float& v : s) {
      v = std::exp(v - mx);
      Z += v;
    }
    const float inv = 1.0f / Z;
    for (std::uint64_t t = 0; t < q.T; ++t) {
      const float w = s[t] * inv;
      for (std::uint64_t i = 0; i < q.L; ++i) out[h * q.L + i] += w * q.cache[t * row + i];
    }
  }
  return out;
}

// Thirteen heads (for the values three groups of four and one alone, for
// the pool's scores a vector of eight and one of five), latent rows of 75
// values (three blocks of the pool's split, the last with a tail past the
// vectors), 6 shared key values, 1, 37, 130 and 700 rows (enough scores for
// the heads' softmax on the pool; row counts past whole groups of eight).
TEST_F(RaonPooled, LatentAttentionOfAllHeadsGivesThePlainLoops) {
  const std::uint64_t H = 13, L = 75, R = 6, K = 9;
  for (const std::uint64_t T : {1u, 37u, 130u, 700u}) {
    SCOPED_TRACE(T);
    const std::vector<float> cache = fixture::random_floats(T * (L + R), 50 + T, -2.0f, 2.0f);
    const std::vector<float> qt = fixture::random_floats(H * L, 60, -1.5f, 1.5f),
                             qr = fixture::random_floats(H * K, 61, -1.5f, 1.5f);
    const RaonMlaQuery q{.cache = cache, .T = T, .L = L, .R = R, .H = H, .K = K, .qt = qt.data(), .qr = qr.data(),
                         .lambda = 0.25f};
    const std::vector<float> want = plain_attention(q);
    for (const std::size_t threads : kThreads) {
      SCOPED_TRACE(threads);
      set_pool_threads(threads);
      for (const bool pool : {false, true}) {
        std::vector<float> got(H * L, -1.0f);
        raon_mla_attend(q, pool, got);
        EXPECT_TRUE(same_bits(got, want)) << (pool ? "pool" : "serial");
      }
    }
  }
}

// A chunk with logits (and its snapshots), then token steps: the same bits
// on every thread count.
TEST_F(RaonPooled, LogitsKeepTheirBitsOnEveryThreadCount) {
  const std::vector<std::uint32_t> ids{72, 101, 108, 108, 111, 44, 32, 119, 111};
  for (const QuantType type : {QuantType::F32, QuantType::Q8_0}) {
    SCOPED_TRACE(static_cast<int>(type));
    fixture::FamilyModelOptions o = test::raon_options(test::RaonShape{.N = 4});
    o.matrix_type = type;
    std::vector<std::vector<float>> first;
    for (const std::size_t threads : kThreads) {
      SCOPED_TRACE(threads);
      set_pool_threads(threads);
      auto l = load(o);
      std::vector<std::vector<float>> rows = *raon_forward_batch(l->model, ids, true);
      for (std::uint32_t t : {7u, 19u, 3u}) rows.push_back(raon_forward_step(l->model, t, true));
      for (std::size_t i = 0; i < l->model.snapshots.size(); ++i)
        for (const auto& s : l->model.snapshots[i])
          if (s) rows.push_back(s->recurrent);
      if (first.empty()) {
        first = rows;
        continue;
      }
      ASSERT_EQ(rows.size(), first.size());
      for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_TRUE(same_bits(rows[i], first[i])) << "row " << i;
    }
  }
}

// A model wide enough for its RDA projections, its dense network, its
// experts (with the router and the shared expert in one pass), its latent
// queries (the query rows and key matrix of a head as one item, the output
// gate's rows beside them) and its output products (written back block by
// block) to take the fast road (their rows repacked in groups of eight, the
// decay's second factor through its chunk routine): a token's steps in the
// passes of those rows give the same bits on every thread count and the
// chunk's logits within the rounding of its other products.
TEST_F(RaonPooled, WideTokenStepsKeepTheirBitsAndFollowTheChunk) {
  const std::vector<std::uint32_t> ids{72, 101, 108, 108, 111, 44, 32, 119, 111};
  test::RaonShape shape{.E = 512, .H = 4, .D = 128, .Q = 64, .L = 512, .R = 32, .K = 128, .V = 128, .N = 2};
  shape.F = 512, shape.F_dense = 512, shape.S = 512, shape.f_rank = 32;
  fixture::FamilyModelOptions o = test::raon_options(shape);
  o.matrix_type = QuantType::Q8_0;
  std::vector<std::vector<float>> first;
  for (const std::size_t threads : kThreads) {
    SCOPED_TRACE(threads);
    set_pool_threads(threads);
    auto l = load(o);
    ASSERT_NE(l->model.layers[0].attn.index(), 1u);
    ASSERT_NE(std::get<RdaAttention>(l->model.layers[0].attn).attn_q.x8, nullptr);
    std::vector<std::vector<float>> rows;
    for (const std::uint32_t t : ids) rows.push_back(raon_forward_step(l->model, t, true));
    if (first.empty()) {
      first = rows;
      auto c = load(o);
      const std::vector<std::vector<float>> chunk = *raon_forward_batch(c->model, ids, true);
      ASSERT_EQ(chunk.size(), rows.size());
      for (std::size_t i = 0; i < rows.size(); ++i) {
        double scale = 0, diff = 0;
        for (std::size_t k = 0; k < rows[i].size(); ++k) {
          scale = std::max(scale, std::abs(static_cast<double>(chunk[i][k])));
          diff = std::max(diff, std::abs(static_cast<double>(rows[i][k]) - chunk[i][k]));
        }
        EXPECT_LT(diff, 2e-2 * std::max(scale, 1e-30)) << "position " << i;
      }
      continue;
    }
    ASSERT_EQ(rows.size(), first.size());
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_TRUE(same_bits(rows[i], first[i])) << "row " << i;
  }
}

// A model whose every layer takes the one-region token step (the RDA
// projections, the latent queries, the output products and the networks on
// repacked rows; the query latent and the value heads off the fast road, in
// blocks through the reference road; the steered experts' block): its token
// steps against the passes of the general step, bit for bit, on 1, 3 and 8
// threads, over 40 positions (score items of 16 cache rows and the last
// rows short of eight, several times over), the logits, the RDA states and
// the latent caches. On several threads a step is one region and the
// logits' product. With 2 streams a site has 5 rows (none in lanes), with 3
// streams 10 (a group of eight in lanes and two rows past it), with 4
// streams 17 (two groups and one row); the value heads in lanes.
TEST_F(RaonPooled, RegionTokenStepsGiveThePasses) {
  for (const std::uint32_t streams : {2u, 3u, 4u}) {
    for (const std::size_t threads : kThreads) {
      SCOPED_TRACE(testing::Message() << streams << " streams, " << threads << " threads");
      test::RaonShape shape{.E = 512, .H = 4, .D = 128, .Q = 256, .L = 512, .R = 32, .K = 288, .V = 128, .N = streams};
      shape.F = 512, shape.F_dense = 512, shape.S = 512, shape.f_rank = 32;
      fixture::FamilyModelOptions o = test::raon_options(shape);
      o.matrix_type = QuantType::Q8_0;
      std::vector<std::uint32_t> ids;
      for (std::uint32_t t = 0; t < 40; ++t) ids.push_back((t * 37 + 11) % 200);
      set_pool_threads(threads);
      auto region = load(o), passes = load(o);
      ASSERT_NE(region->model.effort_alpha, 0.0f);
      for (std::size_t b = 0; b < shape.kinds.size(); ++b) {
        const RaonLayer& L = region->model.layers[b];
        EXPECT_EQ(L.hc_attn.lanes.has_value(), streams > 2);
        if (const auto* a = std::get_if<MlaAttention>(&L.attn)) {
          ASSERT_EQ(a->v_b_lanes.size(), shape.H);
          EXPECT_TRUE(a->v_b_lanes[0].has_value());
        }
      }
      for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(i);
        const std::uint64_t before = pool_loops_handed_out();
        const std::vector<float> got = raon_forward_step(region->model, ids[i], true);
        if (threads > 1) {
          EXPECT_LE(pool_loops_handed_out() - before, 2u);
        }
        const std::vector<float> want = raon_forward_step_passes(passes->model, ids[i], true);
        ASSERT_TRUE(same_bits(got, want));
      }
      for (std::size_t b = 0; b < shape.kinds.size(); ++b) {
        SCOPED_TRACE(b);
        if (region->model.rda_states[b]) expect_same_state(*region->model.rda_states[b], *passes->model.rda_states[b]);
        EXPECT_TRUE(same_bits(region->model.mla_cache[b], passes->model.mla_cache[b]));
      }
    }
  }
}

}  // namespace
}  // namespace torvex
