/*
 * Runs the gated feed-forward of a token's routed experts and adds the weighted outputs into one
 * vector. cpu_experts_ffn tries three forms in turn: a grouped device batch, a CPU batch, and
 * single products as the last resort. The batch forms report by their result whether they did the
 * work, and the sum is zeroed again before the next form starts. Each form does the gate and up
 * products first, then the activation, then the down products, and accumulates in route order,
 * because float addition depends on order.
 */
#include "family_ops/experts_ffn.hpp"

#include <immintrin.h>

#include <chrono>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "base/expf.hpp"
#include "base/invariant.hpp"
#include "base/pool.hpp"
#include "mat/products.hpp"

namespace torvex {
namespace {

// out = w * d + out over the shorter of the two.
void accumulate(std::vector<float>& out, std::span<const float> d, float w) {
  const std::size_t n = std::min(out.size(), d.size());
  for (std::size_t j = 0; j < n; ++j) {
    const float p = w * d[j];
    out[j] = p + out[j];
  }
}

// Returns false when the device cannot take the whole list; the exits on failure come before the
// first accumulate, so out is then untouched.
bool device_batch(std::span<const ExpertRoute> routes, std::span<const float> x, float limit, std::size_t n_ff,
                  std::vector<float>& out) {
  const std::size_t k = routes.size();
  // One gate without a handle rules out the whole batch. Only gates are looked at here; up and
  // down matrices are left to the device call, which may decline.
  for (const ExpertRoute& r : routes)
    if (!r.gate.handle) return false;
  std::vector<Mat> gate_up;
  gate_up.reserve(2 * k);
  for (const ExpertRoute& r : routes) gate_up.push_back(r.gate);
  for (const ExpertRoute& r : routes) gate_up.push_back(r.up);
  // The stride of 0 feeds the same x to every matrix. The result holds k gate blocks followed by k
  // up blocks, in the order of the list.
  std::optional<std::vector<float>> gu = gpu_mat_vec_multi(gate_up, x, 0);
  if (!gu || gu->size() != 2 * k * n_ff) return false;
  std::vector<float> a(k * n_ff);
  // The up value lies k * n_ff after its gate value. With k = 2 and n_ff = 3, t = 4 is value 1 of
  // the second expert, and its up value is at 10.
  for (std::size_t t = 0; t < k * n_ff; ++t) a[t] = swiglu_clamped((*gu)[t], (*gu)[k * n_ff + t], limit);
  std::vector<Mat> downs;
  downs.reserve(k);
  for (const ExpertRoute& r : routes) downs.push_back(r.down);
  // Here each down matrix reads its own block of activations, n_ff values apart.
  std::optional<std::vector<float>> d = gpu_mat_vec_multi(downs, a, n_ff);
  if (!d) return false;
  const std::size_t n_out = out.size();
  if (d->size() < k * n_out) return false;
  for (std::size_t i = 0; i < k; ++i)
    accumulate(out, std::span<const float>(*d).subspan(i * n_out, n_out), routes[i].weight);
  return true;
}

// Unlike the device form, this one lists gate and up of an expert next to each other, so the
// results come back in pairs of n_ff values.
bool cpu_batch(std::span<const ExpertRoute> routes, std::span<const float> x, float limit, std::size_t n_ff,
               std::vector<float>& out) {
  const std::size_t k = routes.size();
  std::vector<Mat> gate_up;
  gate_up.reserve(2 * k);
  for (const ExpertRoute& r : routes) {
    gate_up.push_back(r.gate);
    gate_up.push_back(r.up);
  }
  std::optional<std::vector<float>> gu = cpu_mat_vec_batch(gate_up, x);
  if (!gu) return false;
  // The division needs n_ff above 0, which cpu_experts_ffn ensures before it calls.
  const std::size_t pieces = gu->size() / (2 * n_ff);
  std::vector<std::vector<float>> acts(pieces, std::vector<float>(n_ff));
  // Every value is its own: blocks of values on the pool.
  parallel_for(pieces * n_ff, 256, [&](std::size_t b, std::size_t e) {
    for (std::size_t v = b; v < e; ++v) {
      // With n_ff = 4, v = 6 gives expert 1, value 2: its gate value is at 8 + 2 = 10 and its up
      // value at 14. A block may cross from one expert to the next, and no two values share a
      // slot.
      const std::size_t i = v / n_ff, t = v % n_ff;
      const float* g = gu->data() + i * 2 * n_ff;
      acts[i][t] = swiglu_clamped(g[t], g[n_ff + t], limit);
    }
  });
  std::vector<Mat> downs;
  downs.reserve(k);
  for (const ExpertRoute& r : routes) downs.push_back(r.down);
  // These spans borrow the activations, so acts must stay alive and unresized until the down
  // products are done.
  const std::vector<std::span<const float>> inputs(acts.begin(), acts.end());
  std::optional<std::vector<float>> d = cpu_mat_vec_multi(downs, inputs);
  if (!d) return false;
  const std::size_t n_out = out.size();
  const std::size_t pairs = std::min(k, d->size() / n_out);
  for (std::size_t i = 0; i < pairs; ++i)
    accumulate(out, std::span<const float>(*d).subspan(i * n_out, n_out), routes[i].weight);
  return true;
}

// Needs no batch support from the matrix layer and has no failure result. The three buffers are
// reused for each expert, and the activation overwrites the gate values in g, which then feed the
// down product.
void one_at_a_time(std::span<const ExpertRoute> routes, std::span<const float> x, float limit, std::size_t n_ff,
                   std::vector<float>& out) {
  std::vector<float> g(n_ff, 0.0f), u(n_ff, 0.0f), d(out.size());
  for (const ExpertRoute& r : routes) {
    mat_vec(r.gate, x, g);
    mat_vec(r.up, x, u);
    for (std::size_t t = 0; t < n_ff; ++t) g[t] = swiglu_clamped(g[t], u[t], limit);
    mat_vec(r.down, g, d);
    accumulate(out, d, r.weight);
  }
}

}  // namespace

float swiglu_clamped(float g, float u, float limit) {
  if (limit > 1e-6f) {
    // std::min would hand a NaN gate through as its first argument, so NaN is replaced explicitly,
    // in line with the vector form.
    const float gc = std::isnan(g) ? limit : std::min(g, limit);
    const float uc = std::isnan(u) ? u : std::min(std::max(u, -limit), limit);
    // With g = 10, u = -5 and a limit of 2, the values become 2 and -2 and the result is 2 / (1 +
    // e^-2) * -2, about -3.523.
    return gc / (1.0f + std::exp(-gc)) * uc;
  }
  // Multiplying by the reciprocal rounds differently from the division above; the vector form
  // repeats both orders, so neither can be changed alone.
  return g * (1.0f / (1.0f + std::exp(-g))) * u;
}

void swiglu_clamped_each(std::span<const float> g, std::span<const float> u, float limit, std::span<float> out) {
  const std::size_t n = out.size();
  if (g.size() < n || u.size() < n)
    invariant_broken(fmt::format("swiglu: {} values from {} gate and {} up values", n, g.size(), u.size()));
  const bool clamp = limit > 1e-6f;
  const __m256 lim = _mm256_set1_ps(limit), neg_lim = _mm256_set1_ps(-limit), one = _mm256_set1_ps(1.0f);
  const __m256 sign = _mm256_set1_ps(-0.0f);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 gv = _mm256_loadu_ps(g.data() + i), uv = _mm256_loadu_ps(u.data() + i);
    if (clamp) {
      // min_ps gives its second operand for a NaN: a NaN gate becomes the
      // limit, a NaN up value passes both bounds unchanged.
      gv = _mm256_min_ps(gv, lim);
      uv = _mm256_min_ps(lim, _mm256_max_ps(neg_lim, uv));
    }
    // Flipping the sign bit negates the gate, as the exponent needs -g.
    const __m256 neg = _mm256_xor_ps(gv, sign);
    // A single lane outside the range of expf8 sends all eight through the one-value form, which
    // reads the original inputs again and applies the limit itself.
    if (expf8_inside(neg) != 0xFF) {
      for (std::size_t t = i; t < i + 8; ++t) out[t] = swiglu_clamped(g[t], u[t], limit);
      continue;
    }
    const __m256 den = _mm256_add_ps(one, expf8(neg));
    const __m256 r = clamp ? _mm256_mul_ps(_mm256_div_ps(gv, den), uv)
                           : _mm256_mul_ps(_mm256_mul_ps(gv, _mm256_div_ps(one, den)), uv);
    _mm256_storeu_ps(out.data() + i, r);
  }
  // The last n % 8 values, or all of them when n is below 8.
  for (; i < n; ++i) out[i] = swiglu_clamped(g[i], u[i], limit);
}

std::vector<float> cpu_experts_ffn(std::span<const ExpertRoute> routes, std::span<const float> x, float limit,
                                   std::size_t n_out) {
  std::vector<float> out(n_out, 0.0f);
  if (routes.empty() || n_out == 0) return out;
  // The first route sets the width of the intermediate buffers for the whole list, so a list must
  // not mix experts of different widths.
  const std::size_t n_ff = routes.front().gate.rows;
  if (n_ff == 0) return out;
  if (device_batch(routes, x, limit, n_ff, out)) return out;
  std::fill(out.begin(), out.end(), 0.0f);
  if (cpu_batch(routes, x, limit, n_ff, out)) return out;
  // A form that gave up must leave no partial sum behind, or experts would be counted twice.
  std::fill(out.begin(), out.end(), 0.0f);
  one_at_a_time(routes, x, limit, n_ff, out);
  return out;
}

TimedExperts cpu_experts_ffn_timed(std::span<const ExpertRoute> routes, std::span<const float> x, float limit,
                                   std::size_t n_out) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  TimedExperts r{cpu_experts_ffn(routes, x, limit, n_out), 0.0f};
  // The maximum with zero guarantees that callers get no negative time.
  const Clock::duration elapsed = std::max(Clock::now() - start, Clock::duration::zero());
  // Whole seconds and the remaining nanoseconds are converted apart: 1.5 s becomes 1 + 500000000 /
  // 1e9.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
  r.seconds = static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / 1e9f;
  return r;
}

}  // namespace torvex
