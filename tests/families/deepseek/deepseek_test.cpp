// The deepseek41 engine: the configuration's and the loader's refusals with
// their messages, the tensor check, the forward pass against the NumPy
// oracle (tests/reference/deepseek.py) at every position, the chunked
// prefill against one-token steps, the compressor's and the n-gram
// memory's edges, and the dump files and trace lines.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/built_paths.hpp"
#include "families/deepseek/deepseek_model.hpp"
#include "families/deepseek/entries.hpp"
#include "families/deepseek/forward.hpp"
#include "families/deepseek/hparams.hpp"
#include "families/deepseek/deepseek.hpp"
#include "backend_factory/factory.hpp"
#include "base/half.hpp"
#include "family_ops/expert_split.hpp"
#include "family_ops/experts_ffn.hpp"
#include "family_ops/routing.hpp"
#include "mat/products.hpp"
#include "base/pool.hpp"
#include "base/run_env.hpp"
#include "gguf/model_file.hpp"
#include "mat/context.hpp"
#include "mat/device_fixture.hpp"
#include "support/child_process.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

bool numpy_available() {
  return test::run_command("/usr/bin/python3 -c 'import numpy' 2>/dev/null").status == 0;
}

std::vector<std::uint32_t> random_tokens(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint32_t> ids(n);
  for (auto& t : ids) t = rng() % 256;
  return ids;
}

std::vector<std::vector<double>> oracle_logits(const fixture::TempDir& dir, const std::string& model,
                                               const std::vector<std::uint32_t>& ids, const std::string& extra = "") {
  std::string list;
  for (std::uint32_t t : ids) list += fmt::format("{}{}", list.empty() ? "" : ",", t);
  const std::string out = dir.file("oracle.f64");
  const std::string cmd = fmt::format("/usr/bin/python3 {}/tests/reference/deepseek.py '{}' --tokens {} --out '{}'{}",
                                      torvex::test::built(TORVEX_SOURCE_DIR), model, list, out, extra);
  const auto run = test::run_command(cmd + " 2>&1");
  EXPECT_EQ(run.status, 0) << cmd << "\n" << run.out;
  const std::vector<std::uint8_t> raw = fixture::read_bytes(out);
  std::vector<double> flat(raw.size() / 8);
  std::memcpy(flat.data(), raw.data(), flat.size() * 8);
  const std::size_t width = ids.empty() ? 0 : flat.size() / ids.size();
  std::vector<std::vector<double>> rows(ids.size());
  for (std::size_t t = 0; t < ids.size(); ++t)
    rows[t].assign(flat.begin() + static_cast<std::ptrdiff_t>(t * width),
                   flat.begin() + static_cast<std::ptrdiff_t>((t + 1) * width));
  return rows;
}

// Every value within `rel` of the row's largest magnitude.
void expect_close(std::span<const float> got, std::span<const double> want, const std::string& where, double rel) {
  ASSERT_EQ(got.size(), want.size()) << where;
  double scale = 0;
  for (double v : want) scale = std::max(scale, std::fabs(v));
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want[i], rel * std::max(scale, 1e-3)) << where << " logit " << i;
}

void expect_close(std::span<const float> got, std::span<const float> want, const std::string& where, double rel) {
  std::vector<double> w(want.begin(), want.end());
  expect_close(got, w, where, rel);
}

struct Loaded {
  fixture::TempDir dir;
  std::string path;
  GgufFile file;
  DeepseekModel model;
};

std::unique_ptr<Loaded> load(const fixture::FamilyModelOptions& o) {
  auto l = std::make_unique<Loaded>();
  l->path = fixture::write_family_model(l->dir, o);
  auto file = open_model_gguf(l->path);
  EXPECT_TRUE(file) << file.error().full();
  l->file = std::move(*file);
  auto model = deepseek_load_model(l->file);
  EXPECT_TRUE(model) << model.error().full();
  if (model) l->model = std::move(*model);
  return l;
}

// The logits of every position, one token per step.
std::vector<std::vector<float>> step_logits(DeepseekModel& m, const std::vector<std::uint32_t>& ids) {
  std::vector<std::vector<float>> out;
  for (std::uint32_t t : ids) {
    auto r = deepseek_forward_step(m, std::span(&t, 1), true);
    EXPECT_TRUE(r) << r.error().full();
    out.push_back(std::move(*r));
  }
  return out;
}

void set_key(fixture::FamilyModelOptions& o, const std::string& key, GgufValue v) {
  for (auto& [k, val] : o.hparams)
    if (k == key) {
      val = std::move(v);
      return;
    }
  o.hparams.push_back({key, std::move(v)});
}

void drop_key(fixture::FamilyModelOptions& o, const std::string& key) {
  std::erase_if(o.hparams, [&](const auto& kv) { return kv.first == key; });
}

void drop_tensor(fixture::FamilyModelOptions& o, const std::string& name) {
  std::erase_if(o.tensors, [&](const fixture::FamilyTensor& t) { return t.name == name; });
}

fixture::FamilyTensor* tensor(fixture::FamilyModelOptions& o, const std::string& name) {
  for (auto& t : o.tensors)
    if (t.name == name) return &t;
  return nullptr;
}

std::string read_error(const fixture::FamilyModelOptions& o) {
  fixture::TempDir dir;
  const std::string path = fixture::write_family_model(dir, o);
  auto file = open_model_gguf(path);
  if (!file) return "open: " + file.error().full();
  auto m = deepseek_load_model(*file);
  return m ? std::string("loaded") : m.error().full();
}

// ---- configuration --------------------------------------------------------

TEST(DeepseekHparams, RefusalsNameTheirCause) {
  using Edit = std::function<void(fixture::FamilyModelOptions&)>;
  const struct {
    const char* what;
    Edit edit;
    std::string message;
  } cases[] = {
      {"missing key", [](auto& o) { drop_key(o, "attention.q_lora_rank"); },
       "missing GGUF key deepseek41.attention.q_lora_rank"},
      {"short ratios", [](auto& o) { set_key(o, "attention.compress_ratios", test::u32_list({0, 1, 2})); },
       "compress_ratios has 3 entries for 4 layers"},
      {"source out of range", [](auto& o) { set_key(o, "attention.kv_source_layers", test::u32_list({1, 4})); },
       "kv/index source layer out of range"},
      {"source with code 0",
       [](auto& o) {
         set_key(o, "attention.kv_source_layers", test::u32_list({0, 1, 2}));
       },
       "source layer 0 has compress ratio 0"},
      {"code 3", [](auto& o) { set_key(o, "attention.compress_ratios", test::u32_list({0, 1, 3, 2})); },
       "layer 2: compress ratio code 3"},
      {"no indexer source of the code",
       [](auto& o) { set_key(o, "attention.indexer.source_layers", test::u32_list({1})); },
       "layer 2: ratio 2 without a matching kv/index source"},
      {"gating func negative", [](auto& o) { set_key(o, "expert_gating_func", GgufValue::i32(-1)); },
       "deepseek41.expert_gating_func"},
      {"freq base negative", [](auto& o) { set_key(o, "rope.freq_base", GgufValue::i32(-2)); },
       "deepseek41.rope.freq_base"},
      {"weights norm missing", [](auto& o) { drop_key(o, "expert_weights_norm"); },
       "missing GGUF key deepseek41.expert_weights_norm"},
      {"engram lengths", [](auto& o) { set_key(o, "ple.layer_multipliers", test::u32_list({1, 2, 3})); },
       "engram metadata is inconsistent"},
      {"token map not a list", [](auto& o) { set_key(o, "engram.token_map", GgufValue::u32(3)); },
       "engram.token_map"},
      {"pad past the map", [](auto& o) { set_key(o, "engram.pad_token_id", GgufValue::u32(100000)); },
       "engram layers or pad token out of range"},
      {"engram layers not increasing", [](auto& o) { set_key(o, "ple.layers", test::u32_list({3, 1})); },
       "engram layers or pad token out of range"},
      {"streams", [](auto& o) { set_key(o, "hyper_connection.count", GgufValue::u32(3)); },
       "only 4 hyper-connection streams are supported"},
      {"clamps", [](auto& o) { set_key(o, "swiglu_clamp_exp", test::f32_list({1, 1, 1})); },
       "swiglu clamp arrays too short"},
      {"groups", [](auto& o) { set_key(o, "attention.output_group_count", GgufValue::u32(3)); },
       "bad attention dimensions"},
      {"top k", [](auto& o) { set_key(o, "attention.indexer.top_k", GgufValue::u32(0)); }, "bad attention dimensions"},
      {"odd rope", [](auto& o) { set_key(o, "rope.dimension_count", GgufValue::u32(7)); },
       "rope dims must be even and at most the head width"},
      {"wide rope", [](auto& o) { set_key(o, "rope.dimension_count", GgufValue::u32(18)); },
       "rope dims must be even and at most the head width"},
      // Values the forward pass would divide by or index with.
      {"head vocabulary 0",
       [](auto& o) { set_key(o, "ple.head_vocab_sizes", test::u32_list({5, 6, 7, 0, 6, 7, 5, 6})); },
       "deepseek41.ple.head_vocab_sizes entry 3 is 0; every n-gram head needs at least one table row"},
      {"n-gram order 1", [](auto& o) { set_key(o, "ple.ngram_size", GgufValue::u32(1)); },
       "deepseek41.ple.ngram_size is 1; the n-gram memory needs orders of at least 2 tokens"},
      {"head past the table",
       [](auto& o) { set_key(o, "ple.head_offsets", test::u32_list({0, 5, 11, 18, 23, 29, 36, 42})); },
       "deepseek41.ple.head_offsets entry 7: rows 42 .. 48 lie past the 47 rows of per_layer_token_embd.weight"},
      {"no experts", [](auto& o) { set_key(o, "expert_count", GgufValue::u32(0)); },
       "deepseek41.expert_count is 0; the routed layers need at least one expert"},
      // Tensors the forward pass would read past.
      {"short hyper-connection base", [](auto& o) { tensor(o, "blk.1.hc_ffn_base.weight")->dims = {23}; },
       "tensor blk.1.hc_ffn_base.weight has shape [23], expected [24]"},
      {"short engram gate", [](auto& o) { tensor(o, "blk.3.engram_gate.weight")->dims = {32, 3}; },
       "tensor blk.3.engram_gate.weight has shape [32, 3], expected [32, 4]"},
      {"short engram kv", [](auto& o) { tensor(o, "blk.1.engram_kv.weight")->dims = {32, 159}; },
       "tensor blk.1.engram_kv.weight has shape [32, 159], expected [32, 160]"},
      {"missing sinks", [](auto& o) { drop_tensor(o, "blk.0.attn_sinks.weight"); },
       "missing tensor blk.0.attn_sinks.weight"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fixture::FamilyModelOptions o = test::deepseek_options();
    c.edit(o);
    EXPECT_EQ(read_error(o), c.message);
  }
  fixture::FamilyModelOptions o = test::deepseek_options();
  EXPECT_EQ(read_error(o), "loaded");
}

TEST(DeepseekHparams, ArchitectureOfAnotherKindIsNamedEmpty) {
  fixture::TempDir dir;
  fixture::GgufBuilder b;
  b.kv("general.architecture", GgufValue::u32(7));
  const std::string path = dir.file("a.gguf");
  b.write(path);
  auto file = open_model_gguf(path);
  ASSERT_TRUE(file);
  auto h = deepseek_read_hparams(*file);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().full(), "architecture '' is not deepseek41");
}

TEST(DeepseekHparams, SourcesResolveToTheLatestOfTheirCode) {
  test::DeepseekShape s;
  s.codes = {1, 1, 2, 2};
  s.kv_sources = {0, 2};
  s.index_sources = {0, 2};
  s.engram = false;
  fixture::FamilyModelOptions o = test::deepseek_options(s);
  set_key(o, "attention.compress_ratios", test::u32_list({1, 1, 2, 2, 0, 0}));  // longer: the rest ignored
  set_key(o, "expert_weights_norm", GgufValue::i8(1));
  set_key(o, "rope.freq_base", GgufValue::f64(5000.0));
  // Without "ple.layers" no engram key is read, however malformed.
  set_key(o, "engram.token_map", GgufValue::u32(1));
  auto l = load(o);
  const DeepseekHparams& h = l->model.hparams;
  EXPECT_EQ(h.kv_src, (std::vector<std::int32_t>{0, 0, 2, 2}));
  EXPECT_EQ(h.index_src, (std::vector<std::int32_t>{0, 0, 2, 2}));
  EXPECT_TRUE(h.weights_norm);
  EXPECT_EQ(h.rope_freq_base, 5000.0f);
  EXPECT_FALSE(h.engram);
  EXPECT_FALSE(l->model.per_layer_token_embd);
  EXPECT_FALSE(l->model.layers[1].attn_compressor_kv);  // shares layer 0's
  EXPECT_FALSE(l->model.layers[0].attn_compressor_gate);  // code 1: no gate
  EXPECT_TRUE(l->model.layers[2].attn_compressor_gate);

  // A kv source later than the last indexer source of its code.
  set_key(o, "attention.indexer.source_layers", test::u32_list({0}));
  set_key(o, "attention.compress_ratios", test::u32_list({1, 1, 1, 1}));
  set_key(o, "attention.kv_source_layers", test::u32_list({0, 2}));
  EXPECT_EQ(read_error(o), "layer 2: ratio 1 without a matching kv/index source");
}

TEST(DeepseekCheck, EveryProblemInTableOrder) {
  fixture::FamilyModelOptions o = test::deepseek_options();
  drop_tensor(o, "blk.0.attn_sinks.weight");
  tensor(o, "blk.1.ffn_gate_exps.weight")->dims = {32, 64};  // two-dimensional stack
  tensor(o, "per_layer_token_embd.weight")->dims = {8, 46};  // one row short
  fixture::TempDir dir;
  const std::string path = fixture::write_family_model(dir, o);
  auto file = open_model_gguf(path);
  ASSERT_TRUE(file);
  const DeepseekHparams h = *deepseek_read_hparams(*file);
  auto r = deepseek_check_tensors(h, *file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(),
            "3 tensor problems:\n"
            "per_layer_token_embd.weight: dims [8, 46], expected [8, 47]\n"
            "missing tensor blk.0.attn_sinks.weight\n"
            "blk.1.ffn_gate_exps.weight: dims [32, 64], expected [32, 16, 4]");

  // A larger table than the metadata needs passes; so does the full model.
  fixture::FamilyModelOptions ok = test::deepseek_options();
  tensor(ok, "per_layer_token_embd.weight")->dims = {8, 60};
  const std::string okp = fixture::write_family_model(dir, ok, "ok.gguf");
  auto okf = open_model_gguf(okp);
  ASSERT_TRUE(okf);
  EXPECT_TRUE(deepseek_check_tensors(*deepseek_read_hparams(*okf), *okf));
}

// ---- commands ---------------------------------------------------------------

TEST(DeepseekChat, FollowUpTurnsCloseTheReplyAndOpenTheThinkingBlock) {
  EXPECT_EQ(deepseek_chat_turn(std::nullopt, "again", false, false),
            "<｜end▁of▁sentence｜><｜User｜>again<｜Assistant｜></think>");
  EXPECT_EQ(deepseek_chat_turn(std::nullopt, "again", false, true),
            "<｜end▁of▁sentence｜><｜User｜>again<｜Assistant｜><think>");
  const std::string first = deepseek_chat_turn(std::string("Be brief."), "hello", true, false);
  EXPECT_NE(first.find("Be brief."), std::string::npos) << first;
  EXPECT_NE(first.find("<｜User｜>hello<｜Assistant｜>"), std::string::npos) << first;
}

TEST(DeepseekCommandsUnit, ServeContextLimit) {
  fixture::TempDir dir;
  fixture::FamilyModelOptions o = test::deepseek_options();
  const std::string with = fixture::write_family_model(dir, o, "with.gguf");
  std::erase_if(o.hparams, [](const auto& kv) { return kv.first == "context_length"; });
  const std::string without = fixture::write_family_model(dir, o, "without.gguf");
  auto a = open_model_gguf(with);
  auto b = open_model_gguf(without);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(deepseek_context_limit(*a), 4096u);
  EXPECT_EQ(deepseek_context_limit(*b), std::numeric_limits<std::uint64_t>::max());
  {
    fixture::ScopedEnv env("TORVEX_DS_CTX", "abc");
    EXPECT_EQ(deepseek_context_limit(*a), 4096u);
  }
  {
    fixture::ScopedEnv env("TORVEX_DS_CTX", "0");
    EXPECT_EQ(deepseek_context_limit(*a), 0u);
  }
  fixture::ScopedEnv env("TORVEX_DS_CTX", "+77");
  EXPECT_EQ(deepseek_context_limit(*b), 77u);
}

// ---- forward ----------------------------------------------------------------

TEST(DeepseekForward, LogitsAtEveryPositionMatchTheOracle) {
  if (!numpy_available()) GTEST_SKIP() << "no python3-numpy";
  auto l = load(test::deepseek_options());
  const std::vector<std::uint32_t> ids = random_tokens(11, 5);
  const auto want = oracle_logits(l->dir, l->path, ids);
  const auto got = step_logits(l->model, ids);
  for (std::size_t t = 0; t < ids.size(); ++t) expect_close(got[t], want[t], fmt::format("position {}", t), 1e-4);
}

// Q8_0 matrices with rows of whole 256-value blocks, which every product of
// the CPU takes on its 8-bit activation road. The oracle rounds the inputs
// the same way, but a difference in the last bit before a rounding can move
// one 8-bit value a step, so the logits agree more loosely than in F32.
TEST(DeepseekForward, QuantisedModelMatchesTheOracle) {
  if (!numpy_available()) GTEST_SKIP() << "no python3-numpy";
  test::DeepseekShape shape;
  shape.E = 256;
  shape.F = 256;
  shape.ple_width = 64;  // the memory vector: 2 orders x 2 heads x 64 values
  fixture::FamilyModelOptions o = test::deepseek_options(shape);
  o.matrix_type = QuantType::Q8_0;
  auto l = load(o);
  const std::vector<std::uint32_t> ids = random_tokens(7, 9);
  const auto want = oracle_logits(l->dir, l->path, ids, " --q8-activations");
  const auto got = step_logits(l->model, ids);
  for (std::size_t t = 0; t < ids.size(); ++t) expect_close(got[t], want[t], fmt::format("position {}", t), 1e-2);
}

// Layers without a compressor or n-gram memory (a window of 0: only the
// sink is visible), unnormalised weights, no clamps and two shared experts:
// the other variants the configuration allows.
TEST(DeepseekForward, PlainWindowLayersMatchTheOracle) {
  if (!numpy_available()) GTEST_SKIP() << "no python3-numpy";
  test::DeepseekShape s;
  s.codes = {0, 0};
  s.kv_sources = {};
  s.index_sources = {};
  s.clamp_exp = {0.0f, 0.0f};
  s.clamp_shexp = {0.0f, 0.0f};
  s.weights_norm = false;
  s.engram = false;
  s.window = 0;
  s.shared = 2;
  auto l = load(test::deepseek_options(s));
  const std::vector<std::uint32_t> ids = random_tokens(4, 2);
  const auto want = oracle_logits(l->dir, l->path, ids);
  const auto got = step_logits(l->model, ids);
  for (std::size_t t = 0; t < ids.size(); ++t) expect_close(got[t], want[t], fmt::format("position {}", t), 1e-4);
}

// Six forced experts a token from TORVEX_DS_FORCE_TOPK's files, weighted by
// their normalised scores; a row with an index past the experts, and the
// rows past the file's end, leave the router's choice.
TEST(DeepseekForward, ForcedExpertsMatchTheOracle) {
  if (!numpy_available()) GTEST_SKIP() << "no python3-numpy";
  auto l = load(test::deepseek_options());
  fixture::TempDir forced;
  const std::uint32_t rows[][6] = {{3, 2, 1, 0, 3, 2}, {0, 0, 1, 1, 2, 2}, {1, 4, 0, 0, 0, 0}};
  for (std::size_t layer = 0; layer < 4; ++layer) {
    std::FILE* f = std::fopen(fmt::format("{}/ffn_moe_topk-{}.f32", forced.path(), layer).c_str(), "wb");
    std::fwrite(rows, 4, sizeof(rows) / 4, f);
    std::fclose(f);
  }
  const std::vector<std::uint32_t> ids = random_tokens(5, 17);
  std::vector<std::vector<float>> got;
  {
    fixture::ScopedEnv env("TORVEX_DS_FORCE_TOPK", forced.path().c_str());
    got = step_logits(l->model, ids);
  }
  const auto want = oracle_logits(l->dir, l->path, ids, fmt::format(" --force-topk '{}'", forced.path()));
  for (std::size_t t = 0; t < ids.size(); ++t) expect_close(got[t], want[t], fmt::format("position {}", t), 1e-4);
  // The forced rows changed the answer.
  deepseek_new_sequence(l->model);
  const auto free = step_logits(l->model, ids);
  EXPECT_NE(free[0], got[0]);
}

// All heads of a token at once against one head at a time, bit for bit:
// head widths of no whole number of vectors (one past a run of 64 columns),
// six heads (one block of fewer than eight) and ten (a block of eight and
// one of two), four heads of 150 values (runs of 64 columns, a short one
// and the rotated run), a window of 11 and compressed rows, so that the
// visible rows run from one to past four groups of eight with a partial
// group after them; the one-token road on the pool at 1, 3 and 8 threads
// the same.
TEST(DeepseekForward, AllHeadsAtOnceKeepOneHeadsBits) {
  struct Case {
    std::uint32_t H, d;
  };
  for (const Case c : {Case{6, 20}, Case{10, 26}, Case{10, 70}, Case{4, 150}}) {
    test::DeepseekShape s;
    s.H = c.H;
    s.d = c.d;
    s.window = 11;
    auto l = load(test::deepseek_options(s));
    DeepseekModel& m = l->model;
    ASSERT_TRUE(deepseek_forward(m, random_tokens(29, 5)));
    const std::size_t H = m.hparams.n_head, d = m.hparams.head_dim;
    ASSERT_EQ(H * d, c.H * c.d);
    std::uint32_t seed = 77;
    const auto next = [&] {
      seed = seed * 1664525u + 1013904223u;
      return static_cast<float>(static_cast<int>(seed >> 9) % 2001 - 1000) / 300.0f;
    };
    for (std::size_t layer = 0; layer < m.hparams.n_layer; ++layer)
      for (const std::uint64_t X : {0u, 6u, 15u, 28u}) {
        std::vector<float> q(H * d), want(H * d), got(H * d, 5.0f);
        for (float& v : q) v = next();
        for (std::size_t h = 0; h < H; ++h)
          deepseek_attention_row(m, layer, X, h, std::span<const float>(q).subspan(h * d, d), 0.21f,
                                 std::span(want).subspan(h * d, d));
        deepseek_attention_heads(m, layer, X, q, 0.21f, got);
        EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0)
            << c.H << " heads, layer " << layer << " at " << X;
        // The one-token road on the pool: rows, heads and columns shared out.
        for (const std::size_t threads : {1u, 3u, 8u}) {
          set_pool_threads(threads);
          std::fill(got.begin(), got.end(), 5.0f);
          deepseek_attention_token(m, layer, X, q, 0.21f, got);
          EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0)
              << c.H << " heads, layer " << layer << " at " << X << ", " << threads << " threads, pooled";
        }
        set_pool_threads(0);
      }
  }
}

// One-token steps whose matrices take the CPU's fast road (query blocks of
// 512 rows per head, a shared expert of 512 rows, n-gram projections of 640
// rows) on Q8_0 weights, a router of eight rows: the queries in the
// attention's passes, every layer's n-gram projection in one pass, the
// output blocks in runs per thread, each site's mixing matrix, router and
// fast-road products in one pass and the shared gate and up in the FFN
// site's pass give the logits of the steps that run each product on its own
// (the dump road), bit for bit, at 1, 3 and 8 threads.
TEST(DeepseekForward, OneTokenJoinedPassesKeepTheSeparateProductsBits) {
  test::DeepseekShape s;
  s.E = 128;
  s.H = 2;
  s.d = 512;
  s.rot = 64;
  s.q_lora = 32;
  s.out_lora = 16;
  s.window = 5;
  s.F = 512;
  s.ple_width = 32;
  s.experts = 8;
  fixture::FamilyModelOptions o = test::deepseek_options(s);
  o.matrix_type = QuantType::Q8_0;
  auto l = load(o);
  DeepseekModel& m = l->model;
  const std::vector<std::uint32_t> ids = random_tokens(14, 3);
  for (const std::size_t threads : {1u, 3u, 8u}) {
    set_pool_threads(threads);
    std::vector<std::vector<float>> want;
    {
      fixture::TempDir dump;
      fixture::ScopedEnv env("TORVEX_DS_DUMP", dump.path().c_str());
      deepseek_new_sequence(m);
      want = step_logits(m, ids);
    }
    deepseek_new_sequence(m);
    const std::vector<std::vector<float>> got = step_logits(m, ids);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t t = 0; t < got.size(); ++t) {
      ASSERT_EQ(got[t].size(), want[t].size());
      EXPECT_EQ(std::memcmp(got[t].data(), want[t].data(), got[t].size() * sizeof(float)), 0)
          << "position " << t << ", " << threads << " threads";
    }
  }
  set_pool_threads(0);
}

// The one-token step as one pool region of phases against the general
// passes of the same steps (the dump road), bit for bit at 1, 3 and 8
// threads: after a prefilled chunk, steps past the window and across
// compressor groups of one and two rows, with heads of 512 and of 128
// values and output blocks of 16 rows (eight-row groups through the
// reference road) and of 32 (laid out by lanes), and heads past a first
// eight (their scores side by side in a second, partial vector; with heads
// of 96 values turned after the query's rows). A region step hands out at
// most the region and the head's pass, where the general passes hand out
// several per layer.
TEST(DeepseekForward, OneTokenRegionKeepsTheGeneralPassesBits) {
  struct Case {
    std::uint32_t H, d, out_lora;
  };
  for (const Case c : {Case{2, 512, 16}, Case{4, 128, 32}, Case{10, 128, 32}, Case{12, 96, 32}}) {
    test::DeepseekShape s;
    s.E = 512;
    s.H = c.H;
    s.d = c.d;
    s.rot = 64;
    s.q_lora = 32;
    s.out_lora = c.out_lora;
    s.window = 5;
    s.F = 512;
    s.ple_width = 32;
    s.experts = 8;
    fixture::FamilyModelOptions o = test::deepseek_options(s);
    o.matrix_type = QuantType::Q8_0;
    auto l = load(o);
    DeepseekModel& m = l->model;
    const std::vector<std::uint32_t> prompt = random_tokens(9, 21), ids = random_tokens(17, 4);
    for (const std::size_t threads : {1u, 3u, 8u}) {
      set_pool_threads(threads);
      std::vector<std::vector<float>> want;
      {
        fixture::TempDir dump;
        fixture::ScopedEnv env("TORVEX_DS_DUMP", dump.path().c_str());
        deepseek_new_sequence(m);
        ASSERT_TRUE(deepseek_forward_step(m, prompt, false));
        want = step_logits(m, ids);
      }
      deepseek_new_sequence(m);
      ASSERT_TRUE(deepseek_forward_step(m, prompt, false));
      for (std::size_t t = 0; t < ids.size(); ++t) {
        const std::uint64_t before = pool_loops_handed_out();
        auto got = deepseek_forward_step(m, std::span(&ids[t], 1), true);
        ASSERT_TRUE(got) << got.error().full();
        EXPECT_LE(pool_loops_handed_out() - before, 2u) << c.H << " heads, position " << t << ", " << threads << " threads";
        ASSERT_EQ(got->size(), want[t].size());
        EXPECT_EQ(std::memcmp(got->data(), want[t].data(), got->size() * sizeof(float)), 0)
            << c.H << " heads, position " << t << ", " << threads << " threads";
      }
    }
    set_pool_threads(0);
  }
}

// A compressor group pooled eight columns at a time against the plain
// per-column loop, bit for bit: groups of one to three rows, a width with a
// tail, and gates whose spread leaves the fast exponential's range, a NaN
// gate and an infinite one (their blocks go column by column).
TEST(DeepseekForward, PooledGroupKeepsThePlainBits) {
  const float kNaN = std::numeric_limits<float>::quiet_NaN(), kInf = std::numeric_limits<float>::infinity();
  struct Case {
    std::size_t R;
    float odd;  // put into gate row 0 at column 9 (0: none)
  };
  std::uint32_t seed = 41;
  const auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(static_cast<int>(seed >> 9) % 2001 - 1000) / 100.0f;
  };
  const std::size_t d = 21;
  for (const Case c : {Case{1, 0.0f}, Case{2, 0.0f}, Case{3, 0.0f}, Case{2, -120.0f}, Case{2, kNaN}, Case{3, -kInf},
                       Case{2, kInf}}) {
    std::vector<std::vector<float>> kv(c.R, std::vector<float>(d)), gate(c.R, std::vector<float>(d));
    for (std::size_t k = 0; k < c.R; ++k)
      for (std::size_t i = 0; i < d; ++i) {
        kv[k][i] = next();
        gate[k][i] = next();
      }
    if (c.odd != 0.0f) gate[0][9] = c.odd;
    std::vector<float> want(d), got(d, 7.0f);
    for (std::size_t i = 0; i < d; ++i) {
      float mx = -kInf;
      for (std::size_t k = 0; k < c.R; ++k)
        if (gate[k][i] > mx) mx = gate[k][i];
      std::vector<float> w(c.R);
      float sum = 0.0f;
      for (std::size_t k = 0; k < c.R; ++k) {
        w[k] = std::exp(gate[k][i] - mx);
        sum += w[k];
      }
      float acc = -0.0f;
      for (std::size_t k = 0; k < c.R; ++k) acc += (w[k] / sum) * kv[k][i];
      want[i] = acc;
    }
    deepseek_pool_group(kv, gate, got);
    EXPECT_EQ(std::memcmp(got.data(), want.data(), d * sizeof(float)), 0) << c.R << " rows, " << c.odd;
  }
}

TEST(DeepseekForward, ChunkedPrefillEqualsOneTokenSteps) {
  auto l = load(test::deepseek_options());
  const std::vector<std::uint32_t> ids = random_tokens(13, 3);
  const auto steps = step_logits(l->model, ids);
  for (const char* chunk : std::initializer_list<const char*>{"1", "2", "3", nullptr}) {
    SCOPED_TRACE(chunk ? chunk : "default");
    fixture::ScopedEnv env("TORVEX_DS_CHUNK", chunk);
    deepseek_new_sequence(l->model);
    const std::vector<std::uint32_t> prompt(ids.begin(), ids.end() - 1);
    auto last = deepseek_forward(l->model, prompt);
    ASSERT_TRUE(last);
    expect_close(*last, steps[prompt.size() - 1], "prompt end", 1e-5);
    // The sequence continues where the prompt left it.
    auto next = deepseek_forward_step(l->model, std::span(&ids.back(), 1), true);
    ASSERT_TRUE(next);
    expect_close(*next, steps.back(), "next step", 1e-5);
    EXPECT_EQ(l->model.history, ids);
  }
}

// A chunk's per-token steps (pre- and post-mixes, norms, key/value rows, the
// compressor's groups, routing) run side by side on the pool: the same bits
// at every thread count, with compressor groups that straddle the chunks and
// head blocks of eight and two.
TEST(DeepseekForward, ChunksGiveTheSameBitsAtEveryThreadCount) {
  test::DeepseekShape s;
  s.H = 10;
  s.d = 26;
  s.window = 4;
  const std::vector<std::uint32_t> ids = random_tokens(24, 8);
  fixture::ScopedEnv env("TORVEX_DS_CHUNK", "5");
  std::vector<std::vector<float>> first;
  for (const std::size_t threads : {1u, 2u, 5u, 8u}) {
    SCOPED_TRACE(threads);
    set_pool_threads(threads);
    auto l = load(test::deepseek_options(s));
    auto last = deepseek_forward(l->model, std::span(ids).first(ids.size() - 1));
    ASSERT_TRUE(last);
    auto next = deepseek_forward_step(l->model, std::span(&ids.back(), 1), true);
    ASSERT_TRUE(next);
    if (first.empty()) {
      first = {*last, *next};
      continue;
    }
    EXPECT_EQ(std::memcmp(last->data(), first[0].data(), last->size() * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(next->data(), first[1].data(), next->size() * sizeof(float)), 0);
  }
  set_pool_threads(0);
}

// With a device context (the host reference back end) the matrices sit on
// the device, the latent attention runs there (the one-call decode
// attention for single tokens, the attention kernel over the f16 mirror
// for chunks), and the experts are placed between it and the CPU, fixed all
// to the device or adapted from the model's share (a chunk's device experts
// in one grouped call); decode steps and chunks give the CPU road's logits
// within the device's rounding at every position.
struct DsRoad {
  std::vector<std::vector<float>> logits;
  std::map<std::string, int> ops;
};

test::DeepseekShape device_shape() {
  test::DeepseekShape shape;
  shape.H = 4;
  shape.d = 64;
  shape.rot = 16;
  shape.F = 32;
  shape.q_lora = 32;  // widths the device takes
  shape.out_lora = 16;
  return shape;
}

DsRoad ds_run(const std::vector<std::uint32_t>& ids, std::size_t prompt, bool device, const char* share = nullptr,
              const char* chunk = nullptr) {
  fixture::ScopedEnv fixed("TORVEX_DS_CPU_SHARE", share);
  fixture::ScopedEnv c("TORVEX_DS_CHUNK", chunk);
  std::optional<fixture::HybridSetup> setup;
  if (device) setup.emplace("0", "1");
  auto l = load(test::deepseek_options(device_shape()));
  if (device) {
    EXPECT_NE(hybrid_gpu_context(), nullptr);
  }
  DsRoad r;
  auto first = deepseek_forward(l->model, std::span(ids).first(prompt));
  EXPECT_TRUE(first);
  r.logits.push_back(*first);
  for (std::size_t t = prompt; t < ids.size(); ++t) {
    auto step = deepseek_forward_step(l->model, std::span(&ids[t], 1), true);
    EXPECT_TRUE(step);
    r.logits.push_back(*step);
  }
  if (setup)
    for (fixture::HostBackend* b : setup->backends)
      for (const std::string& op : b->ran) ++r.ops[op];
  l.reset();
  reset_hybrid_gpu_context();
  return r;
}

TEST(DeepseekForward, DeviceContextGivesTheCpuLogits) {
  const std::vector<std::uint32_t> ids = random_tokens(9, 14);
  const DsRoad cpu = ds_run(ids, 6, false);
  for (const char* share : {"0", "1", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(share ? share : "adaptive");
    const DsRoad dev = ds_run(ids, 6, true, share);
    ASSERT_EQ(dev.logits.size(), cpu.logits.size());
    for (std::size_t i = 0; i < cpu.logits.size(); ++i)
      expect_close(dev.logits[i], cpu.logits[i], fmt::format("output {}", i), 2e-3);
    // Four layers: the prompt's last token and three decode steps take the
    // one-call attention (two rotations each), the five-token chunk the
    // attention kernel.
    EXPECT_EQ(dev.ops.at("ds_rope"), 2 * 4 * 4);
    EXPECT_EQ(dev.ops.at("mla_attn"), 4 * 4 + 4);
  }
  // With every expert on the device the chunk's experts go out in one
  // grouped call per layer.
  EXPECT_EQ(ds_run(ids, 6, true, "0").ops.at("gemm_view"), 4);
}

TEST(DeepseekForward, DeviceAttentionAtEveryPositionAndChunk) {
  const std::vector<std::uint32_t> ids = random_tokens(12, 31);
  const DsRoad cpu = ds_run(ids, 1, false);
  const DsRoad steps = ds_run(ids, 1, true);
  ASSERT_EQ(steps.logits.size(), cpu.logits.size());
  for (std::size_t i = 0; i < cpu.logits.size(); ++i)
    expect_close(steps.logits[i], cpu.logits[i], fmt::format("position {}", i), 2e-3);
  EXPECT_EQ(steps.ops.at("mla_attn"), 4 * 12) << "every step in one call";
  for (const char* chunk : {"2", "3", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(chunk ? chunk : "default");
    const DsRoad chunked = ds_run(ids, 12, true, nullptr, chunk);
    expect_close(chunked.logits[0], cpu.logits.back(), "prompt end", 2e-3);
    EXPECT_GT(chunked.ops.at("mla_attn"), 4);
  }
  // TORVEX_DS_CPU_ATTN keeps every attention on the CPU.
  fixture::ScopedEnv off("TORVEX_DS_CPU_ATTN", "");
  const DsRoad host_attn = ds_run(ids, 1, true);
  EXPECT_EQ(host_attn.ops.count("mla_attn"), 0u);
  EXPECT_EQ(host_attn.ops.count("ds_rope"), 0u);
  for (std::size_t i = 0; i < cpu.logits.size(); ++i)
    expect_close(host_attn.logits[i], cpu.logits[i], fmt::format("cpu attention {}", i), 2e-3);
}

// On lavapipe, opened through the factory as in production: the products
// and the experts run there, the latent attention routines decline (the
// Vulkan back end has no kernels for them) and the CPU kernels run; decode
// steps and a chunked prompt give the CPU road's logits at every position.
TEST(DeepseekForward, LavapipeGivesTheCpuLogits) {
  const std::vector<std::uint32_t> ids = random_tokens(10, 41);
  const DsRoad cpu = ds_run(ids, 5, false);
  fixture::ScopedEnv gpu("TORVEX_DS_GPU", "1");
  fixture::ScopedEnv backend("TORVEX_DS_BACKEND", "vulkan");
  fixture::ScopedEnv allow("TORVEX_VK_ALLOW_CPU", "1");
  fixture::ScopedEnv devices("TORVEX_DS_DEVICES", nullptr);
  fixture::ScopedEnv chunk("TORVEX_DS_CHUNK", "2");
  reset_hybrid_gpu_context();
  set_hybrid_backend_opener(&open_backend);
  if (!hybrid_gpu_context()) {
    set_hybrid_backend_opener(nullptr);
    GTEST_SKIP() << "no Vulkan device";
  }
  std::vector<std::vector<float>> dev;
  {
    auto l = load(test::deepseek_options(device_shape()));
    EXPECT_EQ(l->model.states.size(), 1u);
    auto first = deepseek_forward(l->model, std::span(ids).first(5));
    ASSERT_TRUE(first);
    dev.push_back(*first);
    for (std::size_t t = 5; t < ids.size(); ++t) {
      auto r = deepseek_forward_step(l->model, std::span(&ids[t], 1), true);
      ASSERT_TRUE(r);
      dev.push_back(*r);
    }
  }
  reset_hybrid_gpu_context();
  set_hybrid_backend_opener(nullptr);
  ASSERT_EQ(dev.size(), cpu.logits.size());
  for (std::size_t i = 0; i < dev.size(); ++i) expect_close(dev[i], cpu.logits[i], fmt::format("output {}", i), 2e-3);
}

// The mirrors' rules: one per device with heads a multiple of 4 and a
// kv_width of at most 512; the sink rows first; after a rebuild only the
// newest window of raw rows returns; what each position sees.
TEST(DeepseekState, MirrorsAndVisibleRows) {
  {
    auto none = load(test::deepseek_options());  // no context
    EXPECT_TRUE(none->model.states.empty());
    EXPECT_FALSE(deepseek_visible_rows(none->model, 0, 0, 1));
  }
  struct Case {
    std::uint32_t H, d;
    bool mirror;
    std::uint64_t kv_width;
  };
  for (const Case c : {Case{4, 64, true, 64}, Case{4, 72, true, 128}, Case{6, 64, false, 0}, Case{4, 520, false, 0}}) {
    SCOPED_TRACE(fmt::format("H {} d {}", c.H, c.d));
    fixture::HybridSetup setup("0", "1");
    test::DeepseekShape shape = device_shape();
    shape.H = c.H;
    shape.d = c.d;
    auto l = load(test::deepseek_options(shape));
    ASSERT_EQ(l->model.states.size(), c.mirror ? 1u : 0u);
    if (c.mirror) {
      EXPECT_EQ(l->model.states[0]->kv_width, c.kv_width);
      EXPECT_EQ(l->model.states[0]->stride, c.kv_width + c.H);
    }
    l.reset();
    reset_hybrid_gpu_context();
  }
  fixture::HybridSetup setup("0", "1");
  auto l = load(test::deepseek_options(device_shape()));
  DeepseekModel& m = l->model;
  ASSERT_EQ(m.states.size(), 1u);
  const DeepseekState& st = *m.states[0];
  // The sink row of layer 1: kv_width zeros, then its sinks.
  EXPECT_EQ(st.sink_row_ids, (std::vector<std::uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(st.rows[1 * st.stride + st.kv_width], f32_to_f16(m.layers[1].attn_sinks[0]));
  EXPECT_EQ(st.rows[1 * st.stride + st.kv_width - 1], 0);
  const std::vector<std::uint32_t> ids = random_tokens(5, 2);
  ASSERT_TRUE(deepseek_forward(m, ids));
  // Window 3, layer 2 (code 2, its own source): position 4 sees its sink,
  // raw rows 2..4 and the two complete groups.
  const auto v = deepseek_visible_rows(m, 2, 4, 1);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->counts, (std::vector<std::uint32_t>{1 + 3 + 2}));
  EXPECT_EQ(v->ids[0], 2);
  // Positions 0 and 1 of layer 2 see less; their tails are padded with 0.
  const auto early = deepseek_visible_rows(m, 2, 0, 2);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->counts, (std::vector<std::uint32_t>{2, 4}));
  EXPECT_EQ(early->width, 4u);
  EXPECT_EQ(early->ids[2], 0);
  EXPECT_EQ(early->ids[3], 0);
  // A rebuild keeps the newest window only.
  deepseek_reset_state(m);
  EXPECT_EQ(st.synced_rows, 0u);
  EXPECT_EQ(st.window_row_ids[0], (std::vector<std::int32_t>{-1, -1, 4, 5, 6}));
  EXPECT_FALSE(deepseek_state_needs_rebuild(m));
  // A new sequence leaves the sink rows alone.
  deepseek_new_sequence(m);
  EXPECT_EQ(st.rows.size(), 4 * st.stride);
  EXPECT_TRUE(st.window_row_ids[0].empty());
}

// TORVEX_DS_DEVICES defaults to every CUDA device when there are two or
// more, unless the user named devices or another back end.
TEST(DeepseekEntries, DevicesDefaultToEveryCudaDevice) {
  fixture::ScopedEnv devices("TORVEX_DS_DEVICES", nullptr);
  fixture::ScopedEnv backend("TORVEX_DS_BACKEND", nullptr);
  const struct {
    std::size_t count;
    const char* backend;
    const char* user_devices;
    std::optional<std::string> want;
  } cases[] = {
      {0, nullptr, nullptr, std::nullopt},  {1, nullptr, nullptr, std::nullopt},
      {3, nullptr, nullptr, "0,1,2"},       {2, "cuda", nullptr, "0,1"},
      {3, "vulkan", nullptr, std::nullopt}, {3, nullptr, "1", "1"},
  };
  for (const auto& c : cases) {
    fixture::ScopedEnv b("TORVEX_DS_BACKEND", c.backend);
    fixture::ScopedEnv u("TORVEX_DS_DEVICES", c.user_devices);
    {
      const RunSwitchDefaults held = deepseek_gpu_defaults(c.count);
      EXPECT_EQ(run_switch("TORVEX_DS_DEVICES"), c.want) << c.count << " " << (c.backend ? c.backend : "-");
      EXPECT_EQ(run_switch("TORVEX_DS_GPU"), std::optional<std::string>("1"));
    }
    if (!c.user_devices) {
      EXPECT_FALSE(run_switch("TORVEX_DS_DEVICES")) << "released with the run";
    }
  }
}

TEST(DeepseekForward, ChunkSizeSwitch) {
  auto l = load(test::deepseek_options());
  const struct {
    const char* value;
    std::size_t chunk;
  } cases[] = {{"0", 1}, {"+64", 64}, {"-1", 512}, {"abc", 512}, {"", 512}, {"99999999999999999999", 512}};
  for (const auto& c : cases) {
    fixture::ScopedEnv env("TORVEX_DS_CHUNK", c.value);
    EXPECT_EQ(deepseek_chunk_size(l->model), c.chunk) << c.value;
  }
  fixture::ScopedEnv dump("TORVEX_DS_DUMP", l->dir.path().c_str());
  EXPECT_EQ(deepseek_chunk_size(l->model), 1u);
}

TEST(DeepseekForward, CompressedRowsCompleteEveryGroup) {
  auto l = load(test::deepseek_options());
  const std::vector<std::uint32_t> ids = random_tokens(5, 4);
  const std::size_t want2[] = {0, 1, 1, 2, 2};  // code 2: rows at the 2nd and 4th token
  for (std::size_t t = 0; t < ids.size(); ++t) {
    ASSERT_TRUE(deepseek_forward_step(l->model, std::span(&ids[t], 1), false));
    EXPECT_EQ(l->model.layer_kv[1].compressed.size(), t + 1);  // code 1: one per token
    EXPECT_EQ(l->model.layer_kv[2].compressed.size(), want2[t]);
    EXPECT_EQ(l->model.layer_kv[2].pending_kv.size(), (t + 1) % 2);
    EXPECT_TRUE(l->model.layer_kv[3].compressed.empty());  // shares layer 2's
    EXPECT_EQ(l->model.layer_kv[3].raw.size(), t + 1);
  }
}

TEST(DeepseekForward, NgramContextPadsFromTheFirstMissingToken) {
  auto l = load(test::deepseek_options());
  DeepseekModel& m = l->model;
  const EngramConfig& c = *m.hparams.engram;
  // Token 3 is unmapped (every seventh from 3); pad id 2 maps to 2.
  m.history = {20, 3, 11, 12, 20, 3, 11, 12};
  const auto rows = engram_memory_rows(m, 0, 0, m.history.size());
  const Mat& table = *m.per_layer_token_embd;
  auto table_row = [&](std::uint64_t r) {
    std::vector<float> v(table.cols);
    std::memcpy(v.data(), table.data + r * table.cols * 4, table.cols * 4);
    return v;
  };
  // The expected rows of position P from the hash of its context ids.
  auto expect = [&](std::size_t P, std::vector<std::int64_t> ids) {
    const std::size_t N = c.ngram_size, H = c.heads_per_ngram, D = c.n_embd_ple;
    std::uint64_t h = c.multipliers[0] * static_cast<std::uint64_t>(ids[0]);
    for (std::size_t k = 1; k < N; ++k) {
      h = (c.multipliers[k] * static_cast<std::uint64_t>(ids[k])) ^ h;
      for (std::size_t g = 0; g < H; ++g) {
        const std::size_t ci = (k - 1) * H + g;
        const std::vector<float> want = table_row(h % c.head_vocab_sizes[ci] + c.head_offsets[ci]);
        const std::span<const float> got = std::span(rows[P]).subspan(((k - 1) * H + g) * D, D);
        for (std::size_t i = 0; i < D; ++i) ASSERT_EQ(got[i], want[i]) << "position " << P << " order " << k;
      }
    }
  };
  expect(0, {20, 2, 2});   // the sequence start: pad
  expect(1, {2, 2, 2});    // its own id unmapped: all pad
  expect(2, {11, 2, 2});   // the unmapped neighbour and everything older: pad
  expect(3, {12, 11, 2});  // two back is unmapped
  expect(4, {20, 12, 11});
  // The hash depends only on the ids, not on the position.
  m.history = {4, 11, 12, 20};
  EXPECT_EQ(engram_memory_rows(m, 0, 3, 1)[0], rows[4]);
}

TEST(DeepseekForward, DumpsAppendOneRecordPerOneTokenStep) {
  auto l = load(test::deepseek_options());
  fixture::TempDir dumps;
  const std::string folder = dumps.path();
  // A file left from an earlier run is extended.
  {
    std::FILE* f = std::fopen((folder + "/ffn_norm-0.f32").c_str(), "wb");
    const float old[32] = {};
    std::fwrite(old, 4, 32, f);
    std::fclose(f);
  }
  fixture::ScopedEnv env("TORVEX_DS_DUMP", folder.c_str());
  const std::vector<std::uint32_t> ids = random_tokens(3, 8);
  auto logits = deepseek_forward(l->model, ids);
  ASSERT_TRUE(logits);
  auto size = [&](const std::string& name) {
    std::error_code ec;
    return std::filesystem::file_size(folder + "/" + name, ec);
  };
  EXPECT_EQ(size("ffn_norm-0.f32"), 4u * 32 * 4);  // 1 old record and 3 new
  EXPECT_EQ(size("hc_init.f32"), 3u * 4 * 128);
  EXPECT_EQ(size("result_output.f32"), 4u * l->model.hparams.n_vocab);  // logits of the last step only
  EXPECT_EQ(size("engram_out-1.f32"), 3u * 4 * 128);
  EXPECT_FALSE(std::filesystem::exists(folder + "/engram_out-0.f32"));
  EXPECT_EQ(size("ffn_moe_topk-2.f32"), 3u * 4 * 2);
  EXPECT_EQ(size("comp_latent-2.f32"), 1u * 4 * 16);  // the second token completes the group
  EXPECT_EQ(size("attn_wo_a-3.f32"), 3u * 4 * 16);
  // The last record of result_output is the returned logits.
  const std::vector<std::uint8_t> raw = fixture::read_bytes(folder + "/result_output.f32");
  std::vector<float> dumped(raw.size() / 4);
  std::memcpy(dumped.data(), raw.data(), raw.size());
  EXPECT_EQ(dumped, *logits);
  // An empty folder counts as none: nothing lands in the file-system root.
  {
    fixture::ScopedEnv empty("TORVEX_DS_DUMP", "");
    const std::uint32_t t = 7;
    ASSERT_TRUE(deepseek_forward_step(l->model, std::span(&t, 1), true));
    EXPECT_FALSE(std::filesystem::exists("/hc_init.f32"));
  }
  // Steps of several tokens write nothing.
  std::filesystem::remove_all(folder + "/hc_init.f32");
  ASSERT_TRUE(deepseek_forward_step(l->model, std::span(ids).first(2), false));
  EXPECT_FALSE(std::filesystem::exists(folder + "/hc_init.f32"));
}

// On the CPU alone a decode token's routed experts and the shared expert
// share their passes (all gates and ups, then all downs): the dumped routed
// sum and shared output are, bit for bit, those of the experts through
// cpu_experts_ffn and the shared expert's own products, for widths on the
// fast road and clamps on and off.
TEST(DeepseekForward, HostExpertsInSharedPassesKeepTheSeparateBits) {
  test::DeepseekShape s;
  s.E = 512;
  s.F = 512;
  s.ple_width = 64;
  fixture::FamilyModelOptions o = test::deepseek_options(s);
  o.matrix_type = QuantType::Q8_0;
  auto l = load(o);
  DeepseekModel& m = l->model;
  const DeepseekHparams& h = m.hparams;
  fixture::TempDir dumps;
  const std::string folder = dumps.path();
  {
    fixture::ScopedEnv env("TORVEX_DS_DUMP", folder.c_str());
    const std::vector<std::uint32_t> ids = random_tokens(3, 12);
    for (const std::uint32_t id : ids) ASSERT_TRUE(deepseek_forward_step(m, std::span(&id, 1), false));
  }
  const auto records = [&](const std::string& name, std::size_t width) {
    const std::vector<std::uint8_t> raw = fixture::read_bytes(folder + "/" + name);
    std::vector<float> all(raw.size() / 4);
    std::memcpy(all.data(), raw.data(), all.size() * 4);
    std::vector<std::vector<float>> out;
    for (std::size_t at = 0; at + width <= all.size(); at += width) out.emplace_back(all.begin() + at, all.begin() + at + width);
    return out;
  };
  const std::size_t E = h.n_embd, X = h.n_expert, F = h.n_ff_exp * h.n_expert_shared;
  for (std::size_t layer = 0; layer < h.n_layer; ++layer) {
    const DeepseekLayer& L = m.layers[layer];
    const auto f = records(fmt::format("ffn_norm-{}.f32", layer), E);
    const auto logits = records(fmt::format("ffn_moe_logits-{}.f32", layer), X);
    const auto routed = records(fmt::format("ffn_moe_out-{}.f32", layer), E);
    const auto shared = records(fmt::format("ffn_shexp-{}.f32", layer), E);
    ASSERT_EQ(f.size(), 3u);
    ASSERT_EQ(routed.size(), 3u);
    ASSERT_EQ(shared.size(), 3u);
    for (std::size_t t = 0; t < 3; ++t) {
      std::vector<ExpertRoute> list;
      for (const RoutedExpert& r : deepseek_route_experts(logits[t], L.exp_probs_b, h.n_expert_used, h.weights_norm,
                                                          h.expert_weights_scale))
        list.push_back({expert_host_view(L.ffn_gate_exps, r.expert, X), expert_host_view(L.ffn_up_exps, r.expert, X),
                        expert_host_view(L.ffn_down_exps, r.expert, X), r.weight});
      const std::vector<float> host = cpu_experts_ffn(list, f[t], h.swiglu_clamp_exp[layer], E);
      std::vector<float> want(E);
      for (std::size_t i = 0; i < E; ++i) want[i] = 0.0f + host[i] + 0.0f;
      EXPECT_EQ(std::memcmp(routed[t].data(), want.data(), E * 4), 0) << "routed, layer " << layer << " token " << t;
      const std::vector<Mat> gate_up = {L.ffn_gate_shexp, L.ffn_up_shexp};
      const std::vector<float> gu = mat_vec_multi(gate_up, f[t], 0);
      std::vector<float> a(F), d(E, 0.0f);
      for (std::size_t i = 0; i < F; ++i) a[i] = swiglu_clamped(gu[i], gu[F + i], h.swiglu_clamp_shexp[layer]);
      mat_vec(L.ffn_down_shexp, a, d);
      EXPECT_EQ(std::memcmp(shared[t].data(), d.data(), E * 4), 0) << "shared, layer " << layer << " token " << t;
    }
  }
}

// Every intermediate the oracle dumps, record by record, against the
// engine's dump of the same one-token steps: the stages agree, not just the
// logits.
TEST(DeepseekForward, DumpedIntermediatesMatchTheOracles) {
  if (!numpy_available()) GTEST_SKIP() << "no python3-numpy";
  auto l = load(test::deepseek_options());
  fixture::TempDir mine, theirs;
  const std::vector<std::uint32_t> ids = random_tokens(5, 21);
  {
    fixture::ScopedEnv env("TORVEX_DS_DUMP", mine.path().c_str());
    step_logits(l->model, ids);
  }
  oracle_logits(l->dir, l->path, ids, fmt::format(" --dump-dir '{}'", theirs.path()));
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(theirs.path())) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    ASSERT_TRUE(std::filesystem::exists(mine.path() + "/" + name));
    const std::vector<std::uint8_t> a = fixture::read_bytes(mine.path() + "/" + name);
    const std::vector<std::uint8_t> b = fixture::read_bytes(entry.path().string());
    ASSERT_EQ(a.size(), b.size());
    std::vector<float> got(a.size() / 4), want(b.size() / 4);
    std::memcpy(got.data(), a.data(), a.size());
    std::memcpy(want.data(), b.data(), b.size());
    expect_close(got, want, name, 1e-4);
    ++files;
  }
  EXPECT_GT(files, 60u);
}

TEST(DeepseekForward, ProfileLineCoversOneStep) {
  auto l = load(test::deepseek_options());
  fixture::ScopedEnv env("TORVEX_DS_PROF", "");
  const std::vector<std::uint32_t> ids = random_tokens(3, 6);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(deepseek_forward_step(l->model, std::span(ids).first(2), false));
  ASSERT_TRUE(deepseek_forward_step(l->model, std::span(ids).subspan(2), true));
  const std::string err = testing::internal::GetCapturedStderr();
  // The line's shape, each '#' standing for a run of digits.
  const std::string shape =
      "# tok at #: disk_read_MB # prof ms: route #.# experts #.# shexp #.# attn #.# hc #.# engram #.# head #.# "
      "gpu-round-trips # vram-expert-lookups hit # miss # total #.#\n";
  const auto fits = [&](std::string_view text) {
    std::size_t at = 0;
    for (const char c : shape) {
      if (c != '#') {
        if (at >= text.size() || text[at] != c) return false;
        ++at;
        continue;
      }
      const std::size_t from = at;
      while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
      if (at == from) return false;
    }
    return at == text.size();
  };
  const std::size_t cut = err.find('\n') + 1;
  EXPECT_TRUE(fits(std::string_view(err).substr(0, cut))) << err;
  EXPECT_TRUE(fits(std::string_view(err).substr(cut))) << err;
  EXPECT_TRUE(err.starts_with("2 tok at 0: ")) << err;
  EXPECT_NE(err.find("\n1 tok at 2: "), std::string::npos) << err;
}

TEST(DeepseekForward, DumpToAnUnwritableFolderFailsTheStep) {
  auto l = load(test::deepseek_options());
  fixture::ScopedEnv env("TORVEX_DS_DUMP", "/nonexistent-folder/for-dumps");
  const std::uint32_t t = 5;
  auto r = deepseek_forward_step(l->model, std::span(&t, 1), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "dump /nonexistent-folder/for-dumps/hc_init.f32: No such file or directory");
}

TEST(DeepseekForward, KeepPositionsCutsOnGroupBoundaries) {
  auto l = load(test::deepseek_options());
  const std::vector<std::uint32_t> ids = random_tokens(6, 12);
  const auto steps = step_logits(l->model, ids);
  deepseek_new_sequence(l->model);
  ASSERT_TRUE(deepseek_forward(l->model, std::span(ids).first(5)));
  EXPECT_FALSE(deepseek_keep_positions(l->model, 3));  // inside layer 2's completed second group
  ASSERT_TRUE(deepseek_keep_positions(l->model, 4));
  auto r = deepseek_forward(l->model, std::span(ids).subspan(4));
  ASSERT_TRUE(r);
  expect_close(*r, steps.back(), "after the cut", 1e-5);
}

}  // namespace
}  // namespace torvex
