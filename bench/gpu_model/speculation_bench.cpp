// Speculative decoding on the first Vulkan device (lavapipe with
// TORVEX_VK_ALLOW_CPU=1): greedy decoding with n-gram drafts on a prompt
// that repeats one phrase, and with MTP drafts on a prompt of prose-like
// ids that never repeat, each against plain greedy decoding of the same
// prompt on the same model.
//
// The models are small random ones with an MTP head (a dense one and a
// hybrid one with delta-net layers), written to a temporary folder. Their
// drafts are accepted as often as a random model happens to agree with
// them; the figures tell the machinery's cost and gain, not a real model's.
//
// One JSON object a line per model, prompt and drafter: drafts made and
// accepted, rounds (one verification pass each when drafts were made, else
// one plain step), rounds that drafted, accepted drafts per round, tokens
// per round, tokens per verification pass (accepted drafts + 1 over the
// rounds that drafted), tokens per second with and without drafts, and
// whether the tokens were plain decoding's. Each decode runs twice and the second run
// counts (the first one compiles and captures). The machine is shared:
// every line carries the load average.
//
// Usage: bench_gpu_model_speculation [tokens] (default 128)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/run_report.hpp"
#include "backend_factory/factory.hpp"
#include "base/argmax.hpp"
#include "base/run_env.hpp"
#include "gguf/model_file.hpp"
#include "gpu_model/prefill.hpp"
#include "gpu_model/speculative.hpp"
#include "model/model.hpp"
#include "ngram/drafter.hpp"
#include "support/gguf_fixture.hpp"
#include "support/tiny_model.hpp"

namespace {

using namespace torvex;
using bench::load_average;

constexpr std::uint32_t kVocab = 1024;

struct Written {
  fixture::TempDir dir;
  std::unique_ptr<GgufFile> file;
  std::shared_ptr<const Model> model;
};

// Attention heads of 64 and delta-net key heads of 32, as the device
// kernels take them; an MTP block after the main layers.
std::unique_ptr<Written> write_model(bool hybrid) {
  auto w = std::make_unique<Written>();
  fixture::TinyModelOptions o;
  o.arch = hybrid ? "qwen35" : "qwen3";
  o.hybrid = hybrid;
  o.vocabulary = false;
  o.n_vocab = kVocab;
  o.n_layer = 4;
  o.full_attention_interval = 2;
  o.n_embd = 256;
  o.n_head = 4;
  o.n_head_kv = 2;
  o.head_dim = 64;
  o.n_ff = 512;
  o.ssm_d_inner = 256;
  o.ssm_d_state = 32;
  o.ssm_n_group = 2;
  o.ssm_dt_rank = 8;
  o.weight_range = 0.08f;
  o.mtp_head = true;
  const std::string path = fixture::write_tiny_model(w->dir, o);
  auto file = open_model_gguf(path);
  if (!file) return nullptr;
  w->file = std::make_unique<GgufFile>(std::move(*file));
  auto m = load_model(*w->file, false);
  if (!m) {
    std::fprintf(stderr, "load: %s\n", m.error().full().c_str());
    return nullptr;
  }
  w->model = std::make_shared<const Model>(std::move(*m));
  return w;
}

// One phrase of 16 ids six times over.
std::vector<std::uint32_t> repetitive_prompt() {
  std::vector<std::uint32_t> p;
  for (int r = 0; r < 6; ++r)
    for (std::uint32_t i = 0; i < 16; ++i) p.push_back((37 * i + 11) % kVocab);
  return p;
}

// 96 ids from a fixed walk that does not come back to a pair it made.
std::vector<std::uint32_t> prose_prompt() {
  std::vector<std::uint32_t> p;
  std::uint32_t x = 7;
  for (int i = 0; i < 96; ++i) {
    x = (x * 1103515245u + 12345u) & 0x7fffffffu;
    p.push_back((x >> 8) % kVocab);
  }
  return p;
}

struct Run {
  std::vector<std::uint32_t> tokens;
  double seconds = 0;
  std::uint64_t rounds = 0, drafting_rounds = 0, made = 0, accepted = 0;
};

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The prompt from a fresh sequence, then n tokens: plain greedy steps, or
// rounds with the model's n-gram drafter or its MTP head.
enum class Drafts { None, Ngram, Mtp };

Result<Run> decode(GpuModel& g, const std::vector<std::uint32_t>& prompt, std::size_t n, Drafts drafts) {
  TRY(reset_gpu_sequence(g));
  const std::vector<float> logits = TRY(gpu_prefill(g, prompt, no_between_chunks()));
  TRY(sync_drafters(g, g.tokens));
  Run out;
  std::uint32_t t = host_argmax(logits);
  out.tokens.push_back(t);
  const std::uint64_t made0 = g.spec_offered, accepted0 = g.spec_accepted;
  Sampler s = default_sampler();
  std::uint64_t previous = 0;
  const auto start = std::chrono::steady_clock::now();
  while (out.tokens.size() < n) {
    ++out.rounds;
    if (drafts == Drafts::None) {
      t = TRY(gpu_step_argmax(g, t));
      out.tokens.push_back(t);
      continue;
    }
    const SpecRound r =
        drafts == Drafts::Ngram ? TRY(ngram_speculative_steps(g, t, s)) : TRY(speculative_step(g, t, previous, s));
    if (r.tokens.size() > 1) ++out.drafting_rounds;
    for (std::uint64_t i = 1; i < r.kept; ++i) out.tokens.push_back(r.tokens[i]);
    out.tokens.push_back(r.next);
    t = r.next;
    previous = r.accepted;
  }
  out.seconds = since(start);
  out.tokens.resize(n);
  out.made = g.spec_offered - made0;
  out.accepted = g.spec_accepted - accepted0;
  return out;
}

// The second of two runs.
Result<Run> measured(GpuModel& g, const std::vector<std::uint32_t>& prompt, std::size_t n, Drafts drafts) {
  TRY(decode(g, prompt, n, drafts));
  return decode(g, prompt, n, drafts);
}

// A model on the Vulkan device: MTP drafts of `mtp` tokens a round, an
// n-gram drafter (suffix, then ngram-simple) when asked.
Result<GpuModel> on_device(const Written& w, std::uint64_t mtp, bool ngram) {
  auto backend = TRY(open_backend("vulkan", 0));
  GpuLoadArgs a;
  a.ctx = 1024;
  a.draft_len = mtp;
  // Without an MTP count the recurrent layers keep their snapshots for
  // the n-gram drafts only under this switch.
  set_run_switch("TORVEX_SPEC_SNAP", ngram ? std::optional<std::string>("1") : std::nullopt);
  Result<GpuModel> g = load_gpu_model(w.model, std::move(backend), a);
  set_run_switch("TORVEX_SPEC_SNAP", std::nullopt);
  if (!g) return fail(std::move(g.error()));
  if (ngram) {
    SpecOptions spec;
    spec.types = {SpecType::Suffix, SpecType::NgramSimple};
    spec.n_vocab = kVocab;
    g->ngram_drafter.emplace(TRY(new_ngram_drafter(spec, nullptr)));
  }
  return g;
}

Result<void> bench_model(const char* name, bool hybrid, std::size_t n) {
  std::unique_ptr<Written> w = write_model(hybrid);
  if (!w) return fail("could not write the {} model", name);
  struct Case {
    const char* prompt;
    std::vector<std::uint32_t> ids;
    Drafts drafts;
    const char* drafter;
    std::uint64_t mtp;
  };
  const std::vector<Case> cases = {
      {"repetitive", repetitive_prompt(), Drafts::Ngram, "ngram suffix,ngram-simple", 0},
      {"prose", prose_prompt(), Drafts::Mtp, "mtp 1", 1},
      {"prose", prose_prompt(), Drafts::Mtp, "mtp 3", 3},
  };
  for (const Case& c : cases) {
    GpuModel plain = TRY(on_device(*w, 0, false));
    const Run base = TRY(measured(plain, c.ids, n, Drafts::None));
    GpuModel drafting = TRY(on_device(*w, c.mtp, c.drafts == Drafts::Ngram));
    const Run r = TRY(measured(drafting, c.ids, n, c.drafts));
    const double rounds = static_cast<double>(std::max<std::uint64_t>(r.rounds, 1));
    const double tok_s = static_cast<double>(n - 1) / r.seconds, plain_tok_s = static_cast<double>(n - 1) / base.seconds;
    const double per_verify =
        r.drafting_rounds ? 1.0 + static_cast<double>(r.accepted) / static_cast<double>(r.drafting_rounds) : 0.0;
    std::printf(
        "{\"bench\":\"gpu_speculation\",\"backend\":\"%s\",\"model\":\"%s\",\"prompt\":\"%s\",\"drafter\":\"%s\","
        "\"tokens\":%zu,\"rounds\":%llu,\"drafting_rounds\":%llu,\"drafts_made\":%llu,\"drafts_accepted\":%llu,"
        "\"accepted_per_round\":%.3f,\"tokens_per_round\":%.3f,\"tokens_per_verify_pass\":%.3f,\"tok_s\":%.1f,"
        "\"plain_tok_s\":%.1f,"
        "\"speedup\":%.3f,\"same_tokens\":%s,\"load\":%.1f}\n",
        std::string(drafting.backend->name()).c_str(), name, c.prompt, c.drafter, n,
        static_cast<unsigned long long>(r.rounds), static_cast<unsigned long long>(r.drafting_rounds),
        static_cast<unsigned long long>(r.made), static_cast<unsigned long long>(r.accepted),
        static_cast<double>(r.accepted) / rounds, static_cast<double>(n - 1) / rounds, per_verify, tok_s, plain_tok_s,
        tok_s / plain_tok_s, r.tokens == base.tokens ? "true" : "false", load_average());
    std::fflush(stdout);
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? static_cast<std::size_t>(std::strtoull(argv[1], nullptr, 10)) : 128;
  if (n < 2) {
    std::fprintf(stderr, "usage: bench_gpu_model_speculation [tokens >= 2]\n");
    return 2;
  }
  for (const auto& [name, hybrid] : {std::pair{"dense", false}, std::pair{"hybrid", true}}) {
    if (Result<void> r = bench_model(name, hybrid, n); !r) {
      std::fprintf(stderr, "%s: %s\n", name, r.error().full().c_str());
      return 1;
    }
  }
  return 0;
}
