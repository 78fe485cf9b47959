// The expert-slice cache: lookups with affinity and eviction, pinned slices,
// and giving cache memory back.
#include <algorithm>
#include <bit>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/invariant.hpp"
#include "base/run_env.hpp"
#include "mat/device.hpp"

namespace torvex {

namespace {

// The limit is inclusive: a missed slice of exactly this size may still overwrite a victim, while
// a larger one gets no handle at all once the budgets are full.
constexpr std::uint64_t kEvictableSliceBytes = 16'777'216;
// Counted in ticks, one per lookup: an entry last used at tick 100 can become a victim from tick
// 196 on.
constexpr std::uint64_t kVictimAge = 96;
constexpr std::uint64_t kHalvingPeriod = 4096;

// The float total order (as the sort keys of the routing use).
std::int32_t float_order(float f) {
  // Compares floats as integers. For a negative value the shifts give 0x7fffffff, so the xor flips
  // every bit but the sign and larger magnitudes sort lower: -0.0 becomes -1, just below +0.0 at
  // 0.
  const auto b = std::bit_cast<std::int32_t>(f);
  return b ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(b >> 31) >> 1);
}

// A victim's device memory is overwritten in place, so type, rows and columns must all match the
// new slice. The age limit keeps recently used slices, and pinned ones are excluded because their
// memory belongs to a pool.
bool victim_ok(const HybridGpuContext& ctx, const SliceCacheEntry& e, const Mat& slice) {
  if (ctx.tick < e.tick + kVictimAge) return false;
  if (ctx.pinned.contains(e.key)) return false;
  const DeviceMatrix& dm = ctx.devices[handle_device(e.handle)]->matrices[handle_index(e.handle)];
  return dm.type == slice.quant && dm.rows == slice.rows && dm.cols == slice.cols;
}

// Scans all entries and keeps the best so far: the oldest tick or, with lfu, the fewest hits and
// then the oldest tick. On a full tie the earlier position stays.
std::optional<std::size_t> pick_victim(const HybridGpuContext& ctx, const Mat& slice, bool lfu) {
  std::optional<std::size_t> kept;
  for (std::size_t i = 0; i < ctx.slice_entries.size(); ++i) {
    const SliceCacheEntry& e = ctx.slice_entries[i];
    if (!victim_ok(ctx, e, slice)) continue;
    if (!kept) {
      kept = i;
      continue;
    }
    const SliceCacheEntry& k = ctx.slice_entries[*kept];
    const bool better = lfu ? (float_order(e.hits) < float_order(k.hits) ||
                               (float_order(e.hits) == float_order(k.hits) && e.tick < k.tick))
                            : e.tick < k.tick;
    if (better) kept = i;
  }
  return kept;
}

// Removes the entry at `pos` (the last entry takes its place).
void remove_entry(HybridGpuContext& ctx, std::size_t pos) {
  // Removing position 0 of A, B, C leaves C, B with C indexed at 0. The size test matters when the
  // last entry goes: without it the key just erased would be put back into the index. Positions
  // and references held by a caller are stale afterwards.
  ctx.slice_index.erase(ctx.slice_entries[pos].key);
  if (pos + 1 != ctx.slice_entries.size()) {
    ctx.slice_entries[pos] = ctx.slice_entries.back();
    ctx.slice_index[ctx.slice_entries[pos].key] = pos;
  }
  ctx.slice_entries.pop_back();
}

// Empties a record: no memory, no key, so no product reads it again.
void empty_record(HybridGpuContext& ctx, std::uint32_t handle) {
  DeviceSlot& slot = *ctx.devices[handle_device(handle)];
  DeviceMatrix& dm = slot.matrices[handle_index(handle)];
  // Rows become zero here, so a caller that needs the record's byte size has to compute it before
  // this call.
  dm.buffer = GpuBuffer{};
  dm.rows = 0;
  dm.cols = 0;
  dm.data = 0;
  dm.scale = 1.0f;
  slot.keys[handle_index(handle)] = 0;
}

// The device for a missed slice of b bytes, or none when no device has
// budget for it.
std::optional<std::uint32_t> slice_device(HybridGpuContext& ctx, const Mat& anchor, std::uint64_t extra,
                                          std::uint64_t b) {
  const std::size_t count = ctx.devices.size();
  auto fits = [&](std::size_t p) { return ctx.devices[p]->used + b <= ctx.devices[p]->budget; };
  if (count >= 2 && !run_switch("TORVEX_DS_NO_AFFINITY")) {
    // Affinity is keyed by the anchor's host address, so slices that share an anchor go to the
    // same device while it has room.
    const auto a = reinterpret_cast<std::uint64_t>(anchor.data);
    std::uint32_t d;
    if (const auto it = ctx.affinity.find(a); it != ctx.affinity.end()) {
      d = it->second;
    } else {
      if (ctx.assigned_bytes.size() != count) ctx.assigned_bytes.assign(count, 0);
      d = 0;
      double best = 0;
      for (std::size_t p = 0; p < count; ++p) {
        // A zero budget counts as 1 to keep the division defined.
        const std::uint64_t budget = ctx.devices[p]->budget == 0 ? 1 : ctx.devices[p]->budget;
        const double ratio = static_cast<double>(ctx.assigned_bytes[p]) / static_cast<double>(budget);
        // The device with the lowest assigned share wins, and ties go to the lower index: 6 of 10
        // assigned against 4 of 8 compares 0.6 with 0.5 and picks the second.
        if (p == 0 || ratio < best) {
          best = ratio;
          d = static_cast<std::uint32_t>(p);
        }
      }
      // The anchor and the extra bytes are charged once, when the anchor is first seen, so this
      // tracks planned load and not the bytes uploaded so far.
      ctx.assigned_bytes[d] += anchor.len + extra;
      ctx.affinity[a] = d;
    }
    // When the preferred device is full the slice may go elsewhere, but the affinity stays as it
    // was.
    if (d < count && fits(d)) return d;
  }
  std::optional<std::uint32_t> pick;
  std::uint64_t best = 0;
  for (std::size_t p = 0; p < count; ++p) {
    if (!fits(p)) continue;
    const std::uint64_t left = ctx.devices[p]->budget - ctx.devices[p]->used;
    // The device with the most budget left wins; because of >=, equal devices resolve to the last
    // one.
    if (!pick || left >= best) {
      pick = static_cast<std::uint32_t>(p);
      best = left;
    }
  }
  return pick;
}

// The handle of a missed slice that found no budget: an overwritten victim,
// the streamed handle, or none.
std::optional<std::uint32_t> evict_for_slice(HybridGpuContext& ctx, const Mat& slice, bool may_evict) {
  bool any_budget = false;
  for (const auto& d : ctx.devices) any_budget = any_budget || d->budget > 0;
  // None means the cache won't take the slice at all; kStreamedHandle, returned further down,
  // means eviction was allowed but no record could be used.
  if (!may_evict || !any_budget || slice.len > kEvictableSliceBytes || run_switch("TORVEX_DS_NOEVICT"))
    return std::nullopt;
  const bool lfu = run_switch("TORVEX_DS_LFU").has_value();
  const auto victim = pick_victim(ctx, slice, lfu);
  if (!victim) return kStreamedHandle;
  SliceCacheEntry& e = ctx.slice_entries[*victim];
  // Even the least used candidate is popular here, so it is kept and the new slice is streamed.
  if (lfu && e.hits > 4.0f) return kStreamedHandle;
  DeviceSlot& slot = *ctx.devices[handle_device(e.handle)];
  DeviceMatrix& dm = slot.matrices[handle_index(e.handle)];
  // Until the upload is known to have worked, the record holds neither
  // slice: a failed upload may have written part of it.
  slot.keys[handle_index(e.handle)] = 0;
  // The view covers the victim's existing memory. Equal type and shape make the new bytes fit, and
  // the slot's used count needs no change.
  const GpuBuffer view{nullptr, dm.data, slice.len};
  if (!slot.backend->upload(slice.data, slice.len, view, 0)) {
    remove_entry(ctx, *victim);
    return kStreamedHandle;
  }
  dm.scale = slice.scale;
  const auto key = reinterpret_cast<std::uint64_t>(slice.data);
  slot.keys[handle_index(e.handle)] = key;
  // The entry keeps its position and handle and only its key changes, so the old key must leave
  // the index while e.key still holds it.
  ctx.slice_index.erase(e.key);
  ctx.slice_index[key] = *victim;
  e.key = key;
  e.tick = ctx.tick;
  e.hits = 1.0f;
  return e.handle;
}

}  // namespace

// Keys are host addresses. Once a range is unmapped, a later mapping can reuse the same addresses,
// and a stale key would then match different bytes. Ranges are half open: for 0x1000 to 0x2000,
// key 0x1000 is forgotten and key 0x2000 stays.
void forget_unmapped_bytes(HybridGpuContext& ctx) {
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges = take_unmapped_ranges();
  if (ranges.empty()) return;
  const auto gone = [&](std::uint64_t key) {
    return std::any_of(ranges.begin(), ranges.end(), [&](const auto& r) { return key >= r.first && key < r.second; });
  };
  // A pinned slice lies in memory its pool owns and was never counted as used.
  std::set<std::uint64_t> pinned;
  for (auto it = ctx.pinned.begin(); it != ctx.pinned.end();) {
    if (!gone(*it)) {
      ++it;
      continue;
    }
    pinned.insert(*it);
    it = ctx.pinned.erase(it);
  }
  // From the back: remove_entry moves the last entry into the place it empties.
  for (std::size_t pos = ctx.slice_entries.size(); pos-- > 0;)
    if (gone(ctx.slice_entries[pos].key)) remove_entry(ctx, pos);
  std::erase_if(ctx.resident_index, [&](const auto& e) { return gone(e.first.first); });
  for (std::size_t d = 0; d < ctx.devices.size(); ++d) {
    DeviceSlot& slot = *ctx.devices[d];
    std::uint64_t freed = 0;
    for (std::size_t i = 0; i < slot.keys.size(); ++i) {
      const std::uint64_t key = slot.keys[i];
      if (key == 0 || !gone(key)) continue;
      const DeviceMatrix& dm = slot.matrices[i];
      // The size has to be read before empty_record sets the rows to zero.
      if (!pinned.contains(key)) freed += row_bytes(dm.type, dm.cols) * dm.rows;
      // A handle holds the device above bit 24 and the index below: device 1, index 5 gives
      // 0x01000005.
      empty_record(ctx, static_cast<std::uint32_t>(d << 24 | i));
    }
    // Clamped at zero, since the unsigned subtraction would otherwise wrap.
    slot.used = slot.used > freed ? slot.used - freed : 0;
  }
}

// Returns the cached handle on a hit. On a miss it uploads to a device with budget or, when none
// has room, falls back to evict_for_slice, so callers must handle both kStreamedHandle and none.
std::optional<std::uint32_t> lookup_expert_slice(HybridGpuContext& ctx, const Mat& slice, bool may_evict,
                                                 const Mat& anchor, std::uint64_t extra) {
  take_reclaimed(ctx);
  ctx.tick += 1;
  ctx.lookup_count += 1;
  // Halving all hit counts at intervals lets old popularity fade: 8 hits count as 4 after one
  // period and 2 after the next.
  if (ctx.lookup_count % kHalvingPeriod == 0) {
    for (SliceCacheEntry& e : ctx.slice_entries) e.hits *= 0.5f;
  }
  const auto key = reinterpret_cast<std::uint64_t>(slice.data);
  if (const auto it = ctx.slice_index.find(key); it != ctx.slice_index.end()) {
    SliceCacheEntry& e = ctx.slice_entries[it->second];
    e.tick = ctx.tick;
    e.hits += 1.0f;
    slice_hits.fetch_add(1);
    return e.handle;
  }
  slice_misses.fetch_add(1);
  const auto d = slice_device(ctx, anchor, extra, slice.len);
  if (!d) return evict_for_slice(ctx, slice, may_evict);
  const auto h = upload_resident_mat(ctx, *d, slice.data, slice.len, slice.quant, slice.rows, slice.cols, slice.scale);
  // A failed upload leaves no entry behind, so the next lookup of this slice is a miss again.
  if (!h) return std::nullopt;
  // The size before push_back is the position the new entry will take.
  ctx.slice_index[key] = ctx.slice_entries.size();
  ctx.slice_entries.push_back(SliceCacheEntry{key, ctx.tick, *h, 1.0f});
  return h;
}

// Registers memory that is already on device 0 as a cache entry, without an upload and without
// adding to the used count. It does nothing when the key is already cached, no device exists or
// the matrix table is full.
void pin_device_slice(HybridGpuContext& ctx, std::uint64_t key, std::uint64_t len, QuantType quant,
                      std::uint64_t rows, std::uint64_t cols, float scale, DevAddr addr) {
  take_reclaimed(ctx);
  if (ctx.slice_index.contains(key) || ctx.devices.empty()) return;
  DeviceMatrix dm;
  dm.buffer = GpuBuffer{nullptr, addr, len};
  dm.rows = rows;
  dm.cols = cols;
  dm.data = addr;
  dm.scale = scale;
  dm.type = quant;
  DeviceSlot& slot = *ctx.devices[0];
  std::uint32_t f;
  if (!slot.free_indices.empty()) {
    // Reuses an index given back by unpin_device_slice before the table grows.
    f = *slot.free_indices.begin();
    slot.free_indices.erase(slot.free_indices.begin());
    slot.matrices[f] = std::move(dm);
    slot.keys[f] = key;
  } else {
    if (slot.matrices.size() >= kMaxDeviceMatrices) return;
    slot.matrices.push_back(std::move(dm));
    slot.keys.push_back(key);
    f = static_cast<std::uint32_t>(slot.matrices.size() - 1);
  }
  ctx.slice_index[key] = ctx.slice_entries.size();
  // The bare index serves as the handle because the device bits of device 0 are zero.
  ctx.slice_entries.push_back(SliceCacheEntry{key, ctx.tick, f, 0.0f});
  ctx.pinned.insert(key);
}

void unpin_device_slice(HybridGpuContext& ctx, std::uint64_t key) {
  // A key that was cached but not pinned stops here, so an ordinary entry is left alone.
  if (ctx.pinned.erase(key) == 0) return;
  const auto it = ctx.slice_index.find(key);
  if (it == ctx.slice_index.end()) return;
  // The handle is read first because remove_entry may move another entry into this position.
  const std::uint32_t handle = ctx.slice_entries[it->second].handle;
  remove_entry(ctx, it->second);
  empty_record(ctx, handle);
  ctx.devices[handle_device(handle)]->free_indices.insert(handle_index(handle));
}

// Frees at least n bytes of unpinned slices on device d, oldest first, or as much as there is.
// Whole slices go: asking for 10 MB with 4 MB slices frees three, 12 MB.
void evict_for_room(HybridGpuContext& ctx, std::uint32_t d, std::uint64_t n) {
  if (d >= ctx.devices.size())
    invariant_broken(fmt::format("evict_for_room: device {} of {}", d, ctx.devices.size()));
  DeviceSlot& slot = *ctx.devices[d];
  // Queued work may still read these slices, so nothing is freed unless the device has finished.
  if (!slot.backend->sync()) return;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> candidates;
  for (const SliceCacheEntry& e : ctx.slice_entries) {
    // Keys are collected, not positions, because each removal can move an entry; the loop below
    // looks each position up again.
    if (handle_device(e.handle) == d && !ctx.pinned.contains(e.key)) candidates.emplace_back(e.tick, e.key);
  }
  std::sort(candidates.begin(), candidates.end());
  std::uint64_t freed = 0;
  for (const auto& [tick, key] : candidates) {
    if (freed >= n) break;
    const std::size_t pos = ctx.slice_index.at(key);
    const std::uint32_t handle = ctx.slice_entries[pos].handle;
    remove_entry(ctx, pos);
    const DeviceMatrix& dm = slot.matrices[handle_index(handle)];
    freed += row_bytes(dm.type, dm.cols) * dm.rows;
    empty_record(ctx, handle);
  }
  slot.used = slot.used > freed ? slot.used - freed : 0;
  // The budget drops together with the used count, so the cache can't refill the room it gave up:
  // 100 used of 110 with 12 freed becomes 88 of 98.
  slot.budget = slot.budget > freed ? slot.budget - freed : 0;
}

void hybrid_ensure_room(HybridGpuContext& ctx, std::uint64_t n) {
  if (ctx.devices.empty()) invariant_broken("hybrid_ensure_room: the context has no device");
  const auto info = ctx.devices[0]->backend->mem_info();
  // Unknown free memory counts as zero, which asks for the full n. Otherwise only the shortfall is
  // evicted: n = 10 with 7 free evicts 3.
  const std::uint64_t free = info ? info->free : 0;
  if (n > free) evict_for_room(ctx, 0, n - free);
}

}  // namespace torvex
