// The zodudozu4 forward against the NumPy oracle (tests/reference/gigachat4.py):
// logits at every position of tiny models with MLA layers (with and without
// the sparse indexer, far enough past its budget for selection), a gated
// delta-net layer, dense and routed feed-forward blocks, YaRN, a soft-cap
// and Q8_0 weights; the chunked prompt against the step path; the
// prediction block's catch-up; the split-head rotation and the indexer score.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/built_paths.hpp"
#include "families/gigachat4/forward.hpp"
#include "families/gigachat4/gigachat4_model.hpp"
#include "families/gigachat4/gigachat4.hpp"
#include "families/gigachat4/step_parts.hpp"
#include "family_ops/attention_f16.hpp"
#include "family_ops/switches.hpp"
#include "family_ops/top_k.hpp"
#include "base/half.hpp"
#include "family_ops/lanes.hpp"
#include "base/pool.hpp"
#include "family_ops/expert_split.hpp"
#include "family_ops/experts_ffn.hpp"
#include "family_ops/routing.hpp"
#include "mat/products.hpp"
#include "base/run_env.hpp"
#include "gguf/model_file.hpp"
#include "reference/reference_run.hpp"
#include "support/child_process.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

struct Loaded {
  fixture::TempDir dir;
  std::string path;
  GgufFile file;
  Gigachat4Model model;
};

std::unique_ptr<Loaded> load_tiny(const fixture::FamilyModelOptions& o, bool mtp = false) {
  auto l = std::make_unique<Loaded>();
  l->path = fixture::write_family_model(l->dir, o, "giga.gguf");
  auto file = open_model_gguf(l->path);
  EXPECT_TRUE(file) << file.error().full();
  l->file = std::move(*file);
  auto model = gigachat4_load_model(l->file, {.mtp = mtp});
  EXPECT_TRUE(model) << model.error().full();
  l->model = std::move(*model);
  return l;
}

std::vector<std::uint32_t> random_tokens(std::size_t n, std::uint32_t seed, std::uint32_t vocab) {
  std::mt19937 rng(seed);
  std::vector<std::uint32_t> ids(n);
  for (auto& t : ids) t = rng() % vocab;
  return ids;
}

// The oracle's logits of every position, decoded one token at a time.
std::vector<std::vector<double>> oracle_logits(const Loaded& l, const std::vector<std::uint32_t>& ids,
                                               const std::string& extra = "") {
  const std::string out = l.dir.file("oracle.f64");
  const std::string cmd = fmt::format("{} {}/tests/reference/gigachat4.py '{}' --tokens {} --out '{}'{}",
                                      fixture::kReferencePython, torvex::test::built(TORVEX_SOURCE_DIR), l.path, fixture::join_ids(ids),
                                      out, extra);
  EXPECT_EQ(test::run_command(cmd).status, 0) << cmd;
  const std::vector<std::uint8_t> raw = fixture::read_bytes(out);
  std::vector<double> flat(raw.size() / 8);
  std::memcpy(flat.data(), raw.data(), flat.size() * 8);
  const std::size_t width = flat.size() / ids.size();
  std::vector<std::vector<double>> rows(ids.size());
  for (std::size_t t = 0; t < ids.size(); ++t) rows[t].assign(flat.begin() + t * width, flat.begin() + (t + 1) * width);
  return rows;
}

// Relative to the largest logit of the row.
void expect_close(std::span<const float> got, std::span<const double> want, const std::string& where,
                  double tolerance) {
  ASSERT_EQ(got.size(), want.size()) << where;
  double scale = 0;
  for (double v : want) scale = std::max(scale, std::fabs(v));
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want[i], tolerance * std::max(scale, 1e-3)) << where << " logit " << i;
}

// The engine's logits of every position, one step per token.
std::vector<std::vector<float>> step_logits(Gigachat4Model& m, const std::vector<std::uint32_t>& ids) {
  gigachat4_reset_state(m);
  std::vector<std::vector<float>> rows;
  for (std::uint32_t t : ids) rows.push_back(gigachat4_forward_step(m, std::span(&t, 1), true));
  return rows;
}

struct Variant {
  const char* name;
  test::Gigachat4Shape shape;
  QuantType type = QuantType::F32;
  double tolerance = 1e-4;
  bool l2 = false;  // the tolerance bounds the row's relative L2 distance instead
};

std::vector<Variant> variants() {
  std::vector<Variant> v;
  v.push_back({"mla with indexer, delta-net, experts", {}});
  test::Gigachat4Shape yarn;
  yarn.yarn = true;
  yarn.softcap = 3.0f;
  v.push_back({"yarn and soft-cap", yarn});
  test::Gigachat4Shape deep;
  deep.recurrent = {1, 0, 1, 0};
  deep.indexer = {false, true, false, true};
  deep.dense = 0;
  deep.H = 6;  // two head groups per token: four and two
  deep.top_k = 3;
  deep.clamp_exp = {0.4f, 0.0f, 7.0f, 0.5f};
  deep.clamp_shexp = {0.4f, 0.3f, 0.0f, 0.5f};
  v.push_back({"recurrent first, six heads", deep});
  v.push_back({"f16 weights", deep, QuantType::F16, 1e-4});
  // The products round their inputs to 8-bit blocks for Q8_0 weights (about
  // half a percent a product, compounded over the layers' chains of
  // products and gates); the oracle keeps them exact. Without experts and
  // the indexer no selection can flip on that rounding. The F16 variant
  // holds the encoded weights' own reading to 1e-4.
  test::Gigachat4Shape smooth;
  smooth.dense = 3;
  smooth.indexer = {false, false, false};
  v.push_back({"q8_0 weights", smooth, QuantType::Q8_0, 0.2, true});
  return v;
}

TEST(Gigachat4Forward, LogitsAtEveryPositionMatchTheOracle) {
  if (!fixture::reference_available()) GTEST_SKIP() << "no python3-numpy";
  for (const Variant& v : variants()) {
    fixture::FamilyModelOptions o = test::gigachat4_options(v.shape);
    o.matrix_type = v.type;
    auto l = load_tiny(o);
    const auto vocab = static_cast<std::uint32_t>(l->model.hparams.n_vocab);
    // Twelve positions: the indexer's budget of 4 is passed from position 4 on.
    const std::vector<std::uint32_t> ids = random_tokens(12, 7, vocab);
    const auto want = oracle_logits(*l, ids);
    const auto got = step_logits(l->model, ids);
    for (std::size_t t = 0; t < ids.size(); ++t) {
      if (!v.l2) {
        expect_close(got[t], want[t], fmt::format("{} position {}", v.name, t), v.tolerance);
        continue;
      }
      double d = 0, w = 0;
      for (std::size_t i = 0; i < want[t].size(); ++i) {
        d += (got[t][i] - want[t][i]) * (got[t][i] - want[t][i]);
        w += want[t][i] * want[t][i];
      }
      EXPECT_LE(std::sqrt(d / w), v.tolerance) << v.name << " position " << t;
    }
  }
}

TEST(Gigachat4Forward, ChunksGiveTheStepPathsLogits) {
  for (const Variant& v : variants()) {
    if (v.type != QuantType::F32) continue;
    auto l = load_tiny(test::gigachat4_options(v.shape));
    const std::vector<std::uint32_t> ids = random_tokens(11, 3, static_cast<std::uint32_t>(l->model.hparams.n_vocab));
    const auto steps = step_logits(l->model, ids);
    for (const char* chunk : std::initializer_list<const char*>{"1", "2", "3", nullptr}) {
      if (chunk) set_run_switch("TORVEX_DS_CHUNK", std::string(chunk));
      // Prompts ending at every position after the first few, so every chunk
      // boundary and the batched expert path are crossed.
      for (std::size_t len : {std::size_t{2}, std::size_t{6}, ids.size()}) {
        gigachat4_reset_state(l->model);
        const std::vector<float> logits = gigachat4_forward(l->model, std::span(ids).first(len));
        const std::vector<double> want(steps[len - 1].begin(), steps[len - 1].end());
        expect_close(logits, want, fmt::format("{} chunk {} length {}", v.name, chunk ? chunk : "default", len), 1e-5);
        EXPECT_EQ(l->model.tokens.size(), len);
      }
      set_run_switch("TORVEX_DS_CHUNK", std::nullopt);
    }
  }
}

// A chunk's attention copies, gates and key gathers run on the pool: the same
// bits at every thread count, with six heads (head groups of four and two),
// an indexer budget of 3 passed early in the run (tokens with gathered keys
// and tokens that read the whole window in one chunk) and chunks of 4.
TEST(Gigachat4Forward, ChunksGiveTheSameBitsAtEveryThreadCount) {
  test::Gigachat4Shape s;
  s.recurrent = {1, 0, 1, 0};
  s.indexer = {false, true, false, true};
  s.dense = 0;
  s.H = 6;
  s.top_k = 3;
  s.clamp_exp = {0.4f, 0.0f, 7.0f, 0.5f};
  s.clamp_shexp = {0.4f, 0.3f, 0.0f, 0.5f};
  set_run_switch("TORVEX_DS_CHUNK", std::string("4"));
  std::vector<float> first;
  for (const std::size_t threads : {1u, 2u, 3u, 5u, 8u}) {
    SCOPED_TRACE(threads);
    set_pool_threads(threads);
    auto l = load_tiny(test::gigachat4_options(s));
    const std::vector<std::uint32_t> ids = random_tokens(15, 4, static_cast<std::uint32_t>(l->model.hparams.n_vocab));
    const std::vector<float> logits = gigachat4_forward(l->model, ids);
    if (first.empty()) {
      first = logits;
      continue;
    }
    ASSERT_EQ(logits.size(), first.size());
    EXPECT_EQ(std::memcmp(logits.data(), first.data(), logits.size() * sizeof(float)), 0);
  }
  set_pool_threads(0);
  set_run_switch("TORVEX_DS_CHUNK", std::nullopt);
}

// A decode token's router rows (blocks of 8 or 32 over the pool), its
// attention and every other product give the same bits at every thread
// count: one thread takes the router on the caller and the head-major
// passes, more the router's blocks on the pool and the per-head items.
// Latents of 32 and 64 (whole blocks of 32 values), heads in groups of one
// to three, routers of 16 rows (blocks of 8) and 64 rows (blocks of 32),
// F32 and Q8_0 weights, an indexer budget passed early so both selected and
// whole-window tokens decode.
TEST(Gigachat4Forward, DecodeStepsGiveTheSameBitsAtEveryThreadCount) {
  struct Case {
    const char* name;
    test::Gigachat4Shape shape;
    QuantType type = QuantType::F32;
  };
  test::Gigachat4Shape narrow;
  narrow.recurrent = {0, 1, 0};
  narrow.indexer = {true, false, false};
  narrow.H = 6;
  narrow.Rkv = 32;
  narrow.top_k = 3;
  narrow.experts = 16;
  test::Gigachat4Shape wide = narrow;
  wide.H = 5;
  wide.Rkv = 64;
  wide.Dq = 40;
  wide.experts = 64;
  wide.used = 4;
  const std::vector<Case> cases{{"latent 32, router of 16", narrow},
                                {"latent 64, router of 64", wide},
                                {"latent 64, router of 64, q8_0", wide, QuantType::Q8_0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::FamilyModelOptions o = test::gigachat4_options(c.shape);
    o.matrix_type = c.type;
    std::vector<std::vector<float>> first;
    for (const std::size_t threads : {1u, 2u, 3u, 8u}) {
      SCOPED_TRACE(threads);
      set_pool_threads(threads);
      auto l = load_tiny(o);
      const std::vector<std::uint32_t> ids = random_tokens(12, 5, static_cast<std::uint32_t>(l->model.hparams.n_vocab));
      std::vector<std::vector<float>> logits{gigachat4_forward(l->model, std::span(ids).first(4))};
      for (std::size_t t = 4; t < ids.size(); ++t)
        logits.push_back(gigachat4_forward_step(l->model, std::span(ids).subspan(t, 1), true));
      if (first.empty()) {
        first = logits;
        continue;
      }
      for (std::size_t t = 0; t < logits.size(); ++t) {
        ASSERT_EQ(logits[t].size(), first[t].size());
        EXPECT_EQ(std::memcmp(logits[t].data(), first[t].data(), logits[t].size() * sizeof(float)), 0) << "step " << t;
      }
    }
  }
  set_pool_threads(0);
}

// A host decode token runs its layers as one region of phases: the logits
// of every step and the caches and recurrent states after them are, bit for
// bit, those of the general passes, at 1, 3 and 8 threads, before and past
// the indexer's selection onset and across its blocks of 32 keys, for an
// indexer layer first and a recurrent layer first, dense and routed blocks,
// latent rows of a part block, of whole blocks and of both.
TEST(Gigachat4Forward, RegionStepGivesThePassesBits) {
  test::Gigachat4Shape first;
  first.E = 512;
  first.F = 512;
  first.F_shared = 512;
  test::Gigachat4Shape recurrent = first;
  recurrent.recurrent = {1, 0, 1, 0};
  recurrent.indexer = {false, true, false, true};
  recurrent.H = 6;
  recurrent.top_k = 3;
  recurrent.dense = 0;
  recurrent.clamp_exp = {0.4f, 0.0f, 7.0f, 0.5f};
  recurrent.clamp_shexp = {0.4f, 0.3f, 0.0f, 0.5f};
  // Latent rows of whole 32-value blocks (the heads' weighted rows in
  // vectors, their value products in lanes), and of a part block past them.
  test::Gigachat4Shape wide = first;
  wide.H = 4;
  wide.Rkv = 96;
  wide.P = 32;
  wide.Dq = 64;
  wide.Di = 32;
  test::Gigachat4Shape ragged = recurrent;
  ragged.Rkv = 80;
  ragged.P = 16;
  ragged.Dq = 48;
  const std::vector<std::pair<const char*, test::Gigachat4Shape>> shapes{{"indexer layer first", first},
                                                                         {"recurrent layer first", recurrent},
                                                                         {"latent of whole blocks", wide},
                                                                         {"latent past whole blocks", ragged}};
  for (const auto& [name, shape] : shapes) {
    SCOPED_TRACE(name);
    fixture::FamilyModelOptions o = test::gigachat4_options(shape);
    o.matrix_type = QuantType::Q8_0;
    // Small norm weights keep the latent rows small and the attention's
    // weights spread over many keys, where every term's rounding shows.
    if (shape.Rkv >= 32) o.norm_value = 0.05f;
    for (const std::size_t threads : {1u, 3u, 8u}) {
      SCOPED_TRACE(threads);
      set_pool_threads(threads);
      auto region = load_tiny(o), passes = load_tiny(o);
      Gigachat4Model &a = region->model, &b = passes->model;
      const std::vector<std::uint32_t> ids = random_tokens(41, 11, static_cast<std::uint32_t>(a.hparams.n_vocab));
      const std::span<const std::uint32_t> all(ids);
      const std::vector<float> la = gigachat4_forward(a, all.first(2)), lb = gigachat4_forward(b, all.first(2));
      ASSERT_EQ(std::memcmp(la.data(), lb.data(), la.size() * 4), 0);
      for (std::size_t t = 2; t < ids.size(); ++t) {
        a.tokens.push_back(ids[t]);
        a.switches = read_family_switches("TORVEX_DS");
        ASSERT_TRUE(gigachat4_region_fits(a)) << "step " << t;
        a.tokens.pop_back();
        const std::vector<float> ga = gigachat4_forward_step(a, all.subspan(t, 1), true);
        const std::vector<float> gb = gigachat4_forward_step_passes(b, all.subspan(t, 1), true);
        ASSERT_EQ(ga.size(), gb.size());
        ASSERT_EQ(std::memcmp(ga.data(), gb.data(), ga.size() * 4), 0) << "step " << t;
      }
      for (std::size_t l = 0; l < a.hparams.n_layers; ++l) {
        const Gigachat4LayerState &x = a.states[l], &y = b.states[l];
        EXPECT_EQ(x.latent_cache, y.latent_cache) << "layer " << l;
        EXPECT_EQ(x.indexer_keys.size(), y.indexer_keys.size()) << "layer " << l;
        EXPECT_EQ(std::memcmp(x.indexer_keys.data(), y.indexer_keys.data(), x.indexer_keys.size() * 4), 0);
        EXPECT_EQ(std::memcmp(x.ssm_state.data(), y.ssm_state.data(), x.ssm_state.size() * 4), 0) << "layer " << l;
        EXPECT_EQ(std::memcmp(x.conv_window.data(), y.conv_window.data(), x.conv_window.size() * 4), 0);
      }
    }
  }
  set_pool_threads(0);
}

// The model's scratch keeps its buffers (and their stale values) from one run
// to the next: a long prompt, a short one and the long one again on one
// model give, bit for bit, what fresh models give, whichever road (head-major
// chunks, per-head tokens) last left its values there.
TEST(Gigachat4Forward, ScratchLeftByEarlierRunsKeepsTheBits) {
  test::Gigachat4Shape s;
  s.recurrent = {1, 0, 1, 0};
  s.indexer = {false, true, false, true};
  s.dense = 0;
  s.H = 6;
  s.top_k = 3;
  set_pool_threads(3);
  const auto fresh = [&](std::span<const std::uint32_t> ids) {
    auto l = load_tiny(test::gigachat4_options(s));
    return gigachat4_forward(l->model, ids);
  };
  auto l = load_tiny(test::gigachat4_options(s));
  const std::vector<std::uint32_t> ids = random_tokens(17, 9, static_cast<std::uint32_t>(l->model.hparams.n_vocab));
  const std::span<const std::uint32_t> all(ids), head = all.first(3);
  const std::vector<float> want_all = fresh(all), want_head = fresh(head);
  const auto same = [](const std::vector<float>& got, const std::vector<float>& want) {
    return got.size() == want.size() && std::memcmp(got.data(), want.data(), got.size() * sizeof(float)) == 0;
  };
  EXPECT_TRUE(same(gigachat4_forward(l->model, all), want_all));
  gigachat4_reset_state(l->model);
  EXPECT_TRUE(same(gigachat4_forward(l->model, head), want_head));
  gigachat4_reset_state(l->model);
  EXPECT_TRUE(same(gigachat4_forward(l->model, all), want_all));
  set_pool_threads(0);
}

// On the CPU alone a decode token's routed experts and the shared expert's
// down product share their passes: the dumped routed sum and shared output
// are, bit for bit, those of cpu_experts_ffn over the routed experts and the
// shared expert's own products, for widths on the fast road and the layers'
// clamps.
TEST(Gigachat4Forward, HostExpertsAndSharedDownKeepTheSeparateBits) {
  test::Gigachat4Shape s;
  s.E = 512;
  s.F = 512;
  s.F_shared = 512;
  fixture::FamilyModelOptions o = test::gigachat4_options(s);
  o.matrix_type = QuantType::Q8_0;
  auto l = load_tiny(o);
  Gigachat4Model& m = l->model;
  const Gigachat4Hparams& h = m.hparams;
  fixture::TempDir out;
  const auto record = [&](const std::string& name) {
    const std::vector<std::uint8_t> raw = fixture::read_bytes(out.file(name));
    std::vector<float> v(raw.size() / 4);
    std::memcpy(v.data(), raw.data(), v.size() * 4);
    return v;
  };
  const std::size_t E = h.n_embd, X = h.n_expert;
  std::size_t checked = 0;
  gigachat4_reset_state(m);
  for (const std::uint32_t id : {5u, 6u, 7u}) {
    set_run_switch("TORVEX_DS_DUMP", out.path());
    gigachat4_forward_step(m, std::span(&id, 1), false);
    set_run_switch("TORVEX_DS_DUMP", std::nullopt);
    for (std::size_t layer = 0; layer < h.n_layers; ++layer) {
      const auto* f = std::get_if<Gigachat4Moe>(&m.layers[layer].ffn);
      if (f == nullptr) continue;
      const std::vector<float> x = record(fmt::format("ffn_norm-{}.f32", layer));
      const std::vector<float> logits = record(fmt::format("ffn_moe_logits-{}.f32", layer));
      const std::vector<float> routed = record(fmt::format("ffn_moe_out-{}.f32", layer));
      const std::vector<float> shared = record(fmt::format("ffn_shared-{}.f32", layer));
      ASSERT_EQ(x.size(), E);
      ASSERT_EQ(logits.size(), X);
      ASSERT_EQ(routed.size(), E);
      ASSERT_EQ(shared.size(), E);
      const float L_exp = layer < h.swiglu_clamp_exp.size() ? h.swiglu_clamp_exp[layer] : 0.0f;
      const float L_sh = layer < h.swiglu_clamp_shexp.size() ? h.swiglu_clamp_shexp[layer] : 0.0f;
      std::vector<ExpertRoute> list;
      for (const RoutedExpert& r : glm_route_experts(logits, f->exp_probs_b, h.n_expert_used, h.expert_weights_norm,
                                                     h.expert_weights_scale))
        list.push_back({expert_host_view(f->ffn_gate_exps, r.expert, X), expert_host_view(f->ffn_up_exps, r.expert, X),
                        expert_host_view(f->ffn_down_exps, r.expert, X), r.weight});
      const std::vector<float> host = cpu_experts_ffn(list, x, L_exp, E);
      std::vector<float> want(E);
      for (std::size_t i = 0; i < E; ++i) want[i] = 0.0f + host[i];
      EXPECT_EQ(std::memcmp(routed.data(), want.data(), E * 4), 0) << "routed, layer " << layer << " token " << id;
      const std::vector<Mat> gate_up = {f->ffn_gate_shexp, f->ffn_up_shexp};
      const std::vector<float> gu = mat_vec_multi(gate_up, x, 0);
      const std::size_t Fs = f->ffn_gate_shexp.rows;
      std::vector<float> a(Fs), d(E, 0.0f);
      for (std::size_t i = 0; i < Fs; ++i) a[i] = swiglu_clamped(gu[i], gu[Fs + i], L_sh);
      mat_vec(f->ffn_down_shexp, a, d);
      EXPECT_EQ(std::memcmp(shared.data(), d.data(), E * 4), 0) << "shared, layer " << layer << " token " << id;
      ++checked;
    }
  }
  EXPECT_GT(checked, 0u);
}

// A run of tokens through a recurrent layer gives, bit for bit, the outputs
// and the convolution window and state of the same tokens one at a time
// (runs shorter and longer than the window, each starting from a state the
// run before left).
TEST(Gigachat4Forward, RecurrentRunsMatchSingleTokensBitForBit) {
  auto l = load_tiny(test::gigachat4_options());
  Gigachat4Model& m = l->model;
  std::uint64_t layer = m.layers.size();
  for (std::uint64_t i = 0; i < m.layers.size() && layer == m.layers.size(); ++i)
    if (std::holds_alternative<Gigachat4DeltaNet>(m.layers[i].mixer)) layer = i;
  ASSERT_LT(layer, m.layers.size());
  const std::uint64_t E = m.hparams.n_embd;
  std::mt19937 rng(7);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  for (std::uint64_t n : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{7}}) {
    SCOPED_TRACE(testing::Message() << "run of " << n);
    std::vector<float> rows(n * E);
    for (float& v : rows) v = dist(rng);
    Gigachat4LayerState& st = m.states[layer];
    // The state before: what three earlier tokens left.
    gigachat4_reset_state(m);
    std::vector<float> warm(3 * E);
    for (float& v : warm) v = dist(rng);
    gigachat4_deltanet(m, layer, warm, 3);
    const Gigachat4LayerState before = st;
    const std::vector<float> run = gigachat4_deltanet(m, layer, rows, n);
    const Gigachat4LayerState after_run = st;
    st = before;
    std::vector<float> single;
    for (std::uint64_t t = 0; t < n; ++t) {
      const std::vector<float> y = gigachat4_deltanet(m, layer, std::span<const float>(rows).subspan(t * E, E), 1);
      single.insert(single.end(), y.begin(), y.end());
    }
    ASSERT_EQ(run.size(), single.size());
    EXPECT_EQ(std::memcmp(run.data(), single.data(), run.size() * sizeof(float)), 0);
    ASSERT_EQ(after_run.conv_window.size(), st.conv_window.size());
    EXPECT_EQ(std::memcmp(after_run.conv_window.data(), st.conv_window.data(), st.conv_window.size() * sizeof(float)), 0);
    ASSERT_EQ(after_run.ssm_state.size(), st.ssm_state.size());
    EXPECT_EQ(std::memcmp(after_run.ssm_state.data(), st.ssm_state.data(), st.ssm_state.size() * sizeof(float)), 0);
  }
}

TEST(Gigachat4Forward, PredictionBlockCatchesUpWithoutChangingTheLogits) {
  if (!fixture::reference_available()) GTEST_SKIP() << "no python3-numpy";
  auto l = load_tiny(test::gigachat4_options(), true);
  ASSERT_TRUE(l->model.mtp);
  const std::vector<std::uint32_t> ids = random_tokens(5, 11, static_cast<std::uint32_t>(l->model.hparams.n_vocab));
  gigachat4_reset_state(l->model);
  const std::vector<float> logits = gigachat4_forward(l->model, ids);
  // A run of four, then the last token: four pairs fed, two states pending.
  EXPECT_EQ(l->model.mtp->base_pos, 4u);
  EXPECT_EQ(l->model.mtp->hidden_history.size(), 2u);
  EXPECT_EQ(l->model.states[3].latent_cache.size(), 4u * (16 + 8));
  const auto want = oracle_logits(*l, ids);
  expect_close(logits, want.back(), "main logits with the block loaded", 1e-4);
}

// With a dump folder every prompt token runs alone, so every token passes
// the single-token dump points; each file holds the last token's values.
TEST(Gigachat4Forward, DumpFolderGetsEveryDumpPoint) {
  auto l = load_tiny(test::gigachat4_options());
  fixture::TempDir out;
  set_run_switch("TORVEX_DS_DUMP", out.path());
  gigachat4_reset_state(l->model);
  const std::vector<std::uint32_t> ids{5, 6, 7};
  gigachat4_forward(l->model, ids);
  set_run_switch("TORVEX_DS_DUMP", std::nullopt);
  const auto size_of = [&](const std::string& name) { return fixture::read_bytes(out.file(name)).size(); };
  EXPECT_EQ(size_of("attn_norm-0.f32"), 32u * 4);
  EXPECT_EQ(size_of("q-0.f32"), 2u * 24 * 4);
  EXPECT_EQ(size_of("Qcur-2.f32"), 2u * 24 * 4);
  EXPECT_EQ(size_of("attn_pregate-0.f32"), 2u * 16 * 4);
  EXPECT_EQ(size_of("ffn_moe_logits-1.f32"), 4u * 4);
  EXPECT_EQ(size_of("ffn_shared-2.f32"), 32u * 4);
  EXPECT_EQ(size_of("l_out-2.f32"), 32u * 4);
  EXPECT_EQ(size_of("result_output.f32"), l->model.hparams.n_vocab * 4);
  // The recurrent layer has no attention dumps.
  EXPECT_FALSE(std::filesystem::exists(out.file("q-1.f32")));
}

TEST(Gigachat4Kernels, SplitRotationAndIndexerScore) {
  RopeYarn r;
  r.n_rot = 4;
  r.freq_base = 10000.0f;
  std::vector<float> head{1, 2, 3, 4, 5};
  gigachat4_rope_split(r, head, 3);
  // Pair 0 = (0, 2) at angle 3, pair 1 = (1, 3) at angle 3 * 10000^-0.5.
  const float a0 = 3.0f, a1 = 3.0f * std::pow(10000.0f, -0.5f);
  EXPECT_NEAR(head[0], 1 * std::cos(a0) - 3 * std::sin(a0), 1e-6);
  EXPECT_NEAR(head[2], 1 * std::sin(a0) + 3 * std::cos(a0), 1e-6);
  EXPECT_NEAR(head[1], 2 * std::cos(a1) - 4 * std::sin(a1), 1e-6);
  EXPECT_EQ(head[4], 5.0f);
  r.n_rot = 1;
  std::vector<float> same{1, 2};
  gigachat4_rope_split(r, same, 9);
  EXPECT_EQ(same, (std::vector<float>{1, 2}));

  // Two heads: a negative dot product counts 0, a NaN one too.
  const std::vector<float> key{1, 1};
  EXPECT_EQ(gigachat4_indexer_score(key, std::vector<float>{1, 2, -3, -4}, std::vector<float>{0.5f, 9.0f}, 2), 1.5f);
  EXPECT_EQ(gigachat4_indexer_score(key, std::vector<float>{NAN, 0, 1, 1}, std::vector<float>{1.0f, 2.0f}, 2), 4.0f);
}

// Keys scored eight at a time give the one-key score's bits: ranges that
// start and end inside a block of eight, heads whose dot products are
// negative, zero or NaN, and more weights than query heads.
TEST(Gigachat4Kernels, IndexerScoreRangeKeepsTheOneKeyBits) {
  const std::size_t Di = 12, rows = 29;
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> keys(rows * Di), q(3 * Di);
  for (float& v : keys) v = u(rng);
  for (float& v : q) v = u(rng);
  for (std::size_t i = 0; i < Di; ++i) keys[4 * Di + i] = 0.0f;  // every dot product zero
  keys[7 * Di + 2] = NAN;                                      // NaN dot products
  const std::vector<float> w{0.75f, -0.5f, 2.0f, 9.0f};
  for (const auto& [b, e] : {std::pair<std::size_t, std::size_t>{0, 29}, {5, 21}, {3, 4}, {16, 24}}) {
    SCOPED_TRACE(fmt::format("keys [{}, {})", b, e));
    std::vector<ScoredPosition> pairs(rows, ScoredPosition{-1.0f, 99});
    gigachat4_indexer_score_range(keys, q, w, Di, b, e, pairs);
    for (std::size_t j = 0; j < rows; ++j) {
      if (j < b || j >= e) {
        EXPECT_EQ(pairs[j].position, 99u) << j;
        continue;
      }
      const float want = gigachat4_indexer_score(std::span<const float>(keys).subspan(j * Di, Di), q, w, Di);
      EXPECT_EQ(std::bit_cast<std::uint32_t>(pairs[j].score), std::bit_cast<std::uint32_t>(want)) << j;
      EXPECT_EQ(pairs[j].position, j);
    }
  }
}

// Columns of the heads' weighted latent rows against the whole-row sums of
// the attention kernels, bit for bit: column ranges of whole 32-value
// blocks, of a part block and of both, one to seven heads (groups of one,
// two and three), rows of whole blocks and rows of a part block (the
// kernels' one-value road), consecutive rows and rows picked by position
// (repeated, out of order).
TEST(Gigachat4Kernels, WeightedColumnsKeepTheWholeRowsBits) {
  struct Case {
    std::size_t heads, n, d, c0, c1;
    bool listed;
  };
  const std::vector<Case> cases{{1, 37, 128, 0, 96, false},  {2, 37, 128, 32, 64, true}, {3, 5, 128, 64, 96, false},
                                {4, 19, 96, 64, 80, true},   {5, 19, 96, 0, 80, false},  {7, 11, 96, 32, 96, true},
                                {2, 9, 24, 0, 16, false},    {3, 9, 24, 5, 16, true},    {6, 1, 128, 0, 128, false},
                                {3, 23, 128, 8, 61, true}};
  std::mt19937 rng(21);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f), pu(0.0f, 0.3f);
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} heads, {} keys, rows of {}, columns [{}, {}){}", c.heads, c.n, c.d, c.c0, c.c1,
                             c.listed ? ", listed" : ""));
    const std::size_t rows = c.n + 4;
    std::vector<std::uint16_t> cache(rows * c.d);
    for (std::uint16_t& v : cache) v = f32_to_f16(u(rng));
    std::vector<float> probs(c.heads * c.n);
    for (float& p : probs) p = pu(rng);
    std::vector<std::uint32_t> at;
    if (c.listed)
      for (std::size_t k = 0; k < c.n; ++k) at.push_back(static_cast<std::uint32_t>((k * 7 + 3) % rows));
    if (c.listed && c.n > 2) at[2] = at[0];
    std::vector<float> want(c.heads * c.d, 0.0f);
    if (c.listed)
      attn_values_f16_at(want, probs, cache, c.d, at);
    else
      attn_values_f16(want, probs, std::span<const std::uint16_t>(cache).first(c.n * c.d), c.n);
    const std::size_t stride = c.d + 3;
    std::vector<float> got(c.heads * stride, -7.0f);
    gigachat4_weighted_columns(got, stride, probs, c.heads, cache, c.d, at, c.n, c.c0, c.c1);
    for (std::size_t h = 0; h < c.heads; ++h)
      for (std::size_t col = 0; col < stride; ++col) {
        const float g = got[h * stride + col];
        if (col < c.c0 || col >= c.c1) {
          EXPECT_EQ(g, -7.0f) << "head " << h << " column " << col;
          continue;
        }
        EXPECT_EQ(std::bit_cast<std::uint32_t>(g), std::bit_cast<std::uint32_t>(want[h * c.d + col]))
            << "head " << h << " column " << col;
      }
  }
}

// The sorted best keys against the general selection then a sort: scores
// with ties, both zeros, infinities and NaNs of both signs, lists in and out
// of position order, k of one, of the list's length and past it.
TEST(Gigachat4Kernels, SortedTopKKeepsTheSelectionsSet) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const float qnan = std::numeric_limits<float>::quiet_NaN();
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> level(-4, 4);
  for (const std::size_t len : {1u, 7u, 300u, 700u}) {
    std::vector<ScoredPosition> pairs(len);
    for (std::size_t j = 0; j < len; ++j) pairs[j] = {0.25f * static_cast<float>(level(rng)), static_cast<std::uint32_t>(j)};
    if (len > 6) {
      pairs[1].score = -0.0f;
      pairs[2].score = 0.0f;
      pairs[3].score = kInf;
      pairs[4].score = -kInf;
      pairs[5].score = qnan;
      pairs[6].score = -qnan;
    }
    for (const bool shuffled : {false, true}) {
      std::vector<ScoredPosition> list = pairs;
      if (shuffled) std::shuffle(list.begin(), list.end(), rng);
      for (const std::size_t k : {std::size_t{1}, std::size_t{3}, std::size_t{256}, len, len + 5}) {
        SCOPED_TRACE(fmt::format("{} pairs{}, k {}", len, shuffled ? " shuffled" : "", k));
        std::vector<std::uint32_t> want = select_top_k(list, k);
        std::sort(want.begin(), want.end());
        EXPECT_EQ(gigachat4_top_k_sorted(list, k), want);
      }
    }
  }
}

// The activations eight values at a time against their one-value formulas,
// bit for bit: lengths with and without a tail, values past the vector
// exponential's range, NaNs and infinities, both gate factors.
TEST(Gigachat4Kernels, LaneActivationsKeepTheOneValueBits) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> wide(-30.0f, 30.0f);
  std::vector<float> x(203), g(203);
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = wide(rng);
    g[i] = wide(rng);
  }
  const float specials[] = {NAN, kInf, -kInf, 0.0f, -0.0f, 86.99f, -87.0f, 90.0f, -100.0f, 1e-39f};
  for (std::size_t i = 0; i < std::size(specials); ++i) {
    x[3 + 9 * i] = specials[i];
    g[100 + 9 * i] = specials[i];
  }
  const auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
  for (const std::size_t n : {std::size_t{7}, std::size_t{8}, std::size_t{203}}) {
    for (const float f : {1.0f, 2.0f}) {
      SCOPED_TRACE(fmt::format("{} values, factor {}", n, f));
      std::vector<float> y(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n));
      scale_by_sigmoid(y, g.data(), f);
      for (std::size_t i = 0; i < n; ++i)
        ASSERT_EQ(bits(y[i]), bits(x[i] * (f * (1.0f / (1.0f + std::exp(-g[i])))))) << i;
    }
    SCOPED_TRACE(fmt::format("SiLU of {} values", n));
    std::vector<float> y(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n));
    silu_in_place(y);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(bits(y[i]), bits(x[i] / (1.0f + std::exp(-x[i])))) << i;
  }
}

// The embedding tables (the model's and the prediction block's) are plain
// matrices: a ".scale" companion in the file changes nothing.
TEST(Gigachat4Load, PlainMatricesIgnoreScaleCompanions) {
  fixture::FamilyModelOptions o = test::gigachat4_options();
  const std::vector<std::uint32_t> ids{5, 6, 7, 8};
  auto plain = load_tiny(o);
  const std::vector<float> want = gigachat4_forward(plain->model, ids);
  const std::uint64_t n_layers = plain->model.hparams.n_layers;
  o.tensors.push_back({"token_embd.scale", {1}, true, {3.0f}});
  o.tensors.push_back({fmt::format("blk.{}.nextn.embed_tokens.scale", n_layers), {1}, true, {3.0f}});
  auto scaled = load_tiny(o, true);
  ASSERT_TRUE(scaled->file.tensors.contains("token_embd.scale"));
  ASSERT_TRUE(scaled->model.mtp);
  EXPECT_EQ(scaled->model.mtp->embed_tokens.scale, 1.0f);
  EXPECT_EQ(gigachat4_forward(scaled->model, ids), want);
}

}  // namespace
}  // namespace torvex
