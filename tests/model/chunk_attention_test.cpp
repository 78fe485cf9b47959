// The exact road's attention of a prompt chunk, a key group's heads of a
// block of rows per task, against the mixer's plain steps value by value
// for every row and head (and attention_head, one head at a time, against
// them too): the same bits, at odd chunk lengths, across the edges of
// its blocks of rows, key sets and value tiles, with windows, sinks and
// gates, on any number of threads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/pool.hpp"
#include "gguf/model_file.hpp"
#include "model/internal.hpp"
#include "model/layers.hpp"
#include "model/model.hpp"
#include "support/gguf_fixture.hpp"
#include "support/tiny_model.hpp"

namespace torvex {
namespace {

std::vector<float> random_values(std::size_t n, std::uint32_t seed, float spread) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-spread, spread);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

// One row's head as the mixer's steps say, one value at a time: the scaled
// dot products summed in index order, the largest score from the sink (NaN
// skipped), std::exp of each score less it, their sum in position order
// after the sink's, each weight over the sum, each output the weighted
// values summed in position order from zero, times the gate's sigmoid.
void plain_head(const float* qh, const float* gate, const std::vector<float>& k, const std::vector<float>& v,
                std::size_t kvw, std::size_t g, std::size_t hd, const KeyRange& keys, const float* sink, float* out) {
  const float inv_sqrt = 1.0f / std::sqrt(static_cast<float>(hd));
  std::vector<float> e;
  float m = sink ? *sink : -std::numeric_limits<float>::infinity();
  for (std::uint64_t p = keys.first; p <= keys.last; ++p) {
    float d = 0.0f;
    for (std::size_t j = 0; j < hd; ++j) d += qh[j] * k[p * kvw + g * hd + j];
    e.push_back(inv_sqrt * d);
    if (e.back() > m) m = e.back();
  }
  float den = sink ? std::exp(*sink - m) : 0.0f;
  for (float& x : e) {
    x = std::exp(x - m);
    den += x;
  }
  for (std::size_t j = 0; j < hd; ++j) {
    float o = 0.0f;
    for (std::size_t i = 0; i < e.size(); ++i) o += (e[i] / den) * v[(keys.first + i) * kvw + g * hd + j];
    out[j] = gate ? o * (1.0f / (1.0f + std::exp(-gate[j]))) : o;
  }
}

class ExactChunkAttention : public ::testing::Test {
 protected:
  void TearDown() override { set_pool_threads(0); }
};

TEST_F(ExactChunkAttention, GivesTheBitsOfEachRowAndHeadAlone) {
  struct Shape {
    const char* what;
    const char* arch;  // qwen35: an output gate
    std::uint32_t heads, groups, head_dim;
    bool sinks;
  };
  // Four query heads a key head (blocks of eight rows); three (blocks of
  // ten rows, thirty heads: a short last set of eight); one (blocks of 32
  // rows); sixteen (two rows a block); a head width off the vectors' eight
  // and their 32-value stripes.
  const Shape shapes[] = {
      {"four heads a group", "qwen3", 8, 2, 80, false},
      {"three heads a group, gated, sinks", "qwen35", 6, 2, 64, true},
      {"one head a group", "qwen3", 4, 4, 32, false},
      {"sixteen heads a group, gated", "qwen35", 16, 1, 48, false},
      {"head width of 20, sinks", "qwen3", 8, 2, 20, true},
  };
  struct Depth {
    std::size_t past, rows;
  };
  // A first chunk of one row and of odd lengths; chunks whose rows end on
  // and just past a tile of 32 value rows and a set of eight keys; a long
  // cache before a chunk whose last block is short.
  const Depth depths[] = {{0, 1}, {0, 13}, {0, 128}, {121, 8}, {127, 2}, {120, 33}, {700, 37}};
  // Windows: none; wider than a block (starts differ within it); narrower
  // than a block (tiles that no position is shared by all its rows).
  const std::uint32_t windows[] = {0, 40, 3};
  fixture::TempDir dir;
  for (const Shape& sh : shapes) {
    SCOPED_TRACE(sh.what);
    fixture::TinyModelOptions o;
    o.vocabulary = false;
    o.arch = sh.arch;
    o.hybrid = false;
    o.n_head = sh.heads;
    o.n_head_kv = sh.groups;
    o.head_dim = sh.head_dim;
    o.attn_sinks = sh.sinks;
    GgufFile file = open_model_gguf(fixture::write_tiny_model(dir, o, sh.what)).value();
    Model m = load_model(file, false).value();
    ModelConfig& c = m.config;
    ASSERT_EQ(m.layer[0].kind, LayerKind::Attn);
    ASSERT_EQ(!m.layer[0].attn.sinks.empty(), sh.sinks);
    const std::size_t hd = c.head_dim, nh = c.n_head, kvw = c.n_head_kv * hd;
    const std::size_t q_row = c.q_gate ? 2 * nh * hd : nh * hd;
    for (const Depth d : depths) {
      for (const std::uint32_t window : windows) {
        SCOPED_TRACE(std::to_string(d.past) + " + " + std::to_string(d.rows) + ", window " + std::to_string(window));
        c.swa.assign(c.n_layer, false);
        c.n_swa = window;
        if (window != 0) c.swa[0] = true;
        const std::size_t all = d.past + d.rows;
        // Scores far apart in some rows, so that exponentials leave the
        // range of the vector form and underflow to zero.
        const float spread = d.rows % 2 == 1 ? 6.0f : 1.0f;
        AttnCache cache;
        const std::vector<float> keys = random_values(all * kvw, 1, spread);
        const std::vector<float> values = random_values(all * kvw, 2, 1.0f);
        cache.k.assign(keys.begin(), keys.end());
        cache.v.assign(values.begin(), values.end());
        const std::vector<float> q = random_values(d.rows * q_row, 3, 2.0f);
        const std::vector<float> qh = random_values(d.rows * nh * hd, 4, spread);
        std::vector<KeyRange> ranges(d.rows);
        std::vector<float> want(d.rows * nh * hd), head(want.size()), scores(all);
        std::vector<std::uint32_t> positions;
        const auto& sinks = m.layer[0].attn.sinks;
        for (std::size_t r = 0; r < d.rows; ++r) {
          model_detail::visible_positions(c, 0, d.past + r, positions);
          ranges[r] = {positions.front(), positions.back()};
          for (std::size_t h = 0; h < nh; ++h) {
            const float* gate = c.q_gate ? q.data() + r * q_row + h * 2 * hd + hd : nullptr;
            const float* qv = qh.data() + r * nh * hd + h * hd;
            plain_head(qv, gate, keys, values, kvw, h / (nh / c.n_head_kv), hd, ranges[r],
                       sinks.empty() ? nullptr : &sinks[h], want.data() + r * nh * hd + h * hd);
            attention_head(m, 0, qv, gate, cache, positions, h, scores.data(), head.data() + r * nh * hd + h * hd);
          }
        }
        // The one head at a time form too gives the plain steps' bits.
        EXPECT_EQ(std::memcmp(head.data(), want.data(), want.size() * sizeof(float)), 0);
        for (std::size_t threads : {1u, 3u, 8u}) {
          set_pool_threads(threads);
          std::vector<float> got(want.size(), -7.0f);
          attention_chunk_exact(m, 0, d.rows, q.data(), q_row, qh.data(), cache, ranges, got.data());
          EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0) << threads << " threads";
        }
      }
    }
  }
}

}  // namespace
}  // namespace torvex
