#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>

#include <fmt/format.h>
#include <immintrin.h>

#include "base/argmax.hpp"
#include "base/dot8.hpp"
#include "base/expf.hpp"
#include "base/pool.hpp"
#include "base/run_env.hpp"
#include "base/transpose8.hpp"
#include "mat/context.hpp"
#include "families/raon/raon.hpp"
#include "family_ops/lanes.hpp"
#include "family_ops/switches.hpp"
#include "cpu_moe/kernels.hpp"
#include "cpu_moe/matvec.hpp"
#include "cpu_moe/products.hpp"
#include "cpu_moe/q8k.hpp"
#include "mat/products.hpp"
#include "mat/routines.hpp"
#include "quant/dequant.hpp"
#include "quant/quant_type.hpp"

namespace torvex {
namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
  if (b < a) return 0.0;
  const auto d = b - a;
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - s);
  return (static_cast<double>(s.count()) + static_cast<double>(ns.count()) / 1e9) * 1000.0;
}

float sigmoid(float y) { return 1.0f / (1.0f + std::exp(-y)); }
float silu(float y) { return y * sigmoid(y); }
float softplus(float y) {
  if (y > 20.0f) return y;
  if (y < -20.0f) return std::exp(y);
  return std::log1p(std::exp(y)) ;
}

// dot8_sequential of G groups of eight rows against x, the groups' sums
// side by side (every lane's sum in the order of dot8_sequential, so its
// bits).
template <std::size_t G>
void dot8_groups(const float* const rows[G][8], const float* x, std::size_t n, float out[G][8]) {
  __m256 acc[G];
  for (std::size_t g = 0; g < G; ++g) acc[g] = _mm256_set1_ps(0.0f);
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    for (std::size_t g = 0; g < G; ++g) {
      __m256 v[8];
      for (std::size_t t = 0; t < 8; ++t) v[t] = _mm256_loadu_ps(rows[g][t] + k);
      transpose8(v);
      for (std::size_t j = 0; j < 8; ++j) acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(v[j], _mm256_set1_ps(x[k + j])));
    }
  }
  for (std::size_t g = 0; g < G; ++g) _mm256_storeu_ps(out[g], acc[g]);
  for (; k < n; ++k)
    for (std::size_t g = 0; g < G; ++g)
      for (std::size_t t = 0; t < 8; ++t) out[g][t] += rows[g][t][k] * x[k];
}

// Eight lanes of std::exp, sigmoid and softplus, each lane the bits of the
// function on its own: the library's exp through expf8 where every lane is
// inside its range, else lane by lane.
void exp_lanes(const float* x, float* out) {
  const __m256 v = _mm256_loadu_ps(x);
  if (expf8_inside(v) == 0xFF) {
    _mm256_storeu_ps(out, expf8(v));
    return;
  }
  for (std::size_t t = 0; t < 8; ++t) out[t] = std::exp(x[t]);
}

void sigmoid_lanes(const float* y, float* out) {
  const __m256 ny = _mm256_xor_ps(_mm256_loadu_ps(y), _mm256_set1_ps(-0.0f));
  if (expf8_inside(ny) == 0xFF) {
    const __m256 one = _mm256_set1_ps(1.0f);
    _mm256_storeu_ps(out, _mm256_div_ps(one, _mm256_add_ps(one, expf8(ny))));
    return;
  }
  for (std::size_t t = 0; t < 8; ++t) out[t] = sigmoid(y[t]);
}

void softplus_lanes(const float* y, float* out) {
  alignas(32) float e[8];
  exp_lanes(y, e);
  for (std::size_t t = 0; t < 8; ++t) out[t] = y[t] > 20.0f ? y[t] : y[t] < -20.0f ? e[t] : std::log1p(e[t]);
}

// x v w, v = 1 / sqrt(mean(x^2) + eps); entries past w keep x v.
void rms_norm_into(std::span<const float> x, std::span<const float> w, float eps, std::span<float> out) {
  float ss = 0;
  for (float v : x) ss += v * v;
  const float nu = 1.0f / std::sqrt(ss / static_cast<float>(x.size()) + eps);
  for (std::size_t j = 0; j < x.size(); ++j) out[j] = x[j] * nu;
  const std::size_t k = std::min(w.size(), x.size());
  for (std::size_t j = 0; j < k; ++j) out[j] *= w[j];
}

std::vector<float> rms_norm(std::span<const float> x, std::span<const float> w, float eps) {
  std::vector<float> out(x.size());
  rms_norm_into(x, w, eps, out);
  return out;
}

// The SiTU activation of n gate and up values (the gates at g[i], the ups
// at u[i]), in blocks on the pool: each value is its own, so the blocks give
// the bits of the plain loop.
std::vector<float> situ_values(const float* g, const float* u, std::uint64_t n, float beta, float lb) {
  std::vector<float> act(n);
  // A token's values about one block a thread (blocks of whole vectors of
  // eight), a chunk's in blocks of 2048.
  const std::size_t threads = pool_threads();
  const std::size_t grain = std::clamp<std::size_t>(((n + threads - 1) / threads + 7) / 8 * 8, 64, 2048);
  parallel_for(n, grain, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) act[i] = raon_situ(g[i], u[i], beta, lb);
  });
  return act;
}

std::vector<float> embed(const RaonModel& m, std::uint32_t id) {
  const std::uint64_t E = m.hparams.n_embd;
  const std::uint64_t b = row_bytes(m.token_embd.quant, E);
  std::vector<float> row(E, 0.0f);
  dequantize_row(m.token_embd.quant, m.token_embd.data + static_cast<std::uint64_t>(id) * b, b, row.data(), E);
  return row;
}

std::vector<float> mat_vec_out(const Mat& m, std::span<const float> x) {
  std::vector<float> y(m.rows);
  mat_vec(m, x, y);
  return y;
}

std::vector<std::span<const float>> row_spans(std::span<const float> block, std::uint64_t n, std::uint64_t w) {
  std::vector<std::span<const float>> rows;
  rows.reserve(n);
  for (std::uint64_t t = 0; t < n; ++t) rows.push_back(block.subspan(t * w, w));
  return rows;
}

std::vector<float> mul_rows(const Mat& m, std::span<const float> block, std::uint64_t n, std::uint64_t w) {
  const auto rows = row_spans(block, n, w);
  return mat_mul_rows(m, rows);
}

// Site entry for one token: the branch input and the write-back weights.
struct SiteEntry {
  std::vector<float> input;
  RaonHcWeights w;
};

float sum_squares(std::span<const float> x) {
  float ss = 0;
  for (float v : x) ss += v * v;
  return ss;
}

// A site's weights from its logits; ss: the sum of squares of the streams
// (sum_squares).
RaonHcWeights site_weights(const RaonModel& m, std::vector<float> logits, const RaonHcSite& site, float ss) {
  const RaonHparams& h = m.hparams;
  const float r = 1.0f / std::sqrt(ss / static_cast<float>(h.hc_n * h.n_embd) + h.hc_eps);
  for (float& l : logits) l *= r;
  return raon_hc_weights(logits, site.base, site.scale, h.hc_n, h.hc_magnitude, m.hc_basis, m.hc_base_mix);
}

// A site's branch input (the streams mixed by pre, in stream order from +0)
// normalised by w into out in one pass: the bits of site_from_logits'
// input through rms_norm_into, eight columns a vector, the sum of squares
// in column order beside them.
void site_input_normed(std::span<const float> streams, std::span<const float> pre, std::span<const float> w, float eps,
                       std::span<float> out) {
  const std::uint64_t E = out.size(), N = pre.size();
  float ss = 0;
  std::uint64_t c = 0;
  for (; c + 8 <= E; c += 8) {
    __m256 acc = _mm256_setzero_ps();
    for (std::uint64_t s = 0; s < N; ++s)
      acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(pre[s]), _mm256_loadu_ps(streams.data() + s * E + c)));
    alignas(32) float v[8];
    _mm256_store_ps(v, acc);
    _mm256_storeu_ps(out.data() + c, acc);
    for (std::size_t t = 0; t < 8; ++t) ss += v[t] * v[t];
  }
  for (; c < E; ++c) {
    float v = 0;
    for (std::uint64_t s = 0; s < N; ++s) v += pre[s] * streams[s * E + c];
    out[c] = v;
    ss += v * v;
  }
  const float nu = 1.0f / std::sqrt(ss / static_cast<float>(E) + eps);
  for (std::size_t j = 0; j < E; ++j) out[j] = out[j] * nu;
  const std::size_t k = std::min<std::size_t>(w.size(), E);
  for (std::size_t j = 0; j < k; ++j) out[j] *= w[j];
}

// ss: the sum of squares of the streams (sum_squares).
SiteEntry site_from_logits(const RaonModel& m, std::span<const float> streams, std::vector<float> logits,
                           const RaonHcSite& site, float ss) {
  const RaonHparams& h = m.hparams;
  const std::uint64_t N = h.hc_n, E = h.n_embd;
  SiteEntry out;
  out.w = site_weights(m, std::move(logits), site, ss);
  out.input.assign(E, 0.0f);
  for (std::uint64_t s = 0; s < N; ++s)
    for (std::uint64_t c = 0; c < E; ++c) out.input[c] += out.w.pre[s] * streams[s * E + c];
  return out;
}

SiteEntry hc_pre(const RaonModel& m, std::span<const float> streams, const RaonHcSite& site) {
  std::vector<float> logits(site.fn_weight.rows);
  const float ss = raon_site_logits(site.fn_weight, streams, logits);
  return site_from_logits(m, streams, std::move(logits), site, ss);
}

// ---- RDA

// The slices of one token's RDA inputs: the projections q, k, v (W values),
// the gate g, the head logits x and shifts p (H values) and the decay inputs
// f (W values).
struct RdaInputs {
  std::span<const float> q, k, v, g, x, p, f;
};

RdaInputs rda_inputs(const RaonModel& m, const RaonRdaRows& in, std::uint64_t t) {
  const std::uint64_t H = m.hparams.n_head, W = H * m.hparams.kda_head_dim, n = in.n;
  const std::uint64_t G = (in.P.size() - 3 * n * W) / n;
  return RdaInputs{.q = in.P.subspan(t * W, W),
                   .k = in.P.subspan(n * W + t * W, W),
                   .v = in.P.subspan(2 * n * W + t * W, W),
                   .g = in.P.subspan(3 * n * W + t * G, G),
                   .x = in.X.subspan(t * H, H),
                   .p = in.R.subspan(t * H, H),
                   .f = in.F.subspan(t * W, W)};
}

// Head h of one token of an RDA block, after its projections: the head's
// channels of the convolutions, its preparation and its delta-rule update;
// the gated, normalised head output into out[h d, (h + 1) d). A head reads
// and writes only its own slices, so heads may run on any thread and in any
// order.
// Row blocks [r, r + 8 NB) of a head's state held transposed (ST[m d + r]
// = S[r][m]), for one token: per block of eight rows the decay, the
// prediction along k, the update and the read-out along q in vectors over
// the key index m ascending, each lane one row's sums in the order of the
// row loop of rda_head (the product rounded, then the sum, from +0). The NB
// blocks run side by side, their sums independent.
template <std::size_t NB>
void rda_rows_transposed(float* ST, std::uint64_t d, std::uint64_t r, const float* q, const float* k, const float* v,
                         const float* decay, float beta, float* o) {
  __m256 s[NB], acc[NB], u[NB];
  for (std::size_t b = 0; b < NB; ++b) s[b] = _mm256_setzero_ps();
  for (std::uint64_t mm = 0; mm < d; ++mm) {
    const __m256 dm = _mm256_set1_ps(decay[mm]), km = _mm256_set1_ps(k[mm]);
    float* col = ST + mm * d + r;
    for (std::size_t b = 0; b < NB; ++b) {
      const __m256 x = _mm256_mul_ps(_mm256_loadu_ps(col + 8 * b), dm);
      _mm256_storeu_ps(col + 8 * b, x);
      s[b] = _mm256_add_ps(s[b], _mm256_mul_ps(x, km));
    }
  }
  const __m256 bv = _mm256_set1_ps(beta);
  for (std::size_t b = 0; b < NB; ++b) {
    u[b] = _mm256_mul_ps(bv, _mm256_sub_ps(_mm256_loadu_ps(v + r + 8 * b), s[b]));
    acc[b] = _mm256_setzero_ps();
  }
  for (std::uint64_t mm = 0; mm < d; ++mm) {
    const __m256 km = _mm256_set1_ps(k[mm]), qm = _mm256_set1_ps(q[mm]);
    float* col = ST + mm * d + r;
    for (std::size_t b = 0; b < NB; ++b) {
      const __m256 x = _mm256_add_ps(_mm256_loadu_ps(col + 8 * b), _mm256_mul_ps(u[b], km));
      _mm256_storeu_ps(col + 8 * b, x);
      acc[b] = _mm256_add_ps(acc[b], _mm256_mul_ps(x, qm));
    }
  }
  for (std::size_t b = 0; b < NB; ++b) _mm256_storeu_ps(o + r + 8 * b, acc[b]);
}

// With ST, the head's state matrix is the transposed copy at ST (d a
// multiple of 8) and st.recurrent is not read or written.
void rda_head(const RaonModel& m, const RdaAttention& a, RdaState& st, std::uint64_t h, const RdaInputs& in,
              std::span<float> out, float* ST = nullptr) {
  const RaonHparams& hp = m.hparams;
  const std::uint64_t d = hp.kda_head_dim, W = hp.n_head * d;
  const std::optional<float> lb = hp.kda_gate_lower_bound;
  float q[128], k[128], v[128], decay[128], o[128];
  const float xh = in.x[h], ph = in.p[h];
  const float beta = sigmoid(xh);
  const float rho = std::exp(softplus(-xh) - softplus(-(xh + ph)));
  float Q = 0, K = 0;
  const auto conv_raw = [&](const std::vector<float>& taps, std::vector<float>& hist, float x, std::uint64_t c) {
    const float s0 = hist[c], s1 = hist[W + c], s2 = hist[2 * W + c];
    const float y = taps[4 * c] * s0 + taps[4 * c + 1] * s1 + taps[4 * c + 2] * s2 + taps[4 * c + 3] * x;
    hist[c] = s1;
    hist[W + c] = s2;
    hist[2 * W + c] = x;
    return y;
  };
  // Eight channels at a time: the convolutions one by one, their
  // activations and the decay in the lanes of the library's exp (each lane
  // the bits of the channel loop below).
  std::uint64_t j = 0;
  for (; j + 8 <= d; j += 8) {
    alignas(32) float yq[8], yk[8], yv[8], yd[8], sg[8], gm[8];
    for (std::uint64_t t = 0; t < 8; ++t) {
      const std::uint64_t c = h * d + j + t;
      yq[t] = conv_raw(a.conv_q, st.conv_q, in.q[c], c);
      yk[t] = conv_raw(a.conv_k, st.conv_k, in.k[c], c);
      yv[t] = conv_raw(a.conv_v, st.conv_v, in.v[c], c);
      const float fc = c < a.dt_bias.size() ? in.f[c] + a.dt_bias[c] : in.f[c];
      yd[t] = -a.ssm_a[h] * fc;
    }
    sigmoid_lanes(yq, sg);
    for (std::uint64_t t = 0; t < 8; ++t) q[j + t] = yq[t] * sg[t];
    sigmoid_lanes(yk, sg);
    for (std::uint64_t t = 0; t < 8; ++t) k[j + t] = yk[t] * sg[t];
    sigmoid_lanes(yv, sg);
    for (std::uint64_t t = 0; t < 8; ++t) v[j + t] = yv[t] * sg[t] * rho;
    if (lb) {
      sigmoid_lanes(yd, sg);
      for (std::uint64_t t = 0; t < 8; ++t) gm[t] = *lb * sg[t];
    } else {
      softplus_lanes(yd, sg);
      for (std::uint64_t t = 0; t < 8; ++t) gm[t] = -sg[t];
    }
    exp_lanes(gm, decay + j);
  }
  for (; j < d; ++j) {
    const std::uint64_t c = h * d + j;
    q[j] = silu(conv_raw(a.conv_q, st.conv_q, in.q[c], c));
    k[j] = silu(conv_raw(a.conv_k, st.conv_k, in.k[c], c));
    v[j] = silu(conv_raw(a.conv_v, st.conv_v, in.v[c], c)) * rho;
    const float fc = c < a.dt_bias.size() ? in.f[c] + a.dt_bias[c] : in.f[c];
    const float y = -a.ssm_a[h] * fc;
    const float gamma = lb ? *lb * sigmoid(y) : -softplus(y);
    decay[j] = std::exp(gamma);
  }
  for (std::uint64_t jj = 0; jj < d; ++jj) {
    Q += q[jj] * q[jj];
    K += k[jj] * k[jj];
  }
  const float qs = (1.0f / std::sqrt(static_cast<float>(d))) / std::max(std::sqrt(Q), 1e-6f);
  const float ks = 1.0f / std::max(std::sqrt(K), 1e-6f);
  for (std::uint64_t j = 0; j < d; ++j) {
    q[j] *= qs;
    k[j] *= ks;
  }
  if (ST != nullptr) {
    std::uint64_t r = 0;
    for (; r + 32 <= d; r += 32) rda_rows_transposed<4>(ST, d, r, q, k, v, decay, beta, o);
    for (; r + 8 <= d; r += 8) rda_rows_transposed<1>(ST, d, r, q, k, v, decay, beta, o);
  }
  float* S = ST != nullptr ? nullptr : st.recurrent.data() + h * d * d;
  std::uint64_t r = ST != nullptr ? d : 0;
  // Thirty-two state rows at a time: four groups of eight as below, their
  // sums side by side (each lane's chain in the order of dot8_sequential).
  for (; r + 32 <= d; r += 32) {
    const float* rows[4][8];
    for (std::uint64_t t = 0; t < 32; ++t) {
      float* row = S + (r + t) * d;
      for (std::uint64_t mm = 0; mm < d; ++mm) row[mm] *= decay[mm];
      rows[t / 8][t % 8] = row;
    }
    float s8[4][8], acc8[4][8];
    dot8_groups<4>(rows, k, d, s8);
    for (std::uint64_t t = 0; t < 32; ++t) {
      float* row = S + (r + t) * d;
      const float u = beta * (v[r + t] - s8[t / 8][t % 8]);
      for (std::uint64_t mm = 0; mm < d; ++mm) row[mm] += u * k[mm];
    }
    dot8_groups<4>(rows, q, d, acc8);
    for (std::uint64_t t = 0; t < 32; ++t) o[r + t] = acc8[t / 8][t % 8];
  }
  // Eight state rows at a time: the decay and update in vectors, the
  // prediction and read-out sums in the lanes of dot8_sequential (the bits
  // of the row loop below).
  for (; r + 8 <= d; r += 8) {
    const float* rows[8];
    for (std::uint64_t t = 0; t < 8; ++t) {
      float* row = S + (r + t) * d;
      for (std::uint64_t mm = 0; mm < d; ++mm) row[mm] *= decay[mm];
      rows[t] = row;
    }
    float s8[8], acc8[8];
    dot8_sequential(rows, k, d, s8);
    for (std::uint64_t t = 0; t < 8; ++t) {
      float* row = S + (r + t) * d;
      const float u = beta * (v[r + t] - s8[t]);
      for (std::uint64_t mm = 0; mm < d; ++mm) row[mm] += u * k[mm];
    }
    dot8_sequential(rows, q, d, acc8);
    for (std::uint64_t t = 0; t < 8; ++t) o[r + t] = acc8[t];
  }
  for (; r < d; ++r) {
    float* row = S + r * d;
    float s = 0;
    for (std::uint64_t mm = 0; mm < d; ++mm) {
      row[mm] *= decay[mm];
      s += row[mm] * k[mm];
    }
    const float u = beta * (v[r] - s);
    float acc = 0;
    for (std::uint64_t mm = 0; mm < d; ++mm) {
      row[mm] += u * k[mm];
      acc += row[mm] * q[mm];
    }
    o[r] = acc;
  }
  float z = 0;
  for (std::uint64_t r = 0; r < d; ++r) z += o[r] * o[r];
  const float nu = 1.0f / std::sqrt(z / static_cast<float>(d) + hp.eps);
  std::uint64_t jo = 0;
  for (; jo + 8 <= d; jo += 8) {
    alignas(32) float sg[8];
    sigmoid_lanes(in.g.data() + h * d + jo, sg);
    for (std::uint64_t t = 0; t < 8; ++t) {
      float val = o[jo + t] * nu;
      if (jo + t < a.ssm_norm.size()) val *= a.ssm_norm[jo + t];
      out[h * d + jo + t] = val * sg[t];
    }
  }
  for (; jo < d; ++jo) {
    float val = o[jo] * nu;
    if (jo < a.ssm_norm.size()) val *= a.ssm_norm[jo];
    out[h * d + jo] = val * sigmoid(in.g[h * d + jo]);
  }
}

// Head h's part of an RDA state: its channels of the three convolution
// slots and its state matrix, copied from `from` into `to`.
void copy_head_state(const RdaState& from, RdaState& to, std::uint64_t h, std::uint64_t d, std::uint64_t W) {
  for (const auto& [src, dst] : {std::pair{&from.conv_q, &to.conv_q}, std::pair{&from.conv_k, &to.conv_k},
                                std::pair{&from.conv_v, &to.conv_v}})
    for (std::uint64_t b = 0; b < 3; ++b)
      std::copy_n(src->begin() + static_cast<std::ptrdiff_t>(b * W + h * d), d,
                  dst->begin() + static_cast<std::ptrdiff_t>(b * W + h * d));
  std::copy_n(from.recurrent.begin() + static_cast<std::ptrdiff_t>(h * d * d), d * d,
              to.recurrent.begin() + static_cast<std::ptrdiff_t>(h * d * d));
}

// Eight rows [r0, r0 + 8) of a reference-road matrix (rows past k zero)
// against x in tiles of whole blocks: each tile's input rounded as the
// reference road rounds it, its rows dequantised, and every lane's sum
// carried across the tiles in column order from +0, so lane t holds the bits
// of the road's sum for row r0 + t.
void reference_group(const Mat& w, std::span<const float> x, std::uint64_t r0, float sums[8]) {
  constexpr std::uint64_t kTile = 256;
  const std::uint64_t k = std::min<std::uint64_t>(8, w.rows - r0), rb = row_bytes(w.quant, w.cols);
  alignas(32) float rows[8][kTile];
  alignas(32) float xt[kTile];
  for (std::uint64_t t = k; t < 8; ++t) std::fill_n(rows[t], kTile, 0.0f);
  __m256 acc = _mm256_setzero_ps();
  for (std::uint64_t c0 = 0; c0 < w.cols; c0 += kTile) {
    const std::uint64_t len = std::min(kTile, w.cols - c0), skip = row_bytes(w.quant, c0),
                        bytes = row_bytes(w.quant, len);
    std::copy_n(x.data() + c0, len, xt);
    round_reference_input(w.quant, w.experts, std::span<float>(xt, len));
    for (std::uint64_t t = 0; t < k; ++t) dequantize_row(w.quant, w.data + (r0 + t) * rb + skip, bytes, rows[t], len);
    for (std::uint64_t c = 0; c < len; c += 8) {
      __m256 v[8];
      for (std::size_t t = 0; t < 8; ++t) v[t] = _mm256_load_ps(rows[t] + c);
      transpose8(v);
      for (std::size_t j = 0; j < 8; ++j) acc = _mm256_add_ps(acc, _mm256_mul_ps(v[j], _mm256_set1_ps(xt[c + j])));
    }
  }
  _mm256_storeu_ps(sums, acc);
}

}  // namespace

namespace {

// Whether a matrix takes the reference road of mat_vec on the host with an
// input of `len` values, in rows of whole blocks that reference_group's tiles
// cut at whole reference blocks.
bool reference_group_fits(const Mat& w, std::size_t len) {
  const std::uint32_t bs = block_size(w.quant);
  return !w.handle && w.data != nullptr && w.quant != QuantType::F32 && !cpu_fast_kernel(w) && w.cols == len &&
         w.cols % 8 == 0 && w.cols % bs == 0 && 256 % bs == 0 && w.rows > 0;
}

// mats[i] times x into outs[i] (the bits of mat_vec), every matrix's groups
// of eight rows the items of one pool pass, with one more item running
// `extra` when given; else each matrix through mat_vec and then extra.
void reference_products(std::span<const Mat* const> mats, std::span<const float> x, std::span<const std::span<float>> outs,
                        const std::function<void()>& extra) {
  bool fits = true;
  std::vector<std::size_t> first(mats.size() + 1, 0);
  for (std::size_t i = 0; i < mats.size(); ++i) {
    fits = fits && reference_group_fits(*mats[i], x.size()) && outs[i].size() == mats[i]->rows;
    first[i + 1] = first[i] + (mats[i]->rows + 7) / 8;
  }
  if (!fits) {
    for (std::size_t i = 0; i < mats.size(); ++i) mat_vec(*mats[i], x, outs[i]);
    if (extra) extra();
    return;
  }
  const std::size_t groups = first.back(), items = groups + (extra ? 1 : 0);
  parallel_for(items, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t g = b; g < e; ++g) {
      if (g == groups) {
        extra();
        continue;
      }
      const std::size_t i = std::upper_bound(first.begin(), first.end(), g) - first.begin() - 1;
      const Mat& w = *mats[i];
      const std::uint64_t r0 = 8 * (g - first[i]);
      float sums[8];
      reference_group(w, x, r0, sums);
      for (std::uint64_t t = 0; t < 8 && r0 + t < w.rows; ++t) outs[i][r0 + t] = sums[t] * w.scale;
    }
  });
}

}  // namespace

namespace {

// K rows from r of a reference-road matrix against x (xr: x rounded as the
// road rounds it) on the calling thread: each row dequantised whole and its
// sum carried in column order from +0 (the bits of a lane of
// reference_group, so of mat_vec), the rows' sums side by side; with SQ the
// sum of squares of x in order from +0 beside them into *ss.
template <std::size_t K, bool SQ>
void reference_rows_side(const Mat& w, const float* xr, const float* x, std::uint64_t r, float* rows, float* y,
                         float* ss) {
  const std::uint64_t cols = w.cols, rb = row_bytes(w.quant, cols);
  for (std::size_t t = 0; t < K; ++t) dequantize_row(w.quant, w.data + (r + t) * rb, rb, rows + t * cols, cols);
  float s[K + 1] = {};
  for (std::uint64_t c = 0; c < cols; ++c) {
    for (std::size_t t = 0; t < K; ++t) s[t] += rows[t * cols + c] * xr[c];
    if constexpr (SQ) s[K] += x[c] * x[c];
  }
  for (std::size_t t = 0; t < K; ++t) y[r + t] = s[t] * w.scale;
  if constexpr (SQ) *ss = s[K];
}

// Rows [r0, r1) (at most four) as reference_rows_side.
template <bool SQ>
void reference_rows_plain(const Mat& w, const float* xr, const float* x, std::uint64_t r0, std::uint64_t r1,
                          float* rows, float* y, float* ss) {
  switch (r1 - r0) {
    case 1: reference_rows_side<1, SQ>(w, xr, x, r0, rows, y, ss); break;
    case 2: reference_rows_side<2, SQ>(w, xr, x, r0, rows, y, ss); break;
    case 3: reference_rows_side<3, SQ>(w, xr, x, r0, rows, y, ss); break;
    default: reference_rows_side<4, SQ>(w, xr, x, r0, rows, y, ss); break;
  }
}

// Rows [r0, r1) (at most four) as reference_rows_plain, each row dequantised
// a tile of 256 columns at a time (the sums carried across the tiles in
// column order, so the same bits), with no buffer beyond the tile.
template <bool SQ>
void reference_rows_tiled(const Mat& w, const float* xr, const float* x, std::uint64_t r0, std::uint64_t r1, float* y,
                          float* ss) {
  constexpr std::uint64_t kTile = 256;
  const std::uint64_t k = r1 - r0, cols = w.cols, rb = row_bytes(w.quant, cols);
  alignas(32) float rows[4][kTile];
  float s[5] = {};
  for (std::uint64_t c0 = 0; c0 < cols; c0 += kTile) {
    const std::uint64_t len = std::min(kTile, cols - c0), skip = row_bytes(w.quant, c0),
                        bytes = row_bytes(w.quant, len);
    for (std::uint64_t t = 0; t < k; ++t) dequantize_row(w.quant, w.data + (r0 + t) * rb + skip, bytes, rows[t], len);
    const float* xt = xr + c0;
    const float* st = x + c0;
    switch (k) {
      case 1:
        for (std::uint64_t c = 0; c < len; ++c) {
          s[0] += rows[0][c] * xt[c];
          if constexpr (SQ) s[4] += st[c] * st[c];
        }
        break;
      case 2:
        for (std::uint64_t c = 0; c < len; ++c) {
          s[0] += rows[0][c] * xt[c];
          s[1] += rows[1][c] * xt[c];
          if constexpr (SQ) s[4] += st[c] * st[c];
        }
        break;
      case 3:
        for (std::uint64_t c = 0; c < len; ++c) {
          s[0] += rows[0][c] * xt[c];
          s[1] += rows[1][c] * xt[c];
          s[2] += rows[2][c] * xt[c];
          if constexpr (SQ) s[4] += st[c] * st[c];
        }
        break;
      default:
        for (std::uint64_t c = 0; c < len; ++c) {
          s[0] += rows[0][c] * xt[c];
          s[1] += rows[1][c] * xt[c];
          s[2] += rows[2][c] * xt[c];
          s[3] += rows[3][c] * xt[c];
          if constexpr (SQ) s[4] += st[c] * st[c];
        }
        break;
    }
  }
  for (std::uint64_t t = 0; t < k; ++t) y[r0 + t] = s[t] * w.scale;
  if constexpr (SQ) *ss = s[4];
}

}  // namespace

float raon_site_logits(const Mat& w, std::span<const float> streams, std::span<float> logits) {
  // The site matrix is small (fewer rows than the fast road takes) and
  // stays on the host. Every row's sum runs over all the streams' values, so
  // its rows go out a few to an item (their sums side by side, about one
  // item a thread), the streams' sum of squares beside the last item's.
  float ss = 0;
  if (!reference_group_fits(w, streams.size()) || logits.size() != w.rows) {
    const Mat* mats[] = {&w};
    const std::span<float> outs[] = {logits};
    reference_products(mats, streams, outs, [&] { ss = sum_squares(streams); });
    return ss;
  }
  const std::uint64_t threads = pool_threads();
  const std::uint64_t per = std::clamp<std::uint64_t>((w.rows + threads - 1) / threads, 1, 4);
  const std::uint64_t items = (w.rows + per - 1) / per;
  parallel_for(items, 1, [&](std::size_t b, std::size_t e) {
    std::vector<float> xr(streams.begin(), streams.end()), rows(per * w.cols);
    round_reference_input(w.quant, w.experts, xr);
    for (std::size_t i = b; i < e; ++i) {
      const std::uint64_t r0 = i * per, r1 = std::min<std::uint64_t>(r0 + per, w.rows);
      if (i + 1 == items)
        reference_rows_plain<true>(w, xr.data(), streams.data(), r0, r1, rows.data(), logits.data(), &ss);
      else
        reference_rows_plain<false>(w, xr.data(), streams.data(), r0, r1, rows.data(), logits.data(), nullptr);
    }
  });
  return ss;
}

void raon_rda_token(const RaonModel& m, const RdaAttention& a, RdaState& st, const RaonRdaRows& in,
                    std::uint64_t t, std::span<float> out) {
  const std::uint64_t H = m.hparams.n_head;
  parallel_for(H, 1, [&](std::size_t h0, std::size_t h1) {
    for (std::size_t h = h0; h < h1; ++h) rda_head(m, a, st, h, rda_inputs(m, in, t), out);
  });
}

void raon_rda_tokens(const RaonModel& m, const RdaAttention& a, RdaState& st, const RaonRdaRows& in,
                     std::span<float> out, std::span<RdaState* const> after) {
  const RaonHparams& hp = m.hparams;
  const std::uint64_t H = hp.n_head, d = hp.kda_head_dim, W = H * d;
  // Over several tokens a head's state is held transposed for the run (its
  // rows in the lanes without turning blocks over each time), the same
  // values in and out.
  const bool transposed = in.n >= 2 && d % 8 == 0;
  const auto turn = [d](const float* from, float* to) {
    for (std::uint64_t r = 0; r < d; ++r)
      for (std::uint64_t c = 0; c < d; ++c) to[c * d + r] = from[r * d + c];
  };
  parallel_for(H, 1, [&](std::size_t h0, std::size_t h1) {
    std::vector<float> ST(transposed ? d * d : 0);
    for (std::size_t h = h0; h < h1; ++h) {
      float* S = st.recurrent.data() + h * d * d;
      if (transposed) turn(S, ST.data());
      for (std::uint64_t t = 0; t < in.n; ++t) {
        rda_head(m, a, st, h, rda_inputs(m, in, t), out.subspan(t * W, W), transposed ? ST.data() : nullptr);
        if (t < after.size()) {
          if (transposed) turn(ST.data(), S);
          copy_head_state(st, *after[t], h, d, W);
        }
      }
      if (transposed) turn(ST.data(), S);
    }
  });
}

namespace {

// Whether host matrices' products read their repacked groups with an input
// of len values (the road the matrix layer's fast products take for them,
// whole groups of eight rows), the switches read once for all of them.
class GroupRoads {
 public:
  bool reads(const Mat& m, std::uint64_t len) const {
    if (m.handle || m.x8 == nullptr || m.cols != len || m.rows == 0 || m.rows % 8 != 0) return false;
    const std::optional<FastRows> f = fast_rows(m, roads_);
    return f && f->packed;
  }

 private:
  CpuRoads roads_ = CpuRoads::now();
};

// Rows of a block of a token's passes over repacked rows (whole groups of
// eight).
constexpr std::uint64_t kBlockRows = 64;

// A fast-road matrix's rows with an input of len values; none off that road.
std::optional<FastRows> fast_rows_of(const Mat& m, std::uint64_t len) {
  if (m.cols != len) return std::nullopt;
  return fast_rows(m, CpuRoads::now());
}

void hc_post_columns(std::uint64_t E, std::uint64_t n, float* streams, const float* y, const float* post,
                     const float* res, std::size_t c0, std::size_t c1);

// A branch's write-back into a token's streams (raon_hc_post with the
// site's weights), for a pass that makes the branch output to do it block
// by block as the output's rows are done; `done` once it did.
struct WriteBack {
  std::span<float> streams;
  const RaonHcWeights* w = nullptr;
  std::uint64_t N = 0;
  bool done = false;
  // Columns [c0, c1) of the write-back of y (whole vectors of eight but at
  // the end): the bits of raon_hc_post, every column being its own.
  void columns(const float* y, std::uint64_t c0, std::uint64_t c1) const {
    hc_post_columns(streams.size() / N, N, streams.data(), y, w->post.data(), w->res.data(), c0, c1);
  }
};

// Rows of a block of an output product that writes back as it goes.
constexpr std::uint64_t kOutBlockRows = 32;

// A branch's output product w x; with a write-back and w on the fast road,
// blocks of its rows in one pass, each block's columns written back as soon
// as its rows are done (each row the bits of mat_vec).
std::vector<float> out_product(const Mat& w, std::span<const float> x, WriteBack* wb) {
  std::vector<float> y(w.rows);
  const std::optional<FastRows> f =
      wb != nullptr && w.rows * wb->N == wb->streams.size() ? fast_rows_of(w, x.size()) : std::nullopt;
  if (!f) {
    mat_vec(w, x, y);
    return y;
  }
  const std::vector<BlockQ8K> q = quantize_q8k(x);
  parallel_for((w.rows + kOutBlockRows - 1) / kOutBlockRows, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      const std::uint64_t r0 = k * kOutBlockRows, n = std::min(kOutBlockRows, w.rows - r0);
      fast_rows_product(*f, r0, n, q, y.data() + r0);
      wb->columns(y.data(), r0, r0 + n);
    }
  });
  wb->done = true;
  return y;
}

// Whether a token of an RDA block can take the two-pass form: its four
// projections and the decay's second factor on repacked rows, the three
// small matrices on the reference road in groups of eight.
bool rda_step_packed_fits(const RdaAttention& a, std::uint64_t E, std::uint64_t W, std::uint64_t d) {
  if (d % 8 != 0 || a.ssm_f_b.rows != W) return false;
  GroupRoads roads;
  for (const Mat* w : {&a.attn_q, &a.attn_k, &a.attn_v, &a.ssm_g})
    if (!roads.reads(*w, E)) return false;
  for (const Mat* w : {&a.ssm_beta, &a.ssm_rda, &a.ssm_f_a})
    if (!reference_group_fits(*w, E)) return false;
  const std::optional<FastRows> fb = fast_rows_of(a.ssm_f_b, a.ssm_f_a.rows);
  return fb && d % (fb->packed ? 8 : kMatvecChunkRows) == 0;
}

// A token of an RDA block in two pool passes before its output product:
// the blocks of the four projections' rows and the groups of the three
// small matrices as the items of one, then the heads, each with its rows of
// the decay's second factor. Every row the bits of the matrix layer's
// product (the same quantised input, the same kernel), so the bits of the
// three-pass form.
std::vector<float> rda_step_packed(RaonModel& m, const RdaAttention& a, RdaState& st, std::span<const float> hin,
                                   WriteBack* wb) {
  const std::uint64_t H = m.hparams.n_head, d = m.hparams.kda_head_dim, E = hin.size();
  const Mat* big[] = {&a.attn_q, &a.attn_k, &a.attn_v, &a.ssm_g};
  const Mat* small[] = {&a.ssm_beta, &a.ssm_rda, &a.ssm_f_a};
  TensorView views[4];
  std::uint64_t at[5] = {0, 0, 0, 0, 0}, first_block[5] = {0, 0, 0, 0, 0};
  for (std::size_t i = 0; i < 4; ++i) {
    views[i] = mat_view(*big[i]);
    at[i + 1] = at[i] + big[i]->rows;
    first_block[i + 1] = first_block[i] + (big[i]->rows + kBlockRows - 1) / kBlockRows;
  }
  std::uint64_t first_group[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < 3; ++i) first_group[i + 1] = first_group[i] + (small[i]->rows + 7) / 8;
  std::vector<float> P(at[4]), x(a.ssm_beta.rows), p(a.ssm_rda.rows), fa(a.ssm_f_a.rows);
  float* small_out[] = {x.data(), p.data(), fa.data()};
  const std::vector<BlockQ8K> q = quantize_q8k(hin);
  const ActRow in{q.data(), q.size()};
  // The small matrices' groups first: each is longer than a block of rows.
  const std::uint64_t groups = first_group[3];
  parallel_for(groups + first_block[4], 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      if (k < groups) {
        const std::size_t i = std::upper_bound(first_group, first_group + 4, k) - first_group - 1;
        const Mat& w = *small[i];
        const std::uint64_t r0 = 8 * (k - first_group[i]);
        float sums[8];
        reference_group(w, hin, r0, sums);
        for (std::uint64_t t = 0; t < 8 && r0 + t < w.rows; ++t) small_out[i][r0 + t] = sums[t] * w.scale;
        continue;
      }
      const std::uint64_t kb = k - groups;
      const std::size_t i = std::upper_bound(first_block, first_block + 5, kb) - first_block - 1;
      const std::uint64_t r0 = (kb - first_block[i]) * kBlockRows, n = std::min(kBlockRows, big[i]->rows - r0);
      packed_rows_product(views[i], r0, n, std::span<const ActRow>(&in, 1), std::span<float>(P).subspan(at[i] + r0, n));
    }
  });
  (void)E;
  const std::vector<BlockQ8K> fq = quantize_q8k(fa);
  const ActRow fin{fq.data(), fq.size()};
  const FastRows fb = *fast_rows_of(a.ssm_f_b, a.ssm_f_a.rows);
  std::vector<float> f(a.ssm_f_b.rows), out(H * d, 0.0f);
  const RaonRdaRows rows{.n = 1, .P = P, .X = x, .R = p, .F = f};
  parallel_for(H, 1, [&](std::size_t h0, std::size_t h1) {
    for (std::size_t h = h0; h < h1; ++h) {
      fast_rows_product(fb, h * d, d, std::span<const BlockQ8K>(fin.blocks, fin.count), f.data() + h * d);
      rda_head(m, a, st, h, rda_inputs(m, rows, 0), out);
    }
  });
  return out_product(a.attn_output, out, wb);
}

std::vector<float> rda_step(RaonModel& m, std::uint64_t block, std::span<const float> hin, WriteBack* wb) {
  const RdaAttention& a = std::get<RdaAttention>(m.layers[block].attn);
  RdaState& st = *m.rda_states[block];
  const std::uint64_t W = m.hparams.n_head * m.hparams.kda_head_dim;
  if (rda_step_packed_fits(a, hin.size(), W, m.hparams.kda_head_dim)) return rda_step_packed(m, a, st, hin, wb);
  std::vector<float> P, x, p, f;
  join(
      [&] {
        const Mat mats[] = {a.attn_q, a.attn_k, a.attn_v, a.ssm_g};
        P = mat_vec_multi(mats, hin, 0);
      },
      [&] {
        // The three small host matrices in one pass, then the decay's
        // second factor.
        x.resize(a.ssm_beta.rows);
        p.resize(a.ssm_rda.rows);
        std::vector<float> fa(a.ssm_f_a.rows);
        const Mat* mats[] = {&a.ssm_beta, &a.ssm_rda, &a.ssm_f_a};
        const std::span<float> outs[] = {x, p, fa};
        reference_products(mats, hin, outs, {});
        f = mat_vec_out(a.ssm_f_b, fa);
      });
  std::vector<float> out(W, 0.0f);
  const RaonRdaRows in{.n = 1, .P = P, .X = x, .R = p, .F = f};
  raon_rda_token(m, a, st, in, 0, out);
  return out_product(a.attn_output, out, wb);
}

// Buffers of a chunk's mixers that every block writes whole before it
// reads them: kept from block to block (sized once, never cleared).
struct ChunkScratch {
  std::vector<float> O, Qt, Oa;
};

std::vector<float> rda_chunk(RaonModel& m, std::uint64_t block, std::span<const float> rows, std::uint64_t n,
                             bool logits, ChunkScratch& scratch) {
  const RdaAttention& a = std::get<RdaAttention>(m.layers[block].attn);
  RdaState& st = *m.rda_states[block];
  const RaonHparams& hp = m.hparams;
  const std::uint64_t E = hp.n_embd, W = hp.n_head * hp.kda_head_dim;
  const std::uint64_t r = a.ssm_f_a.rows;
  std::vector<float> P, X, R, F;
  join(
      [&] {
        const MatBlock items[] = {{a.attn_q, 0}, {a.attn_k, 0}, {a.attn_v, 0}, {a.ssm_g, 0}};
        P = gpu_mat_mul_rows(items, rows, n);
      },
      [&] {
        X = mul_rows(a.ssm_beta, rows, n, E);
        R = mul_rows(a.ssm_rda, rows, n, E);
        F = mul_rows(a.ssm_f_b, mul_rows(a.ssm_f_a, rows, n, E), n, r);
      });
  std::vector<float>& O = scratch.O;
  O.resize(n * W);
  std::vector<RdaState*> after;
  if (logits)
    for (std::uint64_t t = 0; t < n; ++t) after.push_back(&*m.snapshots[t][block]);
  raon_rda_tokens(m, a, st, RaonRdaRows{.n = n, .P = P, .X = X, .R = R, .F = F}, O, after);
  return mul_rows(a.attn_output, O, n, W);
}

// ---- MLA


// Scores of rows [t0, t1) for every head: eight rows a vector, each lane
// one row's latent and shared sums in order (a row's score is its own, so
// any split of the rows gives the bits of one pass).
void mla_scores(const RaonMlaQuery& a, std::uint64_t t0, std::uint64_t t1, float* s) {
  const std::uint64_t L = a.L, R = a.R, H = a.H, T = a.T, row = L + R;
  float lat[8 * 64], rot[8 * 64];
  std::uint64_t t = t0;
  for (; t + 8 <= t1; t += 8) {
    const float* latent[8];
    const float* rotary[8];
    for (std::size_t k = 0; k < 8; ++k) {
      latent[k] = a.cache.data() + (t + k) * row;
      rotary[k] = latent[k] + L;
    }
    for (std::uint64_t h0 = 0; h0 < H; h0 += 64) {
      const std::uint64_t c = std::min<std::uint64_t>(64, H - h0);
      dot8_sequential_many(latent, a.qt + h0 * L, L, c, L, lat);
      dot8_sequential_many(rotary, a.qr + h0 * a.K, a.K, c, R, rot);
      for (std::uint64_t h = 0; h < c; ++h)
        for (std::size_t k = 0; k < 8; ++k) s[(h0 + h) * T + t + k] = (lat[8 * h + k] + rot[8 * h + k]) * a.lambda;
    }
  }
  for (; t < t1; ++t) {
    const float* r = a.cache.data() + t * row;
    for (std::uint64_t h = 0; h < H; ++h) {
      const float* qt = a.qt + h * L;
      const float* qr = a.qr + h * a.K;
      float x = 0, y = 0;
      for (std::uint64_t i = 0; i < L; ++i) x += qt[i] * r[i];
      for (std::uint64_t i = 0; i < R; ++i) y += qr[i] * r[L + i];
      s[h * T + t] = (x + y) * a.lambda;
    }
  }
}

// Head h's scores into its weights: exp(s - max) / Z, the sum in position
// order.
void mla_softmax(std::span<float> s) {
  float mx = -std::numeric_limits<float>::infinity();
  for (float v : s) mx = std::max(mx, v);
  expf_shifted(s, mx);
  float Z = 0;
  for (float v : s) Z += v;
  const float inv = 1.0f / Z;
  for (float& v : s) v *= inv;
}

// Latent values [c, c + 8) of heads [h0, h0 + HC): the weighted rows summed
// in position order, each head's eight sums in the lanes of one register
// (the product rounded, then the sum, as the plain loop does).
template <std::size_t HC>
void mla_accumulate8(const RaonMlaQuery& a, const float* w, std::uint64_t h0, std::uint64_t c, float* out) {
  const std::uint64_t L = a.L, T = a.T, row = L + a.R;
  __m256 acc[HC];
  for (std::size_t h = 0; h < HC; ++h) acc[h] = _mm256_setzero_ps();
  const float* r = a.cache.data() + c;
  for (std::uint64_t t = 0; t < T; ++t, r += row) {
    const __m256 v = _mm256_loadu_ps(r);
    for (std::size_t h = 0; h < HC; ++h)
      acc[h] = _mm256_add_ps(acc[h], _mm256_mul_ps(_mm256_set1_ps(w[(h0 + h) * T + t]), v));
  }
  for (std::size_t h = 0; h < HC; ++h) _mm256_storeu_ps(out + (h0 + h) * L + c, acc[h]);
}

constexpr std::uint64_t kValuesAhead = 32;

// Latent values [c, c + 16) of heads [h0, h0 + 4): each row's two vectors
// loaded once for the four heads, each lane's sum in the order of
// mla_accumulate8 (so its bits).
void mla_accumulate16x4(const RaonMlaQuery& a, const float* w, std::uint64_t h0, std::uint64_t c, float* out,
                        std::uint64_t ahead_cols) {
  const std::uint64_t L = a.L, T = a.T, row = L + a.R;
  __m256 acc[4][2];
  for (std::size_t h = 0; h < 4; ++h) acc[h][0] = acc[h][1] = _mm256_setzero_ps();
  const float* r = a.cache.data() + c;
  const float* wh = w + h0 * T;
  for (std::uint64_t t = 0; t < T; ++t, r += row) {
    // The rows' strips lie a row apart, farther than the hardware follows:
    // the lines of [c, c + ahead_cols) a few rows ahead asked for here.
    if (ahead_cols != 0 && t + kValuesAhead < T) {
      const float* next = r + kValuesAhead * row;
      for (std::uint64_t o = 0; o < ahead_cols; o += 16) _mm_prefetch(reinterpret_cast<const char*>(next + o), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(next + ahead_cols - 1), _MM_HINT_T0);
    }
    const __m256 v0 = _mm256_loadu_ps(r), v1 = _mm256_loadu_ps(r + 8);
    for (std::size_t h = 0; h < 4; ++h) {
      const __m256 wt = _mm256_set1_ps(wh[h * T + t]);
      acc[h][0] = _mm256_add_ps(acc[h][0], _mm256_mul_ps(wt, v0));
      acc[h][1] = _mm256_add_ps(acc[h][1], _mm256_mul_ps(wt, v1));
    }
  }
  for (std::size_t h = 0; h < 4; ++h) {
    _mm256_storeu_ps(out + (h0 + h) * L + c, acc[h][0]);
    _mm256_storeu_ps(out + (h0 + h) * L + c + 8, acc[h][1]);
  }
}

// Latent values [i0, i1) of every head's result: the weighted rows summed
// in position order from zero (each value its own, so any split of the
// values gives the bits of one pass).
void mla_accumulate(const RaonMlaQuery& a, const float* w, std::uint64_t i0, std::uint64_t i1, float* out) {
  const std::uint64_t L = a.L, H = a.H, T = a.T, row = L + a.R;
  std::uint64_t c = i0;
  for (; c + 16 <= i1 && H >= 4; c += 16) {
    std::uint64_t h = 0;
    // The first sweep asks for the lines of all the values' columns: the
    // later ones find them in the cache.
    for (; h + 4 <= H; h += 4) mla_accumulate16x4(a, w, h, c, out, c == i0 && h == 0 ? i1 - i0 : 0);
    for (; h < H; ++h) {
      mla_accumulate8<1>(a, w, h, c, out);
      mla_accumulate8<1>(a, w, h, c + 8, out);
    }
  }
  for (; c + 8 <= i1; c += 8) {
    std::uint64_t h = 0;
    for (; h + 8 <= H; h += 8) mla_accumulate8<8>(a, w, h, c, out);
    for (; h + 4 <= H; h += 4) mla_accumulate8<4>(a, w, h, c, out);
    for (; h < H; ++h) mla_accumulate8<1>(a, w, h, c, out);
  }
  for (std::uint64_t h = 0; h < H; ++h) {
    float* o = out + h * L;
    for (std::uint64_t i = c; i < i1; ++i) {
      float sum = 0.0f;
      for (std::uint64_t t = 0; t < T; ++t) sum += w[h * T + t] * a.cache[t * row + i];
      o[i] = sum;
    }
  }
}

// Heads [h0, h0 + 8) of a query in the lanes of vectors (heads past H
// zero): latent value i at q[8 i + lane], shared key value i at
// q[8 (L + i) + lane].
void mla_query_lanes(const RaonMlaQuery& a, std::uint64_t h0, float* q) {
  for (std::uint64_t lane = 0; lane < 8; ++lane) {
    const std::uint64_t h = h0 + lane;
    const bool on = h < a.H;
    for (std::uint64_t i = 0; i < a.L; ++i) q[8 * i + lane] = on ? a.qt[h * a.L + i] : 0.0f;
    for (std::uint64_t i = 0; i < a.R; ++i) q[8 * (a.L + i) + lane] = on ? a.qr[h * a.K + i] : 0.0f;
  }
}

// Scores of rows [t0, t1) (whole groups of eight) for heads [h0, h0 + 8),
// the query in lanes (mla_query_lanes): eight rows side by side, each
// vector one row's sums for the heads, the latent and then the shared sum
// in order from +0 (a lane's sum in the order of mla_scores, so its bits),
// the eight rows turned over into the heads' rows of scores.
void mla_scores_lanes(const RaonMlaQuery& a, const float* q, std::uint64_t h0, std::uint64_t t0, std::uint64_t t1,
                      float* s) {
  const std::uint64_t L = a.L, R = a.R, T = a.T, row = L + R, hc = std::min<std::uint64_t>(8, a.H - h0);
  const __m256 lambda = _mm256_set1_ps(a.lambda);
  for (std::uint64_t t = t0; t + 8 <= t1; t += 8) {
    const float* r = a.cache.data() + t * row;
    __m256 x[8], y[8];
    for (std::size_t j = 0; j < 8; ++j) x[j] = _mm256_setzero_ps();
    for (std::uint64_t i = 0; i < L; ++i) {
      const __m256 qi = _mm256_loadu_ps(q + 8 * i);
      for (std::size_t j = 0; j < 8; ++j) x[j] = _mm256_add_ps(x[j], _mm256_mul_ps(_mm256_set1_ps(r[j * row + i]), qi));
    }
    for (std::size_t j = 0; j < 8; ++j) y[j] = _mm256_setzero_ps();
    for (std::uint64_t i = 0; i < R; ++i) {
      const __m256 qi = _mm256_loadu_ps(q + 8 * (L + i));
      for (std::size_t j = 0; j < 8; ++j)
        y[j] = _mm256_add_ps(y[j], _mm256_mul_ps(_mm256_set1_ps(r[j * row + L + i]), qi));
    }
    for (std::size_t j = 0; j < 8; ++j) x[j] = _mm256_mul_ps(_mm256_add_ps(x[j], y[j]), lambda);
    transpose8(x);
    for (std::uint64_t h = 0; h < hc; ++h) _mm256_storeu_ps(s + (h0 + h) * T + t, x[h]);
  }
}

// Scores of the k < 8 rows from t for heads [h0, h0 + 8), the query in
// lanes: each row's sums for the heads in one vector (the latent and then
// the shared sum in order from +0, as mla_scores_lanes and mla_scores take
// them, so their bits), its lanes stored as the heads' scores.
void mla_scores_lanes_few(const RaonMlaQuery& a, const float* q, std::uint64_t h0, std::uint64_t t, std::uint64_t k,
                          float* s) {
  const std::uint64_t L = a.L, R = a.R, T = a.T, row = L + R, hc = std::min<std::uint64_t>(8, a.H - h0);
  const __m256 lambda = _mm256_set1_ps(a.lambda);
  const float* r = a.cache.data() + t * row;
  __m256 x[8], y[8];
  for (std::size_t j = 0; j < 8; ++j) x[j] = y[j] = _mm256_setzero_ps();
  for (std::uint64_t i = 0; i < L; ++i) {
    const __m256 qi = _mm256_loadu_ps(q + 8 * i);
    for (std::size_t j = 0; j < k; ++j) x[j] = _mm256_add_ps(x[j], _mm256_mul_ps(_mm256_set1_ps(r[j * row + i]), qi));
  }
  for (std::uint64_t i = 0; i < R; ++i) {
    const __m256 qi = _mm256_loadu_ps(q + 8 * (L + i));
    for (std::size_t j = 0; j < k; ++j)
      y[j] = _mm256_add_ps(y[j], _mm256_mul_ps(_mm256_set1_ps(r[j * row + L + i]), qi));
  }
  for (std::size_t j = 0; j < k; ++j) {
    alignas(32) float v[8];
    _mm256_store_ps(v, _mm256_mul_ps(_mm256_add_ps(x[j], y[j]), lambda));
    for (std::uint64_t h = 0; h < hc; ++h) s[(h0 + h) * T + t + j] = v[h];
  }
}

}  // namespace

constexpr std::uint64_t kPooledSoftmaxScores = 2048;

void raon_mla_attend(const RaonMlaQuery& a, bool pool, std::span<float> out) {
  const std::uint64_t H = a.H, T = a.T, L = a.L;
  std::vector<float> s(H * T);
  if (!pool) {
    mla_scores(a, 0, T, s.data());
    for (std::uint64_t h = 0; h < H; ++h) mla_softmax(std::span<float>(s).subspan(h * T, T));
    mla_accumulate(a, s.data(), 0, L, out.data());
    return;
  }
  // Rows in blocks of eight rows' multiples, about four blocks a thread (a
  // row's score is its own, so the split changes no value), eight heads a
  // vector; the last rows short of eight as mla_scores takes them.
  const std::uint64_t G = (H + 7) / 8, QL = 8 * (L + a.R);
  std::vector<float> ql(G * QL);
  for (std::uint64_t g = 0; g < G; ++g) mla_query_lanes(a, 8 * g, ql.data() + g * QL);
  const std::uint64_t per = (T + 4 * pool_threads() - 1) / (4 * pool_threads());
  const std::uint64_t kRows = std::clamp<std::uint64_t>((per + 7) / 8 * 8, 8, 64);
  parallel_for((T + kRows - 1) / kRows, 1, [&](std::size_t b, std::size_t e) {
    const std::uint64_t t0 = b * kRows, t1 = std::min<std::uint64_t>(e * kRows, T), t8 = t0 + (t1 - t0) / 8 * 8;
    for (std::uint64_t g = 0; g < G; ++g) mla_scores_lanes(a, ql.data() + g * QL, 8 * g, t0, t8, s.data());
    if (t8 < t1) mla_scores(a, t8, t1, s.data());
  });
  // Each head's softmax is its own: the heads on the pool once there are
  // enough scores to pay for a pass.
  if (H * T >= kPooledSoftmaxScores) {
    parallel_for(H, 1, [&](std::size_t h0, std::size_t h1) {
      for (std::size_t h = h0; h < h1; ++h) mla_softmax(std::span<float>(s).subspan(h * T, T));
    });
  } else {
    for (std::uint64_t h = 0; h < H; ++h) mla_softmax(std::span<float>(s).subspan(h * T, T));
  }
  constexpr std::uint64_t kValues = 32;
  parallel_for((L + kValues - 1) / kValues, 1, [&](std::size_t b, std::size_t e) {
    mla_accumulate(a, s.data(), b * kValues, std::min<std::uint64_t>(e * kValues, L), out.data());
  });
}

namespace {

void latent_norm(std::span<float> a, std::span<const float> w, float eps) {
  float ss = 0;
  for (float v : a) ss += v * v;
  const float nu = 1.0f / std::sqrt(ss / static_cast<float>(a.size()) + eps);
  for (float& v : a) v *= nu;
  const std::size_t k = std::min(a.size(), w.size());
  for (std::size_t i = 0; i < k; ++i) a[i] *= w[i];
}

void append_cache_row(std::vector<float>& cache, std::span<const float> b, std::uint64_t L, std::uint64_t R,
                      std::span<const float> norm, float eps) {
  std::vector<float> c(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(L));
  latent_norm(c, norm, eps);
  cache.insert(cache.end(), c.begin(), c.end());
  cache.insert(cache.end(), b.begin() + static_cast<std::ptrdiff_t>(L), b.begin() + static_cast<std::ptrdiff_t>(L + R));
}

// Whether a token's query product and latent queries can run one head an
// item: the query matrix and every head's key matrix on the fast road with
// their inputs, one head's query rows after another.
bool mla_heads_fit(const MlaAttention& a, std::uint64_t H, std::uint64_t Q, std::uint64_t K, std::uint64_t P,
                   std::uint64_t L) {
  if (a.attn_q_b.rows != H * K || a.k_b_heads.size() != H || !fast_rows_of(a.attn_q_b, Q)) return false;
  for (const Mat& w : a.k_b_heads)
    if (w.rows != L || !fast_rows_of(w, P)) return false;
  return true;
}

std::vector<float> mla_step(RaonModel& m, std::uint64_t block, std::span<const float> hin, WriteBack* wb) {
  const MlaAttention& a = std::get<MlaAttention>(m.layers[block].attn);
  const RaonHparams& hp = m.hparams;
  const std::uint64_t H = hp.n_head, Q = hp.q_lora_rank, L = hp.kv_lora_rank, R = hp.n_rot, K = hp.mla_key_len,
                      V = hp.mla_value_len, P = K - R;
  const bool heads = mla_heads_fit(a, H, Q, K, P, L);
  // The output gate is not needed before the heads' values: with the heads
  // in items of their own its rows join them as blocks.
  const std::optional<FastRows> fg = heads ? fast_rows_of(a.attn_gate, hin.size()) : std::nullopt;
  std::vector<float> J;
  if (fg) {
    const Mat first[] = {a.attn_q_a, a.attn_kv_a_mqa};
    J = mat_vec_multi(first, hin, 0);
    J.resize(J.size() + a.attn_gate.rows);
  } else {
    const Mat first[] = {a.attn_q_a, a.attn_kv_a_mqa, a.attn_gate};
    J = mat_vec_multi(first, hin, 0);
  }
  std::span<float> A(J.data(), Q);
  latent_norm(A, a.q_a_norm, hp.latent_eps);
  std::vector<float>& cache = m.mla_cache[block];
  std::vector<float> q, qt;
  if (heads) {
    // One pass, an item per head: its rows of the query product and then
    // its latent query from them (each row the bits of mat_vec and
    // mat_vec_multi: the same quantised inputs, the same kernels), the new
    // cache row and the gate's blocks of rows beside them.
    const std::uint64_t s = cache.size() / (L + R);
    cache.resize((s + 1) * (L + R));
    const FastRows fq = *fast_rows_of(a.attn_q_b, Q);
    const std::vector<BlockQ8K> aq = quantize_q8k(A);
    const std::vector<BlockQ8K> xq = fg ? quantize_q8k(hin) : std::vector<BlockQ8K>();
    const std::uint64_t GR = a.attn_gate.rows, gate_blocks = fg ? (GR + kBlockRows - 1) / kBlockRows : 0;
    q.resize(H * K);
    qt.resize(H * L);
    parallel_for(H + 1 + gate_blocks, 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t h = b; h < e; ++h) {
        if (h > H) {
          const std::uint64_t r0 = (h - H - 1) * kBlockRows, n = std::min(kBlockRows, GR - r0);
          fast_rows_product(*fg, r0, n, xq, J.data() + Q + L + R + r0);
          continue;
        }
        if (h == H) {
          float* row = cache.data() + s * (L + R);
          std::copy_n(J.begin() + static_cast<std::ptrdiff_t>(Q), L + R, row);
          latent_norm(std::span<float>(row, L), a.kv_a_norm, hp.latent_eps);
          continue;
        }
        fast_rows_product(fq, h * K, K, aq, q.data() + h * K);
        const std::vector<BlockQ8K> hq = quantize_q8k(std::span<const float>(q).subspan(h * K, P));
        fast_rows_product(*fast_rows_of(a.k_b_heads[h], P), 0, L, hq, qt.data() + h * L);
      }
    });
  } else {
    q = mat_vec_out(a.attn_q_b, A);
    append_cache_row(cache, std::span<const float>(J).subspan(Q, L + R), L, R, a.kv_a_norm, hp.latent_eps);
    qt = mat_vec_multi(a.k_b_heads, q, K);
  }
  const std::uint64_t T = cache.size() / (L + R);
  std::vector<float> o(H * L, 0.0f);
  // Every head reads each cache row once: the rows' scores and then the
  // result's values in blocks over the pool.
  const RaonMlaQuery query{.cache = cache, .T = T, .L = L, .R = R, .H = H, .K = K, .qt = qt.data(),
                           .qr = q.data() + P, .lambda = 1.0f / std::sqrt(static_cast<float>(K))};
  raon_mla_attend(query, true, o);
  std::vector<float> u = mat_vec_multi(a.v_b_heads, o, L);
  const std::span<const float> gate = std::span<const float>(J).subspan(Q + L + R);
  scale_by_sigmoid(std::span<float>(u).first(std::min(u.size(), gate.size())), gate.data(), 1.0f);
  (void)V;
  return out_product(a.attn_output, u, wb);
}

// out[t][h] = M_h (input[t][h w ...]), n x H x rows(M_0).
// Every value of out is written.
void head_products(std::uint64_t n, std::span<const Mat> M, std::span<const float> input, std::uint64_t w,
                   std::vector<float>& out) {
  const std::uint64_t H = M.size(), rows = M[0].rows;
  out.resize(n * H * rows);
  if (n < H) {
    for (std::uint64_t t = 0; t < n; ++t) {
      const std::vector<float> r = mat_vec_multi(M, input.subspan(t * H * w, H * w), w);
      std::copy(r.begin(), r.end(), out.begin() + static_cast<std::ptrdiff_t>(t * H * rows));
    }
    return;
  }
  for (std::uint64_t h = 0; h < H; ++h) {
    std::vector<std::span<const float>> rs;
    for (std::uint64_t t = 0; t < n; ++t) rs.push_back(input.subspan(t * H * w + h * w, M[h].cols));
    const std::vector<float> y = mat_mul_rows(M[h], rs);
    for (std::uint64_t t = 0; t < n; ++t)
      std::copy_n(y.begin() + static_cast<std::ptrdiff_t>(t * rows), rows,
                  out.begin() + static_cast<std::ptrdiff_t>((t * H + h) * rows));
  }
}

std::vector<float> mla_chunk(RaonModel& m, std::uint64_t block, std::span<const float> rows, std::uint64_t n,
                             ChunkScratch& scratch) {
  const MlaAttention& a = std::get<MlaAttention>(m.layers[block].attn);
  const RaonHparams& hp = m.hparams;
  const std::uint64_t H = hp.n_head, Q = hp.q_lora_rank, L = hp.kv_lora_rank, R = hp.n_rot, K = hp.mla_key_len,
                      P = K - R;
  const MatBlock items[] = {{a.attn_q_a, 0}, {a.attn_kv_a_mqa, 0}, {a.attn_gate, 0}};
  std::vector<float> J = gpu_mat_mul_rows(items, rows, n);
  const std::uint64_t GV = a.attn_gate.rows;
  std::span<float> A(J.data(), n * Q);
  std::vector<float>& cache = m.mla_cache[block];
  const std::uint64_t s = cache.size() / (L + R);
  const std::span<const float> B = std::span<const float>(J).subspan(n * Q, n * (L + R));
  // Every token's query norm and cache row are its own: tokens on the pool,
  // each row written at its place (the values of append_cache_row).
  cache.resize((s + n) * (L + R));
  parallel_for(n, 1, [&](std::size_t t0, std::size_t t1) {
    for (std::size_t t = t0; t < t1; ++t) {
      latent_norm(A.subspan(t * Q, Q), a.q_a_norm, hp.latent_eps);
      float* row = cache.data() + (s + t) * (L + R);
      const std::span<const float> b = B.subspan(t * (L + R), L + R);
      std::copy_n(b.begin(), L + R, row);
      latent_norm(std::span<float>(row, L), a.kv_a_norm, hp.latent_eps);
    }
  });
  const std::vector<float> Qm = mul_rows(a.attn_q_b, A, n, Q);
  std::vector<float>& Qt = scratch.Qt;
  head_products(n, a.k_b_heads, Qm, K, Qt);
  std::vector<float>& Oa = scratch.Oa;
  Oa.resize(n * H * L);
  const float lambda = 1.0f / std::sqrt(static_cast<float>(K));
  // One pool item per token, all of its heads over its visible rows at once.
  parallel_for(n, 1, [&](std::size_t t0, std::size_t t1) {
    for (std::size_t t = t0; t < t1; ++t) {
      const RaonMlaQuery query{.cache = cache, .T = s + t + 1, .L = L, .R = R, .H = H, .K = K,
                               .qt = Qt.data() + t * H * L, .qr = Qm.data() + t * H * K + P, .lambda = lambda};
      raon_mla_attend(query, false, std::span<float>(Oa).subspan(t * H * L, H * L));
    }
  });
  std::vector<float> U;
  head_products(n, a.v_b_heads, Oa, L, U);
  const std::span<const float> G = std::span<const float>(J).subspan(n * Q + n * (L + R), n * GV);
  // Every value is its own: blocks of values on the pool.
  const std::size_t k = std::min(U.size(), G.size());
  constexpr std::size_t kGateBlock = 1024;
  parallel_for((k + kGateBlock - 1) / kGateBlock, 1, [&](std::size_t b, std::size_t e) {
    const std::size_t i0 = b * kGateBlock, i1 = std::min(e * kGateBlock, k);
    scale_by_sigmoid(std::span<float>(U).subspan(i0, i1 - i0), G.data() + i0, 1.0f);
  });
  return mul_rows(a.attn_output, U, n, a.attn_output.cols);
}

// ---- feed-forward

struct TokenExpert {
  Mat gate, up, down;
  float weight = 0;
};

bool items_read_groups(std::span<const TokenExpert> items, std::uint64_t E) {
  if (items.empty()) return false;
  const std::uint64_t F = items[0].gate.rows;
  GroupRoads roads;
  for (const TokenExpert& it : items)
    if (it.gate.rows != F || it.up.rows != F || it.down.rows != E || !roads.reads(it.gate, E) ||
        !roads.reads(it.up, E) || !roads.reads(it.down, F))
      return false;
  return true;
}

// Rows of a block of the fused feed-forward passes (whole groups of eight).
constexpr std::uint64_t kFfnBlockRows = 64;
constexpr std::uint64_t kFfnOutBlockRows = 32;

// A token's SiTU networks on repacked rows (items_read_groups) in two pool
// passes: blocks of every item's gate and up rows with their activations,
// then blocks of output rows, each row's items added in item order; with
// `weighted` z[c] = (0 + w_0 y_0[c]) + w_1 y_1[c] ..., else z is the one
// item's output. The rows' bits are those of cpu_mat_vec_batch, the
// activations those of situ_values and the down rows those of
// cpu_mat_vec_multi (each row one product of the same quantised input).
// Items from `ready` on come with their activations done (ready_act, F
// values each, in item order) and run only in the second pass; q, when
// given, is x quantised.
void packed_ffn(std::span<const TokenExpert> items, std::span<const float> x, std::uint64_t E, float beta, float lb,
                bool weighted, std::span<float> z, const std::vector<BlockQ8K>* given_q = nullptr,
                std::size_t ready = SIZE_MAX, const float* ready_act = nullptr,
                const std::function<void(std::uint64_t, std::uint64_t)>& after = {}) {
  const std::uint64_t F = items[0].gate.rows, m = items.size(), todo = std::min<std::uint64_t>(ready, m);
  const std::vector<BlockQ8K> q = given_q != nullptr ? std::vector<BlockQ8K>() : quantize_q8k(x);
  const ActRow in = given_q != nullptr ? ActRow{given_q->data(), given_q->size()} : ActRow{q.data(), q.size()};
  std::vector<TensorView> gate(m), up(m), down(m);
  for (std::uint64_t i = 0; i < m; ++i) {
    gate[i] = mat_view(items[i].gate);
    up[i] = mat_view(items[i].up);
    down[i] = mat_view(items[i].down);
  }
  std::vector<float> act(m * F);
  if (todo < m) std::copy_n(ready_act, (m - todo) * F, act.begin() + static_cast<std::ptrdiff_t>(todo * F));
  const std::uint64_t blocks = (F + kFfnBlockRows - 1) / kFfnBlockRows;
  parallel_for(todo * blocks, 1, [&](std::size_t b, std::size_t e) {
    float g[kFfnBlockRows], u[kFfnBlockRows];
    for (std::size_t k = b; k < e; ++k) {
      const std::uint64_t i = k / blocks, r0 = k % blocks * kFfnBlockRows, n = std::min(kFfnBlockRows, F - r0);
      packed_rows_product(gate[i], r0, n, std::span<const ActRow>(&in, 1), std::span<float>(g, n));
      packed_rows_product(up[i], r0, n, std::span<const ActRow>(&in, 1), std::span<float>(u, n));
      float* a = act.data() + i * F + r0;
      for (std::uint64_t r = 0; r < n; ++r) a[r] = raon_situ(g[r], u[r], beta, lb);
    }
  });
  std::vector<std::vector<BlockQ8K>> aq(m);
  std::vector<ActRow> acts(m);
  for (std::uint64_t i = 0; i < m; ++i) {
    aq[i] = quantize_q8k(std::span<const float>(act).subspan(i * F, F));
    acts[i] = ActRow{aq[i].data(), aq[i].size()};
  }
  const std::uint64_t out_blocks = (E + kFfnOutBlockRows - 1) / kFfnOutBlockRows;
  parallel_for(out_blocks, 1, [&](std::size_t b, std::size_t e) {
    float y[kFfnOutBlockRows];
    for (std::size_t k = b; k < e; ++k) {
      const std::uint64_t r0 = k * kFfnOutBlockRows, n = std::min(kFfnOutBlockRows, E - r0);
      float* out = z.data() + r0;
      if (weighted) std::fill_n(out, n, 0.0f);
      for (std::uint64_t i = 0; i < m; ++i) {
        packed_rows_product(down[i], r0, n, std::span<const ActRow>(&acts[i], 1), std::span<float>(y, n));
        if (!weighted) {
          std::copy_n(y, n, out);
          continue;
        }
        const float w = items[i].weight;
        for (std::uint64_t r = 0; r < n; ++r) out[r] += w * y[r];
      }
      if (after) after(r0, n);
    }
  });
}

std::vector<float> token_experts_cpu(std::span<const TokenExpert> items, std::span<const float> x, std::uint64_t E,
                                     float beta, float lb) {
  std::vector<float> z(E, 0.0f);
  if (items.empty()) return z;
  if (items_read_groups(items, E)) {
    packed_ffn(items, x, E, beta, lb, true, z);
    return z;
  }
  const std::uint64_t F = items[0].gate.rows, mm = items.size();
  std::vector<Mat> gu;
  for (const auto& it : items) gu.push_back(it.gate);
  for (const auto& it : items) gu.push_back(it.up);
  if (auto Pb = cpu_mat_vec_batch(gu, x)) {
    const std::vector<float> act = situ_values(Pb->data(), Pb->data() + mm * F, mm * F, beta, lb);
    std::vector<Mat> downs;
    std::vector<std::span<const float>> ins;
    for (std::uint64_t i = 0; i < mm; ++i) {
      downs.push_back(items[i].down);
      ins.push_back(std::span<const float>(act).subspan(i * F, F));
    }
    if (auto D = cpu_mat_vec_multi(downs, ins)) {
      for (std::uint64_t i = 0; i < mm; ++i)
        for (std::uint64_t c = 0; c < E; ++c) z[c] += items[i].weight * (*D)[i * E + c];
      return z;
    }
  }
  for (const auto& it : items) {
    const std::vector<float> g = mat_vec_out(it.gate, x), u = mat_vec_out(it.up, x);
    const std::vector<float> act = situ_values(g.data(), u.data(), g.size(), beta, lb);
    const std::vector<float> y = mat_vec_out(it.down, act);
    for (std::uint64_t c = 0; c < E; ++c) z[c] += it.weight * y[c];
  }
  return z;
}

std::vector<float> token_experts_device(std::span<const TokenExpert> items, std::span<const float> x,
                                        std::uint64_t E, float beta, float lb) {
  std::vector<float> z(E, 0.0f);
  if (items.empty()) return z;
  std::vector<Mat> gates, ups, downs;
  for (const auto& it : items) {
    gates.push_back(it.gate);
    ups.push_back(it.up);
    downs.push_back(it.down);
  }
  std::optional<std::vector<float>> R = gpu_ffn_situ_split(gates, ups, downs, x, beta, lb);
  if (!R) {
    const std::uint64_t F = items[0].gate.rows, mm = items.size();
    std::vector<Mat> gu = gates;
    gu.insert(gu.end(), ups.begin(), ups.end());
    if (auto P = gpu_mat_vec_multi(gu, x, 0)) {
      const std::vector<float> act = situ_values(P->data(), P->data() + mm * F, mm * F, beta, lb);
      R = gpu_mat_vec_multi(downs, act, F);
    }
  }
  if (!R) return token_experts_cpu(items, x, E, beta, lb);
  for (std::size_t i = 0; i < items.size(); ++i)
    for (std::uint64_t c = 0; c < E; ++c) z[c] += items[i].weight * (*R)[i * E + c];
  return z;
}

// Whether a router's logits can run as items of a pass: a float matrix in
// host memory over the input, rows float-aligned.
bool router_fits(const Mat& r, std::uint64_t E) {
  return !r.handle && r.quant == QuantType::F32 && r.data != nullptr && r.cols == E && r.rows > 0 &&
         reinterpret_cast<std::uintptr_t>(r.data) % alignof(float) == 0;
}

// A token's router logits and its shared expert's activations in one pool
// pass: the router's groups of eight rows (each row the plain loop of the
// float road, x[c] w[c] summed in column order from +0, then the scale: the
// bits of mat_vec) and the blocks of the shared expert's gate and up rows
// with their SiTU activations (the bits of packed_ffn's first pass).
void router_and_shared(const Mat& router, const TokenExpert& shared, std::span<const float> x,
                       const std::vector<BlockQ8K>& q, float beta, float lb, std::span<float> logits,
                       std::span<float> act) {
  const std::uint64_t X = router.rows, cols = router.cols, F = shared.gate.rows;
  const std::uint64_t groups = (X + 7) / 8, blocks = (F + kFfnBlockRows - 1) / kFfnBlockRows;
  const TensorView gate = mat_view(shared.gate), up = mat_view(shared.up);
  const ActRow in{q.data(), q.size()};
  const float* w = reinterpret_cast<const float*>(router.data);
  parallel_for(groups + blocks, 1, [&](std::size_t b, std::size_t e) {
    float g[kFfnBlockRows], u[kFfnBlockRows];
    for (std::size_t k = b; k < e; ++k) {
      if (k < groups) {
        const std::uint64_t r0 = 8 * k;
        if (r0 + 8 <= X) {
          const float* rows[8];
          for (std::size_t t = 0; t < 8; ++t) rows[t] = w + (r0 + t) * cols;
          float sums[8];
          dot8_sequential(rows, x.data(), cols, sums);
          for (std::size_t t = 0; t < 8; ++t) logits[r0 + t] = sums[t] * router.scale;
        } else {
          for (std::uint64_t r = r0; r < X; ++r) {
            float sum = 0.0f;
            for (std::uint64_t c = 0; c < cols; ++c) sum += x[c] * w[r * cols + c];
            logits[r] = sum * router.scale;
          }
        }
        continue;
      }
      const std::uint64_t r0 = (k - groups) * kFfnBlockRows, n = std::min(kFfnBlockRows, F - r0);
      packed_rows_product(gate, r0, n, std::span<const ActRow>(&in, 1), std::span<float>(g, n));
      packed_rows_product(up, r0, n, std::span<const ActRow>(&in, 1), std::span<float>(u, n));
      for (std::uint64_t r = 0; r < n; ++r) act[r0 + r] = raon_situ(g[r], u[r], beta, lb);
    }
  });
}

bool steer_on(float alpha) { return alpha != 0.0f || std::isnan(alpha); }

std::vector<float> ffn_token(const RaonModel& m, std::uint64_t block, std::span<const float> x, WriteBack* wb) {
  const RaonHparams& hp = m.hparams;
  const std::uint64_t E = hp.n_embd;
  const float beta = hp.situ_beta, lb = hp.situ_linear_beta;
  const RaonFfn& ffn = m.layers[block].ffn;
  if (const auto* d = std::get_if<RaonDenseFfn>(&ffn)) {
    const Mat g[] = {d->ffn_gate}, u[] = {d->ffn_up}, dn[] = {d->ffn_down};
    if (auto z = gpu_ffn_situ_split(g, u, dn, x, beta, lb)) return std::move(*z);
    const TokenExpert dense[] = {{d->ffn_gate, d->ffn_up, d->ffn_down, 1.0f}};
    if (items_read_groups(dense, E)) {
      std::vector<float> z(E);
      if (wb != nullptr && wb->streams.size() == wb->N * E) {
        packed_ffn(dense, x, E, beta, lb, false, z, nullptr, SIZE_MAX, nullptr,
                   [&](std::uint64_t r0, std::uint64_t n) { wb->columns(z.data(), r0, r0 + n); });
        wb->done = true;
      } else {
        packed_ffn(dense, x, E, beta, lb, false, z);
      }
      return z;
    }
    const Mat gu[] = {d->ffn_gate, d->ffn_up};
    const std::vector<float> P = mat_vec_multi(gu, x, 0);
    const std::uint64_t nf = d->ffn_gate.rows;
    const std::vector<float> act = situ_values(P.data(), P.data() + nf, nf, beta, lb);
    return mat_vec_out(d->ffn_down, act);
  }
  const RaonMoeFfn& e = std::get<RaonMoeFfn>(ffn);
  const std::uint64_t X = hp.n_expert;
  const bool shared_joins = e.shared && e.shared->ffn_gate_shexp.rows == e.ffn_gate_exps.rows / X;
  std::vector<float> logits, SG, SU;
  // The router and the shared expert need no route: one pass for both when
  // the shared expert joins the routed ones on repacked rows, its
  // activations then kept for the experts' passes.
  std::optional<TokenExpert> shared_item;
  std::vector<float> shared_act;
  std::vector<BlockQ8K> xq;
  if (shared_joins) {
    shared_item = TokenExpert{e.shared->ffn_gate_shexp, e.shared->ffn_up_shexp, e.shared->ffn_down_shexp, 1.0f};
    if (!router_fits(e.ffn_gate_inp, E) || !items_read_groups(std::span<const TokenExpert>(&*shared_item, 1), E))
      shared_item.reset();
  }
  if (shared_item) {
    logits.resize(e.ffn_gate_inp.rows);
    shared_act.resize(shared_item->gate.rows);
    xq = quantize_q8k(x);
    router_and_shared(e.ffn_gate_inp, *shared_item, x, xq, beta, lb, logits, shared_act);
  } else if (!e.shared || shared_joins) {
    logits = mat_vec_out(e.ffn_gate_inp, x);
  } else {
    const Mat mats[] = {e.ffn_gate_inp, e.shared->ffn_gate_shexp, e.shared->ffn_up_shexp};
    const std::vector<float> all = mat_vec_multi(mats, x, 0);
    const std::uint64_t nx = e.ffn_gate_inp.rows, S = e.shared->ffn_gate_shexp.rows;
    logits.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(nx));
    SG.assign(all.begin() + static_cast<std::ptrdiff_t>(nx), all.begin() + static_cast<std::ptrdiff_t>(nx + S));
    SU.assign(all.begin() + static_cast<std::ptrdiff_t>(nx + S), all.end());
  }
  const std::vector<RaonRoute> routes =
      raon_select_experts(logits, e.exp_probs_b, hp.n_expert_used, hp.expert_weights_norm, hp.expert_weights_scale);
  const bool evict = run_switch("TORVEX_RAON_EVICT").has_value();
  std::vector<TokenExpert> dev, cpu;
  auto place = [&](TokenExpert it) {
    if (it.gate.handle && it.up.handle && it.down.handle) {
      dev.push_back(std::move(it));
    } else {
      cpu.push_back(std::move(it));
    }
  };
  for (const RaonRoute& r : routes) {
    TokenExpert it;
    it.gate = cache_expert_slice(e.ffn_gate_exps, r.expert, X, evict, e.ffn_gate_exps, 0);
    it.up = cache_expert_slice(e.ffn_up_exps, r.expert, X, evict, e.ffn_up_exps, 0);
    it.down = cache_expert_slice(e.ffn_down_exps, r.expert, X, evict, e.ffn_down_exps, 0);
    it.weight = r.weight;
    place(std::move(it));
  }
  if (shared_joins)
    place(TokenExpert{e.shared->ffn_gate_shexp, e.shared->ffn_up_shexp, e.shared->ffn_down_shexp, 1.0f});
  std::vector<float> z;
  if (shared_item && dev.empty() && items_read_groups(cpu, E)) {
    // The shared expert is the last item, its activations done; each block
    // of output rows takes its steering values and is written back as soon
    // as it is done.
    z.assign(E, 0.0f);
    const bool steer = steer_on(m.effort_alpha) && e.effort_steer;
    const bool back = wb != nullptr && wb->streams.size() == wb->N * E;
    packed_ffn(cpu, x, E, beta, lb, true, z, &xq, cpu.size() - 1, shared_act.data(),
               [&](std::uint64_t r0, std::uint64_t n) {
                 if (steer)
                   for (std::uint64_t c = r0; c < r0 + n; ++c) z[c] += m.effort_alpha * (*e.effort_steer)[c];
                 if (back) wb->columns(z.data(), r0, r0 + n);
               });
    if (back) wb->done = true;
    return z;
  } else if (!dev.empty() && !cpu.empty()) {
    std::vector<float> zd, zc;
    join([&] { zd = token_experts_device(dev, x, E, beta, lb); }, [&] { zc = token_experts_cpu(cpu, x, E, beta, lb); });
    z.assign(E, 0.0f);
    for (std::uint64_t c = 0; c < E; ++c) z[c] = zd[c] + zc[c];
  } else if (!dev.empty()) {
    z = token_experts_device(dev, x, E, beta, lb);
  } else if (!cpu.empty()) {
    z = token_experts_cpu(cpu, x, E, beta, lb);
  } else {
    z.assign(E, 0.0f);
  }
  if (e.shared && !shared_joins) {
    const std::vector<float> act = situ_values(SG.data(), SU.data(), SG.size(), beta, lb);
    const std::vector<float> y = mat_vec_out(e.shared->ffn_down_shexp, act);
    for (std::uint64_t c = 0; c < E; ++c) z[c] += y[c];
  }
  if (steer_on(m.effort_alpha) && e.effort_steer)
    for (std::uint64_t c = 0; c < E; ++c) z[c] += m.effort_alpha * (*e.effort_steer)[c];
  return z;
}

}  // namespace

// The experts of a chunk through grouped products (on a device when their
// slices are resident, else on the CPU): n x E rows.
std::vector<float> raon_chunk_experts_device(std::span<const RaonChunkExpert> items, std::span<const float> rows, std::uint64_t n,
                                 std::uint64_t E, std::uint64_t F, float beta, float lb) {
  std::vector<float> Y(n * E, 0.0f);
  if (items.empty()) return Y;
  std::vector<MatRows> gu, dn;
  std::vector<float> gathered;
  for (const auto& it : items) {
    const std::uint64_t c = it.routes.size();
    gu.push_back({it.gate, c});
    gu.push_back({it.up, c});
    for (int twice = 0; twice < 2; ++twice)
      for (const auto& [t, w] : it.routes)
        gathered.insert(gathered.end(), rows.begin() + static_cast<std::ptrdiff_t>(t * E),
                        rows.begin() + static_cast<std::ptrdiff_t>((t + 1) * E));
    dn.push_back({it.down, c});
  }
  const std::vector<float> P = mat_mul_multi(gu, gathered);
  std::vector<float> act;
  std::size_t at = 0;
  for (const auto& it : items) {
    const std::uint64_t cF = it.routes.size() * F;
    for (std::uint64_t j = 0; j < cF; ++j) act.push_back(raon_situ(P[at + j], P[at + cF + j], beta, lb));
    at += 2 * cF;
  }
  const std::vector<float> D = mat_mul_multi(dn, act);
  at = 0;
  for (const auto& it : items) {
    for (const auto& [t, w] : it.routes) {
      for (std::uint64_t c = 0; c < E; ++c) Y[t * E + c] += w * D[at + c];
      at += E;
    }
  }
  return Y;
}

namespace {

bool quantised_path_fits(const Mat& m) {
  if (m.cols % block_size(m.quant) != 0 || m.data == nullptr) return false;
  return select_kernels(quant_code(m.quant)).fits(m.cols);
}

}  // namespace

RaonExpertRows raon_expert_rows_q8k(const RaonChunkExpert& item, std::span<const std::vector<BlockQ8K>> Q,
                                    std::uint64_t F, std::uint64_t E, float beta, float lb) {
  const RowKernel kg = select_row_kernel(quant_code(item.gate.quant)), ku = select_row_kernel(quant_code(item.up.quant)),
                  kd = select_row_kernel(quant_code(item.down.quant));
  const FourColumnKernel fg = select_four_column_kernel(quant_code(item.gate.quant)),
                         fu = select_four_column_kernel(quant_code(item.up.quant)),
                         fd = select_four_column_kernel(quant_code(item.down.quant));
  const std::size_t bg = row_bytes(item.gate.quant, item.gate.cols), bu = row_bytes(item.up.quant, item.up.cols),
                    bd = row_bytes(item.down.quant, item.down.cols);
  const std::size_t c = item.routes.size();
  std::vector<float> A(c * F, 0.0f);
  const std::size_t grouped = (fg && fu) ? c / 4 * 4 : 0;
  for (std::uint64_t j = 0; j < F; ++j) {
    const std::uint8_t* grow = item.gate.data + j * bg;
    const std::uint8_t* urow = item.up.data + j * bu;
    for (std::size_t r = 0; r < grouped; r += 4) {
      ActRow acts[4];
      for (int k = 0; k < 4; ++k) {
        const auto& q = Q[item.routes[r + k].first];
        acts[k] = {q.data(), q.size()};
      }
      float g[4], u[4];
      fg(g, grow, bg, acts);
      fu(u, urow, bu, acts);
      for (int k = 0; k < 4; ++k)
        A[(r + k) * F + j] = raon_situ(item.gate.scale * g[k], item.up.scale * u[k], beta, lb);
    }
    for (std::size_t r = grouped; r < c; ++r) {
      const auto& q = Q[item.routes[r].first];
      A[r * F + j] = raon_situ(item.gate.scale * kg(grow, bg, q.data(), q.size()),
                               item.up.scale * ku(urow, bu, q.data(), q.size()), beta, lb);
    }
  }
  std::vector<std::vector<BlockQ8K>> Aq(c);
  for (std::size_t r = 0; r < c; ++r) Aq[r] = quantize_q8k(std::span<const float>(A).subspan(r * F, F));
  RaonExpertRows out;
  out.routes = item.routes;
  out.y.assign(c * E, 0.0f);
  const std::size_t dgrouped = fd ? c / 4 * 4 : 0;
  for (std::uint64_t i = 0; i < E; ++i) {
    const std::uint8_t* drow = item.down.data + i * bd;
    for (std::size_t r = 0; r < dgrouped; r += 4) {
      ActRow acts[4];
      for (int k = 0; k < 4; ++k) acts[k] = {Aq[r + k].data(), Aq[r + k].size()};
      float y[4];
      fd(y, drow, bd, acts);
      for (int k = 0; k < 4; ++k) out.y[(r + k) * E + i] = item.down.scale * y[k];
    }
    for (std::size_t r = dgrouped; r < c; ++r)
      out.y[r * E + i] = item.down.scale * kd(drow, bd, Aq[r].data(), Aq[r].size());
  }
  return out;
}

namespace {

// Whether an item's three slices take the matrix layer's fast road at the
// chunk's widths.
bool batched_fits(const RaonChunkExpert& item, std::uint64_t F, std::uint64_t E) {
  return cpu_fast_kernel(item.gate) && cpu_fast_kernel(item.up) && cpu_fast_kernel(item.down) && item.gate.cols == E &&
         item.up.cols == E && item.gate.rows == F && item.up.rows == F && item.down.cols == F && item.down.rows == E;
}

// An item of the quantised path through the batched products: each slice
// once over all of the item's rows (per row the bits of its one-row kernel,
// so of raon_expert_rows_q8k).
RaonExpertRows raon_expert_rows_batched(const RaonChunkExpert& item, std::span<const float> rows, std::uint64_t F,
                                        std::uint64_t E, float beta, float lb) {
  std::vector<std::span<const float>> in;
  in.reserve(item.routes.size());
  for (const auto& [t, w] : item.routes) in.push_back(rows.subspan(t * E, E));
  const std::vector<float> g = mat_mul_rows(item.gate, in), u = mat_mul_rows(item.up, in);
  std::vector<float> A(g.size());
  for (std::size_t k = 0; k < A.size(); ++k) A[k] = raon_situ(g[k], u[k], beta, lb);
  std::vector<std::span<const float>> act;
  act.reserve(item.routes.size());
  for (std::size_t r = 0; r < item.routes.size(); ++r) act.push_back(std::span<const float>(A).subspan(r * F, F));
  RaonExpertRows out;
  out.routes = item.routes;
  out.y = mat_mul_rows(item.down, act);
  return out;
}

}  // namespace

std::vector<float> raon_chunk_experts_cpu(std::span<const RaonChunkExpert> items, std::span<const float> rows,
                                          std::uint64_t n, std::uint64_t E, std::uint64_t F, float beta, float lb) {
  if (items.empty()) return std::vector<float>(n * E, 0.0f);
  bool quantised = !run_switch("TORVEX_CPU_REF").has_value() && items.size() >= 4;
  for (const auto& it : items)
    quantised = quantised && quantised_path_fits(it.gate) && quantised_path_fits(it.up) && quantised_path_fits(it.down);
  if (!quantised) return raon_chunk_experts_device(items, rows, n, E, F, beta, lb);
  // Each item through the batched products where its three slices take the
  // fast road (the bits of raon_expert_rows_q8k), the others through it.
  std::vector<RaonExpertRows> results(items.size());
  const bool all_batched =
      std::all_of(items.begin(), items.end(), [&](const RaonChunkExpert& it) { return batched_fits(it, F, E); });
  std::vector<std::vector<BlockQ8K>> Q(all_batched ? 0 : n);
  parallel_for(Q.size(), 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) Q[t] = quantize_q8k(rows.subspan(t * E, E));
  });
  parallel_for(items.size(), 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      results[i] = batched_fits(items[i], F, E) ? raon_expert_rows_batched(items[i], rows, F, E, beta, lb)
                                                : raon_expert_rows_q8k(items[i], Q, F, E, beta, lb);
    }
  });
  // The scatter, tokens on the pool: each token's rows added in item order
  // and route order, as one pass over the items would add them.
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> into(n);
  for (std::size_t i = 0; i < results.size(); ++i)
    for (std::size_t k = 0; k < results[i].routes.size(); ++k)
      into[results[i].routes[k].first].emplace_back(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(k));
  std::vector<float> Y(n * E, 0.0f);
  parallel_for(n, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t)
      for (const auto& [i, k] : into[t]) {
        const float w = results[i].routes[k].second;
        const float* y = results[i].y.data() + std::size_t{k} * E;
        for (std::uint64_t c = 0; c < E; ++c) Y[t * E + c] += w * y[c];
      }
  });
  return Y;
}

namespace {

std::vector<float> ffn_chunk(const RaonModel& m, std::uint64_t block, std::span<const float> rows, std::uint64_t n) {
  const RaonHparams& hp = m.hparams;
  const std::uint64_t E = hp.n_embd;
  const float beta = hp.situ_beta, lb = hp.situ_linear_beta;
  const RaonFfn& ffn = m.layers[block].ffn;
  if (const auto* d = std::get_if<RaonDenseFfn>(&ffn)) {
    const MatBlock items[] = {{d->ffn_gate, 0}, {d->ffn_up, 0}};
    const std::vector<float> GU = gpu_mat_mul_rows(items, rows, n);
    const std::uint64_t nf = d->ffn_gate.rows;
    const std::vector<float> act = situ_values(GU.data(), GU.data() + n * nf, n * nf, beta, lb);
    return mul_rows(d->ffn_down, act, n, nf);
  }
  const RaonMoeFfn& e = std::get<RaonMoeFfn>(ffn);
  const std::uint64_t X = hp.n_expert, F = e.ffn_gate_exps.rows / X;
  std::vector<float> logits, SGU;
  if (!e.shared) {
    logits = mul_rows(e.ffn_gate_inp, rows, n, E);
  } else {
    join([&] { logits = mul_rows(e.ffn_gate_inp, rows, n, E); },
         [&] {
           const MatBlock items[] = {{e.shared->ffn_gate_shexp, 0}, {e.shared->ffn_up_shexp, 0}};
           SGU = gpu_mat_mul_rows(items, rows, n);
         });
  }
  const std::uint64_t NX = e.ffn_gate_inp.rows;
  // Every token's routes are its own (tokens on the pool); the map gathers
  // them in token order.
  std::vector<std::vector<RaonRoute>> token_routes(n);
  parallel_for(n, 1, [&](std::size_t t0, std::size_t t1) {
    for (std::size_t t = t0; t < t1; ++t)
      token_routes[t] = raon_select_experts(std::span<const float>(logits).subspan(t * NX, NX), e.exp_probs_b,
                                            hp.n_expert_used, hp.expert_weights_norm, hp.expert_weights_scale);
  });
  std::map<std::uint64_t, std::vector<std::pair<std::uint64_t, float>>> map;
  for (std::uint64_t t = 0; t < n; ++t)
    for (const RaonRoute& r : token_routes[t]) map[r.expert].emplace_back(t, r.weight);
  std::vector<float> Y(n * E, 0.0f);
  if (!map.empty()) {
    const bool evict = run_switch("TORVEX_RAON_EVICT").has_value();
    std::vector<RaonChunkExpert> dev, cpu;
    for (auto& [x, routes] : map) {
      RaonChunkExpert it;
      it.gate = cache_expert_slice(e.ffn_gate_exps, x, X, evict, e.ffn_gate_exps, 0);
      it.up = cache_expert_slice(e.ffn_up_exps, x, X, evict, e.ffn_up_exps, 0);
      it.down = cache_expert_slice(e.ffn_down_exps, x, X, evict, e.ffn_down_exps, 0);
      it.routes = std::move(routes);
      (it.gate.handle && it.up.handle && it.down.handle ? dev : cpu).push_back(std::move(it));
    }
    if (!dev.empty() && !cpu.empty()) {
      std::vector<float> yd, yc;
      join([&] { yd = raon_chunk_experts_device(dev, rows, n, E, F, beta, lb); },
           [&] { yc = raon_chunk_experts_cpu(cpu, rows, n, E, F, beta, lb); });
      for (std::size_t i = 0; i < Y.size(); ++i) Y[i] = yd[i] + yc[i];
    } else {
      Y = dev.empty() ? raon_chunk_experts_cpu(cpu, rows, n, E, F, beta, lb)
                      : raon_chunk_experts_device(dev, rows, n, E, F, beta, lb);
    }
  }
  if (e.shared) {
    const std::uint64_t S = e.shared->ffn_gate_shexp.rows;
    const std::vector<float> act = situ_values(SGU.data(), SGU.data() + n * S, n * S, beta, lb);
    const std::vector<float> Z = mul_rows(e.shared->ffn_down_shexp, act, n, S);
    for (std::size_t i = 0; i < Y.size(); ++i) Y[i] += Z[i];
  }
  if (steer_on(m.effort_alpha) && e.effort_steer)
    for (std::uint64_t t = 0; t < n; ++t)
      for (std::uint64_t c = 0; c < E; ++c) Y[t * E + c] += m.effort_alpha * (*e.effort_steer)[c];
  return Y;
}

bool captures(const RaonModel& m, std::uint64_t block) {
  return std::find(m.capture_layers.begin(), m.capture_layers.end(), block) != m.capture_layers.end();
}

std::vector<float> final_norm(const RaonModel& m, std::span<const float> streams) {
  const std::uint64_t N = m.hparams.hc_n, E = m.hparams.n_embd;
  const float w = 1.0f / static_cast<float>(N);
  std::vector<float> mean(E, 0.0f);
  for (std::uint64_t s = 0; s < N; ++s)
    for (std::uint64_t c = 0; c < E; ++c) mean[c] += w * streams[s * E + c];
  return rms_norm(mean, m.output_norm, m.hparams.eps);
}

std::uint32_t key_bits(float f) {
  const std::uint32_t b = std::bit_cast<std::uint32_t>(f);
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

}  // namespace

float raon_situ(float g, float u, float beta, float beta_l) {
  return (beta * std::tanh(g / beta) * sigmoid(g)) * (beta_l * std::tanh(u / beta_l));
}

RaonHcWeights raon_hc_weights(std::span<const float> l, std::span<const float> base, std::span<const float> scale,
                              std::uint64_t n, float magnitude, std::span<const float> Rb,
                              std::span<const float> V) {
  RaonHcWeights w;
  const std::uint64_t k = n - 1;
  w.pre.resize(n);
  w.post.resize(n);
  for (std::uint64_t j = 0; j < n; ++j) w.pre[j] = sigmoid(scale[0] * l[j] + base[j]);
  for (std::uint64_t j = 0; j < n; ++j) w.post[j] = magnitude * sigmoid(scale[1] * l[n + j] + base[n + j]);
  std::vector<float> B(k * k), P(n * k, 0.0f), M(n * n, 0.0f);
  for (std::uint64_t a = 0; a < k; ++a)
    for (std::uint64_t b = 0; b < k; ++b) B[a * k + b] = scale[2] * l[2 * n + a * k + b] + base[2 * n + a * k + b];
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j < k; ++j) {
      float s = 0;
      for (std::uint64_t q = 0; q < k; ++q) s += Rb[i * k + q] * B[q * k + j];
      P[i * k + j] = s;
    }
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j < n; ++j) {
      float s = 0;
      for (std::uint64_t q = 0; q < k; ++q) s += P[i * k + q] * Rb[j * k + q];
      M[i * n + j] = s;
    }
  float o = 0;
  for (std::uint64_t i = 0; i < n * n; ++i) {
    const float qv = -M[i] / V[i];
    if (!std::isnan(qv) && qv > o) o = qv;
  }
  const float F = 1.0f / (1.0f + o), g = sigmoid(scale[3]);
  w.res.resize(n * n);
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j < n; ++j) {
      const float delta = i == j ? 1.0f : 0.0f;
      w.res[i * n + j] = delta + g * (F * M[i * n + j] + V[i * n + j] - delta);
    }
  return w;
}

namespace {

// Columns [c0, c1) of raon_hc_post: every column is its own, all n old
// values of a column read before its n new values are written; eight
// columns a vector, each lane its column's sums in the order of the plain
// loop (post y first, then k ascending).
void hc_post_columns(std::uint64_t E, std::uint64_t n, float* streams, const float* y, const float* post,
                     const float* res, std::size_t c0, std::size_t c1) {
  std::size_t c = c0;
  if (n <= 8) {
    __m256 old[8], fresh[8];
    for (; c + 8 <= c1; c += 8) {
      for (std::uint64_t k = 0; k < n; ++k) old[k] = _mm256_loadu_ps(streams + k * E + c);
      const __m256 yc = _mm256_loadu_ps(y + c);
      for (std::uint64_t i = 0; i < n; ++i) {
        __m256 v = _mm256_mul_ps(_mm256_set1_ps(post[i]), yc);
        for (std::uint64_t k = 0; k < n; ++k) v = _mm256_add_ps(v, _mm256_mul_ps(_mm256_set1_ps(res[i * n + k]), old[k]));
        fresh[i] = v;
      }
      for (std::uint64_t i = 0; i < n; ++i) _mm256_storeu_ps(streams + i * E + c, fresh[i]);
    }
  }
  std::vector<float> old(n), fresh(n);
  for (; c < c1; ++c) {
    for (std::uint64_t k = 0; k < n; ++k) old[k] = streams[k * E + c];
    for (std::uint64_t i = 0; i < n; ++i) {
      float v = post[i] * y[c];
      for (std::uint64_t k = 0; k < n; ++k) v += res[i * n + k] * old[k];
      fresh[i] = v;
    }
    for (std::uint64_t i = 0; i < n; ++i) streams[i * E + c] = fresh[i];
  }
}

constexpr std::size_t kHcColumns = 256;

}  // namespace

void raon_hc_post(std::uint64_t E, std::uint64_t n, std::span<float> streams, std::span<const float> y,
                  std::span<const float> post, std::span<const float> res) {
  // One pass over a token's streams in vectors: less work than a pool pass
  // costs.
  hc_post_columns(E, n, streams.data(), y.data(), post.data(), res.data(), 0, E);
}

void raon_hc_post_rows(std::uint64_t E, std::uint64_t n, std::span<float> streams, std::span<const float> y,
                       std::span<const RaonHcWeights> weights) {
  const std::size_t count = weights.size(), blocks = (E + kHcColumns - 1) / kHcColumns;
  parallel_for(count * blocks, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t item = b; item < e; ++item) {
      const std::size_t t = item / blocks, c0 = item % blocks * kHcColumns;
      hc_post_columns(E, n, streams.data() + t * n * E, y.data() + t * E, weights[t].post.data(),
                      weights[t].res.data(), c0, std::min<std::size_t>(c0 + kHcColumns, E));
    }
  });
}

std::vector<RaonRoute> raon_select_experts(std::span<const float> logits, std::span<const float> bias,
                                           std::uint64_t k, bool norm, float scale) {
  const std::size_t n = logits.size();
  std::vector<float> p(n);
  std::vector<std::uint32_t> keys(n);
  std::vector<std::size_t> idx(n);
  for (std::size_t i = 0; i < n; ++i) {
    p[i] = 1.0f / (1.0f + std::exp(-logits[i]));
    keys[i] = key_bits(p[i] + bias[i]);
    idx[i] = i;
  }
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return keys[a] > keys[b]; });
  const std::size_t take = std::min<std::size_t>(k, n);
  std::vector<RaonRoute> out;
  for (std::size_t i = 0; i < take; ++i) out.push_back({idx[i], p[idx[i]]});
  if (norm) {
    float s = 0;
    for (const auto& r : out) s += r.weight;
    s += 1e-20f;
    for (auto& r : out) r.weight /= s;
  }
  if (scale != 1.0f && scale != 0.0f)
    for (auto& r : out) r.weight *= scale;
  return out;
}

std::vector<float> raon_conv_step(std::span<const float> x, std::span<float> hist, std::span<const float> taps,
                                  std::uint64_t W) {
  std::vector<float> out(W);
  for (std::uint64_t c = 0; c < W; ++c) {
    const float s0 = hist[c], s1 = hist[W + c], s2 = hist[2 * W + c];
    out[c] = silu(taps[4 * c] * s0 + taps[4 * c + 1] * s1 + taps[4 * c + 2] * s2 + taps[4 * c + 3] * x[c]);
    hist[c] = s1;
    hist[W + c] = s2;
    hist[2 * W + c] = x[c];
  }
  return out;
}

namespace {

// ---- a token's layers as one parallel region

// Rows of the items of a token's region: blocks of a projection's rows,
// blocks of an output product's rows (written back as each is done), cache
// rows of a score item, latent values of a value item, site rows.
constexpr std::uint64_t kRegionRows = 32;
constexpr std::uint64_t kRegionOutRows = 32;
constexpr std::uint64_t kRegionScoreRows = 16;
constexpr std::uint64_t kRegionValues = 16;
constexpr std::uint64_t kRegionSiteRows = 3;
constexpr std::uint64_t kRegionKeyRows = 128;

// A site's items before its lanes' groups: its rows past them four to an
// item, then the streams' sum of squares.
std::uint64_t site_tail_items(const RaonHcSite& site) {
  return (site.fn_weight.rows - site.lanes->rows + 3) / 4 + 1;
}

// A matrix of a phase against one token's input, `per` rows an item: on the
// fast road against the quantised input, else (whole groups of eight where
// the rows allow) through its host road; every row the bits of the
// matrix's other products.
struct RegionMat {
  RowRanges rows;
  std::uint64_t per = 0;  // rows of an item
  std::uint64_t items() const { return (rows.mat->rows + per - 1) / per; }
  void run(std::uint64_t item, std::span<const float> x, std::span<const BlockQ8K> q, float* y) const {
    const std::uint64_t r0 = item * per;
    row_range_product(rows, x, q, r0, std::min(per, rows.mat->rows - r0), y + r0);
  }
};

std::optional<RegionMat> region_mat(const Mat& w, std::uint64_t len, std::uint64_t per, const CpuRoads& roads) {
  if (w.cols != len || w.rows == 0) return std::nullopt;
  RegionMat r{.rows = row_ranges(w, roads), .per = per};
  if (r.rows.fast) return r;
  if (w.handle || w.data == nullptr) return std::nullopt;
  if (w.rows % per != 0) r.per = w.rows % 8 == 0 ? 8 : w.rows;
  return r;
}

// What a token's region reads of a layer, found before it starts.
struct RegionLayer {
  // RDA: the four projections' views, the three small matrices, the decay's
  // second factor; item k of the projection phase is a small matrix's
  // group below small_first[3], else a block of the projections.
  const RdaAttention* ra = nullptr;
  TensorView proj[4];
  std::uint64_t proj_at[5] = {}, proj_first[5] = {}, small_first[4] = {};
  std::optional<FastRows> fb;
  // Whether the projections' blocks go head by head (every projection W
  // rows, a head's rows whole blocks): then the heads run in the phase of
  // the projections, each once its blocks and the small matrices are done.
  bool by_head = false;
  // MLA: the first products (q_a, kv_a, gate), the query rows and every
  // head's key and value matrices, the latent query.
  const MlaAttention* ma = nullptr;
  std::vector<RegionMat> first;
  std::uint64_t first_at[4] = {};
  std::optional<FastRows> fq;
  std::vector<FastRows> kb;
  std::vector<RegionMat> vb;
  float* cache_row = nullptr;
  // The value items' strips start on the cache's lines: the first ends at
  // the first column that starts a line of every row (0 when the rows do
  // not lie on lines alike).
  std::uint64_t values_lead = 0;
  RaonMlaQuery query;
  // The attention's output product and its input's length.
  std::optional<FastRows> out;
  std::uint64_t out_in = 0;
  // The feed-forward: the dense network's or the shared expert's views.
  const RaonDenseFfn* dense = nullptr;
  const RaonMoeFfn* moe = nullptr;
  TensorView gate, up, down;
  std::uint64_t F = 0;
  bool steer = false;
};

// A phase of the region: what it does and its layer.
enum class RegionStep : std::uint8_t {
  kSiteAttn, kRdaProj, kRdaHeads, kMlaFirst, kMlaQueries, kMlaHeads, kMlaScores, kMlaSoftmax, kMlaValues, kMlaValueRows,
  kAttnOut, kSiteFfn, kDenseGateUp, kRouter, kExpertGateUp, kFfnDown
};
struct RegionPhase {
  RegionStep step;
  std::uint32_t layer;
};

// The region's layers, or none when a layer's products take another road
// than the one the region runs (then the passes run the token).
// Whether m's products read its repacked groups with an input of len
// values (GroupRoads::reads under the given switches).
bool region_reads(const Mat& m, std::uint64_t len, const CpuRoads& roads) {
  if (m.handle || m.x8 == nullptr || m.cols != len || m.rows == 0 || m.rows % 8 != 0) return false;
  const std::optional<FastRows> f = fast_rows(m, roads);
  return f && f->packed;
}

std::optional<FastRows> region_fast(const Mat& m, std::uint64_t len, const CpuRoads& roads) {
  if (m.cols != len) return std::nullopt;
  return fast_rows(m, roads);
}

// The region's layers, or none when a layer's products take another road
// than the one the region runs (then the passes run the token). The
// conditions are those under which the passes take the roads the region
// stands for (rda_step_packed_fits, mla_heads_fit, items_read_groups, the
// router and shared expert's pass), under one reading of the switches.
std::optional<std::vector<RegionLayer>> region_layers(RaonModel& m) {
  if (hybrid_gpu_context() != nullptr) return std::nullopt;
  const RaonHparams& hp = m.hparams;
  const std::uint64_t E = hp.n_embd, N = hp.hc_n, H = hp.n_head, d = hp.kda_head_dim, W = H * d;
  const CpuRoads roads = CpuRoads::now();
  const auto net_reads = [&](const Mat& g, const Mat& u, const Mat& dn) {
    const std::uint64_t F = g.rows;
    return u.rows == F && dn.rows == E && region_reads(g, E, roads) && region_reads(u, E, roads) &&
           region_reads(dn, F, roads);
  };
  std::vector<RegionLayer> out(hp.n_layer);
  for (std::uint64_t i = 0; i < hp.n_layer; ++i) {
    const RaonLayer& L = m.layers[i];
    RegionLayer& r = out[i];
    for (const RaonHcSite* s : {&L.hc_attn, &L.hc_ffn})
      if (!reference_group_fits(s->fn_weight, N * E)) return std::nullopt;
    const Mat* attn_out = nullptr;
    std::uint64_t out_in = 0;
    if (hp.is_rda[i]) {
      const RdaAttention& a = std::get<RdaAttention>(L.attn);
      if (!m.rda_states[i] || d % 8 != 0 || a.ssm_f_b.rows != W || a.ssm_beta.rows != H || a.ssm_rda.rows != H)
        return std::nullopt;
      const Mat* big[] = {&a.attn_q, &a.attn_k, &a.attn_v, &a.ssm_g};
      const Mat* small[] = {&a.ssm_beta, &a.ssm_rda, &a.ssm_f_a};
      for (const Mat* w : big)
        if (!region_reads(*w, E, roads)) return std::nullopt;
      for (const Mat* w : small)
        if (!reference_group_fits(*w, E)) return std::nullopt;
      r.fb = region_fast(a.ssm_f_b, a.ssm_f_a.rows, roads);
      if (!r.fb || d % (r.fb->packed ? 8 : kMatvecChunkRows) != 0) return std::nullopt;
      r.ra = &a;
      for (std::size_t k = 0; k < 4; ++k) {
        r.proj[k] = mat_view(*big[k]);
        r.proj_at[k + 1] = r.proj_at[k] + big[k]->rows;
        r.proj_first[k + 1] = r.proj_first[k] + (big[k]->rows + kRegionRows - 1) / kRegionRows;
      }
      for (std::size_t k = 0; k < 3; ++k) r.small_first[k + 1] = r.small_first[k] + (small[k]->rows + 7) / 8;
      r.by_head = d % kRegionRows == 0 && std::all_of(big, big + 4, [W](const Mat* w) { return w->rows == W; });
      attn_out = &a.attn_output;
      out_in = W;
    } else {
      const MlaAttention& a = std::get<MlaAttention>(L.attn);
      const std::uint64_t Q = hp.q_lora_rank, La = hp.kv_lora_rank, R = hp.n_rot, K = hp.mla_key_len, P = K - R,
                          V = hp.mla_value_len;
      if (a.attn_q_b.rows != H * K || a.k_b_heads.size() != H || a.v_b_heads.size() != H || a.attn_q_a.rows != Q ||
          a.attn_kv_a_mqa.rows != La + R)
        return std::nullopt;
      r.fq = region_fast(a.attn_q_b, Q, roads);
      if (!r.fq) return std::nullopt;
      for (const Mat& w : a.k_b_heads) {
        std::optional<FastRows> f = region_fast(w, P, roads);
        if (!f || w.rows != La) return std::nullopt;
        r.kb.push_back(*f);
      }
      std::uint64_t at = 0;
      for (const Mat* w : {&a.attn_q_a, &a.attn_kv_a_mqa, &a.attn_gate}) {
        std::optional<RegionMat> rm = region_mat(*w, E, kRegionRows, roads);
        if (!rm) return std::nullopt;
        r.first.push_back(std::move(*rm));
        r.first_at[r.first.size()] = (at += r.first.back().items());
      }
      if (!r.first[2].rows.fast) return std::nullopt;
      for (const Mat& w : a.v_b_heads) {
        std::optional<RegionMat> rm = region_mat(w, La, kRegionOutRows, roads);
        if (!rm || w.rows != V || (!r.vb.empty() && rm->items() != r.vb[0].items())) return std::nullopt;
        r.vb.push_back(std::move(*rm));
      }
      r.ma = &a;
      attn_out = &a.attn_output;
      out_in = H * V;
    }
    r.out = region_fast(*attn_out, out_in, roads);
    r.out_in = out_in;
    if (!r.out || attn_out->rows != E) return std::nullopt;
    if (const auto* dn = std::get_if<RaonDenseFfn>(&L.ffn)) {
      if (!net_reads(dn->ffn_gate, dn->ffn_up, dn->ffn_down)) return std::nullopt;
      r.dense = dn;
      r.gate = mat_view(dn->ffn_gate);
      r.up = mat_view(dn->ffn_up);
      r.down = mat_view(dn->ffn_down);
      r.F = dn->ffn_gate.rows;
    } else {
      const RaonMoeFfn& e = std::get<RaonMoeFfn>(L.ffn);
      const std::uint64_t X = hp.n_expert;
      if (!e.shared || e.shared->ffn_gate_shexp.rows != e.ffn_gate_exps.rows / X || !router_fits(e.ffn_gate_inp, E))
        return std::nullopt;
      const RaonSharedExpert& sh = *e.shared;
      // The experts' slices share the stacks' layout: the first one stands
      // for all of them.
      const Mat g0 = cache_expert_slice(e.ffn_gate_exps, 0, X, false, e.ffn_gate_exps, 0),
                u0 = cache_expert_slice(e.ffn_up_exps, 0, X, false, e.ffn_up_exps, 0),
                d0 = cache_expert_slice(e.ffn_down_exps, 0, X, false, e.ffn_down_exps, 0);
      if (!net_reads(sh.ffn_gate_shexp, sh.ffn_up_shexp, sh.ffn_down_shexp) || !net_reads(g0, u0, d0) ||
          g0.rows != sh.ffn_gate_shexp.rows)
        return std::nullopt;
      r.moe = &e;
      r.gate = mat_view(sh.ffn_gate_shexp);
      r.up = mat_view(sh.ffn_up_shexp);
      r.down = mat_view(sh.ffn_down_shexp);
      r.F = sh.ffn_gate_shexp.rows;
      r.steer = steer_on(m.effort_alpha) && e.effort_steer.has_value();
    }
  }
  return out;
}

// A token through every layer as one parallel region of phases (PhaseRun):
// per layer the attention site's logits, the mixer's phases, the output
// product written back block by block, the feed-forward site's logits and
// the network's phases; the member that finishes a phase's last item runs
// the serial step of the one row that readies the next (the site weights
// and the branch input, the norms, quantising a product's input; the routes
// come from the item that finishes the router's rows, a head's key input
// from the item that finishes its query rows). Every value has the bits of
// the passes of the general step.
void forward_step_region(RaonModel& m, std::vector<RegionLayer>& layers, std::span<float> streams,
                         std::vector<float>& capture) {
  const RaonHparams& hp = m.hparams;
  const std::uint64_t E = hp.n_embd, N = hp.hc_n, NE = N * E, H = hp.n_head, d = hp.kda_head_dim, W = H * d;
  const std::uint64_t Q = hp.q_lora_rank, La = hp.kv_lora_rank, R = hp.n_rot, K = hp.mla_key_len, P = K - R,
                      V = hp.mla_value_len;
  const float beta = hp.situ_beta, lb = hp.situ_linear_beta;
  const std::uint64_t QL = 8 * (La + R), G = (H + 7) / 8;

  // The phases, and the sizes of the buffers they share (each phase's items
  // write what the next phases read; no two phases run at once).
  std::vector<RegionPhase> phases;
  std::uint64_t site_rows = 0, proj = 0, small = 0, scores = 0, act = 0, first = 0;
  const std::uint64_t routes = std::min<std::uint64_t>(hp.n_expert_used, hp.n_expert);
  for (std::uint32_t i = 0; i < hp.n_layer; ++i) {
    RegionLayer& r = layers[i];
    const RaonLayer& L = m.layers[i];
    site_rows = std::max({site_rows, L.hc_attn.fn_weight.rows, L.hc_ffn.fn_weight.rows});
    phases.push_back({RegionStep::kSiteAttn, i});
    if (r.ra != nullptr) {
      proj = std::max(proj, r.proj_at[4]);
      small = std::max(small, r.ra->ssm_f_a.rows);
      for (RegionStep s : {RegionStep::kRdaProj, RegionStep::kRdaHeads}) phases.push_back({s, i});
    } else {
      std::vector<float>& cache = m.mla_cache[i];
      const std::uint64_t s = cache.size() / (La + R);
      cache.resize((s + 1) * (La + R));
      r.cache_row = cache.data() + s * (La + R);
      const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(cache.data());
      r.values_lead = (La + R) % 16 == 0 && at % 4 == 0 ? (16 - at / 4 % 16) % 16 : 0;
      r.query = RaonMlaQuery{.cache = cache, .T = s + 1, .L = La, .R = R, .H = H, .K = K, .qt = nullptr,
                             .qr = nullptr, .lambda = 1.0f / std::sqrt(static_cast<float>(K))};
      scores = std::max(scores, H * (s + 1));
      first = std::max(first, r.first[0].rows.mat->rows + r.first[1].rows.mat->rows + r.first[2].rows.mat->rows);
      for (RegionStep st : {RegionStep::kMlaFirst, RegionStep::kMlaQueries, RegionStep::kMlaHeads, RegionStep::kMlaScores,
                            RegionStep::kMlaSoftmax, RegionStep::kMlaValues, RegionStep::kMlaValueRows})
        phases.push_back({st, i});
    }
    phases.push_back({RegionStep::kAttnOut, i});
    phases.push_back({RegionStep::kSiteFfn, i});
    if (r.dense != nullptr) {
      act = std::max(act, r.F);
      phases.push_back({RegionStep::kDenseGateUp, i});
    } else {
      act = std::max(act, (routes + 1) * r.F);
      phases.push_back({RegionStep::kRouter, i});
      phases.push_back({RegionStep::kExpertGateUp, i});
    }
    phases.push_back({RegionStep::kFfnDown, i});
  }

  // Site logits and their items' copies of the streams.
  std::vector<float> site_logits(site_rows);
  float ss = 0;
  RaonHcWeights w;
  std::vector<float> h(E), y(E), z(E);
  std::vector<BlockQ8K> hq((E + 255) / 256);
  // The mixers' rows and the attention's result (quantised for the output
  // product).
  const std::uint64_t att_len = std::max(W, H * V);
  std::vector<float> Pv(proj), xb(H), pb(H), fa(small), f(W), att(att_len);
  std::vector<BlockQ8K> faq, attq;
  std::vector<float> J(first), qv(H * K), qt(H * La), ql(G * QL), sc(scores), ol(H * La);
  std::vector<BlockQ8K> aq((Q + 255) / 256);
  std::vector<std::vector<BlockQ8K>> olq(H), qk(H);
  // The feed-forward's activations (item i at i F), router logits and items.
  std::vector<float> acts(act), router(hp.n_expert);
  std::vector<std::vector<BlockQ8K>> actq(routes + 1);
  std::vector<ActRow> act_rows(routes + 1);
  std::vector<TokenExpert> items;
  std::vector<TensorView> item_gate, item_up, item_down;

  // A phase's count of items: the same whenever a member asks (a member
  // that comes late asks after later phases changed the buffers).
  const auto items_of = [&](std::size_t s) -> std::uint64_t {
    const RegionPhase ph = phases[s];
    const RegionLayer& r = layers[ph.layer];
    switch (ph.step) {
      case RegionStep::kSiteAttn:
      case RegionStep::kSiteFfn: {
        const RaonLayer& L = m.layers[ph.layer];
        const RaonHcSite& site = ph.step == RegionStep::kSiteAttn ? L.hc_attn : L.hc_ffn;
        const Mat& fw = site.fn_weight;
        if (site.lanes) return site_tail_items(site) + site.lanes->rows / 8;
        return (fw.rows + kRegionSiteRows - 1) / kRegionSiteRows;
      }
      case RegionStep::kRdaProj: return r.small_first[3] + r.proj_first[4];
      case RegionStep::kRdaHeads: return H;
      case RegionStep::kMlaFirst: return r.first_at[3];
      case RegionStep::kMlaQueries: return (H * K + kRegionRows - 1) / kRegionRows;
      case RegionStep::kMlaHeads: return H * ((La + kRegionKeyRows - 1) / kRegionKeyRows);
      case RegionStep::kMlaScores: return (r.query.T + kRegionScoreRows - 1) / kRegionScoreRows;
      case RegionStep::kMlaSoftmax: return H;
      case RegionStep::kMlaValues: {
        const std::uint64_t lead = std::min(r.values_lead, La);
        return (lead > 0 ? 1 : 0) + (La - lead + kRegionValues - 1) / kRegionValues;
      }
      case RegionStep::kMlaValueRows: return H * r.vb[0].items();
      case RegionStep::kAttnOut:
      case RegionStep::kFfnDown: return (E + kRegionOutRows - 1) / kRegionOutRows;
      case RegionStep::kDenseGateUp: return (r.F + kRegionRows - 1) / kRegionRows;
      case RegionStep::kRouter: return (hp.n_expert + 7) / 8 + (r.F + kRegionRows - 1) / kRegionRows;
      case RegionStep::kExpertGateUp: return routes * ((r.F + kRegionRows - 1) / kRegionRows);
    }
    return 0;
  };

  // The gate and up rows [r0, r0 + n) of a network with its activations.
  const auto gate_up = [&](const TensorView& g, const TensorView& u, const ActRow& in, std::uint64_t r0,
                           std::uint64_t n, float* a) {
    float gv[kRegionRows], uv[kRegionRows];
    packed_rows_product(g, r0, n, std::span<const ActRow>(&in, 1), std::span<float>(gv, n));
    packed_rows_product(u, r0, n, std::span<const ActRow>(&in, 1), std::span<float>(uv, n));
    for (std::uint64_t k = 0; k < n; ++k) a[r0 + k] = raon_situ(gv[k], uv[k], beta, lb);
  };

  // A layer's routes once its router logits are done: the routed experts'
  // slices and the shared expert as the last item.
  const bool evict = run_switch("TORVEX_RAON_EVICT").has_value();
  const std::uint64_t router_groups = (hp.n_expert + 7) / 8;
  // Per layer and head the query items left that hold its rows.
  std::unique_ptr<std::atomic<std::uint32_t>[]> query_left(new std::atomic<std::uint32_t>[hp.n_layer * H]);
  for (std::uint64_t i = 0; i < hp.n_layer * H; ++i) {
    const std::uint64_t hh = i % H;
    query_left[i].store(static_cast<std::uint32_t>(((hh + 1) * K - 1) / kRegionRows - hh * K / kRegionRows + 1),
                        std::memory_order_relaxed);
  }
  std::unique_ptr<std::atomic<std::uint32_t>[]> router_left(new std::atomic<std::uint32_t>[hp.n_layer]);
  for (std::uint64_t i = 0; i < hp.n_layer; ++i)
    router_left[i].store(static_cast<std::uint32_t>(router_groups), std::memory_order_relaxed);
  // Set once a layer's routes are picked, and once a head's key input and
  // shared key lanes are written: the items of the same phase that read
  // them wait for these.
  std::unique_ptr<std::atomic<std::uint32_t>[]> routed(new std::atomic<std::uint32_t>[hp.n_layer]);
  std::unique_ptr<std::atomic<std::uint32_t>[]> head_ready(new std::atomic<std::uint32_t>[hp.n_layer * H]);
  for (std::uint64_t i = 0; i < hp.n_layer; ++i) routed[i].store(0, std::memory_order_relaxed);
  for (std::uint64_t i = 0; i < hp.n_layer * H; ++i) head_ready[i].store(0, std::memory_order_relaxed);
  // Per layer the items left of the query latent and of the cache row, and
  // whether the query latent is ready.
  std::unique_ptr<std::atomic<std::uint32_t>[]> first_left(new std::atomic<std::uint32_t>[2 * hp.n_layer]);
  std::unique_ptr<std::atomic<std::uint32_t>[]> latent_ready(new std::atomic<std::uint32_t>[hp.n_layer]);
  for (std::uint64_t i = 0; i < hp.n_layer; ++i) {
    first_left[2 * i].store(static_cast<std::uint32_t>(layers[i].first_at[1]), std::memory_order_relaxed);
    first_left[2 * i + 1].store(static_cast<std::uint32_t>(layers[i].first_at[2] - layers[i].first_at[1]),
                                std::memory_order_relaxed);
    latent_ready[i].store(0, std::memory_order_relaxed);
  }
  // Per layer the small matrices' groups left (then the decay's input is
  // ready), per layer and head its projections' blocks left.
  std::unique_ptr<std::atomic<std::uint32_t>[]> small_left(new std::atomic<std::uint32_t>[hp.n_layer]);
  std::unique_ptr<std::atomic<std::uint32_t>[]> small_ready(new std::atomic<std::uint32_t>[hp.n_layer]);
  std::unique_ptr<std::atomic<std::uint32_t>[]> proj_left(new std::atomic<std::uint32_t>[hp.n_layer * H]);
  for (std::uint64_t i = 0; i < hp.n_layer; ++i) {
    small_left[i].store(static_cast<std::uint32_t>(layers[i].small_first[3]), std::memory_order_relaxed);
    small_ready[i].store(0, std::memory_order_relaxed);
    for (std::uint64_t hh = 0; hh < H; ++hh)
      proj_left[i * H + hh].store(static_cast<std::uint32_t>(4 * d / kRegionRows), std::memory_order_relaxed);
  }
  const auto route = [&](std::uint32_t layer) {
    const RaonMoeFfn& e = *layers[layer].moe;
    const std::uint64_t X = hp.n_expert;
    const std::vector<RaonRoute> picked =
        raon_select_experts(router, e.exp_probs_b, hp.n_expert_used, hp.expert_weights_norm, hp.expert_weights_scale);
    items.clear();
    for (const RaonRoute& rt : picked)
      items.push_back(TokenExpert{cache_expert_slice(e.ffn_gate_exps, rt.expert, X, evict, e.ffn_gate_exps, 0),
                                  cache_expert_slice(e.ffn_up_exps, rt.expert, X, evict, e.ffn_up_exps, 0),
                                  cache_expert_slice(e.ffn_down_exps, rt.expert, X, evict, e.ffn_down_exps, 0),
                                  rt.weight});
    items.push_back(TokenExpert{e.shared->ffn_gate_shexp, e.shared->ffn_up_shexp, e.shared->ffn_down_shexp, 1.0f});
    item_gate.clear();
    item_up.clear();
    item_down.clear();
    for (const TokenExpert& it : items) {
      item_gate.push_back(mat_view(it.gate));
      item_up.push_back(mat_view(it.up));
      item_down.push_back(mat_view(it.down));
    }
    for (std::size_t i = 0; i < items.size(); ++i) act_rows[i] = ActRow{actq[i].data(), (layers[layer].F + 255) / 256};
    routed[layer].store(1, std::memory_order_release);
  };
  // The site after an output product reads the streams rounded as its
  // matrix's reference road rounds them: the product's blocks of rows round
  // their columns of every stream as they write them back when the rounding
  // goes by blocks that a block's columns hold whole (a site matrix is no
  // expert stack, so its road rounds blocks of 32 values or none; the
  // streams' values in order are the streams one after another). The first
  // site's copy is rounded before the region.
  std::vector<float> site_x(NE);
  std::vector<char> site_rounded(phases.size(), 0);
  const auto site_matrix = [&](std::size_t s) -> const Mat& {
    const RaonLayer& L = m.layers[phases[s].layer];
    return phases[s].step == RegionStep::kSiteAttn ? L.hc_attn.fn_weight : L.hc_ffn.fn_weight;
  };
  static_assert(kRegionOutRows % 32 == 0);
  for (std::size_t s = 0; s < phases.size(); ++s) {
    if (phases[s].step != RegionStep::kSiteAttn && phases[s].step != RegionStep::kSiteFfn) continue;
    const bool after_out = s == 0 || phases[s - 1].step == RegionStep::kAttnOut || phases[s - 1].step == RegionStep::kFfnDown;
    site_rounded[s] = after_out && !site_matrix(s).experts && E % 32 == 0;
  }
  if (!phases.empty() && site_rounded[0]) {
    std::copy(streams.begin(), streams.end(), site_x.begin());
    round_reference_input(site_matrix(0).quant, false, site_x);
  }
  const auto round_for_site = [&](std::size_t s, std::uint64_t r0, std::uint64_t n) {
    if (s + 1 >= phases.size() || !site_rounded[s + 1]) return;
    const Mat& fw = site_matrix(s + 1);
    for (std::uint64_t k = 0; k < N; ++k) {
      float* dst = site_x.data() + k * E + r0;
      std::copy_n(streams.data() + k * E + r0, n, dst);
      round_reference_input(fw.quant, false, std::span<float>(dst, n));
    }
  };

  // Per layer and unit of the experts' network (the routes in order, then
  // the shared expert) its gate and up items left: an output item takes a
  // unit once its activations are whole.
  const std::uint64_t units = routes + 1;
  std::unique_ptr<std::atomic<std::uint32_t>[]> unit_left(new std::atomic<std::uint32_t>[hp.n_layer * units]);
  for (std::uint64_t i = 0; i < hp.n_layer * units; ++i)
    unit_left[i].store(static_cast<std::uint32_t>((layers[i / units].F + kRegionRows - 1) / kRegionRows),
                       std::memory_order_relaxed);
  const std::atomic<bool>* stop_flag = nullptr;
  const auto compute_item = [&](std::size_t s, std::uint64_t item) {
    const RegionPhase ph = phases[s];
    const RegionLayer& r = layers[ph.layer];
    const RaonLayer& L = m.layers[ph.layer];
    switch (ph.step) {
      case RegionStep::kSiteAttn:
      case RegionStep::kSiteFfn: {
        // The site's rows a few to an item (the bits of raon_site_logits),
        // the streams' sum of squares beside the last item's. The streams
        // come rounded from the phase before when it wrote them back
        // (site_rounded), else each item rounds a copy.
        const RaonHcSite& site = ph.step == RegionStep::kSiteAttn ? L.hc_attn : L.hc_ffn;
        const Mat& fw = site.fn_weight;
        if (site.lanes && item + 1 == site_tail_items(site)) {
          ss = sum_squares(streams);
          return;
        }
        std::vector<float> own;
        const float* xr = site_x.data();
        if (!site_rounded[s]) {
          own.assign(streams.begin(), streams.end());
          round_reference_input(fw.quant, fw.experts, own);
          xr = own.data();
        }
        if (site.lanes) {
          // The rows past the lanes' groups four to an item and the sum of
          // squares (each sum a chain as long as the streams, so these
          // come first), then a group of eight rows an item.
          const std::uint64_t tails = site_tail_items(site), lr = site.lanes->rows;
          if (item >= tails) {
            q8_lanes_groups(*site.lanes, std::span<const float>(xr, NE), item - tails, 1, site_logits);
            return;
          }
          const std::uint64_t r0 = lr + item * 4, r1 = std::min(r0 + 4, fw.rows);
          reference_rows_tiled<false>(fw, xr, streams.data(), r0, r1, site_logits.data(), nullptr);
          return;
        }
        const std::uint64_t r0 = item * kRegionSiteRows, r1 = std::min(r0 + kRegionSiteRows, fw.rows);
        if (r1 == fw.rows)
          reference_rows_tiled<true>(fw, xr, streams.data(), r0, r1, site_logits.data(), &ss);
        else
          reference_rows_tiled<false>(fw, xr, streams.data(), r0, r1, site_logits.data(), nullptr);
        return;
      }
      case RegionStep::kRdaProj: {
        const RdaAttention& a = *r.ra;
        if (item < r.small_first[3]) {
          const Mat* small_mats[] = {&a.ssm_beta, &a.ssm_rda, &a.ssm_f_a};
          float* outs[] = {xb.data(), pb.data(), fa.data()};
          const std::size_t k = std::upper_bound(r.small_first, r.small_first + 4, item) - r.small_first - 1;
          const Mat& sw = *small_mats[k];
          const std::uint64_t r0 = 8 * (item - r.small_first[k]);
          float sums[8];
          reference_group(sw, h, r0, sums);
          for (std::uint64_t t = 0; t < 8 && r0 + t < sw.rows; ++t) outs[k][r0 + t] = sums[t] * sw.scale;
          // Head by head, the last of these readies the decay's input.
          if (r.by_head && small_left[ph.layer].fetch_sub(1, std::memory_order_acq_rel) == 1) {
            faq = quantize_q8k(std::span<const float>(fa).first(a.ssm_f_a.rows));
            small_ready[ph.layer].store(1, std::memory_order_release);
          }
          return;
        }
        const std::uint64_t kb = item - r.small_first[3];
        const ActRow in{hq.data(), hq.size()};
        if (r.by_head) {
          // Head hh's blocks of the four projections, one after another.
          const std::uint64_t per = d / kRegionRows, hh = kb / (4 * per), k = kb % (4 * per) / per;
          const std::uint64_t r0 = hh * d + kb % per * kRegionRows;
          packed_rows_product(r.proj[k], r0, kRegionRows, std::span<const ActRow>(&in, 1),
                              std::span<float>(Pv).subspan(r.proj_at[k] + r0, kRegionRows));
          proj_left[ph.layer * H + hh].fetch_sub(1, std::memory_order_acq_rel);
          return;
        }
        const std::size_t k = std::upper_bound(r.proj_first, r.proj_first + 5, kb) - r.proj_first - 1;
        const std::uint64_t rows = r.proj_at[k + 1] - r.proj_at[k];
        const std::uint64_t r0 = (kb - r.proj_first[k]) * kRegionRows, n = std::min(kRegionRows, rows - r0);
        packed_rows_product(r.proj[k], r0, n, std::span<const ActRow>(&in, 1),
                            std::span<float>(Pv).subspan(r.proj_at[k] + r0, n));
        return;
      }
      case RegionStep::kRdaHeads: {
        fast_rows_product(*r.fb, item * d, d, faq, f.data() + item * d);
        const RaonRdaRows rows{.n = 1,
                               .P = std::span<const float>(Pv).first(r.proj_at[4]),
                               .X = xb,
                               .R = pb,
                               .F = f};
        rda_head(m, *r.ra, *m.rda_states[ph.layer], item, rda_inputs(m, rows, 0), att);
        return;
      }
      case RegionStep::kMlaFirst: {
        const std::size_t k = std::upper_bound(r.first_at, r.first_at + 4, item) - r.first_at - 1;
        const std::uint64_t at = k == 0 ? 0 : k == 1 ? Q : Q + La + R;
        r.first[k].run(item - r.first_at[k], h, hq, J.data() + at);
        // The last item of the query latent norms and quantises it for the
        // query rows, the last of the cache row's writes the row.
        if (k == 0 && first_left[2 * ph.layer].fetch_sub(1, std::memory_order_acq_rel) == 1) {
          std::span<float> A(J.data(), Q);
          latent_norm(A, r.ma->q_a_norm, hp.latent_eps);
          quantize_q8k_into(A, aq);
          latent_ready[ph.layer].store(1, std::memory_order_release);
        }
        if (k == 1 && first_left[2 * ph.layer + 1].fetch_sub(1, std::memory_order_acq_rel) == 1) {
          std::copy_n(J.begin() + static_cast<std::ptrdiff_t>(Q), La + R, r.cache_row);
          latent_norm(std::span<float>(r.cache_row, La), r.ma->kv_a_norm, hp.latent_eps);
        }
        return;
      }
      case RegionStep::kMlaQueries: {
        // A block of query rows; the item that finishes a head's last rows
        // quantises its first P values for its key matrix and puts its
        // shared key values in the lanes of the scores' query
        // (mla_query_lanes; the key items write the latent values).
        const std::uint64_t r0 = item * kRegionRows, r1 = std::min(r0 + kRegionRows, H * K);
        fast_rows_product(*r.fq, r0, r1 - r0, aq, qv.data() + r0);
        for (std::uint64_t hh = r0 / K; hh * K < r1; ++hh) {
          if (query_left[ph.layer * H + hh].fetch_sub(1, std::memory_order_acq_rel) != 1) continue;
          qk[hh] = quantize_q8k(std::span<const float>(qv).subspan(hh * K, P));
          float* lanes = ql.data() + hh / 8 * QL + hh % 8;
          for (std::uint64_t i = 0; i < R; ++i) lanes[8 * (La + i)] = qv[hh * K + P + i];
          head_ready[ph.layer * H + hh].store(1, std::memory_order_release);
        }
        return;
      }
      case RegionStep::kMlaHeads: {
        // A block of a head's key matrix rows against its query's first P
        // values.
        const std::uint64_t per = (La + kRegionKeyRows - 1) / kRegionKeyRows, hh = item / per,
                            r0 = item % per * kRegionKeyRows;
        const std::uint64_t n = std::min(kRegionKeyRows, La - r0);
        fast_rows_product(r.kb[hh], r0, n, qk[hh], qt.data() + hh * La + r0);
        float* lanes = ql.data() + hh / 8 * QL + hh % 8;
        for (std::uint64_t i = r0; i < r0 + n; ++i) lanes[8 * i] = qt[hh * La + i];
        return;
      }
      case RegionStep::kMlaScores: {
        const std::uint64_t T = r.query.T, t0 = item * kRegionScoreRows, t1 = std::min(T, t0 + kRegionScoreRows);
        const std::uint64_t t8 = t0 + (t1 - t0) / 8 * 8;
        for (std::uint64_t g = 0; g < G; ++g) {
          mla_scores_lanes(r.query, ql.data() + g * QL, 8 * g, t0, t8, sc.data());
          if (t8 < t1) mla_scores_lanes_few(r.query, ql.data() + g * QL, 8 * g, t8, t1 - t8, sc.data());
        }
        return;
      }
      case RegionStep::kMlaSoftmax: {
        const std::uint64_t T = r.query.T;
        mla_softmax(std::span<float>(sc).subspan(item * T, T));
        return;
      }
      case RegionStep::kMlaValues: {
        const std::uint64_t lead = std::min(r.values_lead, La);
        const std::uint64_t c0 = lead > 0 && item == 0 ? 0 : lead + (item - (lead > 0 ? 1 : 0)) * kRegionValues;
        const std::uint64_t c1 = lead > 0 && item == 0 ? lead : std::min(La, c0 + kRegionValues);
        // A short strip at either end runs as a whole strip inside the rows
        // (the values past it its neighbour's, or the shared key values),
        // only its own values kept.
        const std::uint64_t w0 = c0, w1 = w0 + kRegionValues;
        if ((c1 - c0) % 8 == 0 || w1 > La + R) {
          mla_accumulate(r.query, sc.data(), c0, c1, ol.data());
          return;
        }
        std::vector<float> part(H * La + kRegionValues);
        mla_accumulate(r.query, sc.data(), w0, w1, part.data());
        for (std::uint64_t hh = 0; hh < H; ++hh)
          std::copy(part.begin() + static_cast<std::ptrdiff_t>(hh * La + c0),
                    part.begin() + static_cast<std::ptrdiff_t>(hh * La + c1),
                    ol.begin() + static_cast<std::ptrdiff_t>(hh * La + c0));
        return;
      }
      case RegionStep::kMlaValueRows: {
        // A head's block of value rows, then the output gate on them.
        const std::uint64_t per = r.vb[0].items(), hh = item / per, j = item % per;
        const RegionMat& vm = r.vb[hh];
        const std::span<const float> oh = std::span<const float>(ol).subspan(hh * La, La);
        if (const Q8Lanes* vl = hh < r.ma->v_b_lanes.size() && r.ma->v_b_lanes[hh] ? &*r.ma->v_b_lanes[hh] : nullptr;
            vl != nullptr && !vm.rows.fast) {
          // The host road's rows in lanes: the head's values rounded as
          // the road rounds them, then the item's groups.
          std::vector<float> xr(oh.begin(), oh.end());
          round_reference_input(QuantType::Q8_0, false, xr);
          const std::uint64_t r0 = j * vm.per, n = std::min(vm.per, V - r0);
          q8_lanes_groups(*vl, xr, r0 / 8, n / 8, std::span<float>(att).subspan(hh * V, V));
        } else {
          vm.run(j, oh, olq[hh], att.data() + hh * V);
        }
        const std::uint64_t lo = hh * V + j * vm.per, hi = std::min({lo + vm.per, (hh + 1) * V, r.first[2].rows.mat->rows});
        if (lo < hi) scale_by_sigmoid(std::span<float>(att).subspan(lo, hi - lo), J.data() + Q + La + R + lo, 1.0f);
        return;
      }
      case RegionStep::kAttnOut: {
        const std::uint64_t r0 = item * kRegionOutRows, n = std::min(kRegionOutRows, E - r0);
        fast_rows_product(*r.out, r0, n, std::span<const BlockQ8K>(attq).first((r.out_in + 255) / 256), y.data() + r0);
        hc_post_columns(E, N, streams.data(), y.data(), w.post.data(), w.res.data(), r0, r0 + n);
        round_for_site(s, r0, n);
        return;
      }
      case RegionStep::kDenseGateUp: {
        const std::uint64_t r0 = item * kRegionRows;
        gate_up(r.gate, r.up, ActRow{hq.data(), hq.size()}, r0, std::min(kRegionRows, r.F - r0), acts.data());
        return;
      }
      case RegionStep::kRouter: {
        // The router's groups of eight rows (the float road's plain loop,
        // as router_and_shared), then the shared expert's gate and up rows;
        // the item that finishes the router's last group picks the routes
        // while the shared expert's rows go on.
        const Mat& rt = r.moe->ffn_gate_inp;
        const std::uint64_t groups = (rt.rows + 7) / 8;
        if (item >= groups) {
          const std::uint64_t r0 = (item - groups) * kRegionRows;
          gate_up(r.gate, r.up, ActRow{hq.data(), hq.size()}, r0, std::min(kRegionRows, r.F - r0),
                  acts.data() + routes * r.F);
          return;
        }
        const std::uint64_t r0 = 8 * item, cols = rt.cols;
        const float* wr = reinterpret_cast<const float*>(rt.data);
        if (r0 + 8 <= rt.rows) {
          const float* rows[8];
          for (std::size_t t = 0; t < 8; ++t) rows[t] = wr + (r0 + t) * cols;
          float sums[8];
          dot8_sequential(rows, h.data(), cols, sums);
          for (std::size_t t = 0; t < 8; ++t) router[r0 + t] = sums[t] * rt.scale;
        } else {
          for (std::uint64_t rr = r0; rr < rt.rows; ++rr) {
            float sum = 0.0f;
            for (std::uint64_t c = 0; c < cols; ++c) sum += h[c] * wr[rr * cols + c];
            router[rr] = sum * rt.scale;
          }
        }
        if (router_left[ph.layer].fetch_sub(1, std::memory_order_acq_rel) == 1) route(ph.layer);
        return;
      }
      case RegionStep::kExpertGateUp: {
        const std::uint64_t blocks = (r.F + kRegionRows - 1) / kRegionRows, i = item / blocks,
                            r0 = item % blocks * kRegionRows;
        gate_up(item_gate[i], item_up[i], ActRow{hq.data(), hq.size()}, r0, std::min(kRegionRows, r.F - r0),
                acts.data() + i * r.F);
        return;
      }
      case RegionStep::kFfnDown: {
        // Blocks of output rows (each row's items added in item order, the
        // steering values after them), written back as each is done.
        const std::uint64_t r0 = item * kRegionOutRows, n = std::min(kRegionOutRows, E - r0);
        float* o = z.data() + r0;
        if (r.dense != nullptr) {
          packed_rows_product(r.down, r0, n, std::span<const ActRow>(&act_rows[0], 1), std::span<float>(o, n));
        } else {
          float yv[kRegionOutRows];
          std::fill_n(o, n, 0.0f);
          while (routed[ph.layer].load(std::memory_order_acquire) == 0) {
            if (stop_flag->load(std::memory_order_relaxed)) return;
            _mm_pause();
          }
          for (std::size_t i = 0; i < items.size(); ++i) {
            while (unit_left[ph.layer * units + i].load(std::memory_order_acquire) != 0) {
              if (stop_flag->load(std::memory_order_relaxed)) return;
              _mm_pause();
            }
            packed_rows_product(item_down[i], r0, n, std::span<const ActRow>(&act_rows[i], 1), std::span<float>(yv, n));
            const float wt = items[i].weight;
            for (std::uint64_t k = 0; k < n; ++k) o[k] += wt * yv[k];
          }
          if (r.steer)
            for (std::uint64_t c = r0; c < r0 + n; ++c) z[c] += m.effort_alpha * (*r.moe->effort_steer)[c];
        }
        hc_post_columns(E, N, streams.data(), z.data(), w.post.data(), w.res.data(), r0, r0 + n);
        round_for_site(s, r0, n);
        return;
      }
    }
  };

  const auto after = [&](std::size_t s) {
    const RegionPhase ph = phases[s];
    RegionLayer& r = layers[ph.layer];
    const RaonLayer& L = m.layers[ph.layer];
    switch (ph.step) {
      case RegionStep::kSiteAttn:
      case RegionStep::kSiteFfn: {
        const bool at_attn = ph.step == RegionStep::kSiteAttn;
        const RaonHcSite& site = at_attn ? L.hc_attn : L.hc_ffn;
        std::vector<float> logits(site_logits.begin(), site_logits.begin() + static_cast<std::ptrdiff_t>(site.fn_weight.rows));
        w = site_weights(m, std::move(logits), site, ss);
        site_input_normed(streams, w.pre, at_attn ? L.attn_norm : L.ffn_norm, hp.eps, h);
        quantize_q8k_into(h, hq);
        return;
      }
      case RegionStep::kRdaProj:
        if (!r.by_head) faq = quantize_q8k(std::span<const float>(fa).first(r.ra->ssm_f_a.rows));
        return;
      case RegionStep::kMlaFirst:
        return;
      case RegionStep::kMlaQueries:
        r.query.qt = qt.data();
        r.query.qr = qv.data() + P;
        return;
      case RegionStep::kMlaValues:
        if (r.vb[0].rows.fast)
          for (std::uint64_t hh = 0; hh < H; ++hh) olq[hh] = quantize_q8k(std::span<const float>(ol).subspan(hh * La, La));
        return;
      case RegionStep::kDenseGateUp:
        act_rows[0] = ActRow{actq[0].data(), (r.F + 255) / 256};
        return;
      case RegionStep::kExpertGateUp:
        for (std::size_t i = 0; i < items.size(); ++i) act_rows[i] = ActRow{actq[i].data(), (r.F + 255) / 256};
        return;
      case RegionStep::kFfnDown:
        if (captures(m, ph.layer)) capture.insert(capture.end(), streams.begin(), streams.end());
        return;
      default:
        return;
    }
  };

  // Items that write a product's input finish its 256-value blocks: per
  // phase and unit (an expert's activations, or the one input) the items
  // left for each block, the item that finishes one last quantising it.
  struct Target {
    const float* src = nullptr;
    BlockQ8K* dst = nullptr;
    std::uint64_t unit = 0, lo = 0, hi = 0;
  };
  const auto target = [&](std::size_t s, std::uint64_t item) -> std::optional<Target> {
    const RegionPhase ph = phases[s];
    const RegionLayer& r = layers[ph.layer];
    switch (ph.step) {
      case RegionStep::kRdaHeads: return Target{att.data(), attq.data(), 0, item * d, (item + 1) * d};
      case RegionStep::kMlaValueRows: {
        const std::uint64_t per = r.vb[0].items(), hh = item / per, lo = hh * V + item % per * r.vb[0].per;
        return Target{att.data(), attq.data(), 0, lo, std::min(lo + r.vb[0].per, (hh + 1) * V)};
      }
      case RegionStep::kDenseGateUp: {
        const std::uint64_t r0 = item * kRegionRows;
        return Target{acts.data(), actq[0].data(), 0, r0, std::min(r0 + kRegionRows, r.F)};
      }
      case RegionStep::kRouter: {
        const std::uint64_t groups = (hp.n_expert + 7) / 8;
        if (item < groups) return std::nullopt;
        const std::uint64_t r0 = (item - groups) * kRegionRows;
        return Target{acts.data() + routes * r.F, actq[routes].data(), routes, r0, std::min(r0 + kRegionRows, r.F)};
      }
      case RegionStep::kExpertGateUp: {
        const std::uint64_t blocks = (r.F + kRegionRows - 1) / kRegionRows, i = item / blocks,
                            r0 = item % blocks * kRegionRows;
        return Target{acts.data() + i * r.F, actq[i].data(), i, r0, std::min(r0 + kRegionRows, r.F)};
      }
      default: return std::nullopt;
    }
  };
  // The blocks' counts, unit u's block b at u * unit_blocks + b.
  const std::uint64_t unit_blocks = (std::max(att_len, act) + 255) / 256;
  std::vector<std::unique_ptr<std::atomic<std::uint32_t>[]>> left(phases.size());
  for (std::size_t s = 0; s < phases.size(); ++s) {
    const std::uint64_t n = items_of(s);
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::optional<Target> tg = target(s, i);
      if (!tg) continue;
      if (!left[s]) {
        left[s].reset(new std::atomic<std::uint32_t>[(routes + 1) * unit_blocks]);
        for (std::uint64_t b = 0; b < (routes + 1) * unit_blocks; ++b) left[s][b].store(0, std::memory_order_relaxed);
      }
      for (std::uint64_t b = tg->lo / 256; b * 256 < tg->hi; ++b)
        left[s][tg->unit * unit_blocks + b].fetch_add(1, std::memory_order_relaxed);
    }
  }
  attq.resize((att_len + 255) / 256);
  for (auto& q : actq) q.resize(unit_blocks);
  const auto run_item = [&](std::size_t s, std::uint64_t item) {
    compute_item(s, item);
    const std::optional<Target> tg = target(s, item);
    if (!tg) return;
    for (std::uint64_t b = tg->lo / 256; b * 256 < tg->hi; ++b) {
      if (left[s][tg->unit * unit_blocks + b].fetch_sub(1, std::memory_order_acq_rel) != 1) continue;
      // The block's end: the next block's first item, or the input's end.
      std::uint64_t end = b * 256 + 256;
      const RegionPhase ph = phases[s];
      const RegionLayer& r = layers[ph.layer];
      const std::uint64_t len = ph.step == RegionStep::kRdaHeads ? W
                                : ph.step == RegionStep::kMlaValueRows ? H * V
                                                                        : r.F;
      end = std::min(end, len);
      quantize_q8k_into(std::span<const float>(tg->src + b * 256, end - b * 256), std::span<BlockQ8K>(tg->dst + b, 1));
    }
  };
  // The region's phases: a run of one step, or of several where a later
  // step's items read only part of the earlier ones' work (a layer's experts
  // its routes, its output rows each unit's activations, the query rows the
  // query latent, a head's key rows its query rows, an RDA head its
  // projections' blocks and the small matrices) and wait for that part;
  // each step's items come after the earlier steps'.
  std::vector<std::pair<std::size_t, std::size_t>> runs;  // first step, steps
  for (std::size_t s = 0; s < phases.size(); ++s) {
    const RegionStep st = phases[s].step;
    if ((st == RegionStep::kExpertGateUp || st == RegionStep::kMlaQueries || st == RegionStep::kMlaHeads ||
         (st == RegionStep::kFfnDown && phases[s - 1].step == RegionStep::kExpertGateUp) ||
         (st == RegionStep::kRdaHeads && layers[phases[s].layer].by_head)) &&
        !runs.empty())
      ++runs.back().second;
    else
      runs.emplace_back(s, 1);
  }
  PhaseRun phased(runs.size());
  const std::atomic<bool>& stop = phased.failed();
  stop_flag = &stop;
  const auto wait_for = [&](const std::atomic<std::uint32_t>& flag) { return await_item(flag, stop); };
  const auto run_items = [&](std::size_t p) {
    std::uint64_t n = 0;
    for (std::size_t k = 0; k < runs[p].second; ++k) n += items_of(runs[p].first + k);
    return n;
  };
  const auto run_run_item = [&](std::size_t p, std::uint64_t item) {
    std::size_t s = runs[p].first;
    if (runs[p].second > 1 && item >= items_of(s)) {
      for (item -= items_of(s), ++s; s + 1 < runs[p].first + runs[p].second && item >= items_of(s); ++s)
        item -= items_of(s);
      const RegionPhase ph = phases[s];
      if (ph.step == RegionStep::kMlaQueries && !wait_for(latent_ready[ph.layer])) return;
      if (ph.step == RegionStep::kExpertGateUp && !wait_for(routed[ph.layer])) return;
      if (ph.step == RegionStep::kMlaHeads) {
        const std::uint64_t per = (La + kRegionKeyRows - 1) / kRegionKeyRows;
        if (!wait_for(head_ready[ph.layer * H + item / per])) return;
      }
      if (ph.step == RegionStep::kRdaHeads) {
        if (!wait_for(small_ready[ph.layer])) return;
        while (proj_left[ph.layer * H + item].load(std::memory_order_acquire) != 0) {
          if (stop.load(std::memory_order_relaxed)) return;
          _mm_pause();
        }
      }
    }
    run_item(s, item);
    // A unit's gate and up item done (its blocks quantised by then).
    const RegionPhase ph = phases[s];
    const std::uint64_t groups = (hp.n_expert + 7) / 8;
    if (ph.step == RegionStep::kExpertGateUp) {
      const std::uint64_t blocks = (layers[ph.layer].F + kRegionRows - 1) / kRegionRows;
      unit_left[ph.layer * units + item / blocks].fetch_sub(1, std::memory_order_acq_rel);
    } else if (ph.step == RegionStep::kRouter && item >= groups) {
      unit_left[ph.layer * units + routes].fetch_sub(1, std::memory_order_acq_rel);
    }
  };
  const auto run_after = [&](std::size_t p) {
    for (std::size_t k = 0; k < runs[p].second; ++k) after(runs[p].first + k);
  };
  parallel_for(pool_threads(), 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) phased.run(run_items, run_run_item, run_after);
  });
  phased.rethrow();
}

// A step's token taken in: kept in the history, its embedding in every one
// of the hyper-connection streams.
std::vector<float> token_streams(RaonModel& m, std::uint32_t token) {
  m.tokens.push_back(token);
  const std::vector<float> e = embed(m, token);
  std::vector<float> streams;
  streams.reserve(m.hparams.hc_n * m.hparams.n_embd);
  for (std::uint64_t s = 0; s < m.hparams.hc_n; ++s) streams.insert(streams.end(), e.begin(), e.end());
  return streams;
}

}  // namespace

std::vector<float> raon_forward_step(RaonModel& m, std::uint32_t token, bool want_logits) {
  std::optional<std::vector<RegionLayer>> layers =
      run_switch("TORVEX_RAON_PROF").has_value() ? std::nullopt : region_layers(m);
  if (!layers) return raon_forward_step_passes(m, token, want_logits);
  std::vector<float> streams = token_streams(m, token);
  std::vector<float> capture;
  forward_step_region(m, *layers, streams, capture);
  if (!m.capture_layers.empty()) m.captured.push_back(std::move(capture));
  if (!want_logits) return {};
  return mat_vec_out(m.output, final_norm(m, streams));
}

std::vector<float> raon_forward_step_passes(RaonModel& m, std::uint32_t token, bool want_logits) {
  const RaonHparams& hp = m.hparams;
  const std::uint64_t N = hp.hc_n, E = hp.n_embd;
  std::vector<float> streams = token_streams(m, token);
  const bool prof = run_switch("TORVEX_RAON_PROF").has_value();
  double t_hc = 0, t_rda = 0, t_mla = 0, t_ffn = 0;
  std::vector<float> capture;
  for (std::uint64_t i = 0; i < hp.n_layer; ++i) {
    const RaonLayer& L = m.layers[i];
    const auto t0 = Clock::now();
    SiteEntry a = hc_pre(m, streams, L.hc_attn);
    const std::vector<float> h = rms_norm(a.input, L.attn_norm, hp.eps);
    const auto t1 = Clock::now();
    std::vector<float> y;
    WriteBack back_a{.streams = streams, .w = &a.w, .N = N};
    if (hp.is_rda[i]) {
      y = rda_step(m, i, h, &back_a);
      t_rda += ms_between(t1, Clock::now());
    } else {
      y = mla_step(m, i, h, &back_a);
      t_mla += ms_between(t1, Clock::now());
    }
    const auto t2 = Clock::now();
    if (!back_a.done) raon_hc_post(E, N, streams, y, a.w.post, a.w.res);
    SiteEntry f = hc_pre(m, streams, L.hc_ffn);
    const std::vector<float> h2 = rms_norm(f.input, L.ffn_norm, hp.eps);
    const auto t3 = Clock::now();
    WriteBack back_f{.streams = streams, .w = &f.w, .N = N};
    const std::vector<float> z = ffn_token(m, i, h2, &back_f);
    t_ffn += ms_between(t3, Clock::now());
    const auto t4 = Clock::now();
    if (!back_f.done) raon_hc_post(E, N, streams, z, f.w.post, f.w.res);
    if (captures(m, i)) capture.insert(capture.end(), streams.begin(), streams.end());
    t_hc += ms_between(t0, t1) + ms_between(t2, t3) + ms_between(t4, Clock::now());
  }
  if (!m.capture_layers.empty()) m.captured.push_back(std::move(capture));
  if (!want_logits) return {};
  const auto t5 = Clock::now();
  const std::vector<float> fn = final_norm(m, streams);
  std::vector<float> logits = mat_vec_out(m.output, fn);
  if (prof) {
    const double out = ms_between(t5, Clock::now());
    std::fputs(fmt::format("raon prof (ms): hc={:.1f} rda={:.1f} mla={:.1f} ffn={:.1f} out={:.1f} total={:.1f}\n", t_hc,
                           t_rda, t_mla, t_ffn, out, out + (t_hc + t_rda + t_mla + t_ffn))
                   .c_str(),
               stderr);
  }
  return logits;
}

std::optional<std::vector<std::vector<float>>> raon_forward_batch(RaonModel& m, std::span<const std::uint32_t> ids,
                                                                  bool want_logits) {
  const RaonHparams& hp = m.hparams;
  const std::uint64_t N = hp.hc_n, E = hp.n_embd, n = ids.size(), NE = N * E;
  m.tokens.insert(m.tokens.end(), ids.begin(), ids.end());
  if (want_logits) {
    while (m.snapshots.size() < n) {
      std::vector<std::optional<RdaState>> entry;
      for (std::uint64_t i = 0; i < hp.n_layer; ++i) {
        if (m.rda_states[i]) {
          RdaState z = *m.rda_states[i];
          std::fill(z.conv_q.begin(), z.conv_q.end(), 0.0f);
          std::fill(z.conv_k.begin(), z.conv_k.end(), 0.0f);
          std::fill(z.conv_v.begin(), z.conv_v.end(), 0.0f);
          std::fill(z.recurrent.begin(), z.recurrent.end(), 0.0f);
          entry.emplace_back(std::move(z));
        } else {
          entry.emplace_back(std::nullopt);
        }
      }
      m.snapshots.push_back(std::move(entry));
    }
  }
  std::vector<std::vector<float>> capture(m.capture_layers.empty() ? 0 : n);
  // All streams of the chunk in one block: token t at [t N E, (t + 1) N E).
  std::vector<float> streams(n * NE);
  for (std::uint64_t t = 0; t < n; ++t) {
    const std::vector<float> e = embed(m, ids[t]);
    for (std::uint64_t s = 0; s < N; ++s) std::copy(e.begin(), e.end(), streams.begin() + static_cast<std::ptrdiff_t>(t * NE + s * E));
  }
  std::vector<RaonHcWeights> weights(n);
  std::vector<float> branch(n * E);
  ChunkScratch scratch;
  auto site_entry = [&](const RaonHcSite& site, std::span<const float> norm) {
    const std::uint64_t M = site.fn_weight.rows;
    const std::vector<float> logits = mul_rows(site.fn_weight, streams, n, NE);
    // Every token's site weights and branch row are its own: tokens on the pool.
    parallel_for(n, 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t t = b; t < e; ++t) {
        const std::span<const float> st = std::span<const float>(streams).subspan(t * NE, NE);
        std::vector<float> l(logits.begin() + static_cast<std::ptrdiff_t>(t * M),
                             logits.begin() + static_cast<std::ptrdiff_t>((t + 1) * M));
        SiteEntry se = site_from_logits(m, st, std::move(l), site, sum_squares(st));
        rms_norm_into(se.input, norm, hp.eps, std::span<float>(branch).subspan(t * E, E));
        weights[t] = std::move(se.w);
      }
    });
  };
  for (std::uint64_t i = 0; i < hp.n_layer; ++i) {
    const RaonLayer& L = m.layers[i];
    site_entry(L.hc_attn, L.attn_norm);
    const std::vector<float> y =
        hp.is_rda[i] ? rda_chunk(m, i, branch, n, want_logits, scratch) : mla_chunk(m, i, branch, n, scratch);
    raon_hc_post_rows(E, N, streams, y, weights);
    site_entry(L.hc_ffn, L.ffn_norm);
    const std::vector<float> z = ffn_chunk(m, i, branch, n);
    raon_hc_post_rows(E, N, streams, z, weights);
    if (captures(m, i))
      for (std::uint64_t t = 0; t < n; ++t)
        capture[t].insert(capture[t].end(), streams.begin() + static_cast<std::ptrdiff_t>(t * NE),
                          streams.begin() + static_cast<std::ptrdiff_t>((t + 1) * NE));
  }
  for (auto& row : capture) m.captured.push_back(std::move(row));
  if (!want_logits) return std::nullopt;
  std::vector<float> normed(n * E);
  for (std::uint64_t t = 0; t < n; ++t) {
    const std::vector<float> f = final_norm(m, std::span<const float>(streams).subspan(t * NE, NE));
    std::copy(f.begin(), f.end(), normed.begin() + static_cast<std::ptrdiff_t>(t * E));
  }
  const std::vector<float> all = mul_rows(m.output, normed, n, E);
  const std::uint64_t V = m.output.rows;
  std::vector<std::vector<float>> out(n);
  for (std::uint64_t t = 0; t < n; ++t)
    out[t].assign(all.begin() + static_cast<std::ptrdiff_t>(t * V), all.begin() + static_cast<std::ptrdiff_t>((t + 1) * V));
  return out;
}

std::vector<float> raon_forward(RaonModel& m, std::span<const std::uint32_t> ids) {
  if (ids.empty()) return {};
  std::uint64_t chunk = 256;
  bool per_token = m.trace;
  if (const auto v = count_switch("TORVEX_DS_CHUNK")) {
    if (*v <= 1) per_token = true;
    chunk = *v;
  }
  const std::size_t last = ids.size() - 1;
  if (per_token) {
    for (std::size_t i = 0; i < last; ++i) raon_forward_step(m, ids[i], false);
  } else {
    for (std::size_t at = 0; at < last;) {
      const std::size_t len = std::min<std::size_t>(chunk, last - at);
      raon_forward_batch(m, ids.subspan(at, len), false);
      at += len;
    }
  }
  return raon_forward_step(m, ids[last], true);
}

bool raon_rollback(RaonModel& m, std::size_t chunk_start, std::size_t keep) {
  if (keep <= chunk_start || keep > m.tokens.size() || keep - chunk_start > m.snapshots.size()) return false;
  const std::size_t t = keep - chunk_start - 1;
  const RaonHparams& hp = m.hparams;
  for (std::uint64_t i = 0; i < hp.n_layer; ++i)
    if (m.rda_states[i]) *m.rda_states[i] = *m.snapshots[t][i];
  const std::uint64_t row = hp.kv_lora_rank + hp.n_rot;
  for (std::uint64_t i = 0; i < hp.n_layer; ++i)
    if (!hp.is_rda[i]) m.mla_cache[i].resize(keep * row);
  // Every position processed since the chunk started left one captured row;
  // the rows of the positions cut off are the last ones, whatever the list
  // held before the chunk (the drafter takes rows out as it goes).
  if (!m.capture_layers.empty()) {
    const std::size_t drop = m.tokens.size() - keep;
    m.captured.resize(m.captured.size() > drop ? m.captured.size() - drop : 0);
  }
  m.tokens.resize(keep);
  return true;
}

RaonVerified raon_verify_draft(RaonModel& m, std::uint32_t token, std::span<const std::uint32_t> drafts,
                               std::span<const std::uint32_t> stops) {
  if (drafts.empty()) return {0, raon_forward_step(m, token, true)};
  const std::size_t s = m.tokens.size();
  std::vector<std::uint32_t> chunk{token};
  chunk.insert(chunk.end(), drafts.begin(), drafts.end());
  std::vector<std::vector<float>> rows = *raon_forward_batch(m, chunk, true);
  // A stop id is never kept, even when it is the greedy pick: the sequence
  // stays before it and the caller's pick from the returned row finds it.
  const auto stop = [&](std::uint32_t d) { return std::find(stops.begin(), stops.end(), d) != stops.end(); };
  std::size_t a = 0;
  while (a < drafts.size() && host_argmax(rows[a]) == drafts[a] && !stop(drafts[a])) ++a;
  if (a < drafts.size()) raon_rollback(m, s, s + 1 + a);
  return {a, std::move(rows[a])};
}

}  // namespace torvex
