// Decode and prefill speed of the hy_v4_flash engine on a builder model of
// an HY4 shape (test::hy4_bench_shape: width 1024, eight blocks alternating
// sliding and full ones with the indexer, latent attention, 32 experts in a
// rank of 512 with 4 used and a shared expert, two engrams; Q8_0, a few
// hundred MB), against the machine's bounds:
// - pp512 at 8 threads (tokens/s and the share of the int8 multiply-add
//   peak over the multiply-adds a prompt token's products need);
// - decode at 8 threads (tokens/s and the share of the read-bandwidth bound
//   over the bytes a decode token reads).
// Usage: bench_hy4 [--write=DIR]. The load average is printed with every
// figure: on a shared machine the figures are only as good as it.
// --write=DIR only writes the model as DIR/hy4-bench.gguf, for the commands
// (`bench`, `generate`).
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/argmax.hpp"
#include "base/pool.hpp"
#include "common/family_bench.hpp"
#include "common/run_report.hpp"
#include "families/hy4/forward.hpp"
#include "families/hy4/hy4.hpp"
#include "families/hy4/hy4_model.hpp"
#include "gguf/model_file.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

using bench::Clock;
using bench::seconds_since;

// The weights one token goes through: the head and its mixing site; per
// block both mixing sites, the latent attention, the indexer, the dense
// network or the router, the used experts, the expert rank's two matrices
// and the shared expert; the engram's matrix and its gathered rows.
bench::TokenWeights token_weights(const Hy4Model& m) {
  bench::TokenWeights w;
  w.add(m.output);
  w.add(m.output_hc.fn);
  const double used =
      static_cast<double>(m.hparams.expert_used_count) / static_cast<double>(m.hparams.expert_count);
  for (const Hy4Layer& L : m.layers) {
    for (const Mat* x : {&L.hc_attn.fn, &L.hc_ffn.fn, &L.attn_q_a, &L.attn_q_b, &L.attn_kv_a_mqa, &L.attn_k_b,
                         &L.attn_v_b, &L.attn_gate, &L.attn_output})
      w.add(*x);
    if (L.indexer)
      for (const Mat* x : {&L.indexer->attn_k, &L.indexer->compressor_value, &L.indexer->compressor_gate,
                           &L.indexer->attn_q_b, &L.indexer->proj})
        w.add(*x);
    if (L.dense)
      for (const Mat* x : {&L.dense->gate, &L.dense->up, &L.dense->down}) w.add(*x);
    if (L.experts) {
      const Hy4ExpertFfn& f = *L.experts;
      for (const Mat* x : {&f.gate_inp, &f.routed_down, &f.routed_up, &f.gate_shexp, &f.up_shexp, &f.down_shexp})
        w.add(*x);
      for (const Mat* x : {&f.gate_exps, &f.up_exps, &f.down_exps}) w.add(*x, used);
    }
    if (L.engram) w.add(L.engram->kv);
  }
  if (m.hparams.engram && m.per_layer_token_embd) {
    // Every engram block gathers one row per hash head of each n-gram order.
    const Hy4EngramParams& g = *m.hparams.engram;
    const double rows = static_cast<double>(g.layers.size() * (g.ngram_size - 1) * g.heads_per_ngram);
    w.bytes += rows * static_cast<double>(m.per_layer_token_embd->len) /
               static_cast<double>(m.per_layer_token_embd->rows);
  }
  return w;
}

fixture::FamilyModelOptions model_options() {
  return bench::bench_model_options(test::hy4_options(test::hy4_bench_shape()));
}

int write_file(const std::string& dir) {
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/hy4-bench.gguf";
  fixture::family_model_builder(model_options()).write(path);
  std::printf("%s written\n", path.c_str());
  return 0;
}

int run() {
  set_pool_threads(8);
  const fixture::FamilyModelOptions o = model_options();
  fixture::TempDir dir;
  const std::string path = fixture::write_family_model(dir, o, "hy4-bench.gguf");
  const GgufFile file = bench::must("model file", open_model_gguf(path));
  Hy4Model m = bench::must("model", hy4_load_model(file));
  const bench::TokenWeights w = token_weights(m);
  bench::print_model_line(path, w);

  std::vector<float> logits = bench::measure_prefill(
      bench::bench_prompt_ids(512), w, [&](const std::vector<std::uint32_t>& ids) { return hy4_forward(m, ids); },
      [&] { hy4_reset_state(m); });

  const double bw = bench::pool_read_bandwidth();
  const auto t = Clock::now();
  for (int i = 0; i < 32; ++i)
    logits = hy4_forward_step(m, static_cast<std::uint32_t>(host_argmax(logits)), true);
  bench::print_decode_line("decode", 32.0 / seconds_since(t), w, bw);
  return 0;
}

}  // namespace
}  // namespace torvex

int main(int argc, char** argv) {
  const std::string a = argc > 1 ? argv[1] : "";
  if (a.starts_with("--write=")) return torvex::write_file(a.substr(8));
  if (!a.empty()) return std::fprintf(stderr, "usage: bench_hy4 [--write=DIR]\n"), 2;
  return torvex::run();
}
