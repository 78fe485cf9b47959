// The fast CPU path's products of several inputs give the bits of the
// kernels they stand for: the batched row product over eight-row groups on
// or off (TORVEX_Q4K_X8), the logits of a prompt are the same.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cpu_moe/gemm_rows.hpp"
#include "gguf/model_file.hpp"
#include "model/model.hpp"
#include "support/gguf_fixture.hpp"
#include "support/tiny_model.hpp"

namespace torvex {
namespace {

std::vector<float> prompt_logits(const Model& m, const std::vector<std::uint32_t>& prompt) {
  SequenceState s = alloc_layer_caches(m);
  return forward_batch(m, s, prompt, nullptr).value();
}

TEST(FastProducts, BatchedRowProductLeavesTheLogitsBitIdentical) {
  fixture::TempDir dir;
  const std::vector<std::uint32_t> prompt = {5, 17, 9, 200, 31, 8, 77, 3, 140, 12, 60};
  for (QuantType t : {QuantType::Q8_0, QuantType::Q4K, QuantType::Q6K, QuantType::Q2K, QuantType::Q3K}) {
    SCOPED_TRACE(quant_type_name(t));
    fixture::TinyModelOptions o;
    o.vocabulary = false;
    o.matrix_type = t;
    o.n_embd = 256;
    o.n_ff = 512;
    o.ssm_d_inner = 256;
    GgufFile file = open_model_gguf(fixture::write_tiny_model(dir, o, quant_type_name(t))).value();
    const Model m = load_model(file, true).value();
    // The feed-forward products take the batched road for this prompt.
    const TensorView& gate = m.layer[0].ffn.gate;
    ASSERT_EQ(gate.quant, t);
    ASSERT_TRUE(gemm_rows_fast_fits(quant_code(t), gate.ne1, prompt.size(), select_kernels(quant_code(t))));

    const std::vector<float> on = prompt_logits(m, prompt);
    std::vector<float> off;
    {
      fixture::ScopedEnv no_batched("TORVEX_Q4K_X8", "0");
      off = prompt_logits(m, prompt);
    }
    ASSERT_EQ(on.size(), off.size());
    EXPECT_EQ(std::memcmp(on.data(), off.data(), on.size() * sizeof(float)), 0);
  }
}

}  // namespace
}  // namespace torvex
