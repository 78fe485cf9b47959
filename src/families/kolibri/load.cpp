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

constexpr std::string_view kArch = "zuzuzur1";

std::string full_key(std::string_view key) { return family_key(kArch, key); }

std::vector<bool> flags(const std::vector<std::uint64_t>& v) {
  std::vector<bool> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] != 0;
  return out;
}

// A zero that a later division or selection would need.
Error zero_refusal(std::string_view key, std::string_view why) {
  return Error(fmt::format("{} is 0; {}", full_key(key), why));
}

}  // namespace

Result<KolibriHparams> kolibri_read_hparams(const GgufFile& file) {
  const FamilyKeys keys{file, kArch};
  KolibriHparams h;
  h.block_count = TRY(keys.u64("block_count"));
  h.sliding = flags(TRY(keys.u64_list("attention.sliding_window_pattern")));
  h.has_indexer = flags(TRY(keys.u64_list("attention.indexer.types")));
  h.kv_source = TRY(keys.u64_list("attention.kv_source_map"));
  h.key_length = TRY(keys.u64("attention.key_length"));
  h.head_count = TRY(keys.u64("attention.head_count"));
  h.head_count_kv = TRY(keys.u64("attention.head_count_kv"));
  if (h.sliding.size() != h.block_count || h.has_indexer.size() != h.block_count ||
      h.kv_source.size() != h.block_count)
    return fail("per-layer metadata does not cover {} layers", h.block_count);

  if (TRY(keys.u64("expert_gating_func")) != 2 || TRY(keys.u64("expert_shared_count")) != 1 ||
      TRY(keys.u64("expert_weights_norm")) != 0)
    return fail("unsupported Kolibri MoE variant");

  // A zero key width or query head count passes the divisibility tests but
  // leaves heads without values: refused with the same message.
  if (h.key_length % 16 != 0 || h.key_length == 0) return fail("unsupported Kolibri attention shape");
  if (TRY(keys.u64("attention.value_length")) != h.key_length) return fail("unsupported Kolibri attention shape");
  if (TRY(keys.u64("rope.dimension_count")) != h.key_length) return fail("unsupported Kolibri attention shape");
  if (h.head_count_kv == 0 || h.head_count % h.head_count_kv != 0 || h.head_count == 0)
    return fail("unsupported Kolibri attention shape");

  bool indexer_seen = false;
  for (std::uint64_t i = 0; i < h.block_count; ++i) {
    const std::uint64_t s = h.kv_source[i];
    const bool bad = s > i || h.kv_source[s] != s || h.sliding[s] != h.sliding[i] ||
                     (h.sliding[i] && (s != i || h.has_indexer[i])) ||
                     (!h.sliding[i] && !h.has_indexer[i] && !indexer_seen);
    if (bad) return fail("layer {}: invalid indexer or K/V source", i);
    if (h.has_indexer[i]) indexer_seen = true;
  }

  const std::uint64_t trained_context = TRY(keys.u64("context_length"));
  h.context_length = trained_context;
  if (const std::uint64_t ctx = explicit_ctx(); ctx != 0) h.context_length = ctx;
  h.embedding_length = TRY(keys.u64("embedding_length"));
  h.vocab_size = TRY(token_embd_vocab_size(file));
  h.rope_freq_base = TRY(keys.f32("rope.freq_base"));
  h.rms_epsilon = TRY(keys.f32("attention.layer_norm_rms_epsilon"));
  h.expert_count = TRY(keys.u64("expert_count"));
  h.expert_used_count = TRY(keys.u64("expert_used_count"));
  h.leading_dense_block_count = TRY(keys.u64("leading_dense_block_count"));
  h.sliding_window = TRY(keys.u64("attention.sliding_window"));
  h.indexer_top_k = TRY(keys.u64("attention.indexer.top_k"));
  h.indexer_candidate_block_size = TRY(keys.u64("attention.indexer.candidate_block_size"));
  h.indexer_candidate_top_k_blocks = TRY(keys.u64("attention.indexer.candidate_top_k_blocks"));

  // Zeros that the forward would divide by or select nothing with.
  bool any_sliding = false, any_full = false;
  for (std::uint64_t i = 0; i < h.block_count; ++i) (h.sliding[i] ? any_sliding : any_full) = true;
  if (any_sliding && h.sliding_window == 0)
    return fail(zero_refusal("attention.sliding_window", "a sliding layer needs a window of at least one position"));
  // A window wider than the context the model was trained for holds no
  // meaning, and the cache trim counts in multiples of it.
  if (h.sliding_window > trained_context)
    return fail("{} is {}, wider than the model's context of {} positions ({})", full_key("attention.sliding_window"),
                h.sliding_window, trained_context, full_key("context_length"));
  if (any_full) {
    if (h.indexer_top_k == 0)
      return fail(zero_refusal("attention.indexer.top_k", "key selection needs at least one position"));
    if (h.indexer_candidate_block_size == 0)
      return fail(zero_refusal("attention.indexer.candidate_block_size", "candidate blocks need at least one position"));
    if (h.indexer_candidate_top_k_blocks == 0)
      return fail(zero_refusal("attention.indexer.candidate_top_k_blocks", "the indexer needs at least one block"));
  }
  if (h.leading_dense_block_count < h.block_count && h.expert_count == 0)
    return fail(zero_refusal("expert_count", "a mixture-of-experts layer needs at least one expert"));
  return h;
}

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
      const std::uint64_t F = TRY(tensor_rows_per_part(file, blk(i, "ffn_gate"), E, 1));
      KolibriDenseFfn f;
      f.ffn_gate = TRY(mat_of(file, blk(i, "ffn_gate"), E, F));
      f.ffn_up = TRY(mat_of(file, blk(i, "ffn_up"), E, F));
      f.ffn_down = TRY(mat_of(file, blk(i, "ffn_down"), F, E));
      L.dense = std::move(f);
    } else {
      KolibriMoeFfn f;
      f.ffn_gate_inp = TRY(mat_of(file, blk(i, "ffn_gate_inp"), E, n_exp));
      f.exp_probs_b = TRY(vec_of(file, fmt::format("blk.{}.exp_probs_b.bias", i), n_exp));
      const std::uint64_t F = TRY(tensor_rows_per_part(file, blk(i, "ffn_gate_exps"), E, n_exp));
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
  m.trace = run_switch("TORVEX_DS_TRACE").has_value();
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
  for (std::size_t i = 0; i < m.k_cache.size(); ++i)
    if (m.cache_base[i] > 0 && m.cache_base[i] + h.sliding_window > n) return false;
  // Every cached position adds the same number of values to a head's rows.
  const auto cut = [&](std::vector<std::vector<std::uint16_t>>& heads, std::uint64_t base) {
    const std::uint64_t rows = held - base;
    for (auto& head : heads) head.resize(head.size() / rows * (n - base));
  };
  for (std::size_t i = 0; i < m.k_cache.size(); ++i) {
    cut(m.k_cache[i], m.cache_base[i]);
    cut(m.v_cache[i], m.cache_base[i]);
  }
  // The candidate blocks that lie wholly before n stay.
  const std::uint64_t d = h.key_length, block = h.indexer_candidate_block_size;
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
  float s = amax / 6.0f;
  s = std::max(s, kMinScale);
  if (s >= 448.0f) return 448.0f;
  if (s < 0.015625f) return std::rint(s * 512.0f) * kMinScale;
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(s);
  const int e = static_cast<int>((bits >> 23) & 0xFF);
  const float f = static_cast<float>(bits & 0x7FFFFF) / 8388608.0f;  // fraction in [0, 1)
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
  below(5.0f, true, 4.0f);
  below(3.5f, false, 3.0f);
  below(2.5f, true, 2.0f);
  below(1.75f, false, 1.5f);
  below(1.25f, true, 1.0f);
  below(0.75f, false, 0.5f);
  below(0.25f, true, 0.0f);
  _mm256_storeu_ps(x, _mm256_or_ps(_mm256_mul_ps(s, q), sign));
}

}  // namespace

void nvfp4_round_trip_scalar(std::span<float> values) {
  const std::size_t blocks = values.size() / 16;
  for (std::size_t b = 0; b < blocks; ++b) {
    float* x = values.data() + b * 16;
    const float s = e4m3_scale(block_amax(x));
    for (int i = 0; i < 16; ++i) {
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
    round_eight_avx2(x, s);
    round_eight_avx2(x + 8, s);
  }
}

}  // namespace torvex
