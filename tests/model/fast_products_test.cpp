// Speed work that must not change a value: the batched row product over
// eight-row groups on or off (TORVEX_Q4K_X8); the exact road's eight-rows-at-
// once products, grouped products and attention heads run side by side,
// against the same model run one position at a time and on one thread; the
// products of one input shared out in byte-balanced ranges, one pool loop
// per group, against the products run one by one on one thread. And the
// fast road's prompt, whose attention and delta rule round differently,
// against its steps within the road's tolerance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/platform.hpp"
#include "base/pool.hpp"
#include "cpu_moe/gemm_rows.hpp"
#include "cpu_moe/q8k.hpp"
#include "gguf/model_file.hpp"
#include "model/layers.hpp"
#include "model/model.hpp"
#include "model/tensors.hpp"
#include "support/gguf_fixture.hpp"
#include "support/tiny_model.hpp"

namespace torvex {
namespace {

// The pool sizes whose results must be one thread's: three splits the rows
// unevenly, eight most finely, four is one more split through the same code.
// The sanitizer tree, where a run costs several times as much, leaves that
// one to the release tree.
const std::vector<std::size_t> kSplitThreads =
    address_sanitizer_build() ? std::vector<std::size_t>{3, 8} : std::vector<std::size_t>{3, 4, 8};
// The same with one thread first.
const std::vector<std::size_t> kThreads = [] {
  std::vector<std::size_t> t = {1};
  t.insert(t.end(), kSplitThreads.begin(), kSplitThreads.end());
  return t;
}();

std::vector<float> prompt_logits(const Model& m, const std::vector<std::uint32_t>& prompt) {
  SequenceState s = alloc_layer_caches(m);
  return forward_batch(m, s, prompt, nullptr).value();
}

TEST(FastProducts, BatchedRowProductLeavesTheLogitsBitIdentical) {
  fixture::TempDir dir;
  const std::vector<std::uint32_t> prompt = {5, 17, 9, 200, 31, 8, 77, 3, 140, 12, 60};
  for (QuantType t : {QuantType::Q8_0, QuantType::Q4K, QuantType::Q5K, QuantType::Q6K, QuantType::Q2K,
                      QuantType::Q3K, QuantType::Q4_0, QuantType::Q4_1, QuantType::Q5_0, QuantType::Q5_1}) {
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
std::vector<float> stepped_logits(const Model& m, const std::vector<std::uint32_t>& prompt);
fixture::TinyModelOptions ranged_options(QuantType t);

TEST(PackedRows, RowsRepackedAtLoadGiveTheBitsOfTheFileRows) {
  // 1000 feed-forward rows: 31 chunks of 32 and one of 8. The products read
  // the groups made at load; with the batched product switched off they read
  // the file's rows through the one-row, four-column and chunk routines.
  fixture::TempDir dir;
  const std::vector<std::uint32_t> prompt = {5, 17, 9, 200, 31, 8, 77, 3, 140, 12, 60};
  for (QuantType t : {QuantType::Q8_0, QuantType::Q4K, QuantType::Q5K, QuantType::Q6K, QuantType::Q2K,
                      QuantType::Q3K, QuantType::Q4_0, QuantType::Q4_1, QuantType::Q5_0, QuantType::Q5_1}) {
    SCOPED_TRACE(quant_type_name(t));
    GgufFile file = open_model_gguf(fixture::write_tiny_model(dir, ranged_options(t), quant_type_name(t))).value();
    const Model m = load_model(file, true).value();
    const FfnTensors& f = m.layer[0].ffn;
    ASSERT_EQ(f.gate.quant, t);
    ASSERT_NE(f.gate.x8, nullptr);
    ASSERT_NE(f.up.x8, nullptr);
    EXPECT_EQ(m.token_embd.x8, nullptr);
    EXPECT_GT(m.packed_rows.tensors, 0u);
    // Every matrix's groups inside the one room on large pages; under
    // AddressSanitizer each matrix's in an array of its own.
    if (address_sanitizer_build()) {
      EXPECT_TRUE(m.weights.rooms.empty());
    } else {
      ASSERT_EQ(m.weights.rooms.size(), 1u);
      const LargePageRoom& room = *m.weights.rooms[0];
      for (const TensorView* v : {&f.gate, &f.up}) {
        EXPECT_GE(v->x8, room.data());
        EXPECT_LE(v->x8 + v->x8_len, room.data() + room.size());
      }
    }
    // The groups take at most a sixteenth more than the file rows they replace.
    EXPECT_LE(16 * m.packed_rows.bytes, 17 * m.packed_rows.file_bytes);
    for (std::size_t threads : kThreads) {
      set_pool_threads(threads);
      std::vector<float> on_prompt = prompt_logits(m, prompt), on_steps = stepped_logits(m, prompt);
      std::vector<float> off_prompt, off_steps;
      {
        fixture::ScopedEnv file_rows("TORVEX_Q4K_X8", "0");
        off_prompt = prompt_logits(m, prompt);
        off_steps = stepped_logits(m, prompt);
      }
      ASSERT_EQ(on_prompt.size(), off_prompt.size());
      ASSERT_EQ(on_steps.size(), off_steps.size());
      EXPECT_EQ(std::memcmp(on_prompt.data(), off_prompt.data(), on_prompt.size() * sizeof(float)), 0);
      EXPECT_EQ(std::memcmp(on_steps.data(), off_steps.data(), on_steps.size() * sizeof(float)), 0);
      // A product of any number of inputs against the view without groups.
      TensorView file_gate = f.gate;
      file_gate.x8 = nullptr;
      file_gate.x8_len = 0;
      for (std::size_t n : {1u, 3u, 8u, 13u}) {
        std::vector<float> x(n * f.gate.ne0);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>((i * 31) % 23) * 0.0625f - 0.7f;
        std::vector<float> packed(n * f.gate.ne1), plain(n * f.gate.ne1);
        model_matmul_into(m, f.gate, x, n, packed, nullptr);
        model_matmul_into(m, file_gate, x, n, plain, nullptr);
        EXPECT_EQ(std::memcmp(packed.data(), plain.data(), plain.size() * sizeof(float)), 0) << n << " inputs";
      }
    }
    set_pool_threads(0);
  }
}

TEST(PackedRows, StackedExpertsRepackedAtLoadGiveTheBitsOfTheFileRows) {
  // Every expert's view finds its own groups inside the stacked tensor's;
  // routed experts of a prompt and of steps read them, on one and on three
  // threads, with the same bits as the file rows.
  fixture::TempDir dir;
  const std::vector<std::uint32_t> prompt = {5, 17, 9, 200, 31, 8, 77, 3, 140, 12, 60};
  for (QuantType t : {QuantType::Q8_0, QuantType::Q4K, QuantType::Q4_0, QuantType::Q5_1, QuantType::Q3K}) {
    SCOPED_TRACE(quant_type_name(t));
    fixture::TinyModelOptions o;
    o.arch = "qwen35moe";
    o.vocabulary = false;
    o.matrix_type = t;
    o.n_embd = 256;
    o.ssm_d_inner = 256;
    o.n_expert = 4;
    o.n_expert_used = 2;
    o.n_ff_exp = 256;
    o.shared_expert = true;
    o.n_ff_shexp = 256;
    GgufFile file = open_model_gguf(fixture::write_tiny_model(dir, o, quant_type_name(t))).value();
    const Model m = load_model(file, true).value();
    const FfnTensors& f = m.layer[0].ffn;
    ASSERT_TRUE(f.moe);
    ASSERT_EQ(f.gate_exps.quant, t);
    EXPECT_NE(f.gate_sh.x8, nullptr);
    ASSERT_NE(f.gate_exps.x8, nullptr);
    ASSERT_NE(f.down_exps.x8, nullptr);
    for (std::uint64_t e = 0; e < 4; ++e) {
      const TensorView v = expert_view(f.up_exps, 4, e);
      ASSERT_NE(v.x8, nullptr);
      EXPECT_EQ(v.x8, f.up_exps.x8 + e * v.x8_len);
      EXPECT_EQ(4 * v.x8_len, f.up_exps.x8_len);
    }
    for (std::size_t threads : kThreads) {
      set_pool_threads(threads);
      std::vector<float> on_prompt = prompt_logits(m, prompt), on_steps = stepped_logits(m, prompt);
      std::vector<float> off_prompt, off_steps;
      {
        fixture::ScopedEnv file_rows("TORVEX_Q4K_X8", "0");
        off_prompt = prompt_logits(m, prompt);
        off_steps = stepped_logits(m, prompt);
      }
      ASSERT_EQ(on_prompt.size(), off_prompt.size());
      ASSERT_EQ(on_steps.size(), off_steps.size());
      EXPECT_EQ(std::memcmp(on_prompt.data(), off_prompt.data(), on_prompt.size() * sizeof(float)), 0);
      EXPECT_EQ(std::memcmp(on_steps.data(), off_steps.data(), on_steps.size() * sizeof(float)), 0);
    }
    set_pool_threads(0);
  }
}

TEST(PackedRows, TheExactRoadReadsTheQ8_0AndQ4_0GroupsWithTheBitsOfTheFileRows) {
  // The exact road's load repacks the Q8_0 and Q4_0 matrices (a dense
  // model's and a mixture of experts' stacked experts, whose views find
  // their own groups); its prompt and steps give the bits of a load that
  // keeps the file rows, on one thread and on several. Other types keep
  // their rows.
  fixture::TempDir dir;
  const std::vector<std::uint32_t> prompt = {5, 17, 9, 200, 31, 8, 77, 3, 140, 12, 60};
  for (QuantType t : {QuantType::Q8_0, QuantType::Q4_0}) {
    fixture::TinyModelOptions experts;
    experts.arch = "qwen35moe";
    experts.vocabulary = false;
    experts.matrix_type = t;
    experts.n_embd = 256;
    experts.ssm_d_inner = 256;
    experts.n_expert = 4;
    experts.n_expert_used = 2;
    experts.n_ff_exp = 256;
    experts.shared_expert = true;
    experts.n_ff_shexp = 256;
    for (const auto& [name, o] : {std::pair<const char*, fixture::TinyModelOptions>{"dense", ranged_options(t)},
                                  {"experts", experts}}) {
      const std::string label = std::string(name) + "_" + quant_type_name(t);
      SCOPED_TRACE(label);
      GgufFile file = open_model_gguf(fixture::write_tiny_model(dir, o, label)).value();
      const Model grouped = load_model(file, false).value();
      const Model plain = load_model(file, false, {}, nullptr, false).value();
      const FfnTensors& f = grouped.layer[0].ffn;
      EXPECT_GT(grouped.packed_rows.tensors, 0u);
      EXPECT_EQ(plain.packed_rows.tensors, 0u);
      EXPECT_EQ(plain.layer[0].ffn.gate.x8, nullptr);
      EXPECT_EQ(grouped.token_embd.x8, nullptr);
      if (f.moe) {
        ASSERT_NE(f.gate_exps.x8, nullptr);
        EXPECT_EQ(f.gate_exps.quant, t);
        EXPECT_NE(f.gate_sh.x8, nullptr);
        EXPECT_EQ(expert_view(f.up_exps, 4, 3).x8, f.up_exps.x8 + 3 * expert_view(f.up_exps, 4, 3).x8_len);
      } else {
        ASSERT_NE(f.gate.x8, nullptr);
        EXPECT_EQ(f.gate.quant, t);
      }
      for (std::size_t threads : {1u, 3u, 8u}) {
        SCOPED_TRACE(threads);
        set_pool_threads(threads);
        const std::vector<float> g_prompt = prompt_logits(grouped, prompt), g_steps = stepped_logits(grouped, prompt);
        const std::vector<float> p_prompt = prompt_logits(plain, prompt), p_steps = stepped_logits(plain, prompt);
        ASSERT_EQ(g_prompt.size(), p_prompt.size());
        ASSERT_EQ(g_steps.size(), p_steps.size());
        EXPECT_EQ(std::memcmp(g_prompt.data(), p_prompt.data(), p_prompt.size() * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(g_steps.data(), p_steps.data(), p_steps.size() * sizeof(float)), 0);
      }
      set_pool_threads(0);
    }
  }
  GgufFile q4k = open_model_gguf(fixture::write_tiny_model(dir, ranged_options(QuantType::Q4K), "q4k")).value();
  const Model exact_q4k = load_model(q4k, false).value();
  EXPECT_EQ(exact_q4k.layer[0].ffn.gate.x8, nullptr);
  EXPECT_EQ(exact_q4k.packed_rows.tensors, 0u);
}

TEST(PackedRows, TheScalarSwitchKeepsTheFastRoadsFileRows) {
  fixture::TempDir dir;
  GgufFile file =
      open_model_gguf(fixture::write_tiny_model(dir, ranged_options(QuantType::Q4K), "plain")).value();
  fixture::ScopedEnv scalar("TORVEX_SCALAR", "1");
  const Model fast_scalar = load_model(file, true).value();
  EXPECT_EQ(fast_scalar.layer[0].ffn.gate.x8, nullptr);
}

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

TEST(PromptChunks, LogitsDoNotDependOnTheThreadCount) {
  // A prompt of three chunks (32, 32 and 6 rows), of four (23, 23, 23 and
  // a last one of a single row, which takes the steps), or of 35 of two rows
  // (products of the fewest inputs a region takes), through a dense, a
  // hybrid and a mixture-of-experts model on both roads, and a dense one
  // whose attention rows are not whole blocks of their quantised form (six
  // heads over three key heads: the region quantises them piece by piece as
  // the key groups finish): the logits on 3, 4 and 8 threads are those of
  // one thread, bit for bit, and on the exact road those of the steps one
  // position at a time.
  fixture::TempDir dir;
  std::vector<std::uint32_t> prompt;
  for (std::uint32_t i = 0; i < 70; ++i) prompt.push_back((i * 53 + 7) % 250);
  struct Shape {
    const char* name;
    const char* arch;
    bool hybrid, experts;
    std::uint32_t n_head = 4, n_head_kv = 2;
  };
  for (const Shape& shape : {Shape{"dense", "qwen3", false, false}, Shape{"hybrid", "qwen35", true, false},
                             Shape{"experts", "qwen35moe", true, true},
                             Shape{"dense, six heads", "qwen3", false, false, 6, 3}}) {
    SCOPED_TRACE(shape.name);
    fixture::TinyModelOptions o;
    o.vocabulary = false;
    o.arch = shape.arch;
    o.hybrid = shape.hybrid;
    o.n_head = shape.n_head;
    o.n_head_kv = shape.n_head_kv;
    o.matrix_type = QuantType::Q8_0;
    o.n_embd = 256;
    o.n_ff = 524;
    o.head_dim = 64;
    o.ssm_d_inner = 256;
    if (shape.experts) {
      o.n_expert = 8;
      o.n_expert_used = 2;
      o.n_ff_exp = 256;
      o.shared_expert = true;
      o.n_ff_shexp = 256;
    }
    GgufFile file = open_model_gguf(fixture::write_tiny_model(dir, o, shape.name)).value();
    for (const bool fast : {false, true}) {
      SCOPED_TRACE(fast ? "fast" : "exact");
      const Model m = load_model(file, fast).value();
      set_pool_threads(1);
      const std::vector<float> steps = fast ? std::vector<float>() : stepped_logits(m, prompt);
      for (const char* chunk : {"32", "23", "2"}) {
        SCOPED_TRACE(chunk);
        fixture::ScopedEnv env("TORVEX_CPU_PREFILL_CHUNK", chunk);
        set_pool_threads(1);
        const std::vector<float> one = prompt_logits(m, prompt);
        if (!fast) {
          ASSERT_EQ(steps.size(), prompt.size() * one.size());
          EXPECT_EQ(std::memcmp(one.data(), steps.data() + steps.size() - one.size(), one.size() * sizeof(float)), 0);
        }
        for (const std::size_t threads : kSplitThreads) {
          set_pool_threads(threads);
          const std::vector<float> many = prompt_logits(m, prompt);
          ASSERT_EQ(many.size(), one.size());
          EXPECT_EQ(std::memcmp(many.data(), one.data(), one.size() * sizeof(float)), 0) << threads << " threads";
        }
      }
      set_pool_threads(0);
    }
  }
}

fixture::TinyModelOptions ranged_options(QuantType t) {
  fixture::TinyModelOptions o;
  o.vocabulary = false;
  o.matrix_type = t;
  o.n_embd = 512;
  o.n_ff = 1000;  // 31 whole chunks of 32 rows and one of 8
  o.head_dim = 128;
  o.ssm_d_inner = 512;
  return o;
}

TEST(ProductRanges, StepsGiveTheSameBitsOnAnyNumberOfThreads) {
  fixture::TempDir dir;
  std::vector<std::uint32_t> prompt;
  for (std::uint32_t i = 0; i < 6; ++i) prompt.push_back((i * 37 + 11) % 250);
  for (QuantType t : {QuantType::Q8_0, QuantType::Q4_0, QuantType::Q4K}) {
    SCOPED_TRACE(quant_type_name(t));
    GgufFile file = open_model_gguf(fixture::write_tiny_model(dir, ranged_options(t), quant_type_name(t))).value();
    for (bool fast : {true, false}) {
      SCOPED_TRACE(fast ? "fast" : "exact");
      const Model m = load_model(file, fast).value();
      set_pool_threads(1);
      const std::vector<float> one = stepped_logits(m, prompt);
      // Three threads split the rows unevenly, eight more finely than the
      // smallest products allow.
      for (std::size_t threads : {3u, 4u, 8u}) {
        set_pool_threads(threads);
        const std::vector<float> many = stepped_logits(m, prompt);
        ASSERT_EQ(one.size(), many.size());
        EXPECT_EQ(std::memcmp(one.data(), many.data(), one.size() * sizeof(float)), 0) << threads << " threads";
      }
      set_pool_threads(0);
    }
  }
}

TEST(ProductRanges, AGroupIsOnePoolLoopWithTheBitsOfItsProductsRunAlone) {
  fixture::TempDir dir;
  GgufFile file =
      open_model_gguf(fixture::write_tiny_model(dir, ranged_options(QuantType::Q8_0), "group")).value();
  std::vector<float> x(512);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>((i * 29) % 17) * 0.125f - 1.0f;
  for (bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "fast" : "exact");
    const Model m = load_model(file, fast).value();
    const FfnTensors& f = m.layer[0].ffn;
    ASSERT_EQ(f.gate.ne1, 1000u);
    set_pool_threads(1);
    std::vector<float> gate_alone(f.gate.ne1), up_alone(f.up.ne1);
    model_matvec_into(m, f.gate, x, gate_alone, nullptr);
    model_matvec_into(m, f.up, x, up_alone, nullptr);

    set_pool_threads(4);
    std::vector<float> gate(f.gate.ne1), up(f.up.ne1);
    const MatvecJob jobs[] = {{&f.gate, gate}, {&f.up, up}};
    QuantizedInput holder;
    const std::uint64_t loops = pool_loops_handed_out();
    model_matvec_group(m, jobs, x, &holder);
    EXPECT_EQ(pool_loops_handed_out() - loops, 1u);
    set_pool_threads(0);
    EXPECT_EQ(std::memcmp(gate.data(), gate_alone.data(), gate.size() * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(up.data(), up_alone.data(), up.size() * sizeof(float)), 0);
  }
}

TEST(ProductRanges, ProductsOfSeveralInputsGiveTheBitsOfOneInputAtATime) {
  // Q8_0 and Q4_K take the batched row product, the 32-value types their
  // one-row kernel's steps four inputs at a time; seven inputs leave three
  // to the one-row kernel.
  fixture::TempDir dir;
  constexpr std::size_t kInputs = 7;
  for (QuantType t : {QuantType::Q4_0, QuantType::Q4_1, QuantType::Q5_0, QuantType::Q5_1, QuantType::Q8_0,
                      QuantType::Q4K}) {
    SCOPED_TRACE(quant_type_name(t));
    GgufFile file = open_model_gguf(fixture::write_tiny_model(dir, ranged_options(t), quant_type_name(t))).value();
    const Model m = load_model(file, true).value();
    const TensorView& w = m.layer[0].ffn.gate;  // 1000 rows: whole groups of eight
    ASSERT_EQ(w.quant, t);
    std::vector<float> x(kInputs * w.ne0);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>((i * 31) % 23) * 0.0625f - 0.7f;
    std::vector<float> together(kInputs * w.ne1), alone(kInputs * w.ne1);
    model_matmul_into(m, w, x, kInputs, together, nullptr);
    for (std::size_t j = 0; j < kInputs; ++j)
      model_matvec_into(m, w, std::span<const float>(x).subspan(j * w.ne0, w.ne0),
                        std::span<float>(alone).subspan(j * w.ne1, w.ne1), nullptr);
    EXPECT_EQ(std::memcmp(together.data(), alone.data(), alone.size() * sizeof(float)), 0);
  }
}

TEST(ProductTiles, TiledAndUntiledProductsGiveTheSameBits) {
  // 45 inputs: tiles of 8 leave 5 (below the batched product's eight for
  // Q6_K), tiles of 12 leave 9, a tile of 1 takes the one-row kernel.
  fixture::TempDir dir;
  constexpr std::size_t kInputs = 45;
  for (QuantType t : {QuantType::Q8_0, QuantType::Q6K, QuantType::Q4K, QuantType::Q4_0}) {
    SCOPED_TRACE(quant_type_name(t));
    GgufFile file = open_model_gguf(fixture::write_tiny_model(dir, ranged_options(t), quant_type_name(t))).value();
    const Model m = load_model(file, true).value();
    const TensorView& w = m.layer[0].ffn.gate;
    ASSERT_EQ(w.quant, t);
    std::vector<float> x(kInputs * w.ne0);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>((i * 37) % 29) * 0.05f - 0.6f;
    set_pool_threads(3);
    std::vector<float> untiled(kInputs * w.ne1);
    model_matmul_tiled(m, w, x, kInputs, untiled, nullptr, kInputs);
    for (std::size_t tile : {1u, 4u, 8u, 12u, 40u}) {
      std::vector<float> tiled(kInputs * w.ne1, -1.0f);
      model_matmul_tiled(m, w, x, kInputs, tiled, nullptr, tile);
      EXPECT_EQ(std::memcmp(tiled.data(), untiled.data(), tiled.size() * sizeof(float)), 0) << "tile " << tile;
    }
    set_pool_threads(0);
    // The last input against the one-input product.
    std::vector<float> last(w.ne1);
    model_matvec_into(m, w, std::span<const float>(x).subspan((kInputs - 1) * w.ne0, w.ne0), last, nullptr);
    EXPECT_EQ(std::memcmp(last.data(), untiled.data() + (kInputs - 1) * w.ne1, last.size() * sizeof(float)), 0);
  }
}

TEST(ProductTiles, TilesHoldWholeGroupsOfEightWithinTheCacheShare) {
  EXPECT_EQ(model_matmul_tile(4), kMaxMatmulTile);  // 1024-value rows: capped
  EXPECT_EQ(model_matmul_tile(14), 64u);            // 3584-value rows
  EXPECT_EQ(model_matmul_tile(1000), 8u);           // never fewer than eight
}

fixture::TinyModelOptions moe_options() {
  fixture::TinyModelOptions o = ranged_options(QuantType::Q8_0);
  o.arch = "qwen35moe";
  o.n_expert = 4;
  o.n_expert_used = 2;
  o.n_ff_exp = 256;  // experts of 136 KiB: each takes ranges of its own
  o.shared_expert = true;
  o.n_ff_shexp = 256;
  return o;
}

TEST(ProductRanges, ExpertsInOneGroupGiveTheBitsOfOneExpertAtATime) {
  fixture::TempDir dir;
  GgufFile file = open_model_gguf(fixture::write_tiny_model(dir, moe_options(), "experts")).value();
  std::vector<float> x(512);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>((i * 13) % 19) * 0.1f - 0.9f;
  for (bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "fast" : "exact");
    const Model m = load_model(file, fast).value();
    const FfnTensors& f = m.layer[0].ffn;
    ASSERT_TRUE(f.moe && f.shared && f.shared_gate);
    set_pool_threads(4);
    StepScratch s;
    std::vector<float> grouped(x.size());
    ASSERT_TRUE(moe_block_ffn(m, 0, x, grouped, s).has_value());
    // One expert at a time: the products alone, the outputs added in the
    // order of the routes, the shared expert last.
    std::vector<float> want(x.size(), 0.0f);
    const auto expert = [&](const TensorView& gate, const TensorView& up, const TensorView& down, float w) {
      const std::vector<float> g = model_matvec(m, gate, x, nullptr), u = model_matvec(m, up, x, nullptr);
      std::vector<float> h(g.size());
      for (std::size_t j = 0; j < h.size(); ++j) h[j] = g[j] / (1.0f + std::exp(-g[j])) * u[j];
      const std::vector<float> d = model_matvec(m, down, h, nullptr);
      for (std::size_t j = 0; j < want.size(); ++j) want[j] = w * d[j] + want[j];
    };
    std::vector<std::pair<std::uint64_t, float>> route;
    route_experts(m, 0, x, route, s);
    ASSERT_EQ(route.size(), 2u);
    const std::uint64_t n = m.config.n_expert;
    for (const auto& [e, w] : route)
      expert(expert_view(f.gate_exps, n, e), expert_view(f.up_exps, n, e), expert_view(f.down_exps, n, e), w);
    const std::vector<float> logit = model_matvec(m, f.gate_inp_sh, x, nullptr);
    expert(f.gate_sh, f.up_sh, f.down_sh, 1.0f / (1.0f + std::exp(-logit[0])));
    set_pool_threads(0);
    EXPECT_EQ(std::memcmp(grouped.data(), want.data(), want.size() * sizeof(float)), 0);
  }
}

TEST(ProductRanges, AChunkRunsEachExpertOverItsRowsWithTheBitsOfTheRowsOneByOne) {
  fixture::TempDir dir;
  fixture::TinyModelOptions o = moe_options();
  o.n_expert = 8;  // with 37 rows, some experts take many rows, maybe some none
  GgufFile file = open_model_gguf(fixture::write_tiny_model(dir, o, "experts8")).value();
  std::vector<std::uint32_t> prompt;
  for (std::uint32_t i = 0; i < 37; ++i) prompt.push_back((i * 53 + 7) % 250);
  // The fast road's attention and delta rule take a chunk in tiles and
  // blocks, which round differently from the steps (and a router of random
  // weights can then pick another expert): the bits are compared on the
  // exact road, whose chunks run the same expert grouping.
  {
    const Model m = load_model(file, false).value();
    set_pool_threads(4);
    const std::vector<float> steps = stepped_logits(m, prompt);
    // Chunks of 32 and 5 rows, and of 2 rows each.
    const std::vector<float> whole = prompt_logits(m, prompt);
    std::vector<float> pairs;
    {
      fixture::ScopedEnv chunk("TORVEX_CPU_PREFILL_CHUNK", "2");
      pairs = prompt_logits(m, prompt);
    }
    set_pool_threads(0);
    const std::size_t v = m.output.ne1;
    ASSERT_EQ(whole.size(), v);
    ASSERT_EQ(pairs.size(), v);
    EXPECT_EQ(std::memcmp(whole.data(), steps.data() + steps.size() - v, v * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(pairs.data(), whole.data(), v * sizeof(float)), 0);
  }
}

TEST(ProductRanges, ADecodeStepWaitsOnceOnEitherRoad) {
  // A step of more than one thread is one parallel region on both roads:
  // attention and recurrent layers, dense and mixture-of-experts
  // feed-forwards, the logits, one pool wait per token.
  fixture::TempDir dir;
  for (const char* kind : {"dense", "hybrid", "experts"}) {
    SCOPED_TRACE(kind);
    const std::string k = kind;
    const bool hybrid = k != "dense";
    fixture::TinyModelOptions o = k == "experts" ? moe_options() : ranged_options(QuantType::Q8_0);
    o.arch = k == "dense" ? "qwen3" : o.arch;
    o.hybrid = hybrid;
    GgufFile file = open_model_gguf(fixture::write_tiny_model(dir, o, kind)).value();
    for (bool fast : {true, false}) {
      SCOPED_TRACE(fast ? "fast" : "exact");
      const Model m = load_model(file, fast).value();
      std::uint64_t recurrent = 0;
      for (const LayerTensors& l : m.layer) recurrent += l.kind == LayerKind::Delta;
      EXPECT_EQ(recurrent != 0, hybrid);
      for (std::size_t threads : {2u, 4u}) {
        set_pool_threads(threads);
        SequenceState s = alloc_layer_caches(m);
        EXPECT_TRUE(step_region_fits(m, s));
        std::vector<float> hidden(m.config.n_embd), logits(m.output.ne1);
        std::uint64_t loops = 0;
        for (std::uint32_t t : {3u, 9u, 27u}) {
          ASSERT_TRUE(embed_token_into(m, t, hidden).has_value());
          loops = pool_loops_handed_out();
          ASSERT_TRUE(forward_step_into(m, s, hidden, s.next_pos, logits, t).has_value());
          loops = pool_loops_handed_out() - loops;
        }
        EXPECT_EQ(loops, 1u) << threads << " threads";
      }
      set_pool_threads(0);
    }
  }
}

// A dense Q8_0 model of one layer, 256 wide, whose feed-forward has `rows`
// rows.
fixture::TinyModelOptions one_ffn_layer(std::uint32_t rows) {
  fixture::TinyModelOptions o = ranged_options(QuantType::Q8_0);
  o.arch = "qwen3";
  o.hybrid = false;
  o.n_layer = 1;
  o.n_embd = 256;
  o.n_ff = rows;
  return o;
}

// x quantised as the one row of an input.
QuantizedInput quantised_row(std::span<const float> x) {
  QuantizedInput in;
  quantized_rows_for(in, 1, x.size());
  quantize_row_into(in, 0, x);
  return in;
}

// A readied set run by a region's team, member 0 waiting for all its chunks.
bool run_on_team(StepProducts& p) {
  return parallel_region([&](const RegionTeam& team) -> Result<void> {
           run_step_products(team, p);
           if (team.index() == 0 && !team.await(p.done, static_cast<std::uint32_t>(p.plan.chunks())))
             return std::unexpected(Error("the team failed"));
           return {};
         })
      .has_value();
}

TEST(StepProducts, HiddenRowsQuantisedAsTheyAreMadeAreTheRowsQuantisedWhole) {
  // A gated job's h_input is filled a stretch of blocks at a time by the
  // member that finishes the stretch's last chunk. Hidden rows of 1000
  // (four blocks, the last of 232 values) and of 8300 (33 blocks, the last
  // of 108): two of those are more blocks than the counters, so a stretch
  // holds two blocks and each job's last one a single block. Rows of 256 on
  // repacked rows make so few chunks of 32 for 3 or 4 threads that the
  // set's chunks shrink to 16 or 8 rows: a stretch of 16 or 32 chunks. A
  // product without h_input sits between the gated ones.
  fixture::TempDir dir;
  for (std::uint32_t rows : {256u, 1000u, 8300u}) {
    SCOPED_TRACE(rows);
    const fixture::TinyModelOptions o = one_ffn_layer(rows);
    GgufFile file = open_model_gguf(fixture::write_tiny_model(dir, o, "rows" + std::to_string(rows))).value();
    const Model m = load_model(file, true).value();
    const FfnTensors& f = m.layer[0].ffn;
    const TensorView& q = m.layer[0].attn.q;
    ASSERT_EQ(f.gate.ne1, rows);
    std::vector<float> x(256);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>((i * 7) % 23) * 0.05f - 0.5f;
    const QuantizedInput in = quantised_row(x);
    // The values of the products alone.
    std::vector<float> want_g(rows), want_u(rows), want_h(rows);
    QuantizedInput hold;
    model_matvec_glu(m, f.gate, f.up, x, want_g, want_u, want_h, &hold);
    const std::vector<BlockQ8K> want_blocks = quantize_q8k(want_h);
    for (std::size_t threads : {1u, 3u, 4u}) {
      SCOPED_TRACE(threads);
      set_pool_threads(threads);
      std::vector<float> g[2], u[2], h[2], y(q.ne1);
      QuantizedInput made[2];
      StepProduct jobs[3];
      for (int k = 0; k < 2; ++k) {
        g[k].assign(rows, 0.0f);
        u[k].assign(rows, 0.0f);
        h[k].assign(rows, 0.0f);
        StepProduct& j = jobs[k == 0 ? 0 : 2];
        j.w = &f.gate;
        j.x = x;
        j.y = g[k];
        j.input = &in;
        j.up = &f.up;
        j.u = u[k];
        j.h = h[k];
        j.h_input = &made[k];
      }
      jobs[1].w = &q;
      jobs[1].x = x;
      jobs[1].y = y;
      jobs[1].input = &in;
      auto p = std::make_unique<StepProducts>();
      ready_step_products(jobs, threads, *p, false, step_kernels_now());
      if (rows == 256) {
        EXPECT_EQ(p->plan.chunk_rows == 32u, threads == 1) << p->plan.chunk_rows;
      }
      ASSERT_TRUE(run_on_team(*p));
      for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(std::memcmp(h[k].data(), want_h.data(), rows * sizeof(float)), 0) << k;
        ASSERT_TRUE(made[k].filled);
        ASSERT_EQ(made[k].blocks.size(), 1u);
        ASSERT_EQ(made[k].blocks[0].size(), want_blocks.size());
        EXPECT_EQ(std::memcmp(made[k].blocks[0].data(), want_blocks.data(), want_blocks.size() * sizeof(BlockQ8K)), 0)
            << k;
      }
    }
    set_pool_threads(0);
  }
}

TEST(StepProducts, RowsDoneRunsOnceForEveryGroupOfRowsAllJobsHaveMade) {
  // Two products of as many rows (1000: a group per chunk; 8300: 260 chunks,
  // more than the counters, so groups of five; 256 on repacked rows: chunks
  // of 8 rows on 3 and 4 threads): every row reported once, and when it is,
  // both products' values for it are already their final ones.
  fixture::TempDir dir;
  for (std::uint32_t rows : {256u, 1000u, 8300u}) {
    SCOPED_TRACE(rows);
    const fixture::TinyModelOptions o = one_ffn_layer(rows);
    GgufFile file = open_model_gguf(fixture::write_tiny_model(dir, o, "done" + std::to_string(rows))).value();
    const Model m = load_model(file, true).value();
    const FfnTensors& f = m.layer[0].ffn;
    std::vector<float> x(256);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>((i * 5) % 17) * 0.07f - 0.6f;
    const QuantizedInput in = quantised_row(x);
    QuantizedInput hold;
    const std::vector<float> want_g = model_matvec(m, f.gate, x, &hold), want_u = model_matvec(m, f.up, x, &hold);
    for (std::size_t threads : {1u, 3u, 4u}) {
      SCOPED_TRACE(threads);
      set_pool_threads(threads);
      struct Seen {
        std::vector<float> g, u, seen_g, seen_u;
        std::vector<int> times;
      } seen{std::vector<float>(rows), std::vector<float>(rows), std::vector<float>(rows), std::vector<float>(rows),
             std::vector<int>(rows)};
      StepProduct jobs[2];
      const TensorView* w[2] = {&f.gate, &f.up};
      std::vector<float>* y[2] = {&seen.g, &seen.u};
      for (int k = 0; k < 2; ++k) {
        jobs[k].w = w[k];
        jobs[k].x = x;
        jobs[k].y = *y[k];
        jobs[k].input = &in;
      }
      const auto record = [](void* ctx, std::size_t r0, std::size_t r1) {
        Seen& s = *static_cast<Seen*>(ctx);
        for (std::size_t r = r0; r < r1; ++r) {
          s.seen_g[r] = s.g[r];
          s.seen_u[r] = s.u[r];
          ++s.times[r];
        }
      };
      auto p = std::make_unique<StepProducts>();
      ready_step_products(jobs, threads, *p, false, step_kernels_now(), 0, StepRowsDone{record, &seen});
      if (rows == 256 && threads > 1) {
        EXPECT_EQ(p->plan.chunk_rows, 8u);
      }
      ASSERT_TRUE(run_on_team(*p));
      EXPECT_EQ(std::count(seen.times.begin(), seen.times.end(), 1), static_cast<std::ptrdiff_t>(rows));
      EXPECT_EQ(std::memcmp(seen.seen_g.data(), want_g.data(), rows * sizeof(float)), 0);
      EXPECT_EQ(std::memcmp(seen.seen_u.data(), want_u.data(), rows * sizeof(float)), 0);
    }
    set_pool_threads(0);
  }
}

// The logits of every step taken layer by layer (forward_layer, then
// output_head_into): the road of a step without its region.
std::vector<float> layered_logits(const Model& m, const std::vector<std::uint32_t>& prompt) {
  SequenceState s = alloc_layer_caches(m);
  std::vector<float> hidden(m.config.n_embd), logits(m.output.ne1), all;
  for (std::uint32_t t : prompt) {
    EXPECT_TRUE(embed_token_into(m, t, hidden).has_value());
    const RopePosition pos = s.next_pos;
    for (std::uint64_t i = 0; i < m.config.n_layer; ++i)
      EXPECT_TRUE(forward_layer(m, i, hidden, s.layers[i], s.n_past, pos, s.scratch).has_value());
    s.n_past += 1;
    s.next_pos = RopePosition::text(static_cast<std::int64_t>(pos.c[0]) + 1);
    EXPECT_TRUE(output_head_into(m, hidden, logits, s.scratch).has_value());
    all.insert(all.end(), logits.begin(), logits.end());
  }
  return all;
}

TEST(StepRegion, DecodeStepsGiveTheBitsOfTheLayersOneByOneOnAnyNumberOfThreads) {
  // 140 steps: past 128 positions an attention head scores its positions in
  // two runs. A dense model with sinks and a sliding window on every other
  // layer, a hybrid one with gated attention and delta-rule layers (with
  // fewer key groups than value heads, and with as many: the recurrence's
  // two forms; a step cuts a head's 128 rows into parts of 48, 48 and 32 on
  // 3 threads, 32 on 4 and 16 on 8), one whose interleaved key groups each
  // feed two value heads of 72 rows (parts of 24 on 3 and 4 threads, four
  // of 16 and one of 8 on 8; a block of the recurrence's output row takes
  // rows of two heads), and one of routed and shared experts in Q4_0. On
  // the fast road their down products (rows of 1000 values) and the router
  // (F32) take the float road's rows inside the region, the rest the
  // kernels; on the exact road every product takes the dequantising rows.
  fixture::TempDir dir;
  std::vector<std::uint32_t> prompt;
  for (std::uint32_t i = 0; i < 140; ++i) prompt.push_back((i * 41 + 5) % 250);
  for (const char* kind : {"dense", "hybrid", "hybrid_groups", "hybrid_parts", "experts"}) {
    SCOPED_TRACE(kind);
    const std::string k = kind;
    fixture::TinyModelOptions o = k == "experts" ? moe_options() : ranged_options(QuantType::Q8_0);
    if (k == "hybrid_parts") {
      o.arch = "qwen3next";
      o.ssm_d_inner = 288;
    }
    if (k == "dense") {
      o.arch = "qwen3";
      o.hybrid = false;
      o.attn_sinks = true;
      o.sliding_window = 48;
      o.swa_layers = {true, false, true, false};
    }
    if (k == "hybrid_groups") o.ssm_n_group = o.ssm_dt_rank;
    if (k == "experts") o.matrix_type = QuantType::Q4_0;
    GgufFile file = open_model_gguf(fixture::write_tiny_model(dir, o, kind)).value();
    std::vector<float> roads[2];
    for (bool fast : {true, false}) {
      SCOPED_TRACE(fast ? "fast" : "exact");
      const Model m = load_model(file, fast).value();
      ASSERT_TRUE(step_region_fits(m, alloc_layer_caches(m)));
      set_pool_threads(1);
      const std::vector<float> want = layered_logits(m, prompt);
      for (std::size_t threads : kThreads) {
        set_pool_threads(threads);
        const std::uint64_t loops = pool_loops_handed_out();
        const std::vector<float> got = stepped_logits(m, prompt);
        // A step of one thread takes the layers one by one; of more, one region.
        if (threads > 1) {
          EXPECT_EQ(pool_loops_handed_out() - loops, prompt.size()) << threads << " threads";
        }
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0) << threads << " threads";
        // The layers one by one on more threads (on one they made `want`).
        if (threads > 1) {
          const std::vector<float> layered = layered_logits(m, prompt);
          EXPECT_EQ(std::memcmp(layered.data(), want.data(), want.size() * sizeof(float)), 0) << threads << " threads";
        }
      }
      set_pool_threads(0);
      roads[fast ? 0 : 1] = want;
    }
    // The roads differ (the fast road's int8 products), so the comparison
    // above is not of one road against itself twice.
    ASSERT_EQ(roads[0].size(), roads[1].size());
    EXPECT_NE(std::memcmp(roads[0].data(), roads[1].data(), roads[0].size() * sizeof(float)), 0);
  }
}

// Largest difference relative to the largest value of `want`.
float largest_gap(const std::vector<float>& got, const std::vector<float>& want) {
  EXPECT_EQ(got.size(), want.size());
  float gap = 0.0f, most = 0.0f;
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    gap = std::max(gap, std::abs(got[i] - want[i]));
    most = std::max(most, std::abs(want[i]));
  }
  return gap / std::max(most, 1e-30f);
}

TEST(FastPrompt, EveryPrefixsLogitsMatchTheStepsWithinTheFastRoadsTolerance) {
  // A hybrid model on the fast road: a prompt of 100 tokens in chunks of 32
  // and in one chunk, each prefix's last logits against the steps' within
  // 1e-4 of the largest logit (float weights: the products add no int8
  // rounding of their own, which a last-bit difference in a core's output
  // could move by a step); 1 and 4 threads give the same bits, on quantised
  // weights too.
  fixture::TempDir dir;
  for (QuantType type : {QuantType::F32, QuantType::Q8_0}) {
    SCOPED_TRACE(quant_type_name(type));
    const fixture::TinyModelOptions o = ranged_options(type);
    GgufFile file = open_model_gguf(fixture::write_tiny_model(dir, o, quant_type_name(type))).value();
    const Model m = load_model(file, true).value();
    std::vector<std::uint32_t> prompt;
    for (std::uint32_t i = 0; i < 100; ++i) prompt.push_back((i * 37 + 11) % 250);
    const bool plain = type == QuantType::F32;
    const std::vector<float> steps = plain ? stepped_logits(m, prompt) : std::vector<float>();
    const std::size_t v = m.output.ne1;
    for (const char* chunk : {"32", "100"}) {
      SCOPED_TRACE(chunk);
      fixture::ScopedEnv env("TORVEX_CPU_PREFILL_CHUNK", chunk);
      for (std::size_t len : {33u, 70u, 100u}) {
        const std::vector<std::uint32_t> part(prompt.begin(), prompt.begin() + static_cast<std::ptrdiff_t>(len));
        set_pool_threads(1);
        const std::vector<float> one = prompt_logits(m, part);
        set_pool_threads(4);
        const std::vector<float> four = prompt_logits(m, part);
        set_pool_threads(0);
        ASSERT_EQ(one.size(), v);
        EXPECT_EQ(std::memcmp(one.data(), four.data(), v * sizeof(float)), 0) << len << " tokens";
        if (plain) {
          const std::vector<float> want(steps.begin() + static_cast<std::ptrdiff_t>((len - 1) * v),
                                        steps.begin() + static_cast<std::ptrdiff_t>(len * v));
          EXPECT_LT(largest_gap(four, want), 1e-4f) << len << " tokens";
        }
      }
    }
  }
}

}  // namespace
}  // namespace torvex
