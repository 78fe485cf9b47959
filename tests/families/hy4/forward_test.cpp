// The hy_v4_flash forward against the NumPy oracle (tests/reference/hy4.py):
// logits at every position of a tiny model with engram blocks, dense and
// expert blocks, sliding and full latent attention, the indexer below and
// above its selection budget; the batched prompt chunks (1, 2, 3 and the
// default) against the decode steps, crossing the budget inside a chunk; the
// pieces with edges of their own (router ties and NaN, the key rows, the
// sink, the engram's skipped tokens).
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/expf.hpp"
#include "base/pool.hpp"
#include "support/built_paths.hpp"
#include "base/run_env.hpp"
#include "families/hy4/forward.hpp"
#include "families/hy4/hy4_model.hpp"
#include "families/hy4/step_sums.hpp"
#include "gguf/model_file.hpp"
#include "mat/context.hpp"
#include "mat/device_fixture.hpp"
#include "mat/products.hpp"
#include "quant/quant_type.hpp"
#include "support/gguf_fixture.hpp"
#include "weights/dot.hpp"

namespace torvex {
namespace {

bool numpy_available() { return std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0; }

std::vector<double> read_f64(const std::string& path) {
  const std::vector<std::uint8_t> raw = fixture::read_bytes(path);
  std::vector<double> v(raw.size() / 8);
  std::memcpy(v.data(), raw.data(), v.size() * 8);
  return v;
}

std::string join(const std::vector<std::uint32_t>& ids) {
  std::string s;
  for (std::uint32_t x : ids) s += (s.empty() ? "" : ",") + std::to_string(x);
  return s;
}

// The oracle's logits of every position.
std::vector<std::vector<double>> oracle(const fixture::TempDir& dir, const std::string& model,
                                        const std::vector<std::uint32_t>& ids, const std::string& extra = "") {
  const std::string out = dir.file("oracle.f64");
  const std::string cmd = fmt::format("/usr/bin/python3 {}/tests/reference/hy4.py '{}' --tokens {} --out '{}' {}",
                                      torvex::test::built(TORVEX_SOURCE_DIR), model, join(ids), out, extra);
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const std::vector<double> flat = read_f64(out);
  const std::size_t width = flat.size() / ids.size();
  std::vector<std::vector<double>> rows(ids.size());
  for (std::size_t t = 0; t < ids.size(); ++t) rows[t].assign(flat.begin() + t * width, flat.begin() + (t + 1) * width);
  return rows;
}

void expect_close(std::span<const float> got, std::span<const double> want, const std::string& where, double tol) {
  ASSERT_EQ(got.size(), want.size()) << where;
  double scale = 0;
  for (double v : want) scale = std::max(scale, std::fabs(v));
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want[i], tol * std::max(1.0, scale)) << where << " logit " << i;
}

struct Loaded {
  fixture::TempDir dir;
  std::string path;
  std::optional<GgufFile> file;
  std::optional<Hy4Model> model;
};

std::unique_ptr<Loaded> load(const fixture::FamilyModelOptions& o) {
  auto l = std::make_unique<Loaded>();
  l->path = fixture::write_family_model(l->dir, o, "hy4.gguf");
  auto file = open_model_gguf(l->path);
  EXPECT_TRUE(file) << file.error().full();
  l->file.emplace(std::move(*file));
  auto model = hy4_load_model(*l->file);
  EXPECT_TRUE(model) << model.error().full();
  l->model.emplace(std::move(*model));
  return l;
}

// A prompt long enough that the indexer block (pools of 4, 2 chosen by
// score) selects from position 12 on and the window of 6 slides; tokens 10
// to 12 have no engram id.
std::vector<std::uint32_t> prompt(std::size_t n) {
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 0; i < n; ++i) ids.push_back(static_cast<std::uint32_t>((i * 37 + 5) % 250));
  ids[3] = 10;
  ids[4] = 11;
  ids[9] = 12;
  return ids;
}

struct ChunkSwitch {
  explicit ChunkSwitch(std::optional<std::string> v) { set_run_switch("TORVEX_DS_CHUNK", std::move(v)); }
  ~ChunkSwitch() { set_run_switch("TORVEX_DS_CHUNK", std::nullopt); }
};

TEST(Hy4Forward, DecodeStepsMatchTheOracleAtEveryPosition) {
  if (!numpy_available()) GTEST_SKIP() << "no python3-numpy";
  auto l = load(test::hy4_options());
  const std::vector<std::uint32_t> ids = prompt(30);
  const auto want = oracle(l->dir, l->path, ids);
  for (std::size_t t = 0; t < ids.size(); ++t) {
    const std::vector<float> got = hy4_forward_step(*l->model, ids[t], true);
    expect_close(got, want[t], fmt::format("position {}", t), 1e-4);
  }
  EXPECT_EQ(l->model->pooled_keys[1].size(), 30u / 4 * 16);
  EXPECT_EQ(l->model->pool_pending[1].size(), 30u % 4 * 2 * 16);
}

TEST(Hy4Forward, ChunksLeaveTheDecodeStepsState) {
  if (!numpy_available()) GTEST_SKIP() << "no python3-numpy";
  auto l = load(test::hy4_options());
  const std::vector<std::uint32_t> ids = prompt(30);
  const auto want = oracle(l->dir, l->path, ids);
  // The prompt's first 22 tokens through the driver, then decode steps:
  // chunks of 3 cross the indexer's budget inside a chunk.
  for (const char* chunk : {"1", "2", "3", "+5", static_cast<const char*>(nullptr)}) {
    const ChunkSwitch sw(chunk ? std::optional<std::string>(chunk) : std::nullopt);
    Hy4Model& m = *l->model;
    hy4_reset_state(m);
    const std::span<const std::uint32_t> head(ids.data(), 22);
    const std::vector<float> first = hy4_forward(m, head);
    const std::string name = chunk ? chunk : "default";
    expect_close(first, want[21], "chunk " + name + " position 21", 1e-4);
    for (std::size_t t = 22; t < ids.size(); ++t)
      expect_close(hy4_forward_step(m, ids[t], true), want[t], fmt::format("chunk {} position {}", name, t), 1e-4);
    EXPECT_EQ(m.tokens, ids);
  }
}

// The chunk's indexer selections run over the pool, each token among the
// keys pooled before it: one thread and several give the same bits, with
// the budget crossed inside the chunk.
TEST(Hy4Forward, ChunkSelectionsOverThePoolKeepTheBits) {
  auto l = load(test::hy4_options());
  const std::vector<std::uint32_t> ids = prompt(29);
  std::vector<std::vector<float>> got;
  for (const std::size_t threads : {1u, 4u}) {
    set_pool_threads(threads);
    hy4_reset_state(*l->model);
    got.push_back(hy4_forward(*l->model, ids));
  }
  set_pool_threads(0);
  ASSERT_EQ(got[0].size(), got[1].size());
  EXPECT_EQ(std::memcmp(got[0].data(), got[1].data(), got[0].size() * sizeof(float)), 0);
  EXPECT_EQ(l->model->pooled_keys[1].size(), 29u / 4 * 16);
}

// A chunk's per-token steps (norms, mixes, rotations, cache rows, routes,
// expert sums) run over the pool, each token writing only its own values:
// one thread and several give the same bits in the logits, every layer's
// cache rows and the pooled keys, over chunks that carry state across.
TEST(Hy4Forward, ChunkTokenStepsOverThePoolKeepTheBits) {
  auto l = load(test::hy4_options());
  const std::vector<std::uint32_t> ids = prompt(27);
  const ChunkSwitch sw(std::string("7"));
  struct Run {
    std::vector<float> logits;
    std::vector<std::vector<float>> rows, keys;
  };
  std::vector<Run> runs;
  for (const std::size_t threads : {1u, 3u, 8u}) {
    set_pool_threads(threads);
    hy4_reset_state(*l->model);
    Run r;
    r.logits = hy4_forward(*l->model, ids);
    r.rows = l->model->kv_rows;
    r.keys = l->model->pooled_keys;
    runs.push_back(std::move(r));
  }
  set_pool_threads(0);
  const auto same = [](const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
  };
  for (std::size_t r = 1; r < runs.size(); ++r) {
    EXPECT_TRUE(same(runs[r].logits, runs[0].logits)) << "run " << r;
    ASSERT_EQ(runs[r].rows.size(), runs[0].rows.size());
    for (std::size_t i = 0; i < runs[0].rows.size(); ++i) {
      EXPECT_TRUE(same(runs[r].rows[i], runs[0].rows[i])) << "run " << r << " layer " << i;
      EXPECT_TRUE(same(runs[r].keys[i], runs[0].keys[i])) << "run " << r << " layer " << i;
    }
  }
  EXPECT_EQ(runs[0].rows[0].size(), 27u * (16 + 8));  // a cache row for every token
}

TEST(Hy4Forward, EncodedModelsFollowTheOracle) {
  if (!numpy_available()) GTEST_SKIP() << "no python3-numpy";
  // F16 weights are products of the same values. Q8_0 products round their
  // input to 8-bit blocks, which the oracle does not; the engram's gate (a
  // square root of its score) and four blocks of streams magnify that, so
  // only the gross shape is held to.
  const std::vector<std::pair<QuantType, double>> cases = {{QuantType::F16, 1e-4}, {QuantType::Q8_0, 0.2}};
  for (const auto& [type, tol] : cases) {
    fixture::FamilyModelOptions o = test::hy4_options();
    o.matrix_type = type;
    auto l = load(o);
    const std::vector<std::uint32_t> ids = prompt(16);
    const auto want = oracle(l->dir, l->path, ids);
    for (std::size_t t = 0; t < ids.size(); ++t)
      expect_close(hy4_forward_step(*l->model, ids[t], true), want[t],
                   fmt::format("{} position {}", quant_type_name(type), t), tol);
  }
}

TEST(Hy4Pieces, RouterOrderTiesNaNAndWeights) {
  Hy4Hparams h;
  h.expert_used_count = 2;
  h.expert_weights_scale = 2.0f;
  h.expert_weights_norm = true;
  // Ranked by logistic plus bias, weighted by the logistic alone.
  std::vector<RoutedExpert> r = hy4_route_experts(std::vector<float>{0, 0, 0}, std::vector<float>{0, 0.1f, 0}, h);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].expert, 1u);
  EXPECT_EQ(r[1].expert, 0u);  // equal keys: the lower index
  EXPECT_FLOAT_EQ(r[0].weight, 1.0f);
  EXPECT_FLOAT_EQ(r[1].weight, 1.0f);
  // A NaN key ranks in the total order (above or below every number, by its
  // sign), so the numbers keep their order around it.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  r = hy4_route_experts(std::vector<float>{1, nan, 2, 3}, std::vector<float>{0, 0, 0, 0}, h);
  ASSERT_EQ(r.size(), 2u);
  const bool nan_first = r[0].expert == 1 && r[1].expert == 3;
  const bool nan_last = r[0].expert == 3 && r[1].expert == 2;
  EXPECT_TRUE(nan_first || nan_last) << r[0].expert << " " << r[1].expert;
  // Tiny probabilities divide by 2^-14; k above the expert count keeps all.
  h.expert_used_count = 5;
  r = hy4_route_experts(std::vector<float>{-30, -30}, std::vector<float>{0, 0}, h);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_NEAR(r[0].weight, 2.0f * (1.0f / (1.0f + std::exp(30.0f))) / 0.00006103515625f, 1e-6);
}

TEST(Hy4Pieces, KeyRowsAndTheSink) {
  std::vector<float> cache(14 * 2);
  for (std::size_t i = 0; i < cache.size(); ++i) cache[i] = static_cast<float>(i / 2);
  const auto positions = [](const std::vector<std::span<const float>>& rows) {
    std::vector<int> p;
    for (auto r : rows) p.push_back(static_cast<int>(r[0]));
    return p;
  };
  EXPECT_EQ(positions(hy4_attention_rows(cache, nullptr, 3, 0, 4, 2)), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(positions(hy4_attention_rows(cache, nullptr, 10, 7, 4, 2)), (std::vector<int>{7, 8, 9, 10}));
  const std::vector<std::uint64_t> one{1};
  EXPECT_EQ(positions(hy4_attention_rows(cache, &one, 9, 0, 4, 2)), (std::vector<int>{4, 5, 6, 7, 8, 9}));
  const std::vector<std::uint64_t> two{2, 0};
  EXPECT_EQ(positions(hy4_attention_rows(cache, &two, 13, 0, 4, 2)),
            (std::vector<int>{8, 9, 10, 11, 0, 1, 2, 3, 12, 13}));

  // One row and a sink of -inf: exactly the row's latent part; a huge sink:
  // nearly nothing; no rows: the output untouched.
  const std::vector<float> row{2.0f, -1.0f, 0.5f};
  const std::vector<std::span<const float>> rows{row};
  const std::vector<float> ql{1.0f, 1.0f}, qr{1.0f};
  std::vector<float> out(2, 0.0f);
  hy4_attend_head(rows, ql, qr, -std::numeric_limits<float>::infinity(), 0.5f, out);
  EXPECT_EQ(out, (std::vector<float>{2.0f, -1.0f}));
  out.assign(2, 0.0f);
  hy4_attend_head(rows, ql, qr, 80.0f, 0.5f, out);
  EXPECT_LT(std::fabs(out[0]), 1e-20f);
  out.assign(2, 7.0f);
  hy4_attend_head({}, ql, qr, 0.0f, 0.5f, out);
  EXPECT_EQ(out, (std::vector<float>{7.0f, 7.0f}));
}

// One head one row at a time: each row's score by its own two dot_f32
// calls, then each row's weighted latent part added in turn.
void plain_head(std::span<const std::span<const float>> rows, std::span<const float> ql, std::span<const float> qr,
                float sink, float scale, std::span<float> out) {
  if (rows.empty()) return;
  const std::size_t L = ql.size();
  std::vector<float> z(rows.size());
  float m = sink;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    z[k] = scale * (dot_f32(ql, rows[k].first(L)) + dot_f32(qr, rows[k].subspan(L)));
    if (z[k] > m) m = z[k];
  }
  float Z = std::exp(sink - m);
  expf_shifted(z, m);
  for (float v : z) Z += v;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const float a = z[k] / Z;
    for (std::size_t j = 0; j < std::min(out.size(), L); ++j) out[j] = a * rows[k][j] + out[j];
  }
}

// One head and all heads over shared rows against the plain one-row form:
// the same bits, at odd sizes (rows past a vector's width and past a block
// of 64, a latent part and a rope part of no whole vector, rope parts
// strided inside wider query heads), over consecutive cache rows and over
// selected blocks out of order with a tail, with a sink of -inf, one that
// outweighs the rows, and outputs already holding values.
TEST(Hy4Pieces, HeadsOverSharedRowsKeepOneHeadsBits) {
  const std::size_t H = 3, L = 13, R = 5, D = R + 6, W = L + R;
  std::uint32_t seed = 12345;
  const auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(static_cast<int>(seed >> 9) % 2001 - 1000) / 250.0f;
  };
  for (const std::size_t K : {1u, 7u, 19u, 70u}) {
    for (const bool selected : {false, true}) {
      std::vector<float> cache(K * W);
      for (float& v : cache) v = next();
      std::vector<std::span<const float>> rows;
      if (selected) {
        // Blocks of 4 from the last whole one down, then the partial tail.
        const std::size_t blocks = K / 4;
        for (std::size_t b = blocks; b-- > 0;)
          for (std::size_t t = 0; t < 4; ++t) rows.push_back(std::span<const float>(cache).subspan((4 * b + t) * W, W));
        for (std::size_t p = 4 * blocks; p < K; ++p) rows.push_back(std::span<const float>(cache).subspan(p * W, W));
      } else {
        for (std::size_t k = 0; k < K; ++k) rows.push_back(std::span<const float>(cache).subspan(k * W, W));
      }
      std::vector<float> ql(H * L), q(H * D), start(H * L);
      for (float& v : ql) v = next();
      for (float& v : q) v = next();
      for (float& v : start) v = next();
      const std::vector<float> sinks{-std::numeric_limits<float>::infinity(), 0.3f, 40.0f};
      std::vector<float> want = start, one = start, got = start;
      for (std::size_t h = 0; h < H; ++h) {
        const std::span<const float> qlh = std::span<const float>(ql).subspan(h * L, L);
        const std::span<const float> qrh = std::span<const float>(q).subspan(h * D + D - R, R);
        plain_head(rows, qlh, qrh, sinks[h], 0.37f, std::span<float>(want).subspan(h * L, L));
        hy4_attend_head(rows, qlh, qrh, sinks[h], 0.37f, std::span<float>(one).subspan(h * L, L));
      }
      hy4_attend_heads(rows, ql, std::span<const float>(q).subspan(D - R), D, sinks, 0.37f, got);
      const std::string where = fmt::format("{} rows{}", K, selected ? " in blocks" : "");
      ASSERT_EQ(got.size(), want.size());
      EXPECT_EQ(std::memcmp(one.data(), want.data(), one.size() * sizeof(float)), 0) << where;
      EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0) << where;
      EXPECT_NE(got, start) << where;
    }
  }
}

TEST(Hy4Pieces, EngramSkipsATokenWithoutId) {
  auto l = load(test::hy4_options());
  Hy4Model& m = *l->model;
  const std::size_t W = 4 * m.hparams.embedding_length;
  std::vector<float> streams(W);
  for (std::size_t i = 0; i < W; ++i) streams[i] = std::sin(static_cast<float>(i));
  const std::vector<float> before = streams;
  m.tokens = {40, 11};  // 11 has no engram id
  hy4_engram(m, 0, 0, 1, streams);
  EXPECT_EQ(streams, before);
  m.tokens = {11, 40};  // an earlier token without id is the pad's id, not an end
  hy4_engram(m, 0, 0, 1, streams);
  EXPECT_NE(streams, before);
}

TEST(Hy4Pieces, KeepPositionsAndTokenChecks) {
  auto l = load(test::hy4_options());
  Hy4Model& m = *l->model;
  const std::vector<std::uint32_t> ids = prompt(14);
  hy4_forward(m, ids);  // 3 pooled blocks, 2 pending positions on block 1
  EXPECT_FALSE(hy4_keep_positions(m, 15));
  EXPECT_EQ(m.tokens.size(), 14u);
  // Cutting into a pooled block refills its pending positions; continuing
  // from the kept prefix gives the logits of a fresh run.
  hy4_reset_state(m);
  const std::vector<float> fresh = hy4_forward(m, ids);
  for (const std::size_t n : {10u, 8u, 3u, 0u}) {
    hy4_reset_state(m);
    hy4_forward(m, ids);
    ASSERT_TRUE(hy4_keep_positions(m, n));
    EXPECT_EQ(m.pooled_keys[1].size(), n / 4 * 16);
    EXPECT_EQ(m.pool_pending[1].size(), n % 4 * 2 * 16);
    EXPECT_EQ(m.kv_rows[2].size(), n * 24);
    const std::vector<float> again = hy4_forward(m, std::span<const std::uint32_t>(ids).subspan(n));
    ASSERT_EQ(again.size(), fresh.size());
    for (std::size_t i = 0; i < fresh.size(); ++i) ASSERT_NEAR(again[i], fresh[i], 1e-4f) << "kept " << n << " logit " << i;
  }

  const std::vector<std::uint32_t> bad{1, static_cast<std::uint32_t>(m.token_embd.rows)};
  const auto r = hy4_check_tokens(m, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), fmt::format("token id {} is past the {} rows of token_embd.weight", m.token_embd.rows,
                                          m.token_embd.rows));
}

// Decode steps at widths where most products take the int8 road (the layer
// input's, the queries' with the indexer's, the experts' passes) and the
// indexer selects from position 8 on: one thread and several give the same
// bits at every position.
TEST(Hy4Forward, DecodeStepsOnTheFastRoadKeepTheBitsOverThreads) {
  test::Hy4Shape s;
  s.E = 64, s.Q = 512, s.L = 448, s.R = 64, s.D = 128, s.Dv = 128;
  s.heads.assign(s.sliding.size(), 4);
  s.P = 128, s.Hi = 4, s.top_k = 8;
  s.r = 512, s.F = 32, s.Fs = 512, s.Fd = 512;
  fixture::FamilyModelOptions o = test::hy4_options(s);
  o.matrix_type = QuantType::Q8_0;
  o.weight_range = 0.05f;
  auto l = load(o);
  ASSERT_TRUE(l->model);
  const Hy4Layer& ix_layer = l->model->layers[1];
  ASSERT_TRUE(ix_layer.indexer);
  for (const Mat* fast : {&ix_layer.attn_q_a, &ix_layer.attn_kv_a_mqa, &ix_layer.attn_gate, &ix_layer.attn_q_b,
                          &ix_layer.indexer->attn_q_b})
    EXPECT_TRUE(cpu_fast_kernel(*fast)) << fast->name;
  const std::vector<std::uint32_t> ids = prompt(21);
  std::vector<std::vector<float>> runs;
  for (const std::size_t threads : {1u, 3u, 4u}) {
    set_pool_threads(threads);
    hy4_reset_state(*l->model);
    std::vector<float> all;
    for (std::uint32_t t : ids) {
      const std::vector<float> got = hy4_forward_step(*l->model, t, true);
      all.insert(all.end(), got.begin(), got.end());
    }
    runs.push_back(std::move(all));
  }
  set_pool_threads(0);
  EXPECT_GT(l->model->pooled_keys[1].size() / 128, 1u);  // past the budget: selections ran
  for (std::size_t r = 1; r < runs.size(); ++r) {
    ASSERT_EQ(runs[r].size(), runs[0].size());
    EXPECT_EQ(std::memcmp(runs[r].data(), runs[0].data(), runs[0].size() * sizeof(float)), 0) << "run " << r;
  }
}

// The step's squares and site rounding against the plain loops they stand
// for, bit for bit: sums from a start value over lengths around the vector
// width; blocks of every kind (plain, zero with a negative zero, a NaN, an
// infinity, ties at a half, a scale that rounds to zero or overflows as a
// half) in seven blocks, so that the last group of four is short.
TEST(Hy4Pieces, StepSumsKeepThePlainLoopsBits) {
  std::vector<float> v(37);
  for (std::size_t j = 0; j < v.size(); ++j) v[j] = std::ldexp(std::sin(0.7f * j + 0.1f), static_cast<int>(j % 9) - 4);
  for (const std::size_t n : {0u, 5u, 8u, 16u, 37u}) {
    float plain = 0.25f;
    for (std::size_t j = 0; j < n; ++j) plain += v[j] * v[j];
    const float got = add_squares(0.25f, v.data(), n);
    EXPECT_EQ(std::memcmp(&got, &plain, sizeof got), 0) << n;
  }

  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  std::vector<float> x(7 * 32);
  for (std::size_t j = 0; j < x.size(); ++j) x[j] = std::sin(1.3f * j) * 3.0f;
  std::fill_n(x.begin() + 32, 32, 0.0f);
  x[40] = -0.0f;
  x[64 + 5] = nan;
  x[96 + 31] = -inf;
  for (std::size_t j = 0; j < 32; ++j) x[128 + j] = (static_cast<float>(j) - 15.5f) / 0.37f;  // halves after the scale
  x[128 + 7] = 127.0f / 0.37f;  // the largest in the last lane of its vector
  x[13] = 10.0f;                 // and in an odd lane
  for (std::size_t j = 0; j < 32; ++j) x[160 + j] = 1e-6f * std::cos(0.5f * j);  // a scale below the half's range
  for (std::size_t j = 0; j < 32; ++j) x[192 + j] = 3e38f * std::cos(0.5f * j);  // a scale past it
  const float r = 0.37f;
  std::vector<float> want(x.size()), got(x.size());
  for (std::size_t j = 0; j < x.size(); ++j) want[j] = r * x[j];
  round_reference_input(QuantType::Q8_0, false, want);
  scaled_round_blocks(x.data(), r, got.data(), x.size());
  for (std::size_t b = 0; b < 7; ++b)
    EXPECT_EQ(std::memcmp(got.data() + 32 * b, want.data() + 32 * b, 32 * sizeof(float)), 0) << "block " << b;
}

// The one-token step as one region of phases and as pool passes of their
// own over the same tokens: the logits at every position (none at every
// fifth), then every layer's cache rows and pooled keys.
std::vector<std::vector<float>> region_and_passes(Hy4Model& m, std::span<const std::uint32_t> ids) {
  std::vector<std::vector<float>> runs;
  for (const bool region : {true, false}) {
    hy4_reset_state(m);
    std::vector<float> all;
    for (std::size_t p = 0; p < ids.size(); ++p) {
      const std::uint64_t before = pool_loops_handed_out();
      const std::vector<float> got =
          region ? hy4_forward_step(m, ids[p], p % 5 != 3) : hy4_forward_step_passes(m, ids[p], p % 5 != 3);
      // The region is one hand-out of the pool a token.
      if (region && pool_threads() > 1) {
        EXPECT_LE(pool_loops_handed_out() - before, 1u) << "position " << p;
      }
      EXPECT_EQ(got.size(), p % 5 != 3 ? m.hparams.vocab_size : 0u);
      all.insert(all.end(), got.begin(), got.end());
    }
    for (const auto& rows : m.kv_rows) all.insert(all.end(), rows.begin(), rows.end());
    for (const auto& keys : m.pooled_keys) all.insert(all.end(), keys.begin(), keys.end());
    runs.push_back(std::move(all));
  }
  return runs;
}

// The region against the passes at 1, 3 and 8 threads, over positions that
// slide the window of 6, pool blocks of 4 and let the indexer choose among
// them. The shape puts the products of 512 rows and the experts on the fast
// road (the region's road) beside host matrices (the mixing sites, the
// indexer's key, head weights and compressor, the value blocks, the router,
// the head).
TEST(Hy4Forward, RegionStepKeepsThePassesBitsOverThreads) {
  test::Hy4Shape s;
  s.E = 512, s.Q = 512, s.L = 448, s.R = 64, s.D = 128, s.Dv = 128;
  s.heads.assign(s.sliding.size(), 4);
  s.heads[2] = 3;
  s.P = 128, s.Hi = 4, s.top_k = 8;
  s.r = 512, s.F = 32, s.Fs = 512, s.Fd = 512;
  fixture::FamilyModelOptions o = test::hy4_options(s);
  o.matrix_type = QuantType::Q8_0;
  o.weight_range = 0.05f;
  auto l = load(o);
  ASSERT_TRUE(l->model);
  Hy4Model& m = *l->model;
  const std::vector<std::uint32_t> ids = prompt(26);
  for (const std::size_t threads : {1u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    set_pool_threads(threads);
    const std::vector<std::vector<float>> runs = region_and_passes(m, ids);
    EXPECT_GT(m.pooled_keys[1].size() / 128, 2u);  // past the budget: selections ran
    ASSERT_EQ(runs[0].size(), runs[1].size());
    EXPECT_EQ(std::memcmp(runs[0].data(), runs[1].data(), runs[0].size() * sizeof(float)), 0);
  }
  set_pool_threads(0);
}

// The benchmark's model shape in Q8_0, written and loaded once for the tests
// that use it (each starts from a reset sequence).
Loaded& bench_shape_model() {
  static const std::unique_ptr<Loaded> loaded = [] {
    fixture::FamilyModelOptions o = test::hy4_options(test::hy4_bench_shape());
    o.matrix_type = QuantType::Q8_0;
    o.weight_range = 0.05f;
    return load(o);
  }();
  return *loaded;
}

// At the benchmark model's widths (streams of 4 x 1024, sites of one group
// of eight rows in lanes, the output and feed-forward products in many
// items whose squares are summed as they end, two engram layers, a dense
// first layer): the region against the passes at 3 and 8 threads.
TEST(Hy4Forward, RegionStepKeepsThePassesBitsAtTheBenchWidths) {
  Loaded& l = bench_shape_model();
  ASSERT_TRUE(l.model);
  Hy4Model& m = *l.model;
  ASSERT_TRUE(m.layers[1].hc_ffn_lanes);
  const std::vector<std::uint32_t> ids = prompt(12);
  for (const std::size_t threads : {3u, 8u}) {
    SCOPED_TRACE(threads);
    set_pool_threads(threads);
    const std::vector<std::vector<float>> runs = region_and_passes(m, ids);
    ASSERT_EQ(runs[0].size(), runs[1].size());
    EXPECT_EQ(std::memcmp(runs[0].data(), runs[1].data(), runs[0].size() * sizeof(float)), 0);
  }
  set_pool_threads(0);
}

// A chunk's engram lookups through one kv product of all its tokens (the
// int8 road: 5 x 128 rows) against each token's own lookup and product, as
// the chunk runs them while dumps are written: the same bits in every cache
// row and in the next step's logits.
TEST(Hy4Forward, ChunkEngramAtOnceKeepsEachTokensBits) {
  test::Hy4Shape s;
  s.E = 128;
  fixture::FamilyModelOptions o = test::hy4_options(s);
  o.matrix_type = QuantType::Q8_0;
  o.weight_range = 0.05f;
  auto l = load(o);
  ASSERT_TRUE(l->model);
  Hy4Model& m = *l->model;
  ASSERT_TRUE(m.layers[0].engram);
  EXPECT_TRUE(cpu_fast_kernel(m.layers[0].engram->kv));
  const std::vector<std::uint32_t> ids = prompt(15);  // tokens 3, 4 and 9 have no engram id
  std::vector<std::vector<float>> runs;
  for (const bool dumps : {true, false}) {
    fixture::TempDir folder;
    if (dumps) set_run_switch("TORVEX_DS_DUMP", folder.path());
    hy4_reset_state(m);
    hy4_prefill_chunk(m, std::span<const std::uint32_t>(ids).first(14));
    set_run_switch("TORVEX_DS_DUMP", std::nullopt);
    EXPECT_EQ(std::filesystem::exists(folder.file("engram_kv-0.f32")), dumps);
    std::vector<float> all = hy4_forward_step(m, ids[14], true);
    for (const auto& rows : m.kv_rows) all.insert(all.end(), rows.begin(), rows.end());
    runs.push_back(std::move(all));
  }
  ASSERT_EQ(runs[0].size(), runs[1].size());
  EXPECT_EQ(std::memcmp(runs[0].data(), runs[1].data(), runs[0].size() * sizeof(float)), 0);
}

// The benchmark's model (bench/hy4) loads with every kind of block where
// the shape puts it, and its chunked prompt leaves the decode steps' logits.
TEST(Hy4Forward, BenchShapeLoadsAndRuns) {
  Loaded& l = bench_shape_model();
  ASSERT_TRUE(l.model);
  Hy4Model& m = *l.model;
  hy4_reset_state(m);
  ASSERT_EQ(m.hparams.layer_count, 8u);
  for (std::size_t i = 0; i < m.layers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(m.layers[i].sliding, i % 2 == 0);
    EXPECT_EQ(m.layers[i].indexer.has_value(), i % 2 == 1);
    EXPECT_EQ(m.layers[i].engram.has_value(), i == 0 || i == 4);
    EXPECT_EQ(m.layers[i].dense.has_value(), i == 0);
    EXPECT_EQ(m.layers[i].attn_q_b.quant, QuantType::Q8_0);
  }
  const std::vector<std::uint32_t> ids = prompt(9);
  const std::vector<float> chunked = hy4_forward(m, ids);
  hy4_reset_state(m);
  std::vector<float> stepped;
  for (std::uint32_t t : ids) stepped = hy4_forward_step(m, t, true);
  ASSERT_EQ(chunked.size(), m.hparams.vocab_size);
  ASSERT_EQ(stepped.size(), chunked.size());
  float spread = 0;
  for (std::size_t i = 0; i < chunked.size(); ++i) {
    ASSERT_TRUE(std::isfinite(chunked[i])) << i;
    ASSERT_NEAR(chunked[i], stepped[i], 1e-3f) << i;
    spread = std::max(spread, std::fabs(chunked[i] - chunked[0]));
  }
  EXPECT_GT(spread, 0.0f);  // the logits are not all one value
  EXPECT_EQ(m.tokens, ids);
}

// The device road on the host reference back end: products of resident
// matrices, expert slices (resident or streamed under a share of 0, half of
// the cold ones on the CPU under the adaptive share), in decode steps and in
// a chunk, against the CPU road.
TEST(Hy4Forward, DeviceRoadMatchesTheCpuRoad) {
  const std::vector<std::uint32_t> ids = prompt(20);
  const auto run = [&](bool device, const char* share, float* cpu_share) {
    // A share of 0 streams every cold expert to the device.
    fixture::ScopedEnv s("TORVEX_DS_CPU_SHARE", share);
    std::optional<fixture::HybridSetup> setup;
    std::optional<fixture::ScopedEnv> off;
    if (device) {
      setup.emplace();
      EXPECT_NE(hybrid_gpu_context(), nullptr);
    } else {
      off.emplace("TORVEX_DS_GPU", "0");
      reset_hybrid_gpu_context();
    }
    auto l = load(test::hy4_options());
    std::vector<float> logits = hy4_forward(*l->model, std::span(ids).first(12));
    for (std::size_t t = 12; t < ids.size(); ++t) logits = hy4_forward_step(*l->model, ids[t], true);
    if (cpu_share) *cpu_share = l->model->cpu_share;
    std::map<std::string, int> ran;
    if (setup)
      for (fixture::HostBackend* b : setup->backends)
        for (const std::string& op : b->ran) ++ran[op];
    if (device) {
      EXPECT_GT(ran["gemm"], 0) << "the chunk's products";
      EXPECT_GT(ran["gemv"], 0) << "the decode steps' products";
      // One fused expert call for each of the chunk's three expert layers.
      EXPECT_EQ(ran["gemm_view"], 3);
    }
    l.reset();
    reset_hybrid_gpu_context();
    return logits;
  };
  float adapted = 0, host_share = 0;
  const std::vector<float> host = run(false, nullptr, &host_share);
  EXPECT_EQ(host_share, 0.5f);  // without a device the share never moves
  for (const char* share : {"0", static_cast<const char*>(nullptr)}) {
    const std::vector<float> dev = run(true, share, share ? nullptr : &adapted);
    float scale = 0;
    for (float v : host) scale = std::max(scale, std::fabs(v));
    ASSERT_EQ(dev.size(), host.size());
    for (std::size_t i = 0; i < host.size(); ++i)
      ASSERT_NEAR(dev[i], host[i], 2e-3f * std::max(1.0f, scale)) << (share ? "share 0" : "adaptive") << " " << i;
  }
  EXPECT_GE(adapted, 0.0f);
  EXPECT_LE(adapted, 1.0f);
}

// Lists are read whatever their dimensions: the engram's stream scales as
// [E, 4] and the indexer's position gates as [P, pool] give the logits of
// the flat forms.
TEST(Hy4Load, ListsOfAnyShape) {
  fixture::FamilyModelOptions o = test::hy4_options();
  const std::vector<std::uint32_t> ids = prompt(14);
  auto flat = load(o);
  const std::vector<float> want = hy4_forward(*flat->model, ids);
  std::size_t reshaped = 0;
  for (fixture::FamilyTensor& t : o.tensors) {
    if (!t.name.ends_with("engram_hc_scale.weight") && !t.name.ends_with("indexer_compressor_ape.weight")) continue;
    ASSERT_EQ(t.dims.size(), 1u) << t.name;
    const std::uint64_t n = t.dims[0];
    t.dims = t.name.ends_with("engram_hc_scale.weight") ? std::vector<std::uint64_t>{n / 4, 4}
                                                         : std::vector<std::uint64_t>{n / 2, 2};
    ++reshaped;
  }
  ASSERT_GE(reshaped, 2u);
  auto shaped = load(o);
  ASSERT_TRUE(shaped->model);
  EXPECT_EQ(hy4_forward(*shaped->model, ids), want);
}

// The embedding table and the n-gram table are plain matrices: a ".scale"
// companion in the file changes nothing.
TEST(Hy4Load, PlainMatricesIgnoreScaleCompanions) {
  fixture::FamilyModelOptions o = test::hy4_options();
  const std::vector<std::uint32_t> ids = prompt(14);
  auto plain = load(o);
  const std::vector<float> want = hy4_forward(*plain->model, ids);
  for (const char* companion : {"token_embd.scale", "per_layer_token_embd.scale"})
    o.tensors.push_back({companion, {1}, true, {3.0f}});
  auto scaled = load(o);
  ASSERT_TRUE(scaled->file->tensors.contains("token_embd.scale"));
  EXPECT_EQ(hy4_forward(*scaled->model, ids), want);
}

}  // namespace
}  // namespace torvex
