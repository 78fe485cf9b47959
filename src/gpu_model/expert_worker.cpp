// The CPU expert worker: the step channel, the waits on the mailbox words,
// the answer of one layer and the CPU drivers of the routed experts.
#include "gpu_model/expert_worker.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "base/invariant.hpp"
#include "base/log.hpp"
#include "base/pool.hpp"
#include "base/run_env.hpp"
#include "base/text.hpp"
#include "model/internal.hpp"
#include "model/layers.hpp"
#include "model/model.hpp"
#include "weights/residency.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace torvex {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t round_up(std::uint64_t v, std::uint64_t m) { return (v + m - 1) / m * m; }

// TORVEX_TEST_WORKER_DELAY: milliseconds, an unsigned decimal with one
// optional leading "+".
std::optional<std::uint64_t> worker_delay() {
  const std::optional<std::string> v = run_switch("TORVEX_TEST_WORKER_DELAY");
  if (!v) return std::nullopt;
  return parse_plus_decimal(*v);
}

}  // namespace

struct CpuExpertWorkerShared {
  std::shared_ptr<const Model> model;
  std::vector<std::uint64_t> layers;
  MoeMailboxLayout layout;
  std::uint32_t* words = nullptr;
  MailboxWait wait;
  std::optional<std::uint64_t> delay_ms;
  std::size_t pool_threads = 1;  // threads of the worker's own pool
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> busy_ns{0};
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::uint32_t> steps;
  bool closed = false;

  std::optional<std::uint32_t> recv() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return closed || !steps.empty(); });
    if (steps.empty()) return std::nullopt;
    const std::uint32_t s = steps.front();
    steps.pop_front();
    return s;
  }
};

namespace {

// Waits for layer block b to be posted for sequence s: until word 0 equals
// s, has passed it (a newer request) or word 2 has reached it (no CPU work).
// Answers the last value read from word 0, or none when the worker stops.
std::optional<std::uint32_t> wait_layer(const CpuExpertWorkerShared& w, const std::uint32_t* b, std::uint32_t s) {
  const Clock::time_point t0 = Clock::now();
  std::uint32_t req = mailbox_load(b);
  while (req != s) {
    if (mailbox_reached(req, s) || mailbox_reached(mailbox_load(b + 2), s)) break;
    if (w.stop.load(std::memory_order_relaxed)) return std::nullopt;
    mailbox_wait_once(t0, w.wait);
    req = mailbox_load(b);
  }
  return req;
}

// The same wait with every thread of the worker's pool held awake: the
// first task to start waits, the others spin with pause hints until it is
// done or the spin time has passed, so the layer's products start on warm
// threads.
std::optional<std::uint32_t> wait_layer_broadcast(const CpuExpertWorkerShared& w, const std::uint32_t* b,
                                                  std::uint32_t s) {
  std::atomic<bool> claimed{false}, done{false};
  std::optional<std::uint32_t> outcome;
  parallel_for(w.pool_threads, 1, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) {
      if (!claimed.exchange(true, std::memory_order_acq_rel)) {
        outcome = wait_layer(w, b, s);
        done.store(true, std::memory_order_release);
        continue;
      }
      const Clock::time_point t0 = Clock::now();
      while (!done.load(std::memory_order_acquire) && Clock::now() - t0 < w.wait.spin) mailbox_pause();
    }
  });
  return outcome;
}

// The answer of one layer for sequence s; false when the loop is to end.
bool answer_layer(CpuExpertWorkerShared& w, std::uint64_t layer, std::uint32_t s,
                  std::optional<PageInSender>& page_in) {
  const MoeMailboxLayout& lay = w.layout;
  std::uint32_t* b = w.words + layer * lay.stride;
  const bool behind = !mailbox_reached(mailbox_load(b), s) && !mailbox_reached(mailbox_load(b + 2), s);
  const std::optional<std::uint32_t> req =
      behind && w.pool_threads >= 2 ? wait_layer_broadcast(w, b, s) : wait_layer(w, b, s);
  if (!req) return false;
  if (*req != s) return true;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const Clock::time_point t1 = Clock::now();
  const Model& model = *w.model;
  const std::uint64_t k = lay.k, n = lay.n;
  const std::vector<RouteEntry> routes = read_layer_routes(b, k);
  const std::uint64_t rows = routes.size() / std::max<std::uint64_t>(k, 1);
  // The cold experts' pages, read ahead while the first ones compute.
  std::vector<std::uint32_t> cold;
  for (const RouteEntry& r : routes)
    if (r.slot < 0) cold.push_back(r.id);
  if (!cold.empty() && page_in) {
    std::vector<ByteRange> ranges;
    const FfnTensors& f = layer_tensors(model, layer)->ffn;
    for (const TensorView* v : {&f.gate_exps, &f.up_exps, &f.down_exps})
      for (std::uint32_t e : cold)
        if (e < model.config.n_expert) ranges.push_back(expert_slice(*v, model.config.n_expert, e));
    prefetch_ranges(page_in, std::move(ranges));
  }
  // The rows with choices left to the CPU: one alone through the one-row
  // driver, several together, grouped by expert.
  std::vector<std::vector<ExpertChoice>> lists;
  std::vector<std::uint64_t> kept;
  for (std::uint64_t t = 0; t < rows; ++t) {
    std::vector<ExpertChoice> choices;
    for (std::uint64_t j = 0; j < k; ++j) {
      const RouteEntry& r = routes[t * k + j];
      if (r.slot < 0) choices.push_back({r.id, r.weight});
    }
    if (choices.empty()) continue;
    lists.push_back(std::move(choices));
    kept.push_back(t);
  }
  if (rows == 1 && !kept.empty()) {
    std::vector<float> x(n);
    std::memcpy(x.data(), b + lay.h_words, 4 * n);
    const std::vector<float> y = cpu_moe_one_row(model, layer, x, lists[0]);
    std::memcpy(b + lay.r_words, y.data(), 4 * n);
  } else if (!kept.empty()) {
    std::vector<float> x(kept.size() * n);
    for (std::size_t i = 0; i < kept.size(); ++i) std::memcpy(x.data() + i * n, b + lay.h_words + kept[i] * n, 4 * n);
    const std::vector<float> y = cpu_moe_rows(model, layer, x, lists);
    for (std::size_t i = 0; i < kept.size(); ++i) std::memcpy(b + lay.r_words + kept[i] * n, y.data() + i * n, 4 * n);
  }
  if (w.delay_ms && (layer + 31 * static_cast<std::uint64_t>(s)) % 17 == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(*w.delay_ms));
  std::atomic_thread_fence(std::memory_order_seq_cst);
  mailbox_store(b + 16, s);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const auto spent = Clock::now() - t1;
  w.busy_ns.fetch_add(spent.count() > 0 ? static_cast<std::uint64_t>(
                                              std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count())
                                        : 0);
  return true;
}

void worker_loop(CpuExpertWorkerShared& w) {
  std::optional<PageInSender> page_in;
  if (auto p = start_page_in_thread()) page_in = std::move(*p);
  while (const std::optional<std::uint32_t> s = w.recv()) {
    for (std::uint64_t layer : w.layers)
      if (!answer_layer(w, layer, *s, page_in)) return;
  }
}

}  // namespace

MoeMailboxLayout moe_mailbox_layout(std::uint64_t k, std::uint64_t n) {
  MoeMailboxLayout l;
  l.k = k;
  l.n = n;
  l.h_words = round_up(32 + 51 * k, 16);
  l.r_words = l.h_words + kMailboxRows * n;
  l.stride = round_up(l.h_words + 2 * kMailboxRows * n, 16);
  return l;
}

bool mailbox_reached(std::uint32_t word, std::uint32_t s) {
  return word != 0 && static_cast<std::int32_t>(word - s) >= 0;
}

std::vector<RouteEntry> read_layer_routes(const std::uint32_t* block, std::uint64_t k) {
  std::uint64_t rows = mailbox_load(block + 1);
  rows = std::clamp<std::uint64_t>(rows, 1, kMailboxRows);
  const std::uint64_t m = rows * k;
  std::vector<RouteEntry> out(m);
  for (std::uint64_t i = 0; i < m; ++i) {
    out[i].id = mailbox_load(block + 32 + i);
    out[i].weight = std::bit_cast<float>(mailbox_load(block + 32 + m + i));
    out[i].slot = static_cast<std::int32_t>(mailbox_load(block + 32 + 2 * m + i));
  }
  return out;
}

CpuExpertWorker::~CpuExpertWorker() {
  if (shared_) {
    shared_->stop.store(true);
    {
      std::lock_guard lock(shared_->m);
      shared_->closed = true;
    }
    shared_->cv.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

std::uint32_t* CpuExpertWorker::block(std::uint64_t layer) const {
  return static_cast<std::uint32_t*>(mailbox_.host) + layer * layout_.stride;
}

std::uint64_t CpuExpertWorker::busy_ns() const { return shared_ ? shared_->busy_ns.load() : 0; }

std::uint32_t CpuExpertWorker::post_step() {
  last_seq_ = last_seq_ == 0xffffffffu ? 1 : last_seq_ + 1;
  {
    std::lock_guard lock(shared_->m);
    if (!shared_->closed) shared_->steps.push_back(last_seq_);
  }
  shared_->cv.notify_all();
  return last_seq_;
}

Result<std::unique_ptr<CpuExpertWorker>> spawn_cpu_expert_worker(std::shared_ptr<const Model> model, Backend& backend,
                                                                 std::vector<std::uint64_t> layers,
                                                                 MailboxWait wait) {
  const ModelConfig& c = model->config;
  std::unique_ptr<CpuExpertWorker> w(new CpuExpertWorker());
  w->layout_ = moe_mailbox_layout(c.n_expert_used, c.n_embd);
  const std::uint64_t blocks = layers.empty() ? 0 : *std::max_element(layers.begin(), layers.end()) + 1;
  w->mailbox_ = TRY(backend.alloc_pinned(w->layout_.stride * blocks));
  if (blocks > 0) std::memset(w->mailbox_.host, 0, 4 * w->layout_.stride * blocks);
  w->layers_ = layers;
  auto shared = std::make_shared<CpuExpertWorkerShared>();
  shared->model = std::move(model);
  shared->layers = std::move(layers);
  shared->layout = w->layout_;
  shared->words = static_cast<std::uint32_t*>(w->mailbox_.host);
  shared->wait = wait;
  shared->delay_ms = worker_delay();
  auto pool = TRY(WorkerPool::start("torvex-experts", pool_threads()));
  shared->pool_threads = pool->threads();
  w->shared_ = shared;
  try {
    w->thread_ = std::thread([shared, pool = std::shared_ptr<WorkerPool>(std::move(pool))]() {
      // The loop and every product it starts run on the worker's own pool.
      pool->parallel_for(1, 1, [&](std::size_t, std::size_t) { worker_loop(*shared); });
    });
    // Named here, so the name is in place when the worker is handed out; the
    // system keeps 15 bytes of a thread's name and refuses a longer one.
    pthread_setname_np(w->thread_.native_handle(), std::string("torvex-cpu-experts").substr(0, 15).c_str());
  } catch (const std::system_error& e) {
    return fail("torvex-cpu-experts thread: {}", e.what());
  }
  return w;
}

Result<void> wait_mailbox_done(const std::uint32_t* block, std::uint32_t seq, const MailboxWait& wait) {
  const Clock::time_point t0 = Clock::now();
  while (mailbox_load(block + 16) != seq) {
    if (wait.give_up.count() > 0 && Clock::now() - t0 >= wait.give_up) return fail(gpu_lost_error());
    mailbox_wait_once(t0, wait);
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return {};
}

}  // namespace torvex
