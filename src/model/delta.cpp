#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/pool.hpp"
#include "model/internal.hpp"
#include "model/model.hpp"

namespace torvex {

using model_detail::ensure;
using model_detail::rotate_copy;
using model_detail::sigmoid;
using model_detail::silu;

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

Result<void> delta_net_core(const Model& model, std::uint64_t layer, std::span<const float> qkv,
                            std::span<const float> z, std::span<const float> b, std::span<const float> a,
                            DeltaCache& cache, std::span<float> y, StepScratch& s) {
  const ModelConfig& c = model.config;
  const DeltaTensors& t = model.layer[layer].delta;
  const std::size_t ds = c.ssm_d_state, kg = c.ssm_n_group, vh = c.ssm_dt_rank;
  const std::size_t hv = c.ssm_d_inner / std::max<std::size_t>(vh, 1);
  const std::size_t G = kg * ds;
  const std::size_t C = c.ssm_d_inner + 2 * G;
  const std::size_t K = c.ssm_conv;

  // Gates per value head: beta in s.beta, log-decay in s.alpha.
  ensure(s.beta, vh);
  ensure(s.alpha, vh);
  for (std::size_t m = 0; m < vh; ++m) {
    s.beta[m] = sigmoid(b[m]);
    float tt = a[m] + t.dt_bias[m];
    if (!(tt > 20.0f)) tt = std::log1p(std::exp(tt));
    s.alpha[m] = tt * t.a[m];
  }

  // Causal convolution over the history and the new projection.
  ensure(s.conv_out, C);
  for (std::size_t ch = 0; ch < C; ++ch) {
    const float* taps = t.conv.data() + ch * K;
    float acc = 0.0f;
    for (std::size_t j = 0; j + 1 < K; ++j) acc += cache.conv[j * C + ch] * taps[j];
    acc += qkv[ch] * taps[K - 1];
    s.conv_out[ch] = silu(acc);
  }
  if (K > 2) std::memmove(cache.conv.data(), cache.conv.data() + C, (K - 2) * C * sizeof(float));
  std::memcpy(cache.conv.data() + (K - 2) * C, qkv.data(), C * sizeof(float));

  float* q = s.conv_out.data();
  float* k = q + G;
  const float* v = q + 2 * G;
  unit_heads(q, kg, ds, c.eps);
  unit_heads(k, kg, ds, c.eps);

  const bool interleave = c.k_interleave;
  const bool sigmoid_gate = c.arch == "qwen4exp";
  const float inv_sqrt_ds = 1.0f / std::sqrt(static_cast<float>(ds));
  const float eps = c.eps;
  const std::span<const float> norm = t.norm;
  float* state = cache.state.data();
  const float* beta = s.beta.data();
  const float* decay = s.alpha.data();
  auto head = [&](std::size_t m) {
    const std::size_t n = interleave ? m / (vh / kg) : m % kg;
    const float* qn = q + n * ds;
    const float* kn = k + n * ds;
    const float* vm = v + m * hv;
    float* S = state + m * hv * ds;
    float* yo = y.data() + m * hv;
    const float e = std::exp(decay[m]);
    for (std::size_t i = 0; i < hv * ds; ++i) S[i] *= e;
    // Rows four at a time: each row keeps its own sums in index order; the
    // four independent chains only overlap in the processor.
    std::size_t j = 0;
    for (; j + 4 <= hv; j += 4) {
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
      const float u0 = (vm[j] - a0) * beta[m], u1 = (vm[j + 1] - a1) * beta[m];
      const float u2 = (vm[j + 2] - a2) * beta[m], u3 = (vm[j + 3] - a3) * beta[m];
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
    for (; j < hv; ++j) {
      float* row = S + j * ds;
      float r = 0.0f;
      for (std::size_t i = 0; i < ds; ++i) r += row[i] * kn[i];
      const float u = (vm[j] - r) * beta[m];
      float o = 0.0f;
      for (std::size_t i = 0; i < ds; ++i) {
        row[i] = u * kn[i] + row[i];
        o += row[i] * qn[i];
      }
      yo[j] = o * inv_sqrt_ds;
    }
    float ss = 0.0f;
    for (std::size_t jj = 0; jj < hv; ++jj) ss += yo[jj] * yo[jj];
    const float inv = 1.0f / std::sqrt(ss / static_cast<float>(hv) + eps);
    for (std::size_t j = 0; j < hv; ++j) {
      const float zv = z[m * hv + j];
      const float act = sigmoid_gate ? sigmoid(zv) : silu(zv);
      yo[j] = act * (inv * yo[j] * norm[j]);
    }
  };
  parallel_for(vh, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t m = begin; m < end; ++m) head(m);
  });
  if (c.hadamard && c.hadamard->dense) TRY(hadamard_rotate_in_place(*c.hadamard, y, kg, vh));
  return {};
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
  QuantizedInput rotated, plain;
  if (xin.data() == x.data()) {
    const MatvecJob all[] = {{&t.qkv, s.qkv}, {&t.gate, s.z}, {&t.beta, s.bproj}, {&t.alpha, s.aproj}};
    model_matvec_group(model, all, x, &plain);
  } else {
    const MatvecJob in[] = {{&t.qkv, s.qkv}, {&t.gate, s.z}};
    const MatvecJob raw[] = {{&t.beta, s.bproj}, {&t.alpha, s.aproj}};
    model_matvec_group(model, in, xin, &rotated);
    model_matvec_group(model, raw, x, &plain);
  }
  ensure(s.y, c.ssm_d_inner);
  TRY(delta_net_core(model, layer, s.qkv, s.z, s.bproj, s.aproj, cache, s.y, s));
  model_matvec_into(model, t.out, s.y, out, nullptr);
  return {};
}

}  // namespace torvex
