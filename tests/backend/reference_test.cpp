// The host reference back end: worked numbers of the operations and the
// identities between them (fused = its parts, prefill rows = decode rows,
// a sequence = its steps, the KV formats read back).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "backend/host_vectors.hpp"
#include "backend/kv_format.hpp"
#include "base/half.hpp"
#include "support/gguf_fixture.hpp"
#include "support/host_backend.hpp"

namespace torvex {
namespace {

using fixture::at;
using fixture::HostBackend;
using fixture::randoms;
using fixture::ScopedEnv;

TEST(Reference, QuantXqWorkedNumbers) {
  ScopedEnv ln("TORVEX_LLAMA_NUMERICS", nullptr);
  HostBackend b;
  std::vector<float> x(64, 0.0f);
  x[32] = 2.0f;
  x[33] = 1.0f;
  x[34] = -1.0f;
  // The buffer starts as 0xff so that the zero scale and zero codes checked below can only come
  // from the call. It holds 64 one-byte codes, then one float scale for each block of 32 values,
  // hence 64 + 8 bytes.
  std::vector<std::uint8_t> out(64 + 8, 0xff);
  ASSERT_TRUE(b.quant_xq(at(x), 64, 64, 1, at(out)));
  const auto* codes = reinterpret_cast<const std::int8_t*>(out.data());
  float scales[2];
  std::memcpy(scales, out.data() + 64, 8);
  // The first block is all zeros: a largest magnitude of 0 must give scale 0 and codes 0, not a
  // division by zero.
  EXPECT_EQ(scales[0], 0.0f);
  EXPECT_EQ(codes[0], 0);
  // The second block's largest magnitude is 2, so its scale is 2 / 127 and the 2 itself gets code
  // 127.
  EXPECT_EQ(scales[1], 2.0f / 127.0f);
  EXPECT_EQ(codes[32], 127);
  EXPECT_EQ(codes[33], 64);  // 63.5 rounds to even
  EXPECT_EQ(codes[34], -64);
  // The back end made before this line follows the change, so the variable takes effect on a live
  // object and not just at construction.
  ScopedEnv on("TORVEX_LLAMA_NUMERICS", "");
  std::vector<float> y(256, 0.5f);
  y[7] = 3.0f;
  std::vector<std::uint8_t> q(256 + 32);
  ASSERT_TRUE(b.quant_xq(at(y), 256, 256, 1, at(q)));
  float s[8];
  std::memcpy(s, q.data() + 256, 32);
  // In this mode all eight scales agree although the 3 lies in the first block, so the maximum is
  // taken over the whole row of 256. The scale is negative, which is why 3 gets code -127. The
  // expected value keeps the two-step reciprocal because the compare is exact and -3 / 127 could
  // differ in the last bit.
  for (float v : s) EXPECT_EQ(v, 1.0f / (-127.0f / 3.0f));
  EXPECT_EQ(static_cast<std::int8_t>(q[7]), -127);
}

TEST(Reference, ArgmaxTiesAndRowLimit) {
  HostBackend b;
  std::vector<float> x = {1, 5, 5, 2, -INFINITY, -INFINITY, -INFINITY, -INFINITY};
  std::vector<std::int32_t> out(2);
  // Row 0 holds 5 at indices 1 and 2 and the lower one wins. Row 1 is all -inf, where index 0 must
  // still come back.
  ASSERT_TRUE(b.argmax(at(x), 4, 2, at(out)));
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 0);
  // `x` holds just two rows, so the row limit has to be checked before the data is read.
  EXPECT_EQ(b.argmax(at(x), 4, 129, at(out)).error().message(), "argmax_rows: 129 rows");
}

TEST(Reference, HadamardBlockOfTwo) {
  HostBackend b;
  std::vector<float> x = {3, 1}, s = {1, -1}, out(2);
  // The signs go on before the butterfly: {3, 1} times {1, -1} is {3, -1}, whose sum is 2 and
  // difference 4, each over sqrt(2). Signs applied afterwards would give 4 and -2 instead.
  ASSERT_TRUE(b.hadamard(at(x), 0, at(s), 0, at(out), 2, 2, 1));
  EXPECT_FLOAT_EQ(out[0], (3.0f - 1.0f) / std::sqrt(2.0f));
  EXPECT_FLOAT_EQ(out[1], (3.0f + 1.0f) / std::sqrt(2.0f));
  EXPECT_EQ(b.hadamard(at(x), 0, at(s), 0, at(out), 2, 1, 1).error().message(),
            "zodiv.hadamard.block_size 1: 2 to 4096 on the GPU");
}

TEST(Reference, ElementwiseWorkedNumbers) {
  HostBackend b;
  std::vector<float> g = {10, -10}, u = {9, -9};
  // The result replaces the gate. The gate is limited from above alone (10 becomes 7, -10 stays),
  // while the up value is limited on both sides (9 becomes 7, -9 becomes -7).
  ASSERT_TRUE(b.swiglu_clamp(at(g), at(u), 2, 7.0f));
  EXPECT_FLOAT_EQ(g[0], 7.0f / (1.0f + std::exp(-7.0f)) * 7.0f);
  EXPECT_FLOAT_EQ(g[1], -10.0f / (1.0f + std::exp(10.0f)) * -7.0f);
  std::vector<float> y = {0, 2, 2, 1};  // two rows of one gate and one up value
  // Results land in the first slot of each row, so row 1's answer is read from y[2]. A gate of 0
  // gives 0 whatever the up value.
  ASSERT_TRUE(b.situ(at(y), 1, 2, 0, 1.0f, 0.0f));
  EXPECT_EQ(y[0], 0.0f);
  EXPECT_NEAR(y[2], 0.8491, 1e-4);
  EXPECT_EQ(b.situ_q(at(y), 48, 1, 0, 1, 0, at(y)).error().message(), "situ_q: n (48) must be a multiple of 32");
}

TEST(Reference, NormGateCopyRules) {
  HostBackend b;
  std::vector<float> o(48, 1.0f), w(48, 1.0f), z(48, 0.0f);
  std::vector<std::uint8_t> xq(64);
  // The returned value is the address of the quantised row, or 0 when none was made, so a caller
  // has to test it before reading `xq`. 48 values do not fill whole blocks of 32, and 128 do.
  EXPECT_EQ(b.norm_gate_xq(at(o), at(w), at(z), 48, 1, 1e-6f, at(xq)).value(), 0u);
  std::vector<float> o2(128, 1.0f), w2(128, 1.0f), z2(128, 0.0f);
  std::vector<std::uint8_t> xq2(128 + 16);
  EXPECT_EQ(b.norm_gate_xq(at(o2), at(w2), at(z2), 128, 1, 1e-6f, at(xq2)).value(), at(xq2));
  ScopedEnv ln("TORVEX_LLAMA_NUMERICS", "");
  // The arguments are those of the call that just succeeded; setting the variable is what turns
  // the answer into 0.
  EXPECT_EQ(b.norm_gate_xq(at(o2), at(w2), at(z2), 128, 1, 1e-6f, at(xq2)).value(), 0u);
}

TEST(Reference, RmsNormRowsUseWeightRowsInTurn) {
  HostBackend b;
  auto x = randoms(4 * 32, 1);
  auto w = randoms(2 * 32, 2);
  std::vector<float> out(4 * 32), one(32);
  ASSERT_TRUE(b.rms_norm_rows(at(x), at(w), at(out), 32, 2, 4, 1e-6f));
  for (int r = 0; r < 4; ++r) {
    // Row r pairs with weight row r % 2: rows 0 and 2 use the first, rows 1 and 3 the second. Each
    // pair is copied out and normed alone as the expected result.
    std::vector<float> row(x.begin() + 32 * r, x.begin() + 32 * r + 32), wr(w.begin() + 32 * (r % 2), w.begin() + 32 * (r % 2) + 32);
    ASSERT_TRUE(b.rms_norm(at(row), 32, at(wr), at(one), 32, 32, 1, 1e-6f));
    // 128 is a byte count, 32 floats of 4 bytes: the two paths must agree bit for bit, not just
    // closely.
    EXPECT_EQ(0, std::memcmp(one.data(), out.data() + 32 * r, 128)) << r;
  }
}

TEST(Reference, KvFormatsReadBack) {
  for (KvMode m : {KvMode::F16, KvMode::Q8, KvMode::Q4, KvMode::Q2, KvMode::Turbo4, KvMode::Turbo3, KvMode::Turbo2}) {
    auto x = randoms(128, 7);
    std::vector<std::uint8_t> row(kv_row_bytes(m, 128));
    kv_store_row(m, row.data(), x.data(), 128);
    std::vector<float> back(128);
    kv_load_row(m, row.data(), 128, back.data(), true);
    double err = 0, norm = 0;
    for (int i = 0; i < 128; ++i) {
      err += (back[i] - x[i]) * (back[i] - x[i]);
      norm += x[i] * x[i];
    }
    // The error is the length of the difference over the length of the input, so the bounds do not
    // depend on the scale of the random values. The loosest bound, 0.7, serves Q2 and the three
    // Turbo modes.
    const double rel = std::sqrt(err / norm);
    const double tol = m == KvMode::F16 ? 1e-3 : m == KvMode::Q8 ? 0.02 : m == KvMode::Q4 ? 0.2 : 0.7;
    EXPECT_LT(rel, tol) << static_cast<int>(m);
    std::vector<float> zeros(128, 0.0f);
    // `row` and `back` still hold the previous data, so reading zeros shows that the store
    // replaced what the load uses. A block without any magnitude must also not turn into NaN.
    kv_store_row(m, row.data(), zeros.data(), 128);
    kv_load_row(m, row.data(), 128, back.data(), true);
    for (float v : back) EXPECT_EQ(v, 0.0f) << static_cast<int>(m);
  }
  std::vector<float> g = randoms(128, 3), h = g;
  // The flag selects the direction: a pass with false followed by one with true must return the
  // input. The compare has a tolerance because both passes round.
  turbo_rotate(h.data(), 128, false);
  turbo_rotate(h.data(), 128, true);
  for (int i = 0; i < 128; ++i) EXPECT_NEAR(h[i], g[i], 1e-5);
  // A q4 block whose largest magnitude is negative stores nibble 1 for it.
  std::vector<float> blk(32, 0.1f);
  blk[5] = -1.0f;
  std::vector<std::uint8_t> q4(kv_row_bytes(KvMode::Q4, 32));
  kv_store_row(KvMode::Q4, q4.data(), blk.data(), 32);
  // Two values share a byte with the even index in the low half, so value 5 is the high nibble of
  // byte 2 (5 / 2 = 2, remainder 1).
  EXPECT_EQ(q4[2] >> 4, 1);
}

TEST(Reference, FusedNormRopeStoreEqualsItsThreeOps) {
  HostBackend b;
  const std::uint64_t n = 64, per = 2, rows = 4, n_rot = 32;
  auto x = randoms(rows * n, 11), w = randoms(n, 12), v = randoms(rows * n, 13);
  std::vector<std::int32_t> step = {5, 0};
  // Each cache has room for 16 positions of per * n = 128 values. The 4 rows are 2 positions,
  // stored from step 5 on, so positions 5 and 6 are filled. Comparing whole caches below also
  // catches a store that lands elsewhere.
  std::vector<std::uint16_t> kc(16 * per * n), vc(16 * per * n), kc2(16 * per * n), vc2(16 * per * n);
  std::vector<float> fused(rows * n), parts(rows * n);
  ASSERT_TRUE(b.rms_norm_rope_kv(at(x), n, at(w), at(fused), n, rows, 1e-6f, per, n_rot, at(step), 10000.0f, at(v),
                                 at(kc), at(vc)));
  ASSERT_TRUE(b.rms_norm(at(x), n, at(w), at(parts), n, n, rows, 1e-6f));
  // Rope works in place on the normed rows and must run before the store, because the cache takes
  // the rotated keys. The values in `v` are stored as they are.
  ASSERT_TRUE(b.rope(at(parts), n, rows, per, n_rot, at(step), 10000.0f));
  ASSERT_TRUE(b.kv_store(at(parts), at(v), at(kc2), at(vc2), per * n, rows / per, at(step), n));
  EXPECT_EQ(0, std::memcmp(fused.data(), parts.data(), fused.size() * 4));
  EXPECT_EQ(kc, kc2);
  EXPECT_EQ(vc, vc2);
}

TEST(Reference, PrefillRowsEqualDecodeRows) {
  HostBackend b;
  const std::uint64_t nh = 4, nkv = 2, hd = 64, T = 5;
  auto keys = randoms(T * nkv * hd, 21), vals = randoms(T * nkv * hd, 22), q = randoms(T * nh * hd, 23);
  std::vector<std::uint16_t> kc(T * nkv * hd), vc(T * nkv * hd);
  std::vector<std::int32_t> step0 = {0, 0};
  // All five positions are stored before either attention path runs, so both read the same cache.
  ASSERT_TRUE(b.kv_store(at(keys), at(vals), at(kc), at(vc), nkv * hd, T, at(step0), hd));
  std::vector<float> pre(T * nh * hd), dec(nh * hd);
  ASSERT_TRUE(b.attn_prefill(at(q), at(kc), at(vc), 0, at(pre), at(step0), T, nh, nkv, hd, 0.125f, 0, 0));
  // Decoding row t finds the later positions already in the cache and must ignore them. For t = 1,
  // positions 2 to 4 hold real keys, and a decode that looked past its step would differ from the
  // causal prefill row.
  for (std::uint64_t t = 0; t < T; ++t) {
    std::vector<std::int32_t> st = {static_cast<std::int32_t>(t), 0};
    std::vector<float> qt(q.begin() + t * nh * hd, q.begin() + (t + 1) * nh * hd);
    ASSERT_TRUE(b.attn_decode(at(qt), at(kc), at(vc), 0, at(dec), 0, at(st), nh, nkv, hd, 0.125f, 1));
    EXPECT_EQ(0, std::memcmp(dec.data(), pre.data() + t * nh * hd, dec.size() * 4)) << t;
  }
  // The addresses are all 0, so the head size has to be refused before anything is read through
  // them.
  EXPECT_EQ(b.attn_prefill(0, 0, 0, 0, 0, 0, 1, 1, 1, 96, 1, 0, 0).error().message(),
            "attention prefill: head_dim 96 unsupported (64, 128 or 256)");
}

TEST(Reference, DeltanetSequenceEqualsItsSteps) {
  HostBackend b;
  // `ych` is the width of one step in `y`: 2 * 1 * 32 + 2 * 16 = 96 floats.
  const int nk = 1, nv = 2, dk = 32, dv = 16, T = 3, ych = 2 * nk * dk + nv * dv;
  auto y = randoms(T * ych, 31, 0.3f), beta = randoms(T * nv, 32), g = randoms(T * nv, 33, 0.1f);
  std::vector<float> s1(nv * dv * dk, 0.0f), s2 = s1, o1(T * nv * dv), o2(T * nv * dv), snap((T - 1) * nv * dv * dk);
  ASSERT_TRUE(b.deltanet_seq(at(y), at(s1), at(beta), at(g), 0, 0, at(o1), nk, nv, true, dk, dv, 0.5f, T, ych, at(snap), 4));
  for (int t = 0; t < T; ++t) {
    // Device addresses count bytes, hence the factor 4 on each float offset. `s2` carries the
    // state from one call to the next, so the steps have to run in order.
    ASSERT_TRUE(b.deltanet_seq(at(y) + 4 * t * ych, at(s2), at(beta) + 4 * t * nv, at(g) + 4 * t * nv, 0, 0,
                               at(o2) + 4 * t * nv * dv, nk, nv, true, dk, dv, 0.5f, 1, ych, 0, 0));
    // Snapshots hold the state after each step but the last, here 2 of 3. The state after the last
    // step is `s1` itself, compared below.
    if (t < T - 1) {
      EXPECT_EQ(0, std::memcmp(s2.data(), snap.data() + t * s2.size(), s2.size() * 4)) << t;
    }
  }
  EXPECT_EQ(s1, s2);
  EXPECT_EQ(o1, o2);
  EXPECT_EQ(b.deltanet_seq(0, 0, 0, 0, 0, 0, 0, 1, 1, false, 256, 129, 1, 1, 1, 0, 0).error().message(),
            "deltanet: head dims 256/129 unsupported");
}

TEST(Reference, ConvStateWorkedExample) {
  HostBackend b;
  // kw 4, one channel: old state a, b, c; inputs d, e.
  std::vector<float> state = {1, 2, 3}, qkv = {4, 5}, w = {0.1f, 0.2f, 0.3f, 0.4f}, y(2), snap(3);
  // A kernel of 4 needs 3 earlier inputs as state. The weights run from the oldest input to the
  // newest: the first sum is 0.1 + 0.4 + 0.9 + 1.6 = 3, the second 0.2 + 0.6 + 1.2 + 2 = 4.
  ASSERT_TRUE(b.conv_state(at(qkv), at(state), at(w), at(y), 1, 4, 2, at(snap), 1));
  auto silu = [](float v) { return v / (1 + std::exp(-v)); };
  EXPECT_FLOAT_EQ(y[0], silu(0.1f * 1 + 0.2f * 2 + 0.3f * 3 + 0.4f * 4));
  EXPECT_FLOAT_EQ(y[1], silu(0.1f * 2 + 0.2f * 3 + 0.3f * 4 + 0.4f * 5));
  // The state ends as the last three inputs, ready for the next call, and the snapshot is the
  // state after the first input alone.
  EXPECT_EQ(state, (std::vector<float>{3, 4, 5}));
  EXPECT_EQ(snap, (std::vector<float>{2, 3, 4}));
}

// The drafter's convolution against a scalar evaluation: per channel the
// static taps of one half plus the channel group's dynamic taps of each
// row, causal within the call (row t sees rows t, t - 1, ... down to
// t - K + 1, never before row 0).
TEST(Reference, Dflash2ConvCausalWindow) {
  // `h` is the channel count, `gs` the channels in a group, `k` the taps, `t` the rows, and `part`
  // picks one of the two halves of the tap tables. `gs` must divide `h`.
  struct Case {
    int h, gs, k, t, part;
  };
  // The cases cover both halves, a single group (6 of 6), a group per channel (gs 1), a single
  // tap, and 4 taps over 2 rows, where the window is cut short on every row.
  for (const Case c : {Case{8, 4, 3, 4, 0}, Case{8, 2, 3, 4, 1}, Case{6, 6, 1, 3, 1}, Case{4, 1, 4, 2, 0}}) {
    SCOPED_TRACE(testing::Message() << "K " << c.k << " T " << c.t << " part " << c.part);
    HostBackend b;
    const int g = c.h / c.gs;
    auto x = randoms(static_cast<std::size_t>(c.t * c.h), 3), dyn = randoms(static_cast<std::size_t>(c.t * 2 * c.k * g), 4),
         base = randoms(static_cast<std::size_t>(2 * c.k * c.h), 5);
    // The fill of -7 makes an output the call never wrote stand out.
    std::vector<float> out(static_cast<std::size_t>(c.t * c.h), -7.0f);
    ASSERT_TRUE(b.dflash2_conv(at(x), at(dyn), at(base), at(out), c.h, c.gs, c.k, c.t, c.part));
    // The static table is laid out as half, tap, channel and the dynamic one as row, half, tap,
    // group. In the second case, tap 2 of channel 5 in row 1 reads base[(3 + 2) * 8 + 5] =
    // base[45] and dyn[((2 + 1) * 3 + 2) * 4 + 2] = dyn[46].
    auto tap = [&](int t, int off, int i) {
      return static_cast<double>(base[static_cast<std::size_t>((c.part * c.k + off) * c.h + i)]) +
             dyn[static_cast<std::size_t>(((t * 2 + c.part) * c.k + off) * g + i / c.gs)];
    };
    for (int t = 0; t < c.t; ++t)
      for (int i = 0; i < c.h; ++i) {
        double want = 0;
        for (int off = 0; off < c.k && off <= t; ++off) want += tap(t, off, i) * x[static_cast<std::size_t>((t - off) * c.h + i)];
        EXPECT_NEAR(out[static_cast<std::size_t>(t * c.h + i)], want, 1e-5) << "row " << t << " channel " << i;
      }
    // Row 0 is tap 0 alone; row 1 (K of 2 or more) taps 0 and 1 only.
    EXPECT_NEAR(out[0], tap(0, 0, 0) * x[0], 1e-6);
    if (c.k >= 2) {
      EXPECT_NEAR(out[static_cast<std::size_t>(c.h)],
                  tap(1, 0, 0) * x[static_cast<std::size_t>(c.h)] + tap(1, 1, 0) * x[0], 1e-5);
    }
  }
}

TEST(Reference, RouterTiesGoToTheLowerIndex) {
  HostBackend b;
  std::vector<float> p = {1, 3, 3, 0};
  std::vector<std::int32_t> ids(2);
  std::vector<float> wts(2);
  ASSERT_TRUE(b.router_topk(at(p), 4, 2, 0.0f, at(ids), at(wts), 1, false));
  EXPECT_EQ(ids, (std::vector<std::int32_t>{1, 2}));
  // The weights are shared among the chosen experts alone: these two add up to 1, so experts 0 and
  // 3 take no part.
  EXPECT_FLOAT_EQ(wts[0] + wts[1], 1.0f);
  EXPECT_EQ(b.router_topk(at(p), 600, 2, 0, at(ids), at(wts), 1, false).error().message(),
            "router_topk: 600 experts, top 2");
}

TEST(Reference, GemvIsDequantiseAndDot) {
  HostBackend b;
  auto vals = randoms(2 * 64, 41);
  DeviceMatrix m;
  m.buffer = b.alloc(vals.size() * 4).value();
  ASSERT_TRUE(b.upload(vals.data(), vals.size() * 4, m.buffer, 0));
  m.rows = 2;
  m.cols = 64;
  m.data = m.buffer.addr;
  m.scale = 0.5f;
  m.type = QuantType::F32;
  auto x = randoms(64, 42);
  std::vector<float> y(2), deq(128);
  ASSERT_TRUE(b.gemv(m, at(x), at(y)));
  ASSERT_TRUE(b.dequant(m, 2, at(deq)));
  for (int r = 0; r < 2; ++r) {
    double s = 0;
    for (int c = 0; c < 64; ++c) s += static_cast<double>(vals[r * 64 + c]) * x[c];
    // The expected sum is kept in double and becomes a float once, after scaling. The compare is
    // exact, so accumulating in float would show up as a difference.
    EXPECT_EQ(y[r], static_cast<float>(s * 0.5f));
    EXPECT_EQ(deq[r * 64 + 3], vals[r * 64 + 3] * 0.5f);
  }
}

TEST(Reference, OrderingModels) {
  HostBackend b;
  GpuBuffer buf = b.alloc(8).value();
  std::vector<float> one = {1, 2};
  // beside work waits for join_beside (or sync, or download).
  ASSERT_TRUE(b.beside([&] { return b.upload(one.data(), 8, buf, 0); }));
  EXPECT_EQ(HostBackend::bytes(buf)[0], 0);
  ASSERT_TRUE(b.join_beside());
  float f[2];
  std::memcpy(f, HostBackend::bytes(buf).data(), 8);
  EXPECT_EQ(f[1], 2.0f);
  // graph records its calls with their arguments and replays them.
  std::vector<float> x = {1}, yv = {1};
  int closure_runs = 0;
  auto work = [&]() -> Result<void> {
    ++closure_runs;
    return b.add(at(x), at(yv), 1);
  };
  ASSERT_TRUE(b.graph(1, work));
  ASSERT_TRUE(b.graph(1, work));
  EXPECT_EQ(closure_runs, 1);
  // Both calls add 1, so x goes 1, 2, 3, while the closure ran for the first alone. Side effects
  // inside a closure therefore do not repeat on replay.
  EXPECT_EQ(x[0], 3.0f);
  // The closure reports success but makes no back end call, and a graph with nothing recorded is
  // an error.
  EXPECT_EQ(b.graph(2, [] { return Result<void>{}; }).error().message(), "empty graph");
  b.lost = true;
  EXPECT_TRUE(b.sync().error().has_kind(ErrorKind::GpuLost));
}

TEST(Reference, MailboxWaitsAreBounded) {
  HostBackend b;
  b.mailbox_polls = 1000;
  std::vector<std::uint32_t> mb(64, 0);
  std::vector<std::uint32_t> step = {0, 7};
  std::vector<float> x(4), ye(4), w = {1.0f};
  std::vector<std::int32_t> slots = {-1};
  // Mailbox word 16 is 0 while step[1] is 7, so the wait uses up its 1000 polls and fails as a
  // lost GPU instead of hanging.
  auto r = b.moe_combine(at(x), at(ye), at(w), 1, 0, 0, at(mb), 32, at(step), at(slots), 4, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().has_kind(ErrorKind::GpuLost));
  // Word 16 now matches step[1], which ends the wait, and the answer is read from word 32 on.
  mb[16] = 7;
  const float cpu = 2.5f;
  std::memcpy(&mb[32], &cpu, 4);
  ASSERT_TRUE(b.moe_combine(at(x), at(ye), at(w), 1, 0, 0, at(mb), 32, at(step), at(slots), 4, 1));
  EXPECT_EQ(x[0], 2.5f);
  HostBackend vk(fixture::RefProfile::Vulkan);
  vk.mailbox_polls = 10;
  mb[16] = 0;
  // With this profile a wait that runs out is no error: the call succeeds and the miss is kept
  // aside for the caller to collect.
  ASSERT_TRUE(vk.moe_combine(at(x), at(ye), at(w), 1, 0, 0, at(mb), 32, at(step), at(slots), 4, 1));
  EXPECT_TRUE(vk.take_combine_miss());
  // Taking the miss clears it, so one miss is reported once.
  EXPECT_FALSE(vk.take_combine_miss());
}

TEST(Reference, VulkanProfileRefusals) {
  HostBackend vk(fixture::RefProfile::Vulkan);
  EXPECT_EQ(vk.ds_rope(0, 0, 0, 0, 1, 1, 1, 1, 0, 0, false, 1, 0).error().message(), "vulkan: ds_rope not implemented");
  EXPECT_EQ(vk.ink_slots(0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1).error().message(), "vulkan: no Inkling 2 expert pool kernels");
  EXPECT_EQ(vk.max_step_tokens(), 17u);
  EXPECT_EQ(vk.state_snap_stride(), 4u);
  EXPECT_TRUE(vk.has_gemv_rows());
  DeviceMatrix m;
  // 18 is one past the 17 tokens of a step, and the count is refused although the matrix is empty
  // and the addresses are 0.
  EXPECT_EQ(vk.gemv_rows_n(m, 0, 0, 0, 0, 0, 0, 18).error().message(), "gemv_rows_n: 18 inputs (1 to 17)");
}

}  // namespace
}  // namespace torvex
