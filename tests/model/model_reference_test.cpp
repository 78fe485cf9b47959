// The CPU model against the NumPy reference of the forward pass on tiny
// models of every variant the builder makes: decode steps position by
// position, and prefill in chunks of several sizes (compared at the end of
// every prompt piece), all against the reference's decode logits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/built_paths.hpp"
#include "gguf/model_file.hpp"
#include "model/model.hpp"
#include "reference/reference_run.hpp"
#include "support/gguf_fixture.hpp"
#include "support/tiny_model.hpp"

namespace torvex {
namespace {

using fixture::TinyModelOptions;

struct Variant {
  const char* name;
  TinyModelOptions opts;
  bool quantised = false;  // wider rows of block-encoded weights: looser bound
  // Further keys and tensors added to the builder's file.
  std::function<void(fixture::GgufBuilder&)> edit = {};
};

// Deterministic small values for added tensors.
std::vector<float> values(std::size_t n, float scale, float phase) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = scale * std::sin(0.7f * static_cast<float>(i) + phase);
  return v;
}

GgufValue flags(std::initializer_list<bool> f) {
  GgufArray a;
  for (bool b : f) a.push_back(GgufValue::boolean(b));
  return GgufValue::arr(std::move(a));
}

// Attention-only: sliding windows of 3 in layers 0 and 2, no rotation in
// layer 1, sinks in every layer, rotary sections (2, 3, 1 pairs, the rest
// on the fourth component).
void attention_features(fixture::GgufBuilder& b) {
  b.kv("qwen35.attention.sliding_window_pattern", flags({true, false, true, false}));
  b.kv("qwen35.attention.sliding_window", GgufValue::u32(3));
  b.kv("qwen35.attention.rope_pattern", flags({true, false, true, true}));
  b.kv("qwen35.rope.dimension_sections",
       GgufValue::arr({GgufValue::u32(2), GgufValue::u32(3), GgufValue::u32(1), GgufValue::u32(0)}));
  for (int i = 0; i < 4; ++i) {
    auto sinks = values(4, 1.5f, static_cast<float>(i));
    b.f32_tensor(fmt::format("blk.{}.attn_sinks.weight", i), {4}, sinks);
  }
}

// A sparse-attention indexer in layer 1 keeping 4 positions (one block).
void indexer(fixture::GgufBuilder& b) {
  b.kv("qwen35.attention.indexer.head_count", GgufValue::u32(2));
  b.kv("qwen35.attention.indexer.key_length", GgufValue::u32(16));
  b.kv("qwen35.attention.indexer.top_k", GgufValue::u32(4));
  auto k = values(64 * 16, 0.2f, 0.1f), q = values(64 * 32, 0.2f, 0.9f), qn = values(16, 0.1f, 2.0f),
       kn = values(16, 0.1f, 3.0f);
  for (float& v : qn) v += 1.0f;
  for (float& v : kn) v += 1.0f;
  b.f32_tensor("blk.1.indexer.k_proj.weight", {64, 16}, k);
  b.f32_tensor("blk.1.indexer.q_proj.weight", {64, 32}, q);
  b.f32_tensor("blk.1.indexer.q_norm.weight", {16}, qn);
  b.f32_tensor("blk.1.indexer.k_norm.weight", {16}, kn);
}

TinyModelOptions base(std::string arch) {
  TinyModelOptions o;
  o.arch = std::move(arch);
  o.vocabulary = false;
  return o;
}

struct StreamVariant {
  const char* name;
  TinyModelOptions opts;
  bool quantised = false;
};

// Models with residual streams and per-layer embeddings.
std::vector<StreamVariant> stream_variants() {
  std::vector<StreamVariant> v;
  {
    // Hyper-connections with a PLE table and the PLE block on two layers,
    // each convolving over its own rows.
    auto o = base("qwen35moe");
    o.n_expert = 4;
    o.shared_expert = true;
    o.hc_n = 2;
    o.n_embd_ple = 16;
    o.ple_layers = {0, 2};
    v.push_back({"hc_ple", o});
    o.matrix_type = QuantType::Q8_0;
    v.push_back({"hc_ple_q8_0", o, true});
    o.matrix_type = QuantType::F32;
    o.hc_inject = false;
    o.ple_layers = {1};
    o.hc_n = 4;
    v.push_back({"hc4_no_inject", o});
  }
  {
    // mHC: enter, inside, leave, then a plain layer.
    auto o = base("qwen35moe");
    o.n_expert = 4;
    o.n_dense = 1;
    o.mhc_streams = 2;
    o.mhc_kinds = {1, 4, 2, 0};
    v.push_back({"mhc_enter_inside_leave", o});
    // A plain layer first, then layers that enter and leave at once, with
    // the identity residual mix (2S logits).
    o.mhc_streams = 4;
    o.mhc_kinds = {0, 3, 3, 0};
    o.mhc_residual_mix = false;
    v.push_back({"mhc4_enter_and_leave_identity", o});
  }
  {
    // The looped architecture: blocks 1 and 2 shared by layers 3 and 4.
    auto o = base("sensenova_loop");
    o.hybrid = false;
    o.n_layer = 5;
    o.mhc_streams = 2;
    o.mhc_kinds = {0, 1, 4, 4, 2};
    o.loop_start = 1;
    o.loop_end = 3;
    v.push_back({"sensenova_loop_shared", o});
  }
  return v;
}

std::vector<Variant> variants() {
  std::vector<Variant> v;
  v.push_back({"hybrid_dense", base("qwen35")});
  {
    auto o = base("qwen35");
    o.hybrid = false;
    v.push_back({"attention_only", o});
    v.push_back({"windows_sinks_sections", o, false, attention_features});
    v.push_back({"indexer", o, false, indexer});
  }
  {
    auto o = base("qwen35moe");
    o.n_expert = 4;
    v.push_back({"hybrid_moe", o});
  }
  {
    auto o = base("qwen35moe");
    o.n_expert = 4;
    o.n_expert_used = 3;
    o.shared_expert = true;
    o.n_dense = 1;
    v.push_back({"moe_shared_leading_dense", o});
  }
  {
    auto o = base("qwen3");
    o.hybrid = false;
    o.tied_output = true;
    v.push_back({"qwen3_tied", o});
  }
  {
    auto o = base("qwen3moe");
    o.hybrid = false;
    o.n_expert = 8;
    o.n_expert_used = 2;
    v.push_back({"qwen3moe", o});
  }
  {
    auto o = base("flint");
    o.hybrid = false;
    o.n_expert = 6;
    o.n_expert_used = 3;
    o.shared_expert = true;
    // Sigmoid router renormalised over the kept experts, scaled.
    v.push_back({"flint_sigmoid_router", o, false, [](fixture::GgufBuilder& b) {
                   b.kv("flint.expert_gating_func", GgufValue::u32(2));
                   b.kv("flint.expert_weights_scale", GgufValue::f32(2.5f));
                 }});
  }
  {
    auto o = base("qwen3next");
    o.n_expert = 4;
    o.shared_expert = true;
    o.ssm_n_group = 2;
    o.ssm_dt_rank = 8;
    v.push_back({"qwen3next_interleaved", o});
  }
  {
    auto o = base("qwen4exp");
    o.full_attention_interval = 2;
    v.push_back({"qwen4exp_sigmoid_gate", o});
  }
  {
    auto o = base("qwen35moe");
    o.n_expert = 4;
    o.shared_expert = true;
    o.matrix_type = QuantType::Q8_0;
    o.n_embd = 256;  // rows of whole 256-value blocks: the kernel road
    o.n_ff = 512;
    o.ssm_d_inner = 256;
    v.push_back({"q8_0", o, true});
  }
  {
    auto o = base("qwen35");
    o.matrix_type = QuantType::Q4_0;
    o.scale_companion = true;
    v.push_back({"q4_0_scaled", o, true});
  }
  {
    auto o = base("qwen35");
    o.n_embd = 256;
    o.n_ff = 512;
    o.ssm_d_inner = 256;
    o.matrix_type = QuantType::Q4K;
    v.push_back({"q4_k", o, true});
  }
  {
    auto o = base("qwen35");
    o.matrix_type = QuantType::F16;
    o.shards = 3;
    v.push_back({"f16_split", o});
  }
  {
    auto o = base("qwen35");
    o.matrix_type = QuantType::BF16;
    v.push_back({"bf16", o});
  }
  {
    auto o = base("qwen35");
    o.hadamard = true;
    v.push_back({"rotated_dense", o});
  }
  {
    auto o = base("qwen35moe");
    o.n_expert = 4;
    o.shared_expert = true;
    o.hadamard = true;
    v.push_back({"rotated_moe", o});
  }
  for (const auto& [name, o, quantised] : stream_variants()) v.push_back({name, o, quantised});
  return v;
}

// Token ids: ordinary ones, a repeat, and one past the vocabulary.
const std::vector<std::uint32_t> kTokens = {1, 17, 200, 17, 5, 100000, 33, 64, 9, 250, 3};

// A float64 .npy array of (rows, cols).
std::vector<double> read_npy(const std::string& path, std::size_t& rows, std::size_t& cols) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 10 || bytes.compare(0, 6, "\x93NUMPY") != 0) return {};
  const std::size_t hlen = static_cast<unsigned char>(bytes[8]) | (static_cast<unsigned char>(bytes[9]) << 8);
  const std::string header = bytes.substr(10, hlen);
  if (header.find("'<f8'") == std::string::npos) return {};
  const auto open = header.find("'shape': (");
  if (open == std::string::npos) return {};
  rows = std::strtoull(header.c_str() + open + 10, nullptr, 10);
  const auto comma = header.find(',', open);
  cols = std::strtoull(header.c_str() + comma + 1, nullptr, 10);
  std::vector<double> out(rows * cols);
  if (bytes.size() < 10 + hlen + out.size() * 8) return {};
  std::memcpy(out.data(), bytes.data() + 10 + hlen, out.size() * 8);
  return out;
}

struct Case {
  std::string model;
  std::size_t rows = 0, cols = 0;
  std::vector<double> ref;  // decode logits of every position
  // The same with the inputs of the kernel products quantised into 8-bit
  // activation blocks (variants whose fast path takes the kernels).
  std::vector<double> ref_q8;
};

class ModelReference : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fixture::reference_available()) return;
    dir_ = new fixture::TempDir();
    cases_ = new std::map<std::string, Case>();
    const std::string tokens = fixture::join_ids(kTokens);
    // All reference runs at once, in parallel.
    std::string script = "status=0; pids=; ";
    for (const Variant& v : variants()) {
      Case c;
      if (v.edit) {
        fixture::GgufBuilder b = fixture::tiny_model_builder(v.opts);
        v.edit(b);
        c.model = b.write_to(*dir_, std::string(v.name) + ".gguf");
      } else {
        c.model = fixture::write_tiny_model(*dir_, v.opts, v.name);
      }
      const std::string out = dir_->file(std::string(v.name) + ".npy");
      script += "/usr/bin/python3 " + torvex::test::built(TORVEX_SOURCE_DIR) + "/tests/reference/forward.py '" + c.model + "' --tokens " +
                tokens + " --out '" + out + "' & pids=\"$pids $!\"; ";
      if (v.quantised)
        script += "/usr/bin/python3 " + torvex::test::built(TORVEX_SOURCE_DIR) + "/tests/reference/forward.py '" + c.model + "' --tokens " +
                  tokens + " --q8-activations --out '" + dir_->file(std::string(v.name) + ".q8.npy") +
                  "' & pids=\"$pids $!\"; ";
      (*cases_)[v.name] = std::move(c);
    }
    script += "for p in $pids; do wait $p || status=1; done; exit $status";
    ran_ = std::system(script.c_str()) == 0;
    for (auto& [name, c] : *cases_) {
      c.ref = read_npy(dir_->file(name + ".npy"), c.rows, c.cols);
      std::size_t rows = 0, cols = 0;
      c.ref_q8 = read_npy(dir_->file(name + ".q8.npy"), rows, cols);
    }
  }
  static void TearDownTestSuite() {
    delete cases_;
    delete dir_;
  }

  static fixture::TempDir* dir_;
  static std::map<std::string, Case>* cases_;
  static bool ran_;
};
fixture::TempDir* ModelReference::dir_ = nullptr;
std::map<std::string, Case>* ModelReference::cases_ = nullptr;
bool ModelReference::ran_ = false;

// |got - want| within atol + rtol * |want| for every logit of one position.
void expect_close(std::span<const float> got, const double* want, std::size_t n, double atol, double rtol,
                  const std::string& where) {
  ASSERT_EQ(got.size(), n) << where;
  double worst = 0.0;
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double excess = std::abs(got[i] - want[i]) - (atol + rtol * std::abs(want[i]));
    if (excess > worst || std::isnan(got[i])) {
      worst = std::isnan(got[i]) ? INFINITY : excess;
      at = i;
    }
  }
  EXPECT_LE(worst, 0.0) << where << ": logit " << at << " is " << got[at] << ", reference " << want[at];
}

// Logits of these models are a few hundredths; float32 against float64
// differs by below 1e-6 on the float variants.
// Kernels that quantise activations to 8 bits are compared with the
// reference run that quantises the same inputs into the same blocks: every
// logit of every position within 1e-4 of the position's largest logit
// (plus 1e-4 of its own size).
constexpr double kQ8Rtol = 1e-4;
void expect_close_to_q8(std::span<const float> got, const double* want, std::size_t n, const std::string& where) {
  double scale = 0.0;
  for (std::size_t i = 0; i < n; ++i) scale = std::max(scale, std::abs(want[i]));
  expect_close(got, want, n, kQ8Rtol * scale, kQ8Rtol, where);
}

constexpr double kRtol = 3e-5;

TEST_F(ModelReference, DecodeAndChunkedPrefillMatchTheReferenceOnEveryVariant) {
  if (!fixture::reference_available()) GTEST_SKIP() << "no python3-numpy";
  ASSERT_TRUE(ran_) << "the NumPy reference failed";
  for (const Variant& v : variants()) {
    SCOPED_TRACE(v.name);
    const Case& c = cases_->at(v.name);
    ASSERT_EQ(c.rows, kTokens.size());
    if (v.quantised) {
      ASSERT_EQ(c.ref_q8.size(), c.ref.size());
    }
    GgufFile file = open_model_gguf(c.model).value();
    for (bool fast : {false, true}) {
      SCOPED_TRACE(fast ? "fast_cpu" : "reference products");
      const double kAtol = v.quantised ? 2e-5 : 3e-6;
      const bool noisy = fast && v.quantised;
      auto check = [&](std::span<const float> got, std::size_t pos, const std::string& where) {
        if (noisy)
          expect_close_to_q8(got, &c.ref_q8[pos * c.cols], c.cols, where);
        else
          expect_close(got, &c.ref[pos * c.cols], c.cols, kAtol, kRtol, where);
      };
      auto loaded = load_model(file, fast);
      ASSERT_TRUE(loaded) << loaded.error().full();
      const Model& m = *loaded;

      // Decode: every position.
      SequenceState s = alloc_layer_caches(m);
      for (std::size_t t = 0; t < kTokens.size(); ++t) {
        auto h = embed_token(m, kTokens[t]);
        ASSERT_TRUE(h);
        auto out = forward_step(m, s, *h, s.next_pos, kTokens[t]);
        ASSERT_TRUE(out) << out.error().full();
        check(out->logits, t, "decode position " + std::to_string(t));
      }
      EXPECT_EQ(s.n_past, kTokens.size());
      EXPECT_EQ(s.next_pos, RopePosition::text(static_cast<std::int64_t>(kTokens.size())));

      // Prefill in pieces of 1, 4 and 6 tokens, several chunk sizes.
      for (const char* chunk : {"1", "2", "3", "32"}) {
        fixture::ScopedEnv env("TORVEX_CPU_PREFILL_CHUNK", chunk);
        SequenceState p = alloc_layer_caches(m);
        std::size_t at = 0;
        for (std::size_t piece : {1, 4, 6}) {
          std::uint64_t reported = 0;
          auto logits = forward_batch(m, p, std::span(kTokens).subspan(at, piece),
                                      [&](std::uint64_t n) { reported += n; });
          ASSERT_TRUE(logits) << logits.error().full();
          at += piece;
          EXPECT_EQ(reported, piece);
          check(*logits, at - 1, std::string("prefill chunk ") + chunk + " through position " + std::to_string(at - 1));
        }
        EXPECT_EQ(p.n_past, kTokens.size());
      }
    }
  }
}

}  // namespace
}  // namespace torvex
