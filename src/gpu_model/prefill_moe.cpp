// The mixture-of-experts block of a prefill chunk: router, grouping of the
// assignments by expert, the tile lists of the resident and the staged
// experts, the waves issued beside the main stream, and the combine.
#include "gpu_model/prefill_moe.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/invariant.hpp"
#include "base/run_env.hpp"
#include "gpu_model/experts.hpp"
#include "model/routed_experts.hpp"
#include "term/values.hpp"

namespace torvex {
namespace {

// Product options: the SwiGLU epilogue (out = silu(out) x product).
constexpr std::uint32_t kSwiglu = 1;

std::int32_t i32(std::uint64_t v) { return static_cast<std::int32_t>(v); }

ExpertEntry entry_at(std::uint64_t expert, SlotSpace space, std::uint64_t slot, const ExpertLayerMap& layout) {
  const DevAddr at = space.base + slot * space.stride;
  return ExpertEntry{expert, at + layout.gate.offset, at + layout.up.offset, at + layout.down.offset};
}

}  // namespace

std::pair<std::uint64_t, std::uint64_t> build_tiles(std::span<const std::uint64_t> offsets,
                                                    std::vector<std::uint64_t>& words,
                                                    std::span<const ExpertEntry> entries, int part,
                                                    std::uint64_t row_base) {
  const std::uint64_t first = words.size() / 2;
  for (const ExpertEntry& e : entries) {
    const DevAddr addr = part == 0 ? e.gate : part == 1 ? e.up : e.down;
    for (std::uint64_t p = offsets[e.expert]; p < offsets[e.expert + 1]; p += kTileRows) {
      const std::uint64_t count = std::min(kTileRows, offsets[e.expert + 1] - p);
      words.push_back(addr);
      words.push_back((p - row_base) | count << 32);
    }
  }
  return {first, words.size() / 2 - first};
}

namespace {

// A share within [0, 1]; NaN counts as 0.
double unit_share(double f) { return f > 0 ? std::min(f, 1.0) : 0.0; }

}  // namespace

MoeWaves plan_moe_waves(std::span<const std::uint64_t> offsets, std::span<const std::int32_t> slot_of,
                        SlotSpace pool, const ExpertLayerMap& layout, SlotSpace stage, bool overlap,
                        double cpu_share) {
  MoeWaves w;
  const std::uint64_t ne = offsets.size() - 1;
  std::vector<ExpertEntry> resident;
  std::uint64_t resident_rows = 0;
  for (std::uint64_t e = 0; e < ne; ++e) {
    if (offsets[e + 1] == offsets[e]) continue;
    const std::int32_t slot = e < slot_of.size() ? slot_of[e] : -1;
    if (slot < 0) {
      w.cold.push_back(e);
    } else {
      resident.push_back(entry_at(e, pool, static_cast<std::uint64_t>(slot), layout));
      resident_rows += offsets[e + 1] - offsets[e];
    }
  }
  // The CPU's part: the last cold experts.
  const double share = unit_share(cpu_share);
  const auto on_cpu = static_cast<std::uint64_t>(std::round(share * static_cast<double>(w.cold.size())));
  const std::uint64_t staged = w.cold.size() - std::min<std::uint64_t>(on_cpu, w.cold.size());
  w.cpu.assign(w.cold.begin() + static_cast<std::ptrdiff_t>(staged), w.cold.end());
  // The staged segments: batch i in third i mod 3 of the staging area.
  std::vector<std::vector<ExpertEntry>> streamed;
  for (std::uint64_t at = 0; at < staged; at += kStreamBatch) {
    const std::uint64_t i = w.batches.size();
    w.batches.emplace_back(w.cold.begin() + static_cast<std::ptrdiff_t>(at),
                           w.cold.begin() + static_cast<std::ptrdiff_t>(std::min(at + kStreamBatch, staged)));
    std::vector<ExpertEntry> seg;
    for (std::uint64_t j = 0; j < w.batches.back().size(); ++j)
      seg.push_back(entry_at(w.batches.back()[j], stage, (i % 3) * kStreamBatch + j, layout));
    streamed.push_back(std::move(seg));
  }
  // The resident groups, spread by assignments over the waves.
  const std::uint64_t nb = w.batches.size();
  const std::uint64_t groups = overlap ? std::max<std::uint64_t>(1, nb) : 1;
  const std::uint64_t total = std::max<std::uint64_t>(resident_rows, 1);
  std::vector<std::vector<ExpertEntry>> group(groups);
  std::uint64_t before = 0;
  for (const ExpertEntry& e : resident) {
    group[std::min(before * groups / total, groups - 1)].push_back(e);
    before += offsets[e.expert + 1] - offsets[e.expert];
  }
  for (std::uint64_t i = 0; i < nb + 2; ++i) {
    std::vector<std::span<const ExpertEntry>> segments;
    if (i >= 2) segments.emplace_back(streamed[i - 2]);
    if (i < groups) segments.emplace_back(group[i]);
    MoeWave wave;
    wave.gate_first = w.tiles.size() / 2;
    for (auto seg : segments) wave.gate_count += build_tiles(offsets, w.tiles, seg, 0, 0).second;
    wave.up_first = w.tiles.size() / 2;
    for (auto seg : segments) wave.up_count += build_tiles(offsets, w.tiles, seg, 1, 0).second;
    for (auto seg : segments) {
      if (seg.empty()) continue;
      std::uint64_t lo = offsets[seg.front().expert], hi = lo;
      for (const ExpertEntry& e : seg) {
        lo = std::min(lo, offsets[e.expert]);
        hi = std::max(hi, offsets[e.expert + 1]);
      }
      const auto [first, count] = build_tiles(offsets, w.tiles, seg, 2, lo);
      wave.runs.push_back(DownRun{first, count, lo, hi});
    }
    wave.stage = i < nb;
    wave.stage_batch = i;
    w.waves.push_back(std::move(wave));
  }
  return w;
}

double cpu_share_fraction(std::optional<std::string_view> text, double model_frac) {
  const std::optional<double> given = text ? parse_f64_text(*text) : std::nullopt;
  return unit_share(given ? *given : model_frac);
}

double adapt_cpu_frac(double frac, double gpu_seconds, double cpu_seconds) {
  return unit_share(gpu_seconds < cpu_seconds ? frac - 0.02 : frac + 0.02);
}

Result<void> run_beside_cpu_thread(const std::function<void()>& cpu, const std::function<Result<void>()>& issue) {
  if (!cpu) return issue();
  std::jthread thread;
  try {
    thread = std::jthread([&cpu]() {
      try {
        cpu();
      } catch (const std::exception& e) {
        invariant_broken(fmt::format("CPU expert thread: {}", e.what()));
      } catch (...) {
        invariant_broken("CPU expert thread");
      }
    });
  } catch (const std::system_error& e) {
    return fail("CPU expert thread: {}", e.what());
  }
  // The thread is joined when it goes out of scope, after `issue`.
  return issue();
}

Result<std::vector<ByteRange>> moe_page_in_ranges(const GpuModel& shard, const ExpertLayerMap& map,
                                                  std::uint64_t layer, std::span<const std::uint64_t> streamed) {
  const Model& model = *shard.model;
  std::vector<ByteRange> ranges;
  for (std::uint64_t e : streamed)
    for (int which = 0; which < 3; ++which) ranges.push_back(TRY(expert_slice_bytes(model, map, layer, which, e)));
  const ExpertCache& cache = *shard.expert_cache;
  for (std::uint64_t m = layer + 1; m < model.config.n_layer; ++m) {
    if (m >= cache.layers.size() || !cache.layers[m]) continue;
    std::vector<ByteRange> next = cold_expert_slices(cache, model, m, kStreamBatch);
    ranges.insert(ranges.end(), next.begin(), next.end());
    break;
  }
  return ranges;
}

Result<void> moe_chunk(GpuModel& s, const GpuLayer& l, std::uint64_t n, ChunkTrace& trace,
                       std::optional<PageInSender>& page_in, bool many_slots, DevAddr into) {
  Backend& b = *s.backend;
  const Model& model = *s.model;
  const ModelConfig& c = model.config;
  const PrefillPlan& plan = *s.prefill_plan;
  auto region = [&](std::string_view name) -> const GpuBuffer& {
    auto it = plan.regions.find(name);
    if (it == plan.regions.end()) invariant_broken(fmt::format("prefill: no chunk region \"{}\"", name));
    return it->second;
  };
  auto r = [&](std::string_view name) { return region(name).addr; };
  if (!s.expert_cache || l.index >= s.expert_cache->layers.size() || !s.expert_cache->layers[l.index])
    invariant_broken(fmt::format("prefill: layer {} has a router but no expert map", l.index));
  ExpertCache& cache = *s.expert_cache;
  const ExpertLayerMap& map = *cache.layers[l.index];
  const ExpertSlotPool& pool = cache.pools[map.pool];
  const std::uint64_t ne = c.n_expert, k = c.n_expert_used, f = c.n_ff_exp, d = c.n_embd;
  const bool shared = l.ffn_down_shexp.has_value();
  auto gemm = [&](const DeviceMatrix& w, DevAddr x, DevAddr y, std::uint32_t flags) {
    return b.gemm(w, n, x, i32(w.cols), y, i32(w.rows), flags);
  };
  // 1-3. Router, the shared gate logit, the top-k choice, the shared SwiGLU.
  TRY(b.parallel([&]() -> Result<void> {
    TRY(gemm(*l.ffn_gate_inp, r("xn"), r("rl"), 0));
    if (shared && l.ffn_gate_inp_shexp) TRY(gemm(*l.ffn_gate_inp_shexp, r("xn"), r("sg"), 0));
    return {};
  }));
  const GpuBuffer& route = region("route");
  TRY(b.router_topk(r("rl"), ne, k, c.expert_weights_scale, route.addr, r("rw"), n, c.router_sigmoid));
  if (shared) {
    TRY(gemm(*l.ffn_gate_shexp, r("xn"), r("shg"), 0));
    TRY(gemm(*l.ffn_up_shexp, r("xn"), r("shg"), kSwiglu));
  }
  TRY(trace.probe(b, "router", region("rl"), ne, n));
  TRY(trace.probe(b, "weights", region("rw"), k, n));
  // 5-6. The ids, checked and counted.
  std::vector<std::int32_t> ids(n * k);
  TRY(b.download(route, 0, ids.data(), 4 * ids.size()));
  std::vector<std::uint32_t> counted(ids.size());
  for (std::size_t j = 0; j < ids.size(); ++j) {
    if (ids[j] < 0 || static_cast<std::uint64_t>(ids[j]) >= ne)
      return fail(
          "prefill: router gave expert id {} at layer {}, chunk of {} tokens from position {}; lower --chunk (for "
          "example --chunk 1024) or --ctx, and try TORVEX_NAN_TRACE=1 for a non-finite hidden state",
          ids[j], l.index, n, s.position);
    counted[j] = static_cast<std::uint32_t>(ids[j]);
  }
  count_prefill_routes(cache, l.index, counted);
  // 7-8. The assignments in expert order.
  std::vector<std::uint64_t> offsets(ne + 1, 0);
  for (std::uint32_t e : counted) ++offsets[e + 1];
  for (std::uint64_t e = 0; e < ne; ++e) offsets[e + 1] += offsets[e];
  std::vector<std::uint64_t> cursor(offsets.begin(), offsets.end() - 1);
  std::vector<std::uint32_t> sorted(ids.size()), position(ids.size());
  for (std::size_t j = 0; j < counted.size(); ++j) {
    const std::uint64_t p = cursor[counted[j]]++;
    sorted[p] = static_cast<std::uint32_t>(j / k);
    position[j] = static_cast<std::uint32_t>(p);
  }
  const std::uint64_t sorted_at = 4 * k * plan.capacity, position_at = 8 * k * plan.capacity;
  TRY(b.upload(sorted.data(), 4 * sorted.size(), route, sorted_at));
  TRY(b.upload(position.data(), 4 * position.size(), route, position_at));
  // 9-15. Lists, batches, waves and tiles; in a chunk of many slots (of a
  // file that is not rotated) the CPU's share of the cold experts.
  double share = 0;
  if (many_slots && !c.hadamard) {
    const std::optional<std::string> text = run_switch("TORVEX_CPU_FRAC");
    share = cpu_share_fraction(text ? std::optional<std::string_view>(*text) : std::nullopt, s.cpu_frac);
  }
  const GpuBuffer& stage = region("stage");
  const MoeWaves w = plan_moe_waves(offsets, map.slot_of, SlotSpace{pool.buffer.addr, pool.slot_bytes}, map,
                                    SlotSpace{stage.addr, pool.slot_bytes}, b.can_overlap(), share);
  if (!w.batches.empty() && stage.len < 3 * kStreamBatch * pool.slot_bytes)
    invariant_broken("prefill: a staging area smaller than three batches of expert slots");
  // The CPU's input: the normalised rows, and each CPU expert's rows in
  // sorted order.
  std::vector<float> host_rows;
  std::vector<RowExpert> cpu_pairs;
  if (!w.cpu.empty()) {
    host_rows.resize(n * d);
    TRY(b.download(region("xn"), 0, host_rows.data(), 4 * host_rows.size()));
    for (std::uint64_t e : w.cpu)
      for (std::uint64_t p = offsets[e]; p < offsets[e + 1]; ++p) cpu_pairs.push_back(RowExpert{sorted[p], e, 1.0f});
  }
  // 11. The streamed experts' pages and the next layer's likely ones.
  const std::span<const std::uint64_t> streamed = std::span(w.cold).first(w.cold.size() - w.cpu.size());
  if (page_in) prefetch_ranges(page_in, TRY(moe_page_in_ranges(s, map, l.index, streamed)));
  // 16.
  const GpuBuffer& tiles = region("tiles");
  if (8 * w.tiles.size() > tiles.len) return fail("prefill tile list overflow");
  if (!w.tiles.empty()) TRY(b.upload(w.tiles.data(), 8 * w.tiles.size(), tiles, 0));
  // 17. The experts of a rotated file read the rotated rows (and their
  // gate/up rows are rotated before the down product).
  const bool rotated = c.hadamard && !s.hadamard_signs.empty();
  if (rotated) TRY(hadamard_rows(s, r("xn"), d, 0, r("hr"), n));
  // 18. The waves beside the main stream.
  const DevAddr x = rotated ? r("hr") : r("xn"), rows = route.addr + sorted_at, ge = r("ge"), ye = r("ye");
  auto wave_body = [&](const MoeWave& wave) -> Result<void> {
    if (wave.gate_count > 0) {
      TRY(b.gemm_view(map.gate.quant, map.gate.rows, map.gate.cols, tiles.addr + 16 * wave.gate_first,
                      wave.gate_count, x, i32(d), n, rows, ge, i32(f), 0));
      TRY(b.gemm_view(map.up.quant, map.up.rows, map.up.cols, tiles.addr + 16 * wave.up_first, wave.up_count, x,
                      i32(d), n, rows, ge, i32(f), kSwiglu));
    }
    for (const DownRun& run : wave.runs) {
      const DevAddr at = ge + 4 * run.first_pos * f;
      if (rotated)
        TRY(hadamard_rows(s, at, f, 0, at, run.end_pos - run.first_pos));
      TRY(b.gemm_view(map.down.quant, map.down.rows, map.down.cols, tiles.addr + 16 * run.first, run.count, at,
                      i32(f), run.end_pos - run.first_pos, 0, ye + 4 * run.first_pos * d, i32(d), 0));
    }
    if (!wave.stage) return {};
    // Each expert's slices at its slot of the batch's staging part.
    const std::vector<std::uint64_t>& batch = w.batches[wave.stage_batch];
    const std::uint64_t third = (wave.stage_batch % 3) * kStreamBatch;
    for (int which = 0; which < 3; ++which) {
      const ExpertMatrixSlice& part = which == 0 ? map.gate : which == 1 ? map.up : map.down;
      for (std::uint64_t j = 0; j < batch.size(); ++j) {
        const ByteRange bytes = TRY(expert_slice_bytes(model, map, l.index, which, batch[j]));
        TRY(b.upload(bytes.addr, bytes.len, stage, (third + j) * pool.slot_bytes + part.offset));
      }
    }
    return {};
  };
  // The CPU experts on a thread of their own while the waves are issued.
  using Clock = std::chrono::steady_clock;
  TimedExpertOutputs cpu_out;
  std::function<void()> cpu;
  if (!cpu_pairs.empty())
    cpu = [&]() { cpu_out = timed_expert_outputs(model, l.index, host_rows, std::move(cpu_pairs)); };
  const Clock::time_point issue_start = Clock::now();
  Clock::duration issue_time{};
  Result<void> issued = run_beside_cpu_thread(cpu, [&]() -> Result<void> {
    for (const MoeWave& wave : w.waves) TRY(b.beside([&]() { return wave_body(wave); }));
    issue_time = Clock::now() - issue_start;
    return {};
  });
  // The CPU experts' rows into the expert down rows at their sorted
  // positions, beside the waves' (which write the other positions).
  if (issued && cpu) {
    std::uint64_t at = 0;
    for (std::uint64_t e : w.cpu) {
      const std::uint64_t count = offsets[e + 1] - offsets[e];
      if ((at + count) * d > cpu_out.out.size()) invariant_broken("prefill: CPU expert rows short of its assignments");
      issued = b.upload(cpu_out.out.data() + at * d, 4 * count * d, region("ye"), 4 * offsets[e] * d);
      if (!issued) break;
      at += count;
    }
  }
  // 20. The main stream after every wave, also after a failed one.
  const Clock::time_point join_start = Clock::now();
  Result<void> joined = b.join_beside();
  const Clock::duration join_time = Clock::now() - join_start;
  TRY(std::move(issued));
  TRY(std::move(joined));
  // The share moves toward the side that finished first.
  if (cpu) {
    const double gpu_seconds = std::chrono::duration<double>(issue_time + join_time).count();
    s.cpu_frac = adapt_cpu_frac(s.cpu_frac, gpu_seconds, cpu_out.seconds);
    ++s.cpu_share_layers;
  }
  // 22. The shared expert's down product.
  if (shared) TRY(gemm(*l.ffn_down_shexp, r("shg"), r("shy"), 0));
  TRY(trace.probe(b, "experts_gate_up", region("ge"), f, n * k));
  TRY(trace.probe(b, "experts_down", region("ye"), d, n * k));
  if (shared) {
    TRY(trace.probe(b, "shared_gate_up", region("shg"), c.n_ff_shexp, n));
    TRY(trace.probe(b, "shared_down", region("shy"), d, n));
    TRY(trace.probe(b, "shared_gate", region("sg"), 1, n));
  }
  // 24. The weighted expert rows and the shared row into the hidden rows.
  return b.moe_combine_seq(into ? into : r("hid"), ye, r("rw"), route.addr + position_at, i32(k), shared ? r("shy") : 0,
                           shared && l.ffn_gate_inp_shexp ? r("sg") : 0, d, n);
}

}  // namespace torvex
