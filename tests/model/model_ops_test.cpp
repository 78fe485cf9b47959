// The model's small operators against direct formulas, and the behaviour of
// the forward passes at their edges.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "gguf/model_file.hpp"
#include "model/internal.hpp"
#include "model/layers.hpp"
#include "model/model.hpp"
#include "support/gguf_fixture.hpp"
#include "support/tiny_model.hpp"
#include "cpu_moe/kernels.hpp"
#include "weights/products.hpp"

namespace torvex {
namespace {

// silu(g) * u in lanes gives the bits of the one-at-a-time form for every
// kind of value: inside the exponential's range, at and past its ends
// (those lanes take the plain form), infinities, NaN, zeros and
// subnormals, over a length that leaves a ragged end, and written over its
// input as the prompt's blocks use it.
TEST(ModelOps, SiluTimesGivesTheBitsOfSiluAtATime) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> g = {0.0f, -0.0f, 1e-45f, -1e-45f, 0.5f, -0.5f, 3.0f, -3.0f, 20.0f, -20.0f, 86.9f, -86.9f,
                          87.0f, -87.0f, 88.0f, -88.0f, 104.0f, -104.0f, inf, -inf, nan, 1e30f, -1e30f};
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> wide(-100.0f, 100.0f);
  for (int i = 0; i < 1000; ++i) g.push_back(wide(rng));
  std::vector<float> u(g.size());
  for (float& x : u) x = wide(rng);
  std::vector<float> want(g.size()), got(g.size());
  for (std::size_t j = 0; j < g.size(); ++j) want[j] = model_detail::silu(g[j]) * u[j];
  model_detail::silu_times(g.data(), u.data(), got.data(), g.size());
  for (std::size_t j = 0; j < g.size(); ++j)
    ASSERT_EQ(std::bit_cast<std::uint32_t>(got[j]), std::bit_cast<std::uint32_t>(want[j])) << j << " " << g[j];
  model_detail::silu_times(g.data(), u.data(), g.data(), g.size());
  EXPECT_EQ(std::memcmp(g.data(), want.data(), g.size() * sizeof(float)), 0);
}

// The recurrence's one-position convolution against a plain loop over the
// channels one at a time (taps in order from zero, then silu): the same
// output and state bits for ranges that start off the lanes and end in a
// ragged tail, for kernel widths 2 .. 5, sums large enough to pass the
// exponential's range in some lanes.
TEST(ModelOps, ConvolutionOfOnePositionGivesTheBitsOfOneChannelAtATime) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> wide(-40.0f, 40.0f);
  constexpr std::size_t C = 53;
  struct Case {
    std::size_t K, c0, c1;
  };
  for (const Case& k : {Case{4, 0, C}, Case{4, 3, 50}, Case{2, 5, 13}, Case{3, 0, 7}, Case{5, 17, C}}) {
    std::vector<float> conv(C * k.K), qkv(C), state((k.K - 1) * C);
    for (float& x : conv) x = wide(rng) / 8.0f;
    for (float& x : qkv) x = wide(rng);
    for (float& x : state) x = wide(rng);
    std::vector<float> want_state = state, want(C, -1.0f), got(C, -1.0f);
    for (std::size_t ch = k.c0; ch < k.c1; ++ch) {
      float acc = 0.0f;
      for (std::size_t j = 0; j + 1 < k.K; ++j) acc += want_state[j * C + ch] * conv[ch * k.K + j];
      acc += qkv[ch] * conv[ch * k.K + k.K - 1];
      want[ch] = acc / (1.0f + std::exp(-acc));
      for (std::size_t j = 0; j + 2 < k.K; ++j) want_state[j * C + ch] = want_state[(j + 1) * C + ch];
      want_state[(k.K - 2) * C + ch] = qkv[ch];
    }
    delta_conv_channels(conv.data(), k.K, C, qkv.data(), state.data(), got.data(), k.c0, k.c1);
    EXPECT_EQ(std::memcmp(got.data(), want.data(), C * sizeof(float)), 0) << k.K << " " << k.c0 << " " << k.c1;
    EXPECT_EQ(std::memcmp(state.data(), want_state.data(), state.size() * sizeof(float)), 0) << k.K;
  }
}

TEST(ModelOps, SortedIndicesRankByTotalOrderWithLowerIndexFirstOnTies) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> v;
    std::size_t k;
    std::vector<std::size_t> want;
  };
  const Case cases[] = {
      {{0.5f, 0.7f, 0.5f}, 2, {1, 0}},
      {{0.5f, 0.7f, 0.5f}, 9, {1, 0, 2}},
      {{-0.0f, 0.0f, -1.0f}, 3, {1, 0, 2}},
      {{1.0f, nan, -nan, 2.0f}, 4, {1, 3, 0, 2}},
      {{}, 3, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(sorted_indices(c.v, c.k), c.want);
}

TEST(ModelOps, PrefillChunkSizeFromItsText) {
  struct Case {
    std::optional<std::string_view> text;
    std::uint64_t want;
  };
  const Case cases[] = {{std::nullopt, 32}, {"", 32},   {"0", 32},  {"-4", 32}, {"abc", 32}, {"+", 32},
                        {"+16", 16},        {"16", 16}, {"7x", 32}, {"99999999999999999999999", 32}, {"100", 100}};
  for (const Case& c : cases) EXPECT_EQ(prefill_chunk_size(c.text), c.want) << (c.text ? *c.text : "unset");
}

TEST(ModelOps, RmsNormUsesTheInputLengthAndZeroesPastTheWeight) {
  const std::vector<float> x = {1, 2, 3, 4};
  const std::vector<float> w = {1, 0.5f};
  std::vector<float> out(4, 9.0f);
  rms_norm_into(x, w, 1e-6f, out);
  const float inv = 1.0f / std::sqrt(1e-6f + 30.0f / 4);
  EXPECT_FLOAT_EQ(out[0], 1 * inv);
  EXPECT_FLOAT_EQ(out[1], 2 * 0.5f * inv);
  EXPECT_EQ(out[2], 0.0f);
  EXPECT_EQ(out[3], 0.0f);
}

TEST(ModelOps, KernelAlignmentFollowsTheSharedIntegerSwitch) {
  struct Case {
    QuantType t;
    std::uint64_t on, off;
  };
  const Case cases[] = {{QuantType::Q4_0, 31, 255}, {QuantType::Q8_0, 31, 255}, {QuantType::Q2_0, 63, 255},
                        {QuantType::PTQ1R, 127, 127}, {QuantType::Q8_1, 31, 31},  {QuantType::Q4K, 255, 255},
                        {QuantType::F32, 255, 255}};
  for (const Case& c : cases) {
    EXPECT_EQ(kernel_block_mask(c.t, true), c.on) << quant_type_name(c.t);
    EXPECT_EQ(kernel_block_mask(c.t, false), c.off) << quant_type_name(c.t);
  }
  // A row of 2,592 values is a whole number of Q4_0 blocks but not of 256.
  EXPECT_NE(2592u & kernel_block_mask(QuantType::Q4_0, false), 0u);
  EXPECT_EQ(2592u & kernel_block_mask(QuantType::Q4_0, true), 0u);
}

// One head's attention as a plain loop: every score's sum in index order.
// The exact road: each output sums its weights (exponentials over their
// sum) times values in index order. The fast road: runs of 32 positions,
// each run's exponentials from its own largest score, their sum and their
// products with the values summed from zero; the runs joined in order, each
// scaled to the head's largest score; the outputs over the exponentials'.
std::vector<float> plain_attention_head(const Model& m, const float* qh, const AttnCache& cache,
                                        const std::vector<std::uint32_t>& positions, std::size_t h, bool fast) {
  const ModelConfig& c = m.config;
  const std::size_t hd = c.head_dim, kvw = c.n_head_kv * hd, g = h / (c.n_head / c.n_head_kv);
  const float inv_sqrt = 1.0f / std::sqrt(static_cast<float>(hd));
  std::vector<float> scores(positions.size()), out(hd, 0.0f);
  float mx = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const float* kr = cache.k.data() + positions[i] * kvw + g * hd;
    float d = 0.0f;
    for (std::size_t j = 0; j < hd; ++j) d += qh[j] * kr[j];
    scores[i] = inv_sqrt * d;
    if (scores[i] > mx) mx = scores[i];
  }
  if (!fast) {
    float den = 0.0f;
    for (float& s : scores) {
      s = std::exp(s - mx);
      den += s;
    }
    for (std::size_t i = 0; i < positions.size(); ++i) {
      const float w = scores[i] / den;
      const float* vr = cache.v.data() + positions[i] * kvw + g * hd;
      for (std::size_t j = 0; j < hd; ++j) out[j] += w * vr[j];
    }
    return out;
  }
  constexpr std::size_t kRun = 32;
  float den = 0.0f;
  for (std::size_t i0 = 0; i0 < positions.size(); i0 += kRun) {
    const std::size_t i1 = std::min(positions.size(), i0 + kRun);
    float run_mx = -std::numeric_limits<float>::infinity();
    for (std::size_t i = i0; i < i1; ++i) run_mx = std::max(run_mx, scores[i]);
    float run_den = 0.0f;
    std::vector<float> sum(hd, 0.0f);
    for (std::size_t i = i0; i < i1; ++i) {
      const float e = std::exp(scores[i] - run_mx);
      run_den += e;
      const float* vr = cache.v.data() + positions[i] * kvw + g * hd;
      for (std::size_t j = 0; j < hd; ++j) sum[j] += e * vr[j];
    }
    const float f = std::exp(run_mx - mx);
    den += run_den * f;
    for (std::size_t j = 0; j < hd; ++j) out[j] = i0 == 0 ? sum[j] * f : out[j] + sum[j] * f;
  }
  for (float& o : out) o /= den;
  return out;
}

TEST(ModelOps, AttentionHeadScoresEachPositionInIndexOrder) {
  // Positions run sixteen and eight at a time with a remainder one by one:
  // every count around those groups, in order and picked out of order. Head
  // widths of whole blocks of 64 outputs, of 64 and 8, and of two vectors of
  // eight with a tail of four (which the scores also sum one by one). The
  // exact road sums the weighted values over all positions in order, the
  // fast road by runs of 32: counts around one, two and three runs.
  fixture::TempDir dir;
  for (std::uint64_t head_dim : {64u, 72u, 20u}) {
    fixture::TinyModelOptions o;
    o.arch = "qwen3";
    o.hybrid = false;
    o.vocabulary = false;
    o.head_dim = head_dim;
    GgufFile file = open_model_gguf(fixture::write_tiny_model(dir, o, "heads" + std::to_string(head_dim))).value();
    for (const bool fast : {false, true}) {
      const Model m = load_model(file, fast).value();
      const ModelConfig& c = m.config;
      const std::size_t hd = c.head_dim, kvw = c.n_head_kv * hd;
      ASSERT_EQ(hd, head_dim);
      constexpr std::size_t kRows = 100;
      std::mt19937 rng(7);
      std::normal_distribution<float> dist(0.0f, 1.5f);
      AttnCache cache;
      for (std::size_t i = 0; i < kRows * kvw; ++i) {
        cache.k.push_back(dist(rng));
        cache.v.push_back(dist(rng));
      }
      std::vector<float> q(hd);
      for (float& v : q) v = dist(rng);
      for (std::size_t np : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 23u, 24u, 25u, 32u, 33u, 40u, 64u, 65u, 97u}) {
        for (bool shuffled : {false, true}) {
          std::vector<std::uint32_t> positions(np);
          for (std::size_t i = 0; i < np; ++i)
            positions[i] = static_cast<std::uint32_t>(shuffled ? (i * 17 + 5) % kRows : i);
          for (std::size_t h = 0; h < c.n_head; ++h) {
            SCOPED_TRACE(::testing::Message() << (fast ? "fast, " : "exact, ") << "width " << hd << ", " << np
                                              << " positions, head " << h << (shuffled ? ", shuffled" : ""));
            std::vector<float> scores(np), out(hd);
            attention_head(m, 0, q.data(), nullptr, cache, positions, h, scores.data(), out.data());
            const std::vector<float> want = plain_attention_head(m, q.data(), cache, positions, h, fast);
            ASSERT_EQ(std::memcmp(out.data(), want.data(), hd * sizeof(float)), 0);
          }
        }
      }
    }
  }
}

TEST(ModelOps, RopeRotatesPairsHalfARowApart) {
  ModelConfig c;
  c.n_rot = 4;
  c.rope_base = 10000.0f;
  std::vector<float> v = {1, 2, 3, 4, 5};
  apply_rope(c, v, 3, RopePosition::text(3));
  const double t0 = 3.0, t1 = 3.0 * std::pow(10000.0, -0.5);
  EXPECT_NEAR(v[0], 1 * std::cos(t0) - 3 * std::sin(t0), 1e-6);
  EXPECT_NEAR(v[2], 1 * std::sin(t0) + 3 * std::cos(t0), 1e-6);
  EXPECT_NEAR(v[1], 2 * std::cos(t1) - 4 * std::sin(t1), 1e-6);
  EXPECT_EQ(v[4], 5.0f);
  // Sections: pair 0 takes component 0, pair 1 component 3 (sections sum to 1).
  c.mrope_sections = std::array<std::uint64_t, 4>{1, 0, 0, 0};
  std::vector<float> s = {1, 0, 0, 0};
  apply_rope(c, s, 0, RopePosition{{2, 0, 0, 0}});
  EXPECT_NEAR(s[0], std::cos(2.0), 1e-6);
  EXPECT_NEAR(s[2], std::sin(2.0), 1e-6);
}

// Products on both roads against a double-precision product of the decoded
// weights, and a batch against the same: the dequantising road with the input
// as given, the kernel road with the input as its 8-bit blocks hold it.
TEST(ModelProducts, BothRoadsAgreeWithAPlainProduct) {
  fixture::TempDir dir;
  fixture::TinyModelOptions o;
  o.vocabulary = false;
  o.n_embd = 256;
  o.n_ff = 512;
  o.ssm_d_inner = 256;
  o.arch = "qwen35moe";
  o.n_expert = 4;
  o.shared_expert = true;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(-1, 1);
  for (QuantType type : {QuantType::Q8_0, QuantType::Q4K})
  for (bool fast : {false, true}) {
    o.matrix_type = type;
    GgufFile f = open_model_gguf(fixture::write_tiny_model(dir, o, quant_type_name(type))).value();
    Model m = load_model(f, fast).value();
    for (const char* name : {"blk.0.ffn_gate_exps.weight", "blk.0.ffn_up_shexp.weight", "blk.0.ffn_gate_inp.weight",
                             "blk.0.ffn_gate_inp_shexp.weight", "blk.0.ssm_conv1d.weight", "output.weight"}) {
      TensorView w = weights_tensor(m.weights, name).value();
      if (std::string_view(name).ends_with("exps.weight")) w = expert_view(w, 4, 2);
      const std::vector<float> dense = dequantize_tensor(w);
      std::vector<std::vector<float>> xs(5, std::vector<float>(w.ne0));
      for (auto& x : xs)
        for (float& v : x) v = d(rng);
      QuantizedInput h;
      const auto batch = model_matmul(m, w, xs, &h);
      // On the kernel road the product is that of the decoded weights with the
      // input as its BlockQ8K blocks give it back.
      const bool kernel_road = fast && select_row_kernel(quant_code(w.quant)) != nullptr &&
                               (w.ne0 & kernel_block_mask(w.quant, false)) == 0;
      for (std::size_t j = 0; j < xs.size(); ++j) {
        const std::vector<float> one = model_matvec(m, w, xs[j], nullptr);
        std::vector<double> in(xs[j].begin(), xs[j].end());
        if (kernel_road) {
          const std::vector<BlockQ8K> q = quantize_q8k(xs[j]);
          for (std::size_t k = 0; k < w.ne0; ++k) in[k] = double(q[k / 256].d) * q[k / 256].qs[k % 256];
        }
        for (std::size_t r = 0; r < w.ne1; ++r) {
          double want = 0, mag = 0;
          for (std::size_t k = 0; k < w.ne0; ++k) {
            want += double(dense[r * w.ne0 + k]) * in[k];
            mag += std::abs(double(dense[r * w.ne0 + k]) * in[k]);
          }
          const double tol = 1e-5 * mag + 1e-7;
          ASSERT_NEAR(one[r], want, tol) << name << " row " << r;
          ASSERT_NEAR(batch[j][r], want, tol) << name << " batch row " << r;
        }
      }
    }
  }
}

class ModelPasses : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::TinyModelOptions o;
    o.vocabulary = false;
    file_ = open_model_gguf(fixture::write_tiny_model(dir_, o)).value();
    model_ = load_model(file_, false).value();
  }
  fixture::TempDir dir_;
  GgufFile file_;
  Model model_;
};

TEST_F(ModelPasses, TokensPastTheVocabularyEmbedAsTheLastRow) {
  const std::uint32_t last = static_cast<std::uint32_t>(model_.token_embd.ne1 - 1);
  EXPECT_EQ(embed_token(model_, last + 1).value(), embed_token(model_, last).value());
  EXPECT_EQ(embed_token(model_, 4000000000u).value(), embed_token(model_, last).value());
  EXPECT_NE(embed_token(model_, 0).value(), embed_token(model_, last).value());
}

TEST_F(ModelPasses, EmptyPromptLeavesTheStateAlone) {
  SequenceState s = alloc_layer_caches(model_);
  int calls = 0;
  auto r = forward_batch(model_, s, {}, [&](std::uint64_t) { ++calls; });
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(s.n_past, 0u);
  EXPECT_EQ(calls, 0);
}

TEST_F(ModelPasses, ChunksReportProgressAndContinuePositions) {
  fixture::ScopedEnv env("TORVEX_CPU_PREFILL_CHUNK", "2");
  SequenceState s = alloc_layer_caches(model_);
  s.next_pos = RopePosition{{0, 7, 9, 11}};  // e.g. after an image
  std::vector<std::uint64_t> seen;
  const std::vector<std::uint32_t> t = {1, 2, 3, 4, 5};
  ASSERT_TRUE(forward_batch(model_, s, t, [&](std::uint64_t n) { seen.push_back(n); }));
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{2, 2, 1}));
  EXPECT_EQ(s.n_past, 5u);
  EXPECT_EQ(s.next_pos, RopePosition::text(5));
  EXPECT_EQ(std::get<AttnCache>(s.layers[3]).k.size(), 5u * 2 * 16);
}

// The stop check is asked between chunks: once it answers true the prefill
// ends before the next chunk, on the batched path and on the one-by-one path
// (a single token never batches, so a one-token prompt takes it).
TEST_F(ModelPasses, StopCheckEndsThePrefillBetweenChunks) {
  fixture::ScopedEnv env("TORVEX_CPU_PREFILL_CHUNK", "2");
  struct Case {
    std::vector<std::uint32_t> tokens;
    int asks_before_stop;  // the stop check answers true from this ask on
    std::vector<std::uint64_t> progress;
  };
  const Case cases[] = {
      {{1, 2, 3, 4, 5}, 1, {2}},        // after the first chunk
      {{1, 2, 3, 4, 5}, 2, {2, 2}},     // before the last chunk
      {{1, 2, 3, 4, 5}, 0, {}},         // before any work
      {{7}, 0, {}},                     // the one-by-one path
  };
  for (const Case& c : cases) {
    SequenceState s = alloc_layer_caches(model_);
    std::vector<std::uint64_t> seen;
    int asks = 0;
    auto r = forward_batch(
        model_, s, c.tokens, [&](std::uint64_t n) { seen.push_back(n); }, [&] { return asks++ >= c.asks_before_stop; });
    ASSERT_FALSE(r) << c.asks_before_stop;
    EXPECT_EQ(r.error().message(), kPrefillCancelled);
    EXPECT_EQ(seen, c.progress) << c.asks_before_stop;
    std::uint64_t run = 0;
    for (std::uint64_t n : seen) run += n;
    EXPECT_EQ(s.n_past, run);
  }
  // A check that never stops leaves the prefill whole.
  SequenceState s = alloc_layer_caches(model_);
  const std::vector<std::uint32_t> t = {1, 2, 3, 4, 5};
  ASSERT_TRUE(forward_batch(model_, s, t, nullptr, [] { return false; }));
  EXPECT_EQ(s.n_past, 5u);
}

TEST_F(ModelPasses, StepAdvancesFromTheFirstComponent) {
  SequenceState s = alloc_layer_caches(model_);
  auto r = forward_step(model_, s, embed_token(model_, 3).value(), RopePosition{{4, 1, 2, 3}}, 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->logits.size(), model_.output.ne1);
  EXPECT_EQ(s.next_pos, RopePosition::text(5));
  EXPECT_EQ(s.n_past, 1u);
}

}  // namespace
}  // namespace torvex
