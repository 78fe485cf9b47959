// The CPU model on the integer kernels of the types that have no other
// quantised kernels, and on the IQ types' own kernels: tiny models of random
// valid blocks, the kernel road against the dequantising road.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <span>
#include <string>

#include "cpu_moe/kernels.hpp"
#include "gguf/model_file.hpp"
#include "model/layers.hpp"
#include "model/model.hpp"
#include "support/gguf_fixture.hpp"
#include "support/tiny_model.hpp"
#include "weights/products.hpp"

namespace torvex {
namespace {

class IntTypeModels : public ::testing::TestWithParam<QuantType> {};

TEST_P(IntTypeModels, KernelRoadAgreesWithTheDequantisingRoad) {
  const QuantType type = GetParam();
  fixture::TempDir dir;
  fixture::TinyModelOptions o;
  o.vocabulary = false;
  o.n_embd = 256;
  o.n_ff = 512;
  o.ssm_d_inner = 256;
  o.arch = "qwen35moe";
  o.n_expert = 4;
  o.shared_expert = true;
  o.matrix_type = type;
  // One layer (a recurrent mixer, routed experts through the four-column
  // kernels, a shared expert): the roads differ by the kernels and by the
  // 8-bit activations, whose noise each further layer of these random
  // weights carries on and grows (to cosines near 0.97 at four layers).
  o.n_layer = 1;
  GgufFile f = open_model_gguf(fixture::write_tiny_model(dir, o, quant_type_name(type))).value();
  Model plain = load_model(f, false).value();
  Model fast = load_model(f, true).value();

  // Products: the kernel road gives the double product of the decoded weights
  // with the input as its 8-bit blocks hold it.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> d(-1, 1);
  for (const char* name : {"blk.0.ffn_up_shexp.weight", "blk.0.ssm_out.weight", "output.weight"}) {
    const TensorView w = weights_tensor(fast.weights, name).value();
    ASSERT_EQ(w.quant, type) << name;
    ASSERT_NE(select_row_kernel(quant_code(type)), nullptr);
    const std::vector<float> dense = dequantize_tensor(w);
    std::vector<float> x(w.ne0);
    for (float& v : x) v = d(rng);
    const std::vector<float> got = model_matvec(fast, w, x, nullptr);
    const std::vector<BlockQ8K> q = quantize_q8k(x);
    for (std::size_t r = 0; r < w.ne1; ++r) {
      double want = 0, mag = 0;
      for (std::size_t k = 0; k < w.ne0; ++k) {
        const double p = double(dense[r * w.ne0 + k]) * (double(q[k / 256].d) * q[k / 256].qs[k % 256]);
        want += p;
        mag += std::fabs(p);
      }
      ASSERT_NEAR(got[r], want, 1e-5 * mag + 1e-9) << name << " row " << r;
    }
  }

  // Logits of a few decode steps, and of a prefill whose products take the
  // activation rows four at a time, point the same way on both roads.
  const auto cosine = [](const std::vector<float>& x, const std::vector<float>& y) {
    double dot = 0, xx = 0, yy = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      dot += double(x[i]) * y[i];
      xx += double(x[i]) * x[i];
      yy += double(y[i]) * y[i];
    }
    return dot / std::sqrt(xx * yy);
  };
  // IQ1_M's random blocks carry the 8-bit noise furthest: its integer
  // kernels and its own kernels both land near 0.979 on token 200.
  const double agree = type == QuantType::IQ1M ? 0.97 : 0.99;
  const std::uint32_t tokens[] = {1, 17, 200, 17, 5, 33, 64, 9, 250};
  SequenceState a = alloc_layer_caches(plain), b = alloc_layer_caches(fast);
  for (std::uint32_t tok : std::span(tokens).first(5)) {
    auto ha = embed_token(plain, tok), hb = embed_token(fast, tok);
    ASSERT_TRUE(ha && hb);
    auto oa = forward_step(plain, a, *ha, a.next_pos, tok);
    auto ob = forward_step(fast, b, *hb, b.next_pos, tok);
    ASSERT_TRUE(oa && ob);
    EXPECT_GE(cosine(oa->logits, ob->logits), agree) << "token " << tok;
  }
  SequenceState pa = alloc_layer_caches(plain), pb = alloc_layer_caches(fast);
  auto la = forward_batch(plain, pa, tokens, nullptr), lb = forward_batch(fast, pb, tokens, nullptr);
  ASSERT_TRUE(la && lb);
  EXPECT_GE(cosine(*la, *lb), agree) << "prefill";
}

INSTANTIATE_TEST_SUITE_P(Types, IntTypeModels,
                         ::testing::Values(QuantType::Q1_0, QuantType::PQ2_0, QuantType::TQ2_0, QuantType::MXFP4),
                         [](const ::testing::TestParamInfo<QuantType>& i) { return quant_type_name(i.param); });
INSTANTIATE_TEST_SUITE_P(IqTypes, IntTypeModels,
                         ::testing::Values(QuantType::IQ1S, QuantType::IQ1M, QuantType::IQ2XXS, QuantType::IQ2XS,
                                           QuantType::IQ2S, QuantType::IQ3XXS, QuantType::IQ3S, QuantType::IQ4XS,
                                           QuantType::IQ4NL),
                         [](const ::testing::TestParamInfo<QuantType>& i) { return quant_type_name(i.param); });

}  // namespace
}  // namespace torvex
