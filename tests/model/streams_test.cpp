// The residual-stream operators and the per-layer embeddings on hand-made
// weights (values that make the expected result plain), and their load-time
// checks on built model files. The whole paths are compared with the NumPy
// reference in model_reference_test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "gguf/model_file.hpp"
#include "model/layers.hpp"
#include "model/model.hpp"
#include "support/gguf_fixture.hpp"
#include "support/tiny_model.hpp"

namespace torvex {
namespace {

// An F32 view over caller-owned values: `rows` rows of `cols`.
TensorView f32_view(const std::vector<float>& v, std::uint64_t cols, std::uint64_t rows) {
  TensorView t;
  t.data = reinterpret_cast<const std::uint8_t*>(v.data());
  t.len = v.size() * 4;
  t.ne0 = cols;
  t.ne1 = rows;
  return t;
}

TEST(MhcMix, OneStreamSinkhornGivesOne) {
  for (float logit : {-3.0f, 0.0f, 7.5f}) {
    std::vector<float> m = {logit};
    sinkhorn_mix(m, 1);
    EXPECT_FLOAT_EQ(m[0], 1.0f) << logit;
  }
}

TEST(MhcMix, SinkhornRowsAndColumnsSumToOne) {
  std::vector<float> m = {0.3f, -1.0f, 2.0f, 0.5f, 0.0f, 1.5f, -0.7f, 0.9f, 0.1f};
  sinkhorn_mix(m, 3);
  for (int i = 0; i < 3; ++i) {
    float row = 0, col = 0;
    for (int j = 0; j < 3; ++j) {
      row += m[i * 3 + j];
      col += m[j * 3 + i];
    }
    EXPECT_NEAR(row, 1.0f, 1e-5f);
    EXPECT_NEAR(col, 1.0f, 1e-5f);
  }
}

// An mHC model record of width 2 with S streams and a mix of `logits`
// outputs whose weights are zero: the logits are the bias.
struct MhcFixture {
  Model model;
  std::vector<float> w, bias;
  MhcTensors t;
  MhcFixture(std::uint64_t S, std::vector<float> b) : bias(std::move(b)) {
    model.config.n_embd = 2;
    model.config.mhc_streams = S;
    w.assign(bias.size() * S * 2, 0.0f);
    t.w = f32_view(w, S * 2, bias.size());
    t.bias = bias;
  }
};

TEST(MhcMix, TwoSLogitsGiveTheIdentityMix) {
  // pre logits 0 (weight 0.5 each), post logits 0 (weight 1).
  MhcFixture f(2, {0.0f, 0.0f, 0.0f, 0.0f});
  std::vector<float> streams = {1.0f, 2.0f, 3.0f, 4.0f};
  std::vector<float> x, post, res, old;
  StepScratch s;
  ASSERT_TRUE(mhc_pre(f.model, f.t, streams, 2, x, post, res, s).has_value());
  EXPECT_EQ(res, (std::vector<float>{1.0f, 0.0f, 0.0f, 1.0f}));
  EXPECT_EQ(post, (std::vector<float>{1.0f, 1.0f}));
  EXPECT_EQ(x, (std::vector<float>{2.0f, 3.0f}));  // 0.5 of each raw stream
  // Each stream keeps itself and adds post[i] * o.
  const std::vector<float> o = {10.0f, 20.0f};
  mhc_post(streams, o, post, res, 2, old);
  EXPECT_EQ(streams, (std::vector<float>{11.0f, 22.0f, 13.0f, 24.0f}));
}

TEST(MhcMix, LogitCountsBetweenTheTwoFormsAreRefused) {
  for (std::size_t n : {3u, 5u, 7u}) {
    MhcFixture f(2, std::vector<float>(n, 0.0f));
    std::vector<float> streams(4, 1.0f), x, post, res;
    StepScratch s;
    auto r = mhc_pre(f.model, f.t, streams, 2, x, post, res, s);
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_NE(r.error().full().find("logits for 2 streams"), std::string::npos) << r.error().full();
  }
}

TEST(HyperConnection, WriteBackGate) {
  const std::vector<float> o = {1.5f, -2.0f, 0.25f};
  // A zero inject with one value per stream adds the block output exactly.
  std::vector<float> streams = {1, 2, 3, 4, 5, 6};
  hc_write_back(streams, o, std::vector<float>{0.0f, 0.0f});
  EXPECT_EQ(streams, (std::vector<float>{2.5f, 0.0f, 3.25f, 5.5f, 3.0f, 6.25f}));
  // No inject writes nothing; one inject value reaches only the first stream.
  std::vector<float> same = {1, 2, 3, 4, 5, 6};
  hc_write_back(same, o, {});
  EXPECT_EQ(same, (std::vector<float>{1, 2, 3, 4, 5, 6}));
  hc_write_back(same, o, std::vector<float>{0.0f});
  EXPECT_EQ(same, (std::vector<float>{2.5f, 0.0f, 3.25f, 4, 5, 6}));
}

// A PLE block of width 2 with one stream: key [1, 0] for the input [1, 0],
// value [v0, v1], unit norms, and the given convolution taps.
struct PleFixture {
  Model model;
  std::vector<float> key = {1, 0, 0, 0}, value, ones = {1, 1}, taps;
  PleFixture(std::vector<float> v, std::vector<float> conv) : value(std::move(v)), taps(std::move(conv)) {
    model.config.n_embd = 2;
    model.config.hc_n = 1;
    model.config.eps = 1e-6f;
    model.layer.resize(1);
    PleBlockTensors& t = model.layer[0].ple;
    t.present = true;
    t.key = f32_view(key, 2, 2);
    t.value = f32_view(value, 2, 2);
    t.norm_key = t.norm_query = t.norm_conv = ones;
    t.conv = taps;
  }
};

TEST(PleBlock, OrthogonalKeyAndQueryGiveGateOneHalf) {
  // Value rows (1, 0) and (0, 1): V equals the input.
  PleFixture f({1, 0, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 0});
  std::vector<float> conv(9 * 2, 0.0f);
  std::vector<float> streams = {0.0f, 3.0f};  // normalised query (0, 1)
  const std::vector<float> ple = {1.0f, 0.0f};  // key (1, 0), value (1, 0)
  StepScratch s;
  ASSERT_TRUE(ple_block(f.model, 0, streams, ple, conv, s).has_value());
  // Zero taps: silu(0) = 0, so the stream gains 0.5 x V.
  EXPECT_FLOAT_EQ(streams[0], 0.5f);
  EXPECT_FLOAT_EQ(streams[1], 3.0f);
}

TEST(PleBlock, TheOldestTapSeesZeroRowsOverTheFirstNinePositions) {
  // Only the tap 9 rows back: w[4k] = 1.
  PleFixture f({1, 0, 0, 1}, {1, 0, 0, 0, 1, 0, 0, 0});
  std::vector<float> conv(9 * 2, 0.0f);
  const std::vector<float> ple = {1.0f, 0.0f};
  StepScratch s;
  std::vector<float> first_cn;
  for (int pos = 0; pos < 10; ++pos) {
    std::vector<float> streams = {0.0f, 3.0f};
    ASSERT_TRUE(ple_block(f.model, 0, streams, ple, conv, s).has_value());
    if (pos == 0) first_cn.assign(conv.end() - 2, conv.end());
    if (pos < 9) {
      // y = 0 before the sequence's start: only the gated value is added.
      EXPECT_FLOAT_EQ(streams[0], 0.5f) << pos;
      EXPECT_FLOAT_EQ(streams[1], 3.0f) << pos;
    } else {
      // Position 9 reads the normalised value of position 0.
      const float silu0 = first_cn[0] / (1.0f + std::exp(-first_cn[0]));
      EXPECT_FLOAT_EQ(streams[0], 0.5f + silu0);
    }
  }
}

TEST(PleBlock, AStateOfTheWrongSizeIsAnError) {
  PleFixture f({1, 0, 0, 1}, std::vector<float>(8, 0.0f));
  std::vector<float> conv(8 * 2, 0.0f), streams = {0, 1};
  StepScratch s;
  auto r = ple_block(f.model, 0, streams, std::vector<float>{1, 0}, conv, s);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().full().find("convolution state holds 16 values, expected 18"), std::string::npos);
}

// A hyper-connection model with a PLE table.
fixture::TinyModelOptions ple_options() {
  fixture::TinyModelOptions o;
  o.arch = "qwen35moe";
  o.vocabulary = false;
  o.n_expert = 4;
  o.hc_n = 2;
  o.n_embd_ple = 16;
  o.ple_layers = {1};
  return o;
}

class PleModel : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = open_model_gguf(fixture::write_tiny_model(dir_, ple_options())).value();
    auto m = load_model(file_, false);
    ASSERT_TRUE(m) << m.error().full();
    model_ = std::move(*m);
  }
  fixture::TempDir dir_;
  GgufFile file_;
  Model model_;
};

TEST_F(PleModel, FirstTokenAndTokenAfterTheEndTokenHashWithTheEndToken) {
  const std::int64_t e = static_cast<std::int64_t>(model_.ple_eos_token);
  std::array<std::int64_t, 2> fresh{-1, -1};
  const auto first = ple_ngram_rows(model_, fresh, 40);
  EXPECT_EQ(fresh, (std::array<std::int64_t, 2>{40, -1}));
  ASSERT_EQ(first.size(), 2 * model_.ple_heads_per_ngram);
  // Both missing predecessors stand as the end token: the same rows as
  // after the end token itself, whatever came before it.
  std::array<std::int64_t, 2> after_eos{e, 99};
  EXPECT_EQ(ple_ngram_rows(model_, after_eos, 40), first);
  std::array<std::int64_t, 2> after_eos_fresh{e, -1};
  EXPECT_EQ(ple_ngram_rows(model_, after_eos_fresh, 40), first);
  // Another predecessor changes the rows.
  std::array<std::int64_t, 2> other{7, 8};
  EXPECT_NE(ple_ngram_rows(model_, other, 40), first);
  // Every row lies in its head's region.
  for (std::size_t k = 0; k < first.size(); ++k) {
    EXPECT_GE(first[k], model_.ple_head_offsets[k]);
    EXPECT_LT(first[k], model_.ple_head_offsets[k] + model_.ple_head_sizes[k]);
  }
}

TEST_F(PleModel, ChunksHoldTheDecodedRowsAndSurplusesAreDropped) {
  const std::uint64_t w = model_.config.n_embd_ple;
  std::array<std::int64_t, 2> h{-1, -1}, h2{-1, -1};
  const auto rows = ple_ngram_rows(model_, h2, 12);
  auto v = per_layer_embeddings(model_, h, 12);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), model_.config.n_embd);
  std::vector<float> row(w);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    dequantize_tensor_row(model_.ple_table, rows[i], row);
    EXPECT_EQ(std::memcmp(v->data() + i * w, row.data(), w * 4), 0) << i;
  }
  // More rows than chunks: the surplus rows are ignored.
  Model more = std::move(model_);
  more.ple_heads_per_ngram = 3;
  more.ple_head_offsets = {0, 0, 0, 0, 0, 0};
  more.ple_head_sizes = {5, 5, 5, 5, 5, 5};
  std::array<std::int64_t, 2> h3{-1, -1};
  auto surplus = per_layer_embeddings(more, h3, 12);
  ASSERT_TRUE(surplus);
  EXPECT_EQ(surplus->size(), more.config.n_embd);
  // Fewer rows than chunks: the last chunks stay 0.
  more.ple_heads_per_ngram = 1;
  more.ple_head_offsets = {0, 0};
  more.ple_head_sizes = {5, 5};
  std::array<std::int64_t, 2> h4{-1, -1};
  auto fewer = per_layer_embeddings(more, h4, 12);
  ASSERT_TRUE(fewer);
  for (std::size_t k = 2 * w; k < fewer->size(); ++k) EXPECT_EQ((*fewer)[k], 0.0f) << k;
  // A row past the table is an error of the model file.
  more.ple_head_offsets = {1000000, 0};
  std::array<std::int64_t, 2> h5{-1, -1};
  auto past = per_layer_embeddings(more, h5, 12);
  ASSERT_FALSE(past);
  EXPECT_NE(past.error().full().find("past the table"), std::string::npos) << past.error().full();
}

TEST(PleTable, AModelWithoutATableYieldsEmptyVectorsAndKeepsItsHistory) {
  fixture::TempDir dir;
  fixture::TinyModelOptions o;
  o.vocabulary = false;
  GgufFile f = open_model_gguf(fixture::write_tiny_model(dir, o)).value();
  Model m = load_model(f, false).value();
  std::array<std::int64_t, 2> h{-1, -1};
  EXPECT_TRUE(per_layer_embeddings(m, h, 5).value().empty());
  EXPECT_EQ(h, (std::array<std::int64_t, 2>{-1, -1}));
}

TEST(StreamModels, AHyperConnectionModelWithoutInjectKeepsItsStreamsButRunsItsMixers) {
  fixture::TempDir dir;
  fixture::TinyModelOptions o = ple_options();
  o.hc_inject = false;
  o.ple_layers.clear();
  o.n_embd_ple = 0;
  o.hybrid = false;
  GgufFile f = open_model_gguf(fixture::write_tiny_model(dir, o)).value();
  Model m = load_model(f, false).value();
  SequenceState s = alloc_layer_caches(m);
  const std::vector<float> e = embed_token(m, 9).value();
  auto out = forward_step(m, s, e, s.next_pos, 9);
  ASSERT_TRUE(out) << out.error().full();
  // The final streams are the embedding, twice.
  ASSERT_EQ(out->hidden.size(), 2 * e.size());
  for (std::size_t c = 0; c < 2; ++c)
    EXPECT_EQ(std::memcmp(out->hidden.data() + c * e.size(), e.data(), e.size() * 4), 0);
  // Every attention layer cached its key row.
  for (const LayerCache& lc : s.layers)
    EXPECT_EQ(std::get<AttnCache>(lc).k.size(), m.config.n_head_kv * m.config.head_dim);
}

// Load-time refusals of stream and PLE model files: one tensor replaced by a
// misfit, the message naming it.
TEST(StreamModels, MisfitTensorsAreRefusedAtLoad) {
  struct Case {
    const char* tensor;
    std::vector<std::uint64_t> dims;
    const char* message;
  };
  const Case cases[] = {
      {"blk.1.hc_attn_inject.weight", {64, 2}, "tensor blk.1.hc_attn_inject.weight: rows of 64 values, expected 128"},
      {"blk.0.hc_ffn_up.weight", {8, 200}, "tensor blk.0.hc_ffn_up.weight"},
      {"output_hc_down.weight", {64, 8}, "tensor output_hc_down.weight: rows of 64 values"},
      {"blk.1.ple_conv1d.weight", {3, 128}, "tensor blk.1.ple_conv1d.weight: 384 values, expected 4 taps"},
      {"blk.1.ple_key.weight", {64, 64}, "tensor blk.1.ple_key.weight"},
      {"per_layer_token_embd.weight", {16, 10}, "head 1 reads rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tensor);
    fixture::TempDir dir;
    fixture::GgufBuilder b = fixture::tiny_model_builder(ple_options());
    for (auto& t : b.tensors)
      if (t.name == c.tensor) {
        std::uint64_t n = 1;
        for (auto d : c.dims) n *= d;
        std::vector<float> v(n, 0.01f);
        t.dims = c.dims;
        t.ggml_type = 0;
        t.data.assign(reinterpret_cast<const std::uint8_t*>(v.data()),
                      reinterpret_cast<const std::uint8_t*>(v.data()) + n * 4);
      }
    GgufFile f = open_model_gguf(b.write_to(dir, "m.gguf")).value();
    auto m = load_model(f, false);
    ASSERT_FALSE(m.has_value());
    EXPECT_NE(m.error().full().find(c.message), std::string::npos) << m.error().full();
  }
}

}  // namespace
}  // namespace torvex
