// Decode and prefill speed of the CPU model on builder models of real
// shapes (width 1024, a 151,936-row vocabulary, untied output), against the
// machine's own bounds:
// - bandwidth bound: read bandwidth at the same thread count, measured just
//   before each decode round, over the weight bytes a token reads;
// - compute bound: the machine's int8 multiply-add peak on all threads (the
//   best byte multiply-add sequence the processor has, common/int8_peak.hpp)
//   over the multiply-adds a token needs (one per weight a token reads).
// Machine figures first: the int8 peak per thread count 1/2/4/8, and the
// batched Q8_0 product on cache-resident data at 1 and 8 threads (how near
// the product itself comes to the peak).
// Per model: bytes per token; per thread count 1/2/4/8 the read bandwidth,
// the fast road's and the exact road's decode speed with their share of the
// bound, pool loops (waits) and allocations per token; prefill of 512
// tokens at 8 threads for the default chunk and several
// TORVEX_CPU_PREFILL_CHUNK values.
//
// Building a model prints what the fast road's load repacked (matrices,
// seconds, bytes of groups against file rows, mapped pages given back) and
// the resident memory before and after that load.
//
// Then pp4096 at the default chunk, and for it and pp512 the shares of the
// prompt's time: weight products, attention, delta rule, the rest.
//
// Usage: bench_model_speed [--machine] [--prefill] [--fast-decode] [--threads=N] [model ...]
// (hybrid_q8_0 hybrid_q4_0 dense_q8_0 dense_q4_0 moe_q4_0 next_q4_0, or a
// .gguf file; default: hybrid_q8_0 dense_q8_0 dense_q4_0).
// --fast-decode measures the fast road's decode alone (no exact road, no
// prefill); --threads=N only that thread count (for profiling one);
// --prefill the prompt figures alone (no decode);
// --machine only the machine figures (no model). The
// machine's load average is printed with every figure: on a shared machine
// the figures are only as good as it.
//
// For bench/model/table.py (one JSON object a line):
//   --write=DIR [model ...]   writes the benchmark models (default: all) as
//                             DIR/{name}.gguf, to run in the bench command;
//   --bounds [--threads=N]    int8 peak and read bandwidth at 1/2/4/6/8
//                             threads (or N);
//   --products [--threads=N]  the batched product alone at the models'
//                             prefill shapes, per instruction form the
//                             processor runs, against that form's int8
//                             peak (and Q4_0 against its lane step's
//                             rate), at 1 and 8 threads (or N);
//   --figures [--threads=N] model ...  per model at 8 threads (or N): size,
//                             the fast road's repack and resident memory,
//                             decode waits and allocations per token, and
//                             the shares of pp512 and pp4096.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/argmax.hpp"
#include "base/pool.hpp"
#include "base/run_env.hpp"
#include "common/int8_peak.hpp"
#include "common/memory.hpp"
#include "common/run_report.hpp"
#include "cpu_moe/gemm_rows.hpp"
#include "gguf/model_file.hpp"
#include "model/model.hpp"
#include "support/alloc_counter.hpp"
#include "support/gguf_fixture.hpp"
#include "support/tiny_model.hpp"

namespace torvex {
namespace {

using bench::Clock;
using bench::die;
using bench::load_average;
using bench::seconds_since;

// ---- Read bandwidth: 1 GiB read by the pool's threads, best of three.
constexpr std::size_t kReadBytes = std::size_t{1} << 30;

const std::uint8_t* read_buffer() {
  static std::unique_ptr<std::uint64_t[]> b = [] {
    std::unique_ptr<std::uint64_t[]> p(new std::uint64_t[kReadBytes / 8]);
    set_pool_threads(0);
    parallel_for(kReadBytes / 8, 1 << 16, [&](std::size_t b0, std::size_t e) {
      for (std::size_t i = b0; i < e; ++i) p[i] = i * 0x9E3779B97F4A7C15ull;
    });
    return p;
  }();
  return reinterpret_cast<const std::uint8_t*>(b.get());
}

using bench::read_range;

double read_bandwidth(std::size_t threads) {
  const std::uint8_t* buf = read_buffer();
  set_pool_threads(threads);
  constexpr std::size_t kPiece = 1 << 20;
  std::vector<std::uint64_t> sink(kReadBytes / kPiece);
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    const auto t = Clock::now();
    parallel_for(sink.size(), 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) sink[i] = read_range(buf + i * kPiece, kPiece);
    });
    best = std::max(best, static_cast<double>(kReadBytes) / seconds_since(t));
  }
  volatile std::uint64_t keep = sink[0];
  (void)keep;
  return best;
}

// ---- Byte multiply-adds per second of the batched product: 32 weight rows
// of `cols` values of `type` against 64 inputs (a prefill tile), on
// cache-resident data, each of `threads` pool threads running the same calls.
// `form`: over rows repacked once, as the fast road keeps them, in that
// instruction form; none: gemm_rows_fast as a product calls it (0 when a
// switch turns it off).
double batched_rate(QuantType type, std::size_t cols, std::size_t threads, std::optional<X8Form> form) {
  constexpr std::size_t kRows = 32, kP = 64;
  const std::uint8_t code = quant_code(type);
  const std::size_t rb = row_bytes(type, cols), bb = block_bytes(type);
  std::vector<std::uint8_t> w(kRows * rb);
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<std::uint8_t>(i * 131 + 7);
  for (std::size_t at = 0; at < w.size(); at += bb) {
    w[at] = 0x00;
    w[at + 1] = 0x14;  // a small f16 scale
  }
  std::vector<std::uint8_t> groups(kRows / 8 * (rb / bb) * x8_group_bytes(code));
  if (form) pack_rows_x8(code, w, rb, kRows, groups);
  std::vector<std::vector<BlockQ8K>> blocks;
  std::vector<ActRow> acts;
  for (std::size_t a = 0; a < kP; ++a) {
    std::vector<float> x(cols);
    for (std::size_t k = 0; k < cols; ++k) x[k] = static_cast<float>((k * 7 + a * 13) % 31) - 15.0f;
    blocks.push_back(quantize_q8k(x));
  }
  for (auto& b : blocks) acts.push_back({b.data(), b.size()});
  set_pool_threads(threads);
  // Long enough (tens of milliseconds per thread) that waking the pool's
  // threads does not count; the best of three.
  const int rounds = static_cast<int>(std::max<std::size_t>(40, 400 * 4096 / cols));
  double best = 0;
  for (int trial = 0; trial < 3; ++trial) {
    const auto t = Clock::now();
    std::atomic<bool> declined{false};
    parallel_for(threads, 1, [&](std::size_t b, std::size_t e) {
      std::vector<float> out(kRows * kP);
      for (std::size_t i = b; i < e; ++i)
        for (int r = 0; r < rounds; ++r) {
          const bool ran = form ? gemm_rows_packed_form(*form, code, groups, rb / bb, acts, 1.0f, out)
                                : gemm_rows_fast(code, w, rb, acts, 1.0f, out);
          if (!ran) declined = true;
        }
    });
    if (declined) return 0;  // switched off: nothing was multiplied
    best = std::max(best, static_cast<double>(threads * rounds * kRows * cols * kP) / seconds_since(t));
  }
  return best;
}

double batched_q8_0_rate(std::size_t threads) { return batched_rate(QuantType::Q8_0, 4096, threads, std::nullopt); }

// One JSON line per instruction form this processor runs, weight type, row
// length of the benchmark models' products (1024: attention and gate / up
// inputs; 3072: the dense models' down input) and thread count: the batched
// product over repacked rows against the int8 peak of the same instructions
// and, for Q4_0, against its lane step's rate (bound_g): the most its bits
// allow in that form.
void products(const std::vector<std::size_t>& counts) {
  for (X8Form form : kX8Forms) {
    if (!x8_form_runs(form)) continue;
    const bench::Int8Sequence seq = bench::form_int8_sequence(static_cast<int>(form));
    const bench::Int8Sequence lane = bench::form_lane_sequence(static_cast<int>(form));
    for (std::size_t t : counts) {
      const double peak = bench::int8_peak(seq, t), lane_bound = bench::int8_peak(lane, t);
      for (QuantType type : {QuantType::Q8_0, QuantType::Q4_0})
        for (std::size_t cols : {1024u, 3072u}) {
          const double rate = batched_rate(type, cols, t, form);
          char bound[256] = "";
          if (type == QuantType::Q4_0)
            std::snprintf(bound, sizeof bound, ",\"bound\":\"%s\",\"bound_g\":%.1f,\"bound_share\":%.4f",
                          lane.name, lane_bound / 1e9, rate / lane_bound);
          std::printf("{\"form\":\"%s\",\"sequence\":\"%s\",\"type\":\"%s\",\"cols\":%zu,\"threads\":%zu,"
                      "\"product_g\":%.1f,\"peak_g\":%.1f,\"share\":%.4f%s,\"load\":%.1f}\n",
                      x8_form_name(form), seq.name, std::string(quant_type_name(type)).c_str(), cols, t, rate / 1e9,
                      peak / 1e9, rate / peak, bound, load_average());
          std::fflush(stdout);
        }
    }
  }
}

// ---- The models.
struct BenchModel {
  std::string name;
  fixture::TempDir dir;
  GgufFile file;
  std::unique_ptr<Model> fast, exact;
  std::uint64_t weights = 0, bytes_per_token = 0, weights_per_token = 0;
  double rss_before = 0, rss_after = 0;  // MB, around the fast road's load
};

// The benchmark models, width 1024 and a 151,936-row vocabulary:
// - hybrid_q8_0, hybrid_q4_0: 24 layers, three delta-rule layers to one
//   attention layer, 0.81B weights;
// - moe_q4_0: the same stack with 64 routed experts (4 used) and a shared
//   expert, 3.0B weights, 0.73B read per token;
// - next_q4_0: moe_q4_0 in the interleaved-key-head architecture, 8 key
//   heads for 16 value heads in the delta-rule layers;
// - dense_q8_0, dense_q4_0: 28 attention layers, 0.75B weights.
// Their vocabulary is the byte-level one padded to the table's rows, so the
// written files run in the bench command too.
const std::vector<std::string> kModelNames{"hybrid_q8_0", "hybrid_q4_0", "dense_q8_0", "dense_q4_0", "moe_q4_0",
                                           "next_q4_0"};

std::optional<fixture::TinyModelOptions> options(const std::string& name) {
  if (std::find(kModelNames.begin(), kModelNames.end(), name) == kModelNames.end()) return std::nullopt;
  fixture::TinyModelOptions o;
  o.n_vocab = 151936;
  o.silent_control_tokens = true;  // greedy replies run their whole length
  o.n_embd = 1024;
  o.matrix_type = name.ends_with("q4_0") ? QuantType::Q4_0 : QuantType::Q8_0;
  if (name.starts_with("dense")) {
    o.arch = "qwen3";
    o.hybrid = false;
    o.n_layer = 28;
    o.n_head = 16;
    o.n_head_kv = 8;
    o.head_dim = 128;
    o.n_ff = 3072;
    return o;
  }
  const bool experts = name == "moe_q4_0" || name == "next_q4_0";
  o.arch = name == "next_q4_0" ? "qwen3next" : experts ? "qwen35moe" : "qwen35";
  o.n_layer = 24;
  o.full_attention_interval = 4;
  o.n_head = 8;
  o.n_head_kv = 2;
  o.head_dim = 256;
  o.n_ff = 3584;
  o.ssm_d_inner = 2048;
  o.ssm_d_state = 128;
  o.ssm_n_group = name == "next_q4_0" ? 8 : 16;
  o.ssm_dt_rank = 16;
  if (experts) {
    o.n_expert = 64;
    o.n_expert_used = 4;
    o.n_ff_exp = 512;
    o.shared_expert = true;
    o.n_ff_shexp = 512;
  }
  return o;
}

// The process's resident memory (mapped file pages included), in MB.
double resident_mb() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long long size = 0, pages = 0;
  const bool ok = f != nullptr && std::fscanf(f, "%llu %llu", &size, &pages) == 2;
  if (f != nullptr) std::fclose(f);
  return ok ? static_cast<double>(pages) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6 : 0.0;
}

// A model of kModelNames written to a temporary folder, or a model file
// (a name ending in ".gguf"); the exact road is loaded too unless
// fast_only.
std::unique_ptr<BenchModel> build(const std::string& name, bool fast_only = false) {
  auto b = std::make_unique<BenchModel>();
  const auto t = Clock::now();
  if (name.ends_with(".gguf")) {
    b->name = std::filesystem::path(name).stem().string();
    auto file = open_model_gguf(name);
    if (!file) die(name, file.error());
    b->file = std::move(*file);
  } else {
    const auto o = options(name);
    if (!o) {
      std::fprintf(stderr, "unknown model %s (a .gguf file or one of the benchmark models)\n", name.c_str());
      std::exit(2);
    }
    b->name = name;
    b->file = open_model_gguf(fixture::write_tiny_model(b->dir, *o, name)).value();
  }
  b->rss_before = resident_mb();
  auto fast = load_model(b->file, true);
  if (!fast) die(name, fast.error());
  b->fast = std::make_unique<Model>(std::move(*fast));
  b->rss_after = resident_mb();
  if (!fast_only) b->exact = std::make_unique<Model>(load_model(b->file, false).value());
  const Model& m = *b->fast;
  const PackedRowsStats& pk = m.packed_rows;
  std::printf("%s: fast road load repacked %llu matrices in %.2f s: %.1f MB of eight-row groups for %.1f MB of file "
              "rows (%.1f MB of mapped pages given back); resident %.1f MB before the load, %.1f MB after\n",
              b->name.c_str(), static_cast<unsigned long long>(pk.tensors), pk.seconds,
              static_cast<double>(pk.bytes) / 1e6, static_cast<double>(pk.file_bytes) / 1e6,
              static_cast<double>(pk.released) / 1e6, b->rss_before, b->rss_after);
  for (const auto& [tname, info] : b->file.tensors) {
    std::uint64_t n = 1;
    for (std::uint64_t d : info.dims) n *= d;
    b->weights += n;
    if (tname == "token_embd.weight") continue;
    auto v = weights_tensor(m.weights, tname);
    if (!v) continue;
    std::uint64_t bytes = v->len, weights = v->ne0 * v->ne1;
    if (tname.find("_exps.") != std::string::npos) {
      bytes = bytes / m.config.n_expert * m.config.n_expert_used;
      weights = weights / m.config.n_expert * m.config.n_expert_used;
    }
    b->bytes_per_token += bytes;
    if (v->ne1 > 1) b->weights_per_token += weights;
  }
  std::printf("%s: %.2fB weights, built in %.0f s, %.1f MB read and %.0f M multiply-adds per token\n",
              b->name.c_str(), static_cast<double>(b->weights) / 1e9, seconds_since(t),
              static_cast<double>(b->bytes_per_token) / 1e6, static_cast<double>(b->weights_per_token) / 1e6);
  std::fflush(stdout);
  return b;
}

struct Decode {
  double tok_s = 0, loops = 0, allocs = 0;
  double idle = 0;  // the pool's idle share of worker time
};

// Decode from a short prompt for about `budget` seconds (at least 4 tokens).
Decode decode(const Model& m, double budget) {
  SequenceState s = alloc_layer_caches(m, 1024);
  std::vector<float> hidden(m.config.n_embd), logits(m.output.ne1);
  std::uint32_t token = 11;
  for (int warm = 0; warm < 2; ++warm) {
    (void)embed_token_into(m, token, hidden);
    (void)forward_step_into(m, s, hidden, s.next_pos, logits, token);
  }
  const std::uint64_t loops0 = pool_loops_handed_out(), allocs0 = fixture::allocation_count();
  const PoolWorkerTime pool0 = pool_worker_time();
  const auto t = Clock::now();
  int n = 0;
  while (n < 4 || (seconds_since(t) < budget && n < 256)) {
    (void)embed_token_into(m, token, hidden);
    (void)forward_step_into(m, s, hidden, s.next_pos, logits, token);
    // The greedy pick as the engine makes it.
    token = static_cast<std::uint32_t>(host_argmax(logits));
    ++n;
  }
  Decode d;
  const double wall = seconds_since(t);
  d.idle = pool_idle_share(pool0, pool_worker_time(), wall);
  d.tok_s = n / wall;
  d.loops = static_cast<double>(pool_loops_handed_out() - loops0) / n;
  d.allocs = static_cast<double>(fixture::allocation_count() - allocs0) / n;
  return d;
}

struct Prefill {
  double tok_s = 0;
  PrefillTimes times;
  double idle = 0;  // the pool's idle share of worker time
};

Prefill prefill_run(const Model& m, std::size_t n_tokens) {
  std::vector<std::uint32_t> prompt(n_tokens);
  for (std::size_t i = 0; i < n_tokens; ++i) prompt[i] = static_cast<std::uint32_t>((i * 37 + 11) % 150000);
  SequenceState s = alloc_layer_caches(m, n_tokens);
  const PoolWorkerTime pool0 = pool_worker_time();
  const auto t = Clock::now();
  (void)forward_batch(m, s, prompt, nullptr);
  const double wall = seconds_since(t);
  return {static_cast<double>(n_tokens) / wall, s.prefill_times, pool_idle_share(pool0, pool_worker_time(), wall)};
}


// The parts of a prompt's time, as shares of their sum.
void print_shares(const PrefillTimes& t) {
  const double all = std::max(1e-12, t.products + t.attention + t.delta + t.rest);
  std::printf("products %4.1f%%  attention %4.1f%%  delta rule %4.1f%%  rest %4.1f%%", 100 * t.products / all,
              100 * t.attention / all, 100 * t.delta / all, 100 * t.rest / all);
}

struct Options {
  bool prefill_only = false;
  bool fast_decode_only = false;
  bool machine_only = false;
  bool bounds = false;
  bool figures = false;
  bool products = false;
  std::string write_dir;
  std::size_t threads = 0;  // 0: 1, 2, 4 and 8
};

void print_shares_json(const char* key, const PrefillTimes& t) {
  const double all = std::max(1e-12, t.products + t.attention + t.delta + t.rest);
  std::printf("\"%s\":{\"products\":%.4f,\"attention\":%.4f,\"delta\":%.4f,\"rest\":%.4f}", key,
              t.products / all, t.attention / all, t.delta / all, t.rest / all);
}

// One JSON line per model for the table script: sizes, the fast road's
// load, decode waits and allocations per token, and the shares of pp512 and
// pp4096 at the default chunk.
void figures(BenchModel& b, std::size_t threads) {
  set_pool_threads(threads);
  const Decode d = decode(*b.fast, 2.0);
  const Prefill pp512 = prefill_run(*b.fast, 512);
  const Prefill pp4096 = prefill_run(*b.fast, 4096);
  const PackedRowsStats& pk = b.fast->packed_rows;
  std::printf("{\"model\":\"%s\",\"threads\":%zu,\"weights\":%llu,\"bytes_per_token\":%llu,"
              "\"weights_per_token\":%llu,\"repack_s\":%.3f,\"repack_mb\":%.1f,\"file_rows_mb\":%.1f,"
              "\"rss_before_mb\":%.1f,\"rss_after_mb\":%.1f,\"decode_tok_s\":%.2f,\"waits_per_token\":%.1f,"
              "\"allocs_per_token\":%.2f,\"pp512_tok_s\":%.1f,\"pp4096_tok_s\":%.1f,\"decode_idle\":%.4f,"
              "\"prefill_idle\":%.4f,",
              b.name.c_str(), threads, static_cast<unsigned long long>(b.weights),
              static_cast<unsigned long long>(b.bytes_per_token), static_cast<unsigned long long>(b.weights_per_token),
              pk.seconds, static_cast<double>(pk.bytes) / 1e6, static_cast<double>(pk.file_bytes) / 1e6, b.rss_before,
              b.rss_after, d.tok_s, d.loops, d.allocs, pp512.tok_s, pp4096.tok_s, d.idle, pp512.idle);
  print_shares_json("pp512_shares", pp512.times);
  std::printf(",");
  print_shares_json("pp4096_shares", pp4096.times);
  std::printf(",\"load\":%.1f}\n", load_average());
  std::fflush(stdout);
}

// One JSON line per thread count: the int8 multiply-add peak and the read
// bandwidth.
void bounds(const bench::Int8Sequence& seq, const std::vector<std::size_t>& counts) {
  for (std::size_t t : counts) {
    const double peak = bench::int8_peak(seq, t), bw = read_bandwidth(t);
    std::printf("{\"threads\":%zu,\"sequence\":\"%s\",\"int8_peak_g\":%.1f,\"read_gb_s\":%.2f,\"load\":%.1f}\n", t,
                seq.name, peak / 1e9, bw / 1e9, load_average());
    std::fflush(stdout);
  }
}

// Writes the named benchmark models as "{dir}/{name}.gguf".
void write_models(const std::string& dir, const std::vector<std::string>& names) {
  std::filesystem::create_directories(dir);
  for (const std::string& n : names) {
    const auto o = options(n);
    if (!o) {
      std::fprintf(stderr, "unknown model %s\n", n.c_str());
      std::exit(2);
    }
    const auto t = Clock::now();
    const std::string path = dir + "/" + n + ".gguf";
    fixture::tiny_model_builder(*o).write(path);
    std::printf("%s written in %.0f s\n", path.c_str(), seconds_since(t));
    std::fflush(stdout);
  }
}

void run(BenchModel& b, double peak, const Options& opt) {
  std::printf("\n%s  (%.1f MB/token)\n", b.name.c_str(), static_cast<double>(b.bytes_per_token) / 1e6);
  std::printf("  thr  read GB/s  bound tok/s |  fast tok/s  share  loops/tok allocs/tok  idle |  exact tok/s  share  loops/tok  idle | load\n");
  std::vector<std::size_t> counts{1, 2, 4, 8};
  if (opt.threads) counts = {opt.threads};
  if (opt.prefill_only) counts.clear();
  for (std::size_t t : counts) {
    const double bw = read_bandwidth(t);
    const double bound = bw / static_cast<double>(b.bytes_per_token);
    set_pool_threads(t);
    const Decode f = decode(*b.fast, 3.0);
    const Decode e = opt.fast_decode_only ? Decode{} : decode(*b.exact, 3.0);
    std::printf("  %3zu  %9.2f  %11.2f | %11.2f  %4.0f%%  %9.1f %10.2f  %3.0f%% | %12.2f  %4.0f%%  %9.1f  %3.0f%% | %.1f\n", t,
                bw / 1e9, bound, f.tok_s, 100 * f.tok_s / bound, f.loops, f.allocs, 100 * f.idle, e.tok_s,
                100 * e.tok_s / bound, e.loops, 100 * e.idle, load_average());
    std::fflush(stdout);
  }
  if (opt.fast_decode_only) return;
  set_pool_threads(8);
  const double compute_bound = peak / static_cast<double>(b.weights_per_token);
  std::printf("  pp512, 8 threads (compute bound %.0f tok/s at the int8 peak):\n", compute_bound);
  Prefill pp512;
  for (const char* chunk : {"", "16", "64", "128", "512"}) {
    if (*chunk) set_run_switch("TORVEX_CPU_PREFILL_CHUNK", std::string(chunk));
    const Prefill fast = prefill_run(*b.fast, 512);
    if (!*chunk) pp512 = fast;
    std::printf("    chunk %-7s fast %8.1f tok/s (%4.1f%% of int8 peak, pool idle %3.0f%%)", *chunk ? chunk : "default",
                fast.tok_s, 100 * fast.tok_s / compute_bound, 100 * fast.idle);
    if (!*chunk) {
      const Prefill exact = prefill_run(*b.exact, 512);
      std::printf("  exact %8.1f tok/s (pool idle %3.0f%%)", exact.tok_s, 100 * exact.idle);
    }
    std::printf("  | load %.1f\n", load_average());
    std::fflush(stdout);
    set_run_switch("TORVEX_CPU_PREFILL_CHUNK", std::nullopt);
  }
  std::printf("    pp512 fast, default chunk: ");
  print_shares(pp512.times);
  std::printf("\n");
  // A long prompt: the attention over a deep cache must not take over.
  const Prefill pp4096 = prefill_run(*b.fast, 4096);
  std::printf("  pp4096, 8 threads, default chunk: fast %8.1f tok/s (%4.1f%% of int8 peak, %.2f x pp512) | load %.1f\n",
              pp4096.tok_s, 100 * pp4096.tok_s / compute_bound, pp4096.tok_s / std::max(1e-12, pp512.tok_s),
              load_average());
  std::printf("    ");
  print_shares(pp4096.times);
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace
}  // namespace torvex

int main(int argc, char** argv) {
  using namespace torvex;
  std::vector<std::string> names;
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--machine")
      opt.machine_only = true;
    else if (a == "--prefill")
      opt.prefill_only = true;
    else if (a == "--fast-decode")
      opt.fast_decode_only = true;
    else if (a == "--bounds")
      opt.bounds = true;
    else if (a == "--figures")
      opt.figures = true;
    else if (a == "--products")
      opt.products = true;
    else if (a.starts_with("--write="))
      opt.write_dir = a.substr(8);
    else if (a.starts_with("--threads="))
      opt.threads = std::strtoul(a.c_str() + 10, nullptr, 10);
    else
      names.push_back(a);
  }
  if (!opt.write_dir.empty()) {
    write_models(opt.write_dir, names.empty() ? kModelNames : names);
    return 0;
  }
  if (opt.products) {
    products(opt.threads ? std::vector<std::size_t>{opt.threads} : std::vector<std::size_t>{1, 8});
    return 0;
  }
  const bench::Int8Sequence seq = bench::best_int8_sequence();
  if (opt.bounds) {
    bounds(seq, opt.threads ? std::vector<std::size_t>{opt.threads} : std::vector<std::size_t>{1, 2, 4, 6, 8});
    return 0;
  }
  if (opt.figures) {
    for (const std::string& n : names) {
      auto b = build(n, true);
      figures(*b, opt.threads ? opt.threads : 8);
    }
    return 0;
  }
  if (names.empty()) names = {"hybrid_q8_0", "dense_q8_0", "dense_q4_0"};
  std::printf("load average at start %.1f\n", load_average());
  std::printf("int8 multiply-add peak, %s:\n", seq.name);
  double peak8 = 0;
  for (std::size_t t : {1, 2, 4, 6, 8}) {
    const double p = bench::int8_peak(seq, t);
    if (t == 8) peak8 = p;
    std::printf("  %zu thread%s %8.1f G multiply-adds/s | load %.1f\n", t, t == 1 ? " " : "s", p / 1e9, load_average());
    std::fflush(stdout);
  }
  const double q1 = batched_q8_0_rate(1), q8 = batched_q8_0_rate(8);
  if (q1 == 0 || q8 == 0)
    std::printf("batched Q8_0 product: switched off (TORVEX_SCALAR, TORVEX_AVX512 or TORVEX_Q4K_X8=0)\n");
  else
    std::printf("batched Q8_0 product, cache-resident: 1 thread %.1f G/s, 8 threads %.1f G/s (%.0f%% of the peak) | load %.1f\n",
                q1 / 1e9, q8 / 1e9, 100 * q8 / peak8, load_average());
  if (opt.machine_only) return 0;
  for (const std::string& n : names) {
    auto b = build(n);
    run(*b, peak8, opt);
  }
  return 0;
}
