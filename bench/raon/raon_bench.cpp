// Decode and prefill speed of the raon1 engine on a builder model of a Raon
// shape (test::raon_bench_shape: width 1024, eight blocks alternating RDA
// and MLA, 8 heads, RDA heads of 128, four hyper-connection streams, a dense
// first block, 16 experts of width 512 with 4 used and a shared expert, Q8_0,
// a few hundred MB), against the machine's bounds:
// - pp512 at 8 threads (tokens/s and the share of the int8 multiply-add
//   peak over the multiply-adds a prompt token's products need);
// - decode at 8 threads, 64 tokens after the prompt, each as tokens/s and
//   the share of the one-token bandwidth bound (the bytes a decode token
//   reads; a verification pass reads them once for several tokens, so a
//   drafting road can pass 100%):
//   - plain: one token step per pick (TORVEX_RAON_SPEC=0, no drafter);
//   - history: the suffix drafts of the sequence's own history, the
//     commands' road without a drafter;
//   - dflash: a DFlash drafter of random weights attached as --draft-model
//     attaches it (test::write_raon_bench_draft: two layers of width 1024,
//     capturing blocks 1, 3, 5 and 7 over the four streams, dynamic
//     convolutions, the candidate selector; Q8_0), at the default block
//     length and at TORVEX_DFLASH_BLOCK=8. Its drafts are guesses of random
//     weights: nearly every one is rejected, so its line measures what
//     drafting and a failed verification cost;
//   - scripted: the road's own continuation proposed as blocks of 3 (every
//     draft kept), the ceiling of the verification pass.
//   With drafts: verifications, tokens committed per verification and the
//   drafts' acceptance rate; where a road's reply is not the plain one, the
//   first token that differs (a verification picks from the chunk pass,
//   whose quantised activations can break the near-ties of a random model
//   the other way).
// Usage: bench_raon [--write=DIR]. The load average is printed with every
// figure: on a shared machine the figures are only as good as it.
// --write=DIR only writes the model as DIR/raon-bench.gguf and the draft
// file as DIR/raon-bench-dflash.gguf, for the commands (`bench`, `generate
// --draft-model`).
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/pool.hpp"
#include "base/run_env.hpp"
#include "common/family_bench.hpp"
#include "common/run_report.hpp"
#include "families/raon/raon.hpp"
#include "families/raon/raon_model.hpp"
#include "families/raon/speculative.hpp"
#include "gguf/model_file.hpp"
#include "support/gguf_fixture.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {
namespace {

using bench::Clock;
using bench::load_average;
using bench::seconds_since;

constexpr std::uint64_t kDecode = 64;

// The weights one token goes through: every block's mixer and sites, the
// dense network, the router, the used experts, the shared expert and the
// head.
bench::TokenWeights token_weights(const RaonModel& m) {
  bench::TokenWeights w;
  w.add(m.output);
  const double used = static_cast<double>(m.hparams.n_expert_used) / static_cast<double>(m.hparams.n_expert);
  for (const RaonLayer& L : m.layers) {
    w.add(L.hc_attn.fn_weight);
    w.add(L.hc_ffn.fn_weight);
    if (const auto* r = std::get_if<RdaAttention>(&L.attn)) {
      for (const Mat* x : {&r->attn_q, &r->attn_k, &r->attn_v, &r->ssm_g, &r->attn_output, &r->ssm_f_a, &r->ssm_f_b,
                           &r->ssm_beta, &r->ssm_rda})
        w.add(*x);
    } else {
      const auto& a = std::get<MlaAttention>(L.attn);
      for (const Mat* x : {&a.attn_q_a, &a.attn_q_b, &a.attn_kv_a_mqa, &a.attn_gate, &a.attn_output}) w.add(*x);
      for (const Mat& x : a.k_b_heads) w.add(x);
      for (const Mat& x : a.v_b_heads) w.add(x);
    }
    if (const auto* d = std::get_if<RaonDenseFfn>(&L.ffn)) {
      for (const Mat* x : {&d->ffn_gate, &d->ffn_up, &d->ffn_down}) w.add(*x);
    } else {
      const auto& f = std::get<RaonMoeFfn>(L.ffn);
      w.add(f.ffn_gate_inp);
      if (f.shared)
        for (const Mat* x : {&f.shared->ffn_gate_shexp, &f.shared->ffn_up_shexp, &f.shared->ffn_down_shexp}) w.add(*x);
      for (const Mat* x : {&f.ffn_gate_exps, &f.ffn_up_exps, &f.ffn_down_exps}) w.add(*x, used);
    }
  }
  return w;
}

// A block source that proposes the known continuation of the sequence.
struct ScriptedBlocks {
  const RaonModel* model = nullptr;
  std::vector<std::uint32_t> sequence;  // prompt, then the plain reply
  RaonBlockSource source() {
    RaonBlockSource s;
    s.block_size = 4;
    s.append = [](std::span<const std::vector<float>>) {};
    s.draft = [this](std::uint32_t, std::uint64_t count) {
      std::vector<std::uint32_t> d;
      const std::size_t p = model->tokens.size();  // the picked token sits at p
      for (std::uint64_t i = 0; i < count && p + 1 + i < sequence.size(); ++i) d.push_back(sequence[p + 1 + i]);
      return d;
    };
    return s;
  }
};

struct Road {
  const char* label;
  RaonBlockSource* blocks;
  const char* spec;   // TORVEX_RAON_SPEC
  const char* block;  // TORVEX_DFLASH_BLOCK
};

// The first index where two replies differ (the shorter one's length when
// one is a prefix of the other).
std::size_t first_difference(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return i;
}

// Prefills the prompt on a fresh sequence, then decodes kDecode tokens on
// the road; prints its lines (unless `quiet`) and returns the reply.
std::vector<std::uint32_t> decode_road(RaonModel& m, DFlashDrafter* drafter, const ModelTokenizer& tok,
                                       const std::vector<std::uint32_t>& prompt, const bench::TokenWeights& w,
                                       double bw, const Road& road, bool quiet = false) {
  set_run_switch("TORVEX_RAON_SPEC", road.spec ? std::optional<std::string>(road.spec) : std::nullopt);
  set_run_switch("TORVEX_DFLASH_BLOCK", road.block ? std::optional<std::string>(road.block) : std::nullopt);
  raon_reset_state(m);
  if (drafter) dflash_reset_context(*drafter);
  std::vector<float> logits = raon_forward(m, prompt);
  if (road.blocks != nullptr && !m.captured.empty()) {
    // The prompt's rows go to the drafter before the clock starts (the
    // first cycle would hand them over): decode is measured in the steady
    // state, this once-per-prompt cost on its own line.
    const auto t0 = Clock::now();
    std::vector<std::vector<float>> rows = std::move(m.captured);
    m.captured.clear();
    road.blocks->append(rows);
    if (!quiet)
      std::printf("  the prompt's %zu captured rows into the drafter's context: %.0f ms\n", rows.size(),
                1e3 * seconds_since(t0));
  }
  const auto t = Clock::now();
  const RaonDecoded r =
      raon_speculative_decode(m, road.blocks, tok, std::move(logits), kDecode, [](std::string_view) { return true; });
  const double rate = static_cast<double>(r.tokens.size()) / seconds_since(t);
  if (quiet) return r.tokens;
  bench::print_decode_line(road.label, rate, w, bw);
  if (r.verifications > 0)
    std::printf("  %zu tokens, %llu verifications, %.2f tokens per verification, %llu of %llu drafts kept (%.1f%%)\n",
                r.tokens.size(), static_cast<unsigned long long>(r.verifications),
                static_cast<double>(r.verifications + r.accepted) / static_cast<double>(r.verifications),
                static_cast<unsigned long long>(r.accepted), static_cast<unsigned long long>(r.drafted),
                r.drafted ? 100.0 * static_cast<double>(r.accepted) / static_cast<double>(r.drafted) : 0.0);
  else
    std::printf("  %zu tokens, no verification\n", r.tokens.size());
  std::fflush(stdout);
  return r.tokens;
}

fixture::FamilyModelOptions model_options() {
  return bench::bench_model_options(test::raon_options(test::raon_bench_shape()));
}

// Writes the model and the draft file into `dir`.
int write_files(const std::string& dir) {
  std::filesystem::create_directories(dir);
  const fixture::FamilyModelOptions o = model_options();
  const std::string model = dir + "/raon-bench.gguf", draft = dir + "/raon-bench-dflash.gguf";
  fixture::family_model_builder(o).write(model);
  const GgufFile file = bench::must("model file", open_model_gguf(model));
  const RaonModel loaded = bench::must("model", raon_load_model(file));
  const RaonHparams& hp = loaded.hparams;
  test::raon_bench_draft_builder(hp.n_embd, hp.hc_n, hp.n_vocab).write(draft);
  std::printf("%s and %s written\n", model.c_str(), draft.c_str());
  return 0;
}

int run() {
  set_pool_threads(8);
  const fixture::FamilyModelOptions o = model_options();
  fixture::TempDir dir;
  const std::string path = fixture::write_family_model(dir, o, "raon-bench.gguf");
  const GgufFile file = bench::must("model file", open_model_gguf(path));
  RaonModel m = bench::must("model", raon_load_model(file));
  const ModelTokenizer tokenizer = bench::must("tokenizer", load_tokenizer(file));
  const bench::TokenWeights w = token_weights(m);
  bench::print_model_line(path, w);

  const auto prompt = bench::bench_prompt_ids(512);
  bench::measure_prefill(
      prompt, w, [&](const std::vector<std::uint32_t>& ids) { return raon_forward(m, ids); },
      [&] { raon_reset_state(m); });

  const double bw = bench::pool_read_bandwidth();
  const std::vector<std::uint32_t> plain =
      decode_road(m, nullptr, tokenizer, prompt, w, bw, {"decode, plain", nullptr, "0", nullptr});
  const std::vector<std::uint32_t> history =
      decode_road(m, nullptr, tokenizer, prompt, w, bw, {"decode, history drafts", nullptr, nullptr, nullptr});
  if (history != plain)
    std::printf("  the reply differs from the plain one from token %zu on\n", first_difference(history, plain));

  // A verification picks from the chunk pass, whose products quantise the
  // activations where the token step's do not: on the near-ties of a random
  // model a pick can differ from the plain road's, and the script would stop
  // matching from there. So the script is the road's own reply, proposed
  // again until it reproduces itself.
  ScriptedBlocks scripted{&m, {}};
  RaonBlockSource perfect = scripted.source();
  const Road scripted_road{"decode, scripted blocks of 3", &perfect, "0", nullptr};
  std::vector<std::uint32_t> script = plain;
  for (int pass = 0; pass < 4; ++pass) {
    scripted.sequence = prompt;
    scripted.sequence.insert(scripted.sequence.end(), script.begin(), script.end());
    const std::vector<std::uint32_t> reply = decode_road(m, nullptr, tokenizer, prompt, w, bw, scripted_road, true);
    if (reply == script) break;
    script = reply;
  }
  scripted.sequence = prompt;
  scripted.sequence.insert(scripted.sequence.end(), script.begin(), script.end());
  const std::vector<std::uint32_t> kept = decode_road(m, nullptr, tokenizer, prompt, w, bw, scripted_road);
  if (kept != plain)
    std::printf("  the reply differs from the plain one from token %zu on\n", first_difference(kept, plain));

  const std::string draft_path = test::raon_bench_draft_builder(m.hparams.n_embd, m.hparams.hc_n, m.hparams.n_vocab)
                                     .write_to(dir, "raon-bench-dflash.gguf");
  auto attached = raon_attach_drafter(m, draft_path);
  if (!attached) bench::die("draft model", attached.error());
  DFlashDrafter& drafter = (*attached)->drafter;
  std::printf("draft model: %.0f MB on file, blocks of %llu, capturing %zu target blocks (load average %.1f)\n",
              static_cast<double>(std::filesystem::file_size(draft_path)) / 1e6,
              static_cast<unsigned long long>(drafter.block_size), drafter.target_layers.size(), load_average());
  RaonBlockSource dflash = raon_dflash_source(drafter, m);
  for (const Road& road : {Road{"decode, dflash (block length 4)", &dflash, "0", nullptr},
                           Road{"decode, dflash (block length 8)", &dflash, "0", "8"}}) {
    const std::vector<std::uint32_t> reply = decode_road(m, &drafter, tokenizer, prompt, w, bw, road);
    if (reply != plain)
      std::printf("  the reply differs from the plain one from token %zu on\n", first_difference(reply, plain));
  }
  set_run_switch("TORVEX_RAON_SPEC", std::nullopt);
  set_run_switch("TORVEX_DFLASH_BLOCK", std::nullopt);
  return 0;
}

}  // namespace
}  // namespace torvex

int main(int argc, char** argv) {
  const std::string a = argc > 1 ? argv[1] : "";
  if (a.starts_with("--write=")) return torvex::write_files(a.substr(8));
  if (!a.empty()) return std::fprintf(stderr, "usage: bench_raon [--write=DIR]\n"), 2;
  return torvex::run();
}
