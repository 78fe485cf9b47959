// The GPU model's chunked prefill on Vulkan (Mesa's lavapipe when no GPU is
// there) against the CPU engine, on small written models (dense, hybrid and
// mixture-of-experts, 2 layers of width 256, Q8_0 matrices, context 4608):
// - pp512 and pp4096: prompt tokens per second through gpu_prefill with
//   the default chunk of 4096 rows (so each prompt is one chunk), and the
//   same prompt through the CPU engine's forward_batch, exact road (the
//   weights as the file has them, the model the device loads) and fast
//   road (repacked at load). The CPU runs on the pool's threads, lavapipe on
//   LP_NUM_THREADS threads, both set by --threads.
// - Host cost of one chunk: prefill_chunk called directly on the same
//   prompt, through a back end that forwards every operation to the Vulkan
//   one and times each call exclusively (a call made inside another, such as
//   the work of `parallel`, counts for itself only). The chunk's wall time
//   splits into: the engine's own code (everything outside back-end calls:
//   the host embedding of the tokens, the plan of each layer); recording of
//   the launches (the kernel operations, which record into the open command
//   buffer); the per-layer flushes (submission); copies and uploads; and
//   waits for the device (download, sync). Prompt attention reads the
//   chunk's start position back from the device, a wait for everything
//   recorded before it, hidden inside the launch; in this run the wrapper
//   syncs just before each attention launch, so that wait is counted as one
//   and the launch's own recording stays a host cost. The call returns once
//   every layer is submitted; the device's remaining work is waited for
//   outside ("dev after"). Engine, recording, flushes and copies summed are
//   the host cost of the chunk; divided by the layers, per layer. Lavapipe
//   runs submitted work on other threads of the same processor while later
//   layers are recorded, so the host figures carry that contention.
//
// Each model is warmed up once by a 64-token prompt (lavapipe compiles its
// pipelines on first use); each figure is the best of --reps runs. A
// readable table, then one JSON object a line; the load average with every
// figure.
//
// Usage: bench_gpu_model_prefill [--threads=N] [--reps=R] [--sizes=512,4096]
//                                [dense] [hybrid] [moe]
// (default: 4 threads, 1 run, all three models).
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/run_report.hpp"
#include "backend_factory/factory.hpp"
#include "base/pool.hpp"
#include "base/run_env.hpp"
#include "gguf/model_file.hpp"
#include "gpu_model/gpu_model.hpp"
#include "gpu_model/prefill.hpp"
#include "model/model.hpp"
#include "support/gguf_fixture.hpp"
#include "support/tiny_model.hpp"

namespace torvex {
namespace {

using bench::Clock;
using bench::die;
using bench::load_average;
using bench::seconds_since;

// ---- The timing back end.
enum Part : std::size_t { kEngine, kRecord, kFlush, kCopy, kWait, kParts };

constexpr Part part_of(std::string_view kind, std::string_view name) {
  if (name == "flush") return kFlush;
  if (name == "sync" || name == "download") return kWait;
  if (kind == "KERNEL" || kind == "KERNEL_ADDR") return kRecord;
  return kCopy;
}

struct Split {
  std::array<double, kParts> seconds{};
  std::uint64_t launches = 0, flushes = 0;
};

// Forwards every operation to `inner` and adds each call's own time (the
// time of calls made inside it excluded) to its part; the time between calls
// goes to the engine.
class TimingBackend : public Backend {
 public:
  explicit TimingBackend(std::unique_ptr<Backend> inner) : inner_(std::move(inner)) {}

  // Starts a window: the sums cleared, the engine's time running; with
  // `settle`, a sync before every prompt attention launch.
  void start(bool settle) {
    settle_ = settle;
    settle_error_.reset();
    split_ = {};
    current_ = kEngine;
    mark_ = Clock::now();
  }
  // The sums up to now; the error of a settling sync, if one failed.
  Result<Split> taken() {
    switch_to(current_);
    settle_ = false;
    if (settle_error_) return std::unexpected(*settle_error_);
    return split_;
  }

#define TORVEX_TIMED_QUAL_CONST(kind, ret, name, params, args) \
  ret name params const override { return inner_->name args; }
#define TORVEX_TIMED_QUAL_NONE(kind, ret, name, params, args)                \
  ret name params override {                                                 \
    const Call timed_call_(*this, part_of(#kind, #name));                    \
    if (settle_ && std::string_view(#name) == "attn_prefill_ex") settle();   \
    return inner_->name args;                                                \
  }
#define TORVEX_TIMED(slot, kind, qual, ret, name, params, args) \
  TORVEX_TIMED_QUAL_##qual(kind, ret, name, params, args)
  TORVEX_BACKEND_OPS(TORVEX_TIMED)
#undef TORVEX_TIMED
#undef TORVEX_TIMED_QUAL_NONE
#undef TORVEX_TIMED_QUAL_CONST

 private:
  void settle() {
    if (auto r = sync(); !r && !settle_error_) settle_error_ = r.error();
  }
  // The time since the last switch goes to the running part; `to` runs next.
  Part switch_to(Part to) {
    const auto now = Clock::now();
    split_.seconds[current_] += std::chrono::duration<double>(now - mark_).count();
    mark_ = now;
    const Part was = current_;
    current_ = to;
    return was;
  }
  struct Call {
    TimingBackend& b;
    Part outer;
    Call(TimingBackend& backend, Part part) : b(backend), outer(backend.switch_to(part)) {
      if (part == kRecord) ++b.split_.launches;
      if (part == kFlush) ++b.split_.flushes;
    }
    ~Call() { b.switch_to(outer); }
  };

  std::unique_ptr<Backend> inner_;
  Split split_;
  Part current_ = kEngine;
  Clock::time_point mark_ = Clock::now();
  bool settle_ = false;
  std::optional<Error> settle_error_;
};

// ---- The models.
struct BenchModel {
  std::string name;
  fixture::TempDir dir;
  std::unique_ptr<GgufFile> file;
  std::shared_ptr<const Model> exact;
  std::unique_ptr<Model> fast;
};

constexpr std::uint64_t kCtx = 4608;
constexpr std::uint64_t kChunk = 4096;

// Width 256, 4 attention heads of 64 (2 key/value heads), feed-forward 512,
// 2 layers: lavapipe's products are slow, and pp4096 is to take well under a
// minute. The hybrid and mixture-of-experts stacks have one attention layer
// after one delta-rule layer (key heads of 64); the experts are 8 of 128
// rows, 2 used, with a shared one.
fixture::TinyModelOptions options(const std::string& name) {
  fixture::TinyModelOptions o;
  o.vocabulary = false;
  o.n_vocab = 1024;
  o.n_layer = 2;
  o.n_embd = 256;
  o.n_head = 4;
  o.n_head_kv = 2;
  o.head_dim = 64;
  o.n_ff = 512;
  o.matrix_type = QuantType::Q8_0;
  o.weight_range = 0.05f;
  if (name == "dense") {
    o.arch = "qwen3";
    o.hybrid = false;
    return o;
  }
  o.arch = name == "moe" ? "qwen35moe" : "qwen35";
  o.full_attention_interval = 2;
  o.ssm_d_inner = 256;
  o.ssm_d_state = 64;
  o.ssm_n_group = 2;
  o.ssm_dt_rank = 4;
  if (name == "moe") {
    o.n_expert = 8;
    o.n_expert_used = 2;
    o.n_ff_exp = 128;
    o.shared_expert = true;
    o.n_ff_shexp = 128;
  }
  return o;
}

std::unique_ptr<BenchModel> build(const std::string& name) {
  auto b = std::make_unique<BenchModel>();
  b->name = name;
  const std::string path = fixture::write_tiny_model(b->dir, options(name), name);
  auto file = open_model_gguf(path);
  if (!file) die(name, file.error());
  b->file = std::make_unique<GgufFile>(std::move(*file));
  auto exact = load_model(*b->file, false);
  if (!exact) die(name, exact.error());
  b->exact = std::make_shared<const Model>(std::move(*exact));
  auto fast = load_model(*b->file, true);
  if (!fast) die(name, fast.error());
  b->fast = std::make_unique<Model>(std::move(*fast));
  return b;
}

std::vector<std::uint32_t> prompt(std::size_t n) {
  std::vector<std::uint32_t> p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint32_t>((i * 37 + 11) % 1000);
  return p;
}

// ---- The runs.
double cpu_prefill(const Model& m, std::span<const std::uint32_t> tokens, int reps) {
  double best = 0;
  for (int r = 1; r <= reps; ++r) {
    SequenceState s = alloc_layer_caches(m, tokens.size());
    const auto t = Clock::now();
    if (auto out = forward_batch(m, s, tokens, nullptr); !out) die("forward_batch", out.error());
    best = std::max(best, static_cast<double>(tokens.size()) / seconds_since(t));
  }
  return best;
}

struct Device {
  GpuModel g;
  TimingBackend* timing = nullptr;
  std::uint64_t capacity = 0;
};

Device load_device(const BenchModel& b) {
  auto vk = open_backend("vulkan", 0);
  if (!vk) die("vulkan", vk.error());
  auto timed = std::make_unique<TimingBackend>(std::move(*vk));
  TimingBackend* timing = timed.get();
  GpuLoadArgs a;
  a.ctx = kCtx;
  a.chunk = kChunk;
  auto g = load_gpu_model(b.exact, std::move(timed), a);
  if (!g) die("load_gpu_model", g.error());
  if (!g->prefill_plan) {
    std::fprintf(stderr, "%s: the device model has no chunk buffers\n", b.name.c_str());
    std::exit(1);
  }
  const std::uint64_t capacity = g->prefill_plan->capacity;
  return Device{std::move(*g), timing, capacity};
}

double gpu_prefill_rate(Device& d, std::span<const std::uint32_t> tokens, int reps) {
  double best = 0;
  for (int r = 1; r <= reps; ++r) {
    if (auto z = reset_gpu_sequence(d.g); !z) die("reset_gpu_sequence", z.error());
    const auto t = Clock::now();
    if (auto out = gpu_prefill(d.g, tokens, no_between_chunks()); !out) die("gpu_prefill", out.error());
    best = std::max(best, static_cast<double>(tokens.size()) / seconds_since(t));
  }
  return best;
}

struct ChunkCost {
  Split split;       // of the prefill_chunk call
  double wall = 0;   // of the call
  double after = 0;  // the device's work left when it returned
};

// The run whose host cost (wall minus waits) is least.
ChunkCost chunk_cost(Device& d, std::span<const std::uint32_t> tokens, int reps) {
  ChunkCost best;
  double best_host = 1e30;
  for (int r = 1; r <= reps; ++r) {
    if (auto z = reset_gpu_sequence(d.g); !z) die("reset_gpu_sequence", z.error());
    if (auto z = d.g.backend->sync(); !z) die("sync", z.error());
    ChunkCost c;
    d.timing->start(true);
    const auto t = Clock::now();
    if (auto z = prefill_chunk(d.g, tokens, nullptr); !z) die("prefill_chunk", z.error());
    c.wall = seconds_since(t);
    auto split = d.timing->taken();
    if (!split) die("sync before attention", split.error());
    c.split = *split;
    const auto t2 = Clock::now();
    if (auto z = d.g.backend->sync(); !z) die("sync", z.error());
    c.after = seconds_since(t2);
    const double host = c.wall - c.split.seconds[kWait];
    if (host < best_host) {
      best_host = host;
      best = c;
    }
  }
  return best;
}

struct Row {
  std::string model;
  std::size_t n = 0;
  double gpu = 0, cpu_exact = 0, cpu_fast = 0;
  ChunkCost cost;
  double load = 0;
};

std::string json_line(const Row& r, std::size_t threads, std::uint64_t layers, std::uint64_t capacity) {
  const auto& s = r.cost.split.seconds;
  const double host = s[kEngine] + s[kRecord] + s[kFlush] + s[kCopy];
  return fmt::format(
      "{{\"model\":\"{}\",\"tokens\":{},\"threads\":{},\"layers\":{},\"chunk\":{},\"gpu_tok_s\":{:.1f},"
      "\"cpu_exact_tok_s\":{:.1f},\"cpu_fast_tok_s\":{:.1f},\"chunk_host_ms\":{:.3f},\"chunk_host_per_layer_ms\":{:.3f},"
      "\"engine_ms\":{:.3f},\"record_ms\":{:.3f},\"flush_ms\":{:.3f},\"copy_ms\":{:.3f},\"wait_ms\":{:.3f},"
      "\"device_after_ms\":{:.1f},\"launches\":{},\"flushes\":{},\"load\":{:.1f}}}\n",
      r.model, r.n, threads, layers, capacity, r.gpu, r.cpu_exact, r.cpu_fast, 1e3 * host,
      1e3 * host / static_cast<double>(layers), 1e3 * s[kEngine], 1e3 * s[kRecord], 1e3 * s[kFlush], 1e3 * s[kCopy],
      1e3 * s[kWait], 1e3 * r.cost.after, r.cost.split.launches, r.cost.split.flushes, r.load);
}

}  // namespace
}  // namespace torvex

int main(int argc, char** argv) {
  using namespace torvex;
  std::size_t threads = 4;
  int reps = 1;
  std::vector<std::size_t> sizes{512, 4096};
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with("--threads=")) {
      threads = std::max<std::size_t>(1, std::strtoul(a.c_str() + 10, nullptr, 10));
    } else if (a.starts_with("--reps=")) {
      reps = std::max(1, std::atoi(a.c_str() + 7));
    } else if (a.starts_with("--sizes=")) {
      sizes.clear();
      for (std::size_t at = 8; at < a.size();) {
        const std::size_t comma = std::min(a.find(',', at), a.size());
        const std::size_t n = std::strtoul(a.substr(at, comma - at).c_str(), nullptr, 10);
        if (n < 32 || n > kChunk) {
          std::fprintf(stderr, "--sizes: each size from 32 to %llu\n", static_cast<unsigned long long>(kChunk));
          return 2;
        }
        sizes.push_back(n);
        at = comma + 1;
      }
    } else if (a == "dense" || a == "hybrid" || a == "moe") {
      names.push_back(a);
    } else {
      std::fprintf(stderr, "usage: %s [--threads=N] [--reps=R] [--sizes=512,4096] [dense] [hybrid] [moe]\n", argv[0]);
      return 2;
    }
  }
  if (names.empty()) names = {"dense", "hybrid", "moe"};
  // The driver and its thread count are fixed before the device opens.
  if (!std::getenv("VK_ICD_FILENAMES") && std::string_view(TORVEX_LVP_ICD) != "")
    ::setenv("VK_ICD_FILENAMES", TORVEX_LVP_ICD, 0);
  ::setenv("LP_NUM_THREADS", std::to_string(threads).c_str(), 0);
  set_run_switch("TORVEX_VK_ALLOW_CPU", "1");
  set_pool_threads(threads);

  std::printf("load average at start %.1f; CPU pool threads %zu, LP_NUM_THREADS %s; best of %d runs\n",
              load_average(), pool_threads(), std::getenv("LP_NUM_THREADS"), reps);
  std::printf("%-7s %6s | %10s %10s %10s %7s | %9s %9s %8s %8s %8s %8s %8s %9s %7s | %5s\n", "model", "tokens",
              "gpu tok/s", "cpu exact", "cpu fast", "gpu/cpu", "host ms", "ms/layer", "engine", "record", "flush",
              "copy", "wait", "dev after", "launch", "load");
  std::fflush(stdout);
  std::vector<std::string> json;
  for (const std::string& name : names) {
    auto b = build(name);
    Device d = load_device(*b);
    const std::vector<std::uint32_t> warm = prompt(64);
    (void)gpu_prefill_rate(d, warm, 1);
    (void)cpu_prefill(*b->exact, warm, 1);
    (void)cpu_prefill(*b->fast, warm, 1);
    const std::uint64_t layers = b->exact->config.n_layer;
    for (std::size_t n : sizes) {
      const std::vector<std::uint32_t> tokens = prompt(n);
      Row r;
      r.model = name;
      r.n = n;
      r.gpu = gpu_prefill_rate(d, tokens, reps);
      r.cost = chunk_cost(d, tokens, reps);
      r.cpu_exact = cpu_prefill(*b->exact, tokens, reps);
      r.cpu_fast = cpu_prefill(*b->fast, tokens, reps);
      r.load = load_average();
      const auto& s = r.cost.split.seconds;
      const double host = s[kEngine] + s[kRecord] + s[kFlush] + s[kCopy];
      std::printf("%-7s %6zu | %10.1f %10.1f %10.1f %7.2f | %9.2f %9.3f %8.2f %8.2f %8.2f %8.2f %8.2f %9.1f %7llu | %5.1f\n",
                  name.c_str(), n, r.gpu, r.cpu_exact, r.cpu_fast, r.gpu / std::max(r.cpu_exact, r.cpu_fast),
                  1e3 * host, 1e3 * host / static_cast<double>(layers), 1e3 * s[kEngine], 1e3 * s[kRecord],
                  1e3 * s[kFlush], 1e3 * s[kCopy], 1e3 * s[kWait], 1e3 * r.cost.after,
                  static_cast<unsigned long long>(r.cost.split.launches), r.load);
      std::fflush(stdout);
      json.push_back(json_line(r, threads, layers, d.capacity));
    }
  }
  std::printf("(host ms: the chunk's engine + record + flush + copy time, all in ms; wait: waits inside the call; "
              "dev after: the device's work left when the call returned)\n");
  for (const std::string& j : json) std::fputs(j.c_str(), stdout);
  std::printf("load average at the end %.1f\n", load_average());
  return 0;
}
