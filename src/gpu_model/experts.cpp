// The expert cache: sizing, pools, first placement, uploads, the profile
// file, re-placement and the cold-expert slices.
#include "gpu_model/experts.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numeric>

#include <unistd.h>

#include "base/invariant.hpp"
#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/run_env.hpp"
#include "base/text.hpp"
#include "gguf/reader.hpp"
#include "model/model.hpp"
#include "weights/residency.hpp"

namespace torvex {
namespace {

// Decides which routed experts of a shard's layers sit in device slots and copies them there from
// the model file. build_expert_cache lays out slots, shares the budget between pools and places
// experts by heat, and the count functions then raise the counters that replace_experts ranks by.
// A pool's occupants list and each layer's slot_of describe the same placement from two sides, so
// they change together. The device sees a change only once upload_tables has run, after the slot
// bytes are in place. save_expert_profile carries usage, not heat, over to a later run.
constexpr std::uint64_t kPoolCap = std::uint64_t{1} << 31;
constexpr const char* kExpertNames[3] = {"ffn_gate_exps.weight", "ffn_up_exps.weight", "ffn_down_exps.weight"};

// Rounds up to a multiple of 16: 0 stays 0, 1 gives 16, 16 stays 16 and 17 gives 32.
std::uint64_t align16(std::uint64_t v) { return (v + 15) / 16 * 16; }

// The stacked expert tensor of a layer as the model resolved it at load
// (gate, up, down); the model file object itself may have moved since.
Result<TensorView> expert_tensor(const Model& model, std::uint64_t layer, int which) {
  const LayerTensors* t = layer_tensors(model, layer);
  if (!t || !t->ffn.moe) return fail("missing tensor blk.{}.{}", layer, kExpertNames[which]);
  const FfnTensors& f = t->ffn;
  return which == 0 ? f.gate_exps : which == 1 ? f.up_exps : f.down_exps;
}

// Higher heat first; equal heats (IEEE total order) by the lower index.
bool hotter(float a, std::uint64_t ia, float b, std::uint64_t ib) {
  // The total order also ranks NaN, and distinct indices never tie. The comparison therefore stays
  // valid for the sorts, and partial_sort, which is not stable, still gives a repeatable result.
  const auto o = std::strong_order(a, b);
  if (o != 0) return o > 0;
  return ia < ib;
}

ExpertMatrixSlice& slice_of(ExpertLayerMap& m, int which) { return which == 0 ? m.gate : which == 1 ? m.up : m.down; }
const ExpertMatrixSlice& slice_of(const ExpertLayerMap& m, int which) {
  return which == 0 ? m.gate : which == 1 ? m.up : m.down;
}

// The file bytes of one expert's slice of a stacked tensor.
ByteRange slice_range(const TensorView& v, const ExpertMatrixSlice& s, std::uint64_t expert) {
  // Points into the model file's bytes without copying. The expert number is not checked here;
  // expert_slot_layout has made sure that n_expert slices fit in the tensor.
  return ByteRange{v.data + expert * s.bytes, s.bytes};
}

// Each listed layer must be mapped, since the optional is dereferenced unchecked. Sends the whole
// host table of a layer, and stops at the first upload that fails.
Result<void> upload_tables(ExpertCache& cache, Backend& backend, std::span<const std::uint64_t> layers) {
  for (std::uint64_t l : layers) {
    ExpertLayerMap& m = *cache.layers[l];
    TRY(backend.upload(m.slot_of.data(), 4 * m.slot_of.size(), m.slot_of_device, 0));
  }
  return {};
}

// A file that cannot be opened gives the same empty result as an empty one, so the first save of a
// profile does not fail here.
std::vector<std::uint8_t> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

float row_sum(std::span<const float> v) {
  float s = 0.0f;
  for (float x : v) s += x;
  return s;
}

}  // namespace

// An unset switch keeps the default of the struct; one that does not parse as a number falls back
// to the same 8 or 64. For prefill_protect only the presence of a value counts, not its text.
ExpertRuntime expert_runtime_from_env() {
  ExpertRuntime r;
  if (auto v = run_switch("TORVEX_ADAPT_EVERY")) r.adapt_every = parse_plus_decimal(*v).value_or(8);
  if (auto v = run_switch("TORVEX_ADAPT_SWAPS")) r.adapt_swaps = parse_plus_decimal(*v).value_or(64);
  r.prefill_protect = run_switch("TORVEX_RESET_COUNTS").has_value();
  return r;
}

std::uint64_t ExpertCache::mapped_layers() const {
  std::uint64_t n = 0;
  for (const auto& l : layers) n += l.has_value();
  return n;
}

std::uint64_t ExpertCache::resident() const {
  std::uint64_t n = 0;
  for (const ExpertSlotPool& p : pools) n += p.occupants.size();
  return n;
}

// Comparing counts is enough because an expert holds at most one slot. A cache without mapped
// layers answers false, not vacuously true.
bool ExpertCache::all_resident() const {
  const std::uint64_t total = mapped_layers() * n_expert;
  return total != 0 && total == resident();
}

// Places the three slices one after another, each start rounded up to 16. Slices of 100, 100 and
// 50 bytes start at 0, 112 and 224 and make a slot of 288 bytes; as that is a multiple of 16 too,
// the slices stay aligned in every slot of a pool. n_expert must not be 0.
Result<std::pair<ExpertLayerMap, std::uint64_t>> expert_slot_layout(const Model& model, std::uint64_t l) {
  const ModelConfig& c = model.config;
  ExpertLayerMap m;
  std::uint64_t offset = 0;
  for (int which = 0; which < 3; ++which) {
    const TensorView v = TRY(expert_tensor(model, l, which));
    ExpertMatrixSlice& s = slice_of(m, which);
    // The stacked tensor holds the rows of all experts one expert after another, so each owns an
    // equal part of ne1.
    s.rows = v.ne1 / c.n_expert;
    s.cols = v.ne0;
    s.quant = v.quant;
    s.bytes = s.rows * row_bytes(v.quant, v.ne0);
    s.offset = offset;
    // Uploads copy the raw file bytes, which would lose a separate scale factor.
    if (v.scale != 1.0f)
      return fail("blk.{}.{}: a scaled expert tensor (scale {}) runs only on the CPU", l, kExpertNames[which],
                  v.scale);
    // This check is what lets slice_range compute addresses for any expert below n_expert without
    // a test of its own.
    if (s.bytes * c.n_expert > v.len)
      return fail("blk.{}.{}: {} bytes hold fewer than {} experts of {} bytes", l, kExpertNames[which], v.len,
                  c.n_expert, s.bytes);
    offset = align16(offset + s.bytes);
  }
  return std::pair{std::move(m), offset};
}

Result<ByteRange> expert_slice_bytes(const Model& model, const ExpertLayerMap& map, std::uint64_t layer, int which,
                                     std::uint64_t expert) {
  const TensorView v = TRY(expert_tensor(model, layer, which));
  return slice_range(v, slice_of(map, which), expert);
}

Result<ExpertCache> build_expert_cache(const Model& model, Backend& backend, std::uint64_t budget,
                                       std::uint64_t first, std::uint64_t end) {
  const ModelConfig& c = model.config;
  ExpertCache cache;
  cache.n_expert = c.n_expert;
  cache.n_expert_used = c.n_expert_used;
  cache.n_layer = c.n_layer;
  // Indexed by the model's own layer number, so the entries below `first` exist but stay empty.
  cache.layers.resize(end);
  // 1-2. Layer records and pools.
  for (std::uint64_t l = first; l < end; ++l) {
    if (c.n_expert == 0 || l < c.n_dense) continue;
    // Only a layer known to be dense is skipped. One whose tensors cannot be found goes on to
    // expert_slot_layout and fails there with the missing name.
    if (const LayerTensors* t = layer_tensors(model, l); t && !t->ffn.moe) continue;
    auto [m, slot] = TRY(expert_slot_layout(model, l));
    std::size_t p = 0;
    // First pool with the same slot size that stays within 2 GiB if all its experts were resident.
    // With 64 experts of 16 MiB a layer needs 1 GiB, so two layers share a pool and a third opens
    // a new one. A layer too large for the cap still gets a pool to itself.
    for (; p < cache.pools.size(); ++p)
      if (cache.pools[p].slot_bytes == slot && (cache.pools[p].assigned + c.n_expert) * slot <= kPoolCap) break;
    if (p == cache.pools.size()) {
      cache.pools.emplace_back();
      cache.pools.back().slot_bytes = slot;
    }
    cache.pools[p].assigned += c.n_expert;
    m.pool = p;
    cache.layers[l] = std::move(m);
  }
  // 3. Every routed expert of the shard.
  std::uint64_t total = 0;
  for (const ExpertSlotPool& p : cache.pools) total += p.assigned * p.slot_bytes;
  // 4. The profile.
  std::optional<std::vector<float>> counts;
  // With the switch set, profile_path stays empty, which also turns off save_expert_profile and
  // the re-placement after a prompt.
  if (!run_switch("TORVEX_FIXED_EXPERTS")) {
    const std::uint64_t tensors = model.weights.file ? model.weights.file->tensors.size() : 0;
    cache.profile_path =
        (std::filesystem::path(TRY(user_cache_dir())) / expert_profile_name(c.arch, c.n_layer, c.n_expert, tensors))
            .string();
    counts = read_expert_profile(*cache.profile_path, c.n_layer * c.n_expert, c.n_expert);
  }
  // 5-6. The share that fits.
  double fraction = std::min(static_cast<double>(budget) / static_cast<double>(std::max<std::uint64_t>(total, 1)), 1.0);
  if (cache.profile_path && fraction < 1.0)
    log_line(fmt::format("expert profile: {}{}", *cache.profile_path,
                         counts ? "" : " (none yet: written when the run ends)"));
  // 7-9. Counts and heat.
  const std::uint64_t flat = end * c.n_expert;
  cache.usage.assign(flat, 0.0f);
  // The profile covers all layers of the model, while usage ends at this shard's last layer; the
  // shorter length bounds the copy.
  if (counts) std::copy_n(counts->begin(), std::min<std::uint64_t>(counts->size(), flat), cache.usage.begin());
  // About 160 times n_expert_used: 8 used experts give roughly 1280. It is the heat a layer's row
  // starts with and the ceiling replace_after_prefill holds it to.
  cache.layer_heat_budget = static_cast<float>(8 * c.n_expert_used) / (1.0f - 0.95f);
  cache.heat.assign(flat, 0.0f);
  // Scales each layer's usage to the same total heat, so a layer with a longer history does not
  // crowd out the others. With a budget of 1280, counts of 3, 1, 0, 0 become 960, 320, 0, 0. A row
  // without counts stays at 0 and avoids the division.
  for (std::uint64_t l = 0; l < end && c.n_expert > 0; ++l) {
    std::span<const float> row(cache.usage.data() + l * c.n_expert, c.n_expert);
    const float s = row_sum(row);
    for (std::uint64_t e = 0; e < c.n_expert; ++e)
      cache.heat[l * c.n_expert + e] = s > 0 ? cache.layer_heat_budget * row[e] / s : 0.0f;
  }
  // 10. Slot allocation, retried with 90% of the share.
  for (;;) {
    std::optional<Error> failed;
    bool ok = true;
    // Every pool gets the same share of its experts, rounded down: half of 65 gives 32 slots.
    for (ExpertSlotPool& p : cache.pools) {
      const auto slots = static_cast<std::uint64_t>(fraction * static_cast<double>(p.assigned));
      auto buf = backend.alloc(slots * p.slot_bytes);
      if (!buf) {
        failed = std::move(buf.error());
        ok = false;
        break;
      }
      p.buffer = *buf;
    }
    if (ok) break;
    // One failed pool restarts them all, because the smaller share changes the size of each.
    for (ExpertSlotPool& p : cache.pools) p.buffer = GpuBuffer{};
    // Ends the retries: at a share of 1% or less the back end's own error is returned.
    if (fraction <= 0.01) return fail(std::move(*failed));
    log_line(fmt::format("expert slots: {}; trying {:.0f} MB", failed->full(),
                         static_cast<double>(total) * fraction * 0.9 / static_cast<double>(std::uint64_t{1} << 20)));
    fraction *= 0.9;
  }
  // 11. Empty slot tables.
  for (auto& l : cache.layers) {
    if (!l) continue;
    // -1 marks an expert without a slot. The device copy starts the same way and gets the real
    // slots only after the experts are uploaded.
    l->slot_of.assign(c.n_expert, -1);
    l->slot_of_device = TRY(backend.alloc(4 * c.n_expert));
    TRY(backend.upload(l->slot_of.data(), 4 * c.n_expert, l->slot_of_device, 0));
  }
  // 12.
  cache.prefill_counts.assign(flat, 0.0f);
  // 13. First placement: hottest first, each while its pool has room.
  std::vector<std::uint64_t> order;
  for (std::uint64_t i = 0; i < flat; ++i)
    if (cache.layers[i / c.n_expert]) order.push_back(i);
  // Without a profile all heats are 0, so the order falls back to the index and the lowest layers
  // fill the slots first.
  std::stable_sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
    return hotter(cache.heat[a], a, cache.heat[b], b);
  });
  std::vector<std::uint64_t> room(cache.pools.size());
  for (std::size_t p = 0; p < cache.pools.size(); ++p) room[p] = cache.pools[p].slots();
  std::vector<std::uint64_t> chosen;
  // A full pool is passed over rather than ending the loop, since colder experts of other pools
  // may still fit.
  for (std::uint64_t i : order) {
    const std::uint64_t p = cache.layers[i / c.n_expert]->pool;
    if (room[p] == 0) continue;
    --room[p];
    chosen.push_back(i);
  }
  // 14. Read-ahead of the chosen experts' pages while they upload.
  std::optional<PageInSender> page_in;
  if (!chosen.empty()) {
    page_in = TRY(start_page_in_thread());
    std::vector<ByteRange> ranges;
    for (std::uint64_t i : chosen) {
      const std::uint64_t l = i / c.n_expert, e = i % c.n_expert;
      for (int which = 0; which < 3; ++which) {
        const TensorView v = TRY(expert_tensor(model, l, which));
        ranges.push_back(slice_range(v, slice_of(*cache.layers[l], which), e));
      }
    }
    prefetch_ranges(page_in, std::move(ranges));
  }
  // 15. Uploads; the hottest two thirds let their host pages go.
  const std::uint64_t released = 2 * chosen.size() / 3;
  // With 10 chosen experts, the first 6 release their pages. `chosen` is sorted by heat, so these
  // are the last that replace_experts would evict, while the colder ones are likelier to be needed
  // from host memory again.
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    const std::uint64_t l = chosen[i] / c.n_expert, e = chosen[i] % c.n_expert;
    ExpertSlotPool& pool = cache.pools[cache.layers[l]->pool];
    // The position in occupants is the slot number, so the entry is added first and its index
    // passed on. The room count above keeps it below slots().
    pool.occupants.emplace_back(l, e);
    TRY(upload_expert_to_slot(cache, model, backend, l, e, pool.occupants.size() - 1, i < released));
  }
  // 16.
  std::vector<std::uint64_t> all;
  for (std::uint64_t l = 0; l < end; ++l)
    if (cache.layers[l]) all.push_back(l);
  TRY(upload_tables(cache, backend, all));
  return cache;
}

Result<void> upload_expert_to_slot(ExpertCache& cache, const Model& model, Backend& backend, std::uint64_t layer,
                                   std::uint64_t expert, std::uint64_t slot, bool release) {
  // An unmapped layer is a caller's mistake, not a runtime failure, so it does not come back as an
  // error result.
  if (layer >= cache.layers.size() || !cache.layers[layer])
    invariant_broken(fmt::format("expert cache: layer {} has no expert map", layer));
  ExpertLayerMap& m = *cache.layers[layer];
  const ExpertSlotPool& pool = cache.pools[m.pool];
  for (int which = 0; which < 3; ++which) {
    const TensorView v = TRY(expert_tensor(model, layer, which));
    const ExpertMatrixSlice& s = slice_of(m, which);
    const ByteRange r = slice_range(v, s, expert);
    // Slot 3 of a pool with 288-byte slots, with a slice at offset 112, is written at 3 * 288 +
    // 112 = 976.
    TRY(backend.upload(r.addr, r.len, pool.buffer, slot * pool.slot_bytes + s.offset));
    if (release) page_out_range(r.addr, r.len);
  }
  // Set only after all three slices have arrived, so a failed upload does not enter the expert in
  // the table.
  m.slot_of[expert] = static_cast<std::int32_t>(slot);
  return {};
}

// Adds per layer, not per pool: two layers sharing a pool of 288-byte slots give 4608 for n = 8.
std::uint64_t expert_slot_bytes_total(const ExpertCache& cache, std::uint64_t n) {
  std::uint64_t sum = 0;
  for (const auto& l : cache.layers)
    if (l) sum += n * cache.pools[l->pool].slot_bytes;
  return sum;
}

// A non-empty range without mapped layers gives 0, which differs from the empty result for first
// >= end.
std::optional<std::uint64_t> max_expert_slot_bytes(const ExpertCache& cache, std::uint64_t first, std::uint64_t end,
                                                   std::uint64_t n) {
  if (first >= end) return std::nullopt;
  std::uint64_t most = 0;
  for (std::uint64_t l = first; l < end && l < cache.layers.size(); ++l)
    if (cache.layers[l]) most = std::max(most, n * cache.pools[cache.layers[l]->pool].slot_bytes);
  return most;
}

Result<void> save_expert_profile(const ExpertCache& cache) {
  // `changed` is set by count_decode_routes, so a run that only processed prompts leaves the file
  // alone.
  if (!cache.profile_path || !cache.changed) return {};
  const std::filesystem::path path(*cache.profile_path);
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail("create folder {}: {}", path.parent_path().string(), ec.message());
  }
  // The file is read again now rather than kept from the start, so rows that other shards saved in
  // the meantime survive.
  std::vector<float> values = profile_floats(read_whole(*cache.profile_path));
  if (!profile_fits(values, cache.n_layer, cache.n_expert)) values.clear();  // replaced, not merged
  // Only grows the data, so rows past this shard's last layer are kept.
  if (values.size() < cache.usage.size()) values.resize(cache.usage.size(), 0.0f);
  for (std::uint64_t l = 0; l < cache.layers.size(); ++l) {
    if (!cache.layers[l]) continue;
    // Overwrites rather than adds: usage started from the profile's counts, so adding would count
    // the earlier runs twice.
    std::copy_n(cache.usage.begin() + static_cast<std::ptrdiff_t>(l * cache.n_expert), cache.n_expert,
                values.begin() + static_cast<std::ptrdiff_t>(l * cache.n_expert));
  }
  return write_file_atomic(path.string(), std::span(reinterpret_cast<const std::uint8_t*>(values.data()),
                                                     4 * values.size()));
}

// Both bounds are needed. With 64 experts, id 70 of layer 2 would give index 198, which is inside
// the vector but belongs to expert 6 of layer 3.
void count_prefill_routes(ExpertCache& cache, std::uint64_t layer, std::span<const std::uint32_t> ids) {
  for (std::uint32_t id : ids)
    if (id < cache.n_expert && layer * cache.n_expert + id < cache.prefill_counts.size())
      cache.prefill_counts[layer * cache.n_expert + id] += 1.0f;
}

void count_decode_routes(ExpertCache& cache, std::uint64_t layer, std::span<const std::uint32_t> ids) {
  cache.changed = true;
  for (std::uint32_t id : ids) {
    const std::uint64_t i = layer * cache.n_expert + id;
    if (id >= cache.n_expert || i >= cache.heat.size()) continue;
    // Both counters rise together, but heat is later rescaled and mixed with prompt counts, while
    // usage keeps the plain decode totals for the profile.
    cache.heat[i] += 1.0f;
    cache.usage[i] += 1.0f;
  }
}

// Works pool by pool, since an expert fits only the slots of its own layer's pool. Slots are
// overwritten before the device tables are refreshed, so no device step may run meanwhile: it
// would find another expert's weights in a slot.
Result<void> replace_experts(ExpertCache& cache, const Model& model, Backend& backend, std::uint64_t limit) {
  const std::uint64_t ne = cache.n_expert;
  for (std::size_t p = 0; p < cache.pools.size(); ++p) {
    ExpertSlotPool& pool = cache.pools[p];
    std::vector<std::uint64_t> cand;
    for (std::uint64_t i = 0; i < cache.layers.size() * ne; ++i) {
      const auto& m = cache.layers[i / ne];
      if (m && m->pool == p && m->slot_of[i % ne] < 0) cand.push_back(i);
    }
    auto best = [&](std::uint64_t a, std::uint64_t b) { return hotter(cache.heat[a], a, cache.heat[b], b); };
    const std::size_t nc = std::min<std::size_t>(cand.size(), limit);
    // Only the first nc entries need to be in order, as no more than `limit` swaps can happen.
    std::partial_sort(cand.begin(), cand.begin() + static_cast<std::ptrdiff_t>(nc), cand.end(), best);
    std::vector<std::uint64_t> vict(pool.occupants.size());
    std::iota(vict.begin(), vict.end(), 0);
    auto heat_of_slot = [&](std::uint64_t s) {
      return cache.heat[pool.occupants[s].first * ne + pool.occupants[s].second];
    };
    auto colder = [&](std::uint64_t a, std::uint64_t b) {
      const auto o = std::strong_order(heat_of_slot(a), heat_of_slot(b));
      if (o != 0) return o < 0;
      return a < b;
    };
    const std::size_t nv = std::min<std::size_t>(vict.size(), limit);
    std::partial_sort(vict.begin(), vict.begin() + static_cast<std::ptrdiff_t>(nv), vict.end(), colder);
    std::vector<std::uint64_t> touched;
    // Pairs the hottest candidate with the coldest slot, then the next of each. Both lists are
    // fixed before the first swap, so an expert evicted here cannot return in the same call.
    for (std::size_t j = 0; j < nc && j < nv; ++j) {
      const std::uint64_t ci = cand[j], v = vict[j];
      const auto [lv, ev] = pool.occupants[v];
      // The margin keeps experts of similar heat from trading places back and forth: a resident of
      // heat 10 yields only to 17 or more, one of heat 0 to 2 or more. Stopping is right because
      // later candidates are no hotter and later victims no colder.
      if (1.5f * cache.heat[lv * ne + ev] + 2.0f > cache.heat[ci]) break;
      cache.layers[lv]->slot_of[ev] = -1;
      pool.occupants[v] = {ci / ne, ci % ne};
      TRY(upload_expert_to_slot(cache, model, backend, ci / ne, ci % ne, v, false));
      // Both the layer that lost a slot and the one that gained it need a new device table; they
      // may be the same layer.
      touched.push_back(lv);
      touched.push_back(ci / ne);
      ++cache.swaps;
    }
    // A layer can take part in many swaps; removing duplicates sends its table once per pool pass.
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    TRY(upload_tables(cache, backend, touched));
  }
  return {};
}

Result<void> replace_after_prefill(ExpertCache& cache, const Model& model, Backend& backend, bool protect) {
  const std::optional<std::string> value = run_switch("TORVEX_PREFILL_PROTECT");
  auto zero_counts = [&] { std::fill(cache.prefill_counts.begin(), cache.prefill_counts.end(), 0.0f); };
  // Without a profile path the placement stays fixed, but the prompt counts are still cleared so
  // that they do not add to the next prompt's.
  if (!cache.profile_path) {
    zero_counts();
    return {};
  }
  std::string lower = value.value_or("");
  for (char& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  if (lower == "strict") {
    zero_counts();
    return {};
  }
  // `cap` limits both the heat a prompt may add and the number of swaps. A value of "0" clears it
  // even where `protect` had set it.
  bool cap = protect;
  if (value && value->size() == 6)
    cap = true;
  else if (value && !value->empty())
    cap = *value != "0";
  std::optional<std::vector<float>> saved;
  // Copied before the prompt's counts are mixed in, so the prompt can steer this placement without
  // leaving a trace in the heat.
  if (protect) saved = cache.heat;
  // With a budget of 1280 the prompt may add 320 per layer: counts summing to 3200 are scaled by
  // 0.1, while a sum of 320 or less goes in unchanged.
  const float share = cap ? cache.layer_heat_budget * 0.25f : std::numeric_limits<float>::infinity();
  const std::uint64_t ne = cache.n_expert;
  for (std::uint64_t l = 0; l < cache.layers.size() && ne > 0; ++l) {
    std::span<float> heat(cache.heat.data() + l * ne, ne);
    std::span<const float> pre(cache.prefill_counts.data() + l * ne, ne);
    const float w = row_sum(pre);
    const float scale = w > share ? share / w : 1.0f;
    for (std::uint64_t e = 0; e < ne; ++e) heat[e] += scale * pre[e];
    // Brings the row back to the budget while keeping its proportions: a sum of 1600 against 1280
    // multiplies each heat by 0.8.
    const float f = row_sum(heat);
    if (f > cache.layer_heat_budget)
      for (float& h : heat) h *= cache.layer_heat_budget / f;
  }
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  if (cap) {
    // Takes a tenth of the smallest non-empty pool as the limit for every pool, but at least 1: 57
    // occupants allow 5 swaps, 8 allow 1.
    std::uint64_t m = 0;
    for (const ExpertSlotPool& p : cache.pools)
      if (!p.occupants.empty() && (m == 0 || p.occupants.size() < m)) m = p.occupants.size();
    limit = std::max<std::uint64_t>(1, m / 10);
  }
  TRY(replace_experts(cache, model, backend, limit));
  // Must follow replace_experts, which ranks by cache.heat and has to see the prompt's share.
  if (saved) cache.heat = std::move(*saved);
  zero_counts();
  return {};
}

std::vector<ByteRange> cold_expert_slices(const ExpertCache& cache, const Model& model, std::uint64_t layer,
                                          std::uint64_t k) {
  // An unmapped layer has no slots to miss, so it yields no ranges rather than an error.
  if (layer >= cache.layers.size() || !cache.layers[layer]) return {};
  const ExpertLayerMap& m = *cache.layers[layer];
  const std::uint64_t ne = cache.n_expert;
  std::vector<std::uint64_t> cold;
  for (std::uint64_t e = 0; e < ne; ++e)
    if (m.slot_of[e] < 0) cold.push_back(e);
  // Adds a hundredth of the long-term usage to the heat: heat 5 with usage 300 scores 8 and goes
  // ahead of heat 7 with no usage.
  auto key = [&](std::uint64_t e) { return cache.heat[layer * ne + e] + 0.01f * cache.usage[layer * ne + e]; };
  auto first = [&](std::uint64_t a, std::uint64_t b) { return hotter(key(a), a, key(b), b); };
  const std::size_t keep = std::min<std::size_t>(cold.size(), k);
  std::partial_sort(cold.begin(), cold.begin() + static_cast<std::ptrdiff_t>(keep), cold.end(), first);
  cold.resize(keep);
  std::vector<ByteRange> out;
  for (int which = 0; which < 3; ++which) {
    auto v = expert_tensor(model, layer, which);
    // The result has no way to carry an error, so a tensor that cannot be found is left out and
    // the other ranges are still returned.
    if (!v) continue;
    for (std::uint64_t e : cold) out.push_back(slice_range(*v, slice_of(m, which), e));
  }
  return out;
}

}  // namespace torvex
