/*
 * Builds a KolibriModel from a GGUF file, clears or shortens its sequence state, and rounds values
 * to the NVFP4 grid. Loading reads the configuration first, then gets each tensor with the shape
 * that follows from it, and leaves the caches empty. The caches, cache_base, block_keys and
 * token_history describe one sequence, so the reset and the shortening change them together. The
 * two rounding functions share one scale per block of 16 and differ only in how they round the
 * values.
 */
#include "families/kolibri/kolibri.hpp"

#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "base/run_env.hpp"
#include "family_ops/load.hpp"
#include "term/preset.hpp"

namespace torvex {
namespace {

Result<Mat> mat_of(const GgufFile& file, const std::string& name, std::uint64_t cols, std::uint64_t rows) {
  return load_mat_shaped(file, name, cols, rows);
}

Result<std::vector<float>> vec_of(const GgufFile& file, const std::string& name, std::uint64_t n) {
  return load_vector_at_least(file, name, n);
}

std::string blk(std::uint64_t i, std::string_view name) { return fmt::format("blk.{}.{}.weight", i, name); }

}  // namespace

Result<KolibriModel> kolibri_load_model(const GgufFile& file) {
  KolibriModel m;
  m.hparams = TRY(kolibri_read_hparams(file));
  const KolibriHparams& h = m.hparams;
  const std::uint64_t E = h.embedding_length, d = h.key_length, n_exp = h.expert_count;
  const std::uint64_t q_rows = h.head_count * d, kv_rows = h.head_count_kv * d;
  m.layers.resize(h.block_count);
  for (std::uint64_t i = 0; i < h.block_count; ++i) {
    KolibriLayer& L = m.layers[i];
    if (i < h.leading_dense_block_count) {
      // The hidden width is not in the configuration: it is read off the gate tensor, and the up
      // and down tensors must then agree with it.
      const std::uint64_t F = TRY(tensor_rows_per_part(file, blk(i, "ffn_gate"), E, 1));
      KolibriDenseFfn f;
      f.ffn_gate = TRY(mat_of(file, blk(i, "ffn_gate"), E, F));
      f.ffn_up = TRY(mat_of(file, blk(i, "ffn_up"), E, F));
      f.ffn_down = TRY(mat_of(file, blk(i, "ffn_down"), F, E));
      L.dense = std::move(f);
    } else {
      KolibriMoeFfn f;
      f.ffn_gate_inp = TRY(mat_of(file, blk(i, "ffn_gate_inp"), E, n_exp));
      // The name ends in .bias, so blk, which appends .weight, can't build it.
      f.exp_probs_b = TRY(vec_of(file, fmt::format("blk.{}.exp_probs_b.bias", i), n_exp));
      const std::uint64_t F = TRY(tensor_rows_per_part(file, blk(i, "ffn_gate_exps"), E, n_exp));
      // The experts of a layer lie one after another along the rows: with 8 experts of width F,
      // the gate has 8 * F rows.
      f.ffn_gate_exps = TRY(mat_of(file, blk(i, "ffn_gate_exps"), E, F * n_exp));
      f.ffn_up_exps = TRY(mat_of(file, blk(i, "ffn_up_exps"), E, F * n_exp));
      f.ffn_down_exps = TRY(mat_of(file, blk(i, "ffn_down_exps"), F, E * n_exp));
      const std::uint64_t Fs = TRY(tensor_rows_per_part(file, blk(i, "ffn_gate_shexp"), E, 1));
      f.ffn_gate_shexp = TRY(mat_of(file, blk(i, "ffn_gate_shexp"), E, Fs));
      f.ffn_up_shexp = TRY(mat_of(file, blk(i, "ffn_up_shexp"), E, Fs));
      f.ffn_down_shexp = TRY(mat_of(file, blk(i, "ffn_down_shexp"), Fs, E));
      L.moe = std::move(f);
    }
    L.attn_norm = TRY(vec_of(file, blk(i, "attn_norm"), E));
    L.attn_q = TRY(mat_of(file, blk(i, "attn_q"), E, q_rows));
    L.attn_q_norm = TRY(vec_of(file, blk(i, "attn_q_norm"), d));
    // A layer that reads another's keys and values gets no K/V tensors: attn_k and attn_v stay
    // without a value and attn_k_norm stays empty, so test for them before use.
    if (h.kv_source[i] == i) {
      L.attn_k = TRY(mat_of(file, blk(i, "attn_k"), E, kv_rows));
      L.attn_v = TRY(mat_of(file, blk(i, "attn_v"), E, kv_rows));
      L.attn_k_norm = TRY(vec_of(file, blk(i, "attn_k_norm"), d));
    }
    L.attn_output = TRY(mat_of(file, blk(i, "attn_output"), q_rows, E));
    L.post_attention_norm = TRY(vec_of(file, blk(i, "post_attention_norm"), E));
    L.ffn_norm = TRY(vec_of(file, blk(i, "ffn_norm"), E));
    L.post_ffw_norm = TRY(vec_of(file, blk(i, "post_ffw_norm"), E));
  }
  TRY(check_tensor_shape(file, "token_embd.weight", E, h.vocab_size));
  m.token_embd = TRY(plain_mat_from_tensor(file, "token_embd.weight"));
  m.output_norm = TRY(vec_of(file, "output_norm.weight", E));
  m.output = TRY(mat_of(file, "output.weight", E, h.vocab_size));

  m.k_cache.assign(h.block_count, std::vector<std::vector<std::uint16_t>>(h.head_count_kv));
  m.v_cache = m.k_cache;
  m.cache_base.assign(h.block_count, 0);
  m.block_keys.assign(h.block_count, {});
  m.cpu_share = 0.5f;
  m.switches = read_family_switches("TORVEX_DS");
  m.trace = m.switches.trace;
  return m;
}

void kolibri_reset_state(KolibriModel& m) {
  m.token_history.clear();
  for (auto& layer : m.k_cache)
    for (auto& head : layer) head.clear();
  for (auto& layer : m.v_cache)
    for (auto& head : layer) head.clear();
  for (auto& b : m.block_keys) b.clear();
  std::fill(m.cache_base.begin(), m.cache_base.end(), 0);
}

bool kolibri_keep_positions(KolibriModel& m, std::size_t n) {
  const std::size_t held = m.token_history.size();
  if (n >= held) return n == held;
  const KolibriHparams& h = m.hparams;
  // Every layer is tested before one is cut, so a refusal leaves the state whole. A layer with
  // base 0 has dropped nothing and passes. With base 100 and a window of 512, n must be at least
  // 612.
  for (std::size_t i = 0; i < m.k_cache.size(); ++i)
    if (m.cache_base[i] > 0 && m.cache_base[i] + h.sliding_window > n) return false;
  // Every cached position adds the same number of values to a head's rows.
  const auto cut = [&](std::vector<std::vector<std::uint16_t>>& heads, std::uint64_t base) {
    // Never 0 here: base is either 0 or at most n, and n is below held. Dividing first gives the
    // values per position: 6400 values in 100 rows are 64 each, so n = 40 with base 0 keeps 2560.
    const std::uint64_t rows = held - base;
    for (auto& head : heads) head.resize(head.size() / rows * (n - base));
  };
  for (std::size_t i = 0; i < m.k_cache.size(); ++i) {
    cut(m.k_cache[i], m.cache_base[i]);
    cut(m.v_cache[i], m.cache_base[i]);
  }
  // The candidate blocks that lie wholly before n stay.
  const std::uint64_t d = h.key_length, block = h.indexer_candidate_block_size;
  // With blocks of 16 positions, 64 values per key and n = 40, 40 / 16 * 64 keeps 128 values, the
  // keys of two whole blocks. The minimum stops resize from adding zeros to a shorter list.
  if (d > 0 && block > 0)
    for (auto& keys : m.block_keys) keys.resize(std::min<std::size_t>(keys.size(), n / block * d));
  m.token_history.resize(n);
  return true;
}

// ---- NVFP4 ------------------------------------------------------------------

namespace {

constexpr float kMinScale = 0.001953125f;  // 2^-9

// The block's raw scale rounded to FP8 E4M3, saturating at 448.
float e4m3_scale(float amax) {
  // 6 is the largest E2M1 magnitude, so this scale puts the block's largest value at the top of
  // the grid. The floor keeps the divisor above zero for a block of zeros.
  float s = amax / 6.0f;
  s = std::max(s, kMinScale);
  if (s >= 448.0f) return 448.0f;
  // Below 2^-6 the E4M3 values lie evenly 2^-9 apart: 0.005 * 512 = 2.56 rounds to 3, which gives
  // 0.005859375.
  if (s < 0.015625f) return std::rint(s * 512.0f) * kMinScale;
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(s);
  const int e = static_cast<int>((bits >> 23) & 0xFF);
  const float f = static_cast<float>(bits & 0x7FFFFF) / 8388608.0f;  // fraction in [0, 1)
  // Three fraction bits give eight steps per power of two. An amax of 7.2 makes s 1.2, and 8 * 0.2
  // = 1.6 rounds to 2, so the scale is 1.25.
  const float r = (1.0f + std::rint(8.0f * f) / 8.0f) * std::ldexp(1.0f, e - 127);
  return std::min(r, 448.0f);
}

float block_amax(const float* x) {
  float amax = 0.0f;
  for (int i = 0; i < 16; ++i) {
    const float a = std::fabs(x[i]);
    if (a > amax) amax = a;  // a NaN compares false and is passed over
  }
  return amax;
}

// |y| to the nearest E2M1 magnitude, ties to the even code, saturating at 6.
float e2m1(float a) {
  // A bound is closed where the lower value has the even code and open where the upper one has it:
  // 1.25 goes down to 1, but 1.75 goes up to 2.
  if (a <= 0.25f) return 0.0f;
  if (a < 0.75f) return 0.5f;
  if (a <= 1.25f) return 1.0f;
  if (a < 1.75f) return 1.5f;
  if (a <= 2.5f) return 2.0f;
  if (a < 3.5f) return 3.0f;
  if (a <= 5.0f) return 4.0f;
  return 6.0f;  // above 5, infinity, NaN
}

// Eight lanes of one block: y = x / s, the magnitude table by comparisons,
// the sign of y put back.
void round_eight_avx2(float* x, float scale) {
  const __m256 s = _mm256_set1_ps(scale);
  const __m256 y = _mm256_div_ps(_mm256_loadu_ps(x), s);
  const __m256 sign = _mm256_and_ps(y, _mm256_set1_ps(-0.0f));
  const __m256 a = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), y);
  // Start at 6 (also NaN), then lower the value for each bound a lies under.
  __m256 q = _mm256_set1_ps(6.0f);
  auto below = [&](float bound, bool closed, float value) {
    // The predicate of the compare must be a constant of the instruction.
    const __m256 b = _mm256_set1_ps(bound);
    const __m256 m = closed ? _mm256_cmp_ps(a, b, _CMP_LE_OQ) : _mm256_cmp_ps(a, b, _CMP_LT_OQ);
    q = _mm256_blendv_ps(q, _mm256_set1_ps(value), m);
  };
  // The bounds must fall from call to call, since a later match overwrites an earlier one: a
  // magnitude of 1 is set to 4, 3, 2, 1.5 and at last 1.
  below(5.0f, true, 4.0f);
  below(3.5f, false, 3.0f);
  below(2.5f, true, 2.0f);
  below(1.75f, false, 1.5f);
  below(1.25f, true, 1.0f);
  below(0.75f, false, 0.5f);
  below(0.25f, true, 0.0f);
  // The product has a clear sign bit, so OR can put the sign in. A negative value that rounds to
  // zero becomes -0, as copysign makes it in the scalar form.
  _mm256_storeu_ps(x, _mm256_or_ps(_mm256_mul_ps(s, q), sign));
}

}  // namespace

void nvfp4_round_trip_scalar(std::span<float> values) {
  const std::size_t blocks = values.size() / 16;
  for (std::size_t b = 0; b < blocks; ++b) {
    float* x = values.data() + b * 16;
    const float s = e4m3_scale(block_amax(x));
    for (int i = 0; i < 16; ++i) {
      // With a scale of 1.25, -2 becomes -1.6, rounds to -1.5 and comes back as -1.875.
      const float y = x[i] / s;
      x[i] = std::copysign(s * e2m1(std::fabs(y)), y);
    }
  }
}

void nvfp4_round_trip(std::span<float> values) {
  const std::size_t blocks = values.size() / 16;
  for (std::size_t b = 0; b < blocks; ++b) {
    float* x = values.data() + b * 16;
    const float s = e4m3_scale(block_amax(x));
    // Both halves use the scale of all 16 values, so it has to be taken before the first half is
    // overwritten.
    round_eight_avx2(x, s);
    round_eight_avx2(x + 8, s);
  }
}

}  // namespace torvex
