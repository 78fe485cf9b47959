// The mixture-of-experts block of a prefill chunk: the chunk's (row,
// expert) assignments grouped by expert, every used expert multiplied once
// over all its rows through lists of row tiles. Experts without a slot in
// the expert cache are staged from host memory into a three-part staging
// area in batches of 16 and multiplied there two waves later, while the
// resident experts, spread over the waves, keep the device busy. In the
// batched decode of many slots a share of the experts without a slot is
// computed on the CPU instead, on a thread of the layer's own, while the
// device works through the waves; the share follows the measured times.
//
//   MoeWaves w = plan_moe_waves(offsets, map.slot_of, pool, layout, stage, b.can_overlap());
//   ... upload w.tiles, issue each wave through `beside` ...
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "gpu_model/gpu_model.hpp"
#include "gpu_model/prefill.hpp"
#include "weights/residency.hpp"

namespace torvex {

inline constexpr std::uint64_t kTileRows = 128;    // rows of one tile at most
inline constexpr std::uint64_t kStreamBatch = 16;  // experts staged together

// One expert multiplied in a segment: its id and the device addresses of
// its gate, up and down slices.
struct ExpertEntry {
  std::uint64_t expert = 0;
  DevAddr gate = 0, up = 0, down = 0;
};

// The down tiles of one segment: tiles [first, first + count) of the layer's
// list, over sorted positions [first_pos, end_pos).
struct DownRun {
  std::uint64_t first = 0, count = 0, first_pos = 0, end_pos = 0;
};

struct MoeWave {
  std::uint64_t gate_first = 0, gate_count = 0, up_first = 0, up_count = 0;
  std::vector<DownRun> runs;
  // Staged during this wave (streamed batch `stage_batch`), when set.
  bool stage = false;
  std::uint64_t stage_batch = 0;
};

struct MoeWaves {
  std::vector<std::uint64_t> cold;                  // experts used without a slot, ascending
  std::vector<std::uint64_t> cpu;                   // the last of them, computed on the CPU
  std::vector<std::vector<std::uint64_t>> batches;  // the other cold ones in batches of 16
  std::vector<MoeWave> waves;
  std::vector<std::uint64_t> tiles;  // two words a tile: address, (first position - row base) | count << 32
};

// Where the slot layout puts the parts of slot j: base + j * stride + the
// part offsets.
struct SlotSpace {
  DevAddr base = 0;
  std::uint64_t stride = 0;
};

// The tiles of `part` (0 gate, 1 up, 2 down) of the entries: each entry's
// sorted positions [offsets[e], offsets[e + 1]) in tiles of at most 128, the
// first position taken relative to `row_base`. Returns (first tile, count).
std::pair<std::uint64_t, std::uint64_t> build_tiles(std::span<const std::uint64_t> offsets,
                                                    std::vector<std::uint64_t>& words,
                                                    std::span<const ExpertEntry> entries, int part,
                                                    std::uint64_t row_base);

// The lists, waves and tiles of one layer from the per-expert prefix sums
// (E + 1 entries), the layer's slot table (-1: no slot), its pool, the slot
// layout's part offsets and the staging area (three parts of 16 slots).
// `overlap`: the back end runs side work beside the main stream.
// `cpu_share` (0 to 1) of the cold experts, rounded half away from zero,
// goes to the CPU: the highest ids; the others are staged.
MoeWaves plan_moe_waves(std::span<const std::uint64_t> offsets, std::span<const std::int32_t> slot_of,
                        SlotSpace pool, const ExpertLayerMap& layout, SlotSpace stage, bool overlap,
                        double cpu_share = 0);

// The CPU's share of the cold experts in a chunk of many slots: `text` (the
// value of TORVEX_CPU_FRAC) as a decimal number, else `model_frac` when it
// is absent or no number; negative or NaN gives 0, more than 1 gives 1.
double cpu_share_fraction(std::optional<std::string_view> text, double model_frac);

// The share after a layer whose device side took `gpu_seconds` and CPU side
// `cpu_seconds`: 0.02 less when the device was quicker, else 0.02 more,
// within [0, 1].
double adapt_cpu_frac(double frac, double gpu_seconds, double cpu_seconds);

// Runs `cpu` (when given) on a thread of its own while the calling thread
// runs `issue`, and joins the thread before returning on every path, a
// failed `issue` included. An exception escaping `cpu` stops the process
// with "CPU expert thread" and its text (never a thread left waiting); a
// thread that cannot start is an error of the chunk.
Result<void> run_beside_cpu_thread(const std::function<void()>& cpu, const std::function<Result<void>()>& issue);

// The file bytes a layer's chunk pass wants read ahead: the gate, up and
// down slices of each streamed expert of `layer`, then the slices of the
// (at most 16) hottest experts without a slot of the first later layer of
// the shard's expert cache.
Result<std::vector<ByteRange>> moe_page_in_ranges(const GpuModel& shard, const ExpertLayerMap& map,
                                                  std::uint64_t layer, std::span<const std::uint64_t> streamed);

// The mixture-of-experts block of layer `l` over the chunk's n normalised
// rows (region "xn"), added into the hidden rows (region "hid", or the rows
// at `into` when not 0: a hyper-connection layer's block output); with a
// page-in thread, the layer's streamed experts and the next layer's hottest
// cold ones are sent to it first. The trace's expert probes when it is on.
// `many_slots`: the rows belong to the batched decode of many slots, where
// the CPU takes its share of the cold experts and the shard's `cpu_frac`
// adapts.
Result<void> moe_chunk(GpuModel& shard, const GpuLayer& l, std::uint64_t n, ChunkTrace& trace,
                       std::optional<PageInSender>& page_in, bool many_slots = false, DevAddr into = 0);

}  // namespace torvex
