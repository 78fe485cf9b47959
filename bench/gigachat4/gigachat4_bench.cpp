// Decode and prefill speed of the zodudozu4 engine on the builder models of
// gigachat4_shape.hpp (a GigaChat 4 shape, Q8_0, a few hundred MB), against
// the machine's bounds at 8 threads:
// - read bound: the best read bandwidth (common/memory.hpp) over the weight
//   bytes a decode token reads (the main layers and the head; the
//   prediction block's bytes are printed beside them);
// - compute bound of a prompt token: the int8 multiply-add peak
//   (common/int8_peak.hpp) over the weights a token multiplies (one
//   multiply-add per weight; attention over the positions not counted).
// Per model: pp512 (the prompt through gigachat4_forward), decode of --tg
// tokens without drafts (loaded without the prediction block) and with them
// (loaded with it; the bench command's drafting decode: a draft after each
// token, verified in one two-position step while gigachat4_mtp_gate allows),
// each the mean of --reps runs (3), with the drafts offered and accepted and the
// tokens a verification settles (1 + accepted / offered).
// Usage: bench_gigachat4 [--tg=N] [--reps=N] [hybrid|attention|agreeing ...]
//        bench_gigachat4 --write=DIR [model ...]  (DIR/gigachat4-{model}.gguf,
//        for the bench command: pelmorotorvex bench --model FILE [--mtp 1])
// The load average is printed with every figure: on a shared machine the
// figures are only as good as it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/argmax.hpp"
#include "base/pool.hpp"
#include "common/family_bench.hpp"
#include "common/int8_peak.hpp"
#include "common/run_report.hpp"
#include "families/gigachat4/forward.hpp"
#include "families/gigachat4/gigachat4.hpp"
#include "gigachat4/gigachat4_shape.hpp"
#include "gguf/model_file.hpp"
#include "support/family_model.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {
namespace {

using bench::Clock;
using bench::GigaBenchVariant;
using bench::load_average;
using bench::seconds_since;
using bench::TokenWeights;

constexpr std::size_t kThreads = 8;

// One layer's mixer and feed-forward: the used experts' share of the stacks.
void add_layer(TokenWeights& r, const Gigachat4Layer& L, double used) {
  if (const auto* a = std::get_if<Gigachat4Attention>(&L.mixer)) {
    for (const Mat* m : {&a->attn_q_a, &a->attn_q_b, &a->attn_kv_a_mqa, &a->attn_gate, &a->attn_output}) r.add(*m);
    for (const Mat& m : a->attn_k_b) r.add(m);
    for (const Mat& m : a->attn_v_b) r.add(m);
    if (a->indexer)
      for (const Mat* m : {&a->indexer->attn_q_b, &a->indexer->attn_k, &a->indexer->proj}) r.add(*m);
  }
  if (const auto* d = std::get_if<Gigachat4DeltaNet>(&L.mixer))
    for (const Mat* m : {&d->attn_qkv, &d->attn_gate, &d->ssm_alpha, &d->ssm_beta, &d->ssm_out}) r.add(*m);
  if (const auto* d = std::get_if<Gigachat4Dense>(&L.ffn))
    for (const Mat* m : {&d->ffn_gate, &d->ffn_up, &d->ffn_down}) r.add(*m);
  if (const auto* f = std::get_if<Gigachat4Moe>(&L.ffn)) {
    for (const Mat* m : {&f->ffn_gate_inp, &f->ffn_gate_shexp, &f->ffn_up_shexp, &f->ffn_down_shexp}) r.add(*m);
    for (const Mat* m : {&f->ffn_gate_exps, &f->ffn_up_exps, &f->ffn_down_exps}) r.add(*m, used);
  }
}

// The main model's reads per decode token (without the head: `head`).
TokenWeights main_reads(const Gigachat4Model& m, bool head) {
  TokenWeights r;
  const double used = static_cast<double>(m.hparams.n_expert_used) / static_cast<double>(m.hparams.n_expert);
  for (std::uint64_t l = 0; l < m.hparams.n_layers; ++l) add_layer(r, m.layers[l], used);
  if (head) r.add(m.output);
  return r;
}

// The prediction block's reads per draft (its layer, projection and head).
TokenWeights mtp_reads(const Gigachat4Model& m) {
  TokenWeights r;
  if (!m.mtp || m.layers.size() <= m.hparams.n_layers) return r;
  add_layer(r, m.layers[m.hparams.n_layers], 1.0);
  r.add(m.mtp->eh_proj);
  r.add(m.mtp->shared_head_head);
  return r;
}

bool is_stop(const std::vector<std::uint32_t>& stops, std::uint32_t t) {
  for (std::uint32_t s : stops)
    if (s == t) return true;
  return false;
}

// The bench command's decode from the prompt's logits: greedy, and with
// `draft` a draft after each token verified in a two-position step; the
// tokens decoded.
std::uint64_t decode(Gigachat4Model& m, std::vector<float> logits, std::uint64_t tg,
                     const std::vector<std::uint32_t>& stops, bool draft) {
  std::uint64_t g = 0;
  std::optional<std::uint32_t> pending;
  while (g < tg) {
    const bool drafted = pending.has_value();
    const auto token = drafted ? *pending : static_cast<std::uint32_t>(host_argmax(logits));
    pending.reset();
    if (is_stop(stops, token)) break;
    ++g;
    if (drafted) continue;
    if (draft && g + 1 < tg && gigachat4_mtp_gate(m)) {
      const std::uint32_t d = gigachat4_mtp_draft(m, token);
      if (!is_stop(stops, d)) {
        Gigachat4Verified v = gigachat4_mtp_verify_step(m, token, d);
        logits = std::move(v.logits);
        if (v.accepted) pending = d;
        continue;
      }
    }
    if (g < tg) logits = gigachat4_forward_step(m, std::span(&token, 1), true);
  }
  return g;
}

struct Figures {
  double pp = 0, tg = 0;
  std::uint64_t offered = 0, accepted = 0;
};

// pp512 then the decode, `reps` times on a fresh sequence each; the means.
Figures measure(Gigachat4Model& m, const std::vector<std::uint32_t>& stops, std::uint64_t tg, int reps, bool draft) {
  const auto prompt = bench::bench_prompt_ids(512);
  gigachat4_reset_state(m);
  gigachat4_forward(m, prompt);  // warm-up
  Figures f;
  m.mtp_drafted = m.mtp_accepted = 0;
  for (int rep = 0; rep < reps; ++rep) {
    gigachat4_reset_state(m);
    auto t = Clock::now();
    std::vector<float> logits = gigachat4_forward(m, prompt);
    f.pp += 512.0 / seconds_since(t) / reps;
    t = Clock::now();
    const std::uint64_t g = decode(m, std::move(logits), tg, stops, draft);
    f.tg += static_cast<double>(g) / seconds_since(t) / reps;
  }
  f.offered = m.mtp_drafted;
  f.accepted = m.mtp_accepted;
  return f;
}

int write_models(const std::string& dir, const std::vector<GigaBenchVariant>& variants) {
  std::filesystem::create_directories(dir);
  for (GigaBenchVariant v : variants) {
    const auto t = Clock::now();
    fixture::TempDir tmp;
    const std::string name = std::string("gigachat4-") + bench::gigachat4_variant_name(v) + ".gguf";
    const std::string built = fixture::write_family_model(tmp, bench::gigachat4_bench_options(v), name);
    std::filesystem::copy_file(built, dir + "/" + name, std::filesystem::copy_options::overwrite_existing);
    std::printf("%s/%s written in %.0f s\n", dir.c_str(), name.c_str(), seconds_since(t));
  }
  return 0;
}

int run(const std::vector<GigaBenchVariant>& variants, std::uint64_t tg, int reps) {
  std::printf("load average at start %.1f\n", load_average());
  const bench::Int8Sequence seq = bench::best_int8_sequence();
  const double peak = bench::int8_peak(seq, kThreads);
  set_pool_threads(kThreads);
  const double bw = bench::pool_read_bandwidth();
  std::printf("8 threads: read bandwidth %.1f GB/s, int8 peak %.1f G multiply-adds/s (%s) | load %.1f\n", bw / 1e9,
              peak / 1e9, seq.name, load_average());
  std::printf("%-10s %8s %9s %8s | %-5s %9s %6s %8s %7s %9s | %9s %6s | %s\n", "model", "MB file", "MB/token",
              "MB/draft", "run", "tok/s", "read%", "tok/ver", "accept", "offered", "pp512", "int8%", "load");
  for (GigaBenchVariant v : variants) {
    fixture::TempDir dir;
    const std::string path = fixture::write_family_model(dir, bench::gigachat4_bench_options(v), "gigachat4.gguf");
    auto file = open_model_gguf(path);
    if (!file) bench::die("open", file.error());
    auto tokenizer = load_tokenizer(*file);
    if (!tokenizer) bench::die("tokenizer", tokenizer.error());
    const std::vector<std::uint32_t> stops = tokenizer->stop_ids();
    const double file_mb = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
    for (const bool draft : {false, true}) {
      auto loaded = gigachat4_load_model(*file, {.mtp = draft});
      if (!loaded) bench::die("load", loaded.error());
      Gigachat4Model& m = *loaded;
      const TokenWeights token = main_reads(m, true), prompt = main_reads(m, false), block = mtp_reads(m);
      const Figures f = measure(m, stops, tg, reps, draft);
      const double bound = bw / token.bytes, compute = peak / prompt.macs;
      char per_ver[16] = "-", accept[16] = "-";
      if (f.offered > 0) {
        std::snprintf(per_ver, sizeof per_ver, "%.2f",
                      1.0 + static_cast<double>(f.accepted) / static_cast<double>(f.offered));
        std::snprintf(accept, sizeof accept, "%.1f%%",
                      100.0 * static_cast<double>(f.accepted) / static_cast<double>(f.offered));
      }
      std::printf("%-10s %8.0f %9.1f %8.1f | %-5s %9.1f %5.0f%% %8s %7s %4llu/%-4llu | %9.1f %5.1f%% | %.1f\n",
                  bench::gigachat4_variant_name(v), file_mb, token.bytes / 1e6, block.bytes / 1e6,
                  draft ? "mtp" : "plain", f.tg, 100.0 * f.tg / bound, per_ver, accept,
                  static_cast<unsigned long long>(f.accepted), static_cast<unsigned long long>(f.offered), f.pp,
                  100.0 * f.pp / compute, load_average());
      if (draft && f.offered == 0)
        std::printf("           (no drafts: %s)\n",
                    gigachat4_mtp_gate(m) ? "every draft was a stop id"
                                          : "the recurrent layers' state is on the host, where a draft cannot be "
                                            "rolled back");
      std::fflush(stdout);
    }
  }
  std::printf("load average at the end %.1f\n", load_average());
  return 0;
}

}  // namespace
}  // namespace torvex

int main(int argc, char** argv) {
  using namespace torvex;
  std::vector<GigaBenchVariant> variants;
  std::string write_dir;
  std::uint64_t tg = 64;
  int reps = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with("--write="))
      write_dir = a.substr(8);
    else if (a.starts_with("--tg="))
      tg = std::strtoull(a.c_str() + 5, nullptr, 10);
    else if (a.starts_with("--reps="))
      reps = std::max(1, std::atoi(a.c_str() + 7));
    else if (a == "hybrid")
      variants.push_back(GigaBenchVariant::Hybrid);
    else if (a == "attention")
      variants.push_back(GigaBenchVariant::Attention);
    else if (a == "agreeing")
      variants.push_back(GigaBenchVariant::Agreeing);
    else
      return std::fprintf(stderr, "unknown argument %s (models: hybrid attention agreeing)\n", a.c_str()), 2;
  }
  if (variants.empty()) variants = {GigaBenchVariant::Hybrid, GigaBenchVariant::Attention, GigaBenchVariant::Agreeing};
  if (!write_dir.empty()) return write_models(write_dir, variants);
  return run(variants, tg, reps);
}
