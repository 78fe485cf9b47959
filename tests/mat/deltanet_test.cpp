// Delta-net layers on a host reference back end against a scalar layer
// written out here: projections on the CPU road of the same Mats, the causal
// convolution, L2 norms, the delta rule and the gated RMS norm.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "device_fixture.hpp"
#include "mat/deltanet.hpp"
#include "mat/device.hpp"
#include "mat/products.hpp"
#include "mat_fixture.hpp"

namespace torvex {
namespace {

using fixture::HybridSetup;
using fixture::random_floats;
using fixture::random_mat;

constexpr std::uint64_t nk = 1, dk = 32, nv = 2, dv = 32, kw = 4, cols = 64, H = 24;
// One token's qkv row is Z = 32 + 32 + 64 = 128 floats: query heads, key heads, then value heads.
// The recurrent state holds a dv x dk matrix per value head, 2048 floats, and the convolution
// state the last kw - 1 = 3 input rows, 384 floats.
constexpr std::uint64_t Z = 2 * nk * dk + nv * dv, len = nv * dv * dk, dst_len = (kw - 1) * Z;
constexpr float eps = 1e-6f;

float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }
float softplus(float v) { return std::log1p(std::exp(v)); }

// The Mat is taken by value, so clearing the handle forces the CPU road here and leaves the
// caller's Mat on the device.
std::vector<float> cpu_product(Mat m, std::span<const float> x) {
  m.handle.reset();
  std::vector<float> y(m.rows);
  mat_vec(m, x, y);
  return y;
}

struct Layer {
  std::vector<fixture::OwnedMat> owned;
  std::vector<Mat> mats;
  std::vector<float> conv_w = random_floats(Z * kw, 1), dtb = random_floats(nv, 2), dscale = random_floats(nv, 3),
                     norm_w = random_floats(dv, 4);

  explicit Layer(HybridGpuContext& ctx) {
    // The order matters: scalar_step reads mats 0 to 3 as the qkv, gate, beta and decay
    // projections of the input, and mat 4 as the output projection from nv * dv = 64 values to H =
    // 24.
    const std::uint64_t rows[] = {Z, nv * dv, nv, nv, H};
    for (int i = 0; i < 5; ++i) {
      owned.push_back(random_mat(QuantType::F32, rows[i], i == 4 ? nv * dv : cols, 10 + i));
      // The handle has to be set before the Mat is copied into mats, or the copies would go to the
      // step without one.
      owned.back().mat.handle = place_resident(ctx, owned.back().mat);
      mats.push_back(owned.back().mat);
    }
  }
};

// The scalar layer: the delta-net core of one token (convolved, normalised
// qkv in y) and the whole layer over a run.
void core_token(std::span<const float> y, float beta_in, float decay_in, std::uint64_t h, const Layer& l,
                std::vector<float>& state, std::span<float> out) {
  // Value heads share query and key heads in groups of nv / nk. Here that is 2, so value heads 0
  // and 1 both use key head 0.
  const std::uint64_t kh = h / (nv / nk);
  const float* q = y.data() + kh * dk;
  const float* k = y.data() + (nk + kh) * dk;
  const float* v = y.data() + 2 * nk * dk + h * dv;
  const float beta = sigmoid(beta_in);
  const float decay = std::exp(softplus(decay_in + l.dtb[h]) * l.dscale[h]);
  // Each state row is decayed first, and the decayed row predicts v[j] from the key. The error,
  // scaled by beta, is then written back along k, and the query reads the row after that update.
  // Both sums change the row as they go, so the loops can be neither merged nor swapped.
  for (std::uint64_t j = 0; j < dv; ++j) {
    float* row = state.data() + (h * dv + j) * dk;
    double sk = 0;
    for (std::uint64_t i = 0; i < dk; ++i) sk += static_cast<double>(row[i] *= decay) * k[i];
    const float d = beta * (v[j] - static_cast<float>(sk));
    double o = 0;
    for (std::uint64_t i = 0; i < dk; ++i) o += static_cast<double>(row[i] += d * k[i]) * q[i];
    out[j] = static_cast<float>(o) / std::sqrt(static_cast<float>(dk));
  }
}

// The causal convolution with silu over the run, the state updated; then
// the L2 norms of the query and key heads.
std::vector<float> convolve(std::span<const float> qkv, std::uint64_t t, const Layer& l, std::vector<float>& state) {
  std::vector<float> y(t * Z);
  // Every token reads the state as it was before the run.
  std::vector<float> conv = state;
  for (std::uint64_t tok = 0; tok < t; ++tok) {
    for (std::uint64_t c = 0; c < Z; ++c) {
      double acc = 0;
      for (std::uint64_t s = 0; s < kw; ++s) {
        // The last tap (s = kw - 1) is the token itself and earlier taps reach back in time.
        // Negative positions fall into the saved rows: for tok = 1 and s = 0, pos is -2, which is
        // row 3 - 2 = 1 of the state.
        const std::int64_t pos = static_cast<std::int64_t>(tok) - static_cast<std::int64_t>(kw - 1 - s);
        const float in = pos >= 0 ? qkv[static_cast<std::uint64_t>(pos) * Z + c]
                                  : conv[static_cast<std::uint64_t>(static_cast<std::int64_t>(kw - 1) + pos) * Z + c];
        acc += static_cast<double>(in) * l.conv_w[c * kw + s];
      }
      const float a = static_cast<float>(acc);
      // The silu, a * sigmoid(a), written as one division.
      y[tok * Z + c] = a / (1.0f + std::exp(-a));
    }
    // The state shifts by this token's inputs.
    for (std::uint64_t s = 0; s + 1 < kw - 1; ++s)
      for (std::uint64_t c = 0; c < Z; ++c) state[s * Z + c] = state[(s + 1) * Z + c];
    // The state keeps the raw inputs, not the convolved values in y. After the first token its
    // rows are old row 1, old row 2 and this token's qkv.
    for (std::uint64_t c = 0; c < Z; ++c) state[(kw - 2) * Z + c] = qkv[tok * Z + c];
    // Only the 2 * nk query and key heads are normalised; the value heads after them keep their
    // scale. The max with eps keeps an all-zero head from dividing by zero.
    for (std::uint64_t head = 0; head < 2 * nk; ++head) {
      float* v = y.data() + tok * Z + head * dk;
      double ss = 0;
      for (std::uint64_t i = 0; i < dk; ++i) ss += static_cast<double>(v[i]) * v[i];
      const float sc = 1.0f / std::max(static_cast<float>(std::sqrt(ss)), eps);
      for (std::uint64_t i = 0; i < dk; ++i) v[i] *= sc;
    }
  }
  return y;
}

// The seeds are fixed, so every default-built HostState starts with the same values, and any copy
// made before a step can serve as the reference.
struct HostState {
  std::vector<float> conv = random_floats(dst_len, 30), rec = random_floats(len, 31);
};

// Runs the whole layer on the CPU and advances st. The projections of all tokens are gathered
// first because the convolution works on the whole run; the core then goes token by token, since
// each token reads the recurrent state left by the one before.
std::vector<float> scalar_step(const Layer& l, std::span<const float> input, HostState& st) {
  const std::uint64_t t = input.size() / cols;
  std::vector<float> qkv, gate, beta, decay;
  for (std::uint64_t tok = 0; tok < t; ++tok) {
    const auto x = input.subspan(tok * cols, cols);
    for (auto [dst, i] : {std::pair(&qkv, 0), std::pair(&gate, 1), std::pair(&beta, 2), std::pair(&decay, 3)}) {
      const auto p = cpu_product(l.mats[static_cast<std::size_t>(i)], x);
      dst->insert(dst->end(), p.begin(), p.end());
    }
  }
  const auto y = convolve(qkv, t, l, st.conv);
  std::vector<float> out;
  for (std::uint64_t tok = 0; tok < t; ++tok) {
    std::vector<float> o(nv * dv);
    for (std::uint64_t h = 0; h < nv; ++h)
      core_token(std::span(y).subspan(tok * Z, Z), beta[tok * nv + h], decay[tok * nv + h], h, l, st.rec,
                 std::span(o).subspan(h * dv, dv));
    for (std::uint64_t h = 0; h < nv; ++h) {
      double ss = 0;
      for (std::uint64_t i = 0; i < dv; ++i) ss += static_cast<double>(o[h * dv + i]) * o[h * dv + i];
      // The mean square is taken per value head, not over the whole row, and eps is added under
      // the root, unlike the max used for the L2 norms.
      const float sc = 1.0f / std::sqrt(static_cast<float>(ss / dv) + eps);
      for (std::uint64_t i = 0; i < dv; ++i)
        o[h * dv + i] *= sc * l.norm_w[i] * sigmoid(gate[tok * nv * dv + h * dv + i]);
    }
    const auto r = cpu_product(l.mats[4], o);
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

// The tolerance is absolute near zero and relative for large values: 2e-4 when 0 is wanted, 2e-3
// when 9 is. A failed ASSERT leaves only this helper, so the calling test goes on.
void expect_close(std::span<const float> got, std::span<const float> want, float tol = 2e-4f) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want[i], tol * (1.0f + std::fabs(want[i]))) << "value " << i;
}

// Every step uses key 77, so successive calls within one test meet the same device entry. The step
// works on st's own vectors, which is how copy_back reaches the host state.
DeltanetStep step_of(const Layer& l, std::span<const float> input, HostState& st, bool reload, bool copy_back) {
  return DeltanetStep{.key = 77,
                      .reload = reload,
                      .copy_back = copy_back,
                      .mats = l.mats,
                      .input = input,
                      .conv_weights = l.conv_w,
                      .dt_bias = l.dtb,
                      .decay_scale = l.dscale,
                      .norm_weight = l.norm_w,
                      .conv_state = st.conv,
                      .recurrent_state = st.rec,
                      .nk = nk,
                      .dk = dk,
                      .eps = eps};
}

TEST(DeltanetStep, KeepsTheStateOnTheDeviceAcrossSteps) {
  HybridSetup s;
  HybridGpuContext* ctx = hybrid_gpu_context();
  ASSERT_NE(ctx, nullptr);
  Layer l(*ctx);
  HostState dev, ref = dev;
  const auto in2 = random_floats(2 * cols, 40), in5 = random_floats(5 * cols, 41);
  // No entry yet: reload = false behaves as a reload.
  const auto a = gpu_deltanet_step(step_of(l, in2, dev, false, true));
  ASSERT_TRUE(a.has_value());
  expect_close(*a, scalar_step(l, in2, ref));
  expect_close(dev.rec, ref.rec);
  expect_close(dev.conv, ref.conv);
  HostState stale = dev;
  const auto b = gpu_deltanet_step(step_of(l, in5, stale, false, false));
  ASSERT_TRUE(b.has_value());
  expect_close(*b, scalar_step(l, in5, ref));
  // This starts as the state after two tokens, so matching ref after seven shows that the read
  // really filled it from the device.
  HostState read = dev;
  ASSERT_TRUE(read_device_state(77, read.conv, read.rec));
  expect_close(read.rec, ref.rec);
  expect_close(read.conv, ref.conv);
  // No step has used key 78, so both the read and the commit must report failure.
  EXPECT_FALSE(read_device_state(78, read.conv, read.rec));
  EXPECT_FALSE(commit_device_state(78, len + dst_len));
}

TEST(DeltanetStep, ARejectedDraftRestoresTheStateAfterTheFirstToken) {
  HybridSetup s;
  HybridGpuContext* ctx = hybrid_gpu_context();
  ASSERT_NE(ctx, nullptr);
  Layer l(*ctx);
  // The reference advances by the first token only, although the device step below runs both.
  HostState dev, after_first = dev;
  const auto in2 = random_floats(2 * cols, 50);
  ASSERT_TRUE(gpu_deltanet_step(step_of(l, in2, dev, true, false)).has_value());
  (void)scalar_step(l, std::span(in2).first(cols), after_first);
  // Takes the second token's effect back out of the entry. The size passed is the float count of
  // both states together, 2048 + 384 = 2432.
  ASSERT_TRUE(commit_device_state(77, len + dst_len));
  HostState read;
  ASSERT_TRUE(read_device_state(77, read.conv, read.rec));
  expect_close(read.rec, after_first.rec);
  expect_close(read.conv, after_first.conv);
}

TEST(DeltanetStep, AFailureAfterTheKernelsRollsTheStateBack) {
  HybridSetup s;
  HybridGpuContext* ctx = hybrid_gpu_context();
  ASSERT_NE(ctx, nullptr);
  Layer l(*ctx);
  HostState dev, ref = dev;
  const auto in1 = random_floats(cols, 60);
  ASSERT_TRUE(gpu_deltanet_step(step_of(l, in1, dev, true, true)).has_value());
  (void)scalar_step(l, in1, ref);
  // One operation fails in the gated norm, after the core has already changed the state, and the
  // other while results are fetched. ref is not advanced in the loop, because both failed steps
  // must leave the device state as the first step left it.
  for (const char* op : {"norm_gate_sigmoid_xq", "download"}) {
    SCOPED_TRACE(op);
    s.backends[0]->fail_ops.emplace(op, Error("injected"));
    // The failure has to hit the step alone: the state read further down must succeed.
    s.backends[0]->fail_once.insert(op);
    HostState host = dev;
    EXPECT_FALSE(gpu_deltanet_step(step_of(l, in1, host, false, true)).has_value());
    expect_close(host.rec, dev.rec);  // the host state is untouched
    HostState read;
    ASSERT_TRUE(read_device_state(77, read.conv, read.rec));
    expect_close(read.rec, ref.rec);
    expect_close(read.conv, ref.conv);
  }
  // The next step continues from the restored state.
  const auto again = gpu_deltanet_step(step_of(l, in1, dev, false, false));
  ASSERT_TRUE(again.has_value());
  expect_close(*again, scalar_step(l, in1, ref));
}

TEST(DeltanetStep, StreamedProjectionsOnlyForRunsLongerThanFour) {
  HybridSetup s;
  HybridGpuContext* ctx = hybrid_gpu_context();
  ASSERT_NE(ctx, nullptr);
  Layer l(*ctx);
  // Only the qkv projection becomes streamed. The scalar layer is unaffected, as cpu_product drops
  // the handle anyway.
  l.mats[0].handle = kStreamedHandle;
  HostState dev, ref = dev;
  // Four tokens give no result and five do. The refused step must leave dev as it was, since the
  // next step reloads from it and ref still holds the starting values.
  EXPECT_FALSE(gpu_deltanet_step(step_of(l, random_floats(4 * cols, 70), dev, true, false)).has_value());
  const auto in5 = random_floats(5 * cols, 71);
  const auto got = gpu_deltanet_step(step_of(l, in5, dev, true, false));
  ASSERT_TRUE(got.has_value());
  expect_close(*got, scalar_step(l, in5, ref));
}

TEST(DeltanetPrefill, TheCoreOverAChunkWithBothStatesInAndOut) {
  HybridSetup s;
  HybridGpuContext* ctx = hybrid_gpu_context();
  ASSERT_NE(ctx, nullptr);
  Layer l(*ctx);
  constexpr std::uint64_t t = 3;
  const auto qkv = random_floats(t * Z, 80), beta = random_floats(t * nv, 81), decay = random_floats(t * nv, 82);
  HostState dev, ref = dev;
  // The prefill takes the projected values directly and has no key: the gate, the RMS norm and the
  // output projection are not part of it, and both states are updated in the host vectors passed
  // in.
  const auto got = gpu_deltanet_prefill(DeltanetPrefill{.qkv = qkv,
                                                        .beta = beta,
                                                        .decay = decay,
                                                        .conv_weights = l.conv_w,
                                                        .dt_bias = l.dtb,
                                                        .decay_scale = l.dscale,
                                                        .conv_state = dev.conv,
                                                        .recurrent_state = dev.rec,
                                                        .nk = nk,
                                                        .dk = dk,
                                                        .dv = dv,
                                                        .eps = eps});
  ASSERT_TRUE(got.has_value());
  const auto y = convolve(qkv, t, l, ref.conv);
  // Results lie by token, then value head, then dv values: token 2, head 1 starts at (2 * 2 + 1) *
  // 32 = 160 of 192.
  std::vector<float> want(t * nv * dv);
  for (std::uint64_t tok = 0; tok < t; ++tok)
    for (std::uint64_t h = 0; h < nv; ++h)
      core_token(std::span(y).subspan(tok * Z, Z), beta[tok * nv + h], decay[tok * nv + h], h, l, ref.rec,
                 std::span(want).subspan((tok * nv + h) * dv, dv));
  expect_close(*got, want);
  expect_close(dev.rec, ref.rec);
  expect_close(dev.conv, ref.conv);
}

}  // namespace
}  // namespace torvex
