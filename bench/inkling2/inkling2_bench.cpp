// Decode and prefill speed of the inkling2 engine on a builder model of an
// Inkling 2 shape (width 1024, five layers sliding/full/sliding/full/sliding
// with a core of layers 1 and 2 run three times, so nine layer runs a
// token; 8 query heads over 2 K/V heads of 128, a window of 512, relative
// bias and short convolutions; 32 experts of width 512 with 4 used; Q8_0, a
// few hundred MB), at 8 threads:
// - decode without a drafter: tokens/s and the share of the read-bandwidth
//   bound (the machine's read bandwidth over the weight bytes a token reads,
//   each layer run counted, the core's runs too);
// - decode with a DSpark drafter of the builder (random weights, so it
//   rarely agrees): tokens/s, tokens per verification, drafts accepted;
// - decode whose drafts are the true greedy continuation (a drafter that
//   always agrees, the verification's best case), 3 drafts a verification;
// - pp512: tokens/s and the share of the int8 compute bound (the machine's
//   int8 multiply-add peak over one multiply-add per weight a token uses).
// Usage: bench_inkling2 [folder to keep the model files in]. The load average
// is printed with every figure: on a shared machine the figures are only as
// good as it.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <type_traits>
#include <vector>

#include "base/argmax.hpp"
#include "base/pool.hpp"
#include "common/int8_peak.hpp"
#include "common/memory.hpp"
#include "common/run_report.hpp"
#include "drafters/dspark_model.hpp"
#include "families/inkling2/forward.hpp"
#include "families/inkling2/inkling2_model.hpp"
#include "families/inkling2/inkling2.hpp"
#include "families/inkling2/speculative.hpp"
#include "gguf/model_file.hpp"
#include "quant/quant_type.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

using bench::Clock;
using bench::load_average;
using bench::seconds_since;

constexpr std::size_t kThreads = 8;
constexpr std::size_t kDecode = 48;

double read_bandwidth() {
  return bench::best_read_bandwidth([](std::size_t n, std::size_t g, auto&& f) { parallel_for(n, g, f); });
}

// The weight bytes of one layer run: its attention-side matrices, the
// router and the used share of its experts.
double run_bytes(const Inkling2Model& m, const Inkling2Layer& L) {
  double bytes = 0;
  for (const Mat* x : {&L.attn_q, &L.attn_k, &L.attn_v, &L.attn_output, &L.attn_gate, &L.attn_rel,
                       &L.attn_sink_proj})
    bytes += static_cast<double>(x->len);
  for (const auto* x : {&L.attn_k_conv_proj, &L.attn_v_conv_proj})
    if (*x) bytes += static_cast<double>((*x)->len);
  bytes += static_cast<double>(L.ffn_gate_inp.size() * 4);
  const double used = static_cast<double>(m.hparams.n_expert_used) / static_cast<double>(m.hparams.n_expert);
  bytes += static_cast<double>(L.ffn_gate_up_exps.len + L.ffn_down_exps.len) * used;
  return bytes;
}

// The bytes a decode token reads: every layer run and the head.
double decode_bytes(const Inkling2Model& m) {
  double bytes = static_cast<double>(m.output.len);
  for (const Inkling2Run& r : inkling2_layer_run_map(m.hparams)) bytes += run_bytes(m, m.layers[r.layer]);
  return bytes;
}

// Multiply-adds of one prompt token: one per weight it uses (Q8_0: 34 bytes
// hold 32 weights).
double token_macs(const Inkling2Model& m) { return decode_bytes(m) * 32.0 / 34.0; }

std::vector<std::uint32_t> tokens(std::size_t n, std::uint64_t vocab) {
  std::vector<std::uint32_t> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<std::uint32_t>((i * 7919 + 13) % vocab);
  return ids;
}

[[noreturn]] void stop(const char* what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.full().c_str());
  std::exit(1);
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) stop(what, r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

int run(int argc, char** argv) {
  set_pool_threads(kThreads);
  test::Inkling2Shape s;
  s.E = 1024, s.H = 8, s.G = 2, s.hd = 128, s.N = 32, s.used = 4, s.F = 512, s.W = 512, s.M = 16, s.ctx = 4096;
  s.softcap = 30.0f;
  s.scales = false;
  fixture::FamilyModelOptions o = test::inkling2_options(s);
  o.matrix_type = QuantType::Q8_0;
  o.weight_range = 0.05f;
  fixture::TempDir tmp;
  const std::string dir = argc > 1 ? std::string(argv[1]) : tmp.path();
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/inkling2-bench.gguf";
  if (!std::filesystem::exists(path)) {
    fixture::TempDir scratch;
    std::filesystem::copy_file(fixture::write_family_model(scratch, o, "inkling2-bench.gguf"), path);
  }
  const std::uint64_t vocab = fixture::family_vocab_tokens(o).size();
  fixture::DSparkShape d;
  d.n_layer = 2, d.n_embd = s.E, d.n_ff = 2048, d.n_head = 8, d.n_head_kv = 2, d.head_dim = 128, d.rank = 64;
  d.vocab = vocab, d.block_size = 4;
  const std::string draft = dir + "/inkling2-bench-draft.gguf";
  if (!std::filesystem::exists(draft)) {
    fixture::TempDir scratch;
    std::filesystem::copy_file(fixture::dspark_builder(d).write_to(scratch, "draft.gguf"), draft);
  }
  GgufFile file = must(open_model_gguf(path), "model");
  Inkling2Model m = must(inkling2_load_model(file, 0), "load");
  const double bytes = decode_bytes(m);
  std::printf("model: %.0f MB on file, %llu layer runs, %.1f MB read per decode token, load average %.1f\n",
              static_cast<double>(std::filesystem::file_size(path)) / 1e6,
              static_cast<unsigned long long>(m.hparams.runs()), bytes / 1e6, load_average());
  const double bw = read_bandwidth();
  const double bound = bw / bytes;
  const bench::Int8Sequence seq = bench::best_int8_sequence();
  const double peak = bench::int8_peak(seq, kThreads);
  const double pp_bound = peak / token_macs(m);
  std::printf("bounds at %zu threads: read %.1f GB/s -> decode %.0f tokens/s; int8 %s %.0f G multiply-adds/s -> "
              "prefill %.0f tokens/s (load average %.1f)\n",
              kThreads, bw / 1e9, bound, seq.name, peak / 1e9, pp_bound, load_average());

  // pp512 (after one warm-up prompt).
  const std::vector<std::uint32_t> prompt = tokens(512, vocab);
  must(inkling2_prefill(m, prompt), "warm-up");
  reset_inkling2_session(m);
  auto t = Clock::now();
  std::vector<float> logits = must(inkling2_prefill(m, prompt), "prefill");
  const double pp = 512.0 / seconds_since(t);
  std::printf("pp512: %.1f tokens/s, %.1f%% of the int8 compute bound (load average %.1f)\n", pp, 100.0 * pp / pp_bound,
              load_average());

  // Plain greedy decode after a 64-token prompt; its tokens are the true
  // continuation for the agreeing drafts below.
  const std::vector<std::uint32_t> head = tokens(64, vocab);
  reset_inkling2_session(m);
  logits = must(inkling2_prefill(m, head), "prefill");
  std::vector<std::uint32_t> truth;
  t = Clock::now();
  for (std::size_t i = 0; i < kDecode; ++i) {
    truth.push_back(static_cast<std::uint32_t>(host_argmax(logits)));
    logits = must(inkling2_decode_step(m, truth.back()), "decode");
  }
  const double tg = static_cast<double>(kDecode) / seconds_since(t);
  std::printf("decode: %.1f tokens/s, %.1f%% of the bandwidth bound (load average %.1f)\n", tg, 100.0 * tg / bound,
              load_average());

  // The DSpark drafter of the builder.
  m.dspark = must(inkling2_load_dspark(draft, m), "draft model");
  m.draft_max = 3;
  m.spec_offered = m.spec_accepted = 0;
  reset_inkling2_session(m);
  std::vector<Inkling2Input> items;
  for (std::uint32_t id : head) items.push_back({id, {}});
  logits = must(inkling2_prefill_features(m, items), "prefill");
  std::uint32_t pending = static_cast<std::uint32_t>(host_argmax(logits));
  std::vector<std::uint32_t> got = {pending};
  std::size_t steps = 0;
  t = Clock::now();
  while (got.size() < kDecode) {
    const std::vector<std::uint32_t> out = must(
        inkling2_speculative_step_greedy(m, pending, std::min<std::uint64_t>(kDecode - got.size() - 1, 15), {}),
        "speculative step");
    ++steps;
    got.insert(got.end(), out.begin(), out.end());
    pending = got.back();
  }
  const double tg_draft = static_cast<double>(got.size() - 1) / seconds_since(t);
  got.resize(kDecode);
  std::printf("decode with the builder's DSpark drafter: %.1f tokens/s, %.2f tokens per verification, drafts "
              "accepted %llu/%llu, reply %s the plain one (load average %.1f)\n",
              tg_draft, static_cast<double>(kDecode - 1) / static_cast<double>(steps),
              static_cast<unsigned long long>(m.spec_accepted), static_cast<unsigned long long>(m.spec_offered),
              got == truth ? "equal to" : "DIFFERENT FROM", load_average());

  // Drafts that always agree: verification batches of [last, 3 true drafts].
  m.dspark.reset();
  reset_inkling2_session(m);
  must(inkling2_prefill(m, head), "prefill");
  std::size_t at = 0, verifications = 0;
  bool agree = true;
  t = Clock::now();
  while (at + 4 <= kDecode) {
    const std::vector<std::uint32_t> batch(truth.begin() + static_cast<std::ptrdiff_t>(at),
                                           truth.begin() + static_cast<std::ptrdiff_t>(at + 4));
    const Inkling2Verify v = must(inkling2_verify_forward(m, batch, false), "verify");
    for (std::size_t i = 0; i + 1 < batch.size(); ++i)
      agree = agree && host_argmax(v.result.rows[i]) == batch[i + 1];
    must(inkling2_commit_verify(m, v, batch.size(), batch), "commit");
    ++verifications;
    at += 4;
  }
  const double tg_agree = static_cast<double>(at) / seconds_since(t);
  std::printf("decode with drafts that always agree (3 a verification): %.1f tokens/s, 4.00 tokens per "
              "verification, %.1f%% of the bandwidth bound, checks %s (load average %.1f)\n",
              tg_agree, 100.0 * tg_agree / bound, agree ? "hold" : "FAIL", load_average());
  std::printf("model files: %s\n", dir.c_str());
  return 0;
}

}  // namespace
}  // namespace torvex

int main(int argc, char** argv) { return torvex::run(argc, argv); }
