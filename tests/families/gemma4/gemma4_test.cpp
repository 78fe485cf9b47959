// The gemma4 engine against the NumPy oracle (tests/reference/gemma4.py):
// logits at every position through the one-position step and through
// chunked prefill, dense and expert models, with and without a value
// projection, soft-cap 0 and 30, sliding and global layers, F32, F16 and
// Q8_0; ready embedding rows; the load refusals and the run errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <fstream>
#include <optional>

#include <fmt/core.h>

#include "support/built_paths.hpp"
#include "base/pool.hpp"
#include "base/run_env.hpp"
#include "families/gemma4/entries.hpp"
#include "families/gemma4/step.hpp"
#include "families/gemma4/gemma4_model.hpp"
#include "gguf/model_file.hpp"
#include "mat/context.hpp"
#include "mat/device_fixture.hpp"
#include "reference/reference_run.hpp"
#include "support/gguf_fixture.hpp"
#include "support/random.hpp"

namespace torvex {
namespace {

using fixture::Gemma4Shape;

// An oracle's logits of every position (ready rows by position): gemma4.py,
// or the second oracle gemma4_b.py written apart from it and from the engine.
std::vector<std::vector<double>> oracle(const fixture::TempDir& dir, const std::string& model,
                                        const std::vector<std::uint32_t>& tokens,
                                        const std::vector<std::pair<std::size_t, std::vector<float>>>& rows = {},
                                        const char* script = "gemma4.py") {
  const std::string out = dir.file("oracle.f64");
  std::string cmd = fmt::format("{} {}/tests/reference/{} '{}' --tokens {} --out '{}'", fixture::kReferencePython,
                                torvex::test::built(TORVEX_SOURCE_DIR), script, model, fixture::join_ids(tokens), out);
  for (const auto& [pos, row] : rows) {
    const std::string f = dir.file(fmt::format("row{}.f32", pos));
    std::ofstream(f, std::ios::binary).write(reinterpret_cast<const char*>(row.data()),
                                             static_cast<std::streamsize>(row.size() * 4));
    cmd += fmt::format(" --embed {}:'{}'", pos, f);
  }
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("oracle failed: " + cmd);
  const std::vector<std::uint8_t> raw = fixture::read_bytes(out);
  const std::size_t width = raw.size() / 8 / tokens.size();
  std::vector<std::vector<double>> logits(tokens.size(), std::vector<double>(width));
  for (std::size_t t = 0; t < tokens.size(); ++t) std::memcpy(logits[t].data(), raw.data() + t * width * 8, width * 8);
  return logits;
}

// Largest difference relative to the row's largest magnitude.
double rel_diff(const std::vector<float>& got, const std::vector<double>& want) {
  EXPECT_EQ(got.size(), want.size());
  double scale = 1e-6, diff = 0;
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    scale = std::max(scale, std::abs(want[i]));
    diff = std::max(diff, std::abs(static_cast<double>(got[i]) - want[i]));
  }
  return diff / scale;
}

struct Loaded {
  GgufFile file;
  Gemma4Model model;
};

std::unique_ptr<Loaded> load(const std::string& path) {
  auto l = std::make_unique<Loaded>();
  l->file = open_model_gguf(path).value();
  auto m = gemma4_load_model(l->file);
  if (!m) throw std::runtime_error(m.error().full());
  l->model = std::move(*m);
  return l;
}

std::vector<float> step(Gemma4Model& m, std::uint32_t token) {
  std::vector<float> row = embed_row_scaled(m.token_embd, m.hparams.embedding_length, token).value();
  auto r = gemma4_forward_step(m, token, std::move(row), true);
  if (!r) throw std::runtime_error(r.error().full());
  return *r;
}

// The chunk size of step_embed for the scope of the object.
struct ChunkSwitch {
  explicit ChunkSwitch(std::optional<std::string> v) { set_run_switch("TORVEX_G4_CHUNK", std::move(v)); }
  ~ChunkSwitch() { set_run_switch("TORVEX_G4_CHUNK", std::nullopt); }
};

struct OracleCase {
  const char* name;
  Gemma4Shape shape;
  double tolerance;
};

std::vector<OracleCase> oracle_cases() {
  std::vector<OracleCase> cases;
  Gemma4Shape dense;
  cases.push_back({"dense_f32", dense, 1e-4});
  Gemma4Shape no_v = dense;
  no_v.attn_v = false;
  no_v.softcap = 30.0f;
  cases.push_back({"dense_no_v_softcap30_f32", no_v, 1e-4});
  Gemma4Shape moe = dense;
  moe.experts = 4;
  moe.used = 2;
  cases.push_back({"moe_f32", moe, 1e-4});
  Gemma4Shape moe_f16 = moe;
  moe_f16.type = QuantType::F16;
  moe_f16.softcap = 30.0f;
  moe_f16.attn_v = false;
  cases.push_back({"moe_no_v_softcap30_f16", moe_f16, 1e-4});
  Gemma4Shape dense_f16 = dense;
  dense_f16.type = QuantType::F16;
  cases.push_back({"dense_f16", dense_f16, 1e-4});
  Gemma4Shape moe_q8 = moe;
  moe_q8.type = QuantType::Q8_0;
  cases.push_back({"moe_q8_0", moe_q8, 1e-3});
  Gemma4Shape one = moe;  // one expert: its one-value scale is no matrix scale
  one.experts = 1;
  one.used = 1;
  cases.push_back({"one_expert_f32", one, 1e-4});
  return cases;
}

const std::vector<std::uint32_t> kTokens = {72, 101, 108, 108, 111, 32, 119, 111, 114};

TEST(Gemma4Oracle, LogitsAtEveryPositionStepAndChunks) {
  if (!fixture::reference_available()) GTEST_SKIP() << "no python3-numpy";
  fixture::TempDir dir;
  for (const OracleCase& c : oracle_cases()) {
    SCOPED_TRACE(c.name);
    const std::string path = fixture::write_gemma4_model(dir, c.shape, c.name);
    const auto want = oracle(dir, path, kTokens);
    auto l = load(path);
    for (std::size_t t = 0; t < kTokens.size(); ++t)
      EXPECT_LE(rel_diff(step(l->model, kTokens[t]), want[t]), c.tolerance) << "step, position " << t;
    for (const char* chunk : {"1", "2", "3", ""}) {
      ChunkSwitch sw(*chunk ? std::optional<std::string>(chunk) : std::nullopt);
      for (std::size_t len = 1; len <= kTokens.size(); ++len) {
        gemma4_reset_sequence(l->model);
        auto logits = gemma4_forward(l->model, std::span(kTokens).first(len));
        ASSERT_TRUE(logits) << logits.error().full();
        EXPECT_LE(rel_diff(*logits, want[len - 1]), c.tolerance) << "chunk '" << chunk << "', prompt of " << len;
        EXPECT_EQ(l->model.tokens.size(), len);
        EXPECT_EQ(l->model.kv_store[1].keys.size(), len * 1 * c.shape.d_global);
      }
    }
  }
}

// Ready rows (an image's) take the place of the token's embedding, in the
// chunk path and the one-position path alike.
TEST(Gemma4Oracle, ReadyRowsReplaceTheEmbedding) {
  if (!fixture::reference_available()) GTEST_SKIP() << "no python3-numpy";
  fixture::TempDir dir;
  Gemma4Shape s;
  s.experts = 4;
  const std::string path = fixture::write_gemma4_model(dir, s, "rows");
  std::vector<std::pair<std::size_t, std::vector<float>>> rows;
  for (std::size_t pos : {2, 3, 8}) rows.push_back({pos, fixture::gemma4_ramp(s.width, 0.3f * static_cast<float>(pos), 1.5f)});
  const auto want = oracle(dir, path, kTokens, rows);
  auto l = load(path);
  std::vector<Gemma4Input> entries;
  for (std::uint32_t t : kTokens) entries.push_back({.token = t, .row = {}});
  for (const auto& [pos, row] : rows) entries[pos].row = row;
  for (const char* chunk : {"1", "4"}) {
    ChunkSwitch sw(chunk);
    gemma4_reset_sequence(l->model);
    auto logits = step_embed(l->model, entries);
    ASSERT_TRUE(logits) << logits.error().full();
    EXPECT_LE(rel_diff(*logits, want.back()), 1e-4) << chunk;
  }
}

// The second oracle: every case of the table through the one-position step
// and through chunks of three, and ready rows in place of embeddings.
TEST(Gemma4Oracle, SecondOracleAgreesAtEveryPosition) {
  if (!fixture::reference_available()) GTEST_SKIP() << "no python3-numpy";
  fixture::TempDir dir;
  for (const OracleCase& c : oracle_cases()) {
    SCOPED_TRACE(c.name);
    const std::string path = fixture::write_gemma4_model(dir, c.shape, c.name);
    const auto want = oracle(dir, path, kTokens, {}, "gemma4_b.py");
    ASSERT_EQ(want.size(), kTokens.size());
    auto l = load(path);
    for (std::size_t t = 0; t < kTokens.size(); ++t)
      EXPECT_LE(rel_diff(step(l->model, kTokens[t]), want[t]), c.tolerance) << "step, position " << t;
    ChunkSwitch sw("3");
    gemma4_reset_sequence(l->model);
    auto logits = gemma4_forward(l->model, kTokens);
    ASSERT_TRUE(logits) << logits.error().full();
    EXPECT_LE(rel_diff(*logits, want.back()), c.tolerance) << "chunks of 3";
  }
  Gemma4Shape s;
  s.experts = 4;
  const std::string path = fixture::write_gemma4_model(dir, s, "rows_b");
  std::vector<std::pair<std::size_t, std::vector<float>>> rows;
  for (std::size_t pos : {1, 5}) rows.push_back({pos, fixture::gemma4_ramp(s.width, -0.2f * static_cast<float>(pos), 1.1f)});
  const auto want = oracle(dir, path, kTokens, rows, "gemma4_b.py");
  auto l = load(path);
  std::vector<Gemma4Input> entries;
  for (std::uint32_t t : kTokens) entries.push_back({.token = t, .row = {}});
  for (const auto& [pos, row] : rows) entries[pos].row = row;
  auto logits = step_embed(l->model, entries);
  ASSERT_TRUE(logits) << logits.error().full();
  EXPECT_LE(rel_diff(*logits, want.back()), 1e-4);
}

TEST(Gemma4Run, EmbeddingWidthIsCheckedForEveryEntryBeforeAnythingRuns) {
  fixture::TempDir dir;
  const std::string path = fixture::write_gemma4_model(dir, Gemma4Shape{}, "width");
  auto l = load(path);
  const std::vector<float> narrow(10, 1.0f);
  std::vector<Gemma4Input> entries;
  for (std::uint32_t t : kTokens) entries.push_back({.token = t, .row = {}});
  entries[1].row = narrow;  // inside the first chunk
  for (auto run : {+[](Gemma4Model& m, std::span<const Gemma4Input> e) { return step_embed(m, e); },
                   +[](Gemma4Model& m, std::span<const Gemma4Input> e) { return gemma4_prefill(m, e); }}) {
    auto r = run(l->model, entries);
    ASSERT_FALSE(r);
    EXPECT_TRUE(l->model.tokens.empty());
  }
  EXPECT_EQ(step_embed(l->model, entries).error().full(), "step_embed: embedding width 10 differs from the model's 64");
  EXPECT_EQ(gemma4_prefill(l->model, entries).error().full(),
            "projector produces 10 features but the text model expects 64");
}

TEST(Gemma4Run, TokenIdsPastTheEmbeddingAreErrors) {
  fixture::TempDir dir;
  const std::string path = fixture::write_gemma4_model(dir, Gemma4Shape{}, "ids");
  auto l = load(path);
  const auto vocab = static_cast<std::uint32_t>(l->model.hparams.vocab_size);
  for (std::vector<std::uint32_t> ids : {std::vector<std::uint32_t>{vocab}, {1, 2, vocab, 3, 4}}) {
    gemma4_reset_sequence(l->model);
    auto r = gemma4_forward(l->model, ids);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().full().find(fmt::format("row {} is past", vocab)), std::string::npos) << r.error().full();
  }
}

TEST(Gemma4Run, RouterRanksByProbabilityTiesToTheLowerIndex) {
  const std::vector<float> logits = {0.0f, 2.0f, 2.0f, -1.0f};
  const auto picks = gemma4_route_experts(logits, 3);
  ASSERT_EQ(picks.size(), 3u);
  EXPECT_EQ(picks[0].expert, 1u);
  EXPECT_EQ(picks[1].expert, 2u);
  EXPECT_EQ(picks[2].expert, 0u);
  EXPECT_NEAR(picks[0].weight + picks[1].weight + picks[2].weight, 1.0f, 1e-6f);
  EXPECT_EQ(gemma4_route_experts(logits, 9).size(), 4u);
  EXPECT_TRUE(gemma4_route_experts({}, 2).empty());
  // A chosen sum below 2^-14 divides by 2^-14.
  const std::vector<float> far = {0.0f, -30.0f};
  const auto tail = gemma4_route_experts(far, 2);
  EXPECT_NE(tail[1].weight, 0.0f);
}

// Expert blocks report the first missing piece in the block's order.
// A chunk's experts on the host reference back end (a GPU stand-in): the
// dense weights stay on the host, the chosen experts' slices go to the
// device, and all of the device groups share one product per stage (one
// round trip each), however many experts the rows chose; every row's result
// is the one of the CPU.
TEST(Gemma4Run, ChunkExpertsOnTheDeviceShareOneProductPerStage) {
  fixture::TempDir dir;
  Gemma4Shape shape;
  shape.experts = 4;
  shape.used = 2;
  const auto l = load(fixture::write_gemma4_model(dir, shape, "g4groups"));
  const std::uint64_t n = shape.width, rows = 6;
  const std::vector<float> h = fixture::random_floats(rows * n, 31);
  reset_hybrid_gpu_context();
  const std::vector<float> cpu = gemma4_ffn_rows(l->model, 1, h, rows).value();

  fixture::HybridSetup device("0", "1");
  ASSERT_NE(hybrid_gpu_context(), nullptr);
  const std::uint64_t before = gpu_round_trips.load();
  const std::vector<float> got = gemma4_ffn_rows(l->model, 1, h, rows).value();
  EXPECT_EQ(gpu_round_trips.load() - before, 2u);
  // At least two experts (each a gate_up and a down slice) ran there.
  EXPECT_GE(hybrid_gpu_status()->cached_slices, 4u);
  ASSERT_EQ(got.size(), cpu.size());
  double scale = 1e-6, diff = 0;
  for (std::size_t i = 0; i < cpu.size(); ++i) {
    scale = std::max(scale, std::abs(static_cast<double>(cpu[i])));
    diff = std::max(diff, std::abs(static_cast<double>(got[i]) - cpu[i]));
  }
  EXPECT_LE(diff / scale, 1e-5);
}

TEST(Gemma4Run, IncompleteExpertBlocksNameTheirFirstMissingPiece) {
  fixture::TempDir dir;
  Gemma4Shape s;
  s.experts = 4;
  const struct {
    const char* drop;
    const char* message;
  } cases[] = {{"ffn_gate_inp.scale", "expert FFN has no router scale"},
               {"ffn_gate_inp.weight", "expert FFN has no router"},
               {"pre_ffw_norm_2.weight", "expert FFN has no pre_ffw_norm_2"},
               {"post_ffw_norm_1.weight", "expert FFN has no post_ffw_norm_1"},
               {"ffn_down_exps.scale", "expert FFN has no down_scale"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drop);
    fixture::FamilyModelOptions o = fixture::gemma4_options(s);
    std::erase_if(o.tensors, [&](const fixture::FamilyTensor& t) { return t.name == std::string("blk.1.") + c.drop; });
    const std::string path = fixture::write_family_model(dir, o, "drop.gguf");
    auto l = load(path);
    auto r = gemma4_forward(l->model, std::vector<std::uint32_t>{1, 2});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), c.message);
  }
}

TEST(Gemma4Load, RefusalsNameTheTensorOrKey) {
  fixture::TempDir dir;
  struct Case {
    const char* name;
    std::function<void(Gemma4Shape&, fixture::FamilyModelOptions&)> edit;
    std::string message;
  };
  auto set_key = [](fixture::FamilyModelOptions& o, const std::string& key, GgufValue v) {
    for (auto& [k, val] : o.hparams)
      if (k == key) {
        val = std::move(v);
        return;
      }
    o.hparams.push_back({key, std::move(v)});
  };
  const std::vector<Case> cases = {
      {"kv heads zero", [](Gemma4Shape& s, auto&) { s.kv_heads = {2, 0, 2}; },
       "gemma4.attention.head_count_kv: block 1 has 0 key/value heads for 4 query heads; it must divide them"},
      {"kv heads not dividing", [](Gemma4Shape& s, auto&) { s.kv_heads = {3, 1, 2}; },
       "gemma4.attention.head_count_kv: block 0 has 3 key/value heads for 4 query heads; it must divide them"},
      {"short rope_freqs", [](Gemma4Shape& s, auto&) { s.rope_pairs = 8; },
       "tensor rope_freqs.weight: 8 values, the configuration needs 16"},
      {"short expert scale",
       [](Gemma4Shape& s, auto&) {
         s.experts = 4;
         s.down_scales = 3;
       },
       "tensor blk.0.ffn_down_exps.scale: 3 values, the configuration needs 4"},
      {"missing rope_freqs",
       [](Gemma4Shape&, fixture::FamilyModelOptions& o) {
         std::erase_if(o.tensors, [](const auto& t) { return t.name == "rope_freqs.weight"; });
       },
       "missing tensor rope_freqs.weight"},
      {"missing ffn_up",
       [](Gemma4Shape& s, fixture::FamilyModelOptions& o) {
         s.experts = 4;
         o = fixture::gemma4_options(s);
         std::erase_if(o.tensors, [](const auto& t) { return t.name == "blk.2.ffn_up.weight"; });
       },
       "missing tensor blk.2.ffn_up.weight"},
      {"architecture",
       [&](Gemma4Shape&, fixture::FamilyModelOptions& o) { o.arch = "gemma3"; },
       "architecture 'gemma3' is not gemma4"},
      {"shared kv",
       [&](Gemma4Shape&, fixture::FamilyModelOptions& o) {
         set_key(o, "attention.shared_kv_layers", GgufValue::u32(20));
       },
       "shared-KV layers (E2B/E4B) are not supported"},
      {"per-layer embeddings",
       [&](Gemma4Shape&, fixture::FamilyModelOptions& o) {
         set_key(o, "embedding_length_per_layer_input", GgufValue::u32(8));
       },
       "per-layer embeddings (E2B/E4B) are not supported"},
      {"per-layer lists",
       [&](Gemma4Shape&, fixture::FamilyModelOptions& o) {
         GgufArray kv;
         for (int i = 0; i < 4; ++i) kv.push_back(GgufValue::u32(1));
         set_key(o, "attention.head_count_kv", GgufValue::arr(kv));
       },
       "per-layer arrays do not match block_count"},
      {"negative kv element",
       [&](Gemma4Shape&, fixture::FamilyModelOptions& o) {
         GgufArray kv;
         for (int i = 0; i < 3; ++i) kv.push_back(GgufValue::i32(i == 1 ? -1 : 1));
         set_key(o, "attention.head_count_kv", GgufValue::arr(kv));
       },
       "gemma4.attention.head_count_kv"},
      {"zero window",
       [&](Gemma4Shape&, fixture::FamilyModelOptions& o) { set_key(o, "attention.sliding_window", GgufValue::u32(0)); },
       "gemma4.attention.sliding_window is 0; a sliding-window block needs a window of 1 or more"},
      {"q shape",
       [&](Gemma4Shape&, fixture::FamilyModelOptions& o) { set_key(o, "attention.key_length_swa", GgufValue::u32(8)); },
       "tensor blk.0.attn_q.weight: 64 rows of 64 values, the configuration needs 32 rows of 64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gemma4Shape s;
    fixture::FamilyModelOptions o = fixture::gemma4_options(s);
    c.edit(s, o);
    if (std::string(c.name).find("kv heads") == 0 || c.name == std::string("short rope_freqs") ||
        c.name == std::string("short expert scale"))
      o = fixture::gemma4_options(s);
    const std::string path = fixture::write_family_model(dir, o, "bad.gguf");
    GgufFile file = open_model_gguf(path).value();
    auto m = gemma4_load_model(file);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().full(), c.message);
  }
}

TEST(Gemma4Load, DenseModelWithoutValueProjection) {
  fixture::TempDir dir;
  Gemma4Shape s;
  s.attn_v = false;
  auto l = load(fixture::write_gemma4_model(dir, s, "nov"));
  for (const Gemma4Layer& layer : l->model.layers) {
    EXPECT_FALSE(layer.attn_v);
    EXPECT_FALSE(layer.ffn_gate_inp);
    EXPECT_FALSE(layer.ffn_down_exps);
  }
  EXPECT_FLOAT_EQ(l->model.layers[1].layer_output_scale, 0.75f);
  EXPECT_EQ(l->model.hparams.expert_count, 0u);
  EXPECT_EQ(l->model.hparams.final_logit_softcapping, 0.0f);
  // A first step sees only itself: every layer holds one key and value row.
  (void)step(l->model, 5);
  EXPECT_EQ(l->model.tokens, std::vector<std::uint32_t>{5});
  EXPECT_EQ(l->model.kv_store[0].keys.size(), 2u * 16u);
  EXPECT_EQ(l->model.kv_store[1].values.size(), 1u * 32u);
}

TEST(Gemma4Run, StopIdsAddTheTurnEnd) {
  fixture::TempDir dir;
  fixture::FamilyModelOptions o = fixture::gemma4_options(Gemma4Shape{});
  o.stop_tokens = {"<|turn>"};
  GgufFile file = open_model_gguf(fixture::write_family_model(dir, o, "stops.gguf")).value();
  const ModelTokenizer tok = load_tokenizer(file).value();
  std::vector<std::uint32_t> want = tok.stop_ids();
  want.push_back(fixture::family_token_id(o, "<turn|>"));
  EXPECT_EQ(gemma4_stop_ids(tok), want);
  // Already among the tokenizer's: not twice.
  GgufFile other = open_model_gguf(fixture::write_gemma4_model(dir, Gemma4Shape{}, "turn")).value();
  const ModelTokenizer tok2 = load_tokenizer(other).value();
  EXPECT_EQ(gemma4_stop_ids(tok2), tok2.stop_ids());
}

// One attention task in the plain loops: every score a dot product in
// order, the softmax, each output value's sum over the rows in order.
std::vector<float> plain_attend(const std::vector<float>& q, const std::vector<float>& keys,
                                const std::vector<float>& values, std::uint64_t Hkv, std::uint64_t g, std::uint64_t d,
                                std::uint64_t G, std::uint64_t lo, std::uint64_t hi) {
  const std::uint64_t span = hi - lo;
  std::vector<float> out(G * d, 0.0f), scores(span * G);
  for (std::uint64_t h = 0; h < G; ++h)
    for (std::uint64_t j = lo; j < hi; ++j) {
      float s = 0.0f;
      for (std::uint64_t i = 0; i < d; ++i) s += q[h * d + i] * keys[(j * Hkv + g) * d + i];
      scores[h * span + (j - lo)] = s;
    }
  for (std::uint64_t h = 0; h < G; ++h) {
    float* sc = scores.data() + h * span;
    float m = -std::numeric_limits<float>::infinity();
    for (std::uint64_t j = 0; j < span; ++j)
      if (!std::isnan(sc[j]) && sc[j] > m) m = sc[j];
    float sum = 0.0f;
    for (std::uint64_t j = 0; j < span; ++j) {
      sc[j] = std::exp(sc[j] - m);
      sum += sc[j];
    }
    for (std::uint64_t j = 0; j < span; ++j) sc[j] /= sum;
    for (std::uint64_t j = lo; j < hi; ++j)
      for (std::uint64_t i = 0; i < d; ++i) out[h * d + i] += sc[j - lo] * values[(j * Hkv + g) * d + i];
  }
  return out;
}

// The attention task in vectors (eight rows' scores, eight output values at
// a time) keeps the plain loops' bits: head widths with and without a
// remainder past whole vectors, spans shorter than eight rows and with
// rows left over, groups of one to four query heads, and scores far enough
// apart that some exponentials leave the vector form's range.
TEST(Gemma4Attention, GroupTaskInVectorsKeepsThePlainLoopsBits) {
  struct Case {
    std::uint64_t d, G, Hkv, lo, hi;
    float q_scale;
  };
  const Case cases[] = {{12, 1, 1, 0, 1, 1.0f},  {12, 2, 3, 0, 7, 1.0f},    {40, 3, 2, 2, 19, 1.0f},
                        {128, 2, 4, 5, 72, 1.0f}, {136, 1, 2, 0, 8, 1.0f},  {72, 4, 1, 9, 33, 1.0f},
                        {64, 2, 2, 0, 27, 40.0f}, {256, 2, 1, 3, 12, 1.0f}};
  std::uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("d {} G {} Hkv {} rows {}..{}", c.d, c.G, c.Hkv, c.lo, c.hi));
    std::vector<float> q = fixture::random_floats(c.G * c.d, seed++);
    for (float& v : q) v *= c.q_scale;
    const std::vector<float> keys = fixture::random_floats(c.hi * c.Hkv * c.d, seed++);
    const std::vector<float> values = fixture::random_floats(c.hi * c.Hkv * c.d, seed++);
    for (std::uint64_t g = 0; g < c.Hkv; ++g) {
      const std::vector<float> want = plain_attend(q, keys, values, c.Hkv, g, c.d, c.G, c.lo, c.hi);
      std::vector<float> got(c.G * c.d, 0.0f), scores;
      gemma4_attend_group(q.data(), keys.data(), values.data(), c.Hkv, g, c.d, c.G, c.lo, c.hi, got.data(), scores);
      EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0) << "head " << g;
    }
  }
}

// Prompt chunks and single steps give the same bits on one thread and on
// several.
TEST(Gemma4Attention, OneThreadAndSeveralGiveTheSameBits) {
  fixture::TempDir dir;
  Gemma4Shape s;
  s.type = QuantType::Q8_0;
  auto l = load(fixture::write_gemma4_model(dir, s, "threads"));
  const std::vector<std::uint32_t> ids = {72, 101, 108, 108, 111, 32, 119, 111, 114, 108, 100, 33, 10, 65, 66, 67,
                                          68, 69, 70, 71, 72};
  std::vector<std::vector<float>> got;
  for (const std::size_t threads : {1u, 3u, 8u}) {
    set_pool_threads(threads);
    ChunkSwitch sw(std::string("5"));
    gemma4_reset_sequence(l->model);
    std::vector<float> logits = gemma4_forward(l->model, ids).value();
    const std::vector<float> next = step(l->model, 44);
    logits.insert(logits.end(), next.begin(), next.end());
    got.push_back(std::move(logits));
  }
  set_pool_threads(0);
  for (std::size_t i = 1; i < got.size(); ++i) {
    ASSERT_EQ(got[i].size(), got[0].size());
    EXPECT_EQ(std::memcmp(got[i].data(), got[0].data(), got[0].size() * sizeof(float)), 0) << i;
  }
}

// Dense layers wide enough for the fast kernels (every projection of 512
// rows or more) take the one-position road of their own phases; its logits
// and stored keys and values are the bits of the general passes (which a
// dump forces), on one thread and on several, with and without a value
// projection: sliding layers of one query head per key/value head whose
// window cuts the span short of a whole number of eight rows, global
// layers of two or three query heads per group over more positions than
// one run of score rows, and a layer whose key projection is too small
// for the fast road between layers that take it.
TEST(Gemma4Step, FastRoadKeepsTheGeneralPassesBits) {
  fixture::TempDir dir;
  const std::string folder = dir.file("dump");
  std::filesystem::create_directory(folder);
  Gemma4Shape wide;
  wide.width = 512;
  wide.heads = 4;
  wide.kv_heads = {4, 2, 4};
  wide.window = 21;
  wide.d_swa = 128;
  wide.d_global = 256;
  wide.ff = 640;
  wide.type = QuantType::Q8_0;
  Gemma4Shape no_v = wide;
  no_v.attn_v = false;
  no_v.softcap = 30.0f;
  // Three query heads per group in the global layer; the last layer's 384
  // key rows take the general passes.
  Gemma4Shape mixed = wide;
  mixed.heads = 6;
  mixed.kv_heads = {6, 2, 3};
  struct Case {
    const char* name;
    Gemma4Shape shape;
    std::vector<bool> on_road;
  };
  const Case cases[] = {{"wide", wide, {true, true, true}},
                        {"wide_no_v", no_v, {true, true, true}},
                        {"mixed", mixed, {true, true, false}}};
  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = 0; i < 75; ++i) ids.push_back(32 + (i * 37) % 90);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = load(fixture::write_gemma4_model(dir, c.shape, c.name));
    const CpuRoads roads = CpuRoads::now();
    for (std::size_t b = 0; b < c.shape.blocks; ++b)
      EXPECT_EQ(gemma4_step_dense_fits(l->model, b, roads), c.on_road[b]) << "block " << b;
    for (const std::size_t threads : {1u, 3u, 8u}) {
      set_pool_threads(threads);
      std::vector<float> fast, general;
      gemma4_reset_sequence(l->model);
      for (std::uint32_t id : ids) {
        const std::vector<float> v = step(l->model, id);
        fast.insert(fast.end(), v.begin(), v.end());
      }
      const std::vector<Gemma4KvPair> kept = l->model.kv_store;
      set_run_switch("TORVEX_G4_DUMP", folder);
      gemma4_reset_sequence(l->model);
      for (std::uint32_t id : ids) {
        const std::vector<float> v = step(l->model, id);
        general.insert(general.end(), v.begin(), v.end());
      }
      set_run_switch("TORVEX_G4_DUMP", std::nullopt);
      ASSERT_EQ(fast.size(), general.size());
      EXPECT_EQ(std::memcmp(fast.data(), general.data(), fast.size() * sizeof(float)), 0) << threads << " threads";
      for (std::size_t b = 0; b < c.shape.blocks; ++b) {
        const Gemma4KvPair& now = l->model.kv_store[b];
        ASSERT_EQ(kept[b].keys.size(), now.keys.size());
        ASSERT_EQ(kept[b].values.size(), now.values.size());
        EXPECT_EQ(std::memcmp(kept[b].keys.data(), now.keys.data(), now.keys.size() * sizeof(float)), 0) << b;
        EXPECT_EQ(std::memcmp(kept[b].values.data(), now.values.data(), now.values.size() * sizeof(float)), 0) << b;
      }
    }
    set_pool_threads(0);
  }
}

// The named intermediates of a position land in the dump folder (the last
// position's values); a dump forces one position at a time.
TEST(Gemma4Run, DumpWritesEveryNamedIntermediate) {
  fixture::TempDir dir;
  Gemma4Shape s;
  s.experts = 4;
  auto l = load(fixture::write_gemma4_model(dir, s, "dump"));
  const std::string folder = dir.file("dump");
  std::filesystem::create_directory(folder);
  set_run_switch("TORVEX_G4_DUMP", folder);
  EXPECT_EQ(gemma4_chunk_size(l->model), 1u);
  auto logits = gemma4_forward(l->model, std::vector<std::uint32_t>{3, 4, 5});
  set_run_switch("TORVEX_G4_DUMP", std::nullopt);
  ASSERT_TRUE(logits);
  for (const char* name : {"inp_scaled.f32", "attn_core-0.f32", "attn_out-2.f32", "ffn_moe_logits-1.f32",
                           "ffn_moe_topk-1.f32", "ffn_mlp-0.f32", "ffn_moe-2.f32", "l_out-2.f32", "result_norm.f32",
                           "result_output.f32"})
    EXPECT_TRUE(std::filesystem::exists(folder + "/" + name)) << name;
  EXPECT_FALSE(std::filesystem::exists(folder + "/ffn_out-0.f32")) << "expert blocks dump no ffn_out";
  const std::vector<std::uint8_t> out = fixture::read_bytes(folder + "/result_output.f32");
  ASSERT_EQ(out.size(), logits->size() * 4);
  EXPECT_EQ(std::memcmp(out.data(), logits->data(), out.size()), 0);
  EXPECT_EQ(gemma4_chunk_size(l->model), 256u);
}

}  // namespace
}  // namespace torvex
