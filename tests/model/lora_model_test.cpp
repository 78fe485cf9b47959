// LoRA adapters on the CPU model: merged weights and run-time deltas give
// the same logits, routed experts take their per-expert deltas.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "gguf/model_file.hpp"
#include "model/model.hpp"
#include "support/gguf_fixture.hpp"
#include "support/tiny_model.hpp"

namespace torvex {
namespace {

using fixture::GgufBuilder;
using fixture::TinyModelOptions;

// The generator is seeded anew on each call, so equal arguments give equal values and a failing
// run can be repeated. Tensors that should differ need different seeds.
std::vector<float> random_floats(std::size_t n, std::uint32_t seed, float range) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-range, range);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// Writes the two factors of one adapter target: a of shape {in, rank} and b of shape {rank, out},
// so in and out must be the target's first and second dimension. With experts at 1 both stay
// two-dimensional; another count becomes a third dimension. The b factor takes seed + 1, so
// callers keep their seeds at least 2 apart.
void add_pair(GgufBuilder& b, const std::string& target, std::uint64_t in, std::uint64_t out, std::uint32_t seed,
              std::uint64_t experts = 1) {
  const std::uint64_t rank = 4;
  std::vector<std::uint64_t> da = {in, rank}, db = {rank, out};
  if (experts != 1) {
    da.push_back(experts);
    db.push_back(experts);
  }
  b.f32_tensor(target + ".lora_a", da, random_floats(in * rank * experts, seed, 0.3f));
  b.f32_tensor(target + ".lora_b", db, random_floats(rank * out * experts, seed + 1, 0.3f));
}

const std::vector<std::uint32_t> kPrompt = {11, 200, 37, 5, 140};

// Joins the logits of a prefill with those of one further step, so one comparison covers both
// entry points. The step continues the state the prefill left, at s.next_pos, and so must come
// second.
std::vector<float> run(const Model& m) {
  SequenceState s = alloc_layer_caches(m);
  std::vector<float> logits = forward_batch(m, s, kPrompt, nullptr).value();
  auto o = forward_step(m, s, embed_token(m, 9).value(), s.next_pos, 9).value();
  logits.insert(logits.end(), o.logits.begin(), o.logits.end());
  return logits;
}

// The loop runs over the length of a, so b must be at least as long. Two empty vectors give 0.
double max_diff(const std::vector<float>& a, const std::vector<float>& b) {
  double d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::fabs(double(a[i]) - b[i]));
  return d;
}

TEST(ModelLora, MergedAndRunTimeDeltasGiveTheSameLogits) {
  fixture::ScopedEnv preload("TORVEX_PRELOAD", "0");
  struct Case {
    const char* what;
    TinyModelOptions opts;
    std::vector<std::string> dense_targets;
    bool experts;
  };
  TinyModelOptions dense;
  dense.vocabulary = false;
  TinyModelOptions moe = dense;
  moe.arch = "qwen35moe";
  moe.n_expert = 4;
  // The dense targets are counted again below: the first case expects 3 merged names and 3
  // run-time deltas, the second expects 0 of both, as its expert pairs go in neither count.
  const Case cases[] = {
      {"dense", dense, {"blk.3.attn_output.weight", "blk.0.ffn_down.weight", "output.weight"}, false},
      {"experts only", moe, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fixture::TempDir dir;
    GgufFile file = open_model_gguf(fixture::write_tiny_model(dir, c.opts)).value();
    GgufBuilder adapter;
    adapter.kv("adapter.lora.alpha", GgufValue::f32(8.0f));
    std::uint32_t seed = 1;
    for (const std::string& t : c.dense_targets) {
      const auto& info = file.tensors.at(t);
      // Shapes come from the file itself, so the pair fits its target. The seeds run 11, 21, 31,
      // clear of each other and of the 70 and 80 used for the experts.
      add_pair(adapter, t, info.dims[0], info.dims[1], seed += 10);
    }
    if (c.experts) {
      // Stacked experts: one pair per expert in layer 0, one shared pair in layer 1.
      add_pair(adapter, "blk.0.ffn_down_exps.weight", c.opts.n_ff_exp, c.opts.n_embd, 70, 4);
      add_pair(adapter, "blk.1.ffn_down_exps.weight", c.opts.n_ff_exp, c.opts.n_embd, 80, 1);
    }
    const std::vector<std::pair<std::string, float>> list = {{adapter.write_to(dir, "lora.gguf"), 0.5f}};

    const Model plain = load_model(file, false).value();
    // Both adapter loads must finish before the capture is read, and it must be read before the
    // next case, since gtest allows one stderr capture at a time.
    testing::internal::CaptureStderr();
    const Model merged = load_model(file, false, list).value();
    const Model fast = load_model(file, true, list).value();
    const std::string notes = testing::internal::GetCapturedStderr();
    EXPECT_EQ(merged.weights.merged_names.size(), c.dense_targets.size());
    EXPECT_EQ(fast.lora.deltas.size(), c.dense_targets.size()) << notes;
    EXPECT_GT(host_ram_bytes(fast), host_ram_bytes(plain));

    const auto base = run(plain);
    const auto a = run(merged);
    const auto b = run(fast);
    // The two bounds work together: the roads may differ by less than 2e-3 while the adapter must
    // move some logit by more than 2e-2, so two loads that both ignored the adapter could not
    // pass.
    EXPECT_LT(max_diff(a, b), 2e-3) << "merged and run-time deltas disagree";
    EXPECT_GT(max_diff(a, base), 2e-2) << "the adapter changed nothing";
  }
}

TEST(ModelLora, AdapterErrorsEndTheLoad) {
  fixture::ScopedEnv preload("TORVEX_PRELOAD", "0");
  fixture::TempDir dir;
  TinyModelOptions moe;
  moe.vocabulary = false;
  moe.arch = "qwen35moe";
  moe.n_expert = 4;
  GgufFile file = open_model_gguf(fixture::write_tiny_model(dir, moe)).value();
  GgufBuilder two;
  // The pair holds 2 experts where the model has 4. The expected message gives shapes as output by
  // input, n_embd first, the reverse of the order passed here.
  add_pair(two, "blk.0.ffn_down_exps.weight", moe.n_ff_exp, moe.n_embd, 5, 2);
  const std::vector<std::pair<std::string, float>> list = {{two.write_to(dir, "two.gguf"), 1.0f}};
  auto m = load_model(file, true, list);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(),
            fmt::format("lora: target blk.0.ffn_down_exps.weight is {}x{} with 4 experts, adapter is {}x{} with 2",
                        moe.n_embd, moe.n_ff_exp, moe.n_embd, moe.n_ff_exp));
}

}  // namespace
}  // namespace torvex
