// The key/value cache rows of the kernel text, every mode pair, on the host
// execution: the stores byte for byte against the host cache quantiser,
// the loads against its decoder, the turbo rotation against its transform,
// and the head widths the store refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "backend/kv_format.hpp"
#include "cuda/gpu_impl.hpp"
#include "host/host_gpu.hpp"
#include "host/prelude.hpp"

// The text's entry points are static here and unused by this file.
#pragma GCC diagnostic ignored "-Wunused-function"

namespace torvex::cuda::host::kernels {
#include "../../src/gpu_kernels/kernels/00_frame.cu"
#include "../../src/gpu_kernels/kernels/01_asm.cu"
#include "../../src/gpu_kernels/kernels/02_common.cu"
#include "../../src/gpu_kernels/kernels/03_quant.cu"
#include "../../src/gpu_kernels/kernels/35_rope.cu"
#include "../../src/gpu_kernels/kernels/40_kv.cu"
#include "../../src/gpu_kernels/kernels/41_attn_decode.cu"
#include "../../src/gpu_kernels/kernels/42_rope_store.cu"
#include "../../src/gpu_kernels/kernels/43_attn_prefill.cu"

// The kernel bodies for one mode pair each (the build's kernels are fixed
// to the pair of its defines).
template <int KM, int VM, int KB, int VB>
void store_rows(const float* k, const float* v, u16* kc, u16* vc, int n, int total, const int* step, int hd) {
  kv_store_rows<KM, VM, KB, VB>(k, v, kc, vc, n, total, step, hd);
}
template <int KM, int VM, int KB, int VB>
void store_groups(const float* k, const float* v, u16* kc, u16* vc, int n, int total, const int* step, int hd) {
  (void)total;
  kv_store_groups<KM, VM, KB, VB>(k, v, kc, vc, n, step, hd);
}
void rotate(float* g, int inverse) { tq_wht4(g, inverse != 0); }

constexpr int bits_of(int mode) { return mode == 5 ? 3 : mode == 6 ? 2 : 4; }

// Decode attention over caches of a mode pair: one query head a block,
// segment blockIdx.y; then the merge of the value mode.
template <int KM, int VM, int HD>
void decode_modes(const float* q, const u16* kc, const u16* vc, float* part, const int* step, int nh, int nkv,
                  float scale, int pz) {
  DYNAMIC_SHARED(float, smem);
  const int x = blockIdx.x;
  decode_head<KM, VM, bits_of(KM), bits_of(VM), HD>(q, kc, vc, part, step, nh, nkv, scale, pz, x / nh, x % nh,
                                                     blockIdx.y, gridDim.y, nullptr, 0, 0, nullptr, smem);
}
// The fused norm, rotation and store into caches of a mode pair.
template <int KM, int VM>
void norm_rope_modes(const float* x, int x_stride, const float* w, float* out, int n, float eps, int per, int n_rot,
                     const int* step, float base, const float* v, u16* kc, u16* vc, int qrows, const float* qx,
                     int q_stride, const float* qw, float* qo, int qper, const double* fr, const u64* kvt,
                     const float* cs) {
  norm_rope_heads<KM, VM, bits_of(KM), bits_of(VM)>(x, x_stride, w, out, n, eps, per, n_rot, step, base, v, kc, vc,
                                                     qrows, qx, q_stride, qw, qo, qper, fr, kvt, cs);
}
// Prompt attention over caches of a mode pair: the flash path of a tier
// with key tiles of BK, or the reference path (REF).
template <int KM, int VM, int HD, int BK, int TIER, bool REF>
void prefill_modes(const float* q, const u16* kc, const u16* vc, const float* qg, float* out, const int* step, int T,
                   int nh, int nkv, float scale, const u32* qm, int mw, const float* sink, int win) {
  if (REF)
    attn_prefill_ref<KM, VM, bits_of(KM), bits_of(VM), HD>(q, kc, vc, qg, out, step, T, nh, nkv, scale, qm, mw, sink,
                                                            win);
  else
    attn_prefill_tier<KM, VM, bits_of(KM), bits_of(VM), HD, BK, TIER>(q, kc, vc, qg, out, step, T, nh, nkv, scale, qm,
                                                                       mw, sink, win);
}
template <int VM>
void merge_modes(const float* part, float* out, int hd, int ns, const int* step, const float* sink) {
  merge_heads<VM>(part, nullptr, out, hd, ns, step, ns, 0, nullptr, sink);
}

}  // namespace torvex::cuda::host::kernels

namespace torvex::cuda::host {
namespace {

using kernels::bits_of;

struct Stored {
  std::vector<std::uint8_t> kc, vc;
};

// Stores ntok tokens of nkv heads of hd values at position `pos` through the
// kernel body of the pair, with the launch shape kv_store uses.
template <int KM, int VM>
Stored store(const std::vector<float>& k, const std::vector<float>& v, int hd, int ntok, int pos) {
  const int n = static_cast<int>(k.size()) / ntok, total = n * ntok;
  const KvMode km = static_cast<KvMode>(KM), vm = static_cast<KvMode>(VM);
  const std::uint64_t rows = static_cast<std::uint64_t>(pos + ntok) * (n / hd);
  Stored s{std::vector<std::uint8_t>(rows * kv_row_bytes(km, hd) + 16, 0),
           std::vector<std::uint8_t>(rows * kv_row_bytes(vm, hd) + 16, 0)};
  const float* kp = k.data();
  const float* vp = v.data();
  auto* kc = reinterpret_cast<kernels::u16*>(s.kc.data());
  auto* vc = reinterpret_cast<kernels::u16*>(s.vc.data());
  const int step[2] = {pos, 0};
  const int* sp = step;
  void* args[] = {&kp, &vp, &kc, &vc, const_cast<int*>(&n), const_cast<int*>(&total), &sp, &hd};
  constexpr bool turbo = KM >= 4 || VM >= 4;
  const HostKernel kernel = turbo ? entry(&kernels::store_groups<KM, VM, bits_of(KM), bits_of(VM)>)
                                  : entry(&kernels::store_rows<KM, VM, bits_of(KM), bits_of(VM)>);
  const Dim3 grid{static_cast<unsigned>(turbo ? total / 128 : (total + 255) / 256)};
  const Dim3 block{turbo ? 128u : 256u};
  auto r = run_grid(turbo ? "kv_store_turbo" : "kv_store", kernel, grid, block, 0, args);
  EXPECT_TRUE(r) << fmt::format("{:#}", r.error());
  return s;
}

// Keys and values with the blocks that matter: random heads, a zero head,
// a constant head exact in f16, and a head whose largest magnitude is
// negative.
std::vector<float> heads(int hd, int count, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> x(static_cast<std::size_t>(hd) * count);
  for (float& f : x) f = dist(gen);
  if (count > 1) std::fill_n(x.begin() + hd, hd, 0.0f);
  if (count > 2) std::fill_n(x.begin() + 2 * hd, hd, 0.375f);
  if (count > 3) x[3 * hd + 5] = -9.0f;
  return x;
}

template <int KM, int VM>
void check_pair(int hd, int nkv, int ntok, int pos) {
  SCOPED_TRACE(fmt::format("key mode {}, value mode {}, hd {}", KM, VM, hd));
  const auto k = heads(hd, nkv * ntok, 7 + KM), v = heads(hd, nkv * ntok, 11 + VM);
  const Stored s = store<KM, VM>(k, v, hd, ntok, pos);
  for (int half = 0; half < 2; ++half) {
    const KvMode mode = static_cast<KvMode>(half == 0 ? KM : VM);
    const auto& got = half == 0 ? s.kc : s.vc;
    const auto& x = half == 0 ? k : v;
    const std::uint64_t rb = kv_row_bytes(mode, hd), skip = static_cast<std::uint64_t>(pos) * nkv * rb;
    std::vector<std::uint8_t> want(got.size(), 0);
    for (int r = 0; r < nkv * ntok; ++r) kv_store_row(mode, want.data() + skip + r * rb, x.data() + r * hd, hd);
    for (std::size_t b = 0; b < got.size(); ++b)
      ASSERT_EQ(got[b], want[b]) << (half == 0 ? "key" : "value") << " cache byte " << b << " (row "
                                 << b / rb << ")";
    // The loads decode what the host decoder decodes, bit for bit.
    for (int r = 0; r < nkv * ntok; ++r) {
      const std::uint64_t row = static_cast<std::uint64_t>(pos) * nkv + r;
      for (int d = 0; d < hd; ++d) {
        const auto* c = reinterpret_cast<const kernels::u16*>(got.data());
        const float dev = half == 0 ? kernels::ldkv1_at<KM, bits_of(KM)>(c, row, d, hd)
                                    : kernels::ldkv1_at<VM, bits_of(VM)>(c, row, d, hd);
        ASSERT_EQ(std::bit_cast<std::uint32_t>(dev),
                  std::bit_cast<std::uint32_t>(kv_load(mode, got.data() + row * rb, hd, d)))
            << "row " << row << " value " << d;
      }
    }
  }
}

TEST(CudaHostKv, StoresEveryModeAsTheHostQuantiser) {
  check_pair<0, 0>(96, 2, 3, 2);
  check_pair<1, 1>(64, 2, 2, 1);
  check_pair<2, 3>(128, 2, 2, 3);
  check_pair<3, 2>(32, 4, 1, 0);
  check_pair<1, 0>(32, 4, 1, 5);
}

TEST(CudaHostKv, StoresTurboModesAsTheHostQuantiser) {
  check_pair<4, 1>(128, 2, 2, 1);
  check_pair<5, 6>(256, 1, 4, 2);
  check_pair<6, 4>(128, 4, 1, 0);
  check_pair<0, 5>(128, 2, 2, 3);
  check_pair<2, 6>(512, 1, 2, 1);
}

// The fused norm, rotation and store of ntok tokens of `per` key heads of n
// values at position pos, with the launch shape of rms_norm_rope_kv: the
// cache rows are the host quantiser's rows of the kernel's own rotated keys
// and of the values, byte for byte, and nothing else is written.
template <int KM, int VM>
void check_norm_rope(int n, int n_rot, int per, int ntok, int pos) {
  SCOPED_TRACE(fmt::format("key mode {}, value mode {}, n {}, n_rot {}", KM, VM, n, n_rot));
  const KvMode km = static_cast<KvMode>(KM), vm = static_cast<KvMode>(VM);
  const int rows = per * ntok;
  const auto x = heads(n, rows, 31), v = heads(n, rows, 32);
  std::vector<float> w(n), out(static_cast<std::size_t>(rows) * n, 0.0f);
  for (int i = 0; i < n; ++i) w[i] = 0.5f + 0.01f * static_cast<float>(i % 17);
  const std::uint64_t total_rows = static_cast<std::uint64_t>(pos + ntok) * per;
  std::vector<std::uint8_t> kc(total_rows * kv_row_bytes(km, n), 0), vc(total_rows * kv_row_bytes(vm, n), 0);
  const int step[2] = {pos, 0};
  const float* xp = x.data();
  const float* wp = w.data();
  const float* vp = v.data();
  float* op = out.data();
  auto* kp = reinterpret_cast<kernels::u16*>(kc.data());
  auto* vcp = reinterpret_cast<kernels::u16*>(vc.data());
  const int* sp = step;
  const float* none_f = nullptr;
  float* none_o = nullptr;
  const double* none_d = nullptr;
  const kernels::u64* none_t = nullptr;
  int n_ = n, per_ = per, n_rot_ = n_rot, zero = 0;
  float eps = 1e-6f, base = 10000.0f;
  void* args[] = {&xp, &n_, &wp, &op, &n_, &eps, &per_, &n_rot_, &sp, &base, &vp, &kp, &vcp, &zero,
                  &none_f, &zero, &none_f, &none_o, &zero, &none_d, &none_t, &none_f};
  auto r = run_grid("rms_norm_rope", entry(&kernels::norm_rope_modes<KM, VM>), Dim3{static_cast<unsigned>(rows)},
                    Dim3{n <= 128 ? 128u : 256u}, 0, args);
  ASSERT_TRUE(r) << fmt::format("{:#}", r.error());
  for (int half = 0; half < 2; ++half) {
    const KvMode mode = half == 0 ? km : vm;
    const auto& got = half == 0 ? kc : vc;
    const float* src = half == 0 ? out.data() : v.data();
    const std::uint64_t rb = kv_row_bytes(mode, n);
    std::vector<std::uint8_t> want(got.size(), 0);
    for (int h = 0; h < rows; ++h)
      kv_store_row(mode, want.data() + (static_cast<std::uint64_t>(pos) * per + h) * rb, src + h * n, n);
    for (std::size_t b = 0; b < got.size(); ++b)
      ASSERT_EQ(got[b], want[b]) << (half == 0 ? "key" : "value") << " cache byte " << b << " (row " << b / rb
                                 << ")";
  }
}

TEST(CudaHostKv, FusedNormRopeStoresEveryModeAsTheHostQuantiser) {
  check_norm_rope<1, 2>(64, 64, 2, 2, 1);
  check_norm_rope<3, 1>(96, 64, 3, 1, 2);
  check_norm_rope<4, 0>(128, 128, 2, 2, 0);
  check_norm_rope<5, 3>(256, 64, 1, 2, 3);
  check_norm_rope<0, 6>(512, 128, 1, 2, 1);
  check_norm_rope<4, 4>(384, 128, 2, 1, 0);
}

// The cuda-host back end with key cache mode k, each launch's kernel, grid
// and dynamic shared memory appended to `seen` ("; " between launches).
struct Observed {
  explicit Observed(KvMode k) {
    auto opened = open_cuda_host();
    EXPECT_TRUE(opened) << fmt::format("{:#}", opened.error());
    if (!opened) return;
    backend = std::move(*opened);
    gpu = dynamic_cast<Gpu*>(backend.get());
    EXPECT_TRUE(gpu);
    if (!gpu) return;
    gpu->k_mode = k;
    gpu->shape_observer = [this](const std::string& kernel, LaunchDims g, std::uint32_t shared) {
      seen += fmt::format("{}{} {}x{}x{} {}", seen.empty() ? "" : "; ", kernel, g.x, g.y, g.z, shared);
    };
  }
  Observed(const Observed&) = delete;
  Observed& operator=(const Observed&) = delete;
  std::string seen;
  std::unique_ptr<Backend> backend;
  Gpu* gpu = nullptr;
};

// Zero-filled buffers of the cuda-host back end, held as long as this.
struct Zeroed {
  explicit Zeroed(Gpu& g) : gpu(g) {}
  Gpu& gpu;
  std::vector<GpuBuffer> held;
  DevAddr operator()(std::uint64_t bytes) {
    auto b = gpu.alloc(bytes);
    EXPECT_TRUE(b);
    if (!b) return 0;
    held.push_back(std::move(*b));
    std::memset(reinterpret_cast<void*>(static_cast<std::uintptr_t>(held.back().addr)), 0, bytes);
    return held.back().addr;
  }
};

// The fused operations check the head against the cache modes only when they
// store, and refuse before any launch.
TEST(CudaHostKv, FusedNormRopeRefusesTurboHeadsOnlyWhenStoring) {
  Observed o(KvMode::Turbo4);
  ASSERT_TRUE(o.gpu);
  Gpu* gpu = o.gpu;
  const std::string& seen = o.seen;
  Zeroed buf(*gpu);
  const DevAddr x = buf(2 * 96 * 4), w = buf(96 * 4), out = buf(2 * 96 * 4), step = buf(8), kc = buf(4096),
                vc = buf(4096), kvt = buf(16);
  auto r = gpu->rms_norm_rope_kv(x, 96, w, out, 96, 2, 1e-6f, 2, 64, step, 1e4f, x, kc, vc);
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt::format("{}", r.error()), "TurboQuant KV needs head_dim divisible by 128, got 96");
  r = gpu->rms_norm_rope_batch(x, 96, w, out, 1, x, w, out, 1, 96, 1e-6f, 64, step, 1e4f, x, kvt, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt::format("{}", r.error()), "TurboQuant KV needs head_dim divisible by 128, got 96");
  EXPECT_EQ(seen, "");
  r = gpu->rms_norm_rope_kv(x, 96, w, out, 96, 2, 1e-6f, 2, 64, step, 1e4f, 0, 0, 0);
  EXPECT_TRUE(r) << fmt::format("{:#}", r.error());
  EXPECT_EQ(seen, "rope_freq 1x1x1 0; rope_cs 1x1x1 0; rms_norm_rope 2x1x1 0");
}

TEST(CudaHostKv, RotationIsTheHostTransformAndItsInverseUndoesIt) {
  std::mt19937 gen(3);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> x(128);
  for (float& f : x) f = dist(gen);
  std::vector<float> g = x;
  float* gp = g.data();
  int inverse = 0;
  void* args[] = {&gp, &inverse};
  const HostKernel kernel = entry(&kernels::rotate);
  ASSERT_TRUE(run_grid("rotate", kernel, Dim3{1}, Dim3{32}, 0, args));
  std::vector<float> want = x;
  turbo_rotate(want.data(), 128, false);
  double n0 = 0, n1 = 0;
  for (int i = 0; i < 128; ++i) {
    ASSERT_EQ(std::bit_cast<std::uint32_t>(g[i]), std::bit_cast<std::uint32_t>(want[i])) << i;
    n0 += static_cast<double>(x[i]) * x[i];
    n1 += static_cast<double>(g[i]) * g[i];
  }
  EXPECT_NEAR(n1, n0, 1e-5 * n0);
  inverse = 1;
  ASSERT_TRUE(run_grid("rotate", kernel, Dim3{1}, Dim3{32}, 0, args));
  for (int i = 0; i < 128; ++i) EXPECT_NEAR(g[i], x[i], 1e-5f) << i;
}

// Decode attention of nh query heads over nkv K/V heads and `ctx` cached
// positions in a mode pair, split into `splits` segments (more than the
// positions, so some are empty), with a sink, against a double softmax over
// the host decoder's rows.
template <int KM, int VM, int HD>
void check_decode(int splits) {
  SCOPED_TRACE(fmt::format("key mode {}, value mode {}, hd {}, {} splits", KM, VM, HD, splits));
  const KvMode km = static_cast<KvMode>(KM), vm = static_cast<KvMode>(VM);
  const int nh = 4, nkv = 2, ctx = 13, pz = nh * (HD + 2) * splits;
  const float scale = 1.0f / std::sqrt(static_cast<float>(HD));
  const auto keys = heads(HD, ctx * nkv, 21), values = heads(HD, ctx * nkv, 22), q = heads(HD, nh, 23);
  const std::vector<float> sink = {0.5f, -1.0f, 2.0f, 0.0f};
  std::vector<std::uint8_t> kc(ctx * nkv * kv_row_bytes(km, HD)), vc(ctx * nkv * kv_row_bytes(vm, HD));
  for (int r = 0; r < ctx * nkv; ++r) {
    kv_store_row(km, kc.data() + r * kv_row_bytes(km, HD), keys.data() + r * HD, HD);
    kv_store_row(vm, vc.data() + r * kv_row_bytes(vm, HD), values.data() + r * HD, HD);
  }
  std::vector<float> part(pz, 0.0f), out(nh * HD, 0.0f);
  const int step[2] = {ctx - 1, 0};
  const float* qp = q.data();
  const auto* kp = reinterpret_cast<const kernels::u16*>(kc.data());
  const auto* vp = reinterpret_cast<const kernels::u16*>(vc.data());
  float* pp = part.data();
  float* op = out.data();
  const int* sp = step;
  const float* sk = sink.data();
  int nh_ = nh, nkv_ = nkv, pz_ = pz, hd_ = HD, ns = splits;
  float scale_ = scale;
  void* dargs[] = {&qp, &kp, &vp, &pp, &sp, &nh_, &nkv_, &scale_, &pz_};
  auto r = run_grid("attn_decode", entry(&kernels::decode_modes<KM, VM, HD>), Dim3{4, static_cast<unsigned>(splits)},
                    Dim3{256}, 32 * HD, dargs);
  ASSERT_TRUE(r) << fmt::format("{:#}", r.error());
  void* margs[] = {&pp, &op, &hd_, &ns, &sp, &sk};
  r = run_grid("attn_merge", entry(&kernels::merge_modes<VM>), Dim3{4}, Dim3{256}, 0, margs);
  ASSERT_TRUE(r) << fmt::format("{:#}", r.error());
  for (int h = 0; h < nh; ++h) {
    const int kvh = h / (nh / nkv);
    std::vector<float> qr(q.begin() + h * HD, q.begin() + (h + 1) * HD), row(HD);
    if (kv_mode_is_turbo(km))
      for (int g = 0; g < HD; g += 128) turbo_rotate(qr.data() + g, 128, false);
    std::vector<double> logit(ctx), acc(HD, 0.0);
    double mx = sink[h];
    for (int p = 0; p < ctx; ++p) {
      kv_load_row(km, kc.data() + (p * nkv + kvh) * kv_row_bytes(km, HD), HD, row.data(), false);
      double d = 0;
      for (int i = 0; i < HD; ++i) d += static_cast<double>(qr[i]) * row[i];
      logit[p] = d * scale;
      mx = std::max(mx, logit[p]);
    }
    double den = std::exp(sink[h] - mx);
    for (int p = 0; p < ctx; ++p) {
      const double e = std::exp(logit[p] - mx);
      den += e;
      kv_load_row(vm, vc.data() + (p * nkv + kvh) * kv_row_bytes(vm, HD), HD, row.data(), false);
      for (int i = 0; i < HD; ++i) acc[i] += e * row[i];
    }
    std::vector<float> want(HD);
    for (int i = 0; i < HD; ++i) want[i] = static_cast<float>(acc[i] / den);
    if (kv_mode_is_turbo(vm))
      for (int g = 0; g < HD; g += 128) turbo_rotate(want.data() + g, 128, true);
    for (int i = 0; i < HD; ++i) ASSERT_NEAR(out[h * HD + i], want[i], 2e-4f) << "head " << h << " value " << i;
  }
}

TEST(CudaHostKv, DecodeAttentionReadsEveryModePair) {
  check_decode<1, 2, 128>(4);
  check_decode<3, 4, 128>(16);
  check_decode<5, 6, 256>(3);
  check_decode<4, 1, 128>(32);
  check_decode<6, 3, 512>(2);
}

// Prompt attention of T rows from position p0 over a cache of a mode pair,
// against a double softmax over the host decoder's rows: causal, with a
// window, a QSA block mask (row 1 sees nothing: zeros without a sink),
// sinks and the gate as asked.
struct PrefillShape {
  int T, p0, nh, nkv, win;
  bool mask, sink, gate;
};

constexpr const char* tier_name(int tier) {
  constexpr const char* names[] = {"8.0 tensor cores", "7.5 tensor cores", "7.5 FMA tier", "7.0 m8n8k4",
                                   "7.0 CUDA cores"};
  return names[tier];
}

template <int KM, int VM, int HD, int BK, int TIER, bool REF = false>
void check_prefill(const PrefillShape& sh, float tolerance = 4e-3f) {
  SCOPED_TRACE(fmt::format("key mode {}, value mode {}, hd {}, BK {}, {}, T {} at {}, window {}", KM, VM, HD, BK,
                           REF ? "reference" : tier_name(TIER), sh.T, sh.p0, sh.win));
  const KvMode km = static_cast<KvMode>(KM), vm = static_cast<KvMode>(VM);
  const int ctx = sh.p0 + sh.T, nh = sh.nh, nkv = sh.nkv, mw = (ctx + 127) / 128;
  const float scale = 1.0f / std::sqrt(static_cast<float>(HD));
  const auto keys = heads(HD, ctx * nkv, 41), values = heads(HD, ctx * nkv, 42), q = heads(HD, sh.T * nh, 43);
  const auto gate = heads(2 * HD, sh.T * nh, 44);
  std::vector<float> sink(nh);
  for (int h = 0; h < nh; ++h) sink[h] = 0.5f * static_cast<float>(h) - 0.3f;
  std::vector<kernels::u32> qm(static_cast<std::size_t>(sh.T) * mw);
  std::mt19937 gen(45);
  for (auto& word : qm) word = static_cast<kernels::u32>(gen()) | 0x11111111u;
  if (sh.T > 1) std::fill_n(qm.begin() + mw, mw, 0u);
  // Rows 16 to 31 (the second warp of the first block) see none of keys 0
  // to 31: that warp skips the first key tile.
  for (int t = 16; t < std::min(sh.T, 32); ++t) qm[t * mw] &= ~0xffu;
  std::vector<std::uint8_t> kc(ctx * nkv * kv_row_bytes(km, HD)), vc(ctx * nkv * kv_row_bytes(vm, HD));
  for (int r = 0; r < ctx * nkv; ++r) {
    kv_store_row(km, kc.data() + r * kv_row_bytes(km, HD), keys.data() + r * HD, HD);
    kv_store_row(vm, vc.data() + r * kv_row_bytes(vm, HD), values.data() + r * HD, HD);
  }
  std::vector<float> out(static_cast<std::size_t>(sh.T) * nh * HD, -7.0f);
  const int step[2] = {sh.p0, 0};
  const float* qp = q.data();
  const auto* kp = reinterpret_cast<const kernels::u16*>(kc.data());
  const auto* vp = reinterpret_cast<const kernels::u16*>(vc.data());
  const float* gp = sh.gate ? gate.data() : nullptr;
  float* op = out.data();
  const int* sp = step;
  const kernels::u32* mp = sh.mask ? qm.data() : nullptr;
  const float* skp = sh.sink ? sink.data() : nullptr;
  int T = sh.T, nh_ = nh, nkv_ = nkv, mw_ = mw, win = sh.win;
  float scale_ = scale;
  void* args[] = {&qp, &kp, &vp, &gp, &op, &sp, &T, &nh_, &nkv_, &scale_, &mp, &mw_, &skp, &win};
  const auto shared = static_cast<std::uint32_t>((4 * BK + 128) * (HD + 8) + 128 * BK + 1024);
  auto r = run_grid("attn_prefill", entry(&kernels::prefill_modes<KM, VM, HD, BK, TIER, REF>),
                    Dim3{static_cast<unsigned>((sh.T + 63) / 64), static_cast<unsigned>(nh)}, Dim3{128}, shared, args);
  ASSERT_TRUE(r) << fmt::format("{:#}", r.error());
  std::vector<float> row(HD);
  for (int t = 0; t < sh.T; ++t)
    for (int h = 0; h < nh; ++h) {
      const int kvh = h / (nh / nkv), pos = sh.p0 + t;
      std::vector<float> qr(q.begin() + (t * nh + h) * HD, q.begin() + (t * nh + h + 1) * HD);
      if (kv_mode_is_turbo(km))
        for (int g = 0; g < HD; g += 128) turbo_rotate(qr.data() + g, 128, false);
      const double sk = sh.sink ? sink[h] : -INFINITY;
      std::vector<double> logit(pos + 1, -INFINITY), acc(HD, 0.0);
      double mx = sk;
      for (int p = 0; p <= pos; ++p) {
        if (sh.win > 0 && p + sh.win <= pos) continue;
        if (sh.mask && !((qm[t * mw + p / 128] >> ((p / 4) % 32)) & 1u)) continue;
        kv_load_row(km, kc.data() + (p * nkv + kvh) * kv_row_bytes(km, HD), HD, row.data(), false);
        double d = 0;
        for (int i = 0; i < HD; ++i) d += static_cast<double>(qr[i]) * row[i];
        logit[p] = d * scale;
        mx = std::max(mx, logit[p]);
      }
      double den = sh.sink ? std::exp(sk - mx) : 0.0;
      for (int p = 0; p <= pos; ++p) {
        if (logit[p] == -INFINITY) continue;
        const double e = std::exp(logit[p] - mx);
        den += e;
        kv_load_row(vm, vc.data() + (p * nkv + kvh) * kv_row_bytes(vm, HD), HD, row.data(), false);
        for (int i = 0; i < HD; ++i) acc[i] += e * row[i];
      }
      std::vector<float> want(HD);
      for (int i = 0; i < HD; ++i) want[i] = den > 0 ? static_cast<float>(acc[i] / den) : 0.0f;
      if (kv_mode_is_turbo(vm))
        for (int g = 0; g < HD; g += 128) turbo_rotate(want.data() + g, 128, true);
      for (int i = 0; i < HD; ++i) {
        if (sh.gate) want[i] *= 1.0f / (1.0f + std::exp(-gate[(t * nh + h) * 2 * HD + HD + i]));
        ASSERT_NEAR(out[(t * nh + h) * HD + i], want[i], tolerance) << "row " << t << " head " << h << " value " << i;
      }
    }
}

TEST(CudaHostKv, PrefillAttentionReadsEveryModePair) {
  check_prefill<0, 0, 64, 32, FA_AMPERE>({70, 5, 2, 1, 0, false, false, false});
  check_prefill<1, 2, 128, 32, FA_AMPERE>({9, 30, 4, 2, 0, true, true, true});
  check_prefill<3, 4, 128, 32, FA_AMPERE>({5, 3, 2, 2, 4, false, true, false});
  check_prefill<5, 0, 256, 16, FA_AMPERE>({6, 20, 2, 1, 0, true, false, true});
  check_prefill<0, 6, 256, 32, FA_AMPERE>({4, 33, 1, 1, 9, false, true, true});
  check_prefill<2, 1, 64, 32, FA_CORES>({66, 2, 2, 1, 7, true, true, false});
  check_prefill<0, 0, 128, 16, FA_CORES>({3, 17, 3, 1, 0, false, false, true});
  check_prefill<0, 0, 128, 32, FA_CORES, true>({67, 4, 2, 2, 5, true, true, true});
}

// Every device tier of the flash path over the same cases: two f16 caches
// across several key tiles with a mask that makes a warp skip a tile (the
// copies overlapped with the products on 8.0), the 16-key tile with a
// window, a quantised key cache with a turbo value cache, and a turbo key
// cache (rotated queries).
template <int TIER>
void check_tier(float tolerance) {
  check_prefill<0, 0, 64, 32, TIER>({70, 40, 2, 1, 0, true, true, true}, tolerance);
  check_prefill<0, 0, 256, 16, TIER>({20, 9, 2, 1, 5, false, false, false}, tolerance);
  check_prefill<1, 4, 128, 32, TIER>({18, 30, 4, 2, 0, true, true, false}, tolerance);
  check_prefill<5, 0, 128, 32, TIER>({17, 3, 2, 1, 3, false, true, true}, tolerance);
}
TEST(CudaHostKv, PrefillAttentionTiersMatchTheReference) {
  check_tier<FA_AMPERE>(4e-3f);
  check_tier<FA_TURING>(4e-3f);
  check_tier<FA_FMA>(4e-3f);
  check_tier<FA_VOLTA>(4e-3f);
  check_tier<FA_CORES>(4e-3f);
}

// The tier a device's defines select.
TEST(CudaHostKv, PrefillTierOfEachDevice) {
  EXPECT_EQ(kernels::fa_tier(800, false, false), FA_AMPERE);
  EXPECT_EQ(kernels::fa_tier(1200, false, false), FA_AMPERE);
  EXPECT_EQ(kernels::fa_tier(750, false, false), FA_TURING);
  EXPECT_EQ(kernels::fa_tier(750, true, false), FA_FMA);
  EXPECT_EQ(kernels::fa_tier(700, false, true), FA_VOLTA);
  EXPECT_EQ(kernels::fa_tier(750, false, true), FA_VOLTA);  // the Volta text type-checked under 7.5
  EXPECT_EQ(kernels::fa_tier(700, false, false), FA_CORES);
  EXPECT_EQ(kernels::fa_tier(700, true, false), FA_CORES);  // the HIP unit without matrix cores
}

// The kernels, grids and shared memory the decode launcher picks by head
// width, group size and cache modes.
TEST(CudaHostKv, DecodeLauncherShapes) {
  struct Case {
    std::uint64_t nh, nkv, hd;
    KvMode k;
    std::int32_t gq_min;
    std::string want;
  };
  const Case cases[] = {
      {32, 8, 128, KvMode::F16, 2048,
       "attn_decode_128 32x16x1 4096; attn_decode_gqa4_128 8x32x1 20480; attn_merge 32x1x1 0"},
      {32, 8, 128, KvMode::Q8, 2048,
       "attn_decode_128 32x16x1 4096; attn_decode_gqa_128 8x32x1 4096; attn_merge 32x1x1 0"},
      {8, 1, 128, KvMode::F16, 0, "attn_decode_gqa_128 1x32x1 36864; attn_merge 8x1x1 0"},
      {8, 1, 512, KvMode::F16, 2147483647, "attn_decode_512 8x16x1 16384; attn_merge 8x1x1 0"},
      {8, 1, 512, KvMode::F16, 0, "attn_decode_gqa_512 2x32x1 16384; attn_merge 8x1x1 0"},
      {6, 2, 64, KvMode::F16, 0, "attn_decode_gqa_64 6x32x1 2048; attn_merge 6x1x1 0"},
  };
  for (const Case& c : cases) {
    Observed o(c.k);
    ASSERT_TRUE(o.gpu);
    Gpu* gpu = o.gpu;
    const std::string& seen = o.seen;
    auto buf = [&](std::uint64_t bytes) {
      auto b = gpu->alloc(bytes);
      EXPECT_TRUE(b);
      return b ? *b : GpuBuffer{};
    };
    const GpuBuffer q = buf(c.nh * c.hd * 4), out = buf(c.nh * c.hd * 4), step = buf(8),
                    kc = buf(c.nkv * c.hd * 2), vc = buf(c.nkv * c.hd * 2);
    auto r = gpu->attn_decode_ex(q.addr, kc.addr, vc.addr, 0, out.addr, 0, step.addr, c.nh, c.nkv, c.hd, 0.1f,
                                 c.gq_min, 1, 0, 0);
    ASSERT_TRUE(r) << fmt::format("{:#}", r.error());
    EXPECT_EQ(seen, c.want);
  }
}

// The prompt attention launcher: its kernel, grid and shared memory by head
// width and device, and what it refuses before any launch.
TEST(CudaHostKv, PrefillLauncherShapesAndRefusals) {
  struct Case {
    std::uint64_t t, nh, hd;
    std::int32_t nkv;
    bool turing;
    KvMode k;
    std::string want;
  };
  const Case cases[] = {
      {65, 4, 128, 2, false, KvMode::F16, "attn_prefill_128 2x4x1 39936"},
      {1, 2, 256, 1, false, KvMode::F16, "attn_prefill_256 1x2x1 72704"},
      {3, 2, 64, 1, false, KvMode::F16, "attn_prefill_64 1x2x1 23552"},
      // Compute capability 7.5 (the host text has the 32-key tile, so
      // these launch no block: T = 0 is refused at the launch).
      {0, 2, 256, 1, true, KvMode::F16, "attn_prefill_256 0x2x1 53760"},
      {0, 2, 128, 1, true, KvMode::F16, "attn_prefill_128 0x2x1 39936"},
      {3, 2, 512, 1, false, KvMode::F16, "attention prefill: head_dim 512 unsupported (64, 128 or 256)"},
      {3, 3, 64, 2, false, KvMode::F16, "attention with 3 query heads over 2 key/value heads"},
      {3, 2, 64, 0, false, KvMode::F16, "attention with 2 query heads over 0 key/value heads"},
      {3, 2, 64, 1, false, KvMode::Turbo4, "TurboQuant KV needs head_dim divisible by 128, got 64"},
  };
  for (const Case& c : cases) {
    Observed o(c.k);
    ASSERT_TRUE(o.gpu);
    Gpu* gpu = o.gpu;
    const std::string& seen = o.seen;
    gpu->turing = c.turing;
    Zeroed buf(*gpu);
    const std::uint64_t rows = c.t * c.nh * c.hd;
    const DevAddr q = buf(rows * 4), out = buf(rows * 4), step = buf(8),
                  kc = buf(c.t * c.nh * kv_row_bytes(c.k, c.hd) + 64), vc = buf(c.t * c.nh * c.hd * 2);
    auto r = gpu->attn_prefill_ex(q, kc, vc, 0, out, step, c.t, c.nh, c.nkv, c.hd, 0.1f, 0, 0, 0, 0);
    if (c.want.starts_with("attn_prefill")) {
      if (c.t == 0) {
        ASSERT_FALSE(r);
        const std::string message = fmt::format("{:#}", r.error());
        EXPECT_TRUE(message.starts_with("launch attn_prefill_")) << message;
      } else {
        ASSERT_TRUE(r) << fmt::format("{:#}", r.error());
      }
      EXPECT_EQ(seen, c.want);
    } else {
      ASSERT_FALSE(r) << c.want;
      EXPECT_EQ(fmt::format("{}", r.error()), c.want);
      EXPECT_EQ(seen, "");
    }
  }
}

TEST(CudaHostKv, RefusesHeadWidthsTheRowsCannotHold) {
  struct Case {
    KvMode k, v;
    std::uint64_t n, hd;
    const char* message;
  };
  const Case cases[] = {
      {KvMode::F16, KvMode::F16, 200, 96, nullptr},
      {KvMode::Q8, KvMode::F16, 256, 0, "quantized KV cache: head_dim 0 is not a multiple of 32"},
      {KvMode::Q4, KvMode::Q4, 200, 128, "quantized KV cache: head_dim 128 is not a multiple of 32"},
      {KvMode::F16, KvMode::Q2, 96, 48, "quantized KV cache: head_dim 48 is not a multiple of 32"},
      {KvMode::Turbo4, KvMode::Q8, 192, 96, "TurboQuant KV needs head_dim divisible by 128, got 96"},
      {KvMode::Q8, KvMode::Turbo2, 1024, 1024, "TurboQuant KV supports head_dim up to 512, got 1024"},
      {KvMode::Turbo3, KvMode::Turbo3, 1024, 512, nullptr},
      {KvMode::Q8, KvMode::Q2, 96, 96, nullptr},
  };
  for (const Case& c : cases) {
    auto r = check_kv_head(c.k, c.v, c.n, c.hd);
    if (!c.message) {
      EXPECT_TRUE(r) << c.hd;
    } else {
      ASSERT_FALSE(r) << c.message;
      EXPECT_EQ(fmt::format("{}", r.error()), c.message);
    }
  }
}

}  // namespace
}  // namespace torvex::cuda::host
