// A decode step through the CPU runner allocates nothing once warm, and a
// reset keeps the room reserved for the context: this binary links the
// counting allocation functions of tests/support. Nor does it fault in the
// pages of the cache rows it writes.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/pool.hpp"
#include "gguf/model_file.hpp"
#include "model/model.hpp"
#include "model/runner.hpp"
#include "support/alloc_counter.hpp"
#include "support/gguf_fixture.hpp"
#include "support/tiny_model.hpp"

namespace torvex {
namespace {

using fixture::TinyModelOptions;

struct Variant {
  const char* name;
  TinyModelOptions opts;
  bool fast_cpu = true;
  std::uint64_t context = 24;
};

TinyModelOptions base(std::string arch) {
  TinyModelOptions o;
  o.arch = std::move(arch);
  o.vocabulary = false;
  return o;
}

std::vector<Variant> variants() {
  std::vector<Variant> v;
  {
    // Rows of whole 256-value blocks: every matrix takes the kernel road.
    auto o = base("qwen35");
    o.matrix_type = QuantType::Q8_0;
    o.n_embd = 256;
    o.n_ff = 512;
    o.ssm_d_inner = 256;
    v.push_back({"q8_0_hybrid_dense", o});
  }
  {
    // Router, shared gate and expert products; the F32 router goes through
    // the dequantising product.
    auto o = base("qwen35moe");
    o.matrix_type = QuantType::Q8_0;
    o.n_embd = 256;
    o.ssm_d_inner = 256;
    o.n_expert = 4;
    o.shared_expert = true;
    v.push_back({"q8_0_moe_shared", o});
  }
  {
    auto o = base("qwen3moe");
    o.hybrid = false;
    o.n_expert = 8;
    v.push_back({"f32_attention_moe", o});
    v.push_back({"f32_attention_moe_reference_products", o, false});
  }
  {
    auto o = base("qwen35moe");
    o.n_expert = 4;
    o.shared_expert = true;
    o.hadamard = true;
    v.push_back({"rotated_moe", o});
  }
  {
    // Residual streams and per-layer embeddings.
    auto o = base("qwen35moe");
    o.n_expert = 4;
    o.hc_n = 2;
    o.n_embd_ple = 16;
    o.ple_layers = {0, 2};
    v.push_back({"hc_ple", o});
    auto m = base("qwen35moe");
    m.n_expert = 4;
    m.mhc_streams = 2;
    m.mhc_kinds = {1, 4, 2, 0};
    v.push_back({"mhc", m});
  }
  {
    // Long enough for a step's attention to run on the pool, its positions
    // in several runs.
    auto o = base("qwen3");
    o.hybrid = false;
    o.n_layer = 2;
    o.head_dim = 64;
    v.push_back({"long_context", o, true, 300});
  }
  return v;
}

// Decode through the Runner as the commands drive it: a prompt, then steps.
TEST(DecodeAllocations, WarmDecodeStepsThroughTheRunnerAllocateNothing) {
  // The counter sees every thread: no read-ahead thread runs beside the steps.
  fixture::ScopedEnv no_preload("TORVEX_PRELOAD", "0");
  fixture::TempDir dir;
  const std::vector<std::uint32_t> prompt = {5, 17, 9, 200};
  for (const Variant& var : variants()) {
    SCOPED_TRACE(var.name);
    const std::uint64_t kContext = var.context;
    GgufFile file = open_model_gguf(fixture::write_tiny_model(dir, var.opts, var.name)).value();
    auto m = std::make_shared<const Model>(load_model(file, var.fast_cpu).value());
    Runner runner = cpu_runner(m, kContext);
    // The same sequence on a state made without a context size, stepped
    // directly: reserving changes no result.
    SequenceState plain = alloc_layer_caches(*m);
    std::vector<float> hidden(m->config.n_embd), logits2(m->output.ne1);

    for (int sequence = 0; sequence < 2; ++sequence) {
      SCOPED_TRACE(sequence == 0 ? "first sequence" : "after reset");
      std::vector<float> logits = prefill_tokens(runner, prompt).value();
      ASSERT_TRUE(forward_batch(*m, plain, prompt, nullptr).has_value());
      std::uint32_t token = 3;
      for (std::uint64_t step = prompt.size(); step < kContext; ++step) {
        const std::uint64_t before = fixture::allocation_count();
        ASSERT_TRUE(step_into(runner, token, logits).has_value());
        const std::uint64_t made = fixture::allocation_count() - before;
        // The first step of the runner sizes the working buffers; every later
        // one, and every one after a reset, reuses them.
        if (sequence > 0 || step > prompt.size()) {
          EXPECT_EQ(made, 0u) << "step " << step;
        }
        ASSERT_TRUE(embed_token_into(*m, token, hidden).has_value());
        ASSERT_TRUE(forward_step_into(*m, plain, hidden, plain.next_pos, logits2, token).has_value());
        ASSERT_EQ(logits.size(), logits2.size());
        ASSERT_EQ(std::memcmp(logits.data(), logits2.data(), logits.size() * sizeof(float)), 0) << "step " << step;
        token = static_cast<std::uint32_t>((token * 37 + 11) % 250);
      }
      // A reset keeps the reserved room: it allocates nothing.
      const std::uint64_t before = fixture::allocation_count();
      ASSERT_TRUE(reset_state(runner).has_value());
      EXPECT_EQ(fixture::allocation_count() - before, 0u) << "reset";
      plain = alloc_layer_caches(*m);
    }
  }
}

// The cache rows a step appends land in pages made present ahead of them: a
// step's first writes to a row fault in no page. Rows of 4 KiB (eight key
// heads of 128 values), a new page per row and layer if left to fault.
TEST(DecodeFaults, StepsWriteTheirCacheRowsIntoPagesAlreadyPresent) {
  if (address_sanitizer_build()) GTEST_SKIP() << "the address sanitizer's shadow pages fault in as rows are written";
  {
    std::vector<char> probe(1 << 16);
    if (madvise(reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(probe.data() + 8192) / 4096 * 4096), 4096,
                MADV_POPULATE_WRITE) != 0)
      GTEST_SKIP() << "the system cannot make pages present ahead";
  }
  fixture::TempDir dir;
  TinyModelOptions o = base("qwen3");
  o.hybrid = false;
  o.n_head = 8;
  o.n_head_kv = 8;
  o.head_dim = 128;
  GgufFile file = open_model_gguf(fixture::write_tiny_model(dir, o, "faults")).value();
  const Model m = load_model(file, true).value();
  set_pool_threads(1);  // every write on this thread
  for (const std::uint64_t context : {0u, 512u}) {
    SCOPED_TRACE(context ? "room reserved" : "room taken as the rows come");
    SequenceState s = alloc_layer_caches(m, context);
    std::vector<float> hidden(m.config.n_embd), logits(m.output.ne1);
    std::uint32_t token = 5;
    const auto step = [&] {
      ASSERT_TRUE(embed_token_into(m, token, hidden).has_value());
      ASSERT_TRUE(forward_step_into(m, s, hidden, s.next_pos, logits, token).has_value());
      token = static_cast<std::uint32_t>((token * 37 + 11) % 250);
    };
    for (int i = 0; i < 4; ++i) step();
    rusage before{}, after{};
    getrusage(RUSAGE_THREAD, &before);
    constexpr int kSteps = 48;
    for (int i = 0; i < kSteps; ++i) step();
    getrusage(RUSAGE_THREAD, &after);
    // Left to fault: 2 per layer and step (384). Some scratch rows that
    // grow with the position may still fault now and then, and a loaded
    // machine adds faults of its own (pages the kernel unmaps to balance or
    // reclaim them: 12 seen in 48 steps), so the bound is one a step.
    EXPECT_LT(after.ru_minflt - before.ru_minflt, kSteps);
  }
  set_pool_threads(0);
}

}  // namespace
}  // namespace torvex
