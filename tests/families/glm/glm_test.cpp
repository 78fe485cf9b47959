// The glm5-next engine: the configuration's refusals, the tensor table and
// its check, the loader's refusals, the forward pass against the NumPy
// oracle (tests/reference/glm.py) at every position of a model with both
// attention kinds, dense and routed feed-forward blocks and a skipped
// next-token prediction block; the chunked prompt pass against the step
// path; the router's edges; the context limit; the dump.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/pool.hpp"
#include "support/built_paths.hpp"
#include "families/glm/glm.hpp"
#include "families/glm/glm_model.hpp"
#include "families/glm/entries.hpp"
#include "gguf/model_file.hpp"
#include "mat/context.hpp"
#include "mat/device_fixture.hpp"
#include "mat/products.hpp"
#include "support/child_process.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

using test::GlmShape;

bool numpy_available() { return test::run_command("/usr/bin/python3 -c 'import numpy' 2>/dev/null").status == 0; }

std::vector<std::vector<double>> oracle_logits(const fixture::TempDir& dir, const std::string& model,
                                               const std::vector<std::uint32_t>& ids, std::uint64_t vocab) {
  const std::string out = dir.file("oracle.f64");
  const std::string cmd = fmt::format("/usr/bin/python3 {}/tests/reference/glm.py '{}' --tokens {} --out '{}'",
                                      torvex::test::built(TORVEX_SOURCE_DIR), model, fmt::join(ids, ","), out);
  const auto run = test::run_command(cmd);
  EXPECT_EQ(run.status, 0) << cmd;
  const std::vector<std::uint8_t> raw = fixture::read_bytes(out);
  std::vector<std::vector<double>> rows(ids.size(), std::vector<double>(vocab));
  EXPECT_EQ(raw.size(), ids.size() * vocab * 8);
  for (std::size_t t = 0; t < ids.size() && raw.size() == ids.size() * vocab * 8; ++t)
    std::memcpy(rows[t].data(), raw.data() + t * vocab * 8, vocab * 8);
  return rows;
}

std::vector<std::uint32_t> random_ids(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint32_t> ids(n);
  for (auto& t : ids) t = rng() % 256;
  return ids;
}

// Relative to the largest logit of the row.
void expect_close(std::span<const float> got, std::span<const double> want, double tol, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  double scale = 1e-30, worst = 0;
  for (double w : want) scale = std::max(scale, std::abs(w));
  for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]) / scale);
  EXPECT_LT(worst, tol) << what;
}

GgufFile open(const fixture::TempDir& dir, const fixture::FamilyModelOptions& o, const std::string& name) {
  auto f = open_model_gguf(fixture::write_family_model(dir, o, name));
  if (!f) throw std::runtime_error(f.error().message());
  return std::move(*f);
}

std::string load_error(const fixture::TempDir& dir, const fixture::FamilyModelOptions& o) {
  const GgufFile f = open(dir, o, "bad.gguf");
  auto m = glm_load_model(f);
  return m ? std::string("loaded") : m.error().message();
}

std::string hparams_error(const fixture::TempDir& dir, const fixture::FamilyModelOptions& o) {
  const GgufFile f = open(dir, o, "hp.gguf");
  auto h = glm_read_hparams(f);
  return h ? std::string("read") : h.error().message();
}

// ---- configuration -------------------------------------------------------

TEST(GlmHparams, ReadsTheDefaultShape) {
  fixture::TempDir dir;
  const GgufFile f = open(dir, test::glm_options(), "ok.gguf");
  const GlmHparams h = glm_read_hparams(f).value();
  EXPECT_EQ(h.block_count, 5u);
  EXPECT_EQ(h.layer_count, 4u);
  EXPECT_EQ(h.dsa_layers, (std::vector<bool>{false, true, false, true, true}));
  EXPECT_EQ(h.vocab_size, f.tensors.at("token_embd.weight").dims[1]);
  EXPECT_TRUE(h.expert_weights_norm);
  EXPECT_EQ(glm_count_dsa_layers(h), 2u);
  EXPECT_EQ(glm_count_kda_layers(h), 2u);
}

struct HparamCase {
  const char* what;
  std::function<void(fixture::FamilyModelOptions&)> edit;
  std::string message;
};

TEST(GlmHparams, RefusesEachBadConfigurationWithItsMessage) {
  using test::glm_set;
  const std::vector<HparamCase> cases = {
      {"architecture integer", [](auto& o) { o.arch = "glm5"; }, "architecture 'glm5' is not glm5-next"},
      {"nextn past blocks", [](auto& o) { glm_set(o, "nextn_predict_layers", GgufValue::u32(6)); },
       "nextn_predict_layers > block_count"},
      {"kv not a list", [](auto& o) { glm_set(o, "attention.head_count_kv", GgufValue::u32(8)); }, "head_count_kv"},
      {"negative kv entry",
       [](auto& o) {
         glm_set(o, "attention.head_count_kv",
                 GgufValue::arr({GgufValue::i32(0), GgufValue::i32(-1), GgufValue::i32(0), GgufValue::i32(8),
                                 GgufValue::i32(8)}));
       },
       "head_count_kv entry"},
      {"kv too short", [](auto& o) { glm_set(o, "attention.head_count_kv", test::glm_u32_array({0, 8, 0})); },
       "head_count_kv has 3 entries for 5 layers"},
      {"float count", [](auto& o) { glm_set(o, "embedding_length", GgufValue::f32(32)); },
       "glm5-next.embedding_length"},
      {"missing key", [](auto& o) { test::glm_drop(o, "expert_weights_norm"); },
       "missing GGUF key glm5-next.expert_weights_norm"},
      {"gating checked first",
       [](auto& o) {
         glm_set(o, "expert_gating_func", GgufValue::u32(1));
         glm_set(o, "hyper_connection.count", GgufValue::u32(2));
       },
       "only sigmoid expert gating (2) is supported"},
      {"streams", [](auto& o) { glm_set(o, "hyper_connection.count", GgufValue::u32(2)); },
       "only 4 hyper-connection streams are supported"},
      {"shared width", [](auto& o) { glm_set(o, "expert_shared_feed_forward_length", GgufValue::u32(9)); },
       "unexpected shared-expert shape"},
      {"kda heads", [](auto& o) { glm_set(o, "attention.head_count", GgufValue::u32(32)); },
       "unexpected KDA dimensions"},
      {"clamps short", [](auto& o) { glm_set(o, "swiglu_clamp_exp", test::glm_f32_array(4, 7.0f)); },
       "swiglu clamp arrays too short"},
      {"dense past layers", [](auto& o) { glm_set(o, "leading_dense_block_count", GgufValue::u32(5)); },
       "leading_dense_block_count out of range"},
  };
  fixture::TempDir dir;
  for (const HparamCase& c : cases) {
    fixture::FamilyModelOptions o = test::glm_options();
    c.edit(o);
    EXPECT_EQ(hparams_error(dir, o), c.message) << c.what;
  }
}

TEST(GlmHparams, ExpertNormReadsOnlyUnsignedValues) {
  fixture::TempDir dir;
  const std::vector<std::pair<GgufValue, bool>> cases = {
      {GgufValue::boolean(false), false}, {GgufValue::u8(2), true}, {GgufValue::f32(1.0f), false}};
  for (const auto& [value, want] : cases) {
    fixture::FamilyModelOptions o = test::glm_options();
    test::glm_set(o, "expert_weights_norm", value);
    const GgufFile f = open(dir, o, "norm.gguf");
    EXPECT_EQ(glm_read_hparams(f).value().expert_weights_norm, want) << gguf_value_debug(value);
  }
}

// ---- tensor check ----------------------------------------------------------

TEST(GlmTensorCheck, CompleteFilePassesAndProblemsAreListed) {
  fixture::TempDir dir;
  {
    const GgufFile f = open(dir, test::glm_options(), "ok.gguf");
    EXPECT_TRUE(glm_check_tensors(glm_read_hparams(f).value(), f).has_value());
  }
  {  // one more tensor
    fixture::FamilyModelOptions o = test::glm_options();
    o.tensors.push_back({"blk.0.stray.weight", {4}, true});
    const GgufFile f = open(dir, o, "extra.gguf");
    auto r = glm_check_tensors(glm_read_hparams(f).value(), f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "1 tensor problems:\nunexpected tensor blk.0.stray.weight");
  }
  {  // one missing and one extra: same count, only the missing one
    fixture::FamilyModelOptions o = test::glm_options();
    std::erase_if(o.tensors, [](const auto& t) { return t.name == "blk.1.indexer.k_norm.bias"; });
    o.tensors.push_back({"blk.0.stray.weight", {4}, true});
    const GgufFile f = open(dir, o, "swap.gguf");
    auto r = glm_check_tensors(glm_read_hparams(f).value(), f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "1 tensor problems:\nmissing tensor blk.1.indexer.k_norm.bias");
  }
  {  // [E, 1] equals [E]; [1, E] does not
    fixture::FamilyModelOptions o = test::glm_options();
    for (auto& t : o.tensors) {
      if (t.name == "blk.0.attn_norm.weight") t.dims = {32, 1};
      if (t.name == "blk.0.ffn_norm.weight") t.dims = {1, 32};
    }
    const GgufFile f = open(dir, o, "dims.gguf");
    auto r = glm_check_tensors(glm_read_hparams(f).value(), f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "1 tensor problems:\nblk.0.ffn_norm.weight: dims [1, 32], expected [32]");
  }
  {  // a matrix scale companion is no stray tensor
    fixture::FamilyModelOptions o = test::glm_options();
    o.tensors.push_back({"blk.0.attn_q.scale", {1}, true, {1.0f}});
    const GgufFile f = open(dir, o, "scale.gguf");
    EXPECT_TRUE(glm_check_tensors(glm_read_hparams(f).value(), f).has_value());
  }
}

TEST(GlmTensorCheck, ListsAtMostFortyOfManyProblems) {
  fixture::TempDir dir;
  fixture::FamilyModelOptions o = test::glm_options();
  for (int i = 0; i < 45; ++i) o.tensors.push_back({fmt::format("stray.{:02}", i), {4}, true});
  const GgufFile f = open(dir, o, "many.gguf");
  auto r = glm_check_tensors(glm_read_hparams(f).value(), f);
  ASSERT_FALSE(r);
  const std::string m = r.error().message();
  EXPECT_TRUE(m.starts_with("45 tensor problems:\nunexpected tensor stray.00\n")) << m;
  EXPECT_EQ(std::count(m.begin(), m.end(), '\n'), 40);
}

// ---- loading ---------------------------------------------------------------

TEST(GlmLoad, RefusesWhatTheForwardCannotRun) {
  using test::glm_set;
  const std::vector<HparamCase> cases = {
      {"key pool 0", [](auto& o) { glm_set(o, "attention.indexer.kpool", GgufValue::u32(0)); },
       "glm5-next.attention.indexer.kpool is 0; the indexer pools positions in blocks of that many"},
      {"one tap",
       [](auto& o) {
         glm_set(o, "ssm.conv_kernel", GgufValue::u32(1));
         for (auto& t : o.tensors)
           if (t.name.find("ssm_conv1d") != std::string::npos) t.dims[0] = 1;
       },
       "glm5-next.ssm.conv_kernel is 1; the short convolution needs at least 2 taps"},
      {"growing gate", [](auto& o) { glm_set(o, "kda.gate_lower_bound", GgufValue::f32(0.5f)); },
       "glm5-next.kda.gate_lower_bound is 0.5; a decay gate bound above 0 (or not a number) would grow the state "
       "without bound"},
      {"negative clamp", [](auto& o) { glm_set(o, "swiglu_clamp_exp", test::glm_f32_array(5, -1.0f)); },
       "glm5-next.swiglu_clamp_exp entry 2 is -1; the clamp limit must be a number not below 0"},
      {"NaN clamp", [](auto& o) { glm_set(o, "swiglu_clamp_exp", test::glm_f32_array(5, std::nanf(""))); },
       "glm5-next.swiglu_clamp_exp entry 2 is nan; the clamp limit must be a number not below 0"},
      {"wrong shape",
       [](auto& o) {
         for (auto& t : o.tensors)
           if (t.name == "blk.1.attn_q_b.weight") t.dims = {16, 64 * 4};
       },
       "blk.1.attn_q_b.weight: dims [16, 256], expected [16, 512]"},
      {"dense tensors on a routed block",
       [](auto& o) {
         std::erase_if(o.tensors, [](const auto& t) { return t.name == "blk.2.ffn_gate_inp.weight"; });
       },
       "missing tensor blk.2.ffn_gate_inp.weight"},
  };
  fixture::TempDir dir;
  for (const HparamCase& c : cases) {
    fixture::FamilyModelOptions o = test::glm_options();
    c.edit(o);
    EXPECT_EQ(load_error(dir, o), c.message) << c.what;
  }
}

TEST(GlmLoad, SkipsTheNextTokenBlockAndRefusesIdsPastTheVocabulary) {
  fixture::TempDir dir;
  fixture::FamilyModelOptions o = test::glm_options();
  std::erase_if(o.tensors, [](const auto& t) { return t.name.starts_with("blk.4."); });
  const GgufFile f = open(dir, o, "nonextn.gguf");
  GlmModel m = glm_load_model(f).value();
  EXPECT_EQ(m.layers.size(), 4u);
  EXPECT_EQ(m.expert_usage.size(), 4u * 4u);
  const std::uint32_t V = static_cast<std::uint32_t>(m.hparams.vocab_size);
  auto r = glm_forward_step(m, V, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("token id {} is outside the vocabulary of {} tokens", V, V));
  EXPECT_TRUE(m.tokens.empty());
  const std::vector<std::uint32_t> ids = {1, 2, V + 3};
  EXPECT_FALSE(glm_forward(m, ids));
  EXPECT_TRUE(m.tokens.empty());
}

// ---- forward ---------------------------------------------------------------

struct ForwardCase {
  const char* what;
  GlmShape shape;
  QuantType type;
  double tol;
};

// Every position of a prompt long enough to pass the indexer's budget
// (positions 0-3 dense, 4 on selected blocks; with budget 0 every position
// on the indexer path), decode steps against the oracle, then the chunked
// pass (chunks 1, 2, 3 and the default) against the step path.
TEST(GlmForward, MatchesTheOracleAndChunksMatchSteps) {
  if (!numpy_available()) GTEST_SKIP() << "no python3-numpy";
  GlmShape budget0;
  budget0.top_k = 0;
  GlmShape odd;
  odd.top_k = 5;
  odd.kpool = 3;
  odd.norm = false;
  odd.clamp = 0.0f;
  const std::vector<ForwardCase> cases = {
      {"f32", {}, QuantType::F32, 1e-4},
      {"f16", {}, QuantType::F16, 1e-4},
      {"budget 0", budget0, QuantType::F32, 1e-4},
      {"odd pool, clamp 0", odd, QuantType::F32, 1e-4},
      {"q8_0", {}, QuantType::Q8_0, 5e-2},
  };
  const std::vector<std::uint32_t> ids = random_ids(11, 7);
  for (const ForwardCase& c : cases) {
    fixture::TempDir dir;
    fixture::FamilyModelOptions o = test::glm_options(c.shape);
    o.matrix_type = c.type;
    const std::string path = fixture::write_family_model(dir, o, "m.gguf");
    const GgufFile f = open_model_gguf(path).value();
    GlmModel m = glm_load_model(f).value();
    const auto want = oracle_logits(dir, path, ids, m.hparams.vocab_size);
    std::vector<std::vector<float>> steps;
    for (std::size_t t = 0; t < ids.size(); ++t) {
      steps.push_back(glm_forward_step(m, ids[t], true).value());
      expect_close(steps[t], want[t], c.tol, fmt::format("{} position {}", c.what, t));
    }
    for (const char* chunk : std::vector<const char*>{"1", "2", "3", nullptr}) {
      fixture::ScopedEnv env("TORVEX_GLM_CHUNK", chunk);
      for (std::size_t n : {std::size_t{1}, std::size_t{5}, ids.size()}) {
        glm_reset_state(m);
        const std::vector<float> got = glm_forward(m, std::span(ids).first(n)).value();
        const std::vector<double> ref(steps[n - 1].begin(), steps[n - 1].end());
        expect_close(got, ref, 1e-5, fmt::format("{} chunk {} prefix {}", c.what, chunk ? chunk : "default", n));
        EXPECT_EQ(m.tokens.size(), n);
      }
    }
  }
}

TEST(GlmForward, BatchModeZeroAgreesWithBatchedFeedForward) {
  fixture::TempDir dir;
  const std::string path = fixture::write_family_model(dir, test::glm_options(), "m.gguf");
  const GgufFile f = open_model_gguf(path).value();
  GlmModel m = glm_load_model(f).value();
  const std::vector<std::uint32_t> ids = random_ids(7, 3);
  const std::vector<float> batched = glm_forward(m, ids).value();
  const std::vector<std::uint32_t> usage = m.expert_usage;
  glm_reset_state(m);
  fixture::ScopedEnv env("TORVEX_GLM_BATCH", "0");
  const std::vector<float> single = glm_forward(m, ids).value();
  expect_close(single, std::vector<double>(batched.begin(), batched.end()), 1e-5, "batch 0");
  EXPECT_EQ(m.expert_usage, usage);
  std::uint64_t total = 0;
  for (std::uint32_t u : usage) total += u;
  EXPECT_EQ(total, 2u * 7u * 2u);  // two routed layers, seven tokens, two experts each
}

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// The chunked prompt pass (the delta rule's heads each running the chunk's
// tokens in order, the latent attention's tokens each over its own
// positions on the pool, the mixes of a chunk in one product) against the
// decode step run token by token, bit for bit: the logits and every
// layer's state, for chunk sizes that split the history's reach and the
// indexer's budget and pools, on one thread and several. With the dump on
// the chunk writes each intermediate in the step path's order, so the
// files end with the same last values. The wide latent case gives the
// heads' absorption views 512 rows of whole Q8_0 blocks, so that the decode
// step runs them through its eight-row form and the chunk through the
// batched product.
TEST(GlmForward, ChunkedPassKeepsTheStepPathsBits) {
  GlmShape shape;
  shape.kinds = {0, 8, 0, 8, 0};
  shape.conv = 3;
  shape.top_k = 5;
  shape.kpool = 3;
  GlmShape wide = shape;
  wide.L = 512;
  wide.Dk = 64;
  struct Case {
    const char* what;
    GlmShape shape;
    QuantType type;
  };
  const std::vector<Case> cases = {
      {"f32", shape, QuantType::F32}, {"q8_0", shape, QuantType::Q8_0}, {"q8_0 wide latent", wide, QuantType::Q8_0}};
  const std::vector<std::uint32_t> ids = random_ids(23, 5);
  for (const Case& c : cases) {
    const QuantType type = c.type;
    fixture::TempDir dir;
    fixture::FamilyModelOptions o = test::glm_options(c.shape);
    o.matrix_type = type;
    const GgufFile f = open(dir, o, "m.gguf");
    GlmModel m = glm_load_model(f).value();
    std::vector<float> want;
    std::vector<GlmLayerState> want_states;
    {
      set_pool_threads(1);
      fixture::ScopedEnv env("TORVEX_GLM_CHUNK", "1");
      want = glm_forward(m, ids).value();
      want_states = m.states;
    }
    for (const std::size_t threads : {1u, 3u, 8u})
      for (const char* chunk : {"2", "7", static_cast<const char*>(nullptr)}) {
        set_pool_threads(threads);
        fixture::ScopedEnv env("TORVEX_GLM_CHUNK", chunk);
        glm_reset_state(m);
        const std::vector<float> got = glm_forward(m, ids).value();
        const std::string what = fmt::format("{} threads {} chunk {}", c.what, threads, chunk ? chunk : "512");
        EXPECT_TRUE(same_bits(got, want)) << what;
        for (std::size_t l = 0; l < m.states.size(); ++l) {
          const GlmLayerState &g = m.states[l], &w = want_states[l];
          EXPECT_TRUE(same_bits(g.delta_state, w.delta_state) && same_bits(g.conv_history, w.conv_history) &&
                      same_bits(g.index_keys, w.index_keys) && same_bits(g.pool_gates, w.pool_gates) &&
                      same_bits(g.pooled_keys, w.pooled_keys) && g.latent_rows == w.latent_rows)
              << what << " layer " << l;
        }
      }
    set_pool_threads(0);
    // The dumps of the chunked pass and of the steps.
    std::vector<std::string> folders;
    for (const char* chunk : {"7", "1"}) {
      folders.push_back(dir.file(std::string("dump") + chunk));
      std::filesystem::create_directory(folders.back());
      fixture::ScopedEnv env("TORVEX_GLM_CHUNK", chunk);
      fixture::ScopedEnv dump("TORVEX_GLM_DUMP", folders.back().c_str());
      glm_reset_state(m);
      EXPECT_TRUE(same_bits(glm_forward(m, ids).value(), want));
    }
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folders[1])) {
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(fixture::read_bytes(folders[0] + "/" + name), fixture::read_bytes(entry.path().string())) << name;
      ++files;
    }
    EXPECT_GT(files, 20u);
  }
}

// The one-token step runs every layer as one region of phases on the pool;
// the general passes (the road of the dumps) are its reference, bit for bit:
// every token's logits, every layer's state, the routes and the experts'
// use, on one thread and several, over positions that cross the short
// convolution's reach, the indexer's budget and its pools. The cases take
// the products' roads the step splits into rows: the fast road's (the delta
// rule's projections, the experts), the reference road's and the F32 road's
// small matrices, every matrix on the reference road, and the absorption
// views of 512 rows in their eight-row form.
TEST(GlmForward, OneTokenStepKeepsTheGeneralPassesBits) {
  GlmShape shape;
  shape.kinds = {0, 8, 0, 8, 0};
  shape.conv = 3;
  shape.top_k = 5;
  shape.kpool = 3;
  GlmShape wide = shape;
  wide.L = 512;
  wide.Dk = 64;
  struct Case {
    const char* what;
    GlmShape shape;
    QuantType type;
    const char* reference = nullptr;
  };
  const std::vector<Case> cases = {{"f32", shape, QuantType::F32},
                                   {"q8_0", shape, QuantType::Q8_0},
                                   {"q8_0 reference road", shape, QuantType::Q8_0, "1"},
                                   {"q8_0 wide latent", wide, QuantType::Q8_0},
                                   {"f16 default stack", GlmShape{}, QuantType::F16}};
  const std::vector<std::uint32_t> ids = random_ids(23, 9);
  for (const Case& c : cases) {
    fixture::TempDir dir;
    fixture::FamilyModelOptions o = test::glm_options(c.shape);
    o.matrix_type = c.type;
    const GgufFile f = open(dir, o, "m.gguf");
    GlmModel m = glm_load_model(f).value();
    fixture::ScopedEnv reference("TORVEX_CPU_REF", c.reference);
    std::vector<std::vector<float>> want;
    std::vector<std::uint64_t> want_loops;
    set_pool_threads(8);
    for (std::uint32_t id : ids) {
      const std::uint64_t before = pool_loops_handed_out();
      want.push_back(glm_forward_step_passes(m, id, true).value());
      want_loops.push_back(pool_loops_handed_out() - before);
    }
    const std::vector<GlmLayerState> want_states = m.states;
    const std::vector<std::vector<std::uint64_t>> want_routes = m.last_routes;
    const std::vector<std::uint32_t> want_usage = m.expert_usage;
    for (const std::size_t threads : {1u, 3u, 8u}) {
      set_pool_threads(threads);
      glm_reset_state(m);
      const std::string what = fmt::format("{} threads {}", c.what, threads);
      for (std::size_t t = 0; t < ids.size(); ++t) {
        const std::uint64_t before = pool_loops_handed_out();
        EXPECT_TRUE(same_bits(glm_forward_step(m, ids[t], true).value(), want[t])) << what << " position " << t;
        // The step's passes are one region, not one pass a product.
        if (threads == 8) {
          EXPECT_LT(pool_loops_handed_out() - before, want_loops[t]) << what << " position " << t;
        }
      }
      for (std::size_t l = 0; l < m.states.size(); ++l) {
        const GlmLayerState &g = m.states[l], &w = want_states[l];
        EXPECT_TRUE(same_bits(g.delta_state, w.delta_state) && same_bits(g.conv_history, w.conv_history) &&
                    same_bits(g.index_keys, w.index_keys) && same_bits(g.pool_gates, w.pool_gates) &&
                    same_bits(g.pooled_keys, w.pooled_keys) && g.latent_rows == w.latent_rows)
            << what << " layer " << l;
      }
      EXPECT_EQ(m.last_routes, want_routes) << what;
      EXPECT_EQ(m.expert_usage, std::vector<std::uint32_t>(want_usage)) << what;
    }
  }
  set_pool_threads(0);
}

// A mixing site's product runs on the calling thread through the family's
// own form of the reference road; its mix must keep the bits of the matrix
// layer's product on streams whose blocks need every branch of the input
// rounding: ordinary values, values half-way between two steps, a block of
// zeros, one of tiny values beside huge ones, and streams that are not
// numbers.
TEST(GlmForward, MixingSiteKeepsTheMatrixLayersBits) {
  fixture::TempDir dir;
  fixture::FamilyModelOptions o = test::glm_options();
  o.matrix_type = QuantType::Q8_0;
  const GgufFile f = open(dir, o, "m.gguf");
  GlmModel m = glm_load_model(f).value();
  const HcBlock& site = m.layers[0].hc_attn;
  const std::size_t n = site.fn.cols;
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  const auto want_of = [&](const std::vector<float>& streams) {
    double ss = 0.0;
    for (float v : streams) ss += static_cast<double>(v) * v;
    const float r = 1.0f / std::sqrt(m.hparams.rms_norm_eps + static_cast<float>(ss) / static_cast<float>(n));
    std::vector<float> xn(n);
    for (std::size_t i = 0; i < n; ++i) xn[i] = streams[i] * r;
    std::array<float, 24> logits{};
    mat_vec(site.fn, xn, logits);
    return hc_sinkhorn_mix(logits, site.scale, site.base, m.hparams.hc_epsilon, m.hparams.hc_sinkhorn_iterations);
  };
  std::vector<std::vector<float>> cases;
  std::vector<float> plain(n);
  // Enough random blocks that some values fall just short of a half step.
  for (int k = 0; k < 40; ++k) {
    for (float& v : plain) v = u(rng);
    cases.push_back(plain);
  }
  std::vector<float> steps(n);
  for (std::size_t i = 0; i < n; ++i) steps[i] = (static_cast<float>(i % 32) - 15.5f) * 0.25f;
  cases.push_back(steps);
  std::vector<float> mixed = plain;
  std::fill_n(mixed.begin(), 32, 0.0f);
  for (std::size_t i = 32; i < 64; ++i) mixed[i] = i == 40 ? 3.0e4f : 1.0e-30f;
  cases.push_back(mixed);
  std::vector<float> nan = plain;
  nan[5] = std::numeric_limits<float>::quiet_NaN();
  cases.push_back(nan);
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const HcMix got = glm_hc_mix(m, site, cases[c]), want = want_of(cases[c]);
    EXPECT_EQ(std::memcmp(got.data(), want.data(), sizeof got), 0) << "case " << c;
  }
}

// With a device (the host reference back end) the products of resident
// matrices, the block scores of the indexer and a chunk's routed experts
// run there; the logits are those of the CPU road within the device's
// rounding. Without a context nothing is tried and the CPU road runs.
TEST(GlmForward, DeviceBranchesAgreeWithTheCpu) {
  GlmShape shape;  // widths the device routines take
  shape.E = 64;
  shape.Di = 128;
  shape.Fe = 64;
  shape.F = 64;
  const std::vector<std::uint32_t> ids = random_ids(13, 11);
  fixture::ScopedEnv chunk("TORVEX_GLM_CHUNK", "6");
  fixture::TempDir dir;
  const std::string path = fixture::write_family_model(dir, test::glm_options(shape), "m.gguf");
  auto run = [&](bool device, std::vector<std::string>& ops) {
    std::optional<fixture::HybridSetup> setup;
    std::optional<fixture::ScopedEnv> off;
    if (device) {
      setup.emplace();
      EXPECT_NE(hybrid_gpu_context(), nullptr);
    } else {
      off.emplace("TORVEX_DS_GPU", "0");
      reset_hybrid_gpu_context();
    }
    const GgufFile f = open_model_gguf(path).value();
    GlmModel m = glm_load_model(f).value();
    std::vector<float> logits = glm_forward(m, ids).value();
    if (setup)
      for (fixture::HostBackend* b : setup->backends) ops.insert(ops.end(), b->ran.begin(), b->ran.end());
    return logits;
  };
  std::vector<std::string> device_ops, cpu_ops;
  const std::vector<float> device = run(true, device_ops), cpu = run(false, cpu_ops);
  reset_hybrid_gpu_context();
  const auto count = [&](std::string_view name) { return std::count(device_ops.begin(), device_ops.end(), name); };
  EXPECT_GT(count("idx_score"), 0);
  EXPECT_GT(count("moe_combine_seq") + count("moe_combine"), 0);
  EXPECT_TRUE(cpu_ops.empty());
  expect_close(device, std::vector<double>(cpu.begin(), cpu.end()), 2e-3, "device");
}

// ---- routing ---------------------------------------------------------------

TEST(GlmRouting, RanksByBiasedScoreAndWeighsByScore) {
  const std::vector<float> logits = {0.0f, 1.0f, 0.0f, -1.0f};
  const std::vector<float> bias = {0.5f, 0.0f, 0.5f, 0.0f};
  const auto r = glm_route_experts(logits, bias, 2, false, 2.0f);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].expert, 0u);  // equal keys: the lower index first
  EXPECT_EQ(r[1].expert, 2u);
  EXPECT_FLOAT_EQ(r[0].weight, 1.0f);  // 2 * sigmoid(0), bias left out
  // More than the experts: all of them.
  EXPECT_EQ(glm_route_experts(logits, bias, 9, false, 1.0f).size(), 4u);
  // A tiny chosen sum is floored at 2^-14.
  const std::vector<float> low = {-30.0f, -30.0f};
  const std::vector<float> zero = {0.0f, 0.0f};
  const auto t = glm_route_experts(low, zero, 2, true, 1.0f);
  const float s = 1.0f / (1.0f + std::exp(30.0f));
  EXPECT_NEAR(t[0].weight, s * 16384.0f, 1e-9);
}

TEST(GlmRouting, ClampedActivation) {
  EXPECT_EQ(glm_expert_act(5.0f, 3.0f, 0.0f), 0.0f);
  EXPECT_FLOAT_EQ(glm_expert_act(std::nanf(""), 1.0f, 2.0f), 2.0f / (1.0f + std::exp(-2.0f)));
  EXPECT_FLOAT_EQ(glm_expert_act(9.0f, -9.0f, 2.0f), -2.0f * 2.0f / (1.0f + std::exp(-2.0f)));
  EXPECT_TRUE(std::isnan(glm_expert_act(1.0f, std::nanf(""), 2.0f)));
}

// ---- sequence state, limit, dump -------------------------------------------

TEST(GlmSequence, ContextLimitRefusesPastItAndKeepsTheState) {
  fixture::TempDir dir;
  const GgufFile f = open(dir, test::glm_options(), "m.gguf");
  GlmModel m = glm_load_model(f).value();
  {
    fixture::ScopedEnv env("TORVEX_GLM_CTX", "+3");
    EXPECT_EQ(glm_context_limit(m), 3u);
    const std::vector<std::uint32_t> ids = {1, 2, 3, 4};
    auto r = glm_forward(m, ids);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "GLM context is limited to 3 tokens ");
    EXPECT_EQ(m.tokens.size(), 3u);  // the chunk ran, the last token was refused
  }
  {
    fixture::ScopedEnv env("TORVEX_GLM_CTX", "1e3");
    EXPECT_EQ(glm_context_limit(m), m.hparams.context_length);
  }
  glm_reset_state(m);
  EXPECT_TRUE(m.tokens.empty());
  EXPECT_TRUE(m.states[0].delta_state.empty());
  EXPECT_TRUE(m.states[1].latent_rows.empty());
}

TEST(GlmSequence, DumpWritesEveryNamedIntermediate) {
  fixture::TempDir dir;
  const GgufFile f = open(dir, test::glm_options(), "m.gguf");
  GlmModel m = glm_load_model(f).value();
  const std::string out = dir.file("dump");
  std::filesystem::create_directory(out);
  fixture::ScopedEnv env("TORVEX_GLM_DUMP", out.c_str());
  ASSERT_TRUE(glm_forward_step(m, 5, true));
  const std::uint64_t E = m.hparams.embedding_length;
  const std::vector<std::pair<std::string, std::uint64_t>> files = {
      {"hc_init.f32", 4 * E},          {"hc_attn_pre-0.f32", E},     {"kda_q_conv-0.f32", 8192},
      {"kda_scan_out-2.f32", 8192},    {"kv_cmpr-1.f32", 16},        {"hc_attn_post-3.f32", 4 * E},
      {"ffn_moe_logits-2.f32", 4},     {"ffn_moe_topk-3.f32", 2},    {"ffn_moe_out-3.f32", E},
      {"ffn_shexp-3.f32", E},          {"l_out-3.f32", 4 * E},       {"hc_head.f32", E},
      {"result_output.f32", m.hparams.vocab_size}};
  for (const auto& [name, n] : files) EXPECT_EQ(fixture::read_bytes(out + "/" + name).size(), n * 4) << name;
  EXPECT_FALSE(std::filesystem::exists(out + "/ffn_moe_logits-0.f32"));  // a dense layer routes nothing

  // Two more positions; the files then hold the third one's values, as the
  // oracle's dump of the same three tokens does.
  ASSERT_TRUE(glm_forward_step(m, 77, false));
  ASSERT_TRUE(glm_forward_step(m, 130, true));
  if (!numpy_available()) GTEST_SKIP() << "no python3-numpy";
  const std::string ref = dir.file("ref");
  std::filesystem::create_directory(ref);
  const std::string cmd = fmt::format("/usr/bin/python3 {}/tests/reference/glm.py '{}' --tokens 5,77,130 --dump-dir '{}'",
                                      torvex::test::built(TORVEX_SOURCE_DIR), dir.file("m.gguf"), ref);
  ASSERT_EQ(test::run_command(cmd).status, 0) << cmd;
  for (const auto& [name, n] : files) {
    const std::vector<std::uint8_t> got = fixture::read_bytes(out + "/" + name), want = fixture::read_bytes(ref + "/" + name);
    ASSERT_EQ(got.size(), want.size()) << name;
    std::vector<float> g(n), w(n);
    std::memcpy(g.data(), got.data(), n * 4);
    std::memcpy(w.data(), want.data(), n * 4);
    expect_close(g, std::vector<double>(w.begin(), w.end()), 1e-4, name);
  }
}

TEST(GlmRun, StopIdsAddTheEndOfTurnKeysOnce) {
  fixture::TempDir dir;
  GgufFile f = open(dir, test::glm_options(), "m.gguf");
  const std::vector<std::uint32_t> tokenizer_stops = {7, 9};
  f.metadata["tokenizer.ggml.eot_token_id"] = GgufValue::i32(9);   // already listed
  f.metadata["tokenizer.ggml.eom_token_id"] = GgufValue::u32(11);
  EXPECT_EQ(glm_stop_ids(f, tokenizer_stops), (std::vector<std::uint32_t>{7, 9, 11}));
  f.metadata["tokenizer.ggml.eot_token_id"] = GgufValue::i32(-3);  // ignored
  f.metadata["tokenizer.ggml.eom_token_id"] = GgufValue::str("12");  // ignored
  EXPECT_EQ(glm_stop_ids(f, tokenizer_stops), tokenizer_stops);
}

TEST(GlmRun, ForcedIdsSkipUnparsablePieces) {
  std::string_view rest = "5, +7,x,,9";
  std::vector<std::uint32_t> got;
  while (auto id = split_next_piece(rest)) got.push_back(*id);
  EXPECT_EQ(got, (std::vector<std::uint32_t>{5, 7, 9}));
}

}  // namespace
}  // namespace torvex
