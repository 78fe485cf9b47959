// The CUDA back end's launchers on the host execution: every launch passes
// its arguments with the widths of the kernel's parameters, and the tiled
// loop-controller kernels agree with the per-token ones and the reference.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <bit>
#include <limits>
#include <map>
#include <random>

#include "backend/parity.hpp"
#include "base/half.hpp"
#include "cuda/gpu_impl.hpp"
#include "host/host_gpu.hpp"
#include "host/runtime.hpp"
#include "support/host_backend.hpp"

namespace torvex::cuda::host {
namespace {

// Each test runs the CUDA back end on the host, where kernels are ordinary code and a device
// address is a host address. The tests open their own back end through `open_host`; those that
// must know which kernels ran hook an observer on the `Gpu` behind it, and clear the recorded list
// between the calls they compare. Results are judged in one of three ways: bit for bit between two
// paths that should do the same arithmetic, by relative error against `fixture::HostBackend`, or
// by exact message for arguments that must be refused. `Buffers` and `at` let a test fill and read
// device memory in place.
std::unique_ptr<Backend> open_host() {
  auto be = open_cuda_host();
  // The error is read only if the check fails, because gtest evaluates the streamed text only
  // then. The check is not fatal, so callers must test the returned pointer themselves.
  EXPECT_TRUE(be) << fmt::format("{:#}", be.error());
  return be ? std::move(*be) : nullptr;
}

// The cuda-host back end, the kernel of each launch recorded.
struct Recorded {
  // `be` is declared before `gpu`, so it is already open when the cast reads it. If opening
  // failed, the cast of null leaves `gpu` null, which is what tests assert on. The observer
  // captures `this`, so a `Recorded` must stay where it was built.
  Recorded() : be(open_host()), gpu(dynamic_cast<Gpu*>(be.get())) {
    if (!gpu) return;
    gpu->launch_observer = [this](const std::string& k, const std::vector<std::uint32_t>&) { kernels.push_back(k); };
  }
  std::unique_ptr<Backend> be;
  Gpu* gpu = nullptr;
  std::vector<std::string> kernels;
};

TEST(CudaHost, LaunchWidthsAreTheKernelParameters) {
  auto be = open_host();
  ASSERT_TRUE(be);
  auto* gpu = dynamic_cast<Gpu*>(be.get());
  ASSERT_TRUE(gpu);
  std::map<std::string, std::vector<std::uint32_t>> seen;
  gpu->launch_observer = [&](const std::string& kernel, const std::vector<std::uint32_t>& widths) {
    // `emplace` keeps the first widths seen for a kernel and leaves them alone on later launches,
    // so every later launch is compared with the first.
    auto [it, fresh] = seen.emplace(kernel, widths);
    EXPECT_EQ(it->second, widths) << kernel << " launched with two argument lists";
  };
  // The parity cases serve here only to make many launches; their verdicts are dropped and the
  // observer's map is what gets checked.
  fixture::HostBackend reference(parity::reference_profile(be->name()));
  (void)parity::run_parity(*be, reference, parity::parity_cases());
  std::size_t checked = 0;
  for (const HostEntry& e : host_kernels()) {
    auto it = seen.find(e.name);
    // A kernel that no parity case launched has nothing to compare and is passed over, without
    // counting as checked.
    if (it == seen.end()) continue;
    EXPECT_EQ(it->second, e.kernel.param_sizes) << e.name;
    ++checked;
  }
  // The opposite direction: a launch under a name that is not in the table would be skipped by the
  // loop above, so it is looked for here.
  for (const auto& [name, widths] : seen) {
    bool known = false;
    for (const HostEntry& e : host_kernels()) known = known || e.name == name;
    EXPECT_TRUE(known) << name << " launched but not in the kernel text";
  }
  // Without this the test would pass with no comparison made, for example if no launched name
  // matched the table.
  EXPECT_GT(checked, 0u);
}

// The shape of one controller run. `n` is the width of a token's vector, `nins` the number of
// stacked inputs in `cur`, `count` the number of controllers and `nt` the number of tokens; the
// output holds count * nt * n floats.
struct Controllers {
  std::int32_t n, rank, nins;
  std::uint64_t count, nt;
};

// Everything is drawn from one generator in a fixed order, so the same seed and shape give each
// back end the same inputs. Adding or moving a draw changes all the data after it, but alike for
// every caller.
std::vector<float> run_controllers(Backend& be, const Controllers& c, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  auto floats = [&](std::uint64_t k) {
    std::vector<float> v(k);
    for (float& x : v) x = dist(gen);
    return v;
  };
  auto halves = [&](std::uint64_t k) {
    std::vector<std::uint16_t> v(k);
    // The patterns run from 0x2c00 (0.0625) to 0x33ff (just under 0.25), and 0x8000 sets the sign.
    // Staying within these two exponents keeps zeros, subnormals, infinities and NaNs out of the
    // weights.
    for (auto& h : v) h = static_cast<std::uint16_t>(0x2c00 + (gen() % 0x0800) + (gen() % 2) * 0x8000);  // |w| < 0.125
    return v;
  };
  // The caller must keep the returned buffer in a variable, since the kernels are given only its
  // address.
  auto upload = [&](const auto& host) {
    auto b = be.alloc(host.size() * sizeof(host[0])).value();
    EXPECT_TRUE(be.upload(host.data(), host.size() * sizeof(host[0]), b, 0));
    return b;
  };
  const std::uint64_t n = static_cast<std::uint64_t>(c.n), rank = static_cast<std::uint64_t>(c.rank);
  auto down = upload(halves(c.count * rank * 2 * n));
  auto gain = upload(halves(c.count * rank * n));
  auto forget = upload(halves(c.count * rank * n));
  auto cur = upload(floats(static_cast<std::uint64_t>(c.nins) * c.nt * n));
  auto msg = upload(floats(c.count * c.nt * n));
  // Room for one float per token, controller and rank. It is passed to the call but never read
  // back; only `out` is compared.
  auto gate = be.alloc(c.nt * c.count * rank * 4).value();
  auto out = be.alloc(c.count * c.nt * n * 4).value();
  auto r = be.ink_ctrl_batch(down.addr, gain.addr, forget.addr, cur.addr, c.nins, msg.addr, gate.addr, out.addr, c.n,
                             c.rank, c.count, c.nt);
  EXPECT_TRUE(r) << fmt::format("{:#}", r.error());
  std::vector<float> result(c.count * c.nt * n);
  EXPECT_TRUE(be.download(out, 0, result.data(), result.size() * 4));
  return result;
}

// The root of the squared error over the squared size of `b`, so `b` must be the reference. For a
// = {1, 1} and b = {1, 2} it is sqrt(1 / 5), about 0.447. An all-zero `b` with an equal `a` gives
// 0 / 0, a NaN, which fails the callers' less-than checks. `b` must be at least as long as `a`.
double normalised_error(const std::vector<float>& a, const std::vector<float>& b) {
  double num = 0, den = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    num += (static_cast<double>(a[i]) - b[i]) * (static_cast<double>(a[i]) - b[i]);
    den += static_cast<double>(b[i]) * b[i];
  }
  return std::sqrt(num / den);
}

TEST(CudaHost, TiledControllersAgreeWithPerTokenAndReference) {
  Recorded rec;
  ASSERT_TRUE(rec.gpu);
  auto& be = rec.be;
  auto& kernels = rec.kernels;
  Gpu* gpu = rec.gpu;
  fixture::HostBackend reference;
  // 100 tokens: a full and a partial token tile; rank below the tile.
  for (const Controllers c : {Controllers{128, 8, 2, 2, 100}, Controllers{64, 5, 1, 3, 64}}) {
    // The switch picks the kernel pair for the next call. The recorded names are checked as well
    // as the numbers, since the results alone would not show that both paths really ran.
    gpu->switches.ctrl_tile = true;
    kernels.clear();
    const auto tiled = run_controllers(*be, c, 7);
    EXPECT_EQ(kernels, (std::vector<std::string>{"ink_ctrl_gate_b", "ink_ctrl_out_b"}));
    gpu->switches.ctrl_tile = false;
    kernels.clear();
    const auto per_token = run_controllers(*be, c, 7);
    EXPECT_EQ(kernels, (std::vector<std::string>{"ink_ctrl_gate", "ink_ctrl_out"}));
    // The reference has no observer attached to it, so this run adds nothing to `kernels`.
    const auto want = run_controllers(reference, c, 7);
    EXPECT_LT(normalised_error(tiled, want), 1e-5) << c.n << " " << c.nt;
    EXPECT_LT(normalised_error(per_token, want), 1e-5) << c.n << " " << c.nt;
  }
}

// Zero-filled buffers of the cuda-host back end (device address = host
// address), held as long as this.
struct Buffers {
  // Only a reference to the back end is kept, so the back end must outlive this object; the tests
  // declare it first.
  explicit Buffers(Backend& b) : be(b) {}
  Backend& be;
  std::vector<GpuBuffer> held;
  float* floats(std::uint64_t n) {
    // `n` counts floats, and other 4-byte types borrow the same buffers through a cast. The extra
    // 16 bytes mean that even n = 0 asks for a non-empty buffer.
    auto b = be.alloc(n * 4 + 16);
    EXPECT_TRUE(b);
    if (!b) return nullptr;
    held.push_back(std::move(*b));
    // The pointer goes to the device memory itself, not into `held`, so it stays good while the
    // vector grows. This works only where a device address can be used as a host pointer.
    auto* p = reinterpret_cast<float*>(static_cast<std::uintptr_t>(held.back().addr));
    std::fill_n(p, n, 0.0f);
    return p;
  }
};
DevAddr at(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// The batched delta-net and convolution steps through the device table
// (state addresses at words 2r + 1 and 2r) equal the per-row calls over the
// host list bit for bit, and leave a state no row names untouched.
TEST(CudaHost, BatchedRecurrentRowsFollowTheDeviceTable) {
  auto be = open_host();
  ASSERT_TRUE(be);
  // With these values ch = 2 * 2 * 64 + 4 * 16 = 320, the two sets of nk * dk values and the nv *
  // dv values of one row side by side.
  const std::int32_t nk = 2, nv = 4, dk = 64, dv = 16, ch = 2 * nk * dk + nv * dv, ych = ch, kw = 4, rows = 3;
  std::mt19937 gen(9);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  // |tanh| lies between 0 and 1, so each value stays between `lo` and `hi` whatever the normal
  // draw: `beta` within 0.05 to 0.95, and `g` below zero.
  auto fill = [&](float* p, std::uint64_t n, float lo, float hi) {
    for (std::uint64_t i = 0; i < n; ++i) p[i] = lo + (hi - lo) * std::fabs(std::tanh(dist(gen)));
  };
  Buffers buf(*be);
  float* y = buf.floats(rows * ych);
  float* beta = buf.floats(rows * nv);
  float* g = buf.floats(rows * nv);
  float* w = buf.floats(ch * kw);
  fill(y, rows * ych, -1.0f, 1.0f);
  fill(beta, rows * nv, 0.05f, 0.95f);
  fill(g, rows * nv, -2.0f, -0.01f);
  fill(w, ch * kw, -0.5f, 0.5f);
  // A delta-net state is 4 * 16 * 64 = 4096 floats. A convolution state is the kw - 1 = 3 earlier
  // inputs of 320 channels, 960 floats.
  const std::uint64_t state = nv * dv * dk, conv = (kw - 1) * ch;
  // The pointers go into `buf`, so a `Run` can be returned and compared for as long as `buf`
  // lives. `ds` and `cs` hold one state more than there are rows.
  struct Run {
    std::vector<float*> ds, cs;
    float *o, *yc;
  };
  auto run = [&](bool table) -> Run {
    Run r{{}, {}, buf.floats(rows * nv * dv), buf.floats(rows * ch)};
    // Both runs update their states in place, so each gets new buffers, filled from the same seed
    // to start from equal values.
    std::mt19937 seeded(5);
    std::normal_distribution<float> sd(0.0f, 0.3f);
    for (int i = 0; i < rows + 1; ++i) {
      r.ds.push_back(buf.floats(state));
      r.cs.push_back(buf.floats(conv));
      for (std::uint64_t e = 0; e < state; ++e) r.ds.back()[e] = sd(seeded);
      for (std::uint64_t e = 0; e < conv; ++e) r.cs.back()[e] = sd(seeded);
    }
    // Rows 0, 1, 2 name states 2, 0, 3; state 1 is no row's.
    const int pick[rows] = {2, 0, 3};
    // 4 * rows floats are 48 bytes, exactly the 2 * rows = 6 words of 8 bytes that the table
    // needs.
    auto* tab = reinterpret_cast<std::uint64_t*>(buf.floats(4 * rows));
    std::vector<DevAddr> dlist, clist;
    for (int i = 0; i < rows; ++i) {
      // Row 0 picks state 2, so words 0 and 1 hold the addresses of `cs[2]` and `ds[2]`. The host
      // lists name the same states in the same order, which the table form relies on to be
      // comparable.
      tab[2 * i] = at(r.cs[pick[i]]);
      tab[2 * i + 1] = at(r.ds[pick[i]]);
      clist.push_back(at(r.cs[pick[i]]));
      dlist.push_back(at(r.ds[pick[i]]));
    }
    // A null table address selects the per-row calls; the host lists are passed either way.
    const DevAddr t = table ? at(tab) : 0;
    auto c = be->conv_silu_multi(at(y), t, clist, at(w), at(r.yc), ch, kw, 1e-6f);
    EXPECT_TRUE(c) << fmt::format("{:#}", c.error());
    auto d = be->deltanet_seq_multi(at(y), t, dlist, at(beta), at(g), at(r.o), nk, nv, false, dk, dv, 0.125f, ych);
    EXPECT_TRUE(d) << fmt::format("{:#}", d.error());
    return r;
  };
  const Run batched = run(true), per_row = run(false);
  // Bits are compared because float equality would take 0 and -0 as equal and a NaN as unequal to
  // itself. A failed ASSERT leaves only this lambda, so the later comparisons still run.
  auto same = [](const float* a, const float* b, std::uint64_t n, const char* what) {
    for (std::uint64_t i = 0; i < n; ++i)
      ASSERT_EQ(std::bit_cast<std::uint32_t>(a[i]), std::bit_cast<std::uint32_t>(b[i])) << what << " " << i;
  };
  same(batched.o, per_row.o, rows * nv * dv, "delta-net output");
  same(batched.yc, per_row.yc, rows * ch, "convolution output");
  for (int i = 0; i < rows + 1; ++i) {
    same(batched.ds[i], per_row.ds[i], state, "delta-net state");
    same(batched.cs[i], per_row.cs[i], conv, "convolution state");
  }
  // State 1 is as it was made.
  std::mt19937 seeded(5);
  std::normal_distribution<float> sd(0.0f, 0.3f);
  // `run` draws state 0's 4096 delta-net values, then its 960 convolution values, then state 1. So
  // 5056 draws are skipped before the values of state 1 come. Both loops must share one
  // distribution object, which may keep a spare value between draws.
  std::vector<float> first(state + conv), second(state);
  for (float& f : first) f = sd(seeded);
  for (float& f : second) f = sd(seeded);
  same(batched.ds[1], second.data(), state, "untouched delta-net state");
}

// The routing order on the host execution: ties to the lower expert index,
// a NaN score (its bit pattern above every number's) before every number,
// weights renormalised over the chosen scores, and the refusals.
TEST(CudaHost, RoutingTiesAndNaNOrder) {
  auto be = open_host();
  ASSERT_TRUE(be);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> logits;
    std::uint64_t k;
    // Zero leaves the weights summing to one; any other value here scales them, so 2.5 turns 0.5
    // into 1.25 in the second case.
    float extra;
    bool sigmoid;
    std::vector<std::int32_t> ids;
    std::vector<float> wts;  // NaN: a NaN weight
  };
  // The sigmoid works on each logit alone, so in the fourth case only experts 1 and 3 score NaN
  // and 2 comes third; their sum then makes all weights NaN. The softmax of the last case divides
  // by a sum holding a NaN, so every score is NaN and the tie goes to experts 0 and 1.
  const Case cases[] = {
      {{1, 3, 3, 0}, 2, 0.0f, false, {1, 2}, {0.5f, 0.5f}},
      {{1, 3, 3, 0}, 2, 2.5f, false, {1, 2}, {1.25f, 1.25f}},
      {{0, 0}, 1, 0.0f, true, {0}, {1.0f}},
      {{0.5f, nan, 2.0f, nan}, 3, 0.0f, true, {1, 3, 2}, {nan, nan, nan}},
      {{0.5f, nan, 2.0f}, 2, 0.0f, false, {0, 1}, {nan, nan}},
  };
  Buffers buf(*be);
  for (const Case& c : cases) {
    float* p = buf.floats(c.logits.size());
    std::copy(c.logits.begin(), c.logits.end(), p);
    auto* ids = reinterpret_cast<std::int32_t*>(buf.floats(c.k));
    float* wts = buf.floats(c.k);
    auto r = be->router_topk(at(p), c.logits.size(), c.k, c.extra, at(ids), at(wts), 1, c.sigmoid);
    ASSERT_TRUE(r) << fmt::format("{:#}", r.error());
    for (std::uint64_t j = 0; j < c.k; ++j) {
      EXPECT_EQ(ids[j], c.ids[j]) << "choice " << j << " of " << c.logits.size();
      if (std::isnan(c.wts[j]))
        EXPECT_TRUE(std::isnan(wts[j])) << j;
      else
        EXPECT_FLOAT_EQ(wts[j], c.wts[j]) << j;
    }
  }
  // Too many experts, too large a top count, a top above the number of experts, and a top of zero.
  // The addresses are null, so the refusal has to come before any of them is used.
  for (const auto& [n, k] : {std::pair<std::uint64_t, std::uint64_t>{513, 2}, {64, 33}, {4, 5}, {4, 0}}) {
    EXPECT_EQ(be->router_topk(0, n, k, 0.0f, 0, 0, 1, false).error().message(),
              fmt::format("router_topk: {} experts, top {}", n, k));
    EXPECT_EQ(be->moe_route(0, n, k, 0.0f, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 1, 0, false).error().message(),
              fmt::format("moe_route: {} experts, top {}", n, k));
  }
}

// The indexer's two kernels give the same scores bit for bit: four queries
// through the per-query kernel, and the same four as the last of five
// through the tiled one (keys up to each query's position).
TEST(CudaHost, IndexerScoreKernelsAreBitEqual) {
  Recorded rec;
  ASSERT_TRUE(rec.gpu);
  auto& be = rec.be;
  auto& kernels = rec.kernels;
  const std::uint64_t nh = 64, nk = 150, dim = 128;
  std::mt19937 gen(13);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  Buffers buf(*be);
  float* q = buf.floats(5 * nh * dim);
  float* w = buf.floats(5 * nh);
  float* k = buf.floats(nk * dim);
  for (std::uint64_t i = 0; i < 5 * nh * dim; ++i) q[i] = dist(gen);
  for (std::uint64_t i = 0; i < 5 * nh; ++i) w[i] = dist(gen);
  for (std::uint64_t i = 0; i < nk * dim; ++i) k[i] = dist(gen);
  float* dec = buf.floats(4 * nk);
  float* tiled = buf.floats(5 * nk);
  // The pointers skip the first query and its head weights, so queries 0 to 3 here are queries 1
  // to 4 of the next call. Four queries take the per-query kernel and five the tiled one.
  ASSERT_TRUE(be->idx_score(at(q + nh * dim), at(w + nh), at(k), at(dec), 4, nk, nh, dim));
  ASSERT_TRUE(be->idx_score(at(q), at(w), at(k), at(tiled), 5, nk, nh, dim));
  EXPECT_EQ(kernels, (std::vector<std::string>{"idx_score_dec", "idx_score"}));
  // Query t of the four may see keys 0 to nk - 4 + t: up to 146 for the first and 149 for the
  // last. As query t + 1 of five its bound is nk - 5 + t + 1, the same key. Scores past the bound
  // are not compared.
  for (std::uint64_t t = 0; t < 4; ++t)
    for (std::uint64_t j = 0; j <= nk - 4 + t; ++j)
      ASSERT_EQ(std::bit_cast<std::uint32_t>(dec[t * nk + j]), std::bit_cast<std::uint32_t>(tiled[(t + 1) * nk + j]))
          << "query " << t << " key " << j;
  EXPECT_EQ(be->idx_score(0, 0, 0, 0, 1, 1, 8, 64).error().message(), "idx_score: head dim 64 not supported");
  // A key-list attention whose tiles pass the device's shared memory is
  // refused by name.
  EXPECT_EQ(be->attn_sel(0, 0, 0, 0, 0, 0, 1, 32, 1, 256, 1, 1.0f).error().message(),
            "attn_sel: nh=32 nkv=1 hd=256 needs 102528 bytes of shared memory, the device gives 101376");
  // Still the two launches from above, so neither refusal reached a kernel.
  EXPECT_EQ(kernels.size(), 2u);
}

// Latent attention over key splits merged by mla_combine (one query's
// later splits empty), on both kernels, against the host reference.
TEST(CudaHost, LatentAttentionSplitsMatchTheReference) {
  Recorded rec;
  ASSERT_TRUE(rec.gpu);
  auto& be = rec.be;
  auto& kernels = rec.kernels;
  fixture::HostBackend reference;
  struct Shape {
    std::uint64_t t, nh, hd, vd;
    float qsc;
    std::vector<std::string> want;
  };
  // One query with 4 heads goes to `mla_attn`, two queries with 32 heads to `mla_attn_tc`; `want`
  // pins that choice along with the merge that follows.
  for (const Shape& sh : {Shape{1, 4, 64, 64, 1.0f, {"mla_attn", "mla_combine"}},
                          Shape{2, 32, 96, 64, 0.5f, {"mla_attn_tc", "mla_combine"}}}) {
    const std::uint64_t ctx = 300;
    auto run = [&](Backend& b) {
      std::mt19937 gen(21);
      std::normal_distribution<float> dist(0.0f, 1.0f);
      std::vector<float> q(sh.t * sh.nh * sh.hd), out(sh.t * sh.nh * sh.vd, 0.0f);
      // The key cache has no head dimension: all heads read the same ctx rows of `hd` half floats.
      std::vector<std::uint16_t> kc(ctx * sh.hd);
      for (float& f : q) f = 0.2f * dist(gen);
      for (auto& h : kc) h = f32_to_f16(dist(gen));
      // Keys per query. Query 1 has only 40 of the 300, which is what leaves its later splits
      // empty. Both counts are uploaded even for the shape with a single query.
      const std::vector<std::int32_t> cnt = {300, 40};
      auto qb = b.alloc(q.size() * 4), kb = b.alloc(kc.size() * 2), cb = b.alloc(8), ob = b.alloc(out.size() * 4);
      EXPECT_TRUE(qb && kb && cb && ob);
      EXPECT_TRUE(b.upload(q.data(), q.size() * 4, *qb, 0));
      EXPECT_TRUE(b.upload(kc.data(), kc.size() * 2, *kb, 0));
      EXPECT_TRUE(b.upload(cnt.data(), 8, *cb, 0));
      auto r = b.mla_attn(qb->addr, kb->addr, 0, cb->addr, ob->addr, sh.t, sh.nh, sh.hd, sh.vd, 0, ctx, 0, 0, sh.qsc);
      EXPECT_TRUE(r) << fmt::format("{:#}", r.error());
      EXPECT_TRUE(b.sync());
      EXPECT_TRUE(b.download(*ob, 0, out.data(), out.size() * 4));
      return out;
    };
    kernels.clear();
    const auto got = run(*be), want = run(reference);
    EXPECT_EQ(kernels, sh.want);
    EXPECT_LT(normalised_error(got, want), 2e-3) << sh.nh;
  }
}

// The Inkling 2 convolution over a chunk equals its tokens one at a time,
// outputs and final history bit for bit (with per-token taps, a chunk longer
// than the history), and the chunk form refuses before launching.
TEST(CudaHost, InklingConvolutionChunkEqualsTokenSteps) {
  Recorded rec;
  ASSERT_TRUE(rec.gpu);
  auto& be = rec.be;
  // This gives n / per = 3 groups with 4 taps each, 12 tap floats per token, and a history of nc -
  // 1 = 3 tokens. Five tokens therefore replace the whole history.
  const std::int32_t n = 48, nc = 4, per = 16, nt = 5;
  std::mt19937 gen(17);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  Buffers buf(*be);
  auto random = [&](std::int32_t count) {
    float* p = buf.floats(count);
    for (std::int32_t i = 0; i < count; ++i) p[i] = dist(gen);
    return p;
  };
  float* cur = random(nt * n);
  float* w = random(n * nc);
  float* taps = random(nt * (n / per) * nc);
  float* hist_a = random((nc - 1) * n);
  float* hist_b = buf.floats((nc - 1) * n);
  // The copy must be taken before the first call, because both forms update the history they are
  // given in place.
  std::copy_n(hist_a, (nc - 1) * n, hist_b);
  float* chunk = buf.floats(nt * n);
  float* steps = buf.floats(nt * n);
  ASSERT_TRUE(be->ink_conv_batch(at(cur), at(w), at(taps), at(hist_a), at(chunk), n, nc, per, nt));
  // `hist_b` carries each token's input to the next call, so the tokens must go in order.
  for (std::int32_t t = 0; t < nt; ++t)
    ASSERT_TRUE(be->ink_conv(at(cur + t * n), at(w), at(taps + t * (n / per) * nc), at(hist_b), at(steps + t * n), n,
                             nc, per));
  for (std::int32_t i = 0; i < nt * n; ++i)
    ASSERT_EQ(std::bit_cast<std::uint32_t>(chunk[i]), std::bit_cast<std::uint32_t>(steps[i])) << "output " << i;
  for (std::int32_t i = 0; i < (nc - 1) * n; ++i)
    ASSERT_EQ(std::bit_cast<std::uint32_t>(hist_a[i]), std::bit_cast<std::uint32_t>(hist_b[i])) << "history " << i;
  rec.kernels.clear();
  // `cur` is passed as both input and output to provoke the refusal.
  EXPECT_EQ(be->ink_conv_batch(at(cur), at(w), 0, at(hist_a), at(cur), n, nc, per, nt).error().message(),
            "ink_conv_batch: out must not alias cur");
  EXPECT_EQ(be->ink_conv_batch(at(cur), at(w), 0, at(hist_a), at(chunk), n, 9, per, nt).error().message(),
            "ink_conv_batch: n_conv=9 > 8");
  EXPECT_EQ(be->ink_conv(at(cur), at(w), 0, at(hist_a), at(chunk), n, 9, per).error().message(),
            "ink_conv: n_conv=9 > 8");
  EXPECT_EQ(be->ink_conv(at(cur), at(w), 0, at(hist_a), at(chunk), n, 0, per).error().message(),
            "ink_conv: n_conv=0 < 1");
  EXPECT_TRUE(rec.kernels.empty());
}

TEST(CudaHost, ChecksBeforeAnyLaunch) {
  auto be = open_host();
  ASSERT_TRUE(be);
  auto* gpu = dynamic_cast<Gpu*>(be.get());
  int launches = 0;
  gpu->launch_observer = [&](const std::string&, const std::vector<std::uint32_t>&) { ++launches; };
  EXPECT_EQ(be->swiglu_q(0, 0, 100, 1, 0).error().message(), "swiglu_q: n (100) must be a multiple of 32");
  // The message counts 5 streams for 0x100 | 5 = 0x105, so the bit 0x100 is not part of the count
  // and must be masked off before the limit is tested.
  EXPECT_EQ(be->hc_mix(0, 0, 0, 64, 0x100 | 5, 1).error().message(), "hc_mix: 5 mHC streams, at most 4");
  EXPECT_EQ(be->hc_write(0, 0, 0, 64, 0x100 | 8, 1, false).error().message(), "hc_write: 8 mHC streams, at most 4");
  EXPECT_EQ(be->ink_mix_batch(0, 5, 0, 0, 1, 0, 64, 1).error().message(), "ink_mix_batch: 5 saved states, 0 to 4");
  EXPECT_EQ(be->ink_ctrl_batch(0, 0, 0, 0, 0, 0, 0, 0, 64, 4, 1, 1).error().message(),
            "ink_ctrl_batch: 0 controller inputs, at least 1");
  EXPECT_EQ(be->argmax(0, 10, 129, 0).error().message(), "argmax_rows: 129 rows");
  EXPECT_EQ(be->hadamard(0, 0, 0, 0, 0, 8, 1, 1).error().message(), "zodiv.hadamard.block_size 1: 2 to 4096 on the GPU");
  for (const auto& [dk, dv] : {std::pair{48, 32}, {16, 32}, {512, 32}, {32, 24}, {256, 129}})
    EXPECT_EQ(be->deltanet_seq(0, 0, 0, 0, 0, 0, 0, 1, 1, false, dk, dv, 1.0f, 1, 512, 0, 0).error().message(),
              fmt::format("deltanet: head dims {}/{} unsupported", dk, dv));
  // The table and row addresses are non-null placeholders; the head dims are refused before either
  // is followed.
  const DevAddr rows[1] = {8};
  EXPECT_EQ(be->deltanet_seq_multi(0, 8, rows, 0, 0, 0, 1, 1, true, 64, 4, 1.0f, 512).error().message(),
            "deltanet: head dims 64/4 unsupported");
  // This has to stand before the empty `add`, which gets as far as the driver.
  EXPECT_EQ(launches, 0);
  // An empty grid reaches the driver, which refuses it under the kernel's name.
  auto empty = be->add(0, 0, 0);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "launch add");
}

// The rotary tables: one frequency table per (base, n_rot), made once, and
// queued while the main stream captures; the step's (sine, cosine) table in
// double precision within its size limit, outside parallel only. Device
// memory is host memory here, so the tables are read in place.
TEST(CudaHost, RotaryTables) {
  auto be = open_host();
  ASSERT_TRUE(be);
  auto* gpu = dynamic_cast<Gpu*>(be.get());
  ASSERT_TRUE(gpu);
  std::vector<std::pair<std::string, LaunchDims>> launches;
  // This observer also gives the grid, from which the tests below read how many thread groups a
  // table took.
  gpu->shape_observer = [&](const std::string& kernel, LaunchDims grid, std::uint32_t) {
    launches.emplace_back(kernel, grid);
  };
  // Hides the file's `at` and goes the other way, from a device address to a pointer.
  auto at = [](DevAddr a) { return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(a)); };

  auto fr = cuda_rope_freq(*gpu, 10000.0f, 128);
  // The outer level tells whether the call failed, the inner one whether there is a table to use
  // now; `**fr` is its address.
  ASSERT_TRUE(fr && *fr);
  const auto* f = static_cast<const double*>(at(**fr));
  // Entry i is base^(-2i / n_rot): 1 for i = 0 and 10000^-0.5 = 0.01 for i = 32. The comparison is
  // exact, so the table must hold full doubles.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(f[i], std::pow(10000.0, (-2.0 * i) / 128)) << i;
  EXPECT_EQ(*cuda_rope_freq(*gpu, 10000.0f, 128), *fr);  // kept
  EXPECT_NE(**cuda_rope_freq(*gpu, 1000000.0f, 128), **fr);
  auto one = cuda_rope_freq(*gpu, 10000.0f, 1);  // a table of one double, nothing written
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(*static_cast<const double*>(at(**one)), 0.0);
  // One launch for each of the three distinct (base, n_rot) pairs; the repeated request added
  // none.
  EXPECT_EQ(launches.size(), 3u);

  // With a cache table each token takes its own even word, giving positions 7, 40 and 3. Without
  // one, positions count up from the first word: 7, 8 and 9.
  const std::int32_t step[6] = {7, 0, 40, 0, 3, 0};
  const DevAddr sa = reinterpret_cast<std::uintptr_t>(step);
  for (const DevAddr kvt : {DevAddr{0}, sa}) {  // any address stands for a cache table
    launches.clear();
    auto cs = cuda_rope_cs(*gpu, sa, kvt, 3, 128, **fr);
    ASSERT_TRUE(cs && *cs);
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].second.x, 1u);  // 192 pairs
    const auto* t = static_cast<const float*>(at(**cs));
    for (int tok = 0; tok < 3; ++tok)
      for (int i = 0; i < 64; ++i) {
        const double pos = kvt ? step[2 * tok] : step[0] + tok;
        // Each token has 64 pairs, the sine first, so token 1 starts at float 128. The product and
        // the function are taken in double and rounded to float once, which makes exact equality
        // possible.
        EXPECT_EQ(t[2 * (64 * tok + i)], static_cast<float>(std::sin(pos * f[i])));
        EXPECT_EQ(t[2 * (64 * tok + i) + 1], static_cast<float>(std::cos(pos * f[i])));
      }
  }
  // A 512-wide rotation reads a table of 256 frequencies.
  auto fr512 = cuda_rope_freq(*gpu, 10000.0f, 512);
  ASSERT_TRUE(fr512 && *fr512);
  launches.clear();
  // These requests are not errors: the call succeeds and hands back no table. Here 513 * 256 pairs
  // pass the limit, then come zero tokens and a null frequency table.
  EXPECT_FALSE(*cuda_rope_cs(*gpu, sa, 0, 513, 512, **fr512));  // 131328 pairs
  EXPECT_FALSE(*cuda_rope_cs(*gpu, sa, 0, 0, 128, **fr));
  EXPECT_FALSE(*cuda_rope_cs(*gpu, sa, 0, 3, 128, 0));
  gpu->stream_mode = 0;  // inside parallel
  EXPECT_FALSE(*cuda_rope_cs(*gpu, sa, 0, 3, 128, **fr));
  // Put back before the next request, which would otherwise get no table either.
  gpu->stream_mode = -1;
  EXPECT_TRUE(launches.empty());
  // 512 * 256 = 131072 pairs are still accepted. They take 512 groups, so 256 pairs each, which is
  // also why the 192 pairs above fitted in one.
  ASSERT_TRUE(*cuda_rope_cs(*gpu, sa, 0, 512, 512, **fr512));
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].second.x, 512u);

  // During a capture the pair is queued (twice when asked twice) and the
  // table made once the capture ends.
  launches.clear();
  std::vector<float> scratch(256, 0.0f);
  const DevAddr buf = reinterpret_cast<std::uintptr_t>(scratch.data());
  auto captured = gpu->graph(0x5e11, [&]() -> Result<void> {
    EXPECT_FALSE(*cuda_rope_freq(*gpu, 500000.0f, 64));
    EXPECT_FALSE(*cuda_rope_freq(*gpu, 500000.0f, 64));
    EXPECT_EQ(gpu->rope_pending.size(), 2u);
    // Gives the capture a launch of its own. An n_rot of 8 means 4 doubles, 32 bytes, well inside
    // the 1024 bytes of `scratch`.
    return gpu->launch("rope_freq", {1, 1, 1}, {32, 1, 1}, 0, buf, 2.0f, std::int32_t{8});
  });
  ASSERT_TRUE(captured) << fmt::format("{:#}", captured.error());
  EXPECT_TRUE(gpu->rope_pending.empty());
  // Counted after the capture has ended and its queue is empty, so an unchanged count below shows
  // that the table was already there.
  const std::size_t made = launches.size();
  auto later = cuda_rope_freq(*gpu, 500000.0f, 64);
  ASSERT_TRUE(later && *later);
  EXPECT_EQ(launches.size(), made);  // made after the capture, not now
}

}  // namespace
}  // namespace torvex::cuda::host
