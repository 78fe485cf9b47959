// A decode step's attention cut into tasks for the pool (runs of a head's
// positions, blocks of its outputs) against the same heads run one at a time on
// one thread: the same bits on any number of threads, on both roads.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/pool.hpp"
#include "gguf/model_file.hpp"
#include "model/layers.hpp"
#include "model/model.hpp"
#include "support/gguf_fixture.hpp"
#include "support/tiny_model.hpp"

namespace torvex {
namespace {

class DecodeAttention : public ::testing::Test {
 protected:
  void TearDown() override { set_pool_threads(0); }
};

TEST_F(DecodeAttention, SplitHeadsGiveTheBitsOfOneHeadAtATime) {
  struct Case {
    const char* what;
    const char* arch;
    bool sinks;
    std::size_t cached;     // rows in the cache
    std::size_t every;      // positions attended: every this many rows
    float spread;           // size of the random values
    std::uint32_t heads = 8, groups = 2;  // query heads, key groups
    std::uint32_t head_dim = 80;          // a whole block of outputs and one of 16
  };
  const Case cases[] = {
      // Fewer positions than one run; a few whole runs; a last run of 5;
      // many runs, a sparse subset of the rows (as an indexer keeps); an
      // output gate and sinks; scores far apart, so exponentials underflow
      // to zero.
      {"one run", "qwen3", false, 20, 1, 1.0f},
      {"a few runs", "qwen3", false, 96, 1, 1.0f},
      {"runs and a tail", "qwen3", true, 645, 1, 1.0f},
      {"sparse positions", "qwen3", false, 1500, 3, 1.0f},
      {"gated, sinks", "qwen35", true, 400, 1, 1.0f},
      {"underflow", "qwen35", false, 300, 1, 40.0f},
      // A group's heads taken two at a time with one left over; one head
      // per group; all heads in one group.
      {"three heads a group", "qwen35", true, 645, 1, 1.0f, 6, 2},
      {"one head a group", "qwen3", false, 645, 1, 1.0f, 4, 4},
      {"sixteen heads a group", "qwen35", false, 333, 1, 1.0f, 16, 1},
      // A head width off the vectors' eight: every sum's last entries one
      // at a time.
      {"head width of 20", "qwen3", true, 645, 1, 1.0f, 8, 2, 20},
      // At depth, in the bench models' shapes: eight groups of two heads of
      // 128 (a group's outputs whole in one task on eight threads or fewer)
      // and two groups of four gated heads of 256 with sinks (the outputs cut
      // into parts so that the team has work), neither length a multiple of
      // a run or of a block of rows.
      {"dense shape at depth", "qwen3", false, 4099, 1, 1.0f, 16, 8, 128},
      {"two groups at depth", "qwen35", true, 2053, 1, 1.0f, 8, 2, 256},
  };
  fixture::TempDir dir;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    fixture::TinyModelOptions o;
    o.vocabulary = false;
    o.arch = tc.arch;
    o.hybrid = false;
    o.n_head = tc.heads;
    o.n_head_kv = tc.groups;
    o.head_dim = tc.head_dim;
    o.attn_sinks = tc.sinks;
    GgufFile file = open_model_gguf(fixture::write_tiny_model(dir, o, tc.what)).value();
    // The exact road sums the outputs over all positions, the fast road by
    // runs: each road's split against its own heads one at a time.
    for (const bool fast : {false, true}) {
      SCOPED_TRACE(fast ? "fast" : "exact");
      const Model m = load_model(file, fast).value();
      const ModelConfig& c = m.config;
      ASSERT_EQ(m.layer[0].kind, LayerKind::Attn);
      ASSERT_EQ(!m.layer[0].attn.sinks.empty(), tc.sinks);
      ASSERT_EQ(c.q_gate, std::string(tc.arch) == "qwen35");
      const std::size_t hd = c.head_dim, nh = c.n_head, kvw = c.n_head_kv * hd;
      const std::size_t stride = c.q_gate ? 2 * hd : hd;
      std::mt19937 rng(7);
      std::uniform_real_distribution<float> u(-tc.spread, tc.spread);
      AttnCache cache;
      cache.k.resize(tc.cached * kvw);
      cache.v.resize(tc.cached * kvw);
      for (float& x : cache.k) x = u(rng);
      for (float& x : cache.v) x = u(rng);
      std::vector<float> qheads(nh * hd), q(nh * stride);
      for (float& x : qheads) x = u(rng);
      for (float& x : q) x = u(rng);
      std::vector<std::uint32_t> positions;
      for (std::size_t r = 0; r < tc.cached; r += tc.every) positions.push_back(static_cast<std::uint32_t>(r));

      std::vector<float> want(nh * hd), scores(positions.size());
      for (std::size_t h = 0; h < nh; ++h)
        attention_head(m, 0, qheads.data() + h * hd, c.q_gate ? q.data() + h * stride + hd : nullptr, cache, positions,
                       h, scores.data(), want.data() + h * hd);
      for (std::size_t threads : {1u, 3u, 4u, 8u}) {
        set_pool_threads(threads);
        std::vector<float> got(nh * hd, -1.0f), split_scores, run_max;
        std::vector<std::uint32_t> head_sync;
        attention_heads_split(m, 0, qheads.data(), q.data(), cache, positions, got.data(), split_scores, run_max,
                              head_sync);
        EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0) << threads << " threads";
      }
    }
  }
}

std::vector<float> decode_after_prompt(const Model& m, const std::vector<std::uint32_t>& prompt, std::size_t steps) {
  SequenceState s = alloc_layer_caches(m);
  std::vector<float> logits = forward_batch(m, s, prompt, nullptr).value(), all;
  std::vector<float> hidden(m.config.n_embd);
  std::uint32_t t = prompt.back();
  for (std::size_t i = 0; i < steps; ++i) {
    t = (t * 31 + 7) % 250;
    EXPECT_TRUE(embed_token_into(m, t, hidden).has_value());
    EXPECT_TRUE(forward_step_into(m, s, hidden, s.next_pos, logits, t).has_value());
    all.insert(all.end(), logits.begin(), logits.end());
  }
  return all;
}

TEST_F(DecodeAttention, LongContextStepsGiveTheSameBitsOnAnyNumberOfThreads) {
  // 300 positions: every attention layer's step runs the split heads with
  // three runs of positions; a dense and a hybrid model, both roads.
  fixture::TempDir dir;
  std::vector<std::uint32_t> prompt;
  for (std::uint32_t i = 0; i < 300; ++i) prompt.push_back((i * 53 + 7) % 250);
  for (const bool hybrid : {false, true}) {
    SCOPED_TRACE(hybrid ? "hybrid" : "dense");
    const fixture::TinyModelOptions o = fixture::q8_step_options(hybrid);
    GgufFile file = open_model_gguf(fixture::write_tiny_model(dir, o, hybrid ? "hybrid" : "dense")).value();
    for (const bool fast : {false, true}) {
      SCOPED_TRACE(fast ? "fast" : "exact");
      const Model m = load_model(file, fast).value();
      set_pool_threads(1);
      const std::vector<float> one = decode_after_prompt(m, prompt, 3);
      for (std::size_t threads : {3u, 4u, 8u}) {
        set_pool_threads(threads);
        const std::vector<float> many = decode_after_prompt(m, prompt, 3);
        ASSERT_EQ(many.size(), one.size());
        EXPECT_EQ(std::memcmp(many.data(), one.data(), one.size() * sizeof(float)), 0) << threads << " threads";
      }
    }
  }
}

}  // namespace
}  // namespace torvex
