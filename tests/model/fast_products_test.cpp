// Speed work that must not change a value: the batched row product over
// eight-row groups on or off (TORVEX_Q4K_X8); the exact road's eight-rows-at-
// once products, grouped products and attention heads run side by side,
// against the same model run one position at a time and on one thread.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/pool.hpp"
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

// Logits after every position, stepped one by one.
std::vector<float> stepped_logits(const Model& m, const std::vector<std::uint32_t>& prompt) {
  SequenceState s = alloc_layer_caches(m);
  std::vector<float> hidden(m.config.n_embd), logits(m.output.ne1), all;
  for (std::uint32_t t : prompt) {
    EXPECT_TRUE(embed_token_into(m, t, hidden).has_value());
    EXPECT_TRUE(forward_step_into(m, s, hidden, s.next_pos, logits, t).has_value());
    all.insert(all.end(), logits.begin(), logits.end());
  }
  return all;
}

TEST(ExactRoad, PromptAndStepsGiveTheSameBitsOnAnyNumberOfThreads) {
  fixture::TempDir dir;
  // Heads of 128 values: past 64 positions the attention heads of a position
  // run on the pool, before that one after the other.
  std::vector<std::uint32_t> prompt;
  for (std::uint32_t i = 0; i < 70; ++i) prompt.push_back((i * 37 + 11) % 250);
  for (QuantType t : {QuantType::Q8_0, QuantType::Q4_0}) {
    SCOPED_TRACE(quant_type_name(t));
    fixture::TinyModelOptions o;
    o.vocabulary = false;
    o.matrix_type = t;
    o.n_embd = 256;
    o.n_ff = 524;  // rows in groups of 32 and 8 and four left over
    o.head_dim = 128;
    o.ssm_d_inner = 256;
    GgufFile file = open_model_gguf(fixture::write_tiny_model(dir, o, quant_type_name(t))).value();
    const Model m = load_model(file, false).value();
    set_pool_threads(1);
    const std::vector<float> one_thread = stepped_logits(m, prompt);
    const std::vector<float> one_thread_prompt = prompt_logits(m, prompt);
    set_pool_threads(4);
    const std::vector<float> steps = stepped_logits(m, prompt);
    const std::vector<float> whole = prompt_logits(m, prompt);
    set_pool_threads(0);
    ASSERT_EQ(one_thread.size(), steps.size());
    EXPECT_EQ(std::memcmp(one_thread.data(), steps.data(), steps.size() * sizeof(float)), 0);
    // The prompt's last logits are those of its last step.
    const std::size_t v = m.output.ne1;
    ASSERT_EQ(whole.size(), v);
    EXPECT_EQ(std::memcmp(whole.data(), steps.data() + steps.size() - v, v * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(one_thread_prompt.data(), whole.data(), v * sizeof(float)), 0);
  }
}

}  // namespace
}  // namespace torvex
