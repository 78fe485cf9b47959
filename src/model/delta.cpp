#include <algorithm>
#include <cmath>
#include <cstring>

#include <immintrin.h>

#include "base/pool.hpp"
#include "base/spin.hpp"
#include "base/transpose8.hpp"
#include "model/float_tiles.hpp"
#include "model/internal.hpp"
#include "model/model.hpp"

namespace torvex {

using model_detail::ensure;
using model_detail::rotate_copy;
using model_detail::sigmoid;
using model_detail::silu;
using model_detail::silu8;

namespace {

// Divides each head of n values by max(its length, eps).
void unit_heads(float* v, std::size_t heads, std::size_t n, float eps) {
  for (std::size_t h = 0; h < heads; ++h) {
    float* x = v + h * n;
    float ss = 0.0f;
    for (std::size_t i = 0; i < n; ++i) ss += x[i] * x[i];
    const float inv = 1.0f / std::max(std::sqrt(ss), eps);
    for (std::size_t i = 0; i < n; ++i) x[i] *= inv;
  }
}

}  // namespace

namespace {

// Sizes and tensors of one recurrent layer.
struct DeltaDims {
  std::size_t ds, kg, vh, hv, G, C, K;
  bool interleave, sigmoid_gate;
  float eps, inv_sqrt_ds;
};

DeltaDims delta_dims(const ModelConfig& c) {
  DeltaDims d{};
  d.ds = c.ssm_d_state;
  d.kg = c.ssm_n_group;
  d.vh = c.ssm_dt_rank;
  d.hv = c.ssm_d_inner / std::max<std::size_t>(d.vh, 1);
  d.G = d.kg * d.ds;
  d.C = c.ssm_d_inner + 2 * d.G;
  d.K = c.ssm_conv;
  d.interleave = c.k_interleave;
  d.sigmoid_gate = c.arch == "qwen4exp";
  d.eps = c.eps;
  d.inv_sqrt_ds = 1.0f / std::sqrt(static_cast<float>(d.ds));
  return d;
}

// The key group value head m reads.
std::size_t head_group(const DeltaDims& d, std::size_t m) { return d.interleave ? m / (d.vh / d.kg) : m % d.kg; }

// Beta and the log-decay of value head m.
void head_gates(const DeltaTensors& t, std::size_t m, float b, float a, float& beta, float& decay) {
  beta = sigmoid(b);
  float tt = a + t.dt_bias[m];
  if (!(tt > 20.0f)) tt = std::log1p(std::exp(tt));
  decay = tt * t.a[m];
}

// The same into value head m's entries of the gate rows.
void head_gates(const DeltaTensors& t, std::size_t m, float b, float a, float* beta, float* decay) {
  head_gates(t, m, b, a, beta[m], decay[m]);
}

// The convolution of channels [c0, c1) at one position, the channels'
// state columns moved on by one.
void conv_channels(const DeltaDims& d, const DeltaTensors& t, const float* qkv, DeltaCache& cache, float* conv_out,
                   std::size_t c0, std::size_t c1) {
  delta_conv_channels(t.conv.data(), d.K, d.C, qkv, cache.conv.data(), conv_out, c0, c1);
}

// Gates, convolution and head normalisation of one position: beta and the
// log-decay per value head, the convolution output (q, k, v) of C channels.
void delta_prepare(const DeltaDims& d, const DeltaTensors& t, std::span<const float> qkv, std::span<const float> b,
                   std::span<const float> a, DeltaCache& cache, float* beta, float* decay, float* conv_out) {
  for (std::size_t m = 0; m < d.vh; ++m) head_gates(t, m, b[m], a[m], beta, decay);
  conv_channels(d, t, qkv.data(), cache, conv_out, 0, d.C);
  unit_heads(conv_out, d.kg, d.ds, d.eps);
  unit_heads(conv_out + d.G, d.kg, d.ds, d.eps);
}

// conv_channels of channels [c0, c1) at positions 0 .. n - 1 in turn (rows
// of C values in qkv and conv_out), the same values: eight channels at a
// time, their state columns held in registers over the positions instead
// of being moved on in memory at every one, each lane's sum taken in the
// order conv_channels takes it (a product and an add at a time, from
// zero); the channels left over as conv_channels runs them.
void conv_positions(const DeltaDims& d, const DeltaTensors& t, const float* qkv, std::size_t n, DeltaCache& cache,
                    float* conv_out, std::size_t c0, std::size_t c1) {
  constexpr std::size_t kMostTaps = 8;
  const std::size_t C = d.C, K = d.K;
  std::size_t ch = c0;
  if (K >= 2 && K <= kMostTaps) {
    float* st = cache.conv.data();
    for (; ch + 8 <= c1; ch += 8) {
      __m256 taps[kMostTaps], win[kMostTaps];
      for (std::size_t j = 0; j < K; ++j) {
        alignas(32) float lane[8];
        for (std::size_t l = 0; l < 8; ++l) lane[l] = t.conv[(ch + l) * K + j];
        taps[j] = _mm256_load_ps(lane);
      }
      for (std::size_t j = 0; j + 1 < K; ++j) win[j] = _mm256_loadu_ps(st + j * C + ch);
      for (std::size_t p = 0; p < n; ++p) {
        const __m256 x = _mm256_loadu_ps(qkv + p * C + ch);
        __m256 acc = _mm256_setzero_ps();
        for (std::size_t j = 0; j + 1 < K; ++j) acc = _mm256_add_ps(acc, _mm256_mul_ps(win[j], taps[j]));
        acc = _mm256_add_ps(acc, _mm256_mul_ps(x, taps[K - 1]));
        _mm256_storeu_ps(conv_out + p * C + ch, silu8(acc));
        for (std::size_t j = 0; j + 2 < K; ++j) win[j] = win[j + 1];
        win[K - 2] = x;
      }
      for (std::size_t j = 0; j + 1 < K; ++j) _mm256_storeu_ps(st + j * C + ch, win[j]);
    }
  }
  if (ch == c1) return;
  for (std::size_t p = 0; p < n; ++p) conv_channels(d, t, qkv + p * C, cache, conv_out + p * C, ch, c1);
}

// Rows j0 .. j0 + 7 of a head's state S (rows of ds values, ds a multiple
// of 8) through one position: each row scaled by e, its product with kn,
// its correction, the update and its product with qn into yo[j0 ..], every
// row's sums in index order as the row-at-a-time form runs them: the
// vectors hold eight rows, a lane each, their terms turned over eight
// columns at a time so that each lane adds its own row's terms in order.
void delta_rows8(float* S, std::size_t ds, std::size_t j0, float e, const float* kn, const float* qn,
                 const float* vm, float beta, float inv_sqrt_ds, float* yo) {
  float* rows = S + j0 * ds;
  const __m256 ve = _mm256_set1_ps(e);
  __m256 acc = _mm256_setzero_ps();
  __m256 r[8];
  for (std::size_t c = 0; c < ds; c += 8) {
    const __m256 k = _mm256_loadu_ps(kn + c);
    for (std::size_t l = 0; l < 8; ++l) {
      float* at = rows + l * ds + c;
      const __m256 x = _mm256_mul_ps(_mm256_loadu_ps(at), ve);
      _mm256_storeu_ps(at, x);
      r[l] = _mm256_mul_ps(x, k);
    }
    transpose8(r);
    for (std::size_t m = 0; m < 8; ++m) acc = _mm256_add_ps(acc, r[m]);
  }
  alignas(32) float u[8];
  _mm256_store_ps(u, _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(vm + j0), acc), _mm256_set1_ps(beta)));
  __m256 o = _mm256_setzero_ps();
  for (std::size_t c = 0; c < ds; c += 8) {
    const __m256 k = _mm256_loadu_ps(kn + c), q = _mm256_loadu_ps(qn + c);
    for (std::size_t l = 0; l < 8; ++l) {
      float* at = rows + l * ds + c;
      const __m256 x = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(u[l]), k), _mm256_loadu_ps(at));
      _mm256_storeu_ps(at, x);
      r[l] = _mm256_mul_ps(x, q);
    }
    transpose8(r);
    for (std::size_t m = 0; m < 8; ++m) o = _mm256_add_ps(o, r[m]);
  }
  _mm256_storeu_ps(yo + j0, _mm256_mul_ps(o, _mm256_set1_ps(inv_sqrt_ds)));
}

// Rows [j0, j1) of value head m's state through one prepared position (e
// the head's decay factor, beta its gate), their raw outputs into y: eight
// at a time in vector lanes from j0 where the rows' length allows, the rest
// four at a time, then one by one; each row keeps its own sums in index
// order and the independent chains only overlap in the processor, so any
// cut of a head's rows gives the same bits.
void head_rows(const DeltaDims& d, std::size_t m, std::size_t j0, std::size_t j1, const float* conv_out, float e,
               float beta, float* y, float* state) {
  const std::size_t ds = d.ds, hv = d.hv;
  const float inv_sqrt_ds = d.inv_sqrt_ds;
  const std::size_t n = head_group(d, m);
  const float* qn = conv_out + n * ds;
  const float* kn = conv_out + d.G + n * ds;
  const float* vm = conv_out + 2 * d.G + m * hv;
  float* S = state + m * hv * ds;
  float* yo = y + m * hv;
  std::size_t j = j0;
  if (ds % 8 == 0)
    for (; j + 8 <= j1; j += 8) delta_rows8(S, ds, j, e, kn, qn, vm, beta, inv_sqrt_ds, yo);
  for (std::size_t i = j * ds; i < j1 * ds; ++i) S[i] *= e;
  for (; j + 4 <= j1; j += 4) {
    float* r0 = S + j * ds;
    float* r1 = r0 + ds;
    float* r2 = r1 + ds;
    float* r3 = r2 + ds;
    float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f;
    for (std::size_t i = 0; i < ds; ++i) {
      a0 += r0[i] * kn[i];
      a1 += r1[i] * kn[i];
      a2 += r2[i] * kn[i];
      a3 += r3[i] * kn[i];
    }
    const float u0 = (vm[j] - a0) * beta, u1 = (vm[j + 1] - a1) * beta;
    const float u2 = (vm[j + 2] - a2) * beta, u3 = (vm[j + 3] - a3) * beta;
    float o0 = 0.0f, o1 = 0.0f, o2 = 0.0f, o3 = 0.0f;
    for (std::size_t i = 0; i < ds; ++i) {
      r0[i] = u0 * kn[i] + r0[i];
      r1[i] = u1 * kn[i] + r1[i];
      r2[i] = u2 * kn[i] + r2[i];
      r3[i] = u3 * kn[i] + r3[i];
      o0 += r0[i] * qn[i];
      o1 += r1[i] * qn[i];
      o2 += r2[i] * qn[i];
      o3 += r3[i] * qn[i];
    }
    yo[j] = o0 * inv_sqrt_ds;
    yo[j + 1] = o1 * inv_sqrt_ds;
    yo[j + 2] = o2 * inv_sqrt_ds;
    yo[j + 3] = o3 * inv_sqrt_ds;
  }
  for (; j < j1; ++j) {
    float* row = S + j * ds;
    float r = 0.0f;
    for (std::size_t i = 0; i < ds; ++i) r += row[i] * kn[i];
    const float u = (vm[j] - r) * beta;
    float o = 0.0f;
    for (std::size_t i = 0; i < ds; ++i) {
      row[i] = u * kn[i] + row[i];
      o += row[i] * qn[i];
    }
    yo[j] = o * inv_sqrt_ds;
  }
}

// The gated norm of value head m's outputs, once all its rows are made.
void head_norm(const DeltaDims& d, std::span<const float> norm, std::size_t m, const float* z, float* y) {
  const std::size_t hv = d.hv;
  float* yo = y + m * hv;
  float ss = 0.0f;
  for (std::size_t jj = 0; jj < hv; ++jj) ss += yo[jj] * yo[jj];
  const float inv = 1.0f / std::sqrt(ss / static_cast<float>(hv) + d.eps);
  for (std::size_t j = 0; j < hv; ++j) {
    const float zv = z[m * hv + j];
    const float act = d.sigmoid_gate ? sigmoid(zv) : silu(zv);
    yo[j] = act * (inv * yo[j] * norm[j]);
  }
}

// The delta rule of value head m for one prepared position.
void delta_head(const DeltaDims& d, std::span<const float> norm, std::size_t m, const float* conv_out,
                const float* beta, const float* decay, const float* z, float* y, float* state) {
  head_rows(d, m, 0, d.hv, conv_out, std::exp(decay[m]), beta[m], y, state);
  head_norm(d, norm, m, z, y);
}

// The fast road's form of a prompt chunk: per value head, the positions in
// blocks of up to 64, each block's delta rule as matrix products. Within a
// block with log-decays summed to G_t, the state before it S0 and
// a_ts = beta_t exp(G_t - G_s) (k_t . k_s), the corrections u_t solve
// u_t = beta_t (v_t - exp(G_t) S0 k_t) - sum_{s<t} a_ts u_s; the outputs are
// exp(G_t) S0 q_t + sum_{s<=t} exp(G_t - G_s) (q_t . k_s) u_s and the state
// after it exp(G_L) S0 + sum_s exp(G_L - G_s) u_s k_s^T: the values of the
// step per position up to rounding. Convolutions and norms run over the
// whole chunk first; each head's task makes its own gates.
void delta_chunk_fast(const DeltaDims& d, const DeltaTensors& t, std::size_t n, std::span<const float> qkv,
                      std::span<const float> z, std::span<const float> b, std::span<const float> a,
                      DeltaCache& cache, std::span<float> y, StepScratch& s) {
  using model_detail::gemm_add;
  using model_detail::gemm_add_bt;
  const std::size_t C = d.C, ds = d.ds, hv = d.hv, vh = d.vh, di = vh * hv;
  float* co = s.conv_out.data();
  // Each channel's convolution runs over the positions in order. Where
  // every query and key head lies inside one block of channels, the block's
  // task also normalises its heads; each value head's gates are made by the
  // head's own task below. Every value sees the operations of the serial
  // order.
  constexpr std::size_t kChannels = 256;
  const bool heads_in_blocks = ds > 0 && kChannels % ds == 0;
  parallel_for((C + kChannels - 1) / kChannels, 1, [&](std::size_t b0, std::size_t b1) {
    const std::size_t c0 = b0 * kChannels, c1 = std::min(C, b1 * kChannels);
    conv_positions(d, t, qkv.data(), n, cache, co, c0, c1);
    if (!heads_in_blocks) return;
    for (std::size_t h0 = c0; h0 < std::min(c1, 2 * d.G); h0 += ds)
      for (std::size_t p = 0; p < n; ++p) unit_heads(co + p * C + h0, 1, ds, d.eps);
  });
  if (!heads_in_blocks) {
    parallel_for(n, 1, [&](std::size_t p0, std::size_t p1) {
      for (std::size_t p = p0; p < p1; ++p) {
        unit_heads(co + p * C, d.kg, ds, d.eps);
        unit_heads(co + p * C + d.G, d.kg, ds, d.eps);
      }
    });
  }
  constexpr std::size_t kBlock = 64;
  const std::size_t L_most = std::min(n, kBlock);
  parallel_for(vh, 1, [&](std::size_t m0, std::size_t m1) {
    std::vector<float> St(ds * hv), R(L_most * hv), W(L_most * hv), U(L_most * hv), O(L_most * hv),
        KK(L_most * L_most), QK(L_most * L_most), KwT(ds * L_most), G(L_most), row(L_most);
    for (std::size_t m = m0; m < m1; ++m) {
      for (std::size_t p = 0; p < n; ++p)
        head_gates(t, m, b[p * vh + m], a[p * vh + m], s.beta.data() + p * vh, s.alpha.data() + p * vh);
      const std::size_t grp = head_group(d, m);
      float* S = cache.state.data() + m * hv * ds;
      model_detail::transpose(hv, ds, S, ds, St.data(), hv);
      for (std::size_t p0 = 0; p0 < n; p0 += kBlock) {
        const std::size_t L = std::min(kBlock, n - p0);
        const float* Q = co + p0 * C + grp * ds;
        const float* K = co + p0 * C + d.G + grp * ds;
        const float* V = co + p0 * C + 2 * d.G + m * hv;
        float acc = 0.0f;
        for (std::size_t i = 0; i < L; ++i) {
          acc += s.alpha[(p0 + i) * vh + m];
          G[i] = acc;
        }
        std::fill(R.begin(), R.begin() + static_cast<std::ptrdiff_t>(L * hv), 0.0f);
        std::fill(W.begin(), W.begin() + static_cast<std::ptrdiff_t>(L * hv), 0.0f);
        gemm_add(L, hv, ds, K, C, St.data(), hv, R.data(), hv);
        gemm_add(L, hv, ds, Q, C, St.data(), hv, W.data(), hv);
        std::fill(KK.begin(), KK.begin() + static_cast<std::ptrdiff_t>(L * L), 0.0f);
        std::fill(QK.begin(), QK.begin() + static_cast<std::ptrdiff_t>(L * L), 0.0f);
        for (std::size_t i = 0; i < L; ++i) {
          gemm_add_bt(1, i, ds, K + i * C, C, K, C, KK.data() + i * L, L);
          gemm_add_bt(1, i + 1, ds, Q + i * C, C, K, C, QK.data() + i * L, L);
        }
        // Corrections, one position after another.
        for (std::size_t i = 0; i < L; ++i) {
          const float beta = s.beta[(p0 + i) * vh + m], gi = std::exp(G[i]);
          float* u = U.data() + i * hv;
          const float* v = V + i * C;
          const float* r = R.data() + i * hv;
          for (std::size_t j = 0; j < hv; ++j) u[j] = beta * (v[j] - gi * r[j]);
          for (std::size_t s2 = 0; s2 < i; ++s2) row[s2] = -beta * std::exp(G[i] - G[s2]) * KK[i * L + s2];
          gemm_add(1, hv, i, row.data(), L, U.data(), hv, u, hv);
        }
        // Outputs: the old state's share, then the block's own.
        for (std::size_t i = 0; i < L; ++i) {
          const float gi = std::exp(G[i]);
          for (std::size_t j = 0; j < hv; ++j) O[i * hv + j] = gi * W[i * hv + j];
          for (std::size_t s2 = 0; s2 <= i; ++s2) QK[i * L + s2] *= std::exp(G[i] - G[s2]);
          for (std::size_t s2 = i + 1; s2 < L; ++s2) QK[i * L + s2] = 0.0f;
        }
        gemm_add(L, hv, L, QK.data(), L, U.data(), hv, O.data(), hv);
        // The state after the block.
        const float gl = std::exp(G[L - 1]);
        for (std::size_t x = 0; x < ds * hv; ++x) St[x] *= gl;
        // KwT = (w_i K_i) turned over, eight positions by eight channels
        // at a time through the registers where the block is whole.
        for (std::size_t i = 0; i < L; ++i) row[i] = std::exp(G[L - 1] - G[i]);
        std::size_t i8 = 0;
        if (ds % 8 == 0)
          for (; i8 + 8 <= L; i8 += 8)
            for (std::size_t x0 = 0; x0 < ds; x0 += 8) {
              __m256 v[8];
              for (std::size_t r = 0; r < 8; ++r)
                v[r] = _mm256_mul_ps(_mm256_set1_ps(row[i8 + r]), _mm256_loadu_ps(K + (i8 + r) * C + x0));
              transpose8(v);
              for (std::size_t x = 0; x < 8; ++x) _mm256_storeu_ps(KwT.data() + (x0 + x) * L + i8, v[x]);
            }
        for (std::size_t i = i8; i < L; ++i)
          for (std::size_t x = 0; x < ds; ++x) KwT[x * L + i] = row[i] * K[i * C + x];
        gemm_add(ds, hv, L, KwT.data(), L, U.data(), hv, St.data(), hv);
        // The gated norm of each output.
        for (std::size_t i = 0; i < L; ++i) {
          const std::size_t p = p0 + i;
          float* yo = y.data() + p * di + m * hv;
          const float* o = O.data() + i * hv;
          float ss = 0.0f;
          for (std::size_t j = 0; j < hv; ++j) {
            yo[j] = o[j] * d.inv_sqrt_ds;
            ss += yo[j] * yo[j];
          }
          const float inv = 1.0f / std::sqrt(ss / static_cast<float>(hv) + d.eps);
          for (std::size_t j = 0; j < hv; ++j) {
            const float zv = z[p * di + m * hv + j];
            const float act = d.sigmoid_gate ? sigmoid(zv) : silu(zv);
            yo[j] = act * (inv * yo[j] * t.norm[j]);
          }
        }
      }
      model_detail::transpose(ds, hv, St.data(), hv, S, ds);
    }
  });
}

// Whether a decode step's tasks can start with one per key group (its query
// and key channels), each value head's parts then making their own value
// channels and gates, and delta_net_chunk's form by key groups too: where
// every head reads one of the groups.
bool step_by_groups(const DeltaDims& d, std::size_t di) {
  bool grouped = d.K >= 2 && d.kg > 0 && d.vh * d.hv == di && !(d.interleave && d.vh < d.kg);
  for (std::size_t m = 0; grouped && m < d.vh; ++m) grouped = head_group(d, m) < d.kg;
  return grouped;
}

// The parts a value head's rows are cut into for a decode step of
// `members` and their rows: whole eight-row blocks (the vector lanes'
// rows), as many parts as make about four tasks a member. Each part also
// reads its group's query and key heads and makes the head's gates, so
// parts are no smaller than the members' balance needs.
void head_parts(const DeltaDims& d, std::size_t members, std::size_t& parts, std::size_t& rows) {
  const std::size_t most = std::max<std::size_t>(1, d.hv / 8);
  const std::size_t want = std::clamp<std::size_t>((4 * members + d.vh - 1) / std::max<std::size_t>(d.vh, 1), 1, most);
  rows = std::max<std::size_t>(8, ((d.hv + want - 1) / want + 7) / 8 * 8);
  parts = (d.hv + rows - 1) / rows;
}

// delta_net_chunk's form for `members` threads: by key groups (each with
// its channels and value heads) where there are about as many groups as
// heads or threads to share them; else the gates, convolution and norms
// first, then the value heads. The same values.
bool step_grouped(const DeltaDims& d, std::size_t di, std::size_t members) {
  return step_by_groups(d, di) && d.kg >= std::min(d.vh, members);
}

// Key group g at one position: its query and key channels convolved and
// normalised, then each value head that reads it: the head's value
// channels, gates and delta rule. b and a are the position's gate inputs
// (one per value head); beta and decay the position's gate rows.
void delta_group_position(const DeltaDims& d, const DeltaTensors& t, std::size_t g, const float* in,
                          DeltaCache& cache, float* co, const float* b, const float* a, float* beta, float* decay,
                          const float* z, float* y, float* state) {
  conv_channels(d, t, in, cache, co, g * d.ds, (g + 1) * d.ds);
  conv_channels(d, t, in, cache, co, d.G + g * d.ds, d.G + (g + 1) * d.ds);
  unit_heads(co + g * d.ds, 1, d.ds, d.eps);
  unit_heads(co + d.G + g * d.ds, 1, d.ds, d.eps);
  for (std::size_t m = 0; m < d.vh; ++m) {
    if (head_group(d, m) != g) continue;
    conv_channels(d, t, in, cache, co, 2 * d.G + m * d.hv, 2 * d.G + (m + 1) * d.hv);
    head_gates(t, m, b[m], a[m], beta, decay);
    delta_head(d, t.norm, m, co, beta, decay, z, y, state);
  }
}

}  // namespace

void delta_conv_channels(const float* conv, std::size_t K, std::size_t C, const float* qkv, float* st,
                         float* conv_out, std::size_t c0, std::size_t c1) {
  std::size_t ch = c0;
  // Eight channels at a time, each lane with the steps of one channel (its
  // taps gathered from their rows of K).
  if (K >= 2) {
    const int k = static_cast<int>(K);
    const __m256i lanes = _mm256_setr_epi32(0, k, 2 * k, 3 * k, 4 * k, 5 * k, 6 * k, 7 * k);
    for (; ch + 8 <= c1; ch += 8) {
      const float* taps = conv + ch * K;
      __m256 acc = _mm256_setzero_ps();
      for (std::size_t j = 0; j + 1 < K; ++j)
        acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(st + j * C + ch),
                                               _mm256_i32gather_ps(taps + j, lanes, 4)));
      const __m256 x = _mm256_loadu_ps(qkv + ch);
      acc = _mm256_add_ps(acc, _mm256_mul_ps(x, _mm256_i32gather_ps(taps + (K - 1), lanes, 4)));
      _mm256_storeu_ps(conv_out + ch, silu8(acc));
      for (std::size_t j = 0; j + 2 < K; ++j) _mm256_storeu_ps(st + j * C + ch, _mm256_loadu_ps(st + (j + 1) * C + ch));
      _mm256_storeu_ps(st + (K - 2) * C + ch, x);
    }
  }
  for (; ch < c1; ++ch) {
    const float* taps = conv + ch * K;
    float acc = 0.0f;
    for (std::size_t j = 0; j + 1 < K; ++j) acc += st[j * C + ch] * taps[j];
    acc += qkv[ch] * taps[K - 1];
    conv_out[ch] = silu(acc);
    for (std::size_t j = 0; j + 2 < K; ++j) st[j * C + ch] = st[(j + 1) * C + ch];
    st[(K - 2) * C + ch] = qkv[ch];
  }
}

Result<void> delta_net_core(const Model& model, std::uint64_t layer, std::span<const float> qkv,
                            std::span<const float> z, std::span<const float> b, std::span<const float> a,
                            DeltaCache& cache, std::span<float> y, StepScratch& s) {
  return delta_net_chunk(model, layer, 1, qkv, z, b, a, cache, y, s);
}

Result<void> delta_net_chunk(const Model& model, std::uint64_t layer, std::size_t n, std::span<const float> qkv,
                             std::span<const float> z, std::span<const float> b, std::span<const float> a,
                             DeltaCache& cache, std::span<float> y, StepScratch& s) {
  const ModelConfig& c = model.config;
  const DeltaTensors& t = model.layer[layer].delta;
  const DeltaDims d = delta_dims(c);
  const std::size_t di = c.ssm_d_inner;
  ensure(s.beta, n * d.vh);
  ensure(s.alpha, n * d.vh);
  ensure(s.conv_out, n * d.C);
  float* state = cache.state.data();
  bool chunked = model.fast_cpu && n > 1 && d.K >= 2 && d.kg > 0 && d.vh * d.hv == di;
  for (std::size_t m = 0; chunked && m < d.vh; ++m) chunked = head_group(d, m) < d.kg;
  if (chunked) {
    delta_chunk_fast(d, t, n, qkv, z, b, a, cache, y, s);
    if (c.hadamard && c.hadamard->dense)
      for (std::size_t p = 0; p < n; ++p) TRY(hadamard_rotate_in_place(*c.hadamard, y.subspan(p * di, di), d.kg, d.vh));
    return {};
  }
  // Each key group's task convolves and normalises the group's query and
  // key channels, then, for each value head that reads the group, the head's
  // value channels, gates and delta rule, position after position: every
  // channel and head sees the values of the serial order, and the gates,
  // convolution and norms run inside the loop of the heads. Taken where
  // there are about as many groups as heads or threads to share them.
  if (step_grouped(d, di, pool_threads())) {
    parallel_for(d.kg, 1, [&](std::size_t g0, std::size_t g1) {
      for (std::size_t g = g0; g < g1; ++g)
        for (std::size_t p = 0; p < n; ++p)
          delta_group_position(d, t, g, qkv.data() + p * d.C, cache, s.conv_out.data() + p * d.C,
                               b.data() + p * d.vh, a.data() + p * d.vh, s.beta.data() + p * d.vh,
                               s.alpha.data() + p * d.vh, z.data() + p * di, y.data() + p * di, state);
    });
    if (c.hadamard && c.hadamard->dense)
      for (std::size_t p = 0; p < n; ++p) TRY(hadamard_rotate_in_place(*c.hadamard, y.subspan(p * di, di), d.kg, d.vh));
    return {};
  }
  for (std::size_t p = 0; p < n; ++p)
    delta_prepare(d, t, qkv.subspan(p * d.C, d.C), b.subspan(p * d.vh, d.vh), a.subspan(p * d.vh, d.vh), cache,
                  s.beta.data() + p * d.vh, s.alpha.data() + p * d.vh, s.conv_out.data() + p * d.C);
  // Value heads are independent: each runs every position of the chunk in
  // order on its own state block.
  parallel_for(d.vh, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t m = begin; m < end; ++m)
      for (std::size_t p = 0; p < n; ++p)
        delta_head(d, t.norm, m, s.conv_out.data() + p * d.C, s.beta.data() + p * d.vh, s.alpha.data() + p * d.vh,
                   z.data() + p * di, y.data() + p * di, state);
  });
  if (c.hadamard && c.hadamard->dense)
    for (std::size_t p = 0; p < n; ++p) TRY(hadamard_rotate_in_place(*c.hadamard, y.subspan(p * di, di), d.kg, d.vh));
  return {};
}

bool delta_step_fits(const ModelConfig& c) {
  const DeltaDims d = delta_dims(c);
  return !c.hadamard && d.vh <= kMaxStepHeads && d.kg <= kMaxStepHeads && step_by_groups(d, c.ssm_d_inner);
}

std::size_t delta_step_ready(const Model& model, std::uint64_t layer, DeltaCache& cache, StepScratch& s,
                             DeltaStepCounters& counters, std::size_t members) {
  const DeltaDims d = delta_dims(model.config);
  MODEL_INVARIANT(delta_step_fits(model.config) && cache.state.size() == d.vh * d.hv * d.ds &&
                  cache.conv.size() == (d.K - 1) * d.C && model.layer[layer].delta.conv.size() == d.C * d.K);
  ensure(s.conv_out, d.C);
  head_parts(d, members, counters.parts, counters.part_rows);
  const std::size_t parts = counters.parts;
  for (std::size_t g = 0; g < d.kg; ++g) counters.group_made[g].store(0, std::memory_order_relaxed);
  for (std::size_t m = 0; m < d.vh; ++m)
    counters.parts_left[m].store(static_cast<std::uint32_t>(parts), std::memory_order_relaxed);
  return d.kg + d.vh * parts;
}

std::optional<std::size_t> delta_step_task(const Model& model, std::uint64_t layer, std::span<const float> qkv,
                                           std::span<const float> z, std::span<const float> b,
                                           std::span<const float> a, DeltaCache& cache, std::span<float> y,
                                           StepScratch& s, DeltaStepCounters& counters, std::size_t task) {
  const DeltaTensors& t = model.layer[layer].delta;
  const DeltaDims d = delta_dims(model.config);
  float* co = s.conv_out.data();
  if (task < d.kg) {
    // Key group `task`: its query and key channels, then the heads' parts
    // that read them may go on.
    const std::size_t g = task;
    conv_channels(d, t, qkv.data(), cache, co, g * d.ds, (g + 1) * d.ds);
    conv_channels(d, t, qkv.data(), cache, co, d.G + g * d.ds, d.G + (g + 1) * d.ds);
    unit_heads(co + g * d.ds, 1, d.ds, d.eps);
    unit_heads(co + d.G + g * d.ds, 1, d.ds, d.eps);
    counters.group_made[g].store(1, std::memory_order_release);
    return std::nullopt;
  }
  const std::size_t parts = counters.parts, rows = counters.part_rows, r = task - d.kg;
  const std::size_t m = r / parts, j0 = r % parts * rows, j1 = std::min(d.hv, j0 + rows);
  // The group's task was claimed before this one: rarely still running.
  spin_until([&] { return counters.group_made[head_group(d, m)].load(std::memory_order_acquire) != 0; });
  // Each value channel is read by its own row alone.
  const std::size_t v0 = 2 * d.G + m * d.hv;
  conv_channels(d, t, qkv.data(), cache, co, v0 + j0, v0 + j1);
  float beta = 0.0f, decay = 0.0f;
  head_gates(t, m, b[m], a[m], beta, decay);
  if (layer < s.delta_before.size() && !s.delta_before[layer].empty()) {
    const float* rows = cache.state.data() + (m * d.hv + j0) * d.ds;
    std::copy(rows, rows + (j1 - j0) * d.ds, s.delta_before[layer].data() + (m * d.hv + j0) * d.ds);
  }
  head_rows(d, m, j0, j1, co, std::exp(decay), beta, y.data(), cache.state.data());
  // The last part of the head to finish sees the others' rows through the counter.
  if (counters.parts_left[m].fetch_sub(1, std::memory_order_acq_rel) != 1) return std::nullopt;
  head_norm(d, t.norm, m, z.data(), y.data());
  return m;
}

Result<void> delta_net_layer(const Model& model, std::uint64_t layer, std::span<const float> x, DeltaCache& cache,
                             std::span<float> out, StepScratch& s) {
  const ModelConfig& c = model.config;
  const DeltaTensors& t = model.layer[layer].delta;
  std::span<const float> xin = x;
  if (c.hadamard && c.hadamard->dense) {
    TRY(rotate_copy(*c.hadamard, x, s.xr));
    xin = s.xr;
  }
  ensure(s.qkv, t.qkv.ne1);
  ensure(s.z, t.gate.ne1);
  ensure(s.bproj, t.beta.ne1);
  ensure(s.aproj, t.alpha.ne1);
  s.hold_a.reset();
  s.hold_b.reset();
  if (xin.data() == x.data()) {
    const MatvecJob all[] = {{&t.qkv, s.qkv}, {&t.gate, s.z}, {&t.beta, s.bproj}, {&t.alpha, s.aproj}};
    model_matvec_group(model, all, x, &s.hold_a);
  } else {
    const MatvecJob in[] = {{&t.qkv, s.qkv}, {&t.gate, s.z}};
    const MatvecJob raw[] = {{&t.beta, s.bproj}, {&t.alpha, s.aproj}};
    model_matvec_group(model, in, xin, &s.hold_a);
    model_matvec_group(model, raw, x, &s.hold_b);
  }
  ensure(s.y, c.ssm_d_inner);
  if (layer < s.delta_before.size() && !s.delta_before[layer].empty())
    std::copy(cache.state.begin(), cache.state.end(), s.delta_before[layer].begin());
  TRY(delta_net_core(model, layer, s.qkv, s.z, s.bproj, s.aproj, cache, s.y, s));
  s.hold_a.reset();
  model_matvec_into(model, t.out, s.y, out, &s.hold_a);
  return {};
}

}  // namespace torvex
