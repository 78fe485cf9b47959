// The host reference against independent oracles: decode attention against
// the CPU attention of host-resident caches (f16, q8, q4) and, with sinks
// and gates, against the NumPy oracle; the gated delta rule against the
// NumPy oracle; a delta-net layer's recurrence as the GPU model chains the
// operations against the CPU model's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "support/built_paths.hpp"
#include "backend/host_vectors.hpp"
#include "backend/kv_format.hpp"
#include "base/half.hpp"
#include "gguf/model_file.hpp"
#include "host_attn/host_attn.hpp"
#include "model/layers.hpp"
#include "model/model.hpp"
#include "reference/reference_run.hpp"
#include "support/gguf_fixture.hpp"
#include "support/host_backend.hpp"
#include "support/tiny_model.hpp"

namespace torvex {
namespace {

using fixture::at;
using fixture::HostBackend;
using fixture::randoms;
using fixture::ScopedEnv;

// Relative error: the L2 norm of got minus want, divided by the L2 norm of want, summed in double.
// For got {3, 5} and want {3, 4} it is sqrt(1 / 25) = 0.2. The loop runs over want, so got must be
// at least as long, and extra elements in it go unnoticed. An empty or all-zero want divides by
// zero; the NaN or infinity that results fails EXPECT_LT instead of passing.
double nerr(const std::vector<float>& got, const std::vector<float>& want) {
  double num = 0, den = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    num += (static_cast<double>(got[i]) - want[i]) * (static_cast<double>(got[i]) - want[i]);
    den += static_cast<double>(want[i]) * want[i];
  }
  return std::sqrt(num / den);
}

// Appends the raw bytes of n elements with no padding, length or type tag. The order and element
// types of the put calls are therefore the whole input format, and T must be trivially copyable.
template <class T>
void put(std::vector<std::uint8_t>& buf, const T* p, std::size_t n) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(p);
  buf.insert(buf.end(), b, b + n * sizeof(T));
}

// Runs the NumPy oracle on the bytes and returns its floats.
std::vector<float> oracle(const char* kind, const std::vector<std::uint8_t>& in) {
  fixture::TempDir dir;
  const std::string src = dir.file("in.bin"), dst = dir.file("out.bin");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the script opens the file.
  std::ofstream(src, std::ios::binary).write(reinterpret_cast<const char*>(in.data()), static_cast<std::streamsize>(in.size()));
  const std::string cmd = std::string(fixture::kReferencePython) + " " + torvex::test::built(TORVEX_SOURCE_DIR) + "/tests/backend/ops_oracle.py " +
                          kind + " " + src + " " + dst;
  // A non-zero exit status throws, which fails the test instead of comparing against missing
  // output.
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("ops_oracle.py failed: " + cmd);
  std::ifstream f(dst, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

TEST(ReferenceOracle, DecodeAttentionMatchesTheCpuAttention) {
  const std::uint64_t nh = 8, nkv = 2, hd = 128, ctx = 40;
  // Cell 39 is the last of the 40 cells and cell 0 the first, so both ends of the cache are
  // covered along with a middle position.
  const std::vector<std::int32_t> pos = {39, 17, 0};
  const std::uint64_t rows = pos.size();
  const float scale = 1.0f / std::sqrt(128.0f);
  for (const char* mode : {"", "q8", "q4"}) {
    // Declared ahead of the backend so that the variables are in place when it is constructed.
    // Keys and values get the same mode.
    ScopedEnv k("TORVEX_KV_K", mode), v("TORVEX_KV_V", mode), kv("TORVEX_KV", nullptr), q8("TORVEX_KV_Q8", nullptr);
    HostBackend b;
    // One row size, taken from the key mode, serves both caches; this holds only while both modes
    // are equal.
    const std::uint64_t rb = kv_row_bytes(b.k_mode, hd);
    std::vector<std::uint8_t> kc(ctx * nkv * rb), vc(ctx * nkv * rb);
    auto kf = randoms(ctx * nkv * hd, 1), vf = randoms(ctx * nkv * hd, 2);
    // A row is one head of one cell, so there are 40 * 2 = 80 rows. Row r starts at float r * hd
    // in the source and at byte r * rb in the cache.
    for (std::uint64_t r = 0; r < ctx * nkv; ++r) {
      kv_store_row(b.k_mode, kc.data() + r * rb, kf.data() + r * hd, hd);
      kv_store_row(b.v_mode, vc.data() + r * rb, vf.data() + r * hd, hd);
    }
    auto q = randoms(rows * nh * hd, 3, 2.0f);
    std::vector<std::int32_t> step;
    for (std::int32_t p : pos) step.insert(step.end(), {p, 1});
    std::vector<float> out(rows * nh * hd);
    ASSERT_TRUE(b.attn_decode_ex(at(q), at(kc), at(vc), 0, at(out), 0, at(step), nh, nkv, hd, scale, 2048, rows, 0, 0));

    // The CPU side also takes pairs led by the position, but with 0 as the second entry where step
    // has 1.
    std::vector<std::int32_t> slots(2 * rows, 0);
    for (std::uint64_t r = 0; r < rows; ++r) slots[2 * r] = pos[r];
    // Each head's result takes hd + 2 floats: the unnormalised sum in the first hd, and its
    // divisor in the last. With hd = 128 the stride is 130 and the divisor sits at index 129.
    std::vector<float> part(rows * nh * (hd + 2));
    HostAttnTask task{q.data(), slots.data(), part.data(), kc.data(), vc.data(), nh, nkv, hd, rows, scale,
                      static_cast<std::uint32_t>(b.k_mode)};
    serve_host_attention(&task);
    std::vector<float> cpu(rows * nh * hd);
    for (std::uint64_t i = 0; i < rows * nh; ++i)
      for (std::uint64_t d = 0; d < hd; ++d) cpu[i * hd + d] = part[i * (hd + 2) + d] / part[i * (hd + 2) + hd + 1];
    // The CPU attention scores quantised caches against an int8 copy of the query.
    EXPECT_LT(nerr(cpu, out), b.k_mode == KvMode::F16 ? 1e-6 : 1e-3) << "mode '" << mode << "'";
  }
}

TEST(ReferenceOracle, DecodeAttentionWithSinksAndGatesMatchesNumpy) {
  if (!fixture::reference_available()) GTEST_SKIP() << "no python3-numpy";
  ScopedEnv k("TORVEX_KV_K", nullptr), v("TORVEX_KV_V", nullptr), kv("TORVEX_KV", nullptr), q8("TORVEX_KV_Q8", nullptr);
  HostBackend b;
  const std::int32_t nh = 6, nkv = 3, hd = 64, cells = 30;
  const std::vector<std::int32_t> pos = {29, 4};
  const std::int32_t rows = 2;
  // 1 / sqrt(hd) for hd = 64.
  const float scale = 0.125f;
  // The sinks are one float per query head, shared by both rows, while the gate has a value for
  // each element of each row's heads.
  auto q = randoms(rows * nh * hd, 11, 2.0f), sink = randoms(nh, 12, 3.0f), gate = randoms(rows * nh * hd, 13, 2.0f);
  auto kf = randoms(cells * nkv * hd, 14), vf = randoms(cells * nkv * hd, 15);
  std::vector<std::uint16_t> kc(kf.size()), vc(vf.size());
  for (std::size_t i = 0; i < kf.size(); ++i) {
    kc[i] = f32_to_f16(kf[i]);
    vc[i] = f32_to_f16(vf[i]);
  }
  // The gate rides beside each query head as its second half.
  std::vector<float> qg(rows * nh * 2 * hd);
  // The stride is 2 * hd, so for head 1 the gate starts at 1 * 128 + 64 = 192. The first halves
  // stay zero, as the queries are passed separately in q.
  for (std::int32_t i = 0; i < rows * nh; ++i)
    for (std::int32_t d = 0; d < hd; ++d) qg[i * 2 * hd + hd + d] = gate[i * hd + d];
  std::vector<std::int32_t> step = {pos[0], 1, pos[1], 1};
  std::vector<float> out(rows * nh * hd);
  ASSERT_TRUE(b.attn_decode_ex(at(q), at(kc), at(vc), at(qg), at(out), 0, at(step), nh, nkv, hd, scale, 2048, rows,
                               at(sink), 0));
  std::vector<std::uint8_t> in;
  // This header and the puts below must keep the order the script reads. Seven integers and the
  // scale take 32 bytes, then the queries begin.
  const std::int32_t head[7] = {nh, nkv, hd, rows, cells, 1, 1};
  put(in, head, 7);
  put(in, &scale, 1);
  put(in, q.data(), q.size());
  // The caches go out as 16-bit half floats, the same bits the backend reads, so rounding to f16
  // cannot cause a difference.
  put(in, kc.data(), kc.size());
  put(in, vc.data(), vc.size());
  put(in, pos.data(), pos.size());
  put(in, sink.data(), sink.size());
  put(in, gate.data(), gate.size());
  EXPECT_LT(nerr(out, oracle("attention", in)), 1e-6);
}

TEST(ReferenceOracle, DeltanetMatchesNumpy) {
  if (!fixture::reference_available()) GTEST_SKIP() << "no python3-numpy";
  HostBackend b;
  // Channels per token: 2 * 2 * 32 = 128 for the q and k heads, then 4 * 16 = 64 for the v heads,
  // 192 in all.
  const std::int32_t nk = 2, nv = 4, dk = 32, dv = 16, T = 5, ych = 2 * nk * dk + nv * dv;
  const float scale = 1.0f / std::sqrt(32.0f);
  for (bool ilv : {false, true}) {
    auto y = randoms(T * ych, 21, 0.5f), beta = randoms(T * nv, 22), g = randoms(T * nv, 23, 0.3f),
         s0 = randoms(nv * dv * dk, 24, 0.2f);
    for (auto& x : beta) x = 0.5f + 0.5f * x;  // gate values in (0, 1)
    for (auto& x : g) x = -std::fabs(x);       // decays below 1
    // deltanet_seq updates the state in place, so it works on a copy and s0 stays intact as the
    // oracle's starting state.
    auto s = s0;
    std::vector<float> o(T * nv * dv);
    ASSERT_TRUE(b.deltanet_seq(at(y), at(s), at(beta), at(g), 0, 0, at(o), nk, nv, ilv, dk, dv, scale, T, ych, 0, 0));
    std::vector<std::uint8_t> in;
    const std::int32_t head[6] = {nk, nv, dk, dv, T, ilv ? 1 : 0};
    put(in, head, 6);
    put(in, &scale, 1);
    put(in, y.data(), y.size());
    put(in, beta.data(), beta.size());
    put(in, g.data(), g.size());
    put(in, s0.data(), s0.size());
    auto want = oracle("deltanet", in);
    // The oracle returns the outputs followed by the final state: 5 * 4 * 16 = 320 plus 4 * 16 *
    // 32 = 2048 floats. The size must be right before the iterators below split the vector.
    ASSERT_EQ(want.size(), o.size() + s.size());
    EXPECT_LT(nerr(o, std::vector<float>(want.begin(), want.begin() + o.size())), 1e-5) << ilv;
    EXPECT_LT(nerr(s, std::vector<float>(want.begin() + o.size(), want.end())), 1e-5) << ilv;
  }
}

// The recurrent core of a delta-net layer as the GPU model chains it
// (ssm_gates, conv_silu, l2_norm of the q and k heads, deltanet_seq,
// norm_gate) equals the CPU model's delta_net_core, step after step.
TEST(ReferenceOracle, DeltanetChainMatchesTheCpuModel) {
  for (const char* arch : {"qwen35", "qwen4exp"}) {
    fixture::TempDir dir;
    fixture::TinyModelOptions o;
    o.arch = arch;
    o.ssm_d_state = 32;
    const std::string path = fixture::write_tiny_model(dir, o);
    GgufFile file = open_model_gguf(path).value();
    const Model model = load_model(file, false).value();
    const ModelConfig& c = model.config;
    // Takes the first Delta layer; the fixture model must contain one for both architectures.
    std::uint64_t layer = 0;
    while (model.layer[layer].kind != LayerKind::Delta) ++layer;
    const DeltaTensors& t = model.layer[layer].delta;
    // C counts the convolution channels: d_inner for the v heads plus ds for each of the kg q
    // heads and kg k heads. d_inner must be a multiple of vh, or vh * hv would fall short of it.
    const std::int32_t ds = static_cast<std::int32_t>(c.ssm_d_state), kg = static_cast<std::int32_t>(c.ssm_n_group),
                       vh = static_cast<std::int32_t>(c.ssm_dt_rank), hv = static_cast<std::int32_t>(c.ssm_d_inner) / vh,
                       K = static_cast<std::int32_t>(c.ssm_conv), C = static_cast<std::int32_t>(c.ssm_d_inner) + 2 * kg * ds;

    DeltaCache cache{std::vector<float>(static_cast<std::size_t>((K - 1) * C), 0.0f),
                     std::vector<float>(static_cast<std::size_t>(vh * hv * ds), 0.0f)};
    StepScratch scratch;
    HostBackend b;
    // The backend carries its own history and state, the same size as the CPU cache and also
    // starting at zero, so neither side can correct the other's drift.
    std::vector<float> conv_state(cache.conv.size(), 0.0f), state(cache.state.size(), 0.0f);
    std::vector<float> dt(t.dt_bias.begin(), t.dt_bias.end()), sa(t.a.begin(), t.a.end()),
        taps(t.conv.begin(), t.conv.end()), norm(t.norm.begin(), t.norm.end());
    for (int step = 0; step < 4; ++step) {
      auto qkv = randoms(C, 100 + step), z = randoms(vh * hv, 200 + step, 2.0f), beta = randoms(vh, 300 + step, 2.0f),
           alpha = randoms(vh, 400 + step, 2.0f);
      std::vector<float> want(static_cast<std::size_t>(vh * hv));
      // The CPU model must run first: ssm_gates below rewrites beta and alpha in place, and
      // delta_net_core needs the raw values.
      ASSERT_TRUE(delta_net_core(model, layer, qkv, z, beta, alpha, cache, want, scratch));

      std::vector<float> conv(C), o(vh * hv);
      ASSERT_TRUE(b.ssm_gates(at(beta), at(alpha), at(dt), at(sa), vh, vh));
      ASSERT_TRUE(b.conv_silu(at(qkv), at(conv_state), at(taps), at(conv), C, K, 0, c.eps));
      // Normalises only the 2 * kg heads of ds floats at the front of conv; the v channels behind
      // them keep their values.
      ASSERT_TRUE(b.l2_norm(at(conv), ds, 2 * kg, 0, 2 * kg, c.eps));
      // One token per call, with the state carried over in place to the next step.
      ASSERT_TRUE(b.deltanet_seq(at(conv), at(state), at(beta), at(alpha), 0, 0, at(o), kg, vh, c.k_interleave, ds, hv,
                                 1.0f / std::sqrt(static_cast<float>(ds)), 1, C, 0, 0));
      // The architecture decides which output gate is applied; both variants overwrite o, which is
      // then compared with want.
      if (c.arch == "qwen4exp") {
        ASSERT_TRUE(b.norm_gate_sigmoid_xq(at(o), at(norm), at(z), hv, vh, c.eps, 0));
      } else {
        ASSERT_TRUE(b.norm_gate(at(o), at(norm), at(z), hv, vh, c.eps));
      }
      EXPECT_LT(nerr(o, want), 1e-5) << arch << " step " << step;
      // The state is checked as well because an error in it may reach the output only at a later
      // step. The convolution history is checked only through its effect on later steps.
      EXPECT_LT(nerr(state, cache.state), 1e-5) << arch << " step " << step;
    }
  }
}

}  // namespace
}  // namespace torvex
