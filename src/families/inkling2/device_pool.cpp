/*
 * Keeps the most used experts in slots on GPU 0 and computes the others on a CPU thread. Building
 * the pool groups layers by expert shape, sizes the slots to the free memory, starts the thread
 * and fills the slots. For each token a step number is posted, the thread answers each run's
 * misses through a pinned mailbox, and the accounting then reads the same mailbox and may exchange
 * experts. A group's occupants, the layers' slot maps, their device copies and the pinned slices
 * describe one placement and must change together, under the device lock.
 */
#include "families/inkling2/device_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/pool.hpp"
#include "base/run_env.hpp"
#include "families/inkling2/forward.hpp"
#include "family_ops/expert_split.hpp"
#include "mat/device.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace torvex {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kMiB = 1'048'576;
// Spare slots behind each group's occupant slots. They are never listed in occupants, so neither
// the fill nor an eviction touches them; inkling2_pool_load_expert accepts them as targets.
constexpr std::uint64_t kStagingSlots = 32;

// Rounds v up to a multiple of m, which must not be zero: rup(408, 16) is 416, and a multiple
// stays as it is.
std::uint64_t rup(std::uint64_t v, std::uint64_t m) { return (v + m - 1) / m * m; }

// A view of expert e among n, with the experts flag cleared. Its data address is also the key
// under which a slice is pinned and unpinned, so both sides must derive it from the same stacked
// matrix.
Mat host_slice(const Mat& stacked, std::uint64_t e, std::uint64_t n) {
  Mat m = expert_host_view(stacked, e, n);
  m.experts = false;
  return m;
}

// Relies on the rows dividing evenly by n, which inkling2_build_expert_pool checks before it calls
// this.
std::uint64_t expert_bytes(const Mat& stacked, std::uint64_t n) {
  return row_bytes(stacked.quant, stacked.cols) * (stacked.rows / n);
}

// The worker's thread body: each posted step, each pooled run in execution
// order.
void worker_loop(ChannelReceiver<std::uint32_t>& steps, const Inkling2Model& hosts, const std::vector<Inkling2Run>& runs,
                 const std::vector<std::optional<Inkling2HostExperts>>& experts, std::uint32_t* mailbox,
                 Inkling2MailboxLayout lay, std::atomic<bool>& stop, std::atomic<std::uint64_t>& cpu_ns,
                 MailboxWait wait) {
  const Inkling2Hparams& hp = hosts.hparams;
  const std::uint64_t k = hp.n_expert_used, E = hp.n_embd, N = hp.n_expert;
  std::vector<float> x(E);
  while (!stop.load()) {
    // The timeout bounds how long an idle worker can miss the stop flag. A closed channel ends the
    // thread; a plain timeout just looks again.
    std::optional<std::uint32_t> got = steps.recv_for(std::chrono::milliseconds(100));
    if (!got) {
      if (steps.closed()) return;
      continue;
    }
    const std::uint32_t s = *got;
    bool abandoned = false;
    for (const Inkling2Run& run : runs) {
      if (abandoned) break;
      // Word 0 of a slot carries the step that requests an answer, word 2 the step that needs
      // none, and word 16 the step the worker has answered. The routing starts at word 32.
      std::uint32_t* slot = mailbox + run.slot * lay.slot_words;
      const Clock::time_point t_wait = Clock::now();
      bool skip = false;
      while (true) {
        // One read of the request word decides: this step's request, a
        // later step's (the device is ahead), or nothing yet.
        const std::uint32_t w0 = mailbox_load(slot);
        if (w0 == s) break;
        // The stop flag is checked inside the wait too, because a device that has failed may never
        // write this slot and the destructor would then join for ever.
        if (stop.load()) return;
        const std::uint32_t w2 = mailbox_load(slot + 2);
        if (w2 == s) {
          skip = true;  // nothing of this run misses the slots
          break;
        }
        // A later step's request or skip here: the device has left step s
        // (it failed, or this wait fell behind) and never comes back to it.
        // The rest of step s is dropped, so the later step finds the
        // worker at its first run.
        if ((w0 != 0 && inkling2_step_not_earlier(w0, s)) || (w2 != 0 && inkling2_step_not_earlier(w2, s))) {
          abandoned = true;
          break;
        }
        mailbox_wait_once(t_wait, wait);
      }
      if (skip || abandoned) continue;
      // The request word was seen first; the fence keeps the reads of the input and the routing
      // below from moving ahead of it.
      std::atomic_thread_fence(std::memory_order_seq_cst);
      const Clock::time_point t0 = Clock::now();
      for (std::uint64_t i = 0; i < E; ++i) x[i] = std::bit_cast<float>(mailbox_load(slot + lay.in_off + i));
      const std::optional<Inkling2HostExperts>& he = run.layer < experts.size() ? experts[run.layer] : std::nullopt;
      std::vector<Inkling2ExpertRoute> routes;
      if (he) {
        // Three arrays of k words follow word 32: expert ids, weights as float bits, and slots.
        // With k = 8 they start at words 32, 40 and 48. A slot of 0 or more means the device
        // computes that expert itself, so only negative ones become routes, and an id outside the
        // expert range is passed over.
        for (std::uint64_t j = 0; j < k; ++j) {
          if (static_cast<std::int32_t>(mailbox_load(slot + 32 + 2 * k + j)) >= 0) continue;
          const std::uint64_t e = mailbox_load(slot + 32 + j);
          if (e >= N) continue;
          routes.push_back({host_slice(he->gate_up, e, N), host_slice(he->down, e, N),
                            std::bit_cast<float>(mailbox_load(slot + 32 + k + j)),
                            e < he->gate_up_scale.size() ? he->gate_up_scale[e] : 1.0f});
        }
      }
      // A run of a layer without host experts answers zeros: the device
      // never waits for ever.
      const std::vector<float> y = routes.empty() ? std::vector<float>(E, 0.0f) : inkling2_cpu_experts(routes, x, hosts);
      for (std::uint64_t i = 0; i < E; ++i)
        mailbox_store(slot + lay.out_off + i, std::bit_cast<std::uint32_t>(i < y.size() ? y[i] : 0.0f));
      std::atomic_thread_fence(std::memory_order_seq_cst);
      // The step number is written last, after a fence, because it announces the answer. Written
      // earlier, it could let the device read output left from a previous step.
      mailbox_store(slot + 16, s);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      // Only the computing time is counted, since t0 was taken after the wait for the request had
      // ended.
      cpu_ns.fetch_add(static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()));
    }
  }
}

}  // namespace

// Offsets are in 32-bit words from the start of a slot. For k = 8 and E = 4096: 51 * 8 = 408
// rounds up to 416, so the input starts at 448, the output at 448 + 69632 = 70080, and the slot
// takes 139712 words. The routing's 3k words end at 56, well before the input. Sizes are rounded
// to 16 words so that each slot starts on such a boundary.
Inkling2MailboxLayout inkling2_mailbox_layout(std::uint64_t k, std::uint64_t E) {
  Inkling2MailboxLayout l;
  l.in_off = 32 + rup(51 * k, 16);
  l.out_off = l.in_off + 17 * E;
  l.slot_words = rup(l.in_off + 34 * E, 16);
  return l;
}

// The stop flag ends a wait on the mailbox, and replacing the sender closes the channel, which
// ends a wait for a step. The join must finish before the members go, since the thread uses the
// mailbox through a raw pointer.
Inkling2ExpertWorker::~Inkling2ExpertWorker() {
  if (stop) stop->store(true);
  steps_tx = ChannelSender<std::uint32_t>();
  if (thread.joinable()) thread.join();
}

Result<std::unique_ptr<Inkling2ExpertWorker>> inkling2_start_expert_worker(
    Backend& backend, const Inkling2Hparams& hp, std::vector<Inkling2Run> runs,
    std::vector<std::optional<Inkling2HostExperts>> experts, MailboxWait wait) {
  auto w = std::make_unique<Inkling2ExpertWorker>();
  const Inkling2MailboxLayout lay = inkling2_mailbox_layout(hp.n_expert_used, hp.n_embd);
  // Sized by the highest slot number, not the number of runs, so gaps in the numbering are
  // allowed. An empty run list still gets one slot.
  std::uint64_t slots = 1;
  for (const Inkling2Run& r : runs) slots = std::max(slots, r.slot + 1);
  w->mailbox = TRY(backend.alloc_pinned(slots * lay.slot_words));
  w->mailbox_host = static_cast<std::uint32_t*>(w->mailbox.host);
  w->mailbox_dev = w->mailbox.addr;
  // No word may name a step before the first is posted.
  std::memset(w->mailbox.host, 0, slots * lay.slot_words * 4);
  w->k = hp.n_expert_used;
  w->n_embd = hp.n_embd;
  w->in_off = lay.in_off;
  w->out_off = lay.out_off;
  w->slot_words = lay.slot_words;
  // The flag and the counter are shared with the thread, whose closure holds its own references to
  // them.
  w->stop = std::make_shared<std::atomic<bool>>(false);
  w->cpu_ns = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto [tx, rx] = make_channel<std::uint32_t>();
  w->steps_tx = std::move(tx);
  std::shared_ptr<WorkerPool> pool = TRY(inkling2_worker_pool());
  // The worker gets a model that carries only the hyperparameters; the expert matrices reach it
  // separately through the experts argument.
  auto hosts = std::make_shared<Inkling2Model>();
  hosts->hparams = hp;
  try {
    w->thread = std::thread([rx = std::move(rx), hosts, runs = std::move(runs), experts = std::move(experts),
                             mailbox = w->mailbox_host, lay, stop = w->stop, cpu_ns = w->cpu_ns, wait,
                             pool]() mutable {
      pthread_setname_np(pthread_self(), "inkling-cpu-exp");
      // Inside a task of the private pool, so the experts' loops run on its
      // threads and never queue behind the process-wide loops.
      pool->parallel_for(1, 1, [&](std::size_t, std::size_t) {
        worker_loop(rx, *hosts, runs, experts, mailbox, lay, *stop, *cpu_ns, wait);
      });
    });
  } catch (const std::system_error& e) {
    // A std::thread that cannot start throws, and this turns it into an ordinary failure. The
    // half-built worker is then destroyed with no thread to join.
    return fail("inkling-cpu-experts thread: {}", e.what());
  }
  return w;
}

std::uint32_t inkling2_post_step(Inkling2ExpertWorker& worker) {
  std::uint32_t s = worker.step + 1;
  // Zero is skipped when the counter wraps, because the mailbox starts zeroed and 0 must keep
  // meaning "nothing posted": after 0xFFFFFFFF comes 1.
  if (s == 0) s = 1;
  worker.step = s;
  (void)worker.steps_tx.send(s);
  return s;
}

// Reads expert and slot pairs for mailbox slot d, where a negative slot marks a miss. The device
// must have finished the step, or the words may be a mix of two steps. The ids are returned as
// read, so callers that index with them must check the range.
std::vector<std::pair<std::uint64_t, std::int32_t>> inkling2_mailbox_routes(const Inkling2ExpertWorker& w,
                                                                           std::uint64_t d) {
  std::vector<std::pair<std::uint64_t, std::int32_t>> out;
  const std::uint32_t* slot = w.mailbox_host + d * w.slot_words;
  for (std::uint64_t j = 0; j < w.k; ++j)
    out.push_back({mailbox_load(slot + 32 + j), static_cast<std::int32_t>(mailbox_load(slot + 32 + 2 * w.k + j))});
  return out;
}

std::string inkling2_profile_name(const Inkling2Model& model) {
  const Inkling2Hparams& hp = model.hparams;
  const QuantType q = model.layers.empty() ? QuantType::F32 : model.layers[0].ffn_gate_up_exps.quant;
  // The name carries the layer count, expert count, width and first layer's quantization, so a
  // model that differs in one of these uses another file.
  return fmt::format("inkling2-profile-{}x{}-{}-{}.f32", hp.n_layer, hp.n_expert, hp.n_embd, quant_type_name(q));
}

namespace {

// A counted buffer on GPU 0 charged to its budget, or none.
std::shared_ptr<SharedDeviceBuffer> alloc_budgeted(HybridGpuContext& ctx, std::uint64_t bytes, std::uint64_t reserve) {
  if (bytes == 0 || ctx.devices.empty()) return nullptr;
  // Bytes given back by freed buffers are credited first, otherwise the budget test below could
  // refuse an allocation that fits.
  take_reclaimed(ctx);
  DeviceSlot& d0 = *ctx.devices[0];
  // Two limits apply: the budget with 64 MiB to spare, and the free memory the backend reports
  // with the reserve on top. The second is left out when the backend cannot report it.
  if (d0.used + bytes + 64 * kMiB > d0.budget) return nullptr;
  if (auto mem = d0.backend->mem_info(); mem && mem->free < bytes + reserve) return nullptr;
  auto buf = d0.backend->alloc(bytes);
  if (!buf) return nullptr;
  auto out = std::make_shared<SharedDeviceBuffer>();
  out->buffer = std::move(*buf);
  out->reclaimed = ctx.reclaimed_bytes;
  out->len = bytes;
  out->charged = bytes;
  // The charge equals the length recorded in the buffer, so what is added to the budget here
  // matches what the buffer says it holds.
  d0.used += bytes;
  return out;
}

std::uint64_t free_after(HybridGpuContext& ctx, std::uint64_t reserve) {
  auto mem = ctx.devices[0]->backend->mem_info();
  // Unknown free memory counts as none. The pool is then sized to its staging slots alone, with no
  // room for lasting occupants.
  const std::uint64_t free = mem ? mem->free : 0;
  return free > reserve ? free - reserve : 0;
}

// TORVEX_INK_PIN: the pooled layers' host expert bytes page-locked, so that
// staging copies go straight from them; a back end that cannot register
// (or fails to) leaves the rest to its own staging ring.
void pin_host_experts(Backend& b, const Inkling2Model& model, const std::vector<std::uint64_t>& layers) {
  const Clock::time_point t0 = Clock::now();
  double gb = 0;
  // The lambda lets one return leave both loops while the summary below is still printed with
  // whatever was pinned so far.
  [&] {
    for (std::uint64_t L : layers)
      for (const Mat* m : {&model.layers[L].ffn_gate_up_exps, &model.layers[L].ffn_down_exps}) {
        auto got = b.register_host(m->data, m->len);
        if (!got) {
          std::fputs(fmt::format("inkling2: pinning the experts failed ({}); staging copies go through the ring\n",
                                 got.error().full())
                         .c_str(),
                     stderr);
          return;
        }
        // Success with a false value means the backend has no registration at all, so trying the
        // remaining matrices is pointless and no message is needed.
        if (!*got) return;
        gb += static_cast<double>(m->len) / 1e9;
      }
  }();
  std::fputs(fmt::format("inkling2: pinned {:.2f} GB of experts in {:.1f} s\n", gb,
                         std::chrono::duration<double>(Clock::now() - t0).count())
                 .c_str(),
             stderr);
}

// Floats compared by their total order.
std::int32_t total_order_key(float f) {
  // Flipping the lower 31 bits of negative floats makes integer order match float order: -2.0
  // sorts below -1.0, and -0.0 becomes -1, just below +0.0 at 0. A NaN gets a fixed place too, so
  // sorts that compare these keys keep a consistent order, which a plain float comparison would
  // not guarantee.
  const std::int32_t b = std::bit_cast<std::int32_t>(f);
  return b < 0 ? static_cast<std::int32_t>(b ^ 0x7FFFFFFF) : b;
}

Result<void> fill_pool(Inkling2ExpertPool& pool, HybridGpuContext& ctx, std::uint64_t n_layer) {
  const std::uint64_t N = pool.n_expert;
  // Must be read before the next line, which replaces an empty profile with zeros and would make
  // it look learned.
  const bool have_profile = !pool.profile.empty();
  if (!have_profile) pool.profile.assign(n_layer * N, 0.0f);
  for (std::uint64_t g = 0; g < pool.groups.size(); ++g) {
    struct Cand {
      std::uint64_t L, e;
      float score;
    };
    std::vector<Cand> cands;
    for (std::uint64_t L = 0; L < pool.layers.size(); ++L) {
      if (!pool.layers[L] || pool.layers[L]->group != g) continue;
      // Without a profile the score is the layer's run count divided by e + 1, so layers that run
      // more often get more slots. Expert 3 of a layer with 4 runs scores 1.0, the same as expert
      // 0 of a layer with one run.
      std::uint64_t runs = 0;
      for (const Inkling2Run& r : pool.runs) runs += r.layer == L ? 1 : 0;
      for (std::uint64_t e = 0; e < N; ++e)
        cands.push_back({L, e, have_profile ? pool.profile[L * N + e]
                                            : static_cast<float>(runs) / static_cast<float>(e + 1)});
    }
    // The stable sort leaves equal scores in layer and expert order, so the same inputs always
    // give the same placement.
    std::stable_sort(cands.begin(), cands.end(),
                     [](const Cand& a, const Cand& b) { return total_order_key(a.score) > total_order_key(b.score); });
    const std::uint64_t v = pool.groups[g].occupants.size();
    for (std::uint64_t i = 0; i < std::min<std::uint64_t>(v, cands.size()); ++i)
      TRY(inkling2_pool_load_into_slot(pool, ctx, g, i, cands[i].L, cands[i].e));
  }
  Backend& b = *ctx.devices[0]->backend;
  // Loading into slots changes only the host maps, so they are uploaded once here, after all
  // groups are filled.
  for (auto& pl : pool.layers)
    if (pl) TRY(b.upload(pl->slot_map.data(), pl->slot_map.size() * 4, pl->slot_map_dev, 0));
  return {};
}

}  // namespace

// Copies one expert into slot s of its layer's group and returns the slot's device address. It
// records nothing: the slot map, the occupants and the pins are left to the caller, which is what
// lets staging slots use it too.
Result<DevAddr> inkling2_pool_load_expert(const Inkling2ExpertPool& pool, Backend& b, std::uint64_t L,
                                          std::uint64_t e, std::uint64_t s, bool side) {
  if (L >= pool.layers.size() || !pool.layers[L] || pool.layers[L]->group >= pool.groups.size() ||
      !pool.groups[pool.layers[L]->group].buffer)
    return fail("inkling2 expert pool: layer {} has no slots", L);
  const Inkling2PoolLayer& pl = *pool.layers[L];
  const Inkling2PoolGroup& grp = pool.groups[pl.group];
  if (e >= pool.n_expert) return fail("inkling2 expert pool: expert {} of layer {} is outside the pool", e, L);
  // The limit includes the staging slots behind the occupants: a group of 100 accepts slots 0 to
  // 131.
  if (s >= grp.occupants.size() + kStagingSlots)
    return fail("inkling2 expert pool: slot {} is outside a group of {} slots", s, grp.occupants.size() + kStagingSlots);
  const Mat gu = host_slice(pl.gate_up, e, pool.n_expert), dn = host_slice(pl.down, e, pool.n_expert);
  const std::uint64_t at = s * grp.stride;
  // Views of the slot's two parts, owning nothing.
  const GpuBuffer& whole = grp.buffer->buffer;
  const GpuBuffer gu_part{nullptr, whole.addr + at, pl.down_offset};
  const GpuBuffer dn_part{nullptr, whole.addr + at + pl.down_offset, grp.stride - pl.down_offset};
  // The side stream is used for staging beside the main stream's work, and needs the event
  // ordering in inkling2_pool_stage_experts. The plain upload serves lasting placements.
  if (side) {
    TRY(b.upload_side(gu.data, gu.len, gu_part, 0));
    TRY(b.upload_side(dn.data, dn.len, dn_part, 0));
  } else {
    TRY(b.upload(gu.data, gu.len, gu_part, 0));
    TRY(b.upload(dn.data, dn.len, dn_part, 0));
  }
  return whole.addr + at;
}

Result<GpuEvent> inkling2_pool_stage_experts(const Inkling2ExpertPool& pool, Backend& b, std::uint64_t L,
                                             std::span<const std::uint64_t> experts, std::uint64_t a,
                                             std::uint64_t base, std::span<std::int32_t> slots) {
  // The side stream waits for what the main stream has queued, so the
  // copies never overwrite slots that queued products still read.
  const GpuEvent queued = TRY(b.record_main());
  TRY(b.wait_side(queued));
  for (std::size_t i = 0; i < experts.size(); ++i) {
    // Experts take consecutive slots from base + a: with base = 100 and a = 4, the third goes to
    // 106. The slots span is indexed by expert id, not by position in the list, and ids beyond its
    // end are loaded without being noted.
    const std::uint64_t s = base + a + i;
    TRY(inkling2_pool_load_expert(pool, b, L, experts[i], s, true));
    if (experts[i] < slots.size()) slots[experts[i]] = static_cast<std::int32_t>(s);
  }
  // The returned event marks the end of the copies. Work that reads these slots has to wait for
  // it.
  return b.record_side();
}

// Makes expert e of layer L the lasting occupant of slot i. The slot must be empty, with any
// former occupant already unpinned and unmapped. Only the host map changes, so the caller has to
// upload it afterwards.
Result<void> inkling2_pool_load_into_slot(Inkling2ExpertPool& pool, HybridGpuContext& ctx, std::uint64_t g,
                                          std::uint64_t i, std::uint64_t L, std::uint64_t e) {
  Inkling2PoolGroup& grp = pool.groups[g];
  Inkling2PoolLayer& pl = *pool.layers[L];
  Backend& b = *ctx.devices[0]->backend;
  const Mat gu = host_slice(pl.gate_up, e, pool.n_expert), dn = host_slice(pl.down, e, pool.n_expert);
  // The copy comes first: if it fails, no pin, map entry or occupant names a slot that was not
  // filled.
  const DevAddr addr = TRY(inkling2_pool_load_expert(pool, b, L, e, i, false));
  pin_device_slice(ctx, reinterpret_cast<std::uint64_t>(gu.data), gu.len, gu.quant, gu.rows, gu.cols, gu.scale, addr);
  pin_device_slice(ctx, reinterpret_cast<std::uint64_t>(dn.data), dn.len, dn.quant, dn.rows, dn.cols, dn.scale,
                   addr + pl.down_offset);
  pl.slot_map[e] = static_cast<std::int32_t>(i);
  grp.occupants[i] = std::pair{L, e};
  return {};
}

Result<std::shared_ptr<WorkerPool>> inkling2_worker_pool() {
  // Each call starts a separate pool. The shared pointer lets the worker thread's closure keep its
  // pool alive for as long as it runs.
  auto p = TRY(WorkerPool::start("inkling-experts", pool_threads()));
  return std::shared_ptr<WorkerPool>(std::move(p));
}

// Removes the host-to-device pins of all occupants and empties the slots; the caller must hold the
// device lock. Nothing is freed: the result is the size of the group buffers and the layers'
// shared buffers. A second call finds no occupants and unpins nothing, but returns the same size.
std::uint64_t inkling2_pool_unpin_slices(Inkling2ExpertPool& pool, HybridGpuContext& ctx) {
  std::uint64_t bytes = 0;
  for (Inkling2PoolGroup& g : pool.groups) {
    for (auto& occ : g.occupants) {
      if (!occ) continue;
      const Inkling2PoolLayer& pl = *pool.layers[occ->first];
      unpin_device_slice(ctx, reinterpret_cast<std::uint64_t>(host_slice(pl.gate_up, occ->second, pool.n_expert).data));
      unpin_device_slice(ctx, reinterpret_cast<std::uint64_t>(host_slice(pl.down, occ->second, pool.n_expert).data));
      occ.reset();
    }
    if (g.buffer) bytes += g.buffer->len;
  }
  for (const auto& pl : pool.layers) {
    if (!pl) continue;
    for (const auto* b : {&pl->router, &pl->exp_probs_b, &pl->gate_up_scale, &pl->down_scale})
      if (*b) bytes += (*b)->len;
  }
  return bytes;
}

// True means the layer's group has slots, not that all its experts are in them; single experts may
// still miss.
bool inkling2_pool_layer_resident(const Inkling2ExpertPool& pool, std::uint64_t layer) {
  return layer < pool.layers.size() && pool.layers[layer] && pool.groups[pool.layers[layer]->group].buffer;
}

Inkling2ExpertPool::~Inkling2ExpertPool() {
  bool occupied = false;
  for (const Inkling2PoolGroup& g : groups)
    for (const auto& occ : g.occupants) occupied = occupied || occ.has_value();
  if (occupied && context != nullptr) {
    // If this thread already holds the device lock, taking it again here could block for ever, so
    // the pins are left and the fact is logged. Owners should destroy the pool outside the lock,
    // or unpin first.
    if (hybrid_lock_held_by_me(*context)) {
      log_line("inkling2: the expert pool's slots are still pinned: its Drop ran under the device lock");
    } else {
      HybridLock lock(*context);
      inkling2_pool_unpin_slices(*this, *context);
    }
  }
  // A learned profile outlives the pool; a pool that ran too few steps to
  // learn anything keeps the file as it was.
  if (adaptive && steps > 15 && !profile_path.empty())
    if (auto saved = inkling2_write_profile(profile_path, profile); !saved)
      log_line(fmt::format("inkling2: expert profile {}: {}", profile_path.string(), saved.error().full()));
  // The worker ends before the slots and the mailbox go.
  worker.reset();
}

// Every nullptr means "no pool", whether the reason is an unsupported shape, too little memory or
// a failed start, and leaves the caller to run without one. The order inside matters: the layers
// are prepared, the slots sized and allocated, the worker started, the profile read, and the slots
// filled last.
std::unique_ptr<Inkling2ExpertPool> inkling2_build_expert_pool(const Inkling2Model& model, HybridGpuContext& ctx,
                                                              const std::vector<std::uint64_t>& layers,
                                                              std::vector<Inkling2Run> runs, std::uint64_t reserve) {
  const Inkling2Hparams& hp = model.hparams;
  const std::uint64_t N = hp.n_expert, E = hp.n_embd;
  if (ctx.devices.empty() || N == 0 || layers.empty()) return nullptr;
  Backend& b = *ctx.devices[0]->backend;
  if (!b.has_expert_pool()) return nullptr;
  auto pool = std::make_unique<Inkling2ExpertPool>();
  pool->context = &ctx;
  pool->n_expert = N;
  pool->runs = std::move(runs);
  pool->layers.resize(hp.n_layer);
  // Layers whose experts agree in shape and quantization share one group, because a group has a
  // single stride and any of its slots must be able to hold any of its experts.
  struct ShapeClass {
    std::uint64_t gu_rows, gu_cols, dn_rows, dn_cols, stride;
    QuantType gu_type, dn_type;
    std::vector<std::uint64_t> layers;
  };
  std::vector<ShapeClass> classes;
  std::vector<std::optional<Inkling2HostExperts>> host(hp.n_layer);
  constexpr std::uint64_t kSharedReserve = 402'653'184;
  for (std::uint64_t L : layers) {
    const Inkling2Layer& ly = model.layers[L];
    const Mat& gu = ly.ffn_gate_up_exps;
    const Mat& dn = ly.ffn_down_exps;
    // The pool kernels take no matrix scale and only rows their vector
    // products read.
    if (gu.rows % N != 0 || dn.rows % N != 0 || gu.scale != 1.0f || dn.scale != 1.0f ||
        !device_takes_rows(gu.quant, gu.cols) || !device_takes_rows(dn.quant, dn.cols))
      return nullptr;
    const std::uint64_t gub = expert_bytes(gu, N), dnb = expert_bytes(dn, N);
    if (gub > gu.len || dnb > dn.len) return nullptr;
    // Both parts are padded to 256 bytes. With 1000 and 600 bytes the stride is 1024 + 768 = 1792,
    // and down_offset, set further down, is 1024.
    const std::uint64_t stride = rup(gub, 256) + rup(dnb, 256);
    // Starts one past the last class, which stands for "no match" until the search finds one.
    std::uint64_t g = classes.size();
    for (std::uint64_t c = 0; c < classes.size(); ++c) {
      const ShapeClass& s = classes[c];
      if (s.gu_rows == gu.rows / N && s.gu_cols == gu.cols && s.gu_type == gu.quant && s.dn_rows == dn.rows / N &&
          s.dn_cols == dn.cols && s.dn_type == dn.quant) {
        g = c;
        break;
      }
    }
    if (g == classes.size()) classes.push_back({gu.rows / N, gu.cols, dn.rows / N, dn.cols, stride, gu.quant, dn.quant, {}});
    classes[g].layers.push_back(L);
    Inkling2PoolLayer pl;
    const auto share = [&](std::span<const float> v) {
      return hybrid_shared_device_buffer(
          ctx, 0, std::span(reinterpret_cast<const std::uint8_t*>(v.data()), v.size() * 4), std::nullopt, kSharedReserve);
    };
    pl.router = share(ly.ffn_gate_inp);
    pl.exp_probs_b = share(ly.exp_probs_b);
    if (!pl.router || !pl.exp_probs_b) return nullptr;
    // The scales are optional: an empty one leaves the pointer null, while one that exists but
    // cannot be placed on the device gives up the pool.
    if (!ly.gate_up_scale.empty() && !(pl.gate_up_scale = share(ly.gate_up_scale))) return nullptr;
    if (!ly.down_scale.empty() && !(pl.down_scale = share(ly.down_scale))) return nullptr;
    // -1 marks an expert without a slot. The device copy gets the same values at once, so it never
    // holds undefined entries.
    pl.slot_map.assign(N, -1);
    auto sm = b.alloc(N * 4);
    if (!sm) return nullptr;
    pl.slot_map_dev = std::move(*sm);
    if (!b.upload(pl.slot_map.data(), N * 4, pl.slot_map_dev, 0)) return nullptr;
    pl.gate_up = gu;
    pl.down = dn;
    pl.gate_up_rows = gu.rows / N;
    pl.gate_up_cols = gu.cols;
    pl.gate_up_type = gu.quant;
    pl.down_rows = dn.rows / N;
    pl.down_cols = dn.cols;
    pl.down_type = dn.quant;
    // The matrix only refers to the router's buffer and owns nothing; pl.router has to live as
    // long as it does.
    pl.router_matrix = DeviceMatrix{GpuBuffer{nullptr, pl.router->buffer.addr, pl.router->buffer.len}, N, E,
                                    pl.router->buffer.addr, 1.0f, QuantType::F32};
    pl.group = g;
    pl.down_offset = rup(gub, 256);
    pool->layers[L] = std::move(pl);
    host[L] = Inkling2HostExperts{ly.gate_up_scale, gu, dn};
  }
  if (run_switch("TORVEX_INK_PIN")) pin_host_experts(b, model, layers);
  // The slot budget.
  std::uint64_t total = 0;
  for (const ShapeClass& c : classes) total += N * c.stride * c.layers.size();
  // Keeps the division below defined when there are no expert bytes at all.
  total = std::max<std::uint64_t>(total, 1);
  // The largest of the three reserves wins, so a caller can raise the margin but not lower it
  // below 512 MiB.
  reserve = std::max({reserve, max_vram_margin(), 512 * kMiB});
  const std::uint64_t left0 = hybrid_budget_left(ctx);
  const double avail = static_cast<double>(std::min(left0 > 64 * kMiB ? left0 - 64 * kMiB : 0, free_after(ctx, reserve)));
  // The share of all experts that fits, capped at 1, is applied to every class alike, so no class
  // takes the memory of the next.
  const double fraction = std::min(avail / static_cast<double>(total), 1.0);
  std::vector<std::string> prof;
  bool any = false;
  for (const ShapeClass& c : classes) {
    const std::uint64_t pairs = c.layers.size() * N;
    // The staging slots come out of the class's own share. For 10 layers of 256 experts and a
    // fraction of 0.5, 1280 - 32 = 1248 slots hold occupants, and with the 32 added back the
    // buffer is 1280 strides.
    const double want = std::floor(fraction * static_cast<double>(pairs)) - static_cast<double>(kStagingSlots);
    std::uint64_t v = std::min<std::uint64_t>(want > 0 ? static_cast<std::uint64_t>(want) : 0, pairs);
    Inkling2PoolGroup grp;
    grp.stride = c.stride;
    grp.buffer = alloc_budgeted(ctx, (v + kStagingSlots) * c.stride, reserve);
    // If the planned size is refused, the room is measured again and one smaller try is made,
    // never above the first plan. If that fails too, the group stays without slots.
    if (!grp.buffer) {
      const std::uint64_t left = hybrid_budget_left(ctx);
      const double room = static_cast<double>(std::min(left > 64 * kMiB ? left - 64 * kMiB : 0, free_after(ctx, reserve)));
      const double slots = std::floor(room / static_cast<double>(c.stride)) - static_cast<double>(kStagingSlots);
      v = std::min<std::uint64_t>(slots > 0 ? static_cast<std::uint64_t>(slots) : 0, v);
      grp.buffer = alloc_budgeted(ctx, (v + kStagingSlots) * c.stride, reserve);
      if (!grp.buffer) v = 0;
    }
    grp.occupants.resize(grp.buffer ? v : 0);
    any = any || grp.buffer != nullptr;
    prof.push_back(fmt::format("{} layers [{}]: {} of {} experts ({:.2f} GB)", quant_type_name(c.gu_type),
                               fmt::join(c.layers, ", "), v, pairs, static_cast<double>(v * c.stride) / 1e9));
    // The group is added even without a buffer, because the layers already refer to groups by
    // their class index.
    pool->groups.push_back(std::move(grp));
  }
  if (run_switch("TORVEX_DS_PROF")) log_line(fmt::format("inkling2: expert pool {}", fmt::join(prof, "; ")));
  if (!any) return nullptr;
  auto worker = inkling2_start_expert_worker(b, hp, pool->runs, std::move(host));
  if (!worker) {
    log_line(fmt::format("inkling2: no CPU expert worker ({})", worker.error().full()));
    return nullptr;
  }
  pool->worker = std::move(*worker);
  if (auto dir = user_cache_dir()) {
    pool->profile_path = std::filesystem::path(*dir) / inkling2_profile_name(model);
    pool->profile = inkling2_read_profile(pool->profile_path, hp.n_layer * N);
  }
  // A profile read from disk fixes the placement; only a pool without one learns and moves
  // experts. This must be decided before fill_pool, which replaces an empty profile with zeros.
  pool->adaptive = pool->profile.empty();
  pool->usage.assign(hp.n_layer * N, 0.0f);
  if (auto filled = fill_pool(*pool, ctx, hp.n_layer); !filled) {
    log_line(fmt::format("inkling2: expert pool fill: {}", filled.error().full()));
    // Unpinning here leaves no occupants, so the pool's destructor does not need the device lock
    // when the pointer goes out of scope.
    inkling2_pool_unpin_slices(*pool, ctx);
    return nullptr;
  }
  return pool;
}

// Values are little-endian whatever the host's byte order: 00 00 80 3F gives 1.0. One to three
// bytes left at the end are ignored.
std::vector<float> inkling2_profile_floats(std::span<const std::uint8_t> bytes) {
  std::vector<float> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint8_t* b = bytes.data() + 4 * i;
    const std::uint32_t w = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                            static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    out[i] = std::bit_cast<float>(w);
  }
  return out;
}

// An empty result stands for "no usable profile" and is never an error to the caller. A missing
// file is silent; an unreadable one or one of the wrong size is logged.
std::vector<float> inkling2_read_profile(const std::filesystem::path& path, std::uint64_t values) {
  std::error_code ec;
  const bool there = std::filesystem::exists(path, ec);
  if (!ec && !there) return {};  // no profile yet: the pool learns one
  auto bytes = read_regular_file(path.string());
  if (ec || !bytes) {
    log_line(fmt::format("inkling2: expert profile {}: {}; ignored, the pool learns a new one", path.string(),
                         ec ? ec.message() : bytes.error().full()));
    return {};
  }
  // The count must match exactly, since the values are indexed as layer * experts + expert and a
  // different length would belong to another layout.
  if (bytes->size() != 4 * values) {
    log_line(fmt::format("inkling2: expert profile {}: {} bytes where {} were expected; ignored, the pool learns a "
                         "new one",
                         path.string(), bytes->size(), 4 * values));
    return {};
  }
  return inkling2_profile_floats(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
}

Result<void> inkling2_write_profile(const std::filesystem::path& path, std::span<const float> profile) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);  // a failure shows in the write
  std::vector<std::uint8_t> bytes(profile.size() * 4);
  for (std::size_t i = 0; i < profile.size(); ++i) {
    const std::uint32_t w = std::bit_cast<std::uint32_t>(profile[i]);
    // Least significant byte first, the order inkling2_profile_floats reads back.
    for (std::size_t j = 0; j < 4; ++j) bytes[4 * i + j] = static_cast<std::uint8_t>(w >> (8 * j));
  }
  return write_file_atomic(path.string(), bytes);
}

// Counts the step's expert uses and, while the pool is learning, moves missed experts into slots.
// Call it once per step, after the device has finished, because it reads the routing from the
// mailbox and may overwrite slots.
Result<void> inkling2_pool_account_step(Inkling2ExpertPool& pool, HybridGpuContext& ctx, std::uint64_t position) {
  pool.steps += 1;
  const std::uint64_t N = pool.n_expert;
  if (!pool.adaptive) {
    for (const Inkling2Run& run : pool.runs)
      for (auto [e, slot] : inkling2_mailbox_routes(*pool.worker, run.slot)) (slot >= 0 ? pool.vram_uses : pool.cpu_uses) += 1;
  } else {
    const std::uint64_t cells = pool.layers.size() * N;
    pool.usage.resize(cells, 0.0f);
    pool.profile.resize(cells, 0.0f);
    // Both tables fade but at different speeds: after 200 unused steps a usage value is down to
    // about 37%, while a profile value still has about 98%. The fast one decides evictions, the
    // slow one is what gets saved.
    for (float& u : pool.usage) u *= 0.995f;
    for (float& v : pool.profile) v *= 0.9999f;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> missed;
    for (const Inkling2Run& run : pool.runs) {
      for (auto [e, slot] : inkling2_mailbox_routes(*pool.worker, run.slot)) {
        // The ids come from device memory the host cannot vouch for: one
        // outside the expert range names no cell.
        if (e >= N || run.layer >= pool.layers.size()) continue;
        pool.usage[run.layer * N + e] += 1.0f;
        pool.profile[run.layer * N + e] += 1.0f;
        if (slot >= 0) {
          pool.vram_uses += 1;
        } else {
          missed.emplace_back(run.layer, e);
          pool.cpu_uses += 1;
        }
      }
    }
    const auto use = [&](std::uint64_t L, std::uint64_t e) { return pool.usage[L * N + e]; };
    // The most used misses come first, so the small allowance of loads below goes to them.
    std::stable_sort(missed.begin(), missed.end(), [&](const auto& a, const auto& b) {
      return total_order_key(use(a.first, a.second)) > total_order_key(use(b.first, b.second));
    });
    // A looped layer can miss the same expert in several runs. This removes neighbouring repeats;
    // one that is not adjacent is caught by the slot map test below once its expert is loaded.
    missed.erase(std::unique(missed.begin(), missed.end()), missed.end());
    std::uint64_t loads = 0, evictions = 0;
    std::vector<bool> changed(pool.layers.size(), false);
    for (auto [L, e] : missed) {
      if (!pool.layers[L] || pool.layers[L]->slot_map[e] >= 0) continue;
      const std::uint64_t g = pool.layers[L]->group;
      Inkling2PoolGroup& grp = pool.groups[g];
      if (grp.occupants.empty() || !grp.buffer) continue;
      const auto free_slot = std::find_if(grp.occupants.begin(), grp.occupants.end(),
                                          [](const auto& occ) { return !occ.has_value(); });
      std::uint64_t slot = 0;
      if (free_slot != grp.occupants.end()) {
        // Across all groups a step fills at most 4 free slots and makes at most 2 evictions, which
        // bounds the copying one token has to pay for.
        if (loads >= 4) continue;
        loads += 1;
        slot = static_cast<std::uint64_t>(free_slot - grp.occupants.begin());
      } else {
        if (evictions >= 2) continue;
        // No free slot was found, so every occupant holds a value here and can be read without a
        // test. The scan picks the least used one.
        std::uint64_t victim = 0;
        for (std::uint64_t i = 1; i < grp.occupants.size(); ++i) {
          const auto [vl, ve] = *grp.occupants[i];
          const auto [bl, be] = *grp.occupants[victim];
          if (total_order_key(use(vl, ve)) < total_order_key(use(bl, be))) victim = i;
        }
        const auto [vl, ve] = *grp.occupants[victim];
        // The newcomer must lead by more than one use, which keeps two experts of similar use from
        // displacing each other in turn. At 3.4 against 2.5 the occupant stays, since 3.4 is not
        // above 3.5.
        if (!(use(L, e) > use(vl, ve) + 1.0f)) continue;
        Inkling2PoolLayer& vpl = *pool.layers[vl];
        // The former occupant has to be unmapped and unpinned before its slot is overwritten, or
        // lookups would find another expert's weights under its name.
        vpl.slot_map[ve] = -1;
        unpin_device_slice(ctx, reinterpret_cast<std::uint64_t>(host_slice(vpl.gate_up, ve, N).data));
        unpin_device_slice(ctx, reinterpret_cast<std::uint64_t>(host_slice(vpl.down, ve, N).data));
        grp.occupants[victim].reset();
        // The evicted expert may belong to another layer of the group, so that layer's map needs
        // uploading as well.
        changed[vl] = true;
        evictions += 1;
        slot = victim;
      }
      changed[L] = true;
      TRY_CTX(inkling2_pool_load_into_slot(pool, ctx, g, slot, L, e), "inkling2 expert pool");
      pool.copied_in += 1;
    }
    Backend& b = *ctx.devices[0]->backend;
    // Only the maps that changed are sent, and only after the new experts' copies have been
    // issued.
    for (std::uint64_t L = 0; L < pool.layers.size(); ++L)
      if (changed[L] && pool.layers[L])
        TRY_CTX(b.upload(pool.layers[L]->slot_map.data(), pool.layers[L]->slot_map.size() * 4,
                         pool.layers[L]->slot_map_dev, 0),
                "inkling2 expert pool");
  }
  if (run_switch("TORVEX_DS_PROF") && position % 32 == 0) {
    // The time is an average over all steps since the pool began, while the use counters below are
    // reset at each report and so cover only the steps since the last one.
    const double ms = static_cast<double>(pool.worker->cpu_ns->load()) / 1e6 /
                      static_cast<double>(std::max<std::uint64_t>(pool.steps, 1));
    std::fputs(fmt::format("PROF pool at {}: {} expert uses in VRAM, {} on the CPU, {} copied in; CPU worker {:.1f} "
                           "ms a token\n",
                           position, pool.vram_uses, pool.cpu_uses, pool.copied_in, ms)
                   .c_str(),
               stderr);
    pool.vram_uses = pool.cpu_uses = pool.copied_in = 0;
  }
  return {};
}

}  // namespace torvex
