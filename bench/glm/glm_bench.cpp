// Decode and prefill speed of the glm5-next engine on a builder model of a
// GLM shape (width 1024; the gated linear attention blocks at the fixed 64
// heads of 128, the latent attention blocks with ranks 384 and 256, heads of
// 64 and an indexer of 4 heads of 128 over a budget of 256 positions pooled
// by 4; 16 experts of width 512 with 4 used; Q8_0, a few hundred MB),
// against the machine's read bandwidth over the bytes a decode token reads:
// - decode at 8 threads (tokens/s and the share of the bandwidth bound);
// - pp512 at 8 threads (tokens/s, and the same share: a chunk reads each
//   weight once, so the bound of a prompt token is far above decode's).
// Usage: bench_glm. The load average is printed with every figure: on a
// shared machine the figures are only as good as it.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/pool.hpp"
#include "common/family_bench.hpp"
#include "common/run_report.hpp"
#include "families/glm/glm.hpp"
#include "families/glm/glm_model.hpp"
#include "gguf/model_file.hpp"
#include "quant/quant_type.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

using bench::Clock;
using bench::load_average;
using bench::seconds_since;

// The weight bytes one decode token reads: every attention, mixing and
// router matrix, the used experts, the shared expert, the dense block and
// the head.
double decode_bytes(const GlmModel& m) {
  double bytes = static_cast<double>(m.output.len);
  const double used = static_cast<double>(m.hparams.expert_used_count) / static_cast<double>(m.hparams.expert_count);
  for (const GlmLayer& L : m.layers) {
    bytes += static_cast<double>(L.hc_attn.fn.len + L.hc_ffn.fn.len);
    if (const auto* a = std::get_if<GlmDsa>(&L.attn))
      for (const Mat* x : {&a->attn_q_a, &a->attn_q_b, &a->attn_kv_a_mqa, &a->attn_k_b, &a->attn_v_b, &a->attn_output,
                           &a->indexer_attn_k, &a->indexer_attn_q_b, &a->indexer_proj, &a->indexer_compressor_gate})
        bytes += static_cast<double>(x->len);
    if (const auto* a = std::get_if<GlmKda>(&L.attn))
      for (const Mat* x : {&a->attn_q, &a->attn_k, &a->attn_v, &a->attn_output, &a->ssm_beta, &a->ssm_f_a, &a->ssm_f_b,
                           &a->ssm_g_a, &a->ssm_g_b})
        bytes += static_cast<double>(x->len);
    if (const auto* d = std::get_if<GlmDense>(&L.ffn))
      bytes += static_cast<double>(d->ffn_gate.len + d->ffn_up.len + d->ffn_down.len);
    if (const auto* f = std::get_if<GlmMoe>(&L.ffn)) {
      bytes += static_cast<double>(f->ffn_gate_inp.len + f->ffn_gate_shexp.len + f->ffn_up_shexp.len +
                                   f->ffn_down_shexp.len);
      bytes += static_cast<double>(f->ffn_gate_exps.len + f->ffn_up_exps.len + f->ffn_down_exps.len) * used;
    }
  }
  return bytes;
}

int run() {
  set_pool_threads(8);
  test::GlmShape s;
  s.kinds = {0, 8, 0, 8};
  s.nextn = 0;
  s.dense = 1;
  s.E = 1024, s.F = 2048, s.Q = 384, s.L = 256, s.Dk = 64, s.Dv = 64, s.Hi = 4, s.Di = 128, s.top_k = 256, s.kpool = 4;
  s.experts = 16, s.used = 4, s.Fe = 512, s.ctx = 40000;
  fixture::FamilyModelOptions o = test::glm_options(s);
  o.matrix_type = QuantType::Q8_0;
  o.weight_range = 0.05f;
  fixture::TempDir dir;
  const std::string path = fixture::write_family_model(dir, o, "glm-bench.gguf");
  auto file = open_model_gguf(path);
  if (!file) return std::fprintf(stderr, "%s\n", file.error().full().c_str()), 1;
  auto loaded = glm_load_model(*file);
  if (!loaded) return std::fprintf(stderr, "%s\n", loaded.error().full().c_str()), 1;
  GlmModel& m = *loaded;
  const double bytes = decode_bytes(m);
  std::printf("model: %.0f MB on file, %.1f MB read per decode token, load average %.1f\n",
              static_cast<double>(std::filesystem::file_size(path)) / 1e6, bytes / 1e6, load_average());
  const double bw = bench::pool_read_bandwidth();
  const double bound = bw / bytes;

  const auto prompt = bench::bench_prompt_ids(512);
  auto t = Clock::now();
  if (!glm_forward(m, prompt)) return std::fprintf(stderr, "prefill failed\n"), 1;
  const double pp = 512.0 / seconds_since(t);
  std::printf("pp512 at 8 threads: %.1f tokens/s, %.0f%% of the decode bandwidth bound (load average %.1f)\n", pp,
              100.0 * pp / bound, load_average());

  const auto next = bench::bench_prompt_ids(32);
  t = Clock::now();
  for (std::uint32_t id : next)
    if (!glm_forward_step(m, id, true)) return std::fprintf(stderr, "decode failed\n"), 1;
  const double tg = 32.0 / seconds_since(t);
  std::printf("decode at 8 threads: %.1f tokens/s, %.0f%% of the bandwidth bound (%.1f GB/s read, %.0f tokens/s) "
              "(load average %.1f)\n",
              tg, 100.0 * tg / bound, bw / 1e9, bound, load_average());
  return 0;
}

}  // namespace
}  // namespace torvex

int main() { return torvex::run(); }
