/*
 * Computes the routed expert outputs of a token batch on one device and returns one combined row
 * per token. Both entry points take the context lock, check that all experts share a device,
 * shapes and encodings, pack the routed tokens expert by expert, cut them into tiles, run the
 * products and combine the packed rows by weight. Tables are indexed by position in an expert
 * order, which may differ from the caller's numbering. gpu_moe_experts can pass streamed weights
 * through a reusable ring while products run; gpu_moe_experts_situ stages them in one buffer. A
 * refusal returns nothing, and the last functions read the switches for the expert split.
 */
#include "mat/experts.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/run_env.hpp"
#include "mat/device.hpp"

namespace torvex {

namespace {

// Upper bound on the packed rows of one tile; an expert with more rows gets several tiles with the
// same weights address.
constexpr std::uint64_t kTileRows = 128;
constexpr std::uint64_t kRingSlot = 0x4000000;  // 64 MiB
// Three slots, because at any step one segment is being uploaded, one has been uploaded and waits,
// and one is being read by the products.
constexpr std::uint64_t kRingBytes = 3 * kRingSlot;

// A tile of the tiled GEMM as the kernels read it.
struct GemmTile {
  DevAddr weights = 0;
  std::int32_t first_row = 0;
  std::int32_t rows = 0;
};
// Tiles are uploaded as raw memory and addressed in steps of 16 bytes, so the size of this struct
// is part of the kernel interface.
static_assert(sizeof(GemmTile) == 16);

std::uint64_t round256(std::uint64_t n) { return (n + 255) / 256 * 256; }

// The routed rows of a call: per (token, slot) the weight and packed row,
// the token of every packed row, and each expert's first packed row.
struct Packing {
  // Token by slot, t * c entries. An unrouted slot keeps weight 0 and row 0, so its row entry
  // alone does not tell it from a slot routed to packed row 0.
  std::vector<float> weights;
  std::vector<std::int32_t> rows;
  std::vector<std::int32_t> gather;
  std::vector<std::uint64_t> row_start;  // by position in the order, plus the end
};
// Appends each expert's tokens in the given order, so an expert's rows are contiguous. If the
// first expert gets tokens 0 and 2 and the second gets token 2, gather is {0, 2, 2} and row_start
// is {0, 2, 3}. Each (token, slot) pair should occur once, since a repeat overwrites the earlier
// weight and row.
std::optional<Packing> pack(std::span<const std::span<const TokenRoute>> routes, std::span<const std::size_t> order,
                            std::uint64_t t, std::uint64_t c) {
  Packing p;
  p.weights.assign(t * c, 0.0f);
  p.rows.assign(t * c, 0);
  for (std::size_t i : order) {
    p.row_start.push_back(p.gather.size());
    for (const TokenRoute& r : routes[i]) {
      // Checked before the writes, as the token and slot index straight into the two tables.
      if (r.token >= t || r.slot >= c) return std::nullopt;
      p.weights[r.token * c + r.slot] = r.weight;
      p.rows[r.token * c + r.slot] = static_cast<std::int32_t>(p.gather.size());
      p.gather.push_back(static_cast<std::int32_t>(r.token));
    }
  }
  p.row_start.push_back(p.gather.size());
  return p;
}

// The tiles of one kind in the order, with each position's first tile.
void push_tiles(std::vector<GemmTile>& tiles, std::vector<std::uint64_t>* tile_start, const Packing& p,
                std::span<const DevAddr> addr) {
  for (std::size_t pos = 0; pos + 1 < p.row_start.size(); ++pos) {
    if (tile_start) tile_start->push_back(tiles.size());
    // An expert with 300 rows gets tiles of 128, 128 and 44. One without rows gets none, and its
    // tile_start then equals that of the next position.
    for (std::uint64_t r = p.row_start[pos]; r < p.row_start[pos + 1]; r += kTileRows) {
      const std::uint64_t n = std::min(kTileRows, p.row_start[pos + 1] - r);
      tiles.push_back(GemmTile{addr[pos], static_cast<std::int32_t>(r), static_cast<std::int32_t>(n)});
    }
  }
  if (tile_start) tile_start->push_back(tiles.size());
}

// The staging of one call in the output staging buffer: tiles, gather
// list, weights, rows, then (situ) the per-row scales.
struct Staged {
  DevAddr tiles = 0, gather = 0, weights = 0, rows = 0, scales = 0;
};
std::optional<Staged> upload_tables(Backend& b, const GpuBuffer& out, std::span<const GemmTile> tiles,
                                    const Packing& p, std::span<const float> row_scales) {
  // Counted in 4-byte units, with a tile taking four. The size is checked before any upload, so a
  // call that is too large writes nothing.
  const std::uint64_t floats = 4 * tiles.size() + p.gather.size() + p.weights.size() + p.rows.size() + row_scales.size();
  if (floats * 4 > out.len) return std::nullopt;
  Staged s;
  std::uint64_t at = 0;
  auto put = [&](const void* data, std::uint64_t bytes, DevAddr& where) {
    where = out.addr + at;
    // An empty table is skipped instead of uploaded, but its address is still set.
    const bool ok = bytes == 0 || b.upload(data, bytes, out, at).has_value();
    at += bytes;
    return ok;
  };
  if (!put(tiles.data(), tiles.size() * 16, s.tiles) || !put(p.gather.data(), p.gather.size() * 4, s.gather) ||
      !put(p.weights.data(), p.weights.size() * 4, s.weights) || !put(p.rows.data(), p.rows.size() * 4, s.rows) ||
      !put(row_scales.data(), row_scales.size() * 4, s.scales))
    return std::nullopt;
  return s;
}

// A zero-filled result buffer of n floats.
std::optional<GpuBuffer> zeroed(Backend& b, std::uint64_t n) {
  auto buf = b.alloc(n * 4);
  if (!buf || !b.zero(*buf)) return std::nullopt;
  return std::move(*buf);
}

std::optional<std::vector<float>> combine_and_download(Backend& b, const GpuBuffer& result, DevAddr down,
                                                       const Staged& s, std::uint64_t c, std::uint64_t h,
                                                       std::uint64_t t) {
  // The combined rows go to the start of the result buffer and the intermediates lie behind them,
  // which is why the download reads only the first t * h floats.
  if (!b.moe_combine_seq(result.addr, down, s.weights, s.rows, static_cast<std::int32_t>(c), 0, 0, h, t))
    return std::nullopt;
  gpu_round_trips.fetch_add(1);
  std::vector<float> out(t * h);
  if (!b.download(result, 0, out.data(), out.size() * 4)) return std::nullopt;
  return out;
}

// The one device of every expert matrix (a streamed one on device 0), each
// with scale 1 and, when resident, kept in its file encoding; none otherwise.
std::optional<std::uint32_t> expert_device(HybridGpuContext& ctx, std::span<const std::span<const Mat>> kinds) {
  std::optional<std::uint32_t> device;
  for (const auto& list : kinds)
    for (const Mat& m : list) {
      const auto use = device_use(ctx, m);
      // The tiled products receive weights by address with one encoding for all tiles and no
      // scale, so a scaled matrix cannot be expressed.
      if (!use || (device && use->device != *device) || m.scale != 1.0f) return std::nullopt;
      // A back end may keep a resident matrix in another encoding than the file's; passing m.quant
      // for it would then misread the bytes.
      if (use->resident && use->resident->type != m.quant) return std::nullopt;
      device = use->device;
    }
  return device;
}

// One ring segment: its experts (positions in the order) and uploads.
struct Upload {
  const std::uint8_t* host;
  std::uint64_t len;
  std::uint64_t offset;
};
// Covers positions [first, end) of the order. The uploads hold only the streamed matrices of those
// experts; an expert may also have resident ones.
struct Segment {
  std::size_t first = 0, end = 0;
  std::vector<Upload> uploads;
};

}  // namespace

std::optional<std::vector<float>> gpu_moe_experts(std::span<const Mat> gates, std::span<const Mat> ups,
                                                  std::span<const Mat> downs,
                                                  std::span<const std::span<const TokenRoute>> routes,
                                                  std::span<const float> x, std::uint64_t c, float limit) {
  HybridGpuContext* ctx = hybrid_gpu_context();
  if (!ctx) return std::nullopt;
  HybridLock held(*ctx);
  const std::size_t n = gates.size();
  if (n == 0 || ups.size() != n || downs.size() != n || routes.size() != n || gates[0].cols == 0 || c == 0)
    return std::nullopt;
  const std::span<const Mat> kinds[3] = {gates, ups, downs};
  const auto device = expert_device(*ctx, kinds);
  if (!device) return std::nullopt;
  const std::uint64_t w = gates[0].cols, t = x.size() / w, h = downs[0].rows, f = downs[0].cols;
  if (t == 0 || x.size() != t * w) return std::nullopt;
  // One call covers the tiles of many experts, so shape and encoding must be the same within each
  // kind.
  for (std::size_t k = 0; k < 3; ++k)
    for (const Mat& m : kinds[k])
      if (m.quant != kinds[k][0].quant || m.rows != kinds[k][0].rows || m.cols != kinds[k][0].cols)
        return std::nullopt;
  if (gates[0].rows != f || ups[0].rows != f || ups[0].cols != w || f == 0) return std::nullopt;
  DeviceSlot& slot = *ctx->devices[*device];
  Backend& b = *slot.backend;

  // Streamed bytes per expert, and whether they go through the ring.
  std::vector<std::uint64_t> streamed(n, 0);
  bool any = false;
  for (std::size_t i = 0; i < n; ++i)
    for (const auto& list : kinds)
      if (list[i].handle == kStreamedHandle) {
        streamed[i] += round256(list[i].len);
        any = true;
      }
  GpuBuffer ring;
  // The ring needs a back end that can overlap copies with work, and every expert's streamed
  // matrices must fit in one slot, because an expert is not split between segments.
  if (any && b.can_overlap() && std::ranges::all_of(streamed, [](std::uint64_t s) { return s <= kRingSlot; })) {
    std::lock_guard lock(slot.ring_lock);
    if (slot.ring.len < kRingBytes) {
      auto grown = b.alloc(kRingBytes);
      // A failed allocation leaves an empty ring, and this call then stages its weights in one
      // buffer instead of failing here.
      slot.ring = grown ? std::move(*grown) : GpuBuffer{};
    }
    if (slot.ring.len >= kRingBytes) ring = slot.ring;
  }
  const bool use_ring = ring.len >= kRingBytes;

  // The expert order and every matrix's device address.
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::vector<DevAddr> addr[3];
  std::vector<Segment> segments;
  std::optional<StagedMats> staged;
  if (use_ring) {
    // Puts the fully resident experts first, so they can run while the first segments are still
    // being uploaded, and makes the streamed ones contiguous. Results are unaffected, since pack
    // records each row's place by token and slot.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t bb) { return streamed[a] == 0 && streamed[bb] != 0; });
    std::uint64_t fill = 0;
    for (auto& a : addr) a.assign(n, 0);
    for (std::size_t pos = 0; pos < n; ++pos) {
      const std::size_t i = order[pos];
      // Opens a segment when the expert would not fit in the rest of the slot. At 30 MiB each, two
      // experts share a segment and the third starts a new one.
      if (streamed[i] > 0 && (segments.empty() || fill + streamed[i] > kRingSlot)) {
        segments.push_back(Segment{pos, pos, {}});
        fill = 0;
      }
      if (streamed[i] > 0) segments.back().end = pos + 1;
      for (std::size_t k = 0; k < 3; ++k) {
        const Mat& m = kinds[k][i];
        // A resident matrix must leave the loop body here: for the leading resident experts no
        // segment exists yet, and the offset below would be computed from a size of 0.
        if (m.handle != kStreamedHandle) {
          addr[k][pos] = device_use(*ctx, m)->resident->data;
          continue;
        }
        // Segments take the slots in turn, so segment 3 goes to slot 0 again, over the weights of
        // segment 0.
        const std::uint64_t offset = ((segments.size() - 1) % 3) * kRingSlot + fill;
        segments.back().uploads.push_back(Upload{m.data, m.len, offset});
        addr[k][pos] = ring.addr + offset;
        fill += round256(m.len);
      }
    }
  } else {
    staged = stage_streamed_mats(*ctx, *device, kinds);
    if (!staged) return std::nullopt;
    // The staged addresses are listed kind by kind, n each, and order is still the identity on
    // this road, so position and expert number agree.
    for (std::size_t k = 0; k < 3; ++k) addr[k].assign(staged->addrs.begin() + k * n, staged->addrs.begin() + (k + 1) * n);
  }

  const auto packing = pack(routes, order, t, c);
  if (!packing) return std::nullopt;
  const std::uint64_t g = packing->gather.size();
  std::vector<GemmTile> tiles;
  std::vector<std::uint64_t> tile_start;
  // The three kinds cut the same rows in the same way, so one tile_start serves them all: a tile
  // of kind k sits k * per_kind entries after its gate tile.
  push_tiles(tiles, &tile_start, *packing, addr[0]);
  const std::uint64_t per_kind = tiles.size();
  push_tiles(tiles, nullptr, *packing, addr[1]);
  push_tiles(tiles, nullptr, *packing, addr[2]);
  if (x.size() * 4 > slot.input.len) return std::nullopt;
  const auto tables = upload_tables(b, slot.output, tiles, *packing, {});
  if (!tables) return std::nullopt;
  // Laid out as combined rows, gate activations, down outputs and, only with a limit, a separate
  // up output. With t = 2, h = 4, g = 3 and f = 8, act starts at float 8, down at 32 and up at 44,
  // for 68 floats in all.
  const auto result = zeroed(b, t * h + g * (h + f) + (limit > 0 ? g * f : 0));
  if (!result || !b.upload(x.data(), x.size() * 4, slot.input, 0)) return std::nullopt;
  const DevAddr act = result->addr + 4 * t * h, down = act + 4 * g * f, up = down + 4 * g * h;
  const auto fi = static_cast<std::int32_t>(f), hi = static_cast<std::int32_t>(h);

  // The three products and the activation of the experts at [first, end).
  auto ffn_range = [&](std::size_t first, std::size_t end) -> Result<void> {
    const std::uint64_t t0 = tile_start[first], nt = tile_start[end] - t0;
    const std::uint64_t r0 = packing->row_start[first], nr = packing->row_start[end] - r0;
    // None of these experts was routed a token, so there is nothing to compute.
    if (nt == 0) return {};
    auto kind_tiles = [&](std::uint64_t k) { return tables->tiles + 16 * (k * per_kind + t0); };
    TRY(b.gemm_view(gates[0].quant, f, w, kind_tiles(0), nt, slot.input.addr, static_cast<std::int32_t>(w), t,
                    tables->gather, act, fi, 0));
    if (limit > 0) {
      TRY(b.gemm_view(ups[0].quant, f, w, kind_tiles(1), nt, slot.input.addr, static_cast<std::int32_t>(w), t,
                      tables->gather, up, fi, 0));
      // The clamp works on plain row ranges and not on tiles, so it starts at this range's first
      // packed row and leaves the rows of other segments alone.
      TRY(b.swiglu_clamp(act + 4 * r0 * f, up + 4 * r0 * f, nr * f, limit));
    } else {
      // Without a limit the up product targets act itself, so the gate product must already have
      // been issued, and no up buffer was allocated.
      TRY(b.gemm_view(ups[0].quant, f, w, kind_tiles(1), nt, slot.input.addr, static_cast<std::int32_t>(w), t,
                      tables->gather, act, fi, 1));
    }
    // The input is already packed by row, so no gather list is passed and the row count is g
    // instead of t.
    TRY(b.gemm_view(downs[0].quant, h, f, kind_tiles(2), nt, act, fi, g, 0, down, hi, 0));
    return {};
  };
  if (!use_ring) {
    if (!ffn_range(0, n)) return std::nullopt;
  } else {
    // Step a runs the products of segment a - 2 and uploads segment a, so two extra steps drain
    // the last segments. With four segments, step 3 runs segment 1 from slot 1 and overwrites slot
    // 0, whose segment 0 had its products in step 2. Changing the distance of two or the slot
    // count breaks this.
    for (std::size_t a = 0; a < segments.size() + 2; ++a) {
      const auto step = [&, a]() -> Result<void> {
        // segments[0].first is the number of fully resident experts, which need no upload. A
        // segment exists whenever the ring is used, because the ring is chosen only if some matrix
        // is streamed.
        if (a == 1 && !ffn_range(0, segments[0].first)) return fail("swiglu_chunk");
        if (a > 1 && !ffn_range(segments[a - 2].first, segments[a - 2].end)) return fail("swiglu_chunk");
        if (a < segments.size())
          for (const Upload& u : segments[a].uploads) TRY(b.upload(u.host, u.len, ring, u.offset));
        return {};
      };
      if (!b.beside(step)) return std::nullopt;
    }
    // All steps must be complete before the combine, which reads the down rows of every expert.
    if (!b.join_beside()) return std::nullopt;
  }
  return combine_and_download(b, *result, down, *tables, c, h, t);
}

// The variant whose first matrix holds 2 * f rows, gate and up together, and whose activation
// takes a scale per expert. It has no ring: all streamed weights are staged before the first
// product.
std::optional<std::vector<float>> gpu_moe_experts_situ(std::span<const Mat> gate_ups, std::span<const Mat> downs,
                                                       std::span<const float> scales,
                                                       std::span<const std::span<const TokenRoute>> routes,
                                                       std::span<const float> x, std::uint64_t c, float beta,
                                                       float lb) {
  HybridGpuContext* ctx = hybrid_gpu_context();
  if (!ctx) return std::nullopt;
  HybridLock held(*ctx);
  const std::size_t n = gate_ups.size();
  if (n == 0 || downs.size() != n || routes.size() != n || scales.size() < n || c == 0) return std::nullopt;
  const std::span<const Mat> kinds[2] = {gate_ups, downs};
  const auto device = expert_device(*ctx, kinds);
  if (!device) return std::nullopt;
  const std::uint64_t h = downs[0].rows, f = downs[0].cols;
  if (h == 0 || f == 0 || x.size() % h != 0 || gate_ups[0].rows != 2 * f || gate_ups[0].cols != h) return std::nullopt;
  const std::uint64_t t = x.size() / h;
  // Every expert shares the first one's shapes and encodings.
  for (std::size_t k = 0; k < 2; ++k)
    for (const Mat& m : kinds[k])
      if (m.quant != kinds[k][0].quant || m.rows != kinds[k][0].rows || m.cols != kinds[k][0].cols)
        return std::nullopt;
  DeviceSlot& slot = *ctx->devices[*device];
  Backend& b = *slot.backend;
  const auto staged = stage_streamed_mats(*ctx, *device, kinds);
  if (!staged) return std::nullopt;
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  const auto packing = pack(routes, order, t, c);
  if (!packing) return std::nullopt;
  const std::uint64_t g = packing->gather.size();
  std::vector<float> row_scales;
  // Repeats each expert's scale once per packed row, so route counts of 2 and 1 give {s0, s0, s1}.
  // This matches the packed rows only because order is the identity here; a different order would
  // have to be applied to this loop as well.
  for (std::size_t i = 0; i < n; ++i) row_scales.insert(row_scales.end(), routes[i].size(), scales[i]);
  std::vector<GemmTile> tiles;
  push_tiles(tiles, nullptr, *packing, std::span(staged->addrs).first(n));
  const std::uint64_t per_kind = tiles.size();
  push_tiles(tiles, nullptr, *packing, std::span(staged->addrs).subspan(n, n));
  if (x.size() * 4 > slot.input.len) return std::nullopt;
  const auto tables = upload_tables(b, slot.output, tiles, *packing, row_scales);
  if (!tables) return std::nullopt;
  const auto result = zeroed(b, t * h + g * 2 * f + g * h);
  if (!result || !b.upload(x.data(), x.size() * 4, slot.input, 0)) return std::nullopt;
  // With no routed rows there are no tiles, so the products and the activation are skipped.
  if (g > 0) {
    const DevAddr gu = result->addr + 4 * t * h, down = gu + 4 * g * 2 * f;
    const auto hi = static_cast<std::int32_t>(h), f2 = static_cast<std::int32_t>(2 * f);
    // The first product writes rows of 2 * f floats and situ works on them in place. The down
    // product then reads f values per row, but with the row spacing still 2 * f.
    if (!b.gemm_view(gate_ups[0].quant, 2 * f, h, tables->tiles, per_kind, slot.input.addr, hi, t, tables->gather, gu,
                     f2, 0) ||
        !b.situ(gu, f, g, tables->scales, beta, lb) ||
        !b.gemm_view(downs[0].quant, h, f, tables->tiles + 16 * per_kind, per_kind, gu, f2, g, 0, down, hi, 0))
      return std::nullopt;
    return combine_and_download(b, *result, down, *tables, c, h, t);
  }
  return combine_and_download(b, *result, result->addr + 4 * t * h, *tables, c, h, t);
}

ExpertSplit read_expert_split() {
  ExpertSplit split;
  if (const auto v = run_switch("TORVEX_DS_CPU_SHARE")) {
    float share = 0;
    const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), share);
    // The whole text must parse as a number: "0.5" sets the share and fixes it, while "0.5x" or an
    // empty value is ignored and leaves the defaults.
    if (ec == std::errc() && end == v->data() + v->size() && !v->empty()) {
      split.share = share;
      split.fixed = true;
    }
  }
  // The presence of this switch is enough, whatever its value; it fixes the split without changing
  // the share.
  if (run_switch("TORVEX_FIXED_EXPERTS")) split.fixed = true;
  return split;
}

// The switches are read once per cell, even when several threads arrive together, so later changes
// to them are not seen through the same cell.
ExpertSplit expert_split_switch(ExpertSplitCell& cell) {
  std::call_once(cell.once, [&] { cell.split = read_expert_split(); });
  return cell.split;
}

}  // namespace torvex
