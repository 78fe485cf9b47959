// Decode and prefill speed of the raon1 engine on a builder model of a Raon
// shape (width 1024, eight blocks alternating RDA and MLA, 8 heads, RDA heads
// of 128, four hyper-connection streams, a dense first block, 16 experts of
// width 512 with 4 used and a shared expert, Q8_0, a few hundred MB), against
// the machine's read bandwidth over the bytes a decode token reads:
// - pp512 at 8 threads (tokens/s);
// - decode at 8 threads (tokens/s and the share of the bandwidth bound).
// Usage: bench_raon. The load average is printed with every figure: on a
// shared machine the figures are only as good as it.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/pool.hpp"
#include "common/memory.hpp"
#include "common/run_report.hpp"
#include "families/raon/raon.hpp"
#include "families/raon/raon_model.hpp"
#include "gguf/model_file.hpp"
#include "quant/quant_type.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

using bench::Clock;
using bench::load_average;
using bench::seconds_since;

double read_bandwidth() {
  return bench::best_read_bandwidth([](std::size_t n, std::size_t g, auto&& f) { parallel_for(n, g, f); });
}

// The weight bytes one decode token reads: every block's mixer, sites and
// norms, the dense network, the router, the used experts, the shared expert
// and the head.
double decode_bytes(const RaonModel& m) {
  double bytes = static_cast<double>(m.output.len);
  for (const RaonLayer& L : m.layers) {
    bytes += static_cast<double>(L.hc_attn.fn_weight.len + L.hc_ffn.fn_weight.len);
    if (const auto* r = std::get_if<RdaAttention>(&L.attn)) {
      for (const Mat* x : {&r->attn_q, &r->attn_k, &r->attn_v, &r->ssm_g, &r->attn_output, &r->ssm_f_a, &r->ssm_f_b,
                           &r->ssm_beta, &r->ssm_rda})
        bytes += static_cast<double>(x->len);
    } else {
      const auto& a = std::get<MlaAttention>(L.attn);
      for (const Mat* x : {&a.attn_q_a, &a.attn_q_b, &a.attn_kv_a_mqa, &a.attn_gate, &a.attn_output})
        bytes += static_cast<double>(x->len);
      for (const Mat& x : a.k_b_heads) bytes += static_cast<double>(x.len);
      for (const Mat& x : a.v_b_heads) bytes += static_cast<double>(x.len);
    }
    if (const auto* d = std::get_if<RaonDenseFfn>(&L.ffn)) {
      bytes += static_cast<double>(d->ffn_gate.len + d->ffn_up.len + d->ffn_down.len);
    } else {
      const auto& f = std::get<RaonMoeFfn>(L.ffn);
      bytes += static_cast<double>(f.ffn_gate_inp.len);
      if (f.shared)
        bytes += static_cast<double>(f.shared->ffn_gate_shexp.len + f.shared->ffn_up_shexp.len +
                                     f.shared->ffn_down_shexp.len);
      bytes += static_cast<double>(f.ffn_gate_exps.len + f.ffn_up_exps.len + f.ffn_down_exps.len) *
               static_cast<double>(m.hparams.n_expert_used) / static_cast<double>(m.hparams.n_expert);
    }
  }
  return bytes;
}

std::vector<std::uint32_t> tokens(std::size_t n) {
  std::vector<std::uint32_t> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<std::uint32_t>((i * 7919 + 13) % 256);
  return ids;
}

std::uint32_t argmax(const std::vector<float>& v) {
  return static_cast<std::uint32_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

int run() {
  set_pool_threads(8);
  test::RaonShape s;
  s.kinds = {0, 1, 0, 1, 0, 1, 0, 1};
  s.dense = 1;
  s.E = 1024, s.H = 8, s.D = 128, s.Q = 512, s.L = 256, s.R = 64, s.K = 192, s.V = 128, s.N = 4;
  s.experts = 16, s.used = 4, s.F = 512, s.F_dense = 2048, s.shared = 1, s.S = 512, s.f_rank = 32, s.ctx = 8192;
  s.effort_layers = {7};
  fixture::FamilyModelOptions o = test::raon_options(s);
  o.matrix_type = QuantType::Q8_0;
  o.weight_range = 0.05f;
  fixture::TempDir dir;
  const std::string path = fixture::write_family_model(dir, o, "raon-bench.gguf");
  auto file = open_model_gguf(path);
  if (!file) return std::fprintf(stderr, "%s\n", file.error().full().c_str()), 1;
  auto loaded = raon_load_model(*file);
  if (!loaded) return std::fprintf(stderr, "%s\n", loaded.error().full().c_str()), 1;
  RaonModel& m = *loaded;
  const double bytes = decode_bytes(m);
  std::printf("model: %.0f MB on file, %.1f MB read per decode token, load average %.1f\n",
              static_cast<double>(std::filesystem::file_size(path)) / 1e6, bytes / 1e6, load_average());

  const auto prompt = tokens(512);
  auto t = Clock::now();
  std::vector<float> logits = raon_forward(m, prompt);
  const double pp = 512.0 / seconds_since(t);
  std::printf("pp512 at 8 threads: %.1f tokens/s (load average %.1f)\n", pp, load_average());

  const double bw = read_bandwidth();
  t = Clock::now();
  for (int i = 0; i < 32; ++i) logits = raon_forward_step(m, argmax(logits), true);
  const double tg = 32.0 / seconds_since(t);
  std::printf("decode at 8 threads: %.1f tokens/s, %.0f%% of the bandwidth bound (%.1f GB/s read, %.0f tokens/s) "
              "(load average %.1f)\n",
              tg, 100.0 * tg * bytes / bw, bw / 1e9, bw / bytes, load_average());

  return 0;
}

}  // namespace
}  // namespace torvex

int main() { return torvex::run(); }
