// Decode and prefill speed of the zuzuzur1 engine on a builder model of a
// Kolibri shape (width 1024, 8 query heads over 2 K/V heads of 128, eight
// layers alternating sliding and full with the indexer on the first full
// one and a shared K/V source on the others, 16 experts of width 512 with
// 4 used, Q8_0, a few hundred MB), against the machine's read bandwidth over
// the bytes a decode token reads:
// - decode at 8 threads (tokens/s and the share of the bandwidth bound);
// - pp512 at 8 threads (tokens/s);
// - attention's share of a decode step at 4096 positions (and at 32768
//   with --long), from the step's own attention and feed-forward timers
//   (the PROF line).
// Usage: bench_kolibri [--long]. The load average is printed with every
// figure: on a shared machine the figures are only as good as it.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/pool.hpp"
#include "base/run_env.hpp"
#include "common/family_bench.hpp"
#include "common/run_report.hpp"
#include "gguf/model_file.hpp"
#include "families/kolibri/forward.hpp"
#include "families/kolibri/kolibri_model.hpp"
#include "quant/quant_type.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

using bench::Clock;
using bench::load_average;
using bench::seconds_since;

// The weight bytes one decode token reads: every attention and router
// matrix, the used experts, the shared expert, the dense block and the head.
double decode_bytes(const KolibriModel& m) {
  double bytes = static_cast<double>(m.output.len);
  for (const KolibriLayer& L : m.layers) {
    bytes += static_cast<double>(L.attn_q.len + L.attn_output.len);
    if (L.attn_k) bytes += static_cast<double>(L.attn_k->len + L.attn_v->len);
    if (L.dense) bytes += static_cast<double>(L.dense->ffn_gate.len + L.dense->ffn_up.len + L.dense->ffn_down.len);
    if (L.moe) {
      const auto& f = *L.moe;
      bytes += static_cast<double>(f.ffn_gate_inp.len + f.ffn_gate_shexp.len + f.ffn_up_shexp.len + f.ffn_down_shexp.len);
      bytes += static_cast<double>(f.ffn_gate_exps.len + f.ffn_up_exps.len + f.ffn_down_exps.len) *
               static_cast<double>(m.hparams.expert_used_count) / static_cast<double>(m.hparams.expert_count);
    }
  }
  return bytes;
}

// Attention's share of the step times the PROF lines of `steps` decode steps
// report, read from the timers through a captured standard error; the
// steps' rate in tokens/s goes to `rate`.
double attention_share(KolibriModel& m, std::size_t steps, double& rate) {
  set_run_switch("TORVEX_DS_PROF", "1");
  std::fflush(stderr);
  char path[] = "/tmp/kolibri-prof-XXXXXX";
  const int fd = mkstemp(path);
  const int saved = dup(2);
  dup2(fd, 2);
  const auto ids = bench::bench_prompt_ids(steps);
  const auto t0 = Clock::now();
  for (std::uint32_t t : ids) kolibri_forward_step(m, std::span(&t, 1), true);
  rate = static_cast<double>(steps) / seconds_since(t0);
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(fd);
  set_run_switch("TORVEX_DS_PROF", std::nullopt);
  double attn = 0, ffn = 0;
  if (FILE* f = std::fopen(path, "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
      const char* a = std::strstr(line, "(attn ");
      const char* b = std::strstr(line, ", ffn ");
      if (a && b) {
        attn += std::atof(a + 6);
        ffn += std::atof(b + 6);
      }
    }
    std::fclose(f);
  }
  std::remove(path);
  return attn + ffn > 0 ? attn / (attn + ffn) : 0;
}

int run(bool long_context) {
  set_pool_threads(8);
  test::KolibriShape s;
  s.sliding = {1, 0, 1, 0, 1, 0, 1, 0};
  s.indexer = {0, 1, 0, 0, 0, 0, 0, 0};
  s.kv_source = {0, 1, 2, 1, 4, 1, 6, 1};
  s.E = 1024, s.d = 128, s.H = 8, s.Hkv = 2, s.experts = 16, s.used = 4, s.F = 512, s.F_dense = 2048;
  s.window = 1024, s.top_k = 512, s.block = 64, s.blocks = 16, s.ctx = 40000;
  fixture::FamilyModelOptions o = test::kolibri_options(s);
  o.matrix_type = QuantType::Q8_0;
  o.weight_range = 0.05f;
  fixture::TempDir dir;
  const std::string path = fixture::write_family_model(dir, o, "kolibri-bench.gguf");
  auto file = open_model_gguf(path);
  if (!file) return std::fprintf(stderr, "%s\n", file.error().full().c_str()), 1;
  auto loaded = kolibri_load_model(*file);
  if (!loaded) return std::fprintf(stderr, "%s\n", loaded.error().full().c_str()), 1;
  KolibriModel& m = *loaded;
  const double bytes = decode_bytes(m);
  std::printf("model: %.0f MB on file, %.1f MB read per decode token, load average %.1f\n",
              static_cast<double>(std::filesystem::file_size(path)) / 1e6, bytes / 1e6, load_average());

  const auto prompt = bench::bench_prompt_ids(512);
  auto t = Clock::now();
  kolibri_forward(m, prompt);
  const double pp = 512.0 / seconds_since(t);
  std::printf("pp512 at 8 threads: %.1f tokens/s (load average %.1f)\n", pp, load_average());

  const double bw = bench::pool_read_bandwidth();
  const auto next = bench::bench_prompt_ids(32);
  t = Clock::now();
  for (std::uint32_t id : next) kolibri_forward_step(m, std::span(&id, 1), true);
  const double tg = 32.0 / seconds_since(t);
  std::printf("decode at 8 threads: %.1f tokens/s, %.0f%% of the bandwidth bound (%.1f GB/s read, %.0f tokens/s) "
              "(load average %.1f)\n",
              tg, 100.0 * tg * bytes / bw, bw / 1e9, bw / bytes, load_average());

  for (const std::size_t positions : {std::size_t{4096}, std::size_t{32768}}) {
    if (positions > 4096 && !long_context) break;
    kolibri_reset_state(m);
    kolibri_forward(m, bench::bench_prompt_ids(positions));
    double rate = 0;
    const double share = attention_share(m, 8, rate);
    std::printf("attention share of a decode step at %zu positions: %.0f%%, decode %.1f tokens/s (load average %.1f)\n",
                positions, 100.0 * share, rate, load_average());
  }
  return 0;
}

}  // namespace
}  // namespace torvex

int main(int argc, char** argv) {
  const bool long_context = argc > 1 && std::string(argv[1]) == "--long";
  return torvex::run(long_context);
}
